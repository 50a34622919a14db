// The command line's settings for a live session: live reading, the bound
// of the screen's history and the recording asked for. Plain data; prints nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace harnex {

// Rows scrolled off the top of the normal screen that a session keeps, by
// default and at most (--history-rows). A kept row costs its text and its
// style runs, not its width: a full history of 10,000 rows of 200 columns
// of text is about 2.5 MB, so the largest bound stays near 25 MB of text.
inline constexpr std::size_t default_history_rows = 10000;
inline constexpr std::size_t max_history_rows = 100000;

// --record <file> [--record-input].
struct RecordRequest {
  std::string path;
  bool input = false;
};

// --size <columns>x<rows>: a hidden terminal's first size, within the
// limits of RESIZE.
inline constexpr std::size_t min_start_columns = 2;
inline constexpr std::size_t max_start_columns = 500;
inline constexpr std::size_t min_start_rows = 2;
inline constexpr std::size_t max_start_rows = 200;

struct SessionOptions {
  bool keep_reading = false;  // --keep-reading (persistent session only)
  std::size_t history_rows = default_history_rows;  // --history-rows
  // --record and --record-input (the interactive launch and the persistent
  // session only).
  std::optional<RecordRequest> record;
  // --share <session-id> (persistent session only): the hidden terminal is
  // also served on the control socket of that session id, as a visible
  // launch's is; implies live reading.
  std::optional<std::string> share{};
  // --typing-window <ms> (the interactive launch, and a shared persistent
  // session): how long after the
  // person's last keystroke a controller's INPUT or KEYS is refused with
  // "person_typing"; 0 (the default) never refuses.
  std::chrono::milliseconds typing_window{0};
};

}  // namespace harnex
