// One recording of a live terminal session: an asciicast v2 file created
// new, fed by the session's thread, written by a writer thread of its own.
//
// The session never waits on the file. Its calls only copy the bytes into a
// bounded queue under a lock the writer holds just long enough to take the
// whole queue; redaction, encoding and writing happen on the writer thread.
// When the writer falls behind by more than `max_queued_bytes`, when the
// disk is full or a write fails, the recording stops: nothing more is
// queued, the file keeps every line written whole (a line cut off by the
// failure is truncated away, so the file stays one JSON value per line), and
// the reason is reported once (take_stop_report) for the session to put in
// its lines. The session goes on either way.
//
// What is recorded: the header (size, start time, TERM and nothing else),
// the program's output with its string sequences taken out (redaction.h),
// every resize, every marker, and, only when asked, keystrokes: see
// `input`. Prints nothing; every function but the destructor returns at
// once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "pty_core/result.h"
#include "pty_posix/unique_fd.h"
#include "recorder/marker.h"

namespace recorder {

// Why a recording file could not be created. Each is a refusal: nothing
// existing is ever opened, followed or replaced.
enum class OpenErrorKind : std::uint8_t {
  Exists,        // something is already at the path
  Symlink,       // the path is a symbolic link (dangling or not)
  Directory,     // the path is a directory
  NoDirectory,   // a directory on the way does not exist
  NoPermission,  // the directory is not writable (or read-only)
  NoSpace,       // no space or quota left for a new file
  OpenFailed,    // anything else
};

// "record_file_exists", "record_file_symlink", "record_file_directory",
// "record_no_directory", "record_no_permission", "record_no_space",
// "record_open_failed".
std::string_view to_word(OpenErrorKind kind);

// Creates `path` new for writing, mode 0600 (O_CREAT | O_EXCL | O_NOFOLLOW
// | O_CLOEXEC): never an existing file, never through a final symlink.
pty_core::Result<pty_posix::UniqueFd, OpenErrorKind> create_recording_file(const std::string& path);

// Why a recording stopped before its session ended.
enum class StopReason : std::uint8_t {
  DiskFull,     // no space or quota left
  WriteFailed,  // any other write error
  Behind,       // the writer fell max_queued_bytes behind the session
};

// "record_disk_full", "record_write_failed", "record_behind".
std::string_view to_word(StopReason reason);

// Who typed a keystroke.
enum class InputSource : std::uint8_t { Person, Controller };

// What the session knows when a keystroke arrives. The hand-over seam: the
// session sets `handover` while a person holds the keyboard for something a
// controller must not see, and then nothing typed is recorded, echo or not.
struct InputGate {
  bool echo_on = false;   // the program's terminal echoes (see terminal_echoes)
  bool handover = false;  // a person holds the keyboard in a hand-over
};

// Whether the terminal whose master is `master_fd` echoes what is typed
// (ECHO in its modes, read through the master). False when the modes cannot
// be read: a keystroke whose fate is unknown is not recorded.
bool terminal_echoes(int master_fd);

inline constexpr std::size_t default_max_queued_bytes = std::size_t{16} << 20;
// How long finishing a recording waits for the writer to write what is
// queued; past it the writer finishes on its own.
inline constexpr auto finish_time_limit = std::chrono::seconds(5);

struct RecordingOptions {
  std::uint16_t columns = 80;
  std::uint16_t rows = 24;
  std::optional<std::string> term;  // the session's TERM, if set
  bool record_input = false;
  std::size_t max_queued_bytes = default_max_queued_bytes;
};

class Recording {
 public:
  using Clock = std::chrono::steady_clock;

  // Creates the file (create_recording_file's errors) and starts writing;
  // OpenFailed too when the writer thread cannot start (the file is then
  // left empty).
  static pty_core::Result<std::unique_ptr<Recording>, OpenErrorKind> start(
      const std::string& path, const RecordingOptions& options);
  // The same on a file already created; times count from now. Error:
  // OpenFailed (no thread).
  static pty_core::Result<std::unique_ptr<Recording>, OpenErrorKind> start_on(
      pty_posix::UniqueFd file, const RecordingOptions& options);

  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;
  // Writes what is queued and closes the file, waiting at most
  // finish_time_limit; a writer still blocked then (a hung file system)
  // finishes on its own and the file is closed when it does.
  ~Recording();

  // What the program printed, as it came (chunks may cut sequences).
  void output(std::string_view bytes);
  // Keystrokes. Recorded as "i" events only when the recording was asked to
  // record input, the source is the person, the terminal echoes, and no
  // hand-over is on. Echo is read as the terminal's ECHO mode and nothing
  // else: programs that echo for themselves (line-editing shells, editors)
  // switch it off too, and their keystrokes are not recorded either, since
  // a password prompt can look the same from outside. A controller's bytes are never "i" events: the format
  // has one input kind with no room to say whose, and "i" means keys
  // pressed at the recorded terminal; what the program echoes of a
  // controller's input is in the output like anything else.
  void input(std::string_view bytes, InputSource source, const InputGate& gate);
  void resize(std::uint16_t columns, std::uint16_t rows);
  // Errors: BadLabel, Stopped.
  pty_core::Result<void, MarkErrorKind> mark(std::string_view label);

  std::optional<StopReason> stopped() const;
  // The stop, the first time it is asked for after it happened; then never
  // again.
  std::optional<StopReason> take_stop_report();

  struct Shared;

 private:
  explicit Recording(std::shared_ptr<Shared> shared);
  void enqueue(char kind, std::string_view bytes, std::uint16_t columns, std::uint16_t rows);

  std::shared_ptr<Shared> shared_;
  std::thread writer_;
  Clock::time_point start_;
  bool record_input_ = false;
  bool stop_reported_ = false;
};

}  // namespace recorder
