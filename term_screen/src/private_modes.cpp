#include "private_modes.h"

#include <cstring>

namespace term_screen {
namespace {

constexpr char escape = '\x1b';
constexpr std::uint32_t parameter_cap = 99999;  // larger numbers name no mode

bool taken_in_part(const PrivateModeSequence& s) {
  if (s.count > 1) return true;
  return s.count == 1 && s.parameters[0] == 47;
}

bool restores_cursor(const PrivateModeSequence& s) {
  for (std::size_t i = 0; i < s.count; ++i) {
    if (s.parameters[i] == 1048 || s.parameters[i] == 1049) return true;
  }
  return false;
}

}  // namespace

std::size_t PrivateModeScanner::next(std::string_view bytes, std::size_t from, PrivateModeSequence& out) {
  std::size_t i = from;
  while (i < bytes.size()) {
    if (state_ == State::Ground) {
      // Text between sequences is skipped at memchr's pace.
      const void* found = std::memchr(bytes.data() + i, escape, bytes.size() - i);
      if (found == nullptr) return bytes.size();
      i = static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data()) + 1;
      state_ = State::Escape;
      continue;
    }
    const char c = bytes[i++];
    if (c == escape) {  // ESC anywhere starts a new sequence
      state_ = State::Escape;
      continue;
    }
    if (c == '\x18' || c == '\x1a') {  // CAN and SUB cancel one
      state_ = State::Ground;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x20) continue;  // C0 controls run inside a sequence
    switch (state_) {
      case State::Escape:
        state_ = c == '[' ? State::CsiStart : State::Ground;
        if (c == 'c' || c == '8') {
          out = PrivateModeSequence{};
          out.full_reset = c == 'c';
          out.restores_cursor = c == '8';
          return i;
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
          return i;
        } else {
          state_ = State::Ground;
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
          current_.restores_cursor = !current_.set && restores_cursor(current_);
          if (digits_ && (taken_in_part(current_) || current_.restores_cursor)) {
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
        break;
    }
  }
  return bytes.size();
}

}  // namespace term_screen
