// Colours and attributes against tmux: the same bytes shown in a tmux pane,
// captured with their graphic renditions (capture-pane -e), and fed to a
// Screen must give every cell of each row's text the same style.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "term_screen/screen.h"
#include "tmux_pane.h"

namespace {

using term_screen::Colour;
using term_screen::Screen;
using term_screen_test::PaneSize;

struct CellStyle {
  std::uint8_t attributes = 0;
  Colour foreground;
  Colour background;
};

// Turns a style into text such as "[br 1 -]" (bold and reverse, palette colour 1 in front, default
// behind), so a mismatch prints as readable text. Letters follow bit order: b=1, d=2, i=4, u=8,
// k=16, r=32, h=64, s=128.
std::string describe(const CellStyle& s) {
  const auto colour = [](const Colour& c) {
    switch (c.kind) {
      case Colour::Kind::Default:
        return std::string("-");
      case Colour::Kind::Palette:
        return std::to_string(c.index);
      case Colour::Kind::Rgb:
        return "#" + std::to_string(c.red) + "," + std::to_string(c.green) + "," + std::to_string(c.blue);
    }
    // Reached only for a kind value outside the three cases above.
    return std::string("?");
  };
  std::string attributes;
  for (int bit = 0; bit < 8; ++bit) {
    if ((s.attributes & (1 << bit)) != 0) attributes.push_back("bdiukrhs"[bit]);
  }
  return "[" + attributes + " " + colour(s.foreground) + " " + colour(s.background) + "]";
}

// Styles become strings before EXPECT_EQ, so a failure shows which cell differs.
std::vector<std::string> describe_all(const std::vector<CellStyle>& cells) {
  std::vector<std::string> out;
  for (const CellStyle& c : cells) out.push_back(describe(c));
  return out;
}

// A graphic rendition as tmux writes it (semicolons between parameters,
// colons between a parameter's parts) applied to `style`.
void apply_rendition(std::string_view parameters, CellStyle& style) {
  // Each parameter is a group of colon-separated parts, and an empty part counts as 0. So ""
  // becomes one group {0}, a reset, as ESC [ m means; "38:2::1:2:3" becomes {38,2,0,1,2,3}.
  std::vector<std::vector<int>> groups(1, std::vector<int>(1, 0));
  for (const char c : parameters) {
    if (c == ';') {
      groups.emplace_back(1, 0);
    } else if (c == ':') {
      groups.back().push_back(0);
    } else {
      groups.back().back() = groups.back().back() * 10 + (c - '0');
    }
  }
  const auto set = [&](std::uint8_t bit, bool on) {
    style.attributes = static_cast<std::uint8_t>(on ? style.attributes | bit : style.attributes & ~bit);
  };
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const std::vector<int>& g = groups[i];
    const int p = g[0];
    // An extended colour: its parts after a colon, or the next parameters.
    const auto extended = [&]() -> Colour {
      std::vector<int> parts(g.begin() + 1, g.end());
      if (parts.empty()) {
        for (std::size_t k = i + 1; k < groups.size(); ++k) parts.push_back(groups[k][0]);
      }
      if (!parts.empty() && parts[0] == 5 && parts.size() >= 2) {
        // Skips the "5" and the index, so "38;5;2;1" still reads the final 1 as bold.
        if (g.size() == 1) i += 2;
        return Colour{Colour::Kind::Palette, static_cast<std::uint8_t>(parts[1]), 0, 0, 0};
      }
      if (!parts.empty() && parts[0] == 2) {
        // 38:2:colourspace:r:g:b or 38;2;r;g;b
        const std::size_t at = g.size() > 1 && parts.size() >= 5 ? 2 : 1;
        // Skips 2;r;g;b. In "38;2;7;8;9;1" the trailing 1 is read next as bold, not as part of the
        // colour.
        if (g.size() == 1) i += 4;
        return Colour{Colour::Kind::Rgb, 0, static_cast<std::uint8_t>(parts[at]),
                      static_cast<std::uint8_t>(parts[at + 1]), static_cast<std::uint8_t>(parts[at + 2])};
      }
      // Any other form gives the default colour and consumes no later parameters.
      return Colour{};
    };
    if (p == 0) {
      style = CellStyle{};
    } else if (p == 1 || p == 2 || p == 3 || p == 5 || p == 7 || p == 8 || p == 9) {
      set(static_cast<std::uint8_t>(p == 1 ? 1 : p == 2 ? 2 : p == 3 ? 4 : p == 5 ? 16 : p == 7 ? 32 : p == 8 ? 64 : 128),
          true);
    } else if (p == 4) {
      set(8, g.size() == 1 || g[1] != 0);
    } else if (p == 21) {
      set(8, true);
    } else if (p == 22) {
      set(1, false);
      set(2, false);
    } else if (p >= 23 && p <= 29 && p != 26) {
      set(static_cast<std::uint8_t>(p == 23 ? 4 : p == 24 ? 8 : p == 25 ? 16 : p == 27 ? 32 : p == 28 ? 64 : 128),
          false);
    } else if (p >= 30 && p <= 37) {
      style.foreground = Colour{Colour::Kind::Palette, static_cast<std::uint8_t>(p - 30), 0, 0, 0};
    } else if (p >= 40 && p <= 47) {
      style.background = Colour{Colour::Kind::Palette, static_cast<std::uint8_t>(p - 40), 0, 0, 0};
    } else if (p >= 90 && p <= 97) {
      // Bright colours are palette 8 to 15: 92 gives 10.
      style.foreground = Colour{Colour::Kind::Palette, static_cast<std::uint8_t>(p - 90 + 8), 0, 0, 0};
    } else if (p >= 100 && p <= 107) {
      style.background = Colour{Colour::Kind::Palette, static_cast<std::uint8_t>(p - 100 + 8), 0, 0, 0};
    } else if (p == 38) {
      style.foreground = extended();
    } else if (p == 48) {
      style.background = extended();
    } else if (p == 58) {
      // Parsed only so that its parameters are skipped.
      extended();  // underline colour: not kept
    } else if (p == 39) {
      style.foreground = Colour{};
    } else if (p == 49) {
      style.background = Colour{};
    }
  }
}

// The style of each cell of a row captured with -e (ASCII text only).
std::vector<CellStyle> tmux_cells(std::string_view row) {
  std::vector<CellStyle> cells;
  CellStyle style;
  // Each byte that is not part of an ESC [ … m sequence counts as one cell in the current style.
  // This holds only for ASCII rows.
  for (std::size_t i = 0; i < row.size();) {
    if (row[i] == '\x1b' && i + 1 < row.size() && row[i + 1] == '[') {
      const std::size_t end = row.find('m', i);
      // The parameters lie between "ESC [" and the "m".
      apply_rendition(row.substr(i + 2, end - i - 2), style);
      i = end + 1;
      continue;
    }
    cells.push_back(style);
    ++i;
  }
  while (!cells.empty() && row.find_last_not_of(' ') == std::string_view::npos) cells.pop_back();
  return cells;
}

// The style of each of the first `count` cells of a row of the Screen.
std::vector<CellStyle> screen_cells(const std::vector<term_screen::StyleRun>& runs, std::size_t count) {
  // Columns that no run covers keep the default style.
  std::vector<CellStyle> cells(count);
  for (const term_screen::StyleRun& run : runs) {
    for (std::size_t c = run.column; c < std::size_t{run.column} + run.length; ++c) {
      if (c >= count) {
        // Flags a run that reaches past the row's text, then stops filling that run.
        ADD_FAILURE() << "a run past the row's text, at column " << c;
        break;
      }
      cells[c] = CellStyle{run.attributes, run.foreground, run.background};
    }
  }
  return cells;
}

struct StyleCase {
  std::string name;
  std::string bytes;
  PaneSize size = {40, 4};
};

class TmuxStyles : public testing::TestWithParam<StyleCase> {};

// Each row's text length and per-cell styles must match tmux. Only styles are compared; the
// characters themselves are checked by the differential test.
TEST_P(TmuxStyles, EveryCellOfTheTextMatchesTmux) {
  const StyleCase& c = GetParam();
  // No resizes, with -e so each captured row carries its renditions.
  const auto pane = term_screen_test::tmux_capture(c.bytes, c.size, {}, {.styles = true});
  ASSERT_TRUE(pane.has_value()) << "tmux did not show the bytes";
  Screen screen(c.size.columns, c.size.rows);
  screen.feed(c.bytes);
  const auto contents = screen.contents(true);
  // The Screen, asked with true, must give one list of style runs per row.
  ASSERT_EQ(contents.styles.size(), contents.rows);
  for (std::size_t row = 0; row < contents.rows; ++row) {
    SCOPED_TRACE("row " + std::to_string(row));
    // A row missing from tmux's capture counts as a row with no cells.
    const std::vector<CellStyle> expected = tmux_cells(row < pane->lines.size() ? pane->lines[row] : "");
    // Text bytes equal cells here because the cases write only ASCII.
    EXPECT_EQ(contents.lines[row].size(), expected.size()) << contents.lines[row];
    EXPECT_EQ(describe_all(screen_cells(contents.styles[row], contents.lines[row].size())), describe_all(expected));
  }
}

std::vector<StyleCase> style_cases() {
  std::string basic;
  std::string bright;
  // For i = 2 this adds "ESC[32mf ESC[42mb" and "ESC[92mf ESC[102mb", giving palette 2 and palette
  // 10. Most cases end with ESC [ m and an "x", so a default-styled cell closes the row.
  for (int i = 0; i < 8; ++i) {
    basic += "\x1b[3" + std::to_string(i) + "mf\x1b[4" + std::to_string(i) + "mb";
    bright += "\x1b[9" + std::to_string(i) + "mf\x1b[10" + std::to_string(i) + "mb";
  }
  return {
      {"BasicColours", basic + "\x1b[mx"},
      {"BrightColours", bright + "\x1b[mx"},
      {"Palette256", "\x1b[38;5;16ma\x1b[38;5;208mb\x1b[48;5;255mc\x1b[38;5;0;48;5;100md\x1b[mx"},
      {"Rgb", "\x1b[38;2;1;2;3ma\x1b[48;2;250;128;0mb\x1b[38;2;0;0;0mc\x1b[mx"},
      {"ColonForms", "\x1b[38:2::1:2:3ma\x1b[48:5:100mb\x1b[4:3mc\x1b[4:0md\x1b[48:2::4:5:6;1me\x1b[38:2:7:8:9mf\x1b[mx"},
      {"EachAttribute", "\x1b[1mb\x1b[m\x1b[2md\x1b[m\x1b[3mi\x1b[m\x1b[4mu\x1b[m\x1b[5mk\x1b[m\x1b[7mr\x1b[m\x1b[8mh\x1b[m"
                        "\x1b[9ms\x1b[mx"},
      {"AttributesOffOneByOne",
       "\x1b[1;2;3;4;5;7;8;9mA\x1b[22mB\x1b[23mC\x1b[24mD\x1b[25mE\x1b[27mF\x1b[28mG\x1b[29mH\x1b[mx"},
      {"DimAndBoldTogether", "\x1b[2;1mA\x1b[22mB\x1b[2mC\x1b[0mD\x1b[8;2mE\x1b[;mF"},
      {"ReverseKeepsItsColours", "\x1b[7;31;42mX\x1b[27mY\x1b[39;49mZ"},
      {"ExtendedColourPartsAreNotAttributes", "\x1b[38;5;2ma\x1b[48;2;8;2;8mb\x1b[38;2;7;8;9;1mc\x1b[mx"},
      {"EraseInLineWithBackground", "abc\x1b[44m\x1b[K\x1b[m\x1b[1;10Hx\r\n\x1b[41mab\x1b[1K\x1b[myz"},
      {"EraseInDisplayWithBackground", "\x1b[41m\x1b[2J\x1b[m\x1b[2;5Hx"},
      {"EraseCharactersWithBackground", "abcdef\x1b[1;2H\x1b[42m\x1b[3X\x1b[m"},
      {"InsertCharactersWithBackground", "abcdef\x1b[1;2H\x1b[43m\x1b[2@\x1b[m"},
      {"ScrollWithBackground", "top\x1b[44m\r\n\n\n\n\x1b[m\x1b[4;5Hx\x1b[3;3Hy"},
      {"SaveAndRestoreTheCursorKeepsTheStyle", "\x1b[31m\x1b" "7\x1b[32;1mg\x1b" "8r\x1b[mx"},
      {"FullResetEndsTheStyle", "\x1b[31;2;8ma\x1b" "cb"},
      {"SoftResetKeepsTheStyle", "\x1b[31;2;8ma\x1b[!pb"},
  };
}

// Each test takes its case's name.
INSTANTIATE_TEST_SUITE_P(Cases, TmuxStyles, testing::ValuesIn(style_cases()),
                         [](const testing::TestParamInfo<StyleCase>& p) { return p.param.name; });

}  // namespace
