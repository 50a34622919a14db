// PosixPtySession: forks a child onto a new pseudo-terminal and owns the
// master side. Session thread only; prints nothing. The child side of start
// makes only async-signal-safe calls: everything it needs is built before the
// fork.
#include "pty_posix/pty_session.h"

#include "pty_posix/child_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#ifdef __APPLE__
#include <util.h>
#else
#include <pty.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

extern "C" {
extern char** environ;
}

namespace pty_posix {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view label_start = "posix-pty-session-start";
constexpr std::string_view label_argv = "posix-pty-argv";
constexpr std::string_view label_write = "posix-pty-session-write";
constexpr std::string_view label_read = "posix-pty-session-read";
constexpr std::string_view label_resize = "posix-pty-session-resize";
constexpr std::string_view label_fcntl = "posix-pty-fcntl";
constexpr std::string_view label_wait = "posix-pty-wait";

// Pause between retries of a would-block terminal write.
constexpr auto write_retry_interval = std::chrono::milliseconds(5);
// Pauses between exit polls while close() waits out its grace period: they
// start short, so a child that ends at once is reaped at once, and grow to
// this ceiling, so a child that ignores the hang-up costs few wake-ups.
constexpr auto close_poll_interval_max = std::chrono::milliseconds(10);
// How long a hung-up child may take to end by itself before its terminal is
// hung up too. A shell that took SIGHUP just before it blocked in read()
// never sees it otherwise, and would wait for SIGKILL.
constexpr auto close_hangup_delay = std::chrono::milliseconds(50);
// A read never asks for more than this, whatever read_chunk_bytes says, so a
// huge option cannot make start allocate without bound. Frames stay between
// 1 and read_chunk_bytes bytes.
constexpr std::uint64_t read_buffer_ceiling = std::uint64_t{1} << 20;

PosixPtyError error(PosixPtyErrorKind kind, std::string_view label) {
  return PosixPtyError{kind, label};
}

bool has_nul(const std::string& text) {
  return text.find('\0') != std::string::npos;
}

// A name that setenv/unsetenv would refuse (EINVAL): it is skipped, as the
// refused call would have changed nothing.
bool usable_env_name(const std::string& name) {
  return !name.empty() && name.find('=') == std::string::npos;
}

bool has_env_name(const std::string& entry, const std::string& name) {
  return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
         entry[name.size()] == '=';
}

int to_poll_timeout(std::chrono::milliseconds timeout) {
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, 1 << 30);
  return static_cast<int>(ms);
}

void pause_for(std::chrono::milliseconds timeout) {
  if (timeout.count() > 0) std::this_thread::sleep_for(timeout);
}

pid_t waitpid_retrying(pid_t pid, int* status, int flags) {
  pid_t r = 0;
  do {
    r = ::waitpid(pid, status, flags);
  } while (r < 0 && errno == EINTR);
  return r;
}

// Everything the child needs, converted and allocated before the fork.
struct ChildLaunch {
  std::vector<std::string> argv_storage;
  std::vector<char*> argv;
  std::vector<std::string> env_storage;  // "NAME=VALUE", the child's environment
  std::vector<char*> envp;
  int exec_report_fd = -1;  // write end of the exec report pipe
};

// The child's environment is the parent's with the removals applied, then
// the settings, in list order: the same result as unsetenv and
// setenv(overwrite) in the child, but computed here so that the child only
// swaps a pointer instead of allocating after the fork.
void build_environment(const PosixPtySessionOptions& options, ChildLaunch& launch) {
  auto& env = launch.env_storage;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    env.emplace_back(*entry);
  }
  for (const auto& name : options.removed_environment) {
    if (!usable_env_name(name)) continue;
    std::erase_if(env, [&](const std::string& e) { return has_env_name(e, name); });
  }
  for (const auto& setting : options.environment) {
    const std::string& name = setting.first;
    if (!usable_env_name(name)) continue;
    auto it = std::find_if(env.begin(), env.end(),
                           [&](const std::string& e) { return has_env_name(e, name); });
    std::string entry = name + "=" + setting.second;
    if (it != env.end()) {
      *it = std::move(entry);
    } else {
      env.push_back(std::move(entry));
    }
  }
  launch.envp.reserve(env.size() + 1);
  for (auto& e : env) launch.envp.push_back(e.data());
  launch.envp.push_back(nullptr);
}

PtyResult<ChildLaunch> prepare_child_launch(const std::vector<std::string>& command,
                                            const PosixPtySessionOptions& options) {
  ChildLaunch launch;
  for (const auto& arg : command) {
    if (has_nul(arg)) return pty_core::fail(error(PosixPtyErrorKind::InvalidCommand, label_argv));
  }
  for (const auto& [name, value] : options.environment) {
    if (has_nul(name) || has_nul(value)) {
      return pty_core::fail(error(PosixPtyErrorKind::InvalidCommand, label_argv));
    }
  }
  for (const auto& name : options.removed_environment) {
    if (has_nul(name)) return pty_core::fail(error(PosixPtyErrorKind::InvalidCommand, label_argv));
  }
  launch.argv_storage = command;
  launch.argv.reserve(command.size() + 1);
  for (auto& arg : launch.argv_storage) launch.argv.push_back(arg.data());
  launch.argv.push_back(nullptr);
  build_environment(options, launch);
  return launch;
}

// Runs in the forked child: async-signal-safe calls only, never returns.
// Ignored signals and the signal mask survive exec, so both are reset: the
// child starts as it would from a shell in a plain terminal (harnex itself
// ignores SIGPIPE, which would otherwise break `yes | head -1`).
[[noreturn]] void exec_child(ChildLaunch& launch) {
  reset_signals_for_exec();
  environ = launch.envp.data();
  ::execvp(launch.argv[0], launch.argv.data());
  // The pipe is close-on-exec: had the program started, its reader would
  // have seen the end of file instead. A failed write leaves the reason
  // unknown, nothing worse.
  const int error_number = errno;
  [[maybe_unused]] const ssize_t written =
      ::write(launch.exec_report_fd, &error_number, sizeof error_number);
  ::_exit(127);
}

// Above the standard numbers: when this process was started with a standard
// stream closed, the master can take its number, and whatever this process
// then writes to "standard output" (the forwarded output) or reads from
// "standard input" (keystrokes) would go into or come from the child's own
// terminal, feeding the child its own output.
bool lift_above_standard_streams(UniqueFd& master) {
  if (master.get() > STDERR_FILENO) return true;
  const int lifted = ::fcntl(master.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (lifted < 0) return false;
  master.reset(lifted);
  return true;
}

// Close-on-exec, so later children (of this session or others) never inherit
// the master, and non-blocking, so no read or write of the session blocks.
bool prepare_master(int fd) {
  const int fd_flags = ::fcntl(fd, F_GETFD);
  if (fd_flags == -1 || ::fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC) == -1) return false;
  const int fl_flags = ::fcntl(fd, F_GETFL);
  return fl_flags != -1 && ::fcntl(fd, F_SETFL, fl_flags | O_NONBLOCK) != -1;
}

// The child's PATH as execvp will read it: the prepared environment's.
const char* path_of(const ChildLaunch& launch) {
  for (const auto& entry : launch.env_storage) {
    if (entry.starts_with("PATH=")) return entry.c_str() + 5;
  }
  return nullptr;
}

enum class PathKind : std::uint8_t { Missing, Directory, Other };

PathKind path_kind(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return PathKind::Missing;
  return S_ISDIR(info.st_mode) ? PathKind::Directory : PathKind::Other;
}

}  // namespace

std::string_view to_word(StartFailure failure) {
  switch (failure) {
    case StartFailure::NotFound:
      return "not_found";
    case StartFailure::PermissionDenied:
      return "permission_denied";
    case StartFailure::NotExecutable:
      return "not_executable";
    case StartFailure::BadInterpreter:
      return "bad_interpreter";
    case StartFailure::Other:
      return "other";
  }
  return "other";
}

std::vector<std::string> execvp_candidates(const std::string& program, const char* path_variable) {
  if (program.find('/') != std::string::npos) return {program};
  const std::string_view list = path_variable != nullptr ? path_variable : "/bin:/usr/bin";
  std::vector<std::string> candidates;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = std::min(list.find(':', begin), list.size());
    const std::string_view directory = list.substr(begin, end - begin);
    candidates.push_back(directory.empty() ? program : std::string(directory) + "/" + program);
    if (end == list.size()) break;
    begin = end + 1;
  }
  return candidates;
}

StartFailure classify_start_failure(int error_number, const std::vector<std::string>& tried) {
  const auto any_is = [&](PathKind kind) {
    return std::any_of(tried.begin(), tried.end(),
                       [&](const std::string& path) { return path_kind(path) == kind; });
  };
  switch (error_number) {
    case ENOENT:
    case ENOTDIR:
      // execvp goes past a file it found whose interpreter is missing and
      // ends with ENOENT, so a program that is there says why.
      return any_is(PathKind::Other) ? StartFailure::BadInterpreter : StartFailure::NotFound;
    case EACCES:
    case EPERM:
      return any_is(PathKind::Directory) && !any_is(PathKind::Other)
                 ? StartFailure::NotExecutable
                 : StartFailure::PermissionDenied;
    case ENOEXEC:
    case EISDIR:
      return StartFailure::NotExecutable;
    default:
      return StartFailure::Other;
  }
}

std::string_view to_word(PosixPtySessionState state) {
  switch (state) {
    case PosixPtySessionState::Running:
      return "running";
    case PosixPtySessionState::Exited:
      return "exited";
    case PosixPtySessionState::Closed:
      return "closed";
  }
  return "closed";
}

PosixPtySessionOptions PosixPtySessionOptions::with_env(EnvironmentPairs env,
                                                        std::vector<std::string> removed) && {
  environment = std::move(env);
  removed_environment = std::move(removed);
  return std::move(*this);
}

PtyResult<std::int32_t> decode_wait_status(int status) {
  if (WIFEXITED(status)) return static_cast<std::int32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return static_cast<std::int32_t>(128 + WTERMSIG(status));
  return pty_core::fail(error(PosixPtyErrorKind::UnexpectedWaitStatus, label_wait));
}

PtyResult<std::int32_t> decode_exit_info(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return static_cast<std::int32_t>(info.si_status);
    case CLD_KILLED:
    case CLD_DUMPED:
      return static_cast<std::int32_t>(128 + info.si_status);
    default:
      return pty_core::fail(error(PosixPtyErrorKind::UnexpectedWaitStatus, label_wait));
  }
}

PtyResult<PosixPtySession> start_posix_pty_session(const std::vector<std::string>& command,
                                                   const PosixPtySessionOptions& options) {
  if (command.empty()) return pty_core::fail(error(PosixPtyErrorKind::InvalidCommand, label_start));
  if (options.cols == 0 || options.rows == 0 || options.read_chunk_bytes == 0 ||
      options.max_input_bytes == 0) {
    return pty_core::fail(error(PosixPtyErrorKind::InvalidOptions, label_start));
  }
  ASSIGN_OR_RETURN(ChildLaunch launch, prepare_child_launch(command, options));
  std::vector<std::string> candidates = execvp_candidates(command.front(), path_of(launch));
  std::array<int, 2> report_pipe{-1, -1};
  if (::pipe2(report_pipe.data(), O_CLOEXEC) != 0) {
    return pty_core::fail(error(PosixPtyErrorKind::SpawnFailed, label_start));
  }
  UniqueFd report_read(report_pipe[0]);
  UniqueFd report_write(report_pipe[1]);
  // Above the standard numbers too: forkpty puts the terminal there in the
  // child, which would then report into its own terminal.
  if (!lift_above_standard_streams(report_read) || !lift_above_standard_streams(report_write)) {
    return pty_core::fail(error(PosixPtyErrorKind::SpawnFailed, label_start));
  }
  launch.exec_report_fd = report_write.get();

  winsize size{};
  size.ws_row = options.rows;
  size.ws_col = options.cols;

  // Every signal stays blocked across the fork, so no handler of this
  // process runs in the child before exec_child has reset the dispositions.
  sigset_t all_signals;
  sigset_t previous_mask;
  sigfillset(&all_signals);
  ::pthread_sigmask(SIG_SETMASK, &all_signals, &previous_mask);
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) exec_child(launch);
  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  if (pid < 0) return pty_core::fail(error(PosixPtyErrorKind::SpawnFailed, label_start));
  report_write.reset();  // the child's copy is the only one left

  UniqueFd master_fd(master);
  const int report_flags = ::fcntl(report_read.get(), F_GETFL);
  if (!lift_above_standard_streams(master_fd) || !prepare_master(master_fd.get()) || report_flags == -1 ||
      ::fcntl(report_read.get(), F_SETFL, report_flags | O_NONBLOCK) == -1) {
    // The child runs already: it is killed and reaped here, so a failed
    // start leaves neither a process nor a descriptor behind.
    ::kill(pid, SIGKILL);
    int status = 0;
    waitpid_retrying(pid, &status, 0);
    return pty_core::fail(error(PosixPtyErrorKind::Io, label_fcntl));
  }
  return PosixPtySession(std::move(master_fd), pid, std::move(report_read),
                         std::move(candidates), options);
}

PosixPtySession::PosixPtySession(UniqueFd master, pid_t child, UniqueFd exec_report,
                                 std::vector<std::string> exec_candidates,
                                 const PosixPtySessionOptions& options)
    : max_buffered_output_bytes_(options.max_buffered_output_bytes),
      read_chunk_bytes_(options.read_chunk_bytes),
      max_input_bytes_(options.max_input_bytes),
      max_drain_bytes_(options.max_drain_bytes),
      max_pending_input_bytes_(options.max_pending_input_bytes),
      write_timeout_(options.write_timeout),
      master_(std::move(master)),
      child_pid_(child),
      exec_report_(std::move(exec_report)),
      exec_candidates_(std::move(exec_candidates)) {
  if (max_drain_bytes_ == 0) {
    max_drain_bytes_ = std::max(max_buffered_output_bytes_, read_chunk_bytes_);
  }
  const std::uint64_t buffer_bytes =
      std::min({read_chunk_bytes_, max_drain_bytes_, read_buffer_ceiling});
  read_buffer_.resize(static_cast<std::size_t>(buffer_bytes));
}

PosixPtySession::PosixPtySession(PosixPtySession&& other) noexcept
    : queue_(std::move(other.queue_)),
      exit_code_(other.exit_code_),
      child_exit_(other.child_exit_),
      input_byte_count_(other.input_byte_count_),
      output_byte_count_(other.output_byte_count_),
      frame_count_(other.frame_count_),
      dropped_frame_count_(other.dropped_frame_count_),
      dropped_byte_count_(other.dropped_byte_count_),
      buffered_byte_count_(std::exchange(other.buffered_byte_count_, 0)),
      max_buffered_output_bytes_(other.max_buffered_output_bytes_),
      read_chunk_bytes_(other.read_chunk_bytes_),
      max_input_bytes_(other.max_input_bytes_),
      max_drain_bytes_(other.max_drain_bytes_),
      max_pending_input_bytes_(other.max_pending_input_bytes_),
      dropped_input_byte_count_(other.dropped_input_byte_count_),
      write_timeout_(other.write_timeout_),
      pending_input_(std::exchange(other.pending_input_, std::string())),
      pending_offset_(std::exchange(other.pending_offset_, 0)),
      read_buffer_(std::move(other.read_buffer_)),
      observer_(std::exchange(other.observer_, nullptr)),
      master_(std::move(other.master_)),
      child_pid_(std::exchange(other.child_pid_, -1)),
      state_(std::exchange(other.state_, PosixPtySessionState::Closed)),
      output_ended_(std::exchange(other.output_ended_, true)),
      reaped_(std::exchange(other.reaped_, true)),
      exec_report_(std::move(other.exec_report_)),
      exec_candidates_(std::move(other.exec_candidates_)) {}

PosixPtySession& PosixPtySession::operator=(PosixPtySession&& other) noexcept {
  if (this != &other) {
    close();  // the child this session held is ended, as on destruction
    queue_ = std::move(other.queue_);
    exit_code_ = other.exit_code_;
    child_exit_ = other.child_exit_;
    input_byte_count_ = other.input_byte_count_;
    output_byte_count_ = other.output_byte_count_;
    frame_count_ = other.frame_count_;
    dropped_frame_count_ = other.dropped_frame_count_;
    dropped_byte_count_ = other.dropped_byte_count_;
    buffered_byte_count_ = std::exchange(other.buffered_byte_count_, 0);
    max_buffered_output_bytes_ = other.max_buffered_output_bytes_;
    read_chunk_bytes_ = other.read_chunk_bytes_;
    max_input_bytes_ = other.max_input_bytes_;
    max_drain_bytes_ = other.max_drain_bytes_;
    max_pending_input_bytes_ = other.max_pending_input_bytes_;
    dropped_input_byte_count_ = other.dropped_input_byte_count_;
    write_timeout_ = other.write_timeout_;
    pending_input_ = std::exchange(other.pending_input_, std::string());
    pending_offset_ = std::exchange(other.pending_offset_, 0);
    read_buffer_ = std::move(other.read_buffer_);
    observer_ = std::exchange(other.observer_, nullptr);
    master_ = std::move(other.master_);
    child_pid_ = std::exchange(other.child_pid_, -1);
    state_ = std::exchange(other.state_, PosixPtySessionState::Closed);
    output_ended_ = std::exchange(other.output_ended_, true);
    reaped_ = std::exchange(other.reaped_, true);
    exec_report_ = std::move(other.exec_report_);
    exec_candidates_ = std::move(other.exec_candidates_);
  }
  return *this;
}

PosixPtySession::~PosixPtySession() { close(); }

// Writes every byte, waiting for room while the terminal's input queue is
// full. The wait is bounded: when the terminal accepts no byte for
// write_timeout (a child that never reads), the call stops with TimedOut;
// the bytes written so far stay written and nothing is counted.
PtyResult<void> PosixPtySession::write_input(std::string_view bytes) {
  if (bytes.size() > max_input_bytes_) {
    return pty_core::fail(error(PosixPtyErrorKind::InputTooLarge, label_write));
  }
  if (state_ != PosixPtySessionState::Running) {
    return pty_core::fail(error(PosixPtyErrorKind::NotRunning, label_write));
  }
  std::string_view rest = bytes;
  auto deadline = Clock::now() + write_timeout_;
  bool polled_ready = false;
  while (!rest.empty()) {
    const ssize_t n = ::write(master_.get(), rest.data(), rest.size());
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
      deadline = Clock::now() + write_timeout_;
      polled_ready = false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return pty_core::fail(error(PosixPtyErrorKind::Io, label_write));
    }
    if (Clock::now() >= deadline) {
      return pty_core::fail(error(PosixPtyErrorKind::TimedOut, label_write));
    }
    // Wait for room, at most one retry interval. Should the terminal report
    // room it then refuses, the next wait is a plain pause, so this never
    // spins.
    pollfd p{master_.get(), POLLOUT, 0};
    const int timeout = to_poll_timeout(write_retry_interval);
    if (polled_ready) {
      ::poll(nullptr, 0, timeout);
      polled_ready = false;
    } else {
      polled_ready = ::poll(&p, 1, timeout) > 0;
    }
  }
  input_byte_count_ += bytes.size();
  return {};
}

// Never waits: a program that does not read its input cannot take answers
// either, and waiting for it would hold up the session's every request.
// Answers go after the input accepted before them, as a terminal sends
// them after what was typed before: they join the kept input when there is
// any (and what the terminal does not take now is kept too), within the
// kept input's bound; past it an answer is dropped.
PtyResult<void> PosixPtySession::write_terminal_reply(std::string_view bytes) {
  if (state_ != PosixPtySessionState::Running) {
    return pty_core::fail(error(PosixPtyErrorKind::NotRunning, label_write));
  }
  if (bytes.empty()) return {};
  if (pending_input_bytes() + bytes.size() > max_pending_input_bytes_) return {};
  pending_input_.append(bytes);
  const std::uint64_t dropped_before = dropped_input_byte_count_;
  (void)flush_input();
  if (dropped_input_byte_count_ != dropped_before) {
    return pty_core::fail(error(PosixPtyErrorKind::Io, label_write));
  }
  return {};
}

PtyResult<void> PosixPtySession::accept_input(std::string_view bytes, bool bounded) {
  if (bytes.size() > max_input_bytes_) {
    return pty_core::fail(error(PosixPtyErrorKind::InputTooLarge, label_write));
  }
  if (state_ != PosixPtySessionState::Running) {
    return pty_core::fail(error(PosixPtyErrorKind::NotRunning, label_write));
  }
  if (bounded && pending_input_bytes() + bytes.size() > max_pending_input_bytes_) {
    return pty_core::fail(error(PosixPtyErrorKind::InputQueueFull, label_write));
  }
  if (pending_offset_ > 0 && pending_offset_ >= pending_input_.size() / 2) {
    pending_input_.erase(0, pending_offset_);
    pending_offset_ = 0;
  }
  pending_input_.append(bytes);
  input_byte_count_ += bytes.size();
  (void)flush_input();
  return {};
}

PtyResult<void> PosixPtySession::queue_input(std::string_view bytes) {
  return accept_input(bytes, true);
}

PtyResult<void> PosixPtySession::queue_input_unbounded(std::string_view bytes) {
  return accept_input(bytes, false);
}

// One pass of non-blocking writes: stops when the terminal is full (kept
// for the next call) or everything is written. Any other failure means the
// terminal cannot take input any more: what is kept is dropped and counted.
bool PosixPtySession::flush_input() {
  bool wrote = false;
  while (pending_input_bytes() > 0) {
    const ssize_t n = ::write(master_.get(), pending_input_.data() + pending_offset_,
                              pending_input_bytes());
    if (n > 0) {
      pending_offset_ += static_cast<std::size_t>(n);
      wrote = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    drop_pending_input();
    break;
  }
  if (pending_input_bytes() == 0) {
    pending_input_.clear();
    pending_offset_ = 0;
  }
  return wrote;
}

void PosixPtySession::drop_pending_input() {
  dropped_input_byte_count_ += pending_input_bytes();
  pending_input_.clear();
  pending_offset_ = 0;
}

// Reads at most max_drain_bytes, each read no larger than the rest of that
// budget, so a drain returns even while the child writes without pause, and
// a caller whose budget equals the byte cap never has a frame dropped.
// EIO (Linux, once every slave descriptor is closed) and end of file end the
// terminal's output: the drain stops normally and output_ended() turns true.
PtyResult<std::vector<PosixPtyOutputFrame>> PosixPtySession::drain_output() {
  RETURN_IF_ERROR(read_output());
  std::vector<PosixPtyOutputFrame> frames(std::make_move_iterator(queue_.begin()),
                                          std::make_move_iterator(queue_.end()));
  queue_.clear();
  buffered_byte_count_ = 0;
  return frames;
}

PtyResult<void> PosixPtySession::read_output() {
  std::uint64_t read_total = 0;
  while (read_total < max_drain_bytes_ && !read_buffer_.empty()) {
    const std::uint64_t want =
        std::min<std::uint64_t>(read_buffer_.size(), max_drain_bytes_ - read_total);
    const ssize_t n = ::read(master_.get(), read_buffer_.data(), static_cast<std::size_t>(want));
    if (n > 0) {
      const auto count = static_cast<std::uint64_t>(n);
      if (observer_ != nullptr) {
        observer_->observe_output(
            std::string_view(read_buffer_.data(), static_cast<std::size_t>(n)));
      }
      read_total += count;
      frame_count_ += 1;
      output_byte_count_ += count;
      buffered_byte_count_ += count;
      queue_.push_back(PosixPtyOutputFrame{
          frame_count_, std::string(read_buffer_.data(), static_cast<std::size_t>(n))});
      while (buffered_byte_count_ > max_buffered_output_bytes_) {
        if (queue_.empty()) {
          buffered_byte_count_ = 0;
          break;
        }
        const std::uint64_t size = queue_.front().bytes.size();
        buffered_byte_count_ -= std::min(size, buffered_byte_count_);
        dropped_frame_count_ += 1;
        dropped_byte_count_ += size;
        queue_.pop_front();
      }
      continue;
    }
    if (n == 0) {
      output_ended_ = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    if (errno == EIO) {
      output_ended_ = true;
      break;
    }
    if (state_ != PosixPtySessionState::Running) break;
    return pty_core::fail(error(PosixPtyErrorKind::Io, label_read));
  }
  return {};
}

PtyResult<bool> PosixPtySession::wait_readable(std::chrono::milliseconds timeout) const {
  if (output_ended_) {
    pause_for(timeout);
    return false;
  }
  pollfd p{master_.get(), POLLIN, 0};
  const int r = ::poll(&p, 1, to_poll_timeout(timeout));
  if (r < 0) {
    if (errno == EINTR) return false;
    return pty_core::fail(error(PosixPtyErrorKind::Io, label_read));
  }
  if (r > 0 && (p.revents & POLLNVAL) != 0) {
    return pty_core::fail(error(PosixPtyErrorKind::Io, label_read));
  }
  return r > 0;
}

PtyResult<void> PosixPtySession::resize(std::uint16_t cols, std::uint16_t rows) {
  if (cols == 0 || rows == 0) {
    return pty_core::fail(error(PosixPtyErrorKind::InvalidSize, label_resize));
  }
  winsize size{};
  size.ws_row = rows;
  size.ws_col = cols;
  if (::ioctl(master_.get(), TIOCSWINSZ, &size) == -1) {
    return pty_core::fail(error(PosixPtyErrorKind::Io, label_resize));
  }
  return {};
}

PtyResult<std::optional<std::int32_t>> PosixPtySession::poll_exit() {
  if (state_ != PosixPtySessionState::Running) return exit_code_;
  if (child_pid_ <= 0) return pty_core::fail(error(PosixPtyErrorKind::Io, label_wait));
  // WNOWAIT: the child stays a zombie until close() reaps it (see reaped_).
  siginfo_t info{};
  int r = 0;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(child_pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return pty_core::fail(error(PosixPtyErrorKind::Io, label_wait));
  if (info.si_pid == 0) return std::optional<std::int32_t>();
  ASSIGN_OR_RETURN(const std::int32_t code, decode_exit_info(info));
  exit_code_ = code;
  if (info.si_code == CLD_EXITED) {
    child_exit_ = ChildExit{ChildExit::Kind::Exited, code,
                            code == 127 ? take_start_failure() : std::nullopt};
  } else {
    child_exit_ = ChildExit{ChildExit::Kind::Signaled, info.si_status, std::nullopt};
  }
  exec_report_.reset();
  exec_candidates_ = {};
  state_ = PosixPtySessionState::Exited;
  drop_pending_input();  // nobody will read it any more
  return exit_code_;
}

// The child wrote its execvp error before it ended, so once its exit is
// seen the report is there to read, or the end of file (the program ran).
std::optional<StartFailure> PosixPtySession::take_start_failure() {
  int error_number = 0;
  ssize_t n = 0;
  do {
    n = ::read(exec_report_.get(), &error_number, sizeof error_number);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof error_number)) return std::nullopt;
  return classify_start_failure(error_number, exec_candidates_);
}

PtyResult<PosixPtySessionSnapshot> PosixPtySession::redacted_snapshot() {
  if (state_ == PosixPtySessionState::Running) RETURN_IF_ERROR(poll_exit());
  PosixPtySessionSnapshot s;
  s.exit_code = exit_code_;
  s.child_exit = child_exit_;
  s.input_byte_count = input_byte_count_;
  s.output_byte_count = output_byte_count_;
  s.frame_count = frame_count_;
  s.buffered_frame_count = queue_.size();
  s.buffered_byte_count = buffered_byte_count_;
  s.dropped_frame_count = dropped_frame_count_;
  s.dropped_byte_count = dropped_byte_count_;
  s.pending_input_byte_count = pending_input_bytes();
  s.dropped_input_byte_count = dropped_input_byte_count_;
  s.state = state_;
  return s;
}

// SIGHUP first, as a terminal hang-up would, to the child and to its process
// group (a child started by start_posix_pty_session leads its group: forkpty
// made it a session leader; the child itself is named too, for the instant
// before it has done so, and for a child that leads no group, whose pid then
// names no group). SIGCONT follows, so that a stopped process sees the
// hang-up. A running child gets close_grace_period (its terminal, when
// given, is hung up after the first close_hangup_delay of it); then SIGKILL goes to the
// group, which ends what still holds the terminal (a background process of
// the child, or a child that ignores the hang-up), and the child is reaped.
// Until then the child is unreaped (at worst a zombie), so its pid cannot
// name another process or group. The grace wait polls between short pauses
// (no portable call waits for a child's exit with a time limit); the final
// reap blocks, which is unbounded only for a child stuck in uninterruptible
// sleep.
// Ends the terminal at `master_fd` as a terminal that goes away does: the
// master's file description is replaced by the null device under the same
// descriptor number (which its owner still holds and closes), so the slave
// side is hung up: the program's reads end and its writes fail, whatever
// it was doing when SIGHUP came.
namespace {
void hang_up_terminal(int master_fd) {
  const UniqueFd null_device(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null_device.get() < 0) return;
  if (::dup2(null_device.get(), master_fd) < 0) return;
  static_cast<void>(::fcntl(master_fd, F_SETFD, FD_CLOEXEC));
}
}  // namespace

void end_child_process(pid_t pid, bool running, int master_fd) {
  if (pid <= 0) return;
  for (const int sig : {SIGHUP, SIGCONT}) {
    ::kill(pid, sig);
    ::kill(-pid, sig);
  }
  if (running) {
    const auto start = Clock::now();
    const auto deadline = start + close_grace_period;
    bool hung_up = master_fd < 0;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      siginfo_t info{};
      int r = 0;
      do {
        r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
      } while (r < 0 && errno == EINTR);
      if (r < 0 || info.si_pid != 0) break;  // ended (or nothing to wait for)
      const auto now = Clock::now();
      if (now >= deadline) break;
      if (!hung_up && now - start >= close_hangup_delay) {
        hang_up_terminal(master_fd);
        hung_up = true;
      }
      pause_for(std::min(pause, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - now) + std::chrono::milliseconds(1)));
      pause = std::min(pause * 2, close_poll_interval_max);
    }
  }
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  waitpid_retrying(pid, &status, 0);
}

void PosixPtySession::close() {
  drop_pending_input();
  if (child_pid_ > 0 && !reaped_) {
    end_child_process(child_pid_, state_ == PosixPtySessionState::Running, master_.get());
    reaped_ = true;
  }
  state_ = PosixPtySessionState::Closed;
  if (!exit_code_) exit_code_ = 0;
}

}  // namespace pty_posix
