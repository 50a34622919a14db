// The visible control channel: a local controller drives the visible launch's
// terminal through a Unix-domain socket while the user keeps typing.
//
// Owns: the activation rule and socket path, the request record and the one
// multi-producer queue that carries it to the session loop (keystrokes
// flow-controlled, see visible_local_input_window_bytes), the
// one-shot reply channel of each socket request, the bodies of the socket
// thread and the local input thread, the output buffer kept for the
// controller, and the serving of each request by the session loop.
//
// Threads: the session loop alone touches PosixVisibleControlState; the two
// helper threads only send requests. Every object a helper thread touches is
// owned jointly (shared_ptr) by that thread, because the socket thread is
// never joined and the input thread may stay blocked in read() until the
// process exits. Nothing here prints except the child's own terminal bytes.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "pty_posix/pty_session.h"
#include "pty_posix/unique_fd.h"
#include "recorder/recording.h"
#include "channels/attach_server.h"
#include "session/screen_requests.h"
#include "session/input_lease.h"
#include "session/session_options.h"
#include "session/wrapper_error.h"

namespace harnex {

// Longest pause of a session loop serving the channel between passes. It
// bounds latency only: the loop wakes at once for terminal output, a queued
// request or a termination signal.
inline constexpr auto visible_session_pass_interval = std::chrono::milliseconds(25);
// How long a session, once its loop has ended, lets replies already handed
// to the socket thread reach their clients before it returns.
inline constexpr auto visible_reply_delivery_bound = std::chrono::milliseconds(5000);

// --- Activation and socket path -------------------------------------------

inline constexpr const char* visible_control_variable = "BRELLIX_VISIBLE_CONTROL";
inline constexpr const char* visible_session_id_variable = "BRELLIX_VISIBLE_SESSION_ID";
inline constexpr std::string_view visible_socket_path_prefix = "/tmp/brellix-visible-";
inline constexpr std::string_view visible_socket_path_suffix = ".sock";

// 8 to 128 bytes, starting with "lcs_", every byte an ASCII letter, digit,
// '-' or '_' (so always valid UTF-8).
bool is_visible_control_session_id(std::string_view id);
// Such an id whose socket path also fits a socket address (at most 81
// bytes on Linux): a launch that must have its socket asks for one.
bool is_bindable_control_session_id(std::string_view id);

// The session id when `control` is exactly "1" and `session_id` qualifies;
// nothing otherwise (no message: the launch then runs without control).
std::optional<std::string> visible_control_session_id(const std::optional<std::string>& control,
                                                      const std::optional<std::string>& session_id);

// "/tmp/brellix-visible-<id>.sock".
std::string visible_control_socket_path(std::string_view session_id);

// --- One-shot reply channel -------------------------------------------------

// Counts replies that the session loop handed to a waiting socket thread and
// that the socket thread has not yet written to its client, so that the
// launch can let them reach their clients before the process exits.
// Always held through a shared_ptr by the queue and by each reply channel.
class VisibleControlReplyTracker {
 public:
  void add();
  void done();
  // True once nothing is owed; false when `timeout` passed first.
  bool wait_idle(std::chrono::milliseconds timeout);
  std::uint64_t owed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::uint64_t owed_ = 0;
};

namespace visible_detail {
struct ReplyChannel;
}

// Sending end: carries exactly one text. Dropping it unanswered closes the
// channel, which the receiver sees at once.
class VisibleControlReplySender {
 public:
  VisibleControlReplySender() = default;  // no channel: send() does nothing
  explicit VisibleControlReplySender(std::shared_ptr<visible_detail::ReplyChannel> channel);
  VisibleControlReplySender(VisibleControlReplySender&&) noexcept = default;
  VisibleControlReplySender& operator=(VisibleControlReplySender&&) noexcept;
  VisibleControlReplySender(const VisibleControlReplySender&) = delete;
  VisibleControlReplySender& operator=(const VisibleControlReplySender&) = delete;
  ~VisibleControlReplySender();

  // Hands `text` to the receiver; dropped when the receiver stopped waiting.
  void send(std::string text) &&;

 private:
  void drop();
  std::shared_ptr<visible_detail::ReplyChannel> channel_;
};

// Receiving end, kept by the socket thread.
class VisibleControlReplyReceiver {
 public:
  explicit VisibleControlReplyReceiver(std::shared_ptr<visible_detail::ReplyChannel> channel);
  VisibleControlReplyReceiver(VisibleControlReplyReceiver&&) noexcept = default;
  VisibleControlReplyReceiver& operator=(VisibleControlReplyReceiver&&) = delete;
  VisibleControlReplyReceiver(const VisibleControlReplyReceiver&) = delete;
  VisibleControlReplyReceiver& operator=(const VisibleControlReplyReceiver&) = delete;
  // A received reply counts as delivered once its receiver is gone (the
  // socket thread drops it after writing the reply).
  ~VisibleControlReplyReceiver();

  // The reply, or nothing when `timeout` passed or the sender was dropped
  // unanswered. Only one call per channel; afterwards a late send is dropped.
  std::optional<std::string> receive_for(std::chrono::milliseconds timeout);

 private:
  std::shared_ptr<visible_detail::ReplyChannel> channel_;
};

// A new channel. A received reply is counted on `tracker` (may be null)
// from the moment it is sent until its receiver is destroyed.
std::pair<VisibleControlReplySender, VisibleControlReplyReceiver> make_visible_control_reply_channel(
    std::shared_ptr<VisibleControlReplyTracker> tracker);

// --- Requests and their queue -----------------------------------------------

// A request line from the socket (line feed included when one was read) and
// the channel that carries its one reply.
struct VisibleControlLine {
  std::string line;
  VisibleControlReplySender reply;
  // A HANDOVER line brings its connection along: the session loop answers
  // it there once control comes back (the socket thread goes on serving
  // others meanwhile), and sees the controller hang up.
  pty_posix::UniqueFd connection{};
};

// 1 to 4096 bytes read from harnex's own standard input.
struct VisibleLocalInput {
  std::string bytes;
};

using PosixVisibleControlRequest = std::variant<VisibleControlLine, VisibleLocalInput>;

namespace visible_detail {
struct RequestQueue;
}

// A sending end of the request queue; copies are clones. Safe to use from
// any thread.
class VisibleControlRequestSender {
 public:
  explicit VisibleControlRequestSender(std::shared_ptr<visible_detail::RequestQueue> queue);
  VisibleControlRequestSender(const VisibleControlRequestSender& other);
  VisibleControlRequestSender(VisibleControlRequestSender&& other) noexcept;
  VisibleControlRequestSender& operator=(const VisibleControlRequestSender&) = delete;
  VisibleControlRequestSender& operator=(VisibleControlRequestSender&&) = delete;
  ~VisibleControlRequestSender();

  // Queues `request` and wakes the receiver. False (the request dropped,
  // which closes its reply channel) when the receiving end is gone.
  bool send(PosixVisibleControlRequest request) const;
  // Sends keystrokes as a LocalInput once there is room: while the
  // keystrokes sent and not yet settled plus the terminal's backlog reach
  // visible_local_input_window_bytes, it waits (without a time limit, as a
  // writer to a full terminal does) until the receiver settles or is gone.
  // False when the receiving end is gone.
  bool send_local_input(std::string bytes) const;
  // The tracker of replies owed to socket clients of this queue.
  std::shared_ptr<VisibleControlReplyTracker> reply_tracker() const;
  // Drops this sending end now (as the destructor would).
  void reset();

 private:
  std::shared_ptr<visible_detail::RequestQueue> queue_;
};

// The one receiving end; session loop only.
class VisibleControlRequestReceiver {
 public:
  explicit VisibleControlRequestReceiver(std::shared_ptr<visible_detail::RequestQueue> queue);
  VisibleControlRequestReceiver(VisibleControlRequestReceiver&&) noexcept = default;
  VisibleControlRequestReceiver& operator=(VisibleControlRequestReceiver&&) = delete;
  VisibleControlRequestReceiver(const VisibleControlRequestReceiver&) = delete;
  VisibleControlRequestReceiver& operator=(const VisibleControlRequestReceiver&) = delete;
  // Releases the receiving end (see release()).
  ~VisibleControlRequestReceiver();

  enum class Status : std::uint8_t { Received, Empty, Disconnected };
  // Never blocks. Disconnected: empty and every sending end is gone.
  Status try_receive(PosixVisibleControlRequest& out);
  // Reports keystroke bytes taken from the queue since the last call (now
  // in the terminal's backlog or written) and the terminal's backlog of
  // input not yet written, which lets send_local_input go on.
  void settle_local_input(std::uint64_t taken_bytes, std::uint64_t terminal_backlog);
  // Readable while requests are queued (-1 when no descriptor could be
  // made; the session loop then relies on its pause alone).
  int wake_fd() const;
  std::shared_ptr<VisibleControlReplyTracker> reply_tracker() const;
  // Marks the receiving end gone and drops every queued request, which
  // closes their reply channels: their clients get "session_unavailable"
  // at once. Later sends fail. Idempotent.
  void release();

 private:
  std::shared_ptr<visible_detail::RequestQueue> queue_;
};

// Keystroke bytes that may be on their way to the terminal at once (sent,
// queued, or waiting for the child to read them): the local input thread
// stops reading standard input beyond this, so the writer to harnex's
// standard input is paced by the child, and memory stays bounded.
inline constexpr std::uint64_t visible_local_input_window_bytes = 65536;

// The queue (unbounded for control lines, which the socket thread sends one
// at a time; keystrokes are bounded by the window above): its receiving end
// and one sending end. Never fails;
// without a wake-up descriptor (pipe creation failed) wake_fd() is -1.
std::pair<VisibleControlRequestSender, VisibleControlRequestReceiver>
make_visible_control_request_queue();

// --- Output buffer and state ------------------------------------------------

inline constexpr std::uint64_t visible_output_buffer_limit_bytes = 262144;

struct VisibleControlOutputFrame {
  std::uint64_t sequence = 0;
  std::string bytes;
};

// Terminal output kept for the controller: after each push it holds at most
// `limit` bytes; older frames are dropped and counted.
class VisibleControlOutputBuffer {
 public:
  explicit VisibleControlOutputBuffer(std::uint64_t limit = visible_output_buffer_limit_bytes)
      : limit_(limit) {}

  void push(VisibleControlOutputFrame frame);
  // Every frame, oldest first; the buffer is then empty (its drop totals stay).
  std::vector<VisibleControlOutputFrame> take_all();

  std::uint64_t buffered_bytes() const { return buffered_bytes_; }
  std::size_t frame_count() const { return frames_.size(); }
  std::uint64_t dropped_frames() const { return dropped_frames_; }
  std::uint64_t dropped_bytes() const { return dropped_bytes_; }

 private:
  std::deque<VisibleControlOutputFrame> frames_;
  std::uint64_t limit_;
  std::uint64_t buffered_bytes_ = 0;
  std::uint64_t dropped_frames_ = 0;
  std::uint64_t dropped_bytes_ = 0;
};

// A WAIT that found nothing to report yet: its reply channel and the time
// at which it is answered with whatever the buffer then holds.
struct VisibleControlPendingWait {
  VisibleControlReplySender reply;
  std::chrono::steady_clock::time_point deadline;
};

// A SETTLE waiting for its verdict (see SettleTimer).
struct VisibleControlPendingSettle {
  VisibleControlReplySender reply;
  SettleTimer timer;
};

// How many WAITs (and, apart, how many SETTLEs) may be pending at once. The socket thread serves one
// connection at a time and waits for each reply, so one is the usual most;
// the bound keeps a stray sender from growing the list. A WAIT beyond it
// is answered at once, like a POLL; a SETTLE beyond it at once with the
// screen as it stands, not settled.
inline constexpr std::size_t max_visible_pending_waits = 4;

// A HANDOVER waiting for control to come back: the controller's connection
// (its answer is written there) and when the hand-over times out.
struct VisibleControlPendingHandover {
  pty_posix::UniqueFd connection;
  std::chrono::steady_clock::time_point deadline;
};

// What the session loop owns for the whole visible launch.
struct PosixVisibleControlState {
  // The screen starts at the terminal's size.
  PosixVisibleControlState(pty_posix::PosixPtySession s,
                           std::size_t history_rows = default_history_rows,
                           std::chrono::milliseconds typing_window = std::chrono::milliseconds(0));

  pty_posix::PosixPtySession session;
  VisibleControlOutputBuffer output;
  // Readable once harnex was told to end: a write to the user's terminal
  // that waits for room gives up then (-1: never).
  int stop_fd = -1;
  // Fed every byte shown, before the output buffer keeps or drops it. Its
  // answers to the program's queries are dropped: the user's terminal
  // answers them.
  SessionScreen screen;
  std::deque<VisibleControlPendingSettle> pending_settles;
  std::unordered_set<std::string> accepted_input_ids;
  bool closed = false;
  // Oldest first; answered before the launch returns, whatever ends it.
  std::deque<VisibleControlPendingWait> pending_waits;
  // Who may type: the person's keystrokes and hand-overs against the
  // controllers' INPUT and KEYS.
  InputLease lease;
  std::optional<VisibleControlPendingHandover> pending_handover;
  // The person's attach client, if one is attached (a second is refused
  // with "attach_busy").
  std::optional<AttachedClient> attached;
  // The session's recording, if any (not owned): its stop is told on the
  // screen and history lines.
  const recorder::Recording* recording = nullptr;
  // A hidden terminal shared over the socket (harnex --share): nothing is
  // shown, and the session's frames stay queued for the hidden terminal's
  // own controller. Each read reaches the screen, the output buffer and the
  // attach client through HiddenSessionObserver instead, and a drain only
  // reads.
  bool hidden = false;
  // Hidden: reads seen so far (the session numbers its frames the same way).
  std::uint64_t hidden_reads = 0;
};

// A hidden shared terminal's observer of every read (see
// PosixVisibleControlState::hidden): the screen follows the terminal's
// size, then the read goes to the attach client, the screen and the output
// buffer, as a drained frame does in the visible launch.
class HiddenSessionObserver final : public pty_posix::PosixPtyOutputObserver {
 public:
  explicit HiddenSessionObserver(PosixVisibleControlState& state) : state_(state) {}
  void observe_output(std::string_view bytes) override;

 private:
  PosixVisibleControlState& state_;
};

// Serves what the attach client sent: its keystrokes as the person's (each
// first handed to `person_keys`, which records them), its window size, its
// detach (which gives the keyboard back when a hand-over waits). A client
// that hung up or misbehaved is dropped, and so is one that failed (after
// what it sent is read). Called every pass while a client is attached.
template <typename PersonKeys>
void serve_visible_attached_client(PosixVisibleControlState& state, PersonKeys&& person_keys);
void apply_visible_attach_message(PosixVisibleControlState& state, AttachMessage message);

template <typename PersonKeys>
void serve_visible_attached_client(PosixVisibleControlState& state, PersonKeys&& person_keys) {
  if (!state.attached) return;
  std::vector<AttachMessage> messages;
  const bool open = state.attached->receive(messages);
  for (auto& message : messages) {
    if (const auto* keys = std::get_if<AttachKeystrokes>(&message)) person_keys(keys->bytes);
    apply_visible_attach_message(state, std::move(message));
    if (!state.attached) return;
  }
  if (!open || state.attached->failed()) state.attached.reset();
}

// Ends the waiting hand-over, if any, and answers its controller with how
// it ended (a controller that hung up gets nothing).
void end_visible_control_handover(PosixVisibleControlState& state, HandoverEnd end);

// --- Session loop operations --------------------------------------------------

// Shows `frames` on `output_fd` (every byte; a failed write is ignored),
// feeds them to the screen (at the terminal's current size) and keeps them
// in the output buffer.
void record_visible_session_frames(PosixVisibleControlState& state,
                                   std::vector<pty_posix::PosixPtyOutputFrame>& frames,
                                   int output_fd);

// Drains the terminal and records what it read (hidden: reads without
// taking the frames; the observer records). Errors: Runtime (the drain's
// error converted; operation "runtime-launch", backend "posix-pty").
WrapperResult<void> drain_posix_visible_session_output(PosixVisibleControlState& state,
                                                       int output_fd = STDOUT_FILENO);

// A LocalInput is queued for the terminal (discarded once closed; a failed
// write is ignored); an INPUT's bytes are queued too, and answered at once
// ("persistent_session_write_failed" when 1 MiB already waits for the
// child); nothing waits for the child to read. A ControlLine is answered on its reply channel with
// exactly one reply text. A valid WAIT is answered at once, with the poll
// reply, when the output buffer holds frames (or pending_waits is full);
// otherwise it joins pending_waits (see answer_visible_control_waits).
// Never fails.
void serve_posix_visible_control_request(PosixVisibleControlState& state,
                                         PosixVisibleControlRequest request);

// The reply text for one request line (no line feed); a WAIT gets the poll
// reply at once, a SETTLE the screen as it stands (settled only once the
// child ended). SCREEN and KEYS drain the terminal first, so the screen and
// the keys' modes hold everything printed so far. Session loop only.
std::string visible_control_reply(PosixVisibleControlState& state, std::string_view line);

// The milliseconds of a line that is a valid WAIT request, or the limit of
// a valid SETTLE; nothing for any other line. Pure: the socket thread uses
// it to lengthen its reply wait.
std::optional<std::uint16_t> visible_control_wait_milliseconds(std::string_view line);

// Called by the session loop after each drain and serving pass while the
// session goes on: when the buffer holds frames, the oldest pending WAIT
// gets the poll reply with them; then those whose deadline is not after
// `now` get the (empty) poll reply; then each pending SETTLE whose verdict
// is in gets the screen line. The child's exit or a CLOSE ends the
// loop, which then drains a last time and calls
// answer_all_visible_control_waits, so those replies hold the last output.
void answer_visible_control_waits(PosixVisibleControlState& state,
                                  std::chrono::steady_clock::time_point now);

// Answers every pending WAIT with the poll reply and every pending SETTLE
// with the screen line as things stand (its state tells what ended the
// launch; a SETTLE is settled when the child ended). The launch calls it on
// every way out.
void answer_all_visible_control_waits(PosixVisibleControlState& state);

// The earliest deadline of the pending WAITs and SETTLEs, if any.
std::optional<std::chrono::steady_clock::time_point> next_visible_control_wait_deadline(
    const PosixVisibleControlState& state);

// The resize reply, or the "session_unavailable" error reply when the
// snapshot fails.
std::string posix_visible_control_resize_json(pty_posix::PosixPtySession& session);

// The "session_unavailable" error reply (no line feed).
std::string visible_control_session_unavailable_reply();

}  // namespace harnex
