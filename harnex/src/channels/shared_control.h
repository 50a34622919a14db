// A hidden terminal shared over the control socket (harnex
// --persistent-session-json --share <session-id>): the same socket, path
// rule, requests and attach client as the visible launch, served by the
// same code (visible_control.h), beside the hidden terminal's own
// controller on standard input and output.
//
// The persistent session's loop stays the one thread that touches the
// session: it serves this channel whenever it waits (for a request line,
// for room to write an answer, inside a WAIT or a SETTLE), as the companion
// of its terminal pump. Each read of the terminal reaches the screen, this
// channel's output buffer and the attach client as it happens; the frames
// stay queued in the session for the controller's own POLL and WAIT. The
// person's keystrokes and hand-overs gate the input of both controllers
// alike (one InputLease).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "channels/helper_thread.h"
#include "pty_posix/pty_session.h"
#include "recorder/recording.h"
#include "session/screen_requests.h"
#include "session/live_reading.h"
#include "session/session_options.h"
#include "session/session_events.h"
#include "channels/session_recording.h"
#include "channels/visible_control.h"
#include "session/wrapper_error.h"

namespace harnex {

class SharedControl final : public PumpCompanion {
 public:
  // Takes the session, makes its screen (at the terminal's size, with the
  // options' history) and starts the socket thread at the session id's
  // socket path. `recording` (may be null) must outlive this. Error:
  // ChildSpawn when the thread cannot start.
  static WrapperResult<std::unique_ptr<SharedControl>> start(pty_posix::PosixPtySession session,
                                                             std::string_view session_id,
                                                             const SessionOptions& options,
                                                             int stop_fd,
                                                             recorder::Recording* recording);
  SharedControl(const SharedControl&) = delete;
  SharedControl& operator=(const SharedControl&) = delete;
  ~SharedControl() override;

  pty_posix::PosixPtySession& session() { return state_.session; }
  SessionScreen& screen() { return state_.screen; }
  // To be the session's observer of every read (first in any chain).
  pty_posix::PosixPtyOutputObserver& output_observer() { return observer_; }

  int watch(std::vector<pollfd>& fds) override;
  void serve(const std::vector<pollfd>& fds, std::size_t first) override;

  // The hidden terminal's controller's side of the lease: why its INPUT or
  // KEYS is refused now, and its accepted input.
  std::optional<SessionErrorCode> input_refusal();
  void controller_typed(std::size_t bytes);
  std::pair<std::uint64_t, std::uint64_t> person_and_controller_input() const;
  std::optional<std::string_view> recording_stopped() const { return recording_stopped_word(recording_); }
  // The controller resized or closed the terminal.
  void resized();
  void closed();

  // As the session ends: answers every pending WAIT, SETTLE and HANDOVER,
  // lets later socket requests get "session_unavailable" and, unless
  // harnex was told to end, waits (bounded) for replies on their way.
  void finish(bool signalled);

 private:
  SharedControl(pty_posix::PosixPtySession session, const SessionOptions& options, int stop_fd,
                recorder::Recording* recording,
                std::pair<VisibleControlRequestSender, VisibleControlRequestReceiver> queue);

  bool ended() const;

  PosixVisibleControlState state_;
  HiddenSessionObserver observer_{state_};
  recorder::Recording* recording_;
  RecordedSize recorded_size_;
  VisibleControlRequestReceiver receiver_;
  std::optional<VisibleControlRequestSender> sender_;
  std::shared_ptr<VisibleControlReplyTracker> replies_;
  HelperThread socket_thread_;
  bool finished_ = false;
};

}  // namespace harnex
