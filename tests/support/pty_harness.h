// Runs a program on a pseudo-terminal that the test owns, as a user's
// terminal window would: the program's standard streams are the terminal,
// and the test types into it, reads what it shows, and reads the terminal's
// attributes (raw mode or not) from its own descriptor of the terminal.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.h"

namespace test_support {

struct PtyProgramLaunch {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH
  std::vector<EnvChange> env;
  unsigned short cols = 80;
  unsigned short rows = 24;
};

class PtyProgram {
 public:
  explicit PtyProgram(const PtyProgramLaunch& proc);
  PtyProgram(const PtyProgram&) = delete;
  PtyProgram& operator=(const PtyProgram&) = delete;
  // Kills and reaps a program still running.
  ~PtyProgram();

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Types `bytes` into the terminal.
  bool type(std::string_view bytes);
  // Changes the terminal's size, as resizing a terminal window does: the
  // program (the terminal's foreground process group) gets SIGWINCH.
  bool resize(unsigned short cols, unsigned short rows);
  // Reads what the terminal shows until `text` appears (true) or `timeout`.
  bool wait_for_output(std::string_view text, std::chrono::milliseconds timeout = 10000ms);
  // Everything shown so far.
  const std::string& output() const { return output_; }
  // The exit status (exit code or 128 + signal), reading output meanwhile;
  // nullopt when still running after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout = 10000ms);
  // True once wait() saw the program ended by a signal (not an exit code).
  bool killed_by_signal() const { return signalled_; }
  // The terminal's current attributes, read through the test's own
  // descriptor of the terminal (valid also after the program ended).
  std::optional<termios> attributes() const;
  // The terminal's attributes before the program started (what a program
  // that restores the terminal leaves behind).
  const std::optional<termios>& initial_attributes() const { return initial_; }

 private:
  void read_available(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int master_ = -1;
  int terminal_ = -1;  // the test's descriptor of the program's terminal
  std::optional<termios> initial_;
  std::string output_;
  std::optional<int> status_;
  bool signalled_ = false;
};

// True when the attributes that raw mode changes are equal in both.
bool same_terminal_mode(const termios& a, const termios& b);

}  // namespace test_support
