// A session's recording, wired in; see session_recording.h.
#include "channels/session_recording.h"

#include <sys/ioctl.h>

#include <cstdlib>

#include "session/json_object.h"

namespace harnex {

// Fills the recording options from the request and the session's first size, then starts the
// recording at `request.path`; the size given here is only the start, and later changes arrive
// through RecordedSize and RecordingTerminal.
WrapperResult<std::unique_ptr<recorder::Recording>> start_session_recording(
    const RecordRequest& request, std::uint16_t columns, std::uint16_t rows) {
  recorder::RecordingOptions options;
  options.columns = columns;
  options.rows = rows;
  options.record_input = request.input;
  // The one variable a recording holds: a player needs the terminal type.
  if (const char* term = std::getenv("TERM")) options.term = std::string(term);
  auto recording = recorder::Recording::start(request.path, options);
  // A refusal from Recording::start is not retried; it becomes a RecordFile wrapper error that
  // carries the recorder's own error value.
  if (!recording) return pty_core::fail(WrapperError::record_file(recording.error()));
  return std::move(recording).value();
}

WrapperResult<std::unique_ptr<recorder::Recording>> start_requested_recording(
    const RecordRequest* request, std::uint16_t columns, std::uint16_t rows) {
  // No request gives a successful result holding a null pointer. record_person_input,
  // RecordedSize, recording_stopped_word and the MARK answers all treat a null recording as
  // recording nothing.
  if (request == nullptr) return std::unique_ptr<recorder::Recording>();
  return start_session_recording(*request, columns, rows);
}

void record_person_input(recorder::Recording* recording, int master_fd, std::string_view bytes,
                         bool handover) {
  if (recording == nullptr) return;
  // Echo is read from the terminal's modes on every call, so a change of echo mode by the program
  // applies from the next keystroke on. The recorder decides from the gate's two facts, echo and
  // hand-over, what is kept.
  recording->input(bytes, recorder::InputSource::Person,
                   recorder::InputGate{recorder::terminal_echoes(master_fd), handover});
}

void RecordedSize::follow(int master_fd) {
  if (recording_ == nullptr) return;
  winsize size{};
  // A failed ioctl or a zero width or height leaves the last recorded size in place rather than
  // recording a size a player could not use.
  if (::ioctl(master_fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) return;
  // Only a change is written. With the last size 80x24, a look that finds 80x24 again records
  // nothing, so calling follow on every pass is cheap.
  if (size.ws_col == columns_ && size.ws_row == rows_) return;
  columns_ = size.ws_col;
  rows_ = size.ws_row;
  recording_->resize(columns_, rows_);
}

void RecordingOutputObserver::observe_output(std::string_view bytes) {
  // The recording takes each read before the next observer does, so what the screen model holds is
  // never ahead of the file.
  recording_.output(bytes);
  if (next_ != nullptr) next_->observe_output(bytes);
}

std::optional<std::string_view> recording_stopped_word(const recorder::Recording* recording) {
  if (recording == nullptr) return std::nullopt;
  const auto stopped = recording->stopped();
  if (!stopped) return std::nullopt;
  return recorder::to_word(*stopped);
}

pty_posix::PtyResult<void> RecordingTerminal::resize(std::uint16_t cols, std::uint16_t rows) {
  auto resized = inner_.resize(cols, rows);
  // Only a resize the wrapped terminal accepted reaches the recording. A refused size keeps the
  // recording at the old size, and the error goes back unchanged.
  if (resized) recording_.resize(cols, rows);
  return resized;
}

namespace {

constexpr std::string_view mark_word = "MARK";

// `code` is a fixed word of the recorder library.
std::string mark_error_line(std::string_view code, std::optional<recorder::StopReason> reason) {
  JsonObject object;
  object.text("component", "harnex")
      .text("mode", "persistent-session")
      .text("event", "error")
      .boolean("ok", false)
      .text("code", code);
  if (reason) object.text("reason", recorder::to_word(*reason));
  return object.boolean("redacted", true)
      .boolean("terminalPlaintextVisible", false)
      .boolean("cloudVisible", false)
      .str();
}

}  // namespace

std::optional<std::string> answer_mark_request(const RequestWords& words,
                                               recorder::Recording* recording) {
  // An empty request, or one whose first word is not exactly MARK, is left to the other handlers
  // by returning nothing.
  if (words.kept.empty() || words.kept.front().text != mark_word) return std::nullopt;
  // Exactly two words qualify, and the label must have been kept whole. "MARK", "MARK a b" and a
  // label cut short all end as bad_marker_label.
  const bool one_label = words.count == 2 && !words.kept[1].truncated();
  // The label is judged before the recording is looked at, so a bad label gets bad_marker_label
  // even in a session that records nothing.
  if (!one_label || !recorder::validate_marker_label(words.kept[1].text)) {
    return mark_error_line(recorder::to_word(recorder::MarkErrorKind::BadLabel), std::nullopt);
  }
  if (recording == nullptr) {
    return mark_error_line(recorder::to_word(recorder::MarkErrorKind::NotRecording), std::nullopt);
  }
  if (auto marked = recording->mark(words.kept[1].text); !marked) {
    // A refused mark reports the recorder's error word, plus the stop reason whenever the
    // recording has stopped.
    return mark_error_line(recorder::to_word(marked.error()), recording->stopped());
  }
  return JsonObject()
      .text("component", "harnex")
      .text("mode", "persistent-session")
      .text("event", "mark")
      .boolean("ok", true)
      .boolean("recording", true)
      .str();
}

std::optional<std::string> answer_mark_line(std::string_view line, recorder::Recording* recording) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  // Cheap for every other request: only a line that holds the word is
  // split.
  if (line.find(mark_word) == std::string_view::npos) return std::nullopt;
  const auto words = split_request_line(line);
  if (!words) return std::nullopt;
  return answer_mark_request(*words, recording);
}

}  // namespace harnex
