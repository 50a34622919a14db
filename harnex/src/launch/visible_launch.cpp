// The visible launch and its session loop. The launching thread owns the
// session, the output buffer, the accepted ids and the closed flag; the two
// helper threads own clones of the queue's sending end and nothing of the
// session. Neither helper is ever waited for without a bound: the socket
// thread is never joined, the input thread only when it has already ended.
#include "launch/visible_launch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "pty_posix/pty_run.h"
#include "channels/control_socket.h"
#include "channels/helper_thread.h"
#include "pty_posix/unique_fd.h"
#include "session/runtime_preparation.h"
#include "channels/session_recording.h"
#include "session/termination_signals.h"
#include "channels/visible_control.h"
#include "session/window_size.h"

namespace harnex {

namespace {

using pty_posix::UniqueFd;

// Waits until the terminal has output, a request is queued, a signal
// arrived or the window changed, at most `timeout`; with `watch_room`, also
// until the terminal takes queued input. Once the terminal reported the end
// of its output (or a hang-up that yields nothing), its descriptor is left
// out: it would report ready forever.
void wait_for_work(int master_fd, bool watch_master, bool watch_room, int wake_fd, int signal_fd,
                   int window_fd, const PosixVisibleControlState& state, bool watch_attached,
                   std::chrono::milliseconds timeout, bool& master_hung_up, bool& window_changed) {
  std::array<pollfd, 6> fds{};
  nfds_t count = 0;
  fds[count++] = pollfd{watch_master ? master_fd : -1, POLLIN, 0};
  fds[count++] = pollfd{wake_fd, POLLIN, 0};
  fds[count++] = pollfd{signal_fd, POLLIN, 0};
  fds[count++] = pollfd{window_fd, POLLIN, 0};
  fds[count++] = pollfd{watch_room ? master_fd : -1, POLLOUT, 0};
  // The attach client: its keystrokes (unless the terminal's backlog is
  // full: the client then waits), and room for the output it is owed.
  const short attached_events = static_cast<short>(
      (watch_attached ? POLLIN : 0) |
      (state.attached && state.attached->wants_write() ? POLLOUT : 0));
  fds[count++] = pollfd{state.attached ? state.attached->fd() : -1, attached_events, 0};
  master_hung_up = false;
  const int ready = ::poll(fds.data(), count, static_cast<int>(timeout.count()));
  if (ready > 0 && watch_master) {
    const short revents = fds[0].revents;
    master_hung_up = (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && (revents & POLLIN) == 0;
  }
  window_changed = ready > 0 && fds[3].revents != 0;
}

// The pass interval, cut short so that the loop wakes at the deadline of
// the earliest pending WAIT (rounded up: never before it).
std::chrono::milliseconds pass_timeout(const PosixVisibleControlState& state) {
  const auto deadline = next_visible_control_wait_deadline(state);
  if (!deadline) return visible_session_pass_interval;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(
      *deadline - std::chrono::steady_clock::now());
  return std::clamp(left, std::chrono::milliseconds(0), visible_session_pass_interval);
}

}  // namespace

WrapperResult<std::int32_t> launch_visible_posix_pty_with_control(
    const LaunchPlan& plan, std::string_view session_id, const SessionOptions& session) {
  std::string socket_path = visible_control_socket_path(session_id);
  // Before anything can fail or touch the terminal, so that every signal of
  // the launch is caught; destroyed last, after the terminal is restored.
  TerminationSignals signals;

  const std::vector<std::string> command = plan.config.command;
  pty_posix::PosixPtySessionOptions options = posix_pty_session_options(plan);
  const std::optional<WindowSize> window =
      start_at_window_size(plan, options, STDIN_FILENO, STDOUT_FILENO);
  WindowSizeFollower window_follower(STDIN_FILENO, STDOUT_FILENO, window);
  // One drain never reads more than the session keeps, so the session
  // itself never drops a frame: the user's terminal receives every byte.
  options.max_drain_bytes = options.max_buffered_output_bytes;
  ASSIGN_OR_RETURN(const std::unique_ptr<recorder::Recording> recording,
                   start_requested_recording(session.record ? &*session.record : nullptr, options.cols, options.rows));
  std::optional<RecordingOutputObserver> recorded_output;
  if (recording) recorded_output.emplace(*recording, nullptr);
  RecordedSize recorded_size(recording.get(), options.cols, options.rows);
  auto started = pty_posix::start_posix_pty_session(command, options);
  if (!started) return pty_core::fail(to_wrapper_error(started.error()));

  // Destroyed in reverse order: the guard (terminal restored) before the
  // state (master closed: the child's terminal hangs up).
  PosixVisibleControlState state(std::move(*started), session.history_rows, session.typing_window);
  state.stop_fd = signals.fd();
  state.recording = recording.get();
  if (recorded_output) state.session.set_output_observer(&*recorded_output);
  auto [sender, receiver] = make_visible_control_request_queue();
  const std::shared_ptr<VisibleControlReplyTracker> replies = receiver.reply_tracker();

  HelperThread socket_thread;
  if (!socket_thread.start(visible_control_socket_thread_name,
                           [path = std::move(socket_path), requests = sender]() mutable {
                             run_posix_visible_control_socket(std::move(path), std::move(requests));
                           })) {
    return pty_core::fail(WrapperError::plain(WrapperErrorKind::ChildSpawn));
  }

  auto raw_mode = pty_posix::enable_posix_raw_terminal_mode_for_stdin();
  if (!raw_mode) return pty_core::fail(to_wrapper_error(raw_mode.error()));
  std::optional<pty_posix::PosixRawTerminalModeGuard> raw_guard = std::move(*raw_mode);

  const auto input_finished = std::make_shared<std::atomic<bool>>(false);
  HelperThread input_thread;
  if (!input_thread.start(visible_local_input_thread_name,
                          [requests = sender, input_finished]() mutable {
                            forward_posix_visible_local_input(std::move(requests));
                            input_finished->store(true);
                          })) {
    raw_guard.reset();
    return pty_core::fail(WrapperError::plain(WrapperErrorKind::ChildSpawn));
  }
  sender.reset();

  const auto record = [&](std::vector<pty_posix::PosixPtyOutputFrame>& frames) {
    record_visible_session_frames(state, frames, STDOUT_FILENO);
    return pty_posix::PtyResult<void>();
  };
  const auto frames_seen = [&] { return state.output.frame_count() + state.output.dropped_frames(); };

  std::optional<WrapperResult<std::int32_t>> outcome;
  bool master_hung_up = false;
  bool ignore_master = false;
  bool window_changed = false;
  bool room_refused = false;  // the terminal reported room and took nothing
  while (!outcome) {
    const auto seen_before = frames_seen();
    if (auto drained = drain_posix_visible_session_output(state); !drained) {
      outcome.emplace(pty_core::fail(drained.error()));
      break;
    }
    // A hang-up that yields no byte would wake every poll at once.
    if (frames_seen() != seen_before) {
      ignore_master = false;
    } else if (master_hung_up) {
      ignore_master = true;
    }

    // Queued input goes out as the child reads it; nothing here waits.
    const bool had_input = state.session.pending_input_bytes() > 0;
    room_refused = had_input && !state.session.flush_input();
    PosixVisibleControlRequest request;
    std::uint64_t keystroke_bytes = 0;
    while (receiver.try_receive(request) == VisibleControlRequestReceiver::Status::Received) {
      if (const auto* keys = std::get_if<VisibleLocalInput>(&request)) {
        keystroke_bytes += keys->bytes.size();
        // Nothing typed while the person has the keyboard is recorded (nor
        // what follows the give-back key in the same read).
        record_person_input(recording.get(), state.session.master_fd(), keys->bytes,
                            state.pending_handover.has_value());
      } else if (auto* control = std::get_if<VisibleControlLine>(&request)) {
        if (auto marked = answer_mark_line(control->line, recording.get())) {
          std::move(control->reply).send(std::move(*marked));
          continue;
        }
      }
      serve_posix_visible_control_request(state, std::move(request));
    }
    const bool attached_room =
        state.session.pending_input_bytes() < visible_local_input_window_bytes;
    if (attached_room || (state.attached && state.attached->failed())) {
      serve_visible_attached_client(state, [&](std::string_view bytes) {
        record_person_input(recording.get(), state.session.master_fd(), bytes,
                            state.pending_handover.has_value());
      });
    }
    if (state.attached) (void)state.attached->flush();
    if (window_changed) {
      if (auto followed = window_follower.follow(state.session); !followed) {
        outcome.emplace(pty_core::fail(to_wrapper_error(followed.error())));
        break;
      }
    }
    recorded_size.follow(state.session.master_fd());
    receiver.settle_local_input(keystroke_bytes, state.session.pending_input_bytes());
    // Pending WAITs of an ending launch are answered below, after the last
    // drain, so that their replies hold the output printed before the end.
    if (!state.closed) answer_visible_control_waits(state, std::chrono::steady_clock::now());

    if (state.closed) {
      (void)pty_posix::drain_until_output_end(state.session, pty_posix::exit_output_window, record);
      outcome.emplace(std::int32_t{0});
      break;
    }
    auto exit = state.session.poll_exit();
    if (!exit) {
      outcome.emplace(pty_core::fail(to_wrapper_error(exit.error())));
      break;
    }
    if (*exit) {
      (void)pty_posix::drain_until_output_end(state.session, pty_posix::exit_output_window, record);
      outcome.emplace(**exit);
      break;
    }
    if (const auto signal_number = signals.received()) {
      outcome.emplace(std::int32_t{128 + *signal_number});
      break;
    }
    wait_for_work(state.session.master_fd(), !state.session.output_ended() && !ignore_master,
                  state.session.pending_input_bytes() > 0 && !room_refused, receiver.wake_fd(),
                  signals.fd(), window_follower.fd(), state,
                  state.session.pending_input_bytes() < visible_local_input_window_bytes,
                  pass_timeout(state), master_hung_up, window_changed);
  }

  const std::optional<int> signal_number = signals.received();

  // Every pending WAIT is answered with the poll reply as the launch ends
  // (its state tells why); requests still queued, and every later one, get
  // "session_unavailable" from the socket thread; replies already handed to
  // it are let through.
  answer_all_visible_control_waits(state);
  receiver.release();
  // A launch told to end does not wait for its clients.
  if (!signal_number) (void)replies->wait_idle(visible_reply_delivery_bound);
  if (outcome->has_value() && input_finished->load()) input_thread.join();
  raw_guard.reset();
  state.session.close();  // every way out ends the child (the destructor would too)
  if (signal_number) return end_for_signal(*signal_number);
  return std::move(*outcome);
}

}  // namespace harnex
