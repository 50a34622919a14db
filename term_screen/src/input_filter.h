// The first step of every byte a program prints on its way to libvterm: it
// drops what libvterm must never see and passes the rest on unchanged, in
// order, however the bytes were cut into feeds.
//   - Combining marks past the limit of a cell: libvterm 0.1.4 keeps every
//     mark of the current cell in a buffer that it grows without bound and
//     walks on each write (memory grows with the input, time with its
//     square). After a character, at most max_marks_per_cell marks reach it
//     until the next character; the cell would drop the rest anyway.
//   - APC, PM and SOS strings (ESC _, ESC ^, ESC X ... ESC \): libvterm
//     0.1.4 does not know them and shows their text. They are consumed, as
//     tmux and xterm consume them; as in tmux, only ESC (ST or the start of
//     the next sequence), CAN and SUB end them, and the rest of an
//     unterminated one is dropped as it comes.
//   - Device control strings (ESC P ... ESC \): libvterm 0.1.4 does nothing
//     with one but a status string request (DECRQSS, ESC P $ q Pt ESC \), and
//     formats its answer to an unknown request with a format that reads an
//     argument it was not given (a crash under AddressSanitizer); a string
//     cut across two writes reaches it as the last part alone, which may
//     then look like a request. So it gets only the requests it answers
//     safely (SGR, margins, cursor style, protection), whole, in one write;
//     any other request is answered here as a terminal answers an invalid
//     one (ESC P 0 $ r ESC \); every other string is dropped.
//   - Control bytes and DEL inside an operating system command string or
//     between its ESC and backslash, which tmux ignores: libvterm 0.1.4
//     then reads past its buffer. An ESC that a feed ends with, or that a
//     dropped byte follows, is passed on with the byte after it.
//   - The empty colour space of an RGB colour written with colons
//     (38:2::r:g:b), which libvterm 0.1.4 reads one part off.
// It also follows the two attributes libvterm 0.1.4 does not keep, Dim and
// Invisible (see attributes()).
// Allocates nothing; holds at most a few bytes between feeds.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "cell.h"

namespace term_screen {

// Whether libvterm 0.1.4 joins `c` to the character before it.
bool is_combining_mark(std::uint32_t c);

inline constexpr int max_marks_per_cell = max_chars_per_cell - 1;

class InputFilter {
 public:
  // Hands `bytes`, less what is dropped, to keep(std::string_view), in
  // order and in as few pieces as it can; a request answered here goes to
  // answer(std::string_view) in its place among them. The state carries
  // over to the next call.
  template <typename Keep, typename Answer>
  void filter(std::string_view bytes, Keep&& keep, Answer&& answer);

  // The attributes libvterm 0.1.4 does not keep, Dim and Invisible
  // (StyleAttribute bits), as the graphic rendition sequences passed on so
  // far set them: a sequence that changes them ends a piece, so that the
  // characters before it are drawn before they change.
  std::uint8_t attributes() const { return attributes_; }

  // Whether the bytes passed on so far leave libvterm in text, not inside
  // an escape sequence or string.
  bool in_text() const { return state_ == State::Ground; }

 private:
  enum class State : std::uint8_t { Ground, Escape, EscapeIntermediate, Csi, Osc, Dcs, DcsEscape, Hidden };

  static constexpr char escape = '\x1b';
  static bool cancels(unsigned char b) { return b == 0x18 || b == 0x1a; }  // CAN, SUB
  static bool starts_string(char c) { return c == 'P' || c == '_' || c == '^' || c == 'X'; }
  static std::size_t sequence_length(unsigned char b) {
    if (b >= 0xc2 && b <= 0xdf) return 2;
    if (b >= 0xe0 && b <= 0xef) return 3;
    if (b >= 0xf0 && b <= 0xf4) return 4;
    return 0;
  }
  // The code point of the UTF-8 sequence of `length` bytes at `p`, or 0
  // when it is invalid (libvterm shows U+FFFD for it: a character).
  static std::uint32_t decode(const char* p, std::size_t length);
  // From `i` on, the index of the first ESC or byte of 0x80 and above.
  static std::size_t skip_ascii(std::string_view bytes, std::size_t i);
  // From `i` on, the index of the first C0 control (every byte that ends a
  // string is one).
  static std::size_t skip_to_control(std::string_view bytes, std::size_t i);

  // A code point in the text: whether it reaches libvterm.
  bool keeps(std::uint32_t c) {
    if (!is_combining_mark(c)) {
      marks_ = 0;
      return true;
    }
    if (marks_ >= max_marks_per_cell) return false;
    ++marks_;
    return true;
  }

  template <typename Keep, typename Answer>
  void finish_string(Keep& keep, Answer& answer);
  void start_string(State state) {
    state_ = state;
    string_size_ = 0;
    string_long_ = false;
  }

  // A control sequence's parameters as far as they change Dim and
  // Invisible: the attributes it would leave, the parameter being read,
  // whether it had sub-parameters, the parameters still to skip (those of
  // an extended colour), whether an extended colour's selector comes next,
  // and whether it can be a graphic rendition (no leader, no intermediate).
  // Also the parts of the parameter so far (the colons), the first part's
  // number and whether the current part has digits: libvterm 0.1.4 reads
  // 38:2::r:g:b (an RGB colour with an empty colour space, as tmux and
  // many programs write it) one part off, so that empty part is dropped.
  struct Rendition {
    std::uint8_t attributes = 0;
    std::uint32_t parameter = 0;
    bool sub = false;
    std::uint8_t skip = 0;
    bool selector = false;
    bool plain = true;
    std::uint8_t parts = 0;
    std::uint32_t first_part = 0;
    bool part_digits = false;
    // Where the sequence stands in libvterm's grammar (a leader only
    // first, then parameters, then intermediates, then the final byte):
    // whether a byte other than a control came, and an intermediate.
    bool started = false;
    bool intermediate = false;
  };
  void end_parameter();

  static constexpr std::uint8_t dim = 2;         // StyleAttribute::Dim
  static constexpr std::uint8_t invisible = 64;  // StyleAttribute::Invisible
  std::uint8_t attributes_ = 0;
  Rendition rendition_;

  State state_ = State::Ground;
  std::uint8_t marks_ = 0;  // marks passed on since the last character
  // Ground: the start of a UTF-8 sequence that the end of a feed cut off.
  std::array<char, 4> held_{};
  std::uint8_t held_size_ = 0;
  // Escape: its ESC ended the last feed and is not passed on yet (it may
  // start a string); or it was passed on, with the C0 controls or other
  // bytes that libvterm runs within an escape after it.
  bool escape_held_ = false;
  bool escape_passed_ = false;
  // Escape: its ESC came inside an operating system command string, which
  // libvterm is still in.
  bool escape_in_string_ = false;
  // Dcs: the first bytes of the string, and whether more came.
  std::array<char, 4> string_start_{};
  std::uint8_t string_size_ = 0;
  bool string_long_ = false;
};

inline void InputFilter::end_parameter() {
  Rendition& r = rendition_;
  const std::uint32_t p = r.parameter;
  const bool sub = r.sub;
  r.parameter = 0;
  r.sub = false;
  r.parts = 0;
  r.first_part = 0;
  r.part_digits = false;
  if (r.skip > 0) {
    --r.skip;
    return;
  }
  if (r.selector) {  // 38;5;n or 38;2;r;g;b
    r.selector = false;
    r.skip = p == 5 ? 1 : p == 2 ? 3 : 0;
    return;
  }
  switch (p) {
    case 0:
      r.attributes = 0;
      break;
    case 2:
      r.attributes |= dim;
      break;
    case 22:
      r.attributes &= static_cast<std::uint8_t>(~dim);
      break;
    case 8:
      r.attributes |= invisible;
      break;
    case 28:
      r.attributes &= static_cast<std::uint8_t>(~invisible);
      break;
    case 38:
    case 48:
    case 58:
      r.selector = !sub;  // with colons its parts are sub-parameters
      break;
    default:
      break;
  }
}

inline std::uint32_t InputFilter::decode(const char* p, std::size_t length) {
  const auto b0 = static_cast<unsigned char>(p[0]);
  std::uint32_t c = length == 2 ? (b0 & 0x1fu) : length == 3 ? (b0 & 0x0fu) : (b0 & 0x07u);
  for (std::size_t k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(p[k]);
    if ((b & 0xc0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3fu);
  }
  constexpr std::array<std::uint32_t, 5> smallest = {0, 0, 0x80, 0x800, 0x10000};
  if (c < smallest[length] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return 0;
  return c;
}

inline std::size_t InputFilter::skip_ascii(std::string_view bytes, std::size_t i) {
  // Eight bytes at a time: none has its top bit set and none is ESC.
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t tops = 0x8080808080808080ULL;
  constexpr std::uint64_t escapes = ones * 0x1b;
  while (i + 8 <= bytes.size()) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + i, 8);
    const std::uint64_t x = word ^ escapes;
    if (((word & tops) | ((x - ones) & ~x & tops)) != 0) break;
    i += 8;
  }
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b == 0x1b || b >= 0x80) break;
    ++i;
  }
  return i;
}

inline std::size_t InputFilter::skip_to_control(std::string_view bytes, std::size_t i) {
  // Eight bytes at a time: none is below 0x20.
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t tops = 0x8080808080808080ULL;
  while (i + 8 <= bytes.size()) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + i, 8);
    if (((word - ones * 0x20) & ~word & tops) != 0) break;
    i += 8;
  }
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) >= 0x20) ++i;
  return i;
}

template <typename Keep, typename Answer>
void InputFilter::finish_string(Keep& keep, Answer& answer) {
  const std::string_view start(string_start_.data(), string_size_);
  if (!start.starts_with("$q")) return;
  const std::string_view request = start.substr(2);
  const bool known =
      !string_long_ && (request == "m" || request == "r" || request == "s" || request == " q" || request == "\"q");
  if (!known) {
    answer(std::string_view("\x1bP0$r\x1b\\"));
    return;
  }
  std::array<char, 10> whole{};
  std::size_t size = 0;
  for (const char c : std::string_view("\x1bP")) whole[size++] = c;
  for (const char c : start) whole[size++] = c;
  whole[size++] = escape;
  whole[size++] = '\\';
  keep(std::string_view(whole.data(), size));
}

template <typename Keep, typename Answer>
void InputFilter::filter(std::string_view bytes, Keep&& keep, Answer&& answer) {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  std::size_t span = 0;  // bytes [span, i) are still to be passed on
  const auto pass = [&](std::size_t end) {
    if (end > span) keep(bytes.substr(span, end - span));
  };
  if (held_size_ > 0) {
    const std::size_t needed = sequence_length(static_cast<unsigned char>(held_[0]));
    while (held_size_ < needed && i < n && (static_cast<unsigned char>(bytes[i]) & 0xc0) == 0x80) {
      held_[held_size_++] = bytes[i++];
    }
    if (held_size_ < needed && i == n) return;  // still cut off
    const std::string_view held(held_.data(), held_size_);
    held_size_ = 0;
    // Cut short by another byte, it is invalid: libvterm shows U+FFFD.
    const std::uint32_t c = held.size() == needed ? decode(held.data(), held.size()) : 0;
    if (c == 0 || keeps(c)) keep(held);
    span = i;
  }
  // Where the ESC of State::Escape is, when it came in this feed.
  constexpr std::size_t elsewhere = static_cast<std::size_t>(-1);
  std::size_t escape_at = elsewhere;
  const auto enter_escape = [&](std::size_t at) {
    state_ = State::Escape;
    escape_at = at;
    escape_passed_ = false;
    escape_in_string_ = false;
  };
  // Where the text resumed after an escape sequence or string in this feed.
  std::size_t ground_from = elsewhere;
  while (i < n) {
    const State before = state_;
    switch (state_) {
      case State::Ground: {
        if (marks_ > 0) {
          // A printable byte is a character: the next marks are its own.
          while (i < n) {
            const auto b = static_cast<unsigned char>(bytes[i]);
            if (b == 0x1b || b >= 0x80) break;
            if (b >= 0x20 && b != 0x7f) {
              marks_ = 0;
              break;
            }
            ++i;
          }
        }
        i = skip_ascii(bytes, i);
        if (i == n) break;
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b == 0x1b) {
          enter_escape(i++);
          break;
        }
        const std::size_t length = sequence_length(b);
        if (length == 0) {  // a stray byte: U+FFFD, and no character for the marks
          ++i;
          break;
        }
        if (i + length > n) {
          bool cut = true;
          for (std::size_t k = i + 1; k < n; ++k) cut = cut && (static_cast<unsigned char>(bytes[k]) & 0xc0) == 0x80;
          if (cut) {
            pass(i);
            held_size_ = static_cast<std::uint8_t>(n - i);
            std::memcpy(held_.data(), bytes.data() + i, held_size_);
            span = i = n;
            break;
          }
        }
        const std::uint32_t c = i + length <= n ? decode(bytes.data() + i, length) : 0;
        if (c == 0) {
          ++i;
          break;
        }
        if (i > span && is_combining_mark(c) &&
            (i == ground_from || static_cast<unsigned char>(bytes[i - 1]) < 0x20 || bytes[i - 1] == 0x7f)) {
          // libvterm starts a new run of text after a control or a
          // sequence, and there drops marks at the last column with a wrap
          // pending, as it drops those at the start of a later write; the
          // screen joins the marks that start a write, so they start one.
          pass(i);
          span = i;
        }
        if (!keeps(c)) {
          pass(i);
          span = i + length;
        }
        i += length;
        break;
      }
      case State::Escape: {
        const char c = bytes[i];
        if (starts_string(c)) {
          // libvterm gets ESC _ in place of the string's start: an escape
          // sequence it ignores, which also ends a string it is in.
          // The controls between the ESC and the string's start run, as
          // they would had the feed ended between them.
          pass(i);
          if (escape_at != elsewhere) {
            keep(std::string_view("_", 1));
          } else {
            keep(escape_held_ ? std::string_view("\x1b_", 2) : std::string_view("_", 1));
          }
          escape_held_ = false;
          span = ++i;
          start_string(c == 'P' ? State::Dcs : State::Hidden);
          break;
        }
        if (escape_in_string_ && (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) && c != escape &&
            !cancels(static_cast<unsigned char>(c))) {
          // libvterm 0.1.4 reads past its buffer when a control byte or DEL
          // comes between the ESC and the rest of a string's terminator:
          // it is dropped, and the ESC held to go with the byte after it.
          if (escape_at != elsewhere) {
            pass(escape_at);
            escape_at = elsewhere;
            escape_held_ = true;
          } else if (!escape_held_) {
            pass(i);
          }
          span = ++i;
          break;
        }
        if (escape_held_) {
          // The ESC goes in one piece with the byte after it: libvterm
          // mishandles a string's terminator cut between two writes.
          escape_held_ = false;
          escape_passed_ = true;
          if (c == escape) {
            keep(std::string_view("\x1b", 1));
          } else {
            const std::array<char, 2> pair = {escape, c};
            keep(std::string_view(pair.data(), pair.size()));
            span = i + 1;
          }
        }
        const auto b = static_cast<unsigned char>(c);
        ++i;
        if (b == 0x1b) {
          enter_escape(i - 1);
        } else if (cancels(b)) {
          state_ = State::Ground;
        } else if (c == '[') {
          state_ = State::Csi;
          rendition_ = Rendition{attributes_};
        } else if (c == ']') {
          state_ = State::Osc;
        } else if (b >= 0x20 && b <= 0x2f) {
          state_ = State::EscapeIntermediate;
        } else if (b >= 0x30 && b <= 0x7e) {
          state_ = State::Ground;
          if (c == 'c' && attributes_ != 0) {  // a full reset
            pass(i);
            span = i;
            attributes_ = 0;
          }
        }
        // C0 controls run inside the escape; libvterm stays in it through
        // DEL and bytes of 0x80 and above.
        break;
      }
      case State::Csi:
        while (i < n) {
          const auto b = static_cast<unsigned char>(bytes[i++]);
          Rendition& r = rendition_;
          if (b == 0x7f) continue;  // DEL is skipped, as libvterm skips it
          // libvterm 0.1.4 abandons the sequence (and the byte) at a byte of
          // 0x80 and above, a leader after the first byte, or a parameter
          // byte after an intermediate; what follows is text again.
          const bool misplaced = b >= 0x80 || (b >= 0x3c && b <= 0x3f && r.started) ||
                                 (b >= 0x30 && b <= 0x3f && r.intermediate);
          if (b >= 0x20) r.started = true;
          if (misplaced) {
            state_ = State::Ground;
            break;
          }
          if (b >= '0' && b <= '9') {
            if (!r.sub) r.parameter = std::min<std::uint32_t>(r.parameter * 10 + (b - '0'), 9999);
            if (r.parts == 1) r.first_part = std::min<std::uint32_t>(r.first_part * 10 + (b - '0'), 9999);
            r.part_digits = true;
          } else if (b == ';') {
            end_parameter();
          } else if (b == ':') {
            const bool colour = r.parameter == 38 || r.parameter == 48 || r.parameter == 58;
            if (colour && r.parts == 2 && r.first_part == 2 && !r.part_digits) {
              pass(i - 1);  // the colon that ends the empty colour space
              span = i;
            }
            r.sub = true;
            r.parts = static_cast<std::uint8_t>(std::min(r.parts + 1, 255));
            r.part_digits = false;
          } else if (b == 0x1b) {
            enter_escape(i - 1);
            break;
          } else if (cancels(b)) {
            state_ = State::Ground;
            break;
          } else if (b >= 0x40 && b <= 0x7e) {
            state_ = State::Ground;
            std::uint8_t after = attributes_;
            if (b == 'm' && r.plain) {
              end_parameter();
              after = r.attributes;
            }
            if (after != attributes_) {
              pass(i);
              span = i;
              attributes_ = after;
            }
            break;
          } else if (b >= 0x20) {  // a leader or an intermediate
            r.plain = false;
            r.intermediate = r.intermediate || b <= 0x2f;
          }
        }
        break;
      case State::EscapeIntermediate:
      case State::Osc: {
        // Passed on whole; followed only to know where the text resumes.
        const State in = state_;
        while (i < n && state_ == in) {
          if (in == State::Osc) {
            i = skip_to_control(bytes, i);
            if (i == n) break;
          }
          const auto b = static_cast<unsigned char>(bytes[i++]);
          if (b == 0x1b) {
            enter_escape(i - 1);
            escape_in_string_ = in == State::Osc;
          } else if (cancels(b)) {
            state_ = State::Ground;
          } else if (in == State::Osc) {
            if (b == 0x07) {
              state_ = State::Ground;
            } else if (b < 0x20 || b == 0x7f) {
              // Other controls inside the string are dropped, as tmux
              // ignores them (libvterm cuts the string at them, and then
              // reads past its buffer at the terminator).
              pass(i - 1);
              span = i;
            }
          } else if (in == State::EscapeIntermediate && b == '[') {
            // libvterm starts a control sequence here all the same, and a
            // device control or operating system command string.
            state_ = State::Csi;
            rendition_ = Rendition{attributes_};
          } else if (in == State::EscapeIntermediate && b == ']') {
            state_ = State::Osc;
          } else if (in == State::EscapeIntermediate && b == 'P') {
            pass(i - 1);
            keep(std::string_view("_", 1));
            span = i;
            start_string(State::Dcs);
          } else if (b >= 0x40 && b <= 0x7e) {
            state_ = State::Ground;
          } else if (in == State::EscapeIntermediate && b >= 0x30 && b <= 0x3f) {
            state_ = State::Ground;
          }
        }
        break;
      }
      case State::Dcs:
      case State::Hidden: {
        const State in = state_;
        while (i < n) {
          if (in == State::Hidden || string_size_ == string_start_.size()) {
            const std::size_t next = skip_to_control(bytes, i);
            string_long_ = string_long_ || (in == State::Dcs && next > i);
            i = next;
            if (i == n) break;
          }
          const auto b = static_cast<unsigned char>(bytes[i]);
          if (b == 0x1b || cancels(b)) break;
          if (in == State::Dcs) {
            if (string_size_ < string_start_.size()) {
              string_start_[string_size_++] = static_cast<char>(b);
            } else {
              string_long_ = true;
            }
          }
          ++i;
        }
        span = i;
        if (i == n) break;
        if (cancels(static_cast<unsigned char>(bytes[i]))) {
          state_ = State::Ground;
          span = ++i;
        } else if (in == State::Dcs) {
          state_ = State::DcsEscape;
          span = ++i;
        } else {
          // The ESC ends the string and starts what follows (ESC \ is a
          // string terminator that libvterm then ignores).
          enter_escape(i++);
        }
        break;
      }
      case State::DcsEscape:
        if (bytes[i] == '\\') {
          state_ = State::Ground;
          span = ++i;
          finish_string(keep, answer);
        } else {
          // Cut short by another escape sequence: no request, and the ESC
          // starts that sequence.
          enter_escape(elsewhere);
          escape_held_ = true;
        }
        break;
    }
    if (before != State::Ground && state_ == State::Ground) ground_from = i;
  }
  if (state_ == State::Escape && !escape_held_) {
    if (escape_at != elsewhere && escape_at + 1 == n) {
      pass(escape_at);
      escape_held_ = true;
      return;
    }
    escape_passed_ = true;
  }
  pass(n);
}

}  // namespace term_screen
