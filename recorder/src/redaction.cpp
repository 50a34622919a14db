// The output redaction filter; see redaction.h. Pure: prints nothing.
#include "recorder/redaction.h"

#include <cstring>

namespace recorder {
namespace {

constexpr char esc = '\x1b';
constexpr char bel = '\x07';
constexpr char can = '\x18';
constexpr char sub = '\x1a';
constexpr std::string_view string_terminator = "\x1b\\";

}  // namespace

void OutputRedactor::filter(std::string_view bytes, std::string& out) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p < end) {
    switch (state_) {
      case State::Ground: {
        // The common case: a run up to the next ESC, copied whole.
        const auto* found = static_cast<const char*>(std::memchr(p, esc, static_cast<std::size_t>(end - p)));
        const char* stop = found != nullptr ? found : end;
        out.append(p, static_cast<std::size_t>(stop - p));
        p = stop;
        if (found != nullptr) {
          state_ = State::Escape;
          ++p;
        }
        break;
      }
      case State::Escape: {
        const char c = *p++;
        switch (c) {
          case ']':
            state_ = State::Osc;
            out += string_terminator;
            break;
          case 'P':
          case 'X':
          case '^':
          case '_':
            state_ = State::String;
            out += string_terminator;
            break;
          case esc:
            break;  // the first ESC is void; this one waits for its byte
          default:
            out += esc;
            out += c;
            state_ = State::Ground;
        }
        break;
      }
      case State::Osc:
      case State::String: {
        const bool osc = state_ == State::Osc;
        while (p < end) {
          const char c = *p++;
          if (c == esc) {
            state_ = State::StringEscape;
            break;
          }
          if ((osc && c == bel) || c == can || c == sub) {
            if (c != bel) out += c;
            state_ = State::Ground;
            break;
          }
        }
        break;
      }
      case State::StringEscape: {
        // ST ends the string; any other byte breaks it off, and the ESC
        // begins a sequence with that byte.
        if (*p == '\\') {
          ++p;
          state_ = State::Ground;
        } else {
          state_ = State::Escape;
        }
        break;
      }
    }
  }
}

void OutputRedactor::finish(std::string& out) {
  if (state_ == State::Escape) out += esc;
  state_ = State::Ground;
}

}  // namespace recorder
