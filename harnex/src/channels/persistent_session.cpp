#include "channels/persistent_session.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <variant>

#include "pty_posix/fd_io.h"
#include "session/runtime_preparation.h"
#include "channels/shared_control.h"
#include "channels/session_recording.h"
#include "session/termination_signals.h"

namespace harnex {

namespace {

using pty_core::fail;

WrapperError child_wait_failed() { return WrapperError::plain(WrapperErrorKind::ChildWait); }

// Waits without a time limit for `fd` to allow `events`; see the callers for
// why that wait is unbounded. False when poll itself fails.
bool wait_for(int fd, short events) {
  pollfd entry{fd, events, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, -1);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

WrapperResult<pty_posix::PosixPtySessionSnapshot> snapshot_of(PersistentSessionTerminal& terminal) {
  auto snapshot = terminal.redacted_snapshot();
  if (!snapshot) return fail(to_wrapper_error(snapshot.error()));
  return *snapshot;
}

// Set only by the benchmarks (bench/README.md), never documented for use.
bool run_without_screen_model() {
  const char* value = std::getenv("HARNEX_BENCH_WITHOUT_SCREEN_MODEL");
  return value != nullptr && std::string_view(value) == "1";
}

WrapperResult<void> write_line(EventWriter& out, const std::string& json) {
  RETURN_IF_ERROR(out.append(json));
  RETURN_IF_ERROR(out.append("\n"));
  return out.flush();
}

}  // namespace

bool FdEventOutput::write_all(std::string_view bytes) {
  if (pump_ != nullptr) return write_fully_pumping(fd_, bytes, stop_fd_, *pump_);
  return pty_posix::write_fully(fd_, bytes, stop_fd_);
}

WrapperResult<void> EventWriter::append(std::string_view piece) {
  buffer_ += piece;
  if (buffer_.size() >= buffer_bytes) return flush();
  return {};
}

WrapperResult<void> EventWriter::flush() {
  const bool written = output_.write_all(buffer_);
  buffer_.clear();
  if (!written) return fail(child_wait_failed());
  return {};
}

PosixSessionTerminal::PosixSessionTerminal(pty_posix::PosixPtySession& session, int stop_fd,
                                           SessionScreen* screen)
    : session_(session), stop_fd_(stop_fd), screen_(screen) {
  if (screen_ != nullptr) session_.set_output_observer(screen_);
}
PosixSessionTerminal::~PosixSessionTerminal() {
  if (screen_ != nullptr) session_.set_output_observer(nullptr);
}
pty_posix::PtyResult<void> PosixSessionTerminal::read_output() { return session_.read_output(); }
pty_posix::PtyResult<void> PosixSessionTerminal::write_terminal_reply(std::string_view bytes) {
  return session_.write_terminal_reply(bytes);
}
pty_posix::PtyResult<void> PosixSessionTerminal::write_input(std::string_view bytes) {
  return session_.queue_input(bytes);
}
void PosixSessionTerminal::flush_input() { (void)session_.flush_input(); }
bool PosixSessionTerminal::stop_requested() { return pty_posix::readable_now(stop_fd_); }
pty_posix::PtyResult<std::vector<pty_posix::PosixPtyOutputFrame>>
PosixSessionTerminal::drain_output() {
  return session_.drain_output();
}
pty_posix::PtyResult<void> PosixSessionTerminal::resize(std::uint16_t cols, std::uint16_t rows) {
  auto resized = session_.resize(cols, rows);
  if (resized && shared_ != nullptr) shared_->resized();
  return resized;
}
pty_posix::PtyResult<pty_posix::PosixPtySessionSnapshot>
PosixSessionTerminal::redacted_snapshot() {
  return session_.redacted_snapshot();
}
void PosixSessionTerminal::close() {
  session_.close();
  if (shared_ != nullptr) shared_->closed();
}
pty_posix::PtyResult<bool> PosixSessionTerminal::wait_readable(std::chrono::milliseconds timeout) {
  if (pump_ != nullptr) return pump_->wait_serving(timeout);
  return session_.wait_readable(timeout);
}
std::optional<SessionErrorCode> PosixSessionTerminal::input_refusal() {
  if (shared_ == nullptr) return std::nullopt;
  return shared_->input_refusal();
}
void PosixSessionTerminal::controller_typed(std::size_t bytes) {
  if (shared_ != nullptr) shared_->controller_typed(bytes);
}
std::optional<std::string_view> PosixSessionTerminal::recording_stopped() {
  if (shared_ == nullptr) return std::nullopt;
  return shared_->recording_stopped();
}
std::optional<std::pair<std::uint64_t, std::uint64_t>>
PosixSessionTerminal::person_and_controller_input() {
  if (shared_ == nullptr) return std::nullopt;
  return shared_->person_and_controller_input();
}
pty_posix::PtyResult<std::optional<std::int32_t>> PosixSessionTerminal::poll_exit() {
  return session_.poll_exit();
}

WrapperResult<void> write_persistent_session_error(EventWriter& out, SessionErrorCode code) {
  return write_line(out, error_event_json(code));
}

WrapperResult<void> write_posix_persistent_session_input(EventWriter& out,
                                                         PersistentSessionTerminal& terminal) {
  ASSIGN_OR_RETURN(const auto snapshot, snapshot_of(terminal));
  return write_line(out, input_event_json(snapshot));
}

WrapperResult<void> write_posix_persistent_session_resize(EventWriter& out,
                                                          PersistentSessionTerminal& terminal) {
  ASSIGN_OR_RETURN(const auto snapshot, snapshot_of(terminal));
  return write_line(out, resize_event_json(snapshot));
}

WrapperResult<void> write_posix_persistent_session_closed(EventWriter& out,
                                                          PersistentSessionTerminal& terminal) {
  ASSIGN_OR_RETURN(const auto snapshot, snapshot_of(terminal));
  return write_line(out, closed_event_json(snapshot));
}

WrapperResult<void> write_persistent_session_poll(
    EventWriter& out, const std::vector<pty_posix::PosixPtyOutputFrame>& frames,
    const pty_posix::PosixPtySessionSnapshot& snapshot) {
  RETURN_IF_ERROR(out.append(poll_event_head(snapshot.state, frames.size())));
  bool first = true;
  for (const auto& frame : frames) {
    RETURN_IF_ERROR(out.append(poll_event_frame(frame.sequence, frame.bytes, first)));
    first = false;
  }
  RETURN_IF_ERROR(out.append(poll_event_tail(poll_counters(snapshot), PollLineKind::PersistentSession)));
  RETURN_IF_ERROR(out.append("\n"));
  return out.flush();
}

namespace {

struct RequestServer {
  PersistentSessionTerminal& terminal;
  AcceptedInputIds& accepted_ids;
  EventWriter& out;

  WrapperResult<RequestOutcome> continue_after(WrapperResult<void> written) {
    if (!written) return fail(written.error());
    return RequestOutcome::Continue;
  }

  // Writes the screen's answers to the program's queries. A failed write
  // (the child gone) loses only answers nobody would read.
  void answer_queries() {
    SessionScreen* screen = terminal.screen();
    if (screen == nullptr) return;
    const std::string replies = screen->take_replies();
    if (!replies.empty()) static_cast<void>(terminal.write_terminal_reply(replies));
  }

  pty_posix::PtyResult<std::vector<pty_posix::PosixPtyOutputFrame>> drain() {
    auto frames = terminal.drain_output();
    answer_queries();
    return frames;
  }

  // Reads what is there and lets the screen catch up with it, so that its
  // answers go out now. (A POLL or WAIT does not wait for the screen: the
  // answers to queries it read go out with a later request.)
  WrapperResult<void> read() {
    auto read = terminal.read_output();
    if (SessionScreen* screen = terminal.screen()) screen->catch_up();
    answer_queries();
    if (!read) return fail(to_wrapper_error(read.error()));
    return {};
  }

  WrapperResult<RequestOutcome> operator()(const PollRequest&) {
    auto frames = drain();
    if (!frames) return fail(to_wrapper_error(frames.error()));
    ASSIGN_OR_RETURN(const auto snapshot, snapshot_of(terminal));
    return continue_after(write_persistent_session_poll(out, *frames, snapshot));
  }

  // Drains without blocking until a drain yields frames, the child's exit
  // has been seen, or the deadline passed; then writes the poll line from
  // the last drain, exactly as POLL does. The exit is checked before each
  // drain, so output written before the exit is in the reply that reports
  // it. Between drains the wait is on the terminal's readiness, at most
  // persistent_wait_exit_check_interval at a time. A readiness that yields
  // nothing (a hang-up not yet read as the end of output) is followed by a
  // plain pause, so a terminal that keeps reporting it cannot spin the loop.
  WrapperResult<RequestOutcome> operator()(const WaitRequest& request) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(request.milliseconds);
    bool pause_only = false;
    for (;;) {
      if (terminal.stop_requested()) return RequestOutcome::Stopped;
      terminal.flush_input();
      auto exit = terminal.poll_exit();
      if (!exit) return fail(to_wrapper_error(exit.error()));
      auto frames = drain();
      if (!frames) return fail(to_wrapper_error(frames.error()));
      const auto now = Clock::now();
      if (!frames->empty() || exit->has_value() || now >= deadline) {
        ASSIGN_OR_RETURN(const auto snapshot, snapshot_of(terminal));
        return continue_after(write_persistent_session_poll(out, *frames, snapshot));
      }
      const auto left = std::min(std::chrono::ceil<std::chrono::milliseconds>(deadline - now),
                                 persistent_wait_exit_check_interval);
      if (pause_only) {
        ::poll(nullptr, 0, static_cast<int>(left.count()));
        pause_only = false;
        continue;
      }
      auto ready = terminal.wait_readable(left);
      if (!ready) return fail(to_wrapper_error(ready.error()));
      pause_only = *ready;
    }
  }

  WrapperResult<RequestOutcome> operator()(const InputRequest& request) {
    // The id is checked before the payload is decoded, and remembered only
    // once its bytes reached the terminal.
    if (accepted_ids.contains(request.id)) {
      return continue_after(write_persistent_session_error(out, SessionErrorCode::DuplicateInput));
    }
    const auto bytes = decode_request_payload(*request.payload);
    if (!bytes) {
      return continue_after(write_persistent_session_error(out, SessionErrorCode::InvalidInput));
    }
    return type(request.id, *bytes);
  }

  WrapperResult<RequestOutcome> operator()(const KeysRequest& request) {
    if (accepted_ids.contains(request.id)) {
      return continue_after(write_persistent_session_error(out, SessionErrorCode::DuplicateInput));
    }
    RETURN_IF_ERROR(read());
    SessionScreen* screen = terminal.screen();
    const auto bytes =
        encode_keys(request, screen != nullptr ? screen->modes() : term_screen::ScreenModes{});
    if (!bytes) {
      return continue_after(write_persistent_session_error(out, SessionErrorCode::InvalidKey));
    }
    return type(request.id, *bytes);
  }

  WrapperResult<RequestOutcome> type(std::string_view id, const std::string& bytes) {
    // Refused input is not typed and leaves its id free for a retry.
    if (const auto refusal = terminal.input_refusal()) {
      return continue_after(write_persistent_session_error(out, *refusal));
    }
    if (auto written = terminal.write_input(bytes); !written) {
      if (written.error().kind == pty_posix::PosixPtyErrorKind::InputQueueFull) {
        return continue_after(
            write_persistent_session_error(out, SessionErrorCode::PersistentSessionWriteFailed));
      }
      return fail(to_wrapper_error(written.error()));
    }
    accepted_ids.emplace(id);
    terminal.controller_typed(bytes.size());
    return continue_after(write_posix_persistent_session_input(out, terminal));
  }

  WrapperResult<RequestOutcome> operator()(const ResizeRequest& request) {
    // What was printed at the old size is read first, so the screen takes
    // it at that size, as a terminal would have.
    if (terminal.screen() != nullptr) RETURN_IF_ERROR(read());
    if (auto resized = terminal.resize(request.cols, request.rows); !resized) {
      return fail(to_wrapper_error(resized.error()));
    }
    if (SessionScreen* screen = terminal.screen()) screen->resize(request.cols, request.rows);
    return continue_after(write_posix_persistent_session_resize(out, terminal));
  }

  // The screen and history lines' counters: a shared terminal's count the
  // person's and the controllers' input apart.
  PollCounters counters(const pty_posix::PosixPtySessionSnapshot& snapshot) {
    PollCounters counters = poll_counters(snapshot);
    counters.person_and_controller_input = terminal.person_and_controller_input();
    counters.recording_stopped = terminal.recording_stopped();
    return counters;
  }

  WrapperResult<RequestOutcome> write_screen(std::optional<bool> settled, bool styles = false) {
    ASSIGN_OR_RETURN(const auto snapshot, snapshot_of(terminal));
    return continue_after(write_line(
        out, screen_event_json(terminal.screen()->contents(styles),
                               session_line_facts(snapshot, counters(snapshot),
                                                  PollLineKind::PersistentSession),
                               settled)));
  }

  WrapperResult<RequestOutcome> operator()(const ScreenRequest& request) {
    if (terminal.screen() == nullptr) {
      return continue_after(write_persistent_session_error(out, SessionErrorCode::InvalidCommand));
    }
    RETURN_IF_ERROR(read());
    return write_screen(std::nullopt, request.styles);
  }

  WrapperResult<RequestOutcome> operator()(const HistoryRequest& request) {
    SessionScreen* screen = terminal.screen();
    if (screen == nullptr) {
      return continue_after(write_persistent_session_error(out, SessionErrorCode::InvalidCommand));
    }
    RETURN_IF_ERROR(read());
    ASSIGN_OR_RETURN(const auto snapshot, snapshot_of(terminal));
    return continue_after(write_line(
        out, history_event_json(
                 screen->history(request.first, request.count), screen->history_limit(),
                 session_line_facts(snapshot, counters(snapshot),
                                    PollLineKind::PersistentSession))));
  }

  // Reads until the timer's verdict; between reads the wait is on the
  // terminal's readiness, at most until the timer's next check and never
  // longer than persistent_wait_exit_check_interval (for the child's exit),
  // with WAIT's plain pause after a readiness that yields nothing.
  WrapperResult<RequestOutcome> operator()(const SettleRequest& request) {
    using Clock = std::chrono::steady_clock;
    SessionScreen* screen = terminal.screen();
    if (screen == nullptr) {
      return continue_after(write_persistent_session_error(out, SessionErrorCode::InvalidCommand));
    }
    const SettleTimer timer(request, Clock::now());
    bool pause_only = false;
    for (;;) {
      auto exit = terminal.poll_exit();
      if (!exit) return fail(to_wrapper_error(exit.error()));
      const auto before = screen->last_output();
      RETURN_IF_ERROR(read());
      const auto now = Clock::now();
      const auto verdict = timer.verdict(screen->last_output(), exit->has_value(), now);
      if (verdict != SettleTimer::Verdict::Waiting) {
        return write_screen(verdict == SettleTimer::Verdict::Settled);
      }
      const auto left =
          std::min(std::chrono::ceil<std::chrono::milliseconds>(
                       timer.next_check(screen->last_output()) - now),
                   persistent_wait_exit_check_interval);
      if (pause_only && screen->last_output() == before) {
        ::poll(nullptr, 0, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        pause_only = false;
        continue;
      }
      auto ready = terminal.wait_readable(left);
      if (!ready) return fail(to_wrapper_error(ready.error()));
      pause_only = *ready;
    }
  }

  WrapperResult<RequestOutcome> operator()(const CloseRequest&) {
    terminal.close();
    RETURN_IF_ERROR(write_posix_persistent_session_closed(out, terminal));
    return RequestOutcome::Closed;
  }
};

}  // namespace

WrapperResult<RequestOutcome> serve_persistent_session_request(PersistentSessionTerminal& terminal,
                                                               AcceptedInputIds& accepted_ids,
                                                               const RequestWords& words,
                                                               EventWriter& out) {
  const auto parsed = parse_request(words, RequestDialect::PersistentSession);
  if (!parsed) {
    RETURN_IF_ERROR(write_persistent_session_error(out, parsed.error()));
    return RequestOutcome::Continue;
  }
  if (!parsed->has_value()) return RequestOutcome::Continue;  // blank line: no reply
  return std::visit(RequestServer{terminal, accepted_ids, out}, **parsed);
}

WrapperResult<std::optional<RequestWords>> RequestLineReader::next_line() {
  for (;;) {
    if (begin_ < end_) {
      const std::string_view pending(buffer_.data() + begin_, end_ - begin_);
      const std::size_t feed = pending.find('\n');
      line_started_ = true;
      if (feed == std::string_view::npos) {
        scanner_.feed(pending);
        begin_ = end_;
      } else {
        scanner_.feed(pending.substr(0, feed));
        begin_ += feed + 1;
        line_started_ = false;
        auto words = scanner_.finish();
        if (!words) return fail(child_wait_failed());
        return std::optional<RequestWords>(std::move(*words));
      }
    }
    if (ended_) return std::optional<RequestWords>();
    if (wait_ && !wait_(fd_)) return fail(child_wait_failed());
    const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
    if (n > 0) {
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {
      ended_ = true;
      if (!line_started_) return std::optional<RequestWords>();
      line_started_ = false;
      auto words = scanner_.finish();
      if (!words) return fail(child_wait_failed());
      return std::optional<RequestWords>(std::move(*words));
    }
    if (errno == EINTR) continue;
    // Unbounded on purpose, like a blocking read: the controller drives us.
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd_, POLLIN)) continue;
    return fail(child_wait_failed());
  }
}

namespace {

WrapperResult<std::int32_t> serve_persistent_session(const LaunchPlan& plan,
                                                     pty_core::RuntimeBackend backend,
                                                     int input_fd, int output_fd,
                                                     pty_posix::PosixPtySession& session,
                                                     TerminationSignals& signals,
                                                     const SessionOptions& session_options,
                                                     recorder::Recording* recording,
                                                     SharedControl* shared) {
  AcceptedInputIds accepted_ids;
  FdEventOutput output(output_fd, signals.fd());
  EventWriter out(output);
  const ChildCommandPlan child = plan.config.child_command_plan();
  RETURN_IF_ERROR(
      write_line(out, started_event_json(backend, child.target_kind, child.argument_count)));

  // The screen model sees every read; the benchmarks alone run without it,
  // to measure what it costs. A shared terminal's screen is the channel's.
  std::optional<SessionScreen> own_screen;
  if (shared == nullptr && !run_without_screen_model()) {
    const pty_posix::PosixPtySessionOptions options = posix_pty_session_options(plan);
    own_screen.emplace(options.cols, options.rows, session_options.history_rows);
  }
  SessionScreen* screen = shared != nullptr ? &shared->screen() : own_screen ? &*own_screen : nullptr;
  PosixSessionTerminal posix_terminal(session, signals.fd(), screen);
  // Every read reaches the recording first, then the screen (through the
  // shared channel, when there is one).
  pty_posix::PosixPtyOutputObserver* model =
      shared != nullptr ? &shared->output_observer() : screen;
  std::optional<RecordingOutputObserver> recorded_output;
  if (recording != nullptr) recorded_output.emplace(*recording, model);
  if (recorded_output) {
    session.set_output_observer(&*recorded_output);
  } else if (shared != nullptr) {
    session.set_output_observer(model);
  }
  // A shared terminal's channel records each resize, whoever made it.
  std::optional<RecordingTerminal> recorded_terminal;
  if (recording != nullptr && shared == nullptr) recorded_terminal.emplace(posix_terminal, *recording);
  PersistentSessionTerminal& terminal =
      recorded_terminal ? static_cast<PersistentSessionTerminal&>(*recorded_terminal) : posix_terminal;
  // The wait for the controller's next line also writes accepted input as
  // the child reads it, and with live reading serves the terminal; a shared
  // terminal's channel is served in every wait.
  TerminalPump pump(session, screen, session_options.keep_reading || shared != nullptr);
  if (shared != nullptr) {
    pump.set_companion(shared);
    posix_terminal.share(*shared, pump);
  }
  if (pump.keep_reading()) output.set_pump(&pump);
  RequestLineReader reader(
      input_fd, [&](int fd) { return wait_readable_pumping(fd, signals.fd(), pump); });
  for (;;) {
    ASSIGN_OR_RETURN(auto line, reader.next_line());
    if (!line) return 0;
    if (auto marked = answer_mark_request(*line, recording)) {
      RETURN_IF_ERROR(write_line(out, *marked));
      continue;
    }
    ASSIGN_OR_RETURN(const RequestOutcome outcome,
                     serve_persistent_session_request(terminal, accepted_ids, *line, out));
    if (outcome != RequestOutcome::Continue) return 0;  // Stopped: the signal decides
  }
}

}  // namespace

WrapperResult<std::int32_t> run_persistent_session_json(const LaunchPlan& plan, int input_fd,
                                                        int output_fd,
                                                        const SessionOptions& session_options) {
  if (plan.config.backend != pty_core::RuntimeBackend::PosixPty) {
    return fail(WrapperError::plain(WrapperErrorKind::PtyLaunchNotImplemented));
  }
  ASSIGN_OR_RETURN(const pty_core::RuntimeBackend backend, prepare_selected_runtime(plan));
  // Before the child starts, so that no signal finds it without an owner.
  TerminationSignals signals;
  const pty_posix::PosixPtySessionOptions options = posix_pty_session_options(plan);
  // Before the child starts too: a file that cannot be made starts nothing.
  ASSIGN_OR_RETURN(const std::unique_ptr<recorder::Recording> recording,
                   start_requested_recording(
                       session_options.record ? &*session_options.record : nullptr, options.cols, options.rows));
  auto session = pty_posix::start_posix_pty_session(plan.config.command, options);
  if (!session) return fail(to_wrapper_error(session.error()));

  if (!session_options.share) {
    auto result = serve_persistent_session(plan, backend, input_fd, output_fd, *session, signals,
                                           session_options, recording.get(), nullptr);
    // Every way out ends the child as CLOSE does (a second close changes
    // nothing); a signal outranks whatever the loop was doing when it came.
    session->close();
    if (const auto signal_number = signals.received()) return end_for_signal(*signal_number);
    return result;
  }
  ASSIGN_OR_RETURN(std::unique_ptr<SharedControl> shared,
                   SharedControl::start(std::move(*session), *session_options.share,
                                        session_options, signals.fd(), recording.get()));
  auto result = serve_persistent_session(plan, backend, input_fd, output_fd, shared->session(),
                                         signals, session_options, recording.get(), shared.get());
  shared->session().close();
  const auto signal_number = signals.received();
  shared->finish(signal_number.has_value());
  if (signal_number) return end_for_signal(*signal_number);
  return result;
}

}  // namespace harnex
