#include "private_modes.h"

#include <cstring>
#include <utility>

namespace term_screen {
namespace {

constexpr char escape = '\x1b';
constexpr std::uint32_t parameter_cap = 99999;  // larger numbers name no mode

bool taken_in_part(const PrivateModeSequence& s) {
  if (s.count > 1) return true;
  return s.count == 1 && s.parameters[0] == 47;
}

char printable_ascii(char c) { return c >= 0x20 && c <= 0x7e ? c : 0; }


}  // namespace

std::size_t PrivateModeScanner::next(std::string_view bytes, std::size_t from, PrivateModeSequence& out) {
  std::size_t i = from;
  while (i < bytes.size()) {
    if (state_ == State::Ground) {
      // Text between sequences is skipped at memchr's pace.
      const void* found = std::memchr(bytes.data() + i, escape, bytes.size() - i);
      const std::size_t text_end =
          found == nullptr ? bytes.size() : static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
      // A backspace in the text is reported too (see at_wrap).
      if (const void* back = std::memchr(bytes.data() + i, '\b', text_end - i); back != nullptr) {
        out = PrivateModeSequence{};
        out.at_wrap = '\b';
        last_text_ = 0;
        return static_cast<std::size_t>(static_cast<const char*>(back) - bytes.data()) + 1;
      }
      if (text_end > i) last_text_ = printable_ascii(bytes[text_end - 1]);
      if (found == nullptr) return bytes.size();
      i = text_end + 1;
      state_ = State::Escape;
      before_sequence_ = std::exchange(last_text_, 0);
      continue;
    }
    if (state_ == State::Drop) {
      // The rest of a sequence with too many parameters, up to and with its
      // final byte; a byte that starts or cancels a sequence ends it too,
      // and stays.
      std::size_t j = i;
      while (j < bytes.size()) {
        const auto b = static_cast<unsigned char>(bytes[j]);
        if (b == 0x1b || b == 0x18 || b == 0x1a) {
          state_ = State::Ground;
          break;
        }
        ++j;
        if (b >= 0x40 && b <= 0x7e) {
          state_ = State::Ground;
          break;
        }
      }
      out = PrivateModeSequence{};
      out.drop = true;
      return j;
    }
    const char c = bytes[i++];
    if (c == escape) {  // ESC anywhere starts a new sequence
      state_ = State::Escape;
      before_sequence_ = 0;
      continue;
    }
    if (c == '\x18' || c == '\x1a') {  // CAN and SUB cancel one
      state_ = State::Ground;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x20) {  // C0 controls run inside a sequence
      before_sequence_ = 0;
      continue;
    }
    if (c == '\x7f') continue;  // DEL is skipped, as libvterm skips it
    const bool in_control_sequence = state_ == State::CsiStart || state_ == State::Csi ||
                                     state_ == State::Parameters || state_ == State::Ignore;
    if (in_control_sequence && (c == ';' || c == ':') && ++separators_ >= max_separators) {
      state_ = State::Drop;
      out = PrivateModeSequence{};
      out.overlong = true;
      return i;
    }
    // What libvterm's parser does with the bytes of an escape sequence is
    // followed closely enough that every sequence it would take as a repeat
    // is seen here: it stays in the escape through bytes it does not know
    // (those of 0x80 and above), and a '[' after intermediates still starts
    // a control sequence.
    const bool escape_state = state_ == State::Escape || state_ == State::EscapeIntermediate;
    if (escape_state && static_cast<unsigned char>(c) >= 0x80) continue;
    switch (state_) {
      case State::Escape:
        state_ = c == '[' ? State::CsiStart : State::Ground;
        separators_ = 0;
        // ESC ( B and the like: the byte after the intermediate ends it.
        if (c >= 0x20 && c <= 0x2f) {
          state_ = State::EscapeIntermediate;
          escape_intermediate_ = c;
        }
        if (c == 'c' || c == '8') {
          out = PrivateModeSequence{};
          out.full_reset = c == 'c';
          out.restores_cursor = c == '8';
          return i;
        }
        break;
      case State::EscapeIntermediate:
        if (c == '[') {  // libvterm starts a control sequence here all the same
          state_ = State::CsiStart;
          separators_ = 0;
        } else if (c >= 0x30 && c <= 0x7e) {
          state_ = State::Ground;
          if (escape_intermediate_ == '#' && c == '8') {
            out = PrivateModeSequence{};
            out.alignment = true;
            return i;
          }
        } else if (c >= 0x20 && c <= 0x2f) {
          escape_intermediate_ = 0;  // more than one: not ESC # 8
        }
        break;
      case State::CsiStart:
        if (c == '?') {
          state_ = State::Parameters;
          current_ = PrivateModeSequence{};
          digits_ = false;
        } else if (c == 'u') {
          state_ = State::Ground;
          out = PrivateModeSequence{};
          out.restores_cursor = true;
          out.plain_save_restore = true;
          return i;
        } else if (c == 's') {
          state_ = State::Ground;
          out = PrivateModeSequence{};
          out.plain_save_restore = true;
          return i;
        } else if (c >= 0x3c && c <= 0x3f) {  // another leader: no repeat
          state_ = State::Ignore;
        } else {
          state_ = State::Csi;
          plain_ = {};
          plain_count_ = 0;
          intermediate_ = false;
          odd_ = false;
          second_digits_ = false;
          --i;  // the byte belongs to the sequence's body
        }
        break;
      case State::Csi:
        if (c >= '0' && c <= '9') {
          if (plain_count_ == 1) second_digits_ = true;
          if (plain_count_ < plain_.size()) {
            std::uint32_t& p = plain_[plain_count_];
            p = p * 10 + static_cast<std::uint32_t>(c - '0');
            if (p > parameter_cap) p = parameter_cap;
          }
        } else if (c == ';') {
          ++plain_count_;
        } else if (c >= 0x3a && c <= 0x3f) {  // sub-parameters, a late leader
          odd_ = true;
        } else if (c >= 0x20 && c <= 0x2f) {
          intermediate_ = true;
        } else {
          state_ = State::Ground;
          if (intermediate_) break;
          const std::uint32_t count = plain_[0] == 0 ? 1 : plain_[0];  // an empty or 0 count is 1
          if (c == 'b') {
            out = PrivateModeSequence{};
            out.repeat = count;
            out.repeated = before_sequence_;
            return i;
          }
          if (c == 'C' || c == 'H' || c == 'f' || c == 'G' || c == '`' || c == 'd') {
            out = PrivateModeSequence{};
            out.positions = true;
            return i;
          }
          if ((c == 'D' || c == '@' || c == 'P' || c == 'X' || (c == 'K' && plain_[0] == 0)) && !odd_) {
            out = PrivateModeSequence{};
            out.at_wrap = c;
            out.at_wrap_count = count;
            return i;
          }
          if ((c == 'A' || c == 'B' || c == 'E' || c == 'F' || c == 'L' || c == 'M') && !odd_) {
            out = PrivateModeSequence{};
            out.vertical = c;
            out.vertical_count = count;
            return i;
          }
          if (c == 'r') {
            out = PrivateModeSequence{};
            out.margins = true;
            out.margins_odd = odd_;
            out.top_margin = plain_[0];
            out.bottom_margin = plain_[1];
            out.bottom_given = second_digits_;
            return i;
          }
        }
        break;
      case State::Parameters:
        if (c >= '0' && c <= '9') {
          if (!digits_) {
            if (current_.count == PrivateModeSequence::max_parameters) {
              state_ = State::Ignore;
              break;
            }
            current_.parameters[current_.count++] = 0;
            digits_ = true;
          }
          std::uint32_t& p = current_.parameters[current_.count - 1];
          p = p * 10 + static_cast<std::uint32_t>(c - '0');
          if (p > parameter_cap) p = parameter_cap;
        } else if (c == ';') {
          if (!digits_) {  // an empty parameter names no mode
            state_ = State::Ignore;
            break;
          }
          digits_ = false;
        } else if (c == 'h' || c == 'l') {
          state_ = State::Ground;
          current_.set = c == 'h';
          current_.restores_cursor = !current_.set && (current_.names_mode(1048) || current_.names_mode(1049));
          current_.autowrap = current_.names_mode(7);
          if (digits_ && (taken_in_part(current_) || current_.restores_cursor || current_.autowrap)) {
            out = current_;
            return i;
          }
        } else {
          state_ = (c >= 0x40 && c <= 0x7e) ? State::Ground : State::Ignore;
        }
        break;
      case State::Ignore:
        if (c >= 0x40 && c <= 0x7e) state_ = State::Ground;
        break;
      case State::Ground:
      case State::Drop:  // both handled above
        break;
    }
  }
  return bytes.size();
}

}  // namespace term_screen
