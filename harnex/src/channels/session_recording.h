// A session's recording, wired in: the options that ask for one, the
// observer that hands every read of the terminal to it before the screen
// model, the terminal wrapper that records each resize, and the MARK
// request. The recording itself (file, redaction, writer thread) is the
// recorder library's; this module only connects it. Prints nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "channels/persistent_session.h"
#include "pty_posix/pty_session.h"
#include "recorder/recording.h"
#include "session/request_line.h"
#include "session/session_options.h"
#include "session/wrapper_error.h"

namespace harnex {

// Why `recording` (may be null) stopped, as the lines say it; nothing while
// it records (or when there is none).
std::optional<std::string_view> recording_stopped_word(const recorder::Recording* recording);

// Creates the file and starts the recording at the session's first size,
// with the TERM harnex runs under. Error: RecordFile with the refusal.
WrapperResult<std::unique_ptr<recorder::Recording>> start_session_recording(
    const RecordRequest& request, std::uint16_t columns, std::uint16_t rows);

// start_session_recording when `request` is given; null otherwise.
WrapperResult<std::unique_ptr<recorder::Recording>> start_requested_recording(
    const RecordRequest* request, std::uint16_t columns, std::uint16_t rows);

// The person's keystrokes in a launch they type into, recorded as the
// recording's rules allow: echo read from the terminal's modes through
// `master_fd` now. `recording` may be null. The hand-over seam: a launch
// that hands the keyboard over passes `handover` true, and nothing typed
// then is recorded.
void record_person_input(recorder::Recording* recording, int master_fd, std::string_view bytes,
                         bool handover = false);

// Records the terminal's size whenever it changed since the last look,
// whoever changed it (a RESIZE, the person's window). `recording` may be
// null. Session thread only.
class RecordedSize {
 public:
  RecordedSize(recorder::Recording* recording, std::uint16_t columns, std::uint16_t rows)
      : recording_(recording), columns_(columns), rows_(rows) {}
  void follow(int master_fd);

 private:
  recorder::Recording* recording_;
  std::uint16_t columns_;
  std::uint16_t rows_;
};

// Hands each read to the recording, then to `next` (the screen model, or
// nothing). Session thread only, as every output observer.
class RecordingOutputObserver final : public pty_posix::PosixPtyOutputObserver {
 public:
  RecordingOutputObserver(recorder::Recording& recording, pty_posix::PosixPtyOutputObserver* next)
      : recording_(recording), next_(next) {}
  void observe_output(std::string_view bytes) override;

 private:
  recorder::Recording& recording_;
  pty_posix::PosixPtyOutputObserver* next_;
};

// The persistent session's terminal with each accepted resize recorded;
// everything else is the wrapped terminal's.
class RecordingTerminal final : public PersistentSessionTerminal {
 public:
  RecordingTerminal(PersistentSessionTerminal& inner, recorder::Recording& recording)
      : inner_(inner), recording_(recording) {}
  pty_posix::PtyResult<void> write_input(std::string_view bytes) override {
    return inner_.write_input(bytes);
  }
  void flush_input() override { inner_.flush_input(); }
  bool stop_requested() override { return inner_.stop_requested(); }
  pty_posix::PtyResult<std::vector<pty_posix::PosixPtyOutputFrame>> drain_output() override {
    return inner_.drain_output();
  }
  pty_posix::PtyResult<void> resize(std::uint16_t cols, std::uint16_t rows) override;
  pty_posix::PtyResult<pty_posix::PosixPtySessionSnapshot> redacted_snapshot() override {
    return inner_.redacted_snapshot();
  }
  void close() override { inner_.close(); }
  pty_posix::PtyResult<bool> wait_readable(std::chrono::milliseconds timeout) override {
    return inner_.wait_readable(timeout);
  }
  pty_posix::PtyResult<std::optional<std::int32_t>> poll_exit() override {
    return inner_.poll_exit();
  }
  pty_posix::PtyResult<void> read_output() override { return inner_.read_output(); }
  pty_posix::PtyResult<void> write_terminal_reply(std::string_view bytes) override {
    return inner_.write_terminal_reply(bytes);
  }
  SessionScreen* screen() override { return inner_.screen(); }
  std::optional<SessionErrorCode> input_refusal() override { return inner_.input_refusal(); }
  void controller_typed(std::size_t bytes) override { inner_.controller_typed(bytes); }
  std::optional<std::pair<std::uint64_t, std::uint64_t>> person_and_controller_input() override {
    return inner_.person_and_controller_input();
  }
  std::optional<std::string_view> recording_stopped() override {
    return recording_stopped_word(&recording_);
  }

 private:
  PersistentSessionTerminal& inner_;
  recorder::Recording& recording_;
};

// The answer line (no line feed) when `words` is a MARK request, or nothing
// for any other request. `recording` is null when the session records
// nothing. MARK takes exactly one label:
//   {"component":"harnex","mode":"persistent-session","event":"mark","ok":true,
//    "recording":true}
// or an error line with the code "bad_marker_label" (no label, more than
// one word, or a bad label), "not_recording", or "recording_stopped" with
// the reason ("record_disk_full", "record_write_failed", "record_behind").
std::optional<std::string> answer_mark_request(const RequestWords& words,
                                               recorder::Recording* recording);
// The same for a whole request line of the control socket (its line feed
// included or not).
std::optional<std::string> answer_mark_line(std::string_view line, recorder::Recording* recording);

}  // namespace harnex
