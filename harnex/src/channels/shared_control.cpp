#include "channels/shared_control.h"

#include <poll.h>

#include <algorithm>
#include <utility>


namespace harnex {

namespace {

using Clock = std::chrono::steady_clock;

// How long the channel lets a wait go on while a person is attached or a
// hand-over waits, so that the program's exit reaches them soon.
constexpr auto exit_check_interval = visible_session_pass_interval;

std::pair<std::uint16_t, std::uint16_t> screen_size(PosixVisibleControlState& state) {
  return state.screen.size();
}

}  // namespace

WrapperResult<std::unique_ptr<SharedControl>> SharedControl::start(
    pty_posix::PosixPtySession session, std::string_view session_id,
    const SessionOptions& options, int stop_fd, recorder::Recording* recording) {
  std::unique_ptr<SharedControl> control(new SharedControl(
      std::move(session), options, stop_fd, recording, make_visible_control_request_queue()));
  std::string path = visible_control_socket_path(session_id);
  if (!control->socket_thread_.start(
          visible_control_socket_thread_name,
          [path = std::move(path), requests = *control->sender_]() mutable {
            run_posix_visible_control_socket(std::move(path), std::move(requests));
          })) {
    return pty_core::fail(WrapperError::plain(WrapperErrorKind::ChildSpawn));
  }
  // The socket thread holds the only sending end from now on.
  control->sender_.reset();
  return control;
}

SharedControl::SharedControl(pty_posix::PosixPtySession session, const SessionOptions& options,
                             int stop_fd, recorder::Recording* recording,
                             std::pair<VisibleControlRequestSender, VisibleControlRequestReceiver> queue)
    : state_(std::move(session), options.history_rows, options.typing_window),
      recording_(recording),
      recorded_size_(recording, screen_size(state_).first, screen_size(state_).second),
      receiver_(std::move(queue.second)),
      sender_(std::move(queue.first)),
      replies_(receiver_.reply_tracker()) {
  state_.hidden = true;
  state_.stop_fd = stop_fd;
  state_.recording = recording;
}

SharedControl::~SharedControl() {
  if (!finished_) finish(true);
}

bool SharedControl::ended() const {
  return state_.closed || state_.session.state() != pty_posix::PosixPtySessionState::Running;
}

int SharedControl::watch(std::vector<pollfd>& fds) {
  fds.push_back(pollfd{receiver_.wake_fd(), POLLIN, 0});
  // The attach client: its keystrokes (unless the terminal's backlog is
  // full: the client then waits), and room for the output it is owed.
  const bool room = state_.session.pending_input_bytes() < visible_local_input_window_bytes;
  const auto attached_events = static_cast<short>(
      (room ? POLLIN : 0) | (state_.attached && state_.attached->wants_write() ? POLLOUT : 0));
  fds.push_back(pollfd{state_.attached ? state_.attached->fd() : -1, attached_events, 0});
  // The controller waiting for a hand-over: its hang-up ends it.
  fds.push_back(pollfd{state_.pending_handover ? state_.pending_handover->connection.get() : -1,
                       POLLIN, 0});
  std::optional<Clock::duration> allowed;
  if (const auto deadline = next_visible_control_wait_deadline(state_)) {
    allowed = std::max(*deadline - Clock::now(), Clock::duration::zero());
  }
  if (state_.attached || state_.pending_handover) {
    allowed = std::min<Clock::duration>(allowed.value_or(exit_check_interval), exit_check_interval);
  }
  if (!allowed) return -1;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*allowed).count());
}

void SharedControl::serve(const std::vector<pollfd>&, std::size_t) {
  PosixVisibleControlRequest request;
  while (receiver_.try_receive(request) == VisibleControlRequestReceiver::Status::Received) {
    if (auto* control = std::get_if<VisibleControlLine>(&request)) {
      if (auto marked = answer_mark_line(control->line, recording_)) {
        std::move(control->reply).send(std::move(*marked));
        continue;
      }
    }
    serve_posix_visible_control_request(state_, std::move(request));
  }
  if (state_.session.pending_input_bytes() < visible_local_input_window_bytes ||
      (state_.attached && state_.attached->failed())) {
    serve_visible_attached_client(state_, [&](std::string_view bytes) {
      record_person_input(recording_, state_.session.master_fd(), bytes,
                          state_.pending_handover.has_value());
    });
  }
  if (state_.attached) (void)state_.attached->flush();
  recorded_size_.follow(state_.session.master_fd());
  if (!state_.closed) (void)state_.session.poll_exit();
  if (ended()) {
    // The program's end reaches the person and whoever waits: the attach
    // client is let go (its terminal restored) and every wait answered.
    state_.attached.reset();
    answer_all_visible_control_waits(state_);
  } else {
    answer_visible_control_waits(state_, Clock::now());
  }
}

std::optional<SessionErrorCode> SharedControl::input_refusal() {
  return state_.lease.controller_refusal(Clock::now());
}

void SharedControl::controller_typed(std::size_t bytes) { state_.lease.controller_typed(bytes); }

std::pair<std::uint64_t, std::uint64_t> SharedControl::person_and_controller_input() const {
  return {state_.lease.person_bytes(), state_.lease.controller_bytes()};
}

void SharedControl::resized() { recorded_size_.follow(state_.session.master_fd()); }

void SharedControl::closed() {
  state_.closed = true;
  state_.attached.reset();
}

void SharedControl::finish(bool signalled) {
  if (finished_) return;
  finished_ = true;
  state_.attached.reset();
  answer_all_visible_control_waits(state_);
  receiver_.release();
  // A session told to end does not wait for its clients.
  if (!signalled) (void)replies_->wait_idle(visible_reply_delivery_bound);
}

}  // namespace harnex
