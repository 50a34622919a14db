/*
 * Turns attach client messages into bytes and back, parses the ATTACH request line, and renders a
 * screen snapshot as terminal output. The encoders write a type byte followed by big-endian
 * fields. AttachMessageReader buffers the stream across reads and yields only whole messages,
 * clamping each window size with clamp_attach_window, the same clamp parse_attach_line applies to
 * the request's size. draw_screen walks each row's UTF-8 text one code point at a time and counts
 * cells, so that style runs, which are given in cells, start and end at the right characters.
 */
#include "channels/attach_protocol.h"

#include <algorithm>

#include "session/request_line.h"

namespace harnex {

namespace {

constexpr char keystrokes_type = 'k';
constexpr char window_type = 'w';
constexpr char detach_type = 'd';

// High byte first: 300 becomes 0x01 then 0x2c.
void put_u16(std::string& out, std::uint16_t value) {
  out += static_cast<char>(value >> 8);
  out += static_cast<char>(value & 0xff);
}

// Needs at least two bytes; feed checks the size before each call.
std::uint16_t get_u16(std::string_view bytes) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[0]) << 8) |
                                    static_cast<unsigned char>(bytes[1]));
}

}  // namespace

std::string encode_attach_keystrokes(std::string_view bytes) {
  std::string out(1, keystrokes_type);
  // The length has only two bytes, so callers keep the payload within 1 to 4096, as the reader
  // demands.
  put_u16(out, static_cast<std::uint16_t>(bytes.size()));
  out += bytes;
  return out;
}

std::string encode_attach_window(std::uint16_t columns, std::uint16_t rows) {
  std::string out(1, window_type);
  put_u16(out, columns);
  put_u16(out, rows);
  return out;
}

std::string encode_attach_detach() { return std::string(1, detach_type); }

// Parses from the start of what is pending, consuming only whole messages. A partial message stays
// for the next call. On false, the messages already appended to `out` remain there.
bool AttachMessageReader::feed(std::string_view bytes, std::vector<AttachMessage>& out) {
  pending_ += bytes;
  std::size_t at = 0;
  for (;;) {
    const std::string_view rest = std::string_view(pending_).substr(at);
    if (rest.empty()) break;
    if (rest[0] == detach_type) {
      out.emplace_back(AttachDetach{});
      at += 1;
    } else if (rest[0] == window_type) {
      // A window message is 5 bytes: the type, then two 2-byte fields. With fewer, the reader
      // waits for more. For example, 'w',0x00,0x50,0x00,0x18 gives 80x24.
      if (rest.size() < 5) break;
      out.emplace_back(clamp_attach_window(get_u16(rest.substr(1)), get_u16(rest.substr(3))));
      at += 5;
    } else if (rest[0] == keystrokes_type) {
      if (rest.size() < 3) break;
      const std::size_t length = get_u16(rest.substr(1));
      // The length is judged as soon as its header arrives, so a bad length fails without waiting
      // for a payload that may never come.
      if (length == 0 || length > max_attach_keystroke_bytes) return false;
      if (rest.size() < 3 + length) break;
      out.emplace_back(AttachKeystrokes{std::string(rest.substr(3, length))});
      at += 3 + length;
    } else {
      return false;
    }
  }
  // The consumed prefix is dropped once, after the loop, leaving any partial tail at the front.
  pending_.erase(0, at);
  return true;
}

// The uint32 range lets out-of-range input clamp instead of wrapping. A 1000x1000 window becomes
// 500x200, and 1x1 becomes 2x2.
AttachWindow clamp_attach_window(std::uint32_t columns, std::uint32_t rows) {
  return AttachWindow{
      static_cast<std::uint16_t>(std::clamp<std::uint32_t>(columns, min_attach_dimension, max_attach_columns)),
      static_cast<std::uint16_t>(std::clamp<std::uint32_t>(rows, min_attach_dimension, max_attach_rows))};
}

namespace {

// At most 5 digits keeps the value below 100000, so it cannot overflow. Leading zeros pass
// ("00080" is 80), and "0" is refused.
std::optional<std::uint32_t> parse_dimension(std::string_view word) {
  if (word.empty() || word.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return value;
}

}  // namespace

std::optional<pty_core::Result<AttachWindow, AttachParseError>> parse_attach_line(
    std::string_view line) {
  // Only one trailing line feed is dropped; anything else stays in the words.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  // A cheap test: a line without the word is some other request, so nothing is returned.
  if (line.find(attach_word) == std::string_view::npos) return std::nullopt;
  const auto words = split_request_line(line);
  // The first word must equal the word exactly; otherwise the line belongs to another request.
  if (!words || words->kept.empty() || words->kept.front().text != attach_word) return std::nullopt;
  const auto invalid = pty_core::fail(AttachParseError::Invalid);
  // From here on the line is an attach request, so a wrong word count, such as "ATTACH 80", is an
  // error rather than nothing.
  if (words->count != 3) return invalid;
  const auto columns = parse_dimension(words->kept[1].text);
  const auto rows = parse_dimension(words->kept[2].text);
  // A word that split_request_line marks as truncated is refused even when its kept text parses.
  if (!columns || !rows || words->kept[1].truncated() || words->kept[2].truncated()) return invalid;
  // "ATTACH 1000 1\n" gives 500x2.
  return pty_core::Result<AttachWindow, AttachParseError>(clamp_attach_window(*columns, *rows));
}

namespace {

// Cells a code point takes: 0 for combining marks, 2 for the wide ranges,
// 1 otherwise. Only where styles start depends on it.
unsigned cell_width(char32_t c) {
  if ((c >= 0x0300 && c <= 0x036f) || (c >= 0x200b && c <= 0x200f) ||
      (c >= 0x20d0 && c <= 0x20ff) || (c >= 0xfe00 && c <= 0xfe0f)) {
    return 0;
  }
  if ((c >= 0x1100 && c <= 0x115f) || (c >= 0x2e80 && c <= 0xa4cf) ||
      (c >= 0xac00 && c <= 0xd7a3) || (c >= 0xf900 && c <= 0xfaff) ||
      (c >= 0xfe30 && c <= 0xfe4f) || (c >= 0xff00 && c <= 0xff60) ||
      (c >= 0xffe0 && c <= 0xffe6) || (c >= 0x1f300 && c <= 0x1f64f) ||
      (c >= 0x1f900 && c <= 0x1f9ff) || (c >= 0x20000 && c <= 0x3fffd)) {
    return 2;
  }
  return 1;
}

// The code point starting at `text[at]` and its length in bytes (the text
// is valid UTF-8: the model wrote it).
std::pair<char32_t, std::size_t> next_code_point(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  // The lead byte gives the length. The length is capped at the bytes left, so a sequence cut
  // short at the end never reads past the text.
  std::size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
  length = std::min(length, text.size() - at);
  // The lead's payload bits: the mask is 0x1f for 2 bytes, 0x0f for 3 and 0x07 for 4. For C3 A9, c
  // = (0x03 << 6) | 0x29 = 0xe9.
  char32_t c = length == 1 ? lead : lead & (0x3f >> (length - 1));
  for (std::size_t i = 1; i < length; ++i) {
    c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3f);
  }
  return {c, length};
}

// A base of 30 gives 38 (foreground) and 40 gives 48 (background), written as ";38;5;n" or
// ";38;2;r;g;b". Any other kind adds nothing, so the colour stays at the default after the reset.
void add_colour(std::string& sgr, const term_screen::Colour& colour, int base) {
  using Kind = term_screen::Colour::Kind;
  if (colour.kind == Kind::Palette) {
    sgr += ';' + std::to_string(base + 8) + ";5;" + std::to_string(colour.index);
  } else if (colour.kind == Kind::Rgb) {
    sgr += ';' + std::to_string(base + 8) + ";2;" + std::to_string(colour.red) + ';' +
           std::to_string(colour.green) + ';' + std::to_string(colour.blue);
  }
}

// SGR that sets `run`'s style from the default.
std::string style_sgr(const term_screen::StyleRun& run) {
  // Starting from 0 resets everything first, so a bold run with palette foreground 1 gives
  // "\x1b[0;1;38;5;1m".
  std::string sgr = "\x1b[0";
  static constexpr std::pair<std::uint8_t, const char*> attributes[] = {
      {term_screen::Bold, ";1"},      {term_screen::Dim, ";2"},     {term_screen::Italic, ";3"},
      {term_screen::Underline, ";4"}, {term_screen::Blink, ";5"},   {term_screen::Reverse, ";7"},
      {term_screen::Invisible, ";8"}, {term_screen::Strikethrough, ";9"}};
  for (const auto& [bit, code] : attributes) {
    if (run.attributes & bit) sgr += code;
  }
  add_colour(sgr, run.foreground, 30);
  add_colour(sgr, run.background, 40);
  return sgr + 'm';
}

}  // namespace

std::string draw_screen(const term_screen::ScreenContents& contents) {
  // Resets the style, homes the cursor and clears the screen before any row is drawn.
  std::string out = "\x1b[0m\x1b[H\x1b[2J";
  for (std::size_t row = 0; row < contents.lines.size(); ++row) {
    out += "\x1b[" + std::to_string(row + 1) + ";1H";
    const std::string_view text = contents.lines[row];
    // A row with no style entry is drawn with an empty run list.
    const std::vector<term_screen::StyleRun> none;
    const auto& runs = row < contents.styles.size() ? contents.styles[row] : none;
    std::size_t next_run = 0;
    bool styled = false;
    unsigned column = 0;
    // Each run's start and end, in cells; a run may cover blanks past the text.
    for (std::size_t at = 0; at < text.size();) {
      const auto [c, length] = next_code_point(text, at);
      const unsigned width = cell_width(c);
      // Zero-width code points never switch styles, so they keep the style of the character before
      // them.
      if (width > 0) {
        // A run covers cells [column, column + length). Reaching its end resets the style before
        // the next visible character.
        if (styled && next_run > 0 &&
            column >= static_cast<unsigned>(runs[next_run - 1].column) + runs[next_run - 1].length) {
          out += "\x1b[0m";
          styled = false;
        }
        // Runs are taken in vector order, at most one started per visible character.
        if (next_run < runs.size() && column >= runs[next_run].column) {
          out += style_sgr(runs[next_run]);
          styled = true;
          ++next_run;
        }
      }
      out.append(text.substr(at, length));
      at += length;
      column += width;
    }
    // Styled blanks after the text (a coloured background, say).
    if (styled) {
      // Pads with spaces to the end of the last run started. With text 5 cells wide and a run at
      // column 3 of length 10, that is 8 spaces.
      const auto& last = runs[next_run - 1];
      const unsigned end = static_cast<unsigned>(last.column) + last.length;
      if (end > column) out.append(end - column, ' ');
      column = std::max(column, end);
    }
    // Runs that begin past the text. Those ending at or before the current column are skipped, and
    // the others are drawn as styled spaces at their own position.
    for (; next_run < runs.size(); ++next_run) {
      if (runs[next_run].column + runs[next_run].length <= column) continue;
      const unsigned start = std::max<unsigned>(column, runs[next_run].column);
      out += "\x1b[" + std::to_string(row + 1) + ';' + std::to_string(start + 1) + 'H';
      out += style_sgr(runs[next_run]);
      out.append(runs[next_run].column + runs[next_run].length - start, ' ');
      column = runs[next_run].column + runs[next_run].length;
      styled = true;
    }
    // Resets at the row's end so a style never carries into the next row.
    if (styled) out += "\x1b[0m";
  }
  // The cursor fields count from 0, while the escape counts from 1.
  out += "\x1b[" + std::to_string(contents.cursor_row + 1) + ';' +
         std::to_string(contents.cursor_column + 1) + 'H';
  // DEC private mode 25 shows or hides the cursor.
  out += contents.modes.cursor_visible ? "\x1b[?25h" : "\x1b[?25l";
  return out;
}

}  // namespace harnex
