// The terminal model: bytes a program printed go in, what a person would see
// comes out (rows of text, the cursor, the modes the program switched on),
// together with the bytes a terminal sends back when the program asks it
// something (cursor position, device attributes).
//
// The normal screen's rows that scroll off its top are kept, as text with
// their styles, in a bounded history: rows are numbered from 0, the first
// top row of the session, so a reader can page through everything the
// program printed.
//
// Built on a terminal emulation library from Debian's packages; this header
// does not show which. Knows nothing of pseudo-terminals, harnex or JSON. A
// Screen is used from one thread at a time; it holds no lock. Feeding never
// fails and never grows memory beyond what the screen's size and a bounded
// history of rows that scrolled off the top need: invalid
// UTF-8, lone escape bytes and an escape sequence cut off at the end of a
// feed are all taken as a terminal takes them (the rest of a cut sequence may
// come in the next feed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace term_screen {

// The smallest and largest sizes a Screen takes; others are clamped.
inline constexpr std::uint16_t min_columns = 2;
inline constexpr std::uint16_t min_rows = 2;
inline constexpr std::uint16_t max_columns = 500;
inline constexpr std::uint16_t max_rows = 200;

// The modes a program may switch on that change what it expects of keys and
// paste, and what a person sees.
struct ScreenModes {
  bool cursor_visible = true;             // DECTCEM
  bool alternate_screen = false;          // 1049 / 1047 / 47
  bool application_cursor_keys = false;   // DECCKM
  bool application_keypad = false;        // DECKPAM / DECKPNM
  bool bracketed_paste = false;           // 2004
  friend bool operator==(const ScreenModes&, const ScreenModes&) = default;
};

// A cell's colour: the terminal's default, an entry of the 256-colour
// palette (0 to 15 are the basic and bright colours), or 24-bit RGB.
struct Colour {
  enum class Kind : std::uint8_t { Default, Palette, Rgb };
  Kind kind = Kind::Default;
  std::uint8_t index = 0;  // Palette
  std::uint8_t red = 0;    // Rgb
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  friend bool operator==(const Colour&, const Colour&) = default;
};

// A cell's attributes, as the program set them (reverse is not applied to
// the colours), as bits.
enum StyleAttribute : std::uint8_t {
  Bold = 1,
  Dim = 2,
  Italic = 4,
  Underline = 8,  // any kind
  Blink = 16,
  Reverse = 32,
  Invisible = 64,
  Strikethrough = 128,
};

// A run of cells of one row that share one style other than the default
// (no attribute, both colours default). Cells a program erased keep the
// background colour it had set, as a terminal shows them.
struct StyleRun {
  std::uint16_t column = 0;
  std::uint16_t length = 0;
  std::uint8_t attributes = 0;  // StyleAttribute bits
  Colour foreground;
  Colour background;
  friend bool operator==(const StyleRun&, const StyleRun&) = default;
};

// What the screen shows now.
struct ScreenContents {
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;
  std::uint16_t cursor_row = 0;     // 0-based, < rows
  std::uint16_t cursor_column = 0;  // 0-based, < columns
  ScreenModes modes;
  // Exactly `rows` strings: each row's text in UTF-8, a wide character once,
  // combining marks kept after their base, trailing blanks removed.
  std::vector<std::string> lines;
  // The number of the screen's top row (on the alternate screen, of the
  // normal screen's top row), and of the oldest row still kept in the
  // history (top_row less the rows kept).
  std::uint64_t top_row = 0;
  std::uint64_t oldest_row = 0;
  // Indexes into `lines` of the rows whose text runs on into the next row
  // (the program wrote past the last column), in increasing order.
  std::vector<std::uint16_t> wrapped;
  // Only from contents(true): one vector per row, its runs of non-default
  // style in increasing columns, over the cells of the row's text (none
  // past its trimmed end).
  std::vector<std::vector<StyleRun>> styles;
};

// Rows read back from the history and the normal screen.
struct HistoryRows {
  std::uint64_t first_row = 0;   // the number of lines[0]
  std::uint64_t oldest_row = 0;  // the oldest row still kept
  std::uint64_t top_row = 0;     // the normal screen's top row
  // Each row's text, as ScreenContents::lines.
  std::vector<std::string> lines;
  // Indexes into `lines` of the rows that run on into the next one.
  std::vector<std::uint16_t> wrapped;
  // Rows that left the history to keep it within its bound, since the
  // session began (rows 0 to oldest_row - 1 and those a rewrap joined).
  std::uint64_t given_up_rows = 0;
};

// Rows of history a Screen keeps unless told otherwise, and the most it
// takes (a row of history costs its text and its style runs, not its
// width: a full history of 10,000 rows of 200 columns of text takes about
// 5 MB at most).
inline constexpr std::size_t default_history_rows = 10000;
inline constexpr std::size_t max_history_rows = 1000000;

// A 64-bit FNV-1a hash of `lines` joined by '\n' (no newline after the
// last), so that equal screens hash equal whatever produced them.
std::uint64_t screen_text_hash(const std::vector<std::string>& lines);

// 16 lower-case hexadecimal digits.
std::string hash_hex(std::uint64_t hash);

class Screen {
 public:
  // `history_limit` rows of history at most (clamped to max_history_rows;
  // 0 keeps none).
  Screen(std::uint16_t columns, std::uint16_t rows, std::size_t history_limit = default_history_rows);
  Screen(Screen&&) noexcept;
  Screen& operator=(Screen&&) noexcept;
  ~Screen();

  // Interprets `bytes` as the program's output.
  void feed(std::string_view bytes);
  // New size, clamped to the limits above, as tmux takes it. On the
  // normal screen a new width rewraps the history and the screen: lines
  // that wrapped at the last column join and wrap again at the new width,
  // the last rows of text fill the screen (those above go to the history),
  // and the cursor keeps its place in its line. The rows are then numbered
  // anew from the oldest kept row, whose number stays: a row's number
  // before a rewrap may name another row after it (top_row grows or shrinks
  // by as many rows as the rewrapped text gained or lost; rows pushed past
  // the history's bound are given up). The alternate screen's rows are
  // cut or padded instead. A shorter screen then loses rows below the
  // cursor first, from the bottom, then rows at the top (into the history);
  // a taller one takes rows back from the history before adding blank rows.
  void resize(std::uint16_t columns, std::uint16_t rows);

  // The screen as shown; with `with_styles`, the style runs of each row.
  ScreenContents contents(bool with_styles = false) const;
  ScreenModes modes() const;

  // Kept rows (the history, then the normal screen's rows) from row
  // `first` on, at most `count` of them: from the oldest kept row when
  // `first` is older; none when it is past the normal screen's last row.
  // At most max_history_read rows (`wrapped` indexes are 16-bit).
  HistoryRows history(std::uint64_t first, std::size_t count) const;
  static constexpr std::size_t max_history_read = 65535;
  std::size_t history_limit() const;

  // The bytes the terminal would have sent back to the program for the
  // queries fed so far (device status and cursor position reports, primary
  // and secondary device attributes, and whatever else the library answers),
  // oldest first; taking them empties the store. Bounded: at most
  // max_pending_reply_bytes are kept, older answers are dropped first.
  std::string take_replies();
  static constexpr std::size_t max_pending_reply_bytes = 65536;

  // Adds `bytes` to a store of answers kept as take_replies() keeps them:
  // at most max_pending_reply_bytes, the oldest dropped first. For a caller
  // that hands answers on in batches.
  static void keep_replies(std::string& store, std::string_view bytes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace term_screen
