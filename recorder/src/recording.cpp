// One recording and its writer thread; see recording.h.
//
// Threads: the session's thread calls the public functions; the writer
// thread (writer_loop) alone touches the file, the redaction filter and the
// UTF-8 carries. They share `Shared` under its mutex; the session's side
// holds it only to append one event, the writer's only to take the queue.
#include "recorder/recording.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <vector>

#include "recorder/asciicast.h"
#include "recorder/redaction.h"

namespace recorder {

using pty_core::fail;
using pty_posix::UniqueFd;

namespace {

// Counted for each queued event on top of its bytes, so that a flood of
// tiny events is bounded too.
constexpr std::size_t event_overhead_bytes = 64;
// Once woken, the writer lets events gather for up to this long, or until
// this many bytes are queued, so that a stream of small reads costs one
// write and one wake-up per batch instead of per read. Nobody reads the
// file while it is written: the delay costs nothing.
constexpr auto gather_time_limit = std::chrono::milliseconds(20);
constexpr std::size_t gather_bytes = 256 * 1024;

struct QueuedEvent {
  char kind = 'o';
  std::int64_t microseconds = 0;
  std::string bytes;
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;
};

}  // namespace

struct Recording::Shared {
  std::mutex mutex;
  std::condition_variable wake;      // the writer: events queued, or closing
  std::condition_variable finished;  // the destructor: the writer is done
  std::vector<QueuedEvent> queue;
  std::size_t queued_bytes = 0;
  std::size_t max_queued_bytes = 0;
  bool closing = false;
  bool done = false;
  std::int64_t closing_microseconds = 0;
  // 0 while recording, else 1 + StopReason. Set once.
  std::atomic<int> stop{0};

  // The writer thread's alone.
  UniqueFd file;
  std::string header;

  void set_stop(StopReason reason) {
    int none = 0;
    stop.compare_exchange_strong(none, 1 + static_cast<int>(reason));
  }
};

namespace {

// Writes all of `bytes` (whole lines); on failure truncates the file back
// to the end of the last line written whole, so that it holds only whole
// lines. An error value: the reason the recording stops.
std::optional<StopReason> write_batch(int fd, std::string_view bytes, off_t& offset) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : ENOSPC;
      if (written > 0) {
        const std::size_t last_line = bytes.substr(0, written).rfind('\n');
        const std::size_t keep = last_line == std::string_view::npos ? 0 : last_line + 1;
        if (keep < written) (void)::ftruncate(fd, offset + static_cast<off_t>(keep));
      }
      return error == ENOSPC || error == EDQUOT ? StopReason::DiskFull : StopReason::WriteFailed;
    }
    written += static_cast<std::size_t>(n);
  }
  offset += static_cast<off_t>(written);
  return std::nullopt;
}

void writer_loop(const std::shared_ptr<Recording::Shared>& shared) {
  Recording::Shared& s = *shared;
  OutputRedactor redactor;
  Utf8Carry output_carry;
  Utf8Carry input_carry;
  std::string filtered;
  std::string batch = std::move(s.header);
  off_t offset = 0;
  std::vector<QueuedEvent> events;
  bool writing = true;
  for (;;) {
    bool closing = false;
    std::int64_t closing_microseconds = 0;
    {
      std::unique_lock lock(s.mutex);
      // Unbounded on purpose: the writer has nothing to do until the
      // session queues an event or closes.
      s.wake.wait(lock, [&] { return !s.queue.empty() || s.closing || !batch.empty(); });
      s.wake.wait_for(lock, gather_time_limit,
                      [&] { return s.queued_bytes >= gather_bytes || s.closing; });
      events.swap(s.queue);
      s.queued_bytes = 0;
      closing = s.closing;
      closing_microseconds = s.closing_microseconds;
    }
    if (writing) {
      for (const QueuedEvent& e : events) {
        switch (e.kind) {
          case 'o':
            filtered.clear();
            redactor.filter(e.bytes, filtered);
            append_text_event(batch, e.microseconds, 'o', filtered, output_carry, false);
            break;
          case 'i':
            append_text_event(batch, e.microseconds, 'i', e.bytes, input_carry, false);
            break;
          case 'r': append_resize_event(batch, e.microseconds, e.columns, e.rows); break;
          case 'm': append_marker_event(batch, e.microseconds, e.bytes); break;
          default: break;
        }
      }
      if (closing) {
        filtered.clear();
        redactor.finish(filtered);
        append_text_event(batch, closing_microseconds, 'o', filtered, output_carry, true);
        append_text_event(batch, closing_microseconds, 'i', {}, input_carry, true);
      }
      if (!batch.empty()) {
        if (const auto failed = write_batch(s.file.get(), batch, offset)) {
          s.set_stop(*failed);
          writing = false;
        }
      }
    }
    events.clear();
    batch.clear();
    if (closing) break;
  }
  s.file.reset();
  {
    const std::lock_guard lock(s.mutex);
    s.done = true;
  }
  s.finished.notify_all();
}

std::int64_t unix_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string_view to_word(OpenErrorKind kind) {
  switch (kind) {
    case OpenErrorKind::Exists: return "record_file_exists";
    case OpenErrorKind::Symlink: return "record_file_symlink";
    case OpenErrorKind::Directory: return "record_file_directory";
    case OpenErrorKind::NoDirectory: return "record_no_directory";
    case OpenErrorKind::NoPermission: return "record_no_permission";
    case OpenErrorKind::NoSpace: return "record_no_space";
    case OpenErrorKind::OpenFailed: return "record_open_failed";
  }
  return "record_open_failed";
}

std::string_view to_word(StopReason reason) {
  switch (reason) {
    case StopReason::DiskFull: return "record_disk_full";
    case StopReason::WriteFailed: return "record_write_failed";
    case StopReason::Behind: return "record_behind";
  }
  return "record_write_failed";
}

pty_core::Result<UniqueFd, OpenErrorKind> create_recording_file(const std::string& path) {
  if (path.empty()) return fail(OpenErrorKind::NoDirectory);
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    // The mode is exact whatever the umask: a wider umask only narrows it,
    // and fchmod makes sure of 0600 on the descriptor just created.
    if (::fchmod(fd, 0600) != 0) {
      ::close(fd);
      (void)::unlink(path.c_str());
      return fail(OpenErrorKind::OpenFailed);
    }
    return UniqueFd(fd);
  }
  switch (errno) {
    case EEXIST: {
      struct stat st{};
      if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) return fail(OpenErrorKind::Symlink);
        if (S_ISDIR(st.st_mode)) return fail(OpenErrorKind::Directory);
      }
      return fail(OpenErrorKind::Exists);
    }
    case ELOOP: return fail(OpenErrorKind::Symlink);
    case EISDIR: return fail(OpenErrorKind::Directory);
    case ENOENT:
    case ENOTDIR: return fail(OpenErrorKind::NoDirectory);
    case EACCES:
    case EPERM:
    case EROFS: return fail(OpenErrorKind::NoPermission);
    case ENOSPC:
    case EDQUOT: return fail(OpenErrorKind::NoSpace);
    default: return fail(OpenErrorKind::OpenFailed);
  }
}

bool terminal_echoes(int master_fd) {
  termios modes{};
  if (::tcgetattr(master_fd, &modes) != 0) return false;
  return (modes.c_lflag & ECHO) != 0;
}

Recording::Recording(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

pty_core::Result<std::unique_ptr<Recording>, OpenErrorKind> Recording::start(
    const std::string& path, const RecordingOptions& options) {
  auto file = create_recording_file(path);
  if (!file) return fail(file.error());
  return start_on(std::move(file).value(), options);
}

pty_core::Result<std::unique_ptr<Recording>, OpenErrorKind> Recording::start_on(
    UniqueFd file, const RecordingOptions& options) {
  auto shared = std::make_shared<Shared>();
  shared->file = std::move(file);
  shared->max_queued_bytes = options.max_queued_bytes;
  Header header;
  header.columns = options.columns;
  header.rows = options.rows;
  header.timestamp = unix_seconds_now();
  header.has_term = options.term.has_value();
  if (options.term) header.term = *options.term;
  shared->header = header_line(header);
  std::unique_ptr<Recording> recording(new Recording(shared));
  recording->start_ = Clock::now();
  recording->record_input_ = options.record_input;
  // The writer takes no signal: they stay with the session's threads, whose
  // waits they are meant to end.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &previous);
  bool started = true;
  try {
    recording->writer_ = std::thread(writer_loop, shared);
  } catch (const std::system_error&) {
    started = false;
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (!started) {
    // Nothing to wait for: the destructor must find the writer done.
    shared->done = true;
    return fail(OpenErrorKind::OpenFailed);
  }
  return recording;
}

Recording::~Recording() {
  Shared& s = *shared_;
  {
    const std::lock_guard lock(s.mutex);
    s.closing = true;
    s.closing_microseconds =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_).count();
  }
  s.wake.notify_one();
  std::unique_lock lock(s.mutex);
  if (s.finished.wait_for(lock, finish_time_limit, [&] { return s.done; })) {
    lock.unlock();
    if (writer_.joinable()) writer_.join();
  } else {
    // The writer holds its own reference to the shared state.
    writer_.detach();
  }
}

void Recording::enqueue(char kind, std::string_view bytes, std::uint16_t columns,
                        std::uint16_t rows) {
  Shared& s = *shared_;
  if (s.stop.load(std::memory_order_relaxed) != 0) return;
  const auto microseconds =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_).count();
  bool wake = false;
  {
    const std::lock_guard lock(s.mutex);
    const std::size_t cost = bytes.size() + event_overhead_bytes;
    if (s.queued_bytes + cost > s.max_queued_bytes) {
      s.set_stop(StopReason::Behind);
      return;
    }
    // The writer waits for a first event, then for a batch's worth: it is
    // woken when either arrives, and not for every event.
    wake = s.queue.empty() ||
           (s.queued_bytes < gather_bytes && s.queued_bytes + cost >= gather_bytes);
    s.queue.push_back(QueuedEvent{kind, microseconds, std::string(bytes), columns, rows});
    s.queued_bytes += cost;
  }
  if (wake) s.wake.notify_one();
}

void Recording::output(std::string_view bytes) {
  if (!bytes.empty()) enqueue('o', bytes, 0, 0);
}

void Recording::input(std::string_view bytes, InputSource source, const InputGate& gate) {
  if (!record_input_ || source != InputSource::Person || !gate.echo_on || gate.handover) return;
  if (!bytes.empty()) enqueue('i', bytes, 0, 0);
}

void Recording::resize(std::uint16_t columns, std::uint16_t rows) {
  enqueue('r', {}, columns, rows);
}

pty_core::Result<void, MarkErrorKind> Recording::mark(std::string_view label) {
  if (auto valid = validate_marker_label(label); !valid) return valid;
  if (stopped()) return fail(MarkErrorKind::Stopped);
  enqueue('m', label, 0, 0);
  return {};
}

std::optional<StopReason> Recording::stopped() const {
  const int stop = shared_->stop.load();
  if (stop == 0) return std::nullopt;
  return static_cast<StopReason>(stop - 1);
}

std::optional<StopReason> Recording::take_stop_report() {
  const auto stop = stopped();
  if (!stop || stop_reported_) return std::nullopt;
  stop_reported_ = true;
  return stop;
}

}  // namespace recorder
