// The terminal model on libvterm's state layer: it parses the bytes and
// keeps the cursor, modes, margins and tab stops; its drawing calls land in
// two CellGrids (primary and alternate screen) of our own, which scroll by
// moving row numbers. (libvterm's own screen layer copies every cell of the
// region on each line feed: 0.4 MB/s at 500x200.) The primary grid keeps a
// bounded history of the rows that scroll off its top, which a reader pages
// through and a resize rewraps, so memory is the two grids, that history
// and a bounded table of styles whatever is fed. Every byte passes an
// InputFilter first, which keeps from libvterm what it mishandles. Each
// cell's style comes from libvterm's pen, with the two attributes it does
// not keep (dim, invisible) from the filter.
// libvterm 0.1.4 does not say which rows wrapped: a glyph at the start of
// the row below one that reached the last column, with no cursor move in
// between, is a wrap. The modes libvterm keeps to
// itself (cursor keys, keypad, bracketed paste) are read by asking its
// keyboard layer what it would send, which follows the modes its parser set.
#include "term_screen/screen.h"

#include <vterm.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "cell_grid.h"
#include "input_filter.h"
#include "private_modes.h"
#include "style_table.h"

namespace term_screen {
namespace {

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

// The length of the sequence that a lead byte starts, 0 for a byte that
// starts no valid sequence (libvterm shows those at once).
std::size_t sequence_length(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b >= 0xc2 && b <= 0xdf) return 2;
  if (b >= 0xe0 && b <= 0xef) return 3;
  if (b >= 0xf0 && b <= 0xf4) return 4;
  return 0;
}

std::uint16_t clamp_size(std::uint16_t value, std::uint16_t low, std::uint16_t high) {
  return std::clamp(value, low, high);
}

// libvterm 0.1.4 indexes its per-row and per-column arrays with the cursor
// without checking it, and some input leaves the cursor off the screen for a
// while: a cursor saved before the screen shrank and restored after, or
// certain malformed UTF-8 (column -1). Every block it allocates gets guard
// space on both sides, zeroed, larger than any such stray index can reach
// (rows and columns are at most 500, and the arrays hold a byte per row and
// a bit per column), so those accesses stay in memory that it owns.
constexpr std::size_t guard_bytes = 4096;

void* guarded_malloc(std::size_t size, void* /*allocdata*/) {
  auto* block = static_cast<unsigned char*>(std::calloc(1, size + 2 * guard_bytes));
  return block == nullptr ? nullptr : block + guard_bytes;
}

void guarded_free(void* pointer, void* /*allocdata*/) {
  if (pointer != nullptr) std::free(static_cast<unsigned char*>(pointer) - guard_bytes);
}

}  // namespace

struct Screen::Impl {
  // libvterm keeps a pointer to this until vterm_free, which runs first in
  // the destructor.
  VTermAllocatorFunctions allocator{&guarded_malloc, &guarded_free};
  VTerm* vt = nullptr;
  VTermState* state = nullptr;
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;
  CellGrid primary;
  // Made when a program first switches to it.
  std::optional<CellGrid> alternate;
  bool cursor_visible = true;
  bool alternate_screen = false;
  // While probing the keyboard layer for modes, its output lands here
  // instead of in the replies.
  bool probing = false;
  std::string probe;
  std::string replies;
  InputFilter filter;
  PrivateModeScanner private_modes;
  // The start of a UTF-8 sequence that the last feed cut off, held until
  // the rest comes: libvterm 0.1.4 shows U+FFFD for a character split
  // across two writes when text precedes it in the first.
  std::array<char, 4> held{};
  std::size_t held_size = 0;
  // The last glyph reached (or came within a cell of) the last column, and
  // the cursor has not moved since but as the glyph moved it: a glyph at
  // the start of the next row is then a wrap.
  struct WrapWatch {
    bool armed = false;
    bool pending = false;  // the glyph filled the last column: a wrap is pending
    int row = 0;
    int column = 0;  // where the glyph left the cursor
    int end = 0;     // the column after the glyph
  };
  WrapWatch wrap;

  // The pen as libvterm reports it, with the filter's Dim and Invisible;
  // its index in the style table, and that of the blank cells it erases
  // (its background alone), looked up again only when it changed.
  StyleTable styles;
  Style pen;
  bool pen_changed = true;
  // The next write is the first of a feed, and whether that feed began in
  // text (see write()).
  bool first_write_of_feed = false;
  bool feed_starts_in_text = true;
  std::uint8_t filter_attributes = 0;
  std::uint16_t pen_index = 0;
  std::uint16_t erase_index = 0;

  Impl(std::uint16_t cols, std::uint16_t rws, std::size_t history_limit)
      : columns(cols), rows(rws), primary(rws, cols, true, history_limit) {
    vt = vterm_new_with_allocator(rows, columns, &allocator, nullptr);
    assert(vt != nullptr);
    vterm_set_utf8(vt, 1);
    vterm_output_set_callback(vt, &Impl::on_output, this);
    state = vterm_obtain_state(vt);
    vterm_state_set_callbacks(state, &state_callbacks, this);
    vterm_state_reset(state, 1);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() { vterm_free(vt); }

  CellGrid& grid() { return alternate_screen ? *alternate : primary; }
  const CellGrid& grid() const { return alternate_screen ? *alternate : primary; }

  static Impl& self(void* user) { return *static_cast<Impl*>(user); }

  static void on_output(const char* bytes, size_t len, void* user) {
    Impl& impl = self(user);
    if (impl.probing) {
      impl.probe.append(bytes, len);
      return;
    }
    Screen::keep_replies(impl.replies, std::string_view(bytes, len));
  }

  // A glyph in the pen's style. A changed pen is looked up first, on a
  // path of its own, so the glyph's path calls nothing.
  static int on_putglyph(VTermGlyphInfo* info, VTermPos pos, void* user) {
    if (self(user).pen_changed) return on_putglyph_in_new_pen(info, pos, user);
    return put_glyph(info, pos, user);
  }
  [[gnu::noinline]] static int on_putglyph_in_new_pen(VTermGlyphInfo* info, VTermPos pos, void* user) {
    self(user).look_up_pen();
    return put_glyph(info, pos, user);
  }
  static int put_glyph(VTermGlyphInfo* info, VTermPos pos, void* user) {
    Impl& impl = self(user);
    CellGrid& grid = impl.grid();
    if (impl.wrap.armed && pos.col == 0 && pos.row == impl.wrap.row + 1) grid.set_wrapped(impl.wrap.row, impl.wrap.end);
    grid.put(pos.row, pos.col, info->chars, info->width, impl.pen_index);
    const int end = pos.col + info->width;
    impl.wrap.armed = end >= grid.columns() - 1;
    if (impl.wrap.armed) {
      impl.wrap.pending = end >= grid.columns();
      impl.wrap.row = pos.row;
      impl.wrap.column = impl.wrap.pending ? pos.col : end;
      impl.wrap.end = end;
    }
    return 1;
  }

  static int on_movecursor(VTermPos pos, VTermPos /*oldpos*/, int /*visible*/, void* user) {
    Impl& impl = self(user);
    if (pos.row != impl.wrap.row || pos.col != impl.wrap.column) impl.wrap.armed = false;
    return 1;
  }

  static int on_scrollrect(VTermRect rect, int downward, int rightward, void* user) {
    Impl& impl = self(user);
    CellGrid& grid = impl.grid();
    // Anything but a full-width vertical scroll comes back as moverect and
    // erase calls.
    if (rightward != 0 || rect.start_col != 0 || rect.end_col != grid.columns()) {
      impl.wrap.armed = false;
      return 0;
    }
    // The row that the wrap would continue moves with the text.
    if (impl.wrap.armed && impl.wrap.row >= rect.start_row && impl.wrap.row < rect.end_row) {
      impl.wrap.row -= downward;
      impl.wrap.armed = impl.wrap.row >= rect.start_row;
    }
    grid.scroll_rows(rect.start_row, rect.end_row, downward, impl.erase_style());
    return 1;
  }

  static int on_moverect(VTermRect dest, VTermRect src, void* user) {
    self(user).grid().move(dest.start_row, dest.start_col, src.start_row, src.start_col,
                           src.end_row - src.start_row, src.end_col - src.start_col);
    return 1;
  }

  static int on_erase(VTermRect rect, int /*selective*/, void* user) {
    Impl& impl = self(user);
    impl.grid().erase(rect.start_row, rect.end_row, rect.start_col, rect.end_col, impl.erase_style());
    return 1;
  }

  static Colour colour_of(const VTermColor& c, bool foreground) {
    if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return Colour{};
    if (VTERM_COLOR_IS_INDEXED(&c)) return Colour{Colour::Kind::Palette, c.indexed.idx, 0, 0, 0};
    return Colour{Colour::Kind::Rgb, 0, c.rgb.red, c.rgb.green, c.rgb.blue};
  }

  static int on_initpen(void* user) {
    Impl& impl = self(user);
    impl.pen = Style{};
    impl.pen_changed = true;
    return 1;
  }

  static int on_setpenattr(VTermAttr attr, VTermValue* value, void* user) {
    Impl& impl = self(user);
    const auto set = [&](std::uint8_t bit, bool on) {
      impl.pen.attributes = static_cast<std::uint8_t>(on ? impl.pen.attributes | bit : impl.pen.attributes & ~bit);
    };
    switch (attr) {
      case VTERM_ATTR_BOLD:
        set(Bold, value->boolean != 0);
        break;
      case VTERM_ATTR_UNDERLINE:
        set(Underline, value->number != 0);
        break;
      case VTERM_ATTR_ITALIC:
        set(Italic, value->boolean != 0);
        break;
      case VTERM_ATTR_BLINK:
        set(Blink, value->boolean != 0);
        break;
      case VTERM_ATTR_REVERSE:
        set(Reverse, value->boolean != 0);
        break;
      case VTERM_ATTR_STRIKE:
        set(Strikethrough, value->boolean != 0);
        break;
      case VTERM_ATTR_FOREGROUND:
        impl.pen.foreground = colour_of(value->color, true);
        break;
      case VTERM_ATTR_BACKGROUND:
        impl.pen.background = colour_of(value->color, false);
        break;
      default:  // fonts are not shown
        return 1;
    }
    impl.pen_changed = true;
    return 1;
  }

  // The style indexes of the pen and of what it erases. (The filter's
  // attributes change only between the pieces it passes on: feed_kept()
  // notes a change.)
  void update_pen() {
    if (pen_changed) look_up_pen();
  }
  // Out of line, so the glyph callback stays small.
  [[gnu::cold, gnu::noinline]] void look_up_pen() {
    const std::uint8_t from_filter = filter.attributes();
    pen_changed = false;
    filter_attributes = from_filter;
    Style style = pen;
    style.attributes = static_cast<std::uint8_t>((pen.attributes & ~(Dim | Invisible)) | from_filter);
    pen_index = style_index(style);
    erase_index = style_index(Style{0, Colour{}, pen.background});
  }
  std::uint16_t erase_style() {
    update_pen();
    return erase_index;
  }

  std::uint16_t style_index(const Style& style) {
    auto index = styles.find_or_add(style);
    if (!index) {
      // Full: keep only the styles still in use, then try again; a style
      // that still finds no room shows as the default.
      std::vector<bool> used(styles.size(), false);
      const auto use = [&](std::uint16_t i) { used[i] = true; };
      primary.each_style(use);
      if (alternate) alternate->each_style(use);
      used[pen_index] = used[erase_index] = true;
      const std::vector<std::uint16_t> renumbered = styles.renumbered(used);
      primary.renumber_styles(renumbered);
      if (alternate) alternate->renumber_styles(renumbered);
      pen_index = renumbered[pen_index];
      erase_index = renumbered[erase_index];
      index = styles.find_or_add(style);
    }
    return index.value_or(0);
  }

  // The style runs of a row's text.
  std::vector<StyleRun> style_runs(const CellGrid& grid, int row) const {
    std::vector<StyleRun> runs;
    const Cell* cells = grid.cells(row);
    const int end = grid.text_cells(row);
    for (int c = 0; c < end;) {
      const std::uint16_t index = cells[c].style;
      int next = c + 1;
      while (next < end && cells[next].style == index) ++next;
      if (index != 0) {
        const Style& style = styles.at(index);
        runs.push_back(StyleRun{static_cast<std::uint16_t>(c), static_cast<std::uint16_t>(next - c), style.attributes,
                                style.foreground, style.background});
      }
      c = next;
    }
    return runs;
  }

  static int on_settermprop(VTermProp prop, VTermValue* value, void* user) {
    Impl& impl = self(user);
    if (prop == VTERM_PROP_CURSORVISIBLE) impl.cursor_visible = value->boolean != 0;
    // libvterm erases the alternate screen itself when a program enters it.
    if (prop == VTERM_PROP_ALTSCREEN) {
      impl.wrap.armed = false;
      impl.alternate_screen = value->boolean != 0;
      if (impl.alternate_screen && !impl.alternate) impl.alternate.emplace(impl.rows, impl.columns);
    }
    return 1;
  }

  static int on_resize(int new_rows, int new_columns, VTermPos* delta, void* user) {
    Impl& impl = self(user);
    const VTermPos old = impl.cursor_position();
    const bool pending = impl.wrap.armed && impl.wrap.pending && old.row == impl.wrap.row && old.col == impl.wrap.column;
    CellGrid::Cursor cursor{old.row, pending ? impl.wrap.end : old.col, pending};
    impl.grid().resize(new_rows, new_columns, cursor);
    // The screen not shown has no cursor of its own here: its text keeps to
    // the bottom.
    CellGrid* hidden = impl.alternate_screen ? &impl.primary : (impl.alternate ? &*impl.alternate : nullptr);
    if (hidden != nullptr) {
      CellGrid::Cursor bottom{hidden->rows() - 1, 0, false};
      hidden->resize(new_rows, new_columns, bottom);
    }
    // libvterm moves a cursor with a wrap pending one column on when the
    // screen gets wider, then adds the delta.
    const int column = old.col + (pending && old.col < new_columns - 1 ? 1 : 0);
    delta->row = cursor.row - old.row;
    delta->col = cursor.column - column;
    impl.wrap.armed = false;
    return 1;
  }

  static constexpr VTermStateCallbacks state_callbacks = {
      &on_putglyph,     // putglyph
      &on_movecursor,   // movecursor: only to tell wraps apart
      &on_scrollrect,   // scrollrect
      &on_moverect,     // moverect
      &on_erase,        // erase
      &on_initpen,      // initpen
      &on_setpenattr,   // setpenattr
      &on_settermprop,  // settermprop
      nullptr,          // bell
      &on_resize,       // resize
      nullptr,          // setlineinfo: double-width lines are shown single
  };

  // Whether the keyboard layer sends `expected` for `send`, without what it
  // sends reaching the replies.
  template <typename Send>
  bool keyboard_sends(std::string_view expected, Send send) {
    probing = true;
    probe.clear();
    send();
    probing = false;
    return probe == expected;
  }

  ScreenModes modes() {
    ScreenModes m;
    m.cursor_visible = cursor_visible;
    m.alternate_screen = alternate_screen;
    m.application_cursor_keys =
        keyboard_sends("\x1bOA", [&] { vterm_keyboard_key(vt, VTERM_KEY_UP, VTERM_MOD_NONE); });
    m.application_keypad =
        keyboard_sends("\x1bOp", [&] { vterm_keyboard_key(vt, VTERM_KEY_KP_0, VTERM_MOD_NONE); });
    m.bracketed_paste = !keyboard_sends("", [&] { vterm_keyboard_start_paste(vt); });
    // Ending the paste sends its closing bytes only in bracketed paste mode.
    keyboard_sends("", [&] { vterm_keyboard_end_paste(vt); });
    return m;
  }

  // Hands libvterm what the filter kept, in pieces it takes whole.
  void feed_kept(std::string_view bytes);
  // Hands libvterm whole bytes, with the modes it would take only in part.
  void write(std::string_view bytes);

  // Mode 7, as the program last set it.
  bool autowrap = true;

  // The scrolling margins as last set (rows, the bottom one included; -1
  // for the last row), kept here because libvterm does not tell them.
  int margin_top = 0;
  int margin_bottom = -1;
  int bottom_margin() const { return margin_bottom < 0 ? rows - 1 : std::min<int>(margin_bottom, rows - 1); }
  bool has_margins() const { return margin_top != 0 || bottom_margin() != rows - 1; }

  // No margins, the cursor where it was (the reset homes it, so it goes
  // back; outside origin mode, which the reset of the margins leaves
  // meaning the whole screen, so the move is absolute).
  void end_margins() {
    margin_top = 0;
    margin_bottom = -1;
    const VTermPos cursor = cursor_position();
    const std::string reset = "\x1b[r" + cursor_to(cursor);
    vterm_input_write(vt, reset.data(), reset.size());
  }

  static std::string cursor_to(VTermPos cursor) {
    return "\x1b[" + std::to_string(cursor.row + 1) + ";" + std::to_string(cursor.col + 1) + "H";
  }

  // Margins that fit (see margins_fit), as libvterm takes them too.
  void set_margins(const PrivateModeSequence& s) {
    margin_top = margin_row(s.top_margin);
    margin_bottom = s.bottom_given ? margin_row(s.bottom_margin) : -1;
  }

  // Cursor up, down, next and previous line, insert and delete lines, with
  // margins set, as tmux does them: a cursor at or below the top margin
  // stops there going up, one at or above the bottom margin stops there
  // going down; lines are inserted and deleted within the margins when the
  // cursor is between them, in the whole screen when it is not.
  void vertical(char final_byte, std::uint32_t count) {
    const VTermPos cursor = cursor_position();
    const int row = std::clamp(cursor.row, 0, rows - 1);
    const int top = margin_top;
    const int bottom = bottom_margin();
    const auto send = [&](const std::string& bytes) { vterm_input_write(vt, bytes.data(), bytes.size()); };
    const auto moved = [&](int room, bool to_first_column) {
      const auto by = std::min<std::uint32_t>(count, static_cast<std::uint32_t>(std::max(room, 0)));
      if (by > 0) {
        send("\x1b[" + std::to_string(by) + final_byte);
      } else if (to_first_column) {
        send("\r");
      }
    };
    switch (final_byte) {
      case 'A':
      case 'F':
        moved(row >= top ? row - top : row, final_byte == 'F');
        break;
      case 'B':
      case 'E':
        moved(row <= bottom ? bottom - row : rows - 1 - row, final_byte == 'E');
        break;
      default: {  // L, M
        const std::string lines = "\x1b[" + std::to_string(std::min<std::uint32_t>(count, rows)) + final_byte;
        if (row >= top && row <= bottom) {
          send(lines);
        } else {
          in_whole_screen(lines);
        }
        break;
      }
    }
  }

  bool cursor_within_margins() const {
    if (!has_margins()) return true;
    const VTermPos cursor = cursor_position();
    return cursor.row >= margin_top && cursor.row <= bottom_margin();
  }

  // Whether the cursor is at the start of a row that the row above ran on
  // into.
  bool at_start_of_continued_row() const {
    const VTermPos cursor = cursor_position();
    return cursor.col == 0 && cursor.row > 0 && cursor.row < rows && grid().wrapped(cursor.row - 1);
  }

  // Does `operation` (a control sequence that libvterm applies only within
  // the margins) on the whole screen, the cursor being outside the margins
  // (so not in origin mode): the margins go, then come back, and the
  // cursor with them.
  void in_whole_screen(const std::string& operation) {
    const VTermPos cursor = cursor_position();
    const std::string back = cursor_to(cursor);
    const std::string bytes = "\x1b[r" + back + operation + "\x1b[" + std::to_string(margin_top + 1) + ";" +
                              std::to_string(bottom_margin() + 1) + "r" + back;
    vterm_input_write(vt, bytes.data(), bytes.size());
  }

  // Whether scrolling margins leave room for scrolling, as tmux reads them
  // (an empty or 0 top is the first row, an empty bottom the last, a 0
  // bottom the first, both cut to the screen); tmux ignores margins that do
  // not.
  bool margins_fit(const PrivateModeSequence& s) const {
    return margin_row(s.top_margin) < (s.bottom_given ? margin_row(s.bottom_margin) : rows - 1);
  }

  // A margin's parameter (1-based, 0 meaning 1) as a row on the screen.
  int margin_row(std::uint32_t parameter) const {
    return std::min(static_cast<int>(std::max<std::uint32_t>(parameter, 1)) - 1, rows - 1);
  }

  VTermPos cursor_position() const {
    VTermPos cursor{};
    vterm_state_get_cursorpos(state, &cursor);
    return cursor;
  }

  // Whether a character filled the last column and the cursor has not
  // moved since: the next character goes on the next row.
  bool wrap_pending() const {
    if (!autowrap || !wrap.armed || !wrap.pending) return false;
    const VTermPos cursor = cursor_position();
    return cursor.row == wrap.row && cursor.col == wrap.column;
  }

  // Joins the combining marks at the start of `bytes` (those libvterm joins
  // within a write) to the character that filled the last column; returns
  // how many bytes they took.
  std::size_t join_leading_marks(std::string_view bytes) {
    std::size_t taken = 0;
    while (taken < bytes.size()) {
      const std::size_t length = sequence_length(bytes[taken]);
      if (length < 2 || taken + length > bytes.size()) break;
      std::uint32_t c = static_cast<unsigned char>(bytes[taken]) & (length == 2 ? 0x1fu : length == 3 ? 0x0fu : 0x07u);
      bool valid = true;
      for (std::size_t k = 1; k < length; ++k) {
        valid = valid && continuation(bytes[taken + k]);
        c = (c << 6) | (static_cast<unsigned char>(bytes[taken + k]) & 0x3fu);
      }
      if (!valid || !is_combining_mark(c)) break;
      grid().add_mark(wrap.row, wrap.column, c);
      taken += length;
    }
    return taken;
  }

  // Prints `character` `count` times, at most up to the end of the row
  // (nothing with a wrap pending), without wrapping: the repeat sequence.
  void repeat(char character, std::uint32_t count) {
    if (character == 0) return;
    if (wrap_pending()) return;
    const VTermPos cursor = cursor_position();
    const int room = grid().columns() - std::clamp(cursor.col, 0, static_cast<int>(grid().columns()));
    const std::string run(std::min<std::size_t>(count, static_cast<std::size_t>(room)), character);
    vterm_input_write(vt, run.data(), run.size());
  }

  // libvterm brings the cursor within the screen (and the margins, in
  // origin mode) at the end of every control sequence it takes; a status
  // request is one that changes nothing, and its answer is dropped.
  void keep_cursor_on_screen() {
    const VTermPos cursor = cursor_position();
    if (cursor.row >= 0 && cursor.row < rows && cursor.col >= 0 && cursor.col < columns) return;
    constexpr std::string_view status_request = "\x1b[5n";
    probing = true;
    vterm_input_write(vt, status_request.data(), status_request.size());
    probing = false;
    probe.clear();
  }
};

Screen::Screen(std::uint16_t columns, std::uint16_t rows, std::size_t history_limit)
    : impl_(std::make_unique<Impl>(clamp_size(columns, min_columns, max_columns), clamp_size(rows, min_rows, max_rows),
                                   std::min(history_limit, max_history_rows))) {}
Screen::Screen(Screen&&) noexcept = default;
Screen& Screen::operator=(Screen&&) noexcept = default;
Screen::~Screen() = default;

namespace {

constexpr std::size_t max_write_bytes = 4096;

// How many bytes at the end of `bytes` are a sequence still missing bytes.
std::size_t incomplete_tail(std::string_view bytes) {
  std::size_t tail = 0;
  while (tail < 3 && tail < bytes.size()) {
    const char c = bytes[bytes.size() - 1 - tail];
    ++tail;
    if (!continuation(c)) return sequence_length(c) > tail ? tail : 0;
  }
  return 0;
}

}  // namespace

void Screen::feed(std::string_view bytes) {
  Impl& impl = *impl_;
  impl.first_write_of_feed = true;
  impl.feed_starts_in_text = impl.filter.in_text();
  impl.filter.filter(
      bytes, [&impl](std::string_view kept) { impl.feed_kept(kept); },
      [&impl](std::string_view answer) { Screen::keep_replies(impl.replies, answer); });
}

void Screen::Impl::feed_kept(std::string_view bytes) {
  Impl& impl = *this;
  if (filter.attributes() != filter_attributes) pen_changed = true;
  if (impl.held_size > 0) {
    const std::size_t needed = sequence_length(impl.held[0]);
    std::size_t taken = 0;
    while (impl.held_size < needed && taken < bytes.size() && continuation(bytes[taken])) {
      impl.held[impl.held_size++] = bytes[taken++];
    }
    bytes.remove_prefix(taken);
    if (impl.held_size < needed && bytes.empty()) return;  // still cut off
    const std::size_t size = std::exchange(impl.held_size, 0);
    impl.write(std::string_view(impl.held.data(), size));
  }
  // libvterm 0.1.4 decodes a run of text into an array on the stack, four
  // bytes per byte of text: a long write would overflow the stack. So it
  // gets pieces of at most max_write_bytes, each cut before a character.
  while (bytes.size() > max_write_bytes) {
    std::size_t cut = max_write_bytes;
    while (cut > max_write_bytes - 3 && continuation(bytes[cut])) --cut;
    if (continuation(bytes[cut])) cut = max_write_bytes;  // not UTF-8 anyway
    impl.write(bytes.substr(0, cut));
    bytes.remove_prefix(cut);
  }
  const std::size_t tail = incomplete_tail(bytes);
  impl.write(bytes.substr(0, bytes.size() - tail));
  for (std::size_t i = bytes.size() - tail; i < bytes.size(); ++i) impl.held[impl.held_size++] = bytes[i];
}

void Screen::Impl::write(std::string_view bytes) {
  std::size_t start = 0;
  // libvterm joins combining marks to the character before them only
  // within one write, or across writes while the cursor stands after that
  // character; at the last column, with a wrap pending, it drops marks that
  // come in a later write. So how the program's output was cut into reads
  // would decide whether they show: the Screen joins them itself.
  // Not when the feed began inside an escape sequence: the marks are part
  // of it then (a later write of the same feed starts in text).
  const bool in_text = !first_write_of_feed || feed_starts_in_text;
  first_write_of_feed = false;
  if (in_text && wrap_pending()) start = join_leading_marks(bytes);
  while (start < bytes.size()) {
    PrivateModeSequence sequence;
    const std::size_t end = private_modes.next(bytes, start, sequence);
    if (sequence.drop) {
      start = end;
      continue;
    }
    if (!sequence.found()) {
      vterm_input_write(vt, bytes.data() + start, end - start);
      start = end;
      continue;
    }
    // Everything before the sequence's final byte first, so the checks
    // below see the state the sequence meets.
    vterm_input_write(vt, bytes.data() + start, end - 1 - start);
    // 1049 reset outside the alternate screen: tmux leaves the cursor where
    // it is; libvterm would restore the saved one.
    const bool skip_1049 = !sequence.set && !alternate_screen && sequence.names_mode(1049);
    // libvterm gets the sequence cancelled (CAN) in place of its final
    // byte; what remains of it is done below.
    const bool margins_ignored = sequence.margins && (sequence.margins_odd || !margins_fit(sequence));
    const bool vertical_kept = sequence.vertical != 0 && has_margins();
    const bool past_the_end = sequence.at_wrap != 0 && wrap_pending();
    const bool sideways_outside =
        !past_the_end && (sequence.at_wrap == '@' || sequence.at_wrap == 'P') && !cursor_within_margins();
    const bool back_a_row = !past_the_end && sequence.at_wrap == '\b' && at_start_of_continued_row();
    const bool cancelled = sequence.repeat > 0 || skip_1049 || margins_ignored || vertical_kept ||
                           sequence.plain_save_restore || past_the_end || sideways_outside || back_a_row ||
                           sequence.overlong;
    const char final_byte = cancelled ? '\x18' : bytes[end - 1];
    vterm_input_write(vt, &final_byte, 1);
    start = end;
    if (sequence.repeat > 0) repeat(sequence.repeated, sequence.repeat);
    if (past_the_end && (sequence.at_wrap == '\b' || sequence.at_wrap == 'D')) {
      // From past the last column: on it (a move right there ends the
      // pending wrap and stays), then back by the rest.
      std::string back = "\x1b[C";
      if (sequence.at_wrap_count > 1) back += "\x1b[" + std::to_string(sequence.at_wrap_count - 1) + "D";
      vterm_input_write(vt, back.data(), back.size());
    }
    if (sequence.plain_save_restore) {
      const std::string_view same = sequence.restores_cursor ? "\x1b" "8" : "\x1b" "7";
      vterm_input_write(vt, same.data(), same.size());
    }
    if (sequence.alignment) {
      constexpr std::string_view home = "\x1b[r";  // no margins, cursor home
      vterm_input_write(vt, home.data(), home.size());
      margin_top = 0;
      margin_bottom = -1;
    }
    if (sequence.margins && !margins_ignored) set_margins(sequence);
    if (sequence.full_reset) margin_top = 0, margin_bottom = -1;
    if (vertical_kept) vertical(sequence.vertical, sequence.vertical_count);
    if (sideways_outside) {
      in_whole_screen("\x1b[" + std::to_string(std::min<std::uint32_t>(sequence.at_wrap_count, columns)) +
                      sequence.at_wrap);
    }
    if (back_a_row) {
      // As tmux does: a backspace at the start of a row that continues the
      // one above goes to the last column of that row.
      const std::string up = "\x1b[A\x1b[" + std::to_string(columns) + "C";
      vterm_input_write(vt, up.data(), up.size());
    }
    // These end a pending wrap whether or not the cursor moved (libvterm
    // reports only moves).
    if (sequence.positions || sequence.vertical != 0 || sequence.at_wrap == '\b' || sequence.at_wrap == 'D') {
      wrap.armed = false;
    }
    if (sequence.autowrap && sequence.count > 0) autowrap = sequence.set;
    if (sequence.full_reset) autowrap = true;
    if (sequence.full_reset && alternate_screen) {
      // Back to the primary screen, which the reset then clears as well.
      constexpr std::string_view back_and_reset = "\x1b[?1047l\x1b" "c";
      vterm_input_write(vt, back_and_reset.data(), back_and_reset.size());
    }
    // libvterm took the first mode of the sequence (unless it was 47); it
    // gets the others one by one, in order, before the bytes that follow.
    for (std::size_t i = 0; i < sequence.count; ++i) {
      const std::uint32_t mode = sequence.parameters[i];
      if (i == 0 && mode != 47 && !cancelled) continue;
      if (mode == 1049 && skip_1049) continue;
      std::string one = "\x1b[?" + std::to_string(mode == 47 ? 1047 : mode) + (sequence.set ? "h" : "l");
      vterm_input_write(vt, one.data(), one.size());
    }
    // Right after a complete sequence, so the request below cuts none.
    if (sequence.restores_cursor) keep_cursor_on_screen();
  }
}

void Screen::resize(std::uint16_t columns, std::uint16_t rows) {
  columns = clamp_size(columns, min_columns, max_columns);
  rows = clamp_size(rows, min_rows, max_rows);
  if (columns == impl_->columns && rows == impl_->rows) return;
  Impl& impl = *impl_;
  const bool had_margins = impl.has_margins();
  impl.columns = columns;
  impl.rows = rows;
  vterm_set_size(impl.vt, rows, columns);
  // A new size ends the scrolling margins, as in tmux (libvterm keeps
  // them).
  if (had_margins) impl.end_margins();
}

ScreenContents Screen::contents(bool with_styles) const {
  ScreenContents c;
  c.columns = impl_->columns;
  c.rows = impl_->rows;
  const VTermPos pos = impl_->cursor_position();
  c.cursor_row = static_cast<std::uint16_t>(std::clamp(pos.row, 0, c.rows - 1));
  c.cursor_column = static_cast<std::uint16_t>(std::clamp(pos.col, 0, c.columns - 1));
  // A wide character that filled the last two columns leaves libvterm's
  // cursor on its first half while the wrap is pending; the cursor is
  // shown on the last column, as after any character that filled the row.
  if (impl_->wrap_pending()) c.cursor_column = static_cast<std::uint16_t>(c.columns - 1);
  c.modes = impl_->modes();
  c.lines.resize(c.rows);
  for (int row = 0; row < c.rows; ++row) {
    impl_->grid().row_text(row, c.lines[static_cast<std::size_t>(row)]);
    if (impl_->grid().wrapped(row)) c.wrapped.push_back(static_cast<std::uint16_t>(row));
  }
  const History& history = impl_->primary.history();
  c.oldest_row = history.given_up();
  c.top_row = c.oldest_row + history.size();
  if (with_styles) {
    c.styles.resize(c.rows);
    for (int row = 0; row < c.rows; ++row) c.styles[static_cast<std::size_t>(row)] = impl_->style_runs(impl_->grid(), row);
  }
  return c;
}

HistoryRows Screen::history(std::uint64_t first, std::size_t count) const {
  const CellGrid& grid = impl_->primary;
  const History& kept = grid.history();
  HistoryRows h;
  h.oldest_row = kept.given_up();
  h.top_row = h.oldest_row + kept.size();
  h.given_up_rows = kept.given_up();
  h.first_row = std::max(first, h.oldest_row);
  const std::uint64_t end = h.top_row + static_cast<std::uint64_t>(grid.rows());
  count = std::min(count, max_history_read);
  for (std::uint64_t row = h.first_row; row < end && h.lines.size() < count; ++row) {
    std::string& line = h.lines.emplace_back();
    bool wrapped = false;
    if (row < h.top_row) {
      const auto i = static_cast<std::size_t>(row - h.oldest_row);
      kept.text(i, line);
      wrapped = kept.wrapped(i);
    } else {
      const auto r = static_cast<int>(row - h.top_row);
      grid.row_text(r, line);
      wrapped = grid.wrapped(r);
    }
    if (wrapped) h.wrapped.push_back(static_cast<std::uint16_t>(h.lines.size() - 1));
  }
  return h;
}

std::size_t Screen::history_limit() const { return impl_->primary.history().limit(); }

ScreenModes Screen::modes() const { return impl_->modes(); }

std::string Screen::take_replies() { return std::exchange(impl_->replies, {}); }

void Screen::keep_replies(std::string& store, std::string_view bytes) {
  if (bytes.size() >= max_pending_reply_bytes) {
    store.assign(bytes.substr(bytes.size() - max_pending_reply_bytes));
    return;
  }
  const std::size_t total = store.size() + bytes.size();
  if (total > max_pending_reply_bytes) store.erase(0, total - max_pending_reply_bytes);
  store.append(bytes);
}

std::uint64_t screen_text_hash(const std::vector<std::string>& lines) {
  constexpr std::uint64_t offset_basis = 14695981039346656037ULL;
  constexpr std::uint64_t prime = 1099511628211ULL;
  std::uint64_t hash = offset_basis;
  const auto add = [&](unsigned char byte) {
    hash ^= byte;
    hash *= prime;
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) add('\n');
    for (const char ch : lines[i]) add(static_cast<unsigned char>(ch));
  }
  return hash;
}

std::string hash_hex(std::uint64_t hash) {
  static constexpr std::array<char, 16> digits = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                  '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = digits[hash & 0xf];
    hash >>= 4;
  }
  return out;
}

}  // namespace term_screen
