// The visible control channel: queue, reply channels, output buffer, and
// the session loop's serving of requests (the socket and the helper
// threads are control_socket.cpp's).
#include "channels/visible_control.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <thread>
#include <type_traits>

#include "session/base64url.h"
#include "channels/attach_protocol.h"
#include "channels/control_socket.h"
#include "pty_posix/fd_io.h"
#include "pty_posix/unique_fd.h"
#include "session/request_line.h"
#include "channels/session_recording.h"
#include "session/session_events.h"
#include "session/utf8.h"

namespace harnex {

using pty_posix::UniqueFd;
using Clock = std::chrono::steady_clock;

namespace {

// Session ids start with this prefix and hold 8 to 128 bytes in all. With the four-byte prefix,
// the minimum leaves at least four id bytes after it.
constexpr std::string_view session_id_prefix = "lcs_";
constexpr std::size_t session_id_min_bytes = 8;
constexpr std::size_t session_id_max_bytes = 128;

// Only ASCII letters, digits, '-' and '_' pass. The prefix's own bytes pass as well, so the check
// can run over the whole id.
bool is_id_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// A pipe whose ends are close-on-exec and non-blocking. pipe2 sets both
// atomically where it exists; elsewhere the flags follow at once, which is
// safe because no thread of this process forks while the control channel
// runs (the child was started before any descriptor here was made).
bool make_pipe(int fds[2]) {
#if defined(__linux__)
  return ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0;
#else
  // Without pipe2 the flags are set one by one. If any step fails, both ends are closed so nothing
  // leaks, and the caller gets false.
  if (::pipe(fds) != 0) return false;
  if (pty_posix::set_close_on_exec(fds[0]) && pty_posix::set_close_on_exec(fds[1]) &&
      pty_posix::set_non_blocking(fds[0]) && pty_posix::set_non_blocking(fds[1])) {
    return true;
  }
  ::close(fds[0]);
  ::close(fds[1]);
  return false;
#endif
}

}  // namespace

// --- Activation and socket path -------------------------------------------

bool is_visible_control_session_id(std::string_view id) {
  // Length is checked first. For example, "lcs_ab" (6 bytes) fails here before the prefix is
  // compared, and the later substr is then never shorter than the prefix.
  if (id.size() < session_id_min_bytes || id.size() > session_id_max_bytes) return false;
  if (id.substr(0, session_id_prefix.size()) != session_id_prefix) return false;
  return std::all_of(id.begin(), id.end(), is_id_byte);
}

std::optional<std::string> visible_control_session_id(const std::optional<std::string>& control,
                                                      const std::optional<std::string>& session_id) {
  // Only the exact value "1" turns the channel on. "true", "01" or an empty value leave it off.
  if (!control || *control != "1") return std::nullopt;
  // Every accepted byte is ASCII, so an accepted id is valid Unicode.
  if (!session_id || !is_visible_control_session_id(*session_id)) return std::nullopt;
  return *session_id;
}

bool is_bindable_control_session_id(std::string_view id) {
  // The strict less-than leaves room in sun_path for the terminating NUL. With a 108-byte
  // sun_path, a path of at most 107 bytes binds.
  return is_visible_control_session_id(id) &&
         visible_control_socket_path(id).size() < sizeof(sockaddr_un{}.sun_path);
}

std::string visible_control_socket_path(std::string_view session_id) {
  // The path is prefix, id and suffix joined with nothing between them. The id rules above keep
  // '/' and other path bytes out of it.
  std::string path(visible_socket_path_prefix);
  path += session_id;
  path += visible_socket_path_suffix;
  return path;
}

// --- Reply tracker and channel ------------------------------------------------

void VisibleControlReplyTracker::add() {
  std::lock_guard lock(mutex_);
  // The count holds replies stored for a receiver but not yet released by that receiver's
  // destructor. finish waits on it before letting clients go.
  ++owed_;
}

void VisibleControlReplyTracker::done() {
  std::lock_guard lock(mutex_);
  // The count never drops below zero, so an unmatched done leaves it at zero. Reaching zero wakes
  // every wait_idle.
  if (owed_ > 0) --owed_;
  if (owed_ == 0) idle_.notify_all();
}

bool VisibleControlReplyTracker::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Returns true once nothing is owed, or false when the timeout passed with replies still owed.
  // The predicate form ignores spurious wakeups.
  return idle_.wait_for(lock, timeout, [&] { return owed_ == 0; });
}

std::uint64_t VisibleControlReplyTracker::owed() const {
  std::lock_guard lock(mutex_);
  return owed_;
}

namespace visible_detail {

// Shared by exactly one sender and one receiver through shared_ptr, so whichever side is destroyed
// last frees the channel. Every field is read and written under `mutex`.
struct ReplyChannel {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<std::string> text;
  bool sender_gone = false;
  bool receiver_waiting = true;  // until receive_for returns
  bool counted = false;          // the reply was counted on `tracker`
  std::shared_ptr<VisibleControlReplyTracker> tracker;
};

}  // namespace visible_detail

VisibleControlReplySender::VisibleControlReplySender(
    std::shared_ptr<visible_detail::ReplyChannel> channel)
    : channel_(std::move(channel)) {}

// The channel held so far is dropped first, so its receiver wakes rather than waiting for a reply
// that will never come.
VisibleControlReplySender& VisibleControlReplySender::operator=(
    VisibleControlReplySender&& other) noexcept {
  if (this != &other) {
    drop();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

VisibleControlReplySender::~VisibleControlReplySender() { drop(); }

// The flag is set under the lock and the notification is sent after it, so a waiting receiver
// wakes and sees either a stored text or a sender that is gone.
void VisibleControlReplySender::drop() {
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mutex);
    channel_->sender_gone = true;
  }
  channel_->ready.notify_all();
  channel_.reset();
}

// The && qualifier means a sender answers at most once. Text is stored only while the receiver
// still waits and no earlier drop happened; otherwise it is discarded and never counted as owed.
void VisibleControlReplySender::send(std::string text) && {
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mutex);
    if (channel_->receiver_waiting && !channel_->sender_gone) {
      channel_->text = std::move(text);
      if (channel_->tracker) {
        channel_->tracker->add();
        channel_->counted = true;
      }
    }
  }
  drop();
}

VisibleControlReplyReceiver::VisibleControlReplyReceiver(
    std::shared_ptr<visible_detail::ReplyChannel> channel)
    : channel_(std::move(channel)) {}

// Marking the receiver as no longer waiting makes any later send discard its text. A counted reply
// is released here, with done called outside the channel's lock.
VisibleControlReplyReceiver::~VisibleControlReplyReceiver() {
  if (!channel_) return;
  std::shared_ptr<VisibleControlReplyTracker> tracker;
  {
    std::lock_guard lock(channel_->mutex);
    channel_->receiver_waiting = false;
    if (channel_->counted) {
      channel_->counted = false;
      tracker = channel_->tracker;
    }
  }
  if (tracker) tracker->done();
}

std::optional<std::string> VisibleControlReplyReceiver::receive_for(
    std::chrono::milliseconds timeout) {
  if (!channel_) return std::nullopt;
  std::unique_lock lock(channel_->mutex);
  // The wait ends on a reply, on a sender that is gone, or on the timeout, whichever comes first.
  channel_->ready.wait_for(lock, timeout,
                           [&] { return channel_->text.has_value() || channel_->sender_gone; });
  // From here a late send is discarded rather than stored, so a reply arriving after the timeout
  // is never counted as owed.
  channel_->receiver_waiting = false;
  if (!channel_->text) return std::nullopt;
  // The text is taken out, so a second receive_for returns nothing. The reply stays counted until
  // this receiver is destroyed.
  return std::exchange(channel_->text, std::nullopt);
}

std::pair<VisibleControlReplySender, VisibleControlReplyReceiver> make_visible_control_reply_channel(
    std::shared_ptr<VisibleControlReplyTracker> tracker) {
  auto channel = std::make_shared<visible_detail::ReplyChannel>();
  channel->tracker = std::move(tracker);
  return {VisibleControlReplySender(channel), VisibleControlReplyReceiver(channel)};
}

// --- Request queue --------------------------------------------------------------

namespace visible_detail {

// The wake-up pipe holds at most one byte while requests are queued: a
// sender writes one when it makes the queue non-empty, and the receiver
// empties the pipe when it finds the queue empty, both under the lock, so
// the descriptor is readable exactly while there is something to take.
struct RequestQueue {
  // If the pipe cannot be made, both ends stay invalid and senders skip the wake-up write, so
  // requests are found only when the loop looks on its own.
  RequestQueue() {
    int fds[2];
    if (make_pipe(fds)) {
      wake_read.reset(fds[0]);
      wake_write.reset(fds[1]);
    }
  }

  std::mutex mutex;
  std::deque<PosixVisibleControlRequest> requests;
  // Keystroke flow control: bytes sent by send_local_input and not yet
  // settled by the receiver, and the terminal's backlog it last reported.
  std::condition_variable room;
  std::uint64_t local_in_flight = 0;
  std::uint64_t terminal_backlog = 0;
  // Counted by the constructor and by copies; a move hands the count on unchanged. It reaches zero
  // only when every sender has been reset or destroyed.
  std::size_t senders = 0;
  // Set once by release. From then on every send fails and every keystroke waiter returns false.
  bool receiver_gone = false;
  bool wake_pending = false;
  UniqueFd wake_read;
  UniqueFd wake_write;
  std::shared_ptr<VisibleControlReplyTracker> tracker =
      std::make_shared<VisibleControlReplyTracker>();
};

}  // namespace visible_detail

VisibleControlRequestSender::VisibleControlRequestSender(
    std::shared_ptr<visible_detail::RequestQueue> queue)
    : queue_(std::move(queue)) {
  if (queue_) {
    std::lock_guard lock(queue_->mutex);
    ++queue_->senders;
  }
}

VisibleControlRequestSender::VisibleControlRequestSender(const VisibleControlRequestSender& other)
    : VisibleControlRequestSender(other.queue_) {}

// The moved-from sender keeps a null queue, so its destructor's reset does nothing and the sender
// count stays right.
VisibleControlRequestSender::VisibleControlRequestSender(
    VisibleControlRequestSender&& other) noexcept
    : queue_(std::move(other.queue_)) {}

VisibleControlRequestSender::~VisibleControlRequestSender() { reset(); }

void VisibleControlRequestSender::reset() {
  if (!queue_) return;
  {
    std::lock_guard lock(queue_->mutex);
    --queue_->senders;
    // The last sender gone: wake the receiver so it sees the disconnection.
    if (queue_->senders == 0 && !queue_->wake_pending && queue_->wake_write.valid()) {
      const char byte = 0;
      if (::write(queue_->wake_write.get(), &byte, 1) == 1) queue_->wake_pending = true;
    }
  }
  queue_.reset();
}

bool VisibleControlRequestSender::send(PosixVisibleControlRequest request) const {
  if (!queue_) return false;
  std::lock_guard lock(queue_->mutex);
  if (queue_->receiver_gone) return false;  // `request` dies here, closing its channel
  queue_->requests.push_back(std::move(request));
  // Only the send that makes the pipe hold a byte writes one. Later sends find `wake_pending` set,
  // so the pipe never holds more than one byte.
  if (!queue_->wake_pending && queue_->wake_write.valid()) {
    const char byte = 0;
    // A full pipe already wakes the receiver; a failed write leaves it to
    // the loop's pause.
    if (::write(queue_->wake_write.get(), &byte, 1) == 1) queue_->wake_pending = true;
  }
  return true;
}

bool VisibleControlRequestSender::send_local_input(std::string bytes) const {
  if (!queue_) return false;
  const std::uint64_t size = bytes.size();
  {
    std::unique_lock lock(queue_->mutex);
    // Unbounded on purpose: the terminal paces the keystrokes, as it would
    // pace any writer; release() ends the wait.
    queue_->room.wait(lock, [&] {
      // Admission checks only the sum before this call's bytes are added. With a window of W, W-1
      // bytes in flight and a backlog of 0, one more call of any size gets in, so the total may
      // pass the window.
      return queue_->receiver_gone ||
             queue_->local_in_flight + queue_->terminal_backlog < visible_local_input_window_bytes;
    });
    if (queue_->receiver_gone) return false;
    queue_->local_in_flight += size;
  }
  // If the receiver went away between the wait and the send, the bytes added above are taken back
  // out.
  if (send(VisibleLocalInput{std::move(bytes)})) return true;
  std::lock_guard lock(queue_->mutex);
  // Settling may already have subtracted these bytes, so the amount is clamped to avoid wrapping
  // below zero.
  queue_->local_in_flight -= std::min(queue_->local_in_flight, size);
  return false;
}

std::shared_ptr<VisibleControlReplyTracker> VisibleControlRequestSender::reply_tracker() const {
  return queue_ ? queue_->tracker : nullptr;
}

VisibleControlRequestReceiver::VisibleControlRequestReceiver(
    std::shared_ptr<visible_detail::RequestQueue> queue)
    : queue_(std::move(queue)) {}

VisibleControlRequestReceiver::~VisibleControlRequestReceiver() { release(); }

VisibleControlRequestReceiver::Status VisibleControlRequestReceiver::try_receive(
    PosixVisibleControlRequest& out) {
  if (!queue_) return Status::Disconnected;
  std::lock_guard lock(queue_->mutex);
  // Queued requests are handed out before disconnection is reported, so everything sent before the
  // last sender left is still served.
  if (!queue_->requests.empty()) {
    out = std::move(queue_->requests.front());
    queue_->requests.pop_front();
    return Status::Received;
  }
  // The pipe is emptied only when the queue is found empty, still under the lock, so a sender
  // cannot slip a byte in between and leave the descriptor readable with nothing queued.
  if (queue_->wake_pending) {
    char sink[64];
    while (::read(queue_->wake_read.get(), sink, sizeof sink) > 0) {
    }
    queue_->wake_pending = false;
  }
  return queue_->senders == 0 ? Status::Disconnected : Status::Empty;
}

void VisibleControlRequestReceiver::settle_local_input(std::uint64_t taken_bytes,
                                                       std::uint64_t terminal_backlog) {
  if (!queue_) return;
  {
    std::lock_guard lock(queue_->mutex);
    // Subtracts the bytes the loop took, clamped at zero, and replaces the backlog figure rather
    // than adding to it. It then wakes keystroke senders waiting for room.
    queue_->local_in_flight -= std::min(queue_->local_in_flight, taken_bytes);
    queue_->terminal_backlog = terminal_backlog;
  }
  queue_->room.notify_all();
}

int VisibleControlRequestReceiver::wake_fd() const {
  if (!queue_) return -1;
  std::lock_guard lock(queue_->mutex);
  return queue_->wake_read.get();
}

std::shared_ptr<VisibleControlReplyTracker> VisibleControlRequestReceiver::reply_tracker() const {
  return queue_ ? queue_->tracker : nullptr;
}

void VisibleControlRequestReceiver::release() {
  if (!queue_) return;
  std::deque<PosixVisibleControlRequest> dropped;
  {
    std::lock_guard lock(queue_->mutex);
    // After this, a send fails and drops its request, which closes that request's reply channel,
    // and keystroke waiters wake and return false. Later calls see a null queue: try_receive
    // reports Disconnected and a second release does nothing.
    queue_->receiver_gone = true;
    dropped.swap(queue_->requests);
  }
  queue_->room.notify_all();
  // `dropped` dies outside the lock; its reply senders close their channels.
  queue_.reset();
}

std::pair<VisibleControlRequestSender, VisibleControlRequestReceiver>
make_visible_control_request_queue() {
  auto queue = std::make_shared<visible_detail::RequestQueue>();
  return {VisibleControlRequestSender(queue), VisibleControlRequestReceiver(queue)};
}

// --- Output buffer --------------------------------------------------------------

void VisibleControlOutputBuffer::push(VisibleControlOutputFrame frame) {
  // Oldest frames are evicted until the total fits the limit; the newest frame is evicted too if
  // it alone is larger. With a limit of 100 and one frame of 60 held, pushing 50 gives 110, so the
  // 60-byte frame goes and 50 remains.
  buffered_bytes_ += frame.bytes.size();
  frames_.push_back(std::move(frame));
  while (buffered_bytes_ > limit_) {
    if (frames_.empty()) {
      buffered_bytes_ = 0;
      break;
    }
    const std::uint64_t size = frames_.front().bytes.size();
    buffered_bytes_ -= std::min(size, buffered_bytes_);
    dropped_frames_ += 1;
    dropped_bytes_ += size;
    frames_.pop_front();
  }
}

// Hands out every frame in order and empties the buffer. The dropped-frame and dropped-byte totals
// are left as they are.
std::vector<VisibleControlOutputFrame> VisibleControlOutputBuffer::take_all() {
  std::vector<VisibleControlOutputFrame> taken(std::make_move_iterator(frames_.begin()),
                                               std::make_move_iterator(frames_.end()));
  frames_.clear();
  buffered_bytes_ = 0;
  return taken;
}

// --- Session loop: output -------------------------------------------------------

namespace {

// Writes every byte to the user's terminal. A blocking terminal paces the
// child, as any terminal does, until `stop_fd` turns readable; a failure
// drops the rest of this frame only.
void show_bytes(int fd, std::string_view bytes, int stop_fd) {
  // The write's result is ignored on purpose, per the comment above: a failure loses the rest of
  // this frame and nothing else.
  static_cast<void>(pty_posix::write_fully(fd, bytes, stop_fd));
}

// The terminal's size as the child sees it; nothing when it cannot be read.
std::optional<std::pair<std::uint16_t, std::uint16_t>> terminal_size(int master_fd) {
  winsize size{};
  if (::ioctl(master_fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) {
    return std::nullopt;
  }
  return std::pair{size.ws_col, size.ws_row};
}

// Whoever resized the terminal (a RESIZE, or the user's own window), the
// screen follows before it takes the bytes printed since.
void follow_terminal_size(PosixVisibleControlState& state) {
  const auto size = terminal_size(state.session.master_fd());
  if (!size) return;
  const auto contents_size = state.screen.size();
  // The screen is resized only when its size differs from the terminal's, so calling this on every
  // read costs one ioctl.
  if (contents_size != *size) state.screen.resize(size->first, size->second);
}

std::pair<std::uint16_t, std::uint16_t> initial_size(const pty_posix::PosixPtySession& session) {
  // A size that cannot be read gives the screen the pty library's default columns and rows.
  return terminal_size(session.master_fd())
      .value_or(std::pair{pty_posix::default_cols, pty_posix::default_rows});
}

}  // namespace

// The screen's size is read from the `session` member, so `session` must be declared, and so
// initialised, before `screen`.
PosixVisibleControlState::PosixVisibleControlState(pty_posix::PosixPtySession s,
                                                   std::size_t history_rows,
                                                   std::chrono::milliseconds typing_window)
    : session(std::move(s)),
      screen(initial_size(session).first, initial_size(session).second, history_rows),
      lease(typing_window) {}

void record_visible_session_frames(PosixVisibleControlState& state,
                                   std::vector<pty_posix::PosixPtyOutputFrame>& frames,
                                   int output_fd) {
  // The size is followed once per batch, before any of its bytes reach the screen.
  if (!frames.empty()) follow_terminal_size(state);
  for (auto& frame : frames) {
    // Each frame goes to the user's terminal, then the attach client, then the screen, and is
    // moved into the output buffer last, once nothing else needs its bytes.
    show_bytes(output_fd, frame.bytes, state.stop_fd);
    // An attach client too far behind is dropped; the session never waits.
    if (state.attached) (void)state.attached->send(frame.bytes);
    state.screen.observe_output(frame.bytes);
    state.output.push(VisibleControlOutputFrame{frame.sequence, std::move(frame.bytes)});
  }
  static_cast<void>(state.screen.take_replies());  // the user's terminal answers
  // Output goes out with write(2), unbuffered: nothing is left to flush.
}

void HiddenSessionObserver::observe_output(std::string_view bytes) {
  PosixVisibleControlState& state = state_;
  // No user's terminal is written here. The size is followed on every read, and each buffered
  // frame is numbered by incrementing `hidden_reads`, one per read.
  follow_terminal_size(state);
  if (state.attached) (void)state.attached->send(bytes);
  state.screen.observe_output(bytes);
  state.output.push(VisibleControlOutputFrame{++state.hidden_reads, std::string(bytes)});
}

WrapperResult<void> drain_posix_visible_session_output(PosixVisibleControlState& state,
                                                       int output_fd) {
  // A hidden session hands each read to its output observer as it happens, and its frames stay
  // queued for the controller's own POLL, so only the read is triggered here.
  if (state.hidden) {
    if (auto read = state.session.read_output(); !read) {
      return pty_core::fail(to_wrapper_error(read.error()));
    }
    return {};
  }
  auto frames = state.session.drain_output();
  if (!frames) return pty_core::fail(to_wrapper_error(frames.error()));
  record_visible_session_frames(state, *frames, output_fd);
  return {};
}

// --- Session loop: serving ------------------------------------------------------

std::string visible_control_session_unavailable_reply() {
  return error_event_json(SessionErrorCode::SessionUnavailable);
}

std::string posix_visible_control_resize_json(pty_posix::PosixPtySession& session) {
  auto snapshot = session.redacted_snapshot();
  if (!snapshot) return visible_control_session_unavailable_reply();
  return resize_event_json(*snapshot);
}

namespace {

// The snapshot's counters, with the output buffer's drops.
PollCounters visible_counters(const PosixVisibleControlState& state,
                              const pty_posix::PosixPtySessionSnapshot& snapshot) {
  PollCounters counters = poll_counters(snapshot);
  // The total counts drops in the session and in this channel's output buffer alike.
  counters.dropped_frame_count = snapshot.dropped_frame_count + state.output.dropped_frames();
  return counters;
}

// As visible_counters, with the person's and the controllers' input apart
// (the screen and history lines).
PollCounters shared_counters(const PosixVisibleControlState& state,
                             const pty_posix::PosixPtySessionSnapshot& snapshot) {
  // Adds the person's and the controllers' byte counts from the lease, and the recording's stop
  // word, which is nothing while no recording is attached.
  PollCounters counters = visible_counters(state, snapshot);
  counters.person_and_controller_input =
      std::pair{state.lease.person_bytes(), state.lease.controller_bytes()};
  counters.recording_stopped = recording_stopped_word(state.recording);
  return counters;
}

std::string poll_reply(PosixVisibleControlState& state) {
  // A snapshot failure returns before the frames are taken, so a failed POLL loses no output. Each
  // successful POLL empties the buffer.
  auto snapshot = state.session.redacted_snapshot();
  if (!snapshot) return visible_control_session_unavailable_reply();
  const std::vector<VisibleControlOutputFrame> frames = state.output.take_all();
  const PollCounters counters = visible_counters(state, *snapshot);
  std::string reply = poll_event_head(snapshot->state, frames.size());
  bool first = true;
  for (const auto& frame : frames) {
    reply += poll_event_frame(frame.sequence, frame.bytes, first);
    first = false;
  }
  reply += poll_event_tail(counters, PollLineKind::VisibleControl);
  return reply;
}

// The payload is decoded before the id is looked up, and the id is
// remembered before the write, so an id whose write failed stays taken.
std::string input_reply(PosixVisibleControlState& state, const InputRequest& input) {
  auto bytes = decode_request_payload(*input.payload);
  // A payload that does not decode gets InvalidInput, and its id stays free.
  if (!bytes) return error_event_json(SessionErrorCode::InvalidInput);
  // Refused input is not typed and leaves its id free for a retry.
  if (const auto refusal = state.lease.controller_refusal(Clock::now())) {
    return error_event_json(*refusal);
  }
  if (!state.accepted_input_ids.emplace(input.id).second) {
    return error_event_json(SessionErrorCode::DuplicateInput);
  }
  // One queue carries the person's keystrokes and the controllers' input in
  // the order they arrived, so a request's bytes go out as one unit.
  if (!state.session.queue_input(*bytes)) {
    return error_event_json(SessionErrorCode::PersistentSessionWriteFailed);
  }
  // Counted on the lease only after the bytes were queued, so failed writes do not count as
  // controller input.
  state.lease.controller_typed(bytes->size());
  auto snapshot = state.session.redacted_snapshot();
  if (!snapshot) return visible_control_session_unavailable_reply();
  return input_event_json(*snapshot);
}

std::string screen_reply(PosixVisibleControlState& state, std::optional<bool> settled,
                         bool styles = false) {
  // Following the size first makes the contents match the terminal's current size even when no
  // output arrived since a resize.
  follow_terminal_size(state);
  auto snapshot = state.session.redacted_snapshot();
  if (!snapshot) return visible_control_session_unavailable_reply();
  return screen_event_json(state.screen.contents(styles),
                           session_line_facts(*snapshot, shared_counters(state, *snapshot),
                                              PollLineKind::VisibleControl),
                           settled);
}

std::string history_reply(PosixVisibleControlState& state, const HistoryRequest& request) {
  follow_terminal_size(state);
  auto snapshot = state.session.redacted_snapshot();
  if (!snapshot) return visible_control_session_unavailable_reply();
  return history_event_json(state.screen.history(request.first, request.count),
                            state.screen.history_limit(),
                            session_line_facts(*snapshot, shared_counters(state, *snapshot),
                                               PollLineKind::VisibleControl));
}

// Everything printed so far reaches the screen (and the user's terminal)
// first. A failed drain leaves the screen as the last pass left it.
void catch_up(PosixVisibleControlState& state) {
  if (!state.closed) static_cast<void>(drain_posix_visible_session_output(state));
}

// As INPUT: the keys' bytes first, then the id.
std::string keys_reply(PosixVisibleControlState& state, const KeysRequest& keys) {
  // Catching up first brings the screen's modes up to date, because the bytes encode_keys produces
  // depend on them.
  catch_up(state);
  auto bytes = encode_keys(keys, state.screen.modes());
  if (!bytes) return error_event_json(SessionErrorCode::InvalidKey);
  if (const auto refusal = state.lease.controller_refusal(Clock::now())) {
    return error_event_json(*refusal);
  }
  if (!state.accepted_input_ids.emplace(keys.id).second) {
    return error_event_json(SessionErrorCode::DuplicateInput);
  }
  if (!state.session.write_input(*bytes)) {
    return error_event_json(SessionErrorCode::PersistentSessionWriteFailed);
  }
  state.lease.controller_typed(bytes->size());
  auto snapshot = state.session.redacted_snapshot();
  if (!snapshot) return visible_control_session_unavailable_reply();
  return input_event_json(*snapshot);
}

bool session_ended(const PosixVisibleControlState& state) {
  return state.closed || state.session.state() != pty_posix::PosixPtySessionState::Running;
}

std::string resize_reply(PosixVisibleControlState& state, const ResizeRequest& resize) {
  // A refused size gets InvalidResize. An accepted one is answered with the snapshot taken after
  // the resize.
  if (!state.session.resize(resize.cols, resize.rows)) {
    return error_event_json(SessionErrorCode::InvalidResize);
  }
  return posix_visible_control_resize_json(state.session);
}

std::string close_reply(PosixVisibleControlState& state) {
  // `closed` is set before the close, so catch_up and later passes stop draining the session.
  state.closed = true;
  state.session.close();
  auto snapshot = state.session.redacted_snapshot();
  if (!snapshot) return visible_control_session_unavailable_reply();
  return closed_event_json(*snapshot);
}

}  // namespace

std::string visible_control_reply(PosixVisibleControlState& state, std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  const auto words = split_request_line(line);
  if (!words) return error_event_json(SessionErrorCode::InvalidCommand);
  auto request = parse_request(*words, RequestDialect::VisibleControl);
  if (!request) return error_event_json(request.error());
  // A line that splits and parses but is no request of this dialect gets InvalidCommand as well.
  if (!*request) return error_event_json(SessionErrorCode::InvalidCommand);
  return std::visit(
      [&](const auto& r) -> std::string {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, PollRequest>) {
          return poll_reply(state);
        } else if constexpr (std::is_same_v<R, InputRequest>) {
          return input_reply(state, r);
        } else if constexpr (std::is_same_v<R, ResizeRequest>) {
          return resize_reply(state, r);
        } else if constexpr (std::is_same_v<R, CloseRequest>) {
          return close_reply(state);
        } else if constexpr (std::is_same_v<R, ScreenRequest>) {
          catch_up(state);
          return screen_reply(state, std::nullopt, r.styles);
        } else if constexpr (std::is_same_v<R, HistoryRequest>) {
          catch_up(state);
          return history_reply(state, r);
        } else if constexpr (std::is_same_v<R, KeysRequest>) {
          return keys_reply(state, r);
        } else if constexpr (std::is_same_v<R, SettleRequest>) {
          // SETTLE reaches this path only when it could not be queued, and it is then answered at
          // once: settled only if the session has already ended.
          return screen_reply(state, session_ended(state));
        } else {
          static_assert(std::is_same_v<R, WaitRequest>);
          // A WAIT answered at once is a POLL: any buffered frames, possibly none.
          return poll_reply(state);
        }
      },
      **request);
}

namespace {

// The WAIT or SETTLE of a line, if it is a valid one.
std::optional<std::variant<WaitRequest, SettleRequest>> waiting_request(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  const auto words = split_request_line(line);
  if (!words) return std::nullopt;
  const auto request = parse_request(*words, RequestDialect::VisibleControl);
  if (!request || !*request) return std::nullopt;
  if (const auto* wait = std::get_if<WaitRequest>(&**request)) return *wait;
  if (const auto* settle = std::get_if<SettleRequest>(&**request)) return *settle;
  return std::nullopt;
}

}  // namespace

std::optional<std::uint16_t> visible_control_wait_milliseconds(std::string_view line) {
  const auto request = waiting_request(line);
  if (!request) return std::nullopt;
  if (const auto* wait = std::get_if<WaitRequest>(&*request)) return wait->milliseconds;
  // For SETTLE, the value is the limit of its wait. Any other line, including a malformed WAIT,
  // gives nothing.
  return std::get<SettleRequest>(*request).limit_milliseconds;
}

namespace {

constexpr auto handover_answer_write_bound = std::chrono::milliseconds(100);

// Answers a HANDOVER line where it came from: its connection, or (a line
// not passed with one) its reply channel.
void answer_handover_line(VisibleControlLine& control, const std::string& text) {
  // A line that still has its connection is answered on it, with a 100 ms write bound; otherwise
  // the answer goes through the line's reply channel.
  if (control.connection.valid()) {
    write_control_reply(control.connection.get(), text + '\n', Clock::now() + handover_answer_write_bound);
  } else {
    std::move(control.reply).send(text);
  }
}

void serve_attach(PosixVisibleControlState& state, VisibleControlLine control,
                  const pty_core::Result<AttachWindow, AttachParseError>& window) {
  if (!window) {
    answer_handover_line(control, error_event_json(SessionErrorCode::InvalidCommand));
    return;
  }
  // An attach keeps the connection for the client's whole stay, so a line without one cannot
  // attach.
  if (session_ended(state) || !control.connection.valid()) {
    answer_handover_line(control, visible_control_session_unavailable_reply());
    return;
  }
  // One attach client at a time; a second one gets AttachBusy and the first stays attached.
  if (state.attached) {
    answer_handover_line(control, error_event_json(SessionErrorCode::AttachBusy));
    return;
  }
  (void)state.session.resize(window->columns, window->rows);
  catch_up(state);
  follow_terminal_size(state);
  AttachedClient client(std::move(control.connection));
  const std::string answer = session_event_object("attached")
                                 .boolean("ok", true)
                                 .boolean("redacted", true)
                                 .boolean("terminalPlaintextVisible", false)
                                 .boolean("cloudVisible", false)
                                 .str();
  // The client gets the answer line followed by a full redraw of the styled screen. If that send
  // fails, the client is never attached and its connection closes with it.
  if (client.send(answer + '\n' + draw_screen(state.screen.contents(true)))) {
    state.attached.emplace(std::move(client));
  }
}

void serve_handover(PosixVisibleControlState& state, VisibleControlLine control,
                    const pty_core::Result<std::uint32_t, SessionErrorCode>& timeout) {
  if (!timeout) {
    answer_handover_line(control, error_event_json(timeout.error()));
    return;
  }
  if (session_ended(state)) {
    answer_handover_line(control, handover_event_json(HandoverEnd::Exited, false));
    return;
  }
  // The socket thread always passes the connection along; without one
  // there is nobody to answer later.
  if (!control.connection.valid()) {
    answer_handover_line(control, visible_control_session_unavailable_reply());
    return;
  }
  if (state.pending_handover) {
    answer_handover_line(control, error_event_json(SessionErrorCode::HandoverPending));
    return;
  }
  // The deadline counts from now, so a timeout of 0 expires on the loop's next pass.
  const auto deadline = Clock::now() + std::chrono::milliseconds(*timeout);
  (void)state.lease.begin_handover(deadline);
  state.pending_handover =
      VisibleControlPendingHandover{std::move(control.connection), deadline};
}

// True once the controller waiting for the hand-over hung up (whatever it
// sent after its line is read and ignored).
bool handover_controller_gone(const VisibleControlPendingHandover& handover) {
  char buffer[256];
  for (;;) {
    // Reads without blocking, discarding whatever arrives. End of stream means the controller is
    // gone; EAGAIN means it is still there; any other error also counts as gone.
    const ssize_t n = ::recv(handover.connection.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) return true;
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

}  // namespace

void apply_visible_attach_message(PosixVisibleControlState& state, AttachMessage message) {
  if (auto* keys = std::get_if<AttachKeystrokes>(&message)) {
    // Keystrokes from the attach client take the same path as local keystrokes, including the
    // hand-over split.
    serve_posix_visible_control_request(state, VisibleLocalInput{std::move(keys->bytes)});
  } else if (const auto* window = std::get_if<AttachWindow>(&message)) {
    if (!state.closed) (void)state.session.resize(window->columns, window->rows);
  } else {
    // Any other message ends a pending hand-over as given back, and the client is let go.
    end_visible_control_handover(state, HandoverEnd::GivenBack);
    state.attached.reset();
  }
}

void end_visible_control_handover(PosixVisibleControlState& state, HandoverEnd end) {
  if (!state.pending_handover) return;
  // Ends the lease's hand-over before the state drops it. `typed` is reported in the answer.
  const bool typed = state.lease.end_handover();
  auto handover = std::move(*state.pending_handover);
  state.pending_handover.reset();
  // A controller that hung up gets no answer; its connection closes when `handover` is destroyed.
  if (end == HandoverEnd::ControllerGone) return;
  write_control_reply(handover.connection.get(), handover_event_json(end, typed) + '\n',
              Clock::now() + handover_answer_write_bound);
}

void serve_posix_visible_control_request(PosixVisibleControlState& state,
                                         PosixVisibleControlRequest request) {
  if (auto* input = std::get_if<VisibleLocalInput>(&request)) {
    // Bounded by the keystroke thread's flow control, not by the room
    // that control INPUTs get.
    const auto now = Clock::now();
    std::string_view bytes = input->bytes;
    if (state.pending_handover) {
      // The give-back key is never passed to the program.
      const PersonInputSplit split = split_at_give_back_key(bytes);
      state.lease.person_typed(split.during.size(), now);
      if (!state.closed) (void)state.session.queue_input_unbounded(split.during);
      // Without the key, every byte went out during the hand-over and nothing is left.
      if (!split.given_back) return;
      end_visible_control_handover(state, HandoverEnd::GivenBack);
      bytes = split.after;
    }
    state.lease.person_typed(bytes.size(), now);
    // The lease counts the person's bytes even after the session was closed; only the queueing is
    // skipped.
    if (!state.closed && !bytes.empty()) (void)state.session.queue_input_unbounded(bytes);
    return;
  }
  auto& control = std::get<VisibleControlLine>(request);
  if (auto handover = parse_handover_line(control.line)) {
    serve_handover(state, std::move(control), *handover);
    return;
  }
  if (auto attach = parse_attach_line(control.line)) {
    serve_attach(state, std::move(control), *attach);
    return;
  }
  // A WAIT or SETTLE that arrives once the session has ended is kept too:
  // the launch answers it in this same pass, after its last drain.
  const auto waiting = waiting_request(control.line);
  // A WAIT is held only while no frames are buffered and fewer than max_visible_pending_waits are
  // waiting. Otherwise it falls through and is answered at once as a POLL.
  if (const auto* wait = waiting ? std::get_if<WaitRequest>(&*waiting) : nullptr;
      wait && state.output.frame_count() == 0 &&
      state.pending_waits.size() < max_visible_pending_waits) {
    state.pending_waits.push_back(VisibleControlPendingWait{
        std::move(control.reply),
        Clock::now() + std::chrono::milliseconds(wait->milliseconds)});
    return;
  }
  if (const auto* settle = waiting ? std::get_if<SettleRequest>(&*waiting) : nullptr;
      settle && state.pending_settles.size() < max_visible_pending_waits) {
    state.pending_settles.push_back(
        VisibleControlPendingSettle{std::move(control.reply), SettleTimer(*settle, Clock::now())});
    return;
  }
  // Every other line, and any WAIT or SETTLE over the cap, is answered at once.
  std::move(control.reply).send(visible_control_reply(state, control.line));
}

void answer_visible_control_waits(PosixVisibleControlState& state, Clock::time_point now) {
  // The hand-over is settled before the waits, so a hang-up or an expired deadline is answered in
  // this same pass.
  if (state.pending_handover) {
    if (handover_controller_gone(*state.pending_handover)) {
      end_visible_control_handover(state, HandoverEnd::ControllerGone);
    } else if (state.pending_handover->deadline <= now) {
      end_visible_control_handover(state, HandoverEnd::Timeout);
    }
  }
  // The oldest waiter takes every buffered frame; a later one keeps waiting.
  if (state.output.frame_count() > 0 && !state.pending_waits.empty()) {
    std::move(state.pending_waits.front().reply).send(poll_reply(state));
    state.pending_waits.pop_front();
  }
  for (auto it = state.pending_waits.begin(); it != state.pending_waits.end();) {
    if (it->deadline > now) {
      ++it;
      continue;
    }
    // Any other WAIT whose deadline passed is answered with a POLL of whatever is buffered then,
    // usually nothing.
    std::move(it->reply).send(poll_reply(state));
    it = state.pending_waits.erase(it);
  }
  for (auto it = state.pending_settles.begin(); it != state.pending_settles.end();) {
    // While the session runs, it never counts as ended here; the verdict rests on the screen's
    // last output and the time alone.
    const auto verdict = it->timer.verdict(state.screen.last_output(), false, now);
    if (verdict == SettleTimer::Verdict::Waiting) {
      ++it;
      continue;
    }
    std::move(it->reply).send(screen_reply(state, verdict == SettleTimer::Verdict::Settled));
    it = state.pending_settles.erase(it);
  }
}

void answer_all_visible_control_waits(PosixVisibleControlState& state) {
  // Answers in order: the hand-over as Exited, then every WAIT, where only the first can receive
  // frames, then every SETTLE judged with the session's ended state.
  end_visible_control_handover(state, HandoverEnd::Exited);
  while (!state.pending_waits.empty()) {
    std::move(state.pending_waits.front().reply).send(poll_reply(state));
    state.pending_waits.pop_front();
  }
  const auto now = Clock::now();
  while (!state.pending_settles.empty()) {
    const auto verdict = state.pending_settles.front().timer.verdict(
        state.screen.last_output(), session_ended(state), now);
    std::move(state.pending_settles.front().reply)
        .send(screen_reply(state, verdict == SettleTimer::Verdict::Settled));
    state.pending_settles.pop_front();
  }
}

std::optional<Clock::time_point> next_visible_control_wait_deadline(
    const PosixVisibleControlState& state) {
  // The earliest of the hand-over deadline, the WAIT deadlines and each SETTLE's next check.
  // SharedControl::watch turns it into the poll timeout; nothing means no deadline.
  std::optional<Clock::time_point> earliest;
  if (state.pending_handover) earliest = state.pending_handover->deadline;
  for (const auto& wait : state.pending_waits) {
    if (!earliest || wait.deadline < *earliest) earliest = wait.deadline;
  }
  for (const auto& settle : state.pending_settles) {
    const auto check = settle.timer.next_check(state.screen.last_output());
    if (!earliest || check < *earliest) earliest = check;
  }
  return earliest;
}

}  // namespace harnex
