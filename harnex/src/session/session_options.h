// The command line's settings for a live session: live reading and the
// bound of the screen's history. Plain data; prints nothing.
#pragma once

#include <cstddef>

namespace harnex {

// Rows scrolled off the top of the normal screen that a session keeps, by
// default and at most (--history-rows). A kept row costs its text and its
// style runs, not its width: a full history of 10,000 rows of 200 columns
// of text is about 2.5 MB, so the largest bound stays near 25 MB of text.
inline constexpr std::size_t default_history_rows = 10000;
inline constexpr std::size_t max_history_rows = 100000;

struct SessionOptions {
  bool keep_reading = false;  // --keep-reading (persistent session only)
  std::size_t history_rows = default_history_rows;  // --history-rows
};

}  // namespace harnex
