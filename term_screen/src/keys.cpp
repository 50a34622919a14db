// Key names to bytes, written out by hand after the xterm-256color terminfo
// entry and xterm's documented defaults (no modifyOtherKeys, no
// application keypad keys in the vocabulary). Pure: no library, no state.
//
// Which modifiers a key takes:
//   printable character  Alt (ESC prefix); Shift on a letter (upper case);
//                        Ctrl on a letter or on @ [ \ ] ^ _ ? and Space,
//                        and on 2..8 as xterm maps them (Ctrl+2 NUL,
//                        Ctrl+3 ESC .. Ctrl+7 US, Ctrl+8 DEL)
//   Enter Escape         Alt only
//   Tab                  Alt, Shift (ESC [ Z)
//   Backspace            Alt, Ctrl (BS 0x08 instead of DEL, as xterm)
//   cursor, Home, End, Insert, Delete, PageUp, PageDown, F1..F12
//                        any combination, in the ";m" parameter
// Any other combination, a repeated modifier, an empty key or an unknown
// name gives nothing: a terminal could not send it, and a caller should
// know rather than have a modifier dropped. The application keypad mode
// changes only keypad keys, which are not in the vocabulary.
#include "term_screen/keys.h"

#include <array>
#include <cstdint>

namespace term_screen {
namespace {

constexpr char escape = '\x1b';

struct Modifiers {
  bool shift = false;
  bool alt = false;
  bool ctrl = false;
  bool any() const { return shift || alt || ctrl; }
  // The xterm modifier parameter: 1 + Shift 1 + Alt 2 + Ctrl 4.
  int parameter() const { return 1 + (shift ? 1 : 0) + (alt ? 2 : 0) + (ctrl ? 4 : 0); }
};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ignoring_case(text.substr(0, prefix.size()), prefix);
}

// A key that a CSI or SS3 sequence sends: "ESC [ <number> ~" when `tilde`,
// else "ESC [ X" / "ESC O X" with X the final byte.
struct SequenceKey {
  std::string_view name;
  char final_byte;   // for tilde keys, '~'
  int number;        // for tilde keys the parameter; else 0
  bool ss3_plain;    // unmodified form is SS3 always (F1..F4)
  bool ss3_in_app;   // unmodified form is SS3 in application cursor keys mode
};

constexpr std::array<SequenceKey, 22> sequence_keys = {{
    {"up", 'A', 0, false, true},     {"down", 'B', 0, false, true},
    {"right", 'C', 0, false, true},  {"left", 'D', 0, false, true},
    {"home", 'H', 0, false, true},   {"end", 'F', 0, false, true},
    {"insert", '~', 2, false, false}, {"delete", '~', 3, false, false},
    {"pageup", '~', 5, false, false}, {"pagedown", '~', 6, false, false},
    {"f1", 'P', 0, true, false},     {"f2", 'Q', 0, true, false},
    {"f3", 'R', 0, true, false},     {"f4", 'S', 0, true, false},
    {"f5", '~', 15, false, false},   {"f6", '~', 17, false, false},
    {"f7", '~', 18, false, false},   {"f8", '~', 19, false, false},
    {"f9", '~', 20, false, false},   {"f10", '~', 21, false, false},
    {"f11", '~', 23, false, false},  {"f12", '~', 24, false, false},
}};

void append_number(std::string& out, int n) {
  if (n >= 10) append_number(out, n / 10);
  out.push_back(static_cast<char>('0' + n % 10));
}

std::string encode_sequence_key(const SequenceKey& key, Modifiers mods, const ScreenModes& modes) {
  std::string out(1, escape);
  if (key.final_byte == '~') {
    out.push_back('[');
    append_number(out, key.number);
    if (mods.any()) {
      out.push_back(';');
      append_number(out, mods.parameter());
    }
    out.push_back('~');
    return out;
  }
  if (mods.any()) {
    out += "[1;";
    append_number(out, mods.parameter());
  } else {
    out.push_back(key.ss3_plain || (key.ss3_in_app && modes.application_cursor_keys) ? 'O' : '[');
  }
  out.push_back(key.final_byte);
  return out;
}

// Ctrl with a printable character, as xterm sends it; nothing when xterm
// would send the character unchanged.
std::optional<char> control_byte(char c) {
  if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 1);
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 1);
  switch (c) {
    case ' ':
    case '@':
    case '2':
      return '\0';
    case '[':
    case '3':
      return escape;
    case '\\':
    case '4':
      return '\x1c';
    case ']':
    case '5':
      return '\x1d';
    case '^':
    case '6':
      return '\x1e';
    case '_':
    case '/':
    case '7':
      return '\x1f';
    case '?':
    case '8':
      return '\x7f';
    default:
      return std::nullopt;
  }
}

std::optional<std::string> encode_character(char c, Modifiers mods) {
  std::string out;
  if (mods.alt) out.push_back(escape);
  const bool letter = lower(c) >= 'a' && lower(c) <= 'z';
  if (mods.ctrl) {
    const auto control = control_byte(c);
    if (!control || (mods.shift && !letter)) return std::nullopt;
    out.push_back(*control);
    return out;
  }
  if (mods.shift) {
    if (!letter) return std::nullopt;
    c = static_cast<char>(lower(c) - 'a' + 'A');
  }
  out.push_back(c);
  return out;
}

// Enter, Tab, Backspace, Escape: one byte, Alt as an ESC prefix.
std::optional<std::string> encode_plain_key(std::string_view name, Modifiers mods) {
  std::string out;
  if (mods.alt) out.push_back(escape);
  if (equals_ignoring_case(name, "enter") || equals_ignoring_case(name, "escape")) {
    if (mods.shift || mods.ctrl) return std::nullopt;
    out.push_back(equals_ignoring_case(name, "enter") ? '\r' : escape);
    return out;
  }
  if (equals_ignoring_case(name, "tab")) {
    if (mods.ctrl) return std::nullopt;
    out += mods.shift ? "\x1b[Z" : "\t";
    return out;
  }
  if (equals_ignoring_case(name, "backspace")) {
    if (mods.shift) return std::nullopt;
    out.push_back(mods.ctrl ? '\x08' : '\x7f');
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> encode_key(std::string_view name, const ScreenModes& modes) {
  Modifiers mods;
  // A modifier prefix is taken only when a key follows it, so "+" and
  // "Ctrl++" name the plus key.
  for (;;) {
    bool* flag = nullptr;
    std::size_t length = 0;
    if (starts_with_ignoring_case(name, "ctrl+")) {
      flag = &mods.ctrl;
      length = 5;
    } else if (starts_with_ignoring_case(name, "alt+")) {
      flag = &mods.alt;
      length = 4;
    } else if (starts_with_ignoring_case(name, "shift+")) {
      flag = &mods.shift;
      length = 6;
    }
    if (flag == nullptr || name.size() == length) break;
    if (*flag) return std::nullopt;
    *flag = true;
    name.remove_prefix(length);
  }
  if (name.size() == 1) {
    const char c = name[0];
    if (c < 0x20 || c > 0x7e) return std::nullopt;
    return encode_character(c, mods);
  }
  if (equals_ignoring_case(name, "space")) return encode_character(' ', mods);
  for (const SequenceKey& key : sequence_keys) {
    if (equals_ignoring_case(name, key.name)) return encode_sequence_key(key, mods, modes);
  }
  return encode_plain_key(name, mods);
}

}  // namespace term_screen
