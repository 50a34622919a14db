// The terminal model: bytes a program printed go in, what a person would see
// comes out (rows of text, the cursor, the modes the program switched on),
// together with the bytes a terminal sends back when the program asks it
// something (cursor position, device attributes).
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
};

// A 64-bit FNV-1a hash of `lines` joined by '\n' (no newline after the
// last), so that equal screens hash equal whatever produced them.
std::uint64_t screen_text_hash(const std::vector<std::string>& lines);

// 16 lower-case hexadecimal digits.
std::string hash_hex(std::uint64_t hash);

class Screen {
 public:
  Screen(std::uint16_t columns, std::uint16_t rows);
  Screen(Screen&&) noexcept;
  Screen& operator=(Screen&&) noexcept;
  ~Screen();

  // Interprets `bytes` as the program's output.
  void feed(std::string_view bytes);
  // New size, clamped to the limits above, as tmux takes it. On the
  // primary screen a new width rewraps the text: lines that wrapped at the
  // last column join and wrap again at the new width, the last rows of text
  // fill the screen (those above go to a history of up to 200 rows), and
  // the cursor keeps its place in its line. The alternate screen's rows are
  // cut or padded instead. A shorter screen then loses rows below the
  // cursor first, from the bottom, then rows at the top (into the history);
  // a taller one takes rows back from the history before adding blank rows.
  void resize(std::uint16_t columns, std::uint16_t rows);

  ScreenContents contents() const;
  ScreenModes modes() const;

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
