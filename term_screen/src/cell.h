// One cell of a screen: a character, its marks, its width and its style.
#pragma once

#include <cstdint>

namespace term_screen {

// A character and up to two combining marks (libvterm passes up to five;
// a third mark on one character is rare). Keeps a cell at 16 bytes: both
// screens of 500x200 take 3.2 MB.
inline constexpr int max_chars_per_cell = 3;

inline constexpr std::uint32_t continuation_mark = 0xffffffff;

struct Cell {
  // A character and its combining marks, ended by a 0 unless all are
  // used (what follows the 0 is left over and never read); chars[0] == 0 is
  // a blank cell, continuation_mark the second cell of a wide character.
  std::uint32_t chars[max_chars_per_cell] = {};
  std::uint8_t width = 1;
  // An index into the Screen's style table; 0 is the default style. A
  // blank cell keeps the background colour it was erased with.
  std::uint16_t style = 0;

  // Writing only what readers look at keeps a line feed and a glyph cheap.
  void clear(std::uint16_t erased_style = 0) {
    chars[0] = 0;
    width = 1;
    style = erased_style;
  }
  void set_continuation() {
    chars[0] = continuation_mark;
    width = 1;
  }
};
static_assert(sizeof(Cell) == 16);

}  // namespace term_screen
