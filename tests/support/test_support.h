// Helpers shared by the unit and end-to-end tests: bounded waiting, descriptor
// leak checks and running a program with its standard streams on pipes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

using namespace std::chrono_literals;

// Polls `predicate` every 10 ms until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& predicate,
                std::chrono::milliseconds timeout = 5000ms);

// The lowest descriptor number not in use; equal before and after an
// operation means the operation leaked no descriptor.
int lowest_free_fd();

// A client connected to the Unix socket at `path`, or -1 when nobody
// listens there.
int connect_unix(const std::string& path);
// Everything the server sends on `fd` until it closes the connection (15 s
// without a byte ends the wait); closes `fd`.
std::string read_to_close(int fd);
// One request line (its line feed included) on a connection of its own,
// and everything the server sent back; "<no connection>" when nobody
// listens.
std::string unix_request(const std::string& path, std::string_view line);

// The base64url of `bytes` without padding, as harnex's lines carry bytes.
std::string base64url(std::string_view bytes);
// The bytes of base64url `text` (unpadded); characters outside the alphabet
// are skipped.
std::string from_base64url(std::string_view text);
// Every frame's bytes of a poll line ("bytesBase64Url"), decoded, in order.
std::string poll_frames_text(const std::string& line);

// Environment change for a spawned program: a value sets, nullopt removes.
using EnvChange = std::pair<std::string, std::optional<std::string>>;

struct ProcessLaunch {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH
  std::vector<EnvChange> env;
  std::string stdin_data;  // written, then standard input is closed
  std::chrono::milliseconds timeout = 20000ms;
};

struct ProcessResult {
  int status = -1;  // exit code, or 128 + signal number
  std::string out;
  std::string err;
  bool timed_out = false;  // killed after the timeout
};

// Runs a program to completion with all three streams on pipes.
ProcessResult run_process(const ProcessLaunch& proc);

// A running program with its three standard streams on pipes, for tests that
// converse with it. The destructor kills and reaps a child still running.
class SpawnedProcess {
 public:
  explicit SpawnedProcess(const ProcessLaunch& proc);  // stdin_data is ignored
  SpawnedProcess(const SpawnedProcess&) = delete;
  SpawnedProcess& operator=(const SpawnedProcess&) = delete;
  ~SpawnedProcess();

  bool write(std::string_view bytes);  // false when the pipe is closed
  void close_stdin();
  // Closes our end of its standard output: its next write fails (EPIPE).
  void close_stdout();
  // Next line from standard output, line feed excluded; nullopt at end of
  // output or when `timeout` passes first.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = 5000ms);
  // Everything left on standard output until it ends (bounded by timeout).
  std::string read_rest(std::chrono::milliseconds timeout = 5000ms);
  std::string read_stderr(std::chrono::milliseconds timeout = 5000ms);
  // The exit status (exit code or 128 + signal), nullopt if still running
  // after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout = 5000ms);
  // True once wait() saw the program ended by a signal (not an exit code).
  bool killed_by_signal() const { return signalled_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_buf_;
  std::optional<int> status_;
  bool signalled_ = false;
};

}  // namespace test_support
