// The terminal model on libvterm: bytes go into one VTerm with its screen
// layer; rows are read back as text. Keeps no scrollback (no push-line
// callback), so memory is the size of the two screen buffers whatever is fed.
// The modes libvterm keeps to itself (cursor keys, keypad, bracketed paste)
// are read by asking its keyboard layer what it would send, which follows
// exactly the modes its parser set.
#include "term_screen/screen.h"

#include <vterm.h>

#include "private_modes.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>
#include <string>
#include <utility>

namespace term_screen {
namespace {

std::uint16_t clamp_size(std::uint16_t value, std::uint16_t low, std::uint16_t high) {
  return std::clamp(value, low, high);
}

void append_utf8(std::string& out, std::uint32_t c) {
  // libvterm decodes invalid input to U+FFFD, so every code point here is a
  // scalar value; anything else would still be written as U+FFFD.
  if (c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) c = 0xfffd;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
}

}  // namespace

struct Screen::Impl {
  VTerm* vt = nullptr;
  VTermScreen* screen = nullptr;
  VTermState* state = nullptr;
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;
  bool cursor_visible = true;
  bool alternate_screen = false;
  // While probing the keyboard layer for modes, its output lands here
  // instead of in the replies.
  bool probing = false;
  std::string probe;
  std::string replies;
  PrivateModeScanner private_modes;
  // The start of a UTF-8 sequence that the last feed cut off, held until
  // the rest comes: libvterm 0.1.4 shows U+FFFD for a character split
  // across two writes when text precedes it in the first.
  std::array<char, 4> held{};
  std::size_t held_size = 0;
  // Reused by contents() so that reading a row allocates nothing of its own.
  mutable std::vector<std::uint32_t> row_chars;

  Impl(std::uint16_t cols, std::uint16_t rws) : columns(cols), rows(rws) {
    vt = vterm_new(rows, columns);
    assert(vt != nullptr);
    vterm_set_utf8(vt, 1);
    vterm_output_set_callback(vt, &Impl::on_output, this);
    screen = vterm_obtain_screen(vt);
    state = vterm_obtain_state(vt);
    vterm_screen_set_callbacks(screen, &screen_callbacks, this);
    vterm_screen_enable_altscreen(screen, 1);
    vterm_screen_reset(screen, 1);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() { vterm_free(vt); }

  static void on_output(const char* bytes, size_t len, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (self->probing) {
      self->probe.append(bytes, len);
      return;
    }
    self->add_reply(std::string_view(bytes, len));
  }

  void add_reply(std::string_view bytes) {
    if (bytes.size() >= max_pending_reply_bytes) {
      replies.assign(bytes.substr(bytes.size() - max_pending_reply_bytes));
      return;
    }
    const std::size_t total = replies.size() + bytes.size();
    if (total > max_pending_reply_bytes) replies.erase(0, total - max_pending_reply_bytes);
    replies.append(bytes);
  }

  static int on_settermprop(VTermProp prop, VTermValue* value, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (prop == VTERM_PROP_CURSORVISIBLE) self->cursor_visible = value->boolean != 0;
    if (prop == VTERM_PROP_ALTSCREEN) self->alternate_screen = value->boolean != 0;
    return 1;
  }

  static constexpr VTermScreenCallbacks screen_callbacks = {
      nullptr,          // damage
      nullptr,          // moverect
      nullptr,          // movecursor
      &on_settermprop,  // settermprop
      nullptr,          // bell
      nullptr,          // resize
      nullptr,          // sb_pushline: no scrollback kept
      nullptr,          // sb_popline
  };

  // What the keyboard layer sends for `send`, without it reaching replies.
  template <typename Send>
  std::string probe_keyboard(Send send) {
    probing = true;
    probe.clear();
    send();
    probing = false;
    return std::exchange(probe, {});
  }

  ScreenModes modes() {
    ScreenModes m;
    m.cursor_visible = cursor_visible;
    m.alternate_screen = alternate_screen;
    m.application_cursor_keys =
        probe_keyboard([&] { vterm_keyboard_key(vt, VTERM_KEY_UP, VTERM_MOD_NONE); }) == "\x1bOA";
    m.application_keypad =
        probe_keyboard([&] { vterm_keyboard_key(vt, VTERM_KEY_KP_0, VTERM_MOD_NONE); }) == "\x1bOp";
    m.bracketed_paste = !probe_keyboard([&] { vterm_keyboard_start_paste(vt); }).empty();
    // Ending the paste sends its closing bytes only in bracketed paste mode.
    probe_keyboard([&] { vterm_keyboard_end_paste(vt); });
    return m;
  }

  // Hands libvterm whole bytes, with the modes it would take only in part.
  void write(std::string_view bytes);

  void row_text(int row, std::string& out) const {
    // vterm_screen_get_chars skips a wide character's second cell and writes
    // blanks only before later text, so trailing erased cells never appear.
    row_chars.resize(static_cast<std::size_t>(columns) * VTERM_MAX_CHARS_PER_CELL);
    const VTermRect rect{row, row + 1, 0, columns};
    const std::size_t n = vterm_screen_get_chars(screen, row_chars.data(), row_chars.size(), rect);
    out.clear();
    for (std::size_t i = 0; i < n; ++i) append_utf8(out, row_chars[i]);
    // Printed spaces count as blanks too.
    while (!out.empty() && out.back() == ' ') out.pop_back();
  }
};

Screen::Screen(std::uint16_t columns, std::uint16_t rows)
    : impl_(std::make_unique<Impl>(clamp_size(columns, min_columns, max_columns),
                                   clamp_size(rows, min_rows, max_rows))) {}
Screen::Screen(Screen&&) noexcept = default;
Screen& Screen::operator=(Screen&&) noexcept = default;
Screen::~Screen() = default;

namespace {

constexpr std::size_t max_write_bytes = 4096;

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
  while (start < bytes.size()) {
    PrivateModeSequence sequence;
    const std::size_t end = private_modes.next(bytes, start, sequence);
    vterm_input_write(vt, bytes.data() + start, end - start);
    start = end;
    if (sequence.full_reset && alternate_screen) {
      // Back to the primary screen, which the reset then clears as well.
      constexpr std::string_view primary = "\x1b[?1047l\x1b" "c";
      vterm_input_write(vt, primary.data(), primary.size());
    }
    // libvterm took the first mode of the sequence (unless it was 47); it
    // gets the others one by one, in order, before the bytes that follow.
    for (std::size_t i = 0; i < sequence.count; ++i) {
      const std::uint32_t mode = sequence.parameters[i];
      if (i == 0 && mode != 47) continue;
      std::string one = "\x1b[?" + std::to_string(mode == 47 ? 1047 : mode) + (sequence.set ? "h" : "l");
      vterm_input_write(vt, one.data(), one.size());
    }
  }
}

void Screen::resize(std::uint16_t columns, std::uint16_t rows) {
  columns = clamp_size(columns, min_columns, max_columns);
  rows = clamp_size(rows, min_rows, max_rows);
  if (columns == impl_->columns && rows == impl_->rows) return;
  impl_->columns = columns;
  impl_->rows = rows;
  vterm_set_size(impl_->vt, rows, columns);
}

ScreenContents Screen::contents() const {
  ScreenContents c;
  c.columns = impl_->columns;
  c.rows = impl_->rows;
  VTermPos pos{};
  vterm_state_get_cursorpos(impl_->state, &pos);
  c.cursor_row = static_cast<std::uint16_t>(std::clamp(pos.row, 0, c.rows - 1));
  c.cursor_column = static_cast<std::uint16_t>(std::clamp(pos.col, 0, c.columns - 1));
  c.modes = impl_->modes();
  c.lines.resize(c.rows);
  for (int row = 0; row < c.rows; ++row) {
    impl_->row_text(row, c.lines[static_cast<std::size_t>(row)]);
  }
  return c;
}

ScreenModes Screen::modes() const { return impl_->modes(); }

std::string Screen::take_replies() { return std::exchange(impl_->replies, {}); }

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
