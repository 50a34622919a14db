// One child command running inside a POSIX pseudo-terminal.
//
// PosixPtySession owns the master side of the terminal and the frame queue.
// Every operation is a short, non-blocking step (except `close`, which reaps
// the child, and `write_input`, which retries a full terminal queue for a
// bounded time). A session is used from one thread only; it holds no lock and
// starts no thread. Nothing here prints; errors carry a kind and a static
// label, never errno, a path or terminal bytes.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pty_core/result.h"
#include "pty_posix/unique_fd.h"

namespace pty_posix {

enum class PosixPtyErrorKind : std::uint8_t {
  InvalidCommand,
  InvalidSize,
  InvalidOptions,
  SpawnFailed,
  Io,
  TimedOut,
  UnexpectedWaitStatus,
  InputTooLarge,
  NotRunning,
  InputQueueFull,
};

// The failing step, as a static label such as "posix-pty-session-read".
struct PosixPtyError {
  PosixPtyErrorKind kind;
  std::string_view label;
  friend bool operator==(const PosixPtyError&, const PosixPtyError&) = default;
};

template <typename T>
using PtyResult = pty_core::Result<T, PosixPtyError>;

using EnvironmentPairs = std::vector<std::pair<std::string, std::string>>;

// Limits every caller of this system uses.
inline constexpr std::uint64_t default_max_buffered_output_bytes = 262144;
inline constexpr std::uint64_t default_read_chunk_bytes = 16384;
inline constexpr std::uint64_t default_max_input_bytes = 8192;
inline constexpr std::uint16_t default_cols = 80;
inline constexpr std::uint16_t default_rows = 24;
// How long write_input keeps waiting for a full terminal input queue (a child
// that reads nothing) before it reports TimedOut; it retries every 5 ms.
inline constexpr std::chrono::milliseconds default_write_timeout{5000};
// How long close() lets a hung-up child end by itself before SIGKILL.
inline constexpr std::chrono::milliseconds close_grace_period{1000};
// Most bytes queue_input holds for a child that is not reading yet.
inline constexpr std::uint64_t default_max_pending_input_bytes = std::uint64_t{1} << 20;

struct PosixPtySessionOptions {
  EnvironmentPairs environment;                 // set in the child, in order
  std::vector<std::string> removed_environment;  // removed first, in order
  std::uint64_t max_buffered_output_bytes = default_max_buffered_output_bytes;
  std::uint64_t read_chunk_bytes = default_read_chunk_bytes;
  std::uint64_t max_input_bytes = default_max_input_bytes;
  // Upper bound on the bytes one drain_output call reads, so that a drain
  // always returns even while the child writes without pause. 0 means
  // max_buffered_output_bytes (at least one read chunk): a drain then never
  // reads more than the queue keeps, so no frame of one drain is dropped and
  // whatever the caller does not drain yet waits in the terminal, which
  // holds up the child as any terminal does.
  std::uint64_t max_drain_bytes = 0;
  // Most bytes queue_input keeps for a child that is not reading yet.
  std::uint64_t max_pending_input_bytes = default_max_pending_input_bytes;
  // Longest time write_input waits while the terminal accepts nothing.
  std::chrono::milliseconds write_timeout = default_write_timeout;
  std::uint16_t cols = default_cols;
  std::uint16_t rows = default_rows;

  PosixPtySessionOptions with_env(EnvironmentPairs env,
                                  std::vector<std::string> removed) &&;
};

struct PosixPtyOutputFrame {
  std::uint64_t sequence = 0;  // first frame of a session is 1; never reused
  std::string bytes;           // exactly the bytes of one read
};

enum class PosixPtySessionState : std::uint8_t { Running, Exited, Closed };

// Sees every byte read from the terminal, read by read and in order, before
// the frame queue keeps or drops it, so an observer that must see all the
// output (a screen model) stays exact under a flood. Called on the session's
// thread, inside the read; it must not call back into the session.
class PosixPtyOutputObserver {
 public:
  virtual ~PosixPtyOutputObserver() = default;
  virtual void observe_output(std::string_view bytes) = 0;
};

std::string_view to_word(PosixPtySessionState state);  // "running", ...

// Why the child could not run its program (its execvp failed; it then ends
// with status 127). Told from the execvp error the child reports before it
// ends, and from what lies at the paths execvp tried; never the path.
enum class StartFailure : std::uint8_t {
  NotFound,          // no such program (ENOENT, ENOTDIR)
  PermissionDenied,  // a file without the right to run it (EACCES, EPERM)
  NotExecutable,     // a directory, or a file no loader takes (ENOEXEC)
  BadInterpreter,    // ENOENT although the program exists: its "#!"
                     // interpreter or its loader is missing
  Other,
};
// "not_found", "permission_denied", "not_executable", "bad_interpreter",
// "other".
std::string_view to_word(StartFailure failure);

// How the child ended, as its wait status said: an exit code (0 to 255) or
// the number of the signal that ended it; for a program that could not be
// executed, why (the exit code is then 127).
struct ChildExit {
  enum class Kind : std::uint8_t { Exited, Signaled };
  Kind kind = Kind::Exited;
  std::int32_t number = 0;
  std::optional<StartFailure> start_failure;
  friend bool operator==(const ChildExit&, const ChildExit&) = default;
};

// The start failure an execvp error stands for. `tried` are the paths
// execvp tried for the program (execvp_candidates): an ENOENT for a program
// that exists at one of them is a missing interpreter, and an EACCES for one
// that is a directory at each of them is "not executable".
StartFailure classify_start_failure(int error_number, const std::vector<std::string>& tried);
// The paths execvp tries for `program` with `path_variable` as PATH (null:
// unset, which execvp reads as "/bin:/usr/bin"): the program itself when it
// holds a '/', else each directory of the list (an empty one is the current
// directory) joined with it.
std::vector<std::string> execvp_candidates(const std::string& program, const char* path_variable);

struct PosixPtySessionSnapshot {
  std::optional<std::int32_t> exit_code;
  // Set once the child's exit was observed (not for a child close() ended).
  std::optional<ChildExit> child_exit;
  std::uint64_t input_byte_count = 0;
  std::uint64_t output_byte_count = 0;
  std::uint64_t frame_count = 0;
  std::uint64_t buffered_frame_count = 0;
  std::uint64_t buffered_byte_count = 0;
  std::uint64_t dropped_frame_count = 0;
  std::uint64_t dropped_byte_count = 0;
  // Queued input not yet written, and queued input dropped because the
  // child exited, the session closed or the terminal refused it.
  std::uint64_t pending_input_byte_count = 0;
  std::uint64_t dropped_input_byte_count = 0;
  PosixPtySessionState state = PosixPtySessionState::Running;
};

class PosixPtySession {
 public:
  PosixPtySession(PosixPtySession&&) noexcept;
  PosixPtySession& operator=(PosixPtySession&&) noexcept;
  // Runs close() (hang-up, grace period, SIGKILL, reap), then closes the
  // master descriptor: however its owner ends, no child outlives a session.
  ~PosixPtySession();

  // Errors: InputTooLarge, NotRunning, Io ("posix-pty-session-write"), and
  // TimedOut ("posix-pty-session-write") when the terminal's input queue
  // stays full for longer than the write bound.
  PtyResult<void> write_input(std::string_view bytes);
  // Accepts `bytes` for the terminal without waiting: writes what the
  // terminal takes now and keeps the rest, in order, for flush_input. The
  // bytes count as input from here on. Errors: InputTooLarge, NotRunning,
  // InputQueueFull ("posix-pty-session-write") when the kept bytes would
  // pass max_pending_input_bytes; nothing is accepted then.
  PtyResult<void> queue_input(std::string_view bytes);
  // Like queue_input but never refuses for room: for a caller that bounds
  // what it hands over itself (the keystroke thread's flow control).
  PtyResult<void> queue_input_unbounded(std::string_view bytes);
  // Writes kept input while the terminal takes it, without waiting. A
  // terminal that fails the write drops the kept input (counted). Returns
  // true when at least one byte was written.
  bool flush_input();
  std::uint64_t pending_input_bytes() const { return pending_input_.size() - pending_offset_; }
  // Errors: Io ("posix-pty-session-read"); frames read so far stay queued.
  PtyResult<std::vector<PosixPtyOutputFrame>> drain_output();
  // Reads what the terminal holds, as drain_output does (same budget, same
  // drop accounting), but keeps every frame queued for the next drain, so
  // that the observer is up to date without taking output from the caller
  // of drain_output. Errors: as drain_output.
  PtyResult<void> read_output();
  // Writes bytes the terminal itself sends back to the program (answers to
  // its queries), never counted in the input byte count, which stays the
  // bytes callers typed. Never waits: they are kept after the input accepted
  // before them, in order, and written as flush_input writes that (an
  // answer that would pass max_pending_input_bytes is dropped). Errors:
  // NotRunning, Io ("posix-pty-session-write": the terminal refused the
  // write; the kept input is then dropped).
  PtyResult<void> write_terminal_reply(std::string_view bytes);
  // `observer` (not owned; null for none) sees each read from now on. It
  // must outlive the session or be replaced first.
  void set_output_observer(PosixPtyOutputObserver* observer) { observer_ = observer; }
  // Errors: InvalidSize, Io ("posix-pty-session-resize").
  PtyResult<void> resize(std::uint16_t cols, std::uint16_t rows);
  // Errors: Io, UnexpectedWaitStatus ("posix-pty-wait").
  PtyResult<std::optional<std::int32_t>> poll_exit();
  PtyResult<PosixPtySessionSnapshot> redacted_snapshot();
  // Hangs up the child and its process group (SIGHUP, then SIGCONT so a
  // stopped one sees it), gives a running child close_grace_period to end,
  // then sends SIGKILL to the group (what still holds the terminal, a
  // background process of an exited child included), and always reaps the
  // child. Kept input is dropped. Never fails; idempotent. The only
  // unbounded wait is the final reap of a child stuck in uninterruptible
  // sleep, which no signal can end.
  void close();

  // Waits up to `timeout` for the master to become readable (or to report
  // its end). Returns true when a drain would make progress. Once
  // output_ended() is true the master reports a hang-up at once forever, so
  // this then only pauses for `timeout` and returns false: loops that wait
  // for the child's exit may keep calling it without spinning. Errors: Io
  // ("posix-pty-session-read").
  PtyResult<bool> wait_readable(std::chrono::milliseconds timeout) const;
  // True once a read has reported the end of the terminal's output (end of
  // file, or EIO after every slave descriptor closed).
  bool output_ended() const { return output_ended_; }

  PosixPtySessionState state() const { return state_; }
  std::uint64_t output_byte_count() const { return output_byte_count_; }
  int master_fd() const { return master_.get(); }
  pid_t child_pid() const { return child_pid_; }

 private:
  friend PtyResult<PosixPtySession> start_posix_pty_session(
      const std::vector<std::string>& command,
      const PosixPtySessionOptions& options);
  PosixPtySession(UniqueFd master, pid_t child, UniqueFd exec_report,
                  std::vector<std::string> exec_candidates,
                  const PosixPtySessionOptions& options);

  std::deque<PosixPtyOutputFrame> queue_;
  std::optional<std::int32_t> exit_code_;
  std::optional<ChildExit> child_exit_;
  std::uint64_t input_byte_count_ = 0;
  std::uint64_t output_byte_count_ = 0;
  std::uint64_t frame_count_ = 0;
  std::uint64_t dropped_frame_count_ = 0;
  std::uint64_t dropped_byte_count_ = 0;
  std::uint64_t buffered_byte_count_ = 0;
  std::uint64_t max_buffered_output_bytes_;
  std::uint64_t read_chunk_bytes_;
  std::uint64_t max_input_bytes_;
  std::uint64_t max_drain_bytes_;
  std::uint64_t max_pending_input_bytes_;
  std::uint64_t dropped_input_byte_count_ = 0;
  std::chrono::milliseconds write_timeout_;
  // Accepted input not yet written: the bytes from pending_offset_ on.
  std::string pending_input_;
  std::size_t pending_offset_ = 0;
  std::string read_buffer_;  // one read's worth, reused by every drain
  PosixPtyOutputObserver* observer_ = nullptr;
  UniqueFd master_;
  pid_t child_pid_ = -1;
  PosixPtySessionState state_ = PosixPtySessionState::Running;
  bool output_ended_ = false;
  // The child's exit was seen but it is left unreaped (a zombie) until
  // close(), so that its pid, which is its process group's id, cannot be
  // reused before close() has signalled that group.
  bool reaped_ = false;
  // Read end of the close-on-exec pipe on which the child reports its
  // execvp error (end of file: the program started), and the paths execvp
  // tried; both read once the child's exit is seen, then released.
  UniqueFd exec_report_;
  std::vector<std::string> exec_candidates_;

  void drop_pending_input();
  std::optional<StartFailure> take_start_failure();
  PtyResult<void> accept_input(std::string_view bytes, bool bounded);
};

// Errors: InvalidCommand ("posix-pty-session-start" for an empty command,
// "posix-pty-argv" for a NUL byte), InvalidOptions, SpawnFailed (also when
// the pipe for the child's exec report cannot be made), Io
// ("posix-pty-fcntl"; the child is then killed and reaped).
PtyResult<PosixPtySession> start_posix_pty_session(
    const std::vector<std::string>& command,
    const PosixPtySessionOptions& options);

// The one way this system ends a child process and what it left behind
// (PosixPtySession::close uses it): SIGHUP and SIGCONT to `pid` and its
// process group, up to close_grace_period for a `running` child to end,
// SIGKILL to what is left of the group and to `pid`, and the reap of `pid`
// (which must be an unreaped child of this process). With `master_fd` (the
// child's terminal; -1 for none) a child still running 50 ms into the grace
// also has its terminal hung up: the master's description is replaced by
// the null device under the same descriptor number, so the program's reads
// end as when a terminal goes away. Never fails; bounded but for a child
// stuck in uninterruptible sleep.
void end_child_process(pid_t pid, bool running, int master_fd = -1);

// Decodes a waitpid status: exit code, or 128 + signal number.
// Errors: UnexpectedWaitStatus ("posix-pty-wait") for stopped or continued.
PtyResult<std::int32_t> decode_wait_status(int status);
// The same for a waitid report of an ended child. Errors: UnexpectedWaitStatus
// ("posix-pty-wait") for any other report.
PtyResult<std::int32_t> decode_exit_info(const siginfo_t& info);

}  // namespace pty_posix
