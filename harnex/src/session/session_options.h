// The command line's settings for a live session: live reading and the
// bound of the screen's history. Plain data; prints nothing.
#pragma once

#include <cstddef>

namespace harnex {

// Rows scrolled off the top of the normal screen that a session keeps, by
// default and at most (--history-rows): at 200 columns a full history of
// the default stays under 32 MiB.
inline constexpr std::size_t default_history_rows = 10000;
inline constexpr std::size_t max_history_rows = 50000;

struct SessionOptions {
  bool keep_reading = false;  // --keep-reading (persistent session only)
  std::size_t history_rows = default_history_rows;  // --history-rows
};

}  // namespace harnex
