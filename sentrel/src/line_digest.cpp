// A request line reduced to a short line with the same answer; see
// line_digest.h.
#include "line_digest.h"

#include <algorithm>

#include "text.h"

namespace sentrel {
namespace {

// More significant digits than this overflow a 64-bit value (20 digits at
// most), whatever they are.
constexpr std::size_t kept_digit_count = 21;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ascii_white_space(unsigned char b) { return b == 0x20 || (b >= 0x09 && b <= 0x0D); }

// The length of the sequence a lead byte starts, or 0 when it starts none.
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

}  // namespace

void LineDigest::clear() {
  tokens_.clear();
  token_count_ = 0;
  in_token_ = false;
  valid_ = true;
  sequence_length_ = 0;
  sequence_needed_ = 0;
}

void LineDigest::feed(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size() && valid_; ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (sequence_needed_ == 0) {
      if (b < 0x80) {
        // ASCII goes by runs: white space, or printable characters of one
        // token, so a long line costs little more than a pass over it.
        std::size_t end = i + 1;
        const bool white_space = is_ascii_white_space(b);
        const bool printable = b > 0x20 && b < 0x7F;
        while (end < bytes.size() &&
               (white_space ? is_ascii_white_space(static_cast<unsigned char>(bytes[end]))
                            : printable && bytes[end] > 0x20 && bytes[end] < 0x7F)) {
          ++end;
        }
        take_char(bytes.substr(i, end - i), white_space);
        i = end - 1;
        continue;
      }
      sequence_needed_ = sequence_length(b);
      if (sequence_needed_ == 0) {
        valid_ = false;
        break;
      }
    }
    sequence_[sequence_length_++] = bytes[i];
    if (sequence_length_ < sequence_needed_) continue;
    const std::string_view sequence(sequence_.data(), sequence_length_);
    const DecodedChar c = decode_utf8_char(sequence, 0);
    sequence_length_ = 0;
    sequence_needed_ = 0;
    if (!c.valid || c.length != sequence.size()) {
      valid_ = false;
      break;
    }
    take_char(sequence, is_white_space(c.code_point));
  }
}

// `bytes` is one character, or a run of white space or of one token's
// printable ASCII characters.
void LineDigest::take_char(std::string_view bytes, bool white_space) {
  if (white_space) {
    in_token_ = false;
    return;
  }
  if (!in_token_) {
    in_token_ = true;
    ++token_count_;
    if (token_count_ <= kept_token_count) tokens_.emplace_back();
  }
  if (token_count_ <= kept_token_count) extend(tokens_.back(), bytes);
}

void LineDigest::extend(Token& token, std::string_view bytes) {
  for (const char c : bytes) {
    if (token.long_token && !token.numeric) return;  // nothing more to keep
    if (!token.long_token) {
      if (token.bytes.size() < kept_token_bytes) {
        token.bytes.push_back(c);
        continue;
      }
      // Too long to keep whole: from here on only a number's significant
      // digits matter.
      token.long_token = true;
      token.plus = token.bytes.front() == '+';
      const std::string_view rest = std::string_view(token.bytes).substr(token.plus ? 1 : 0);
      token.numeric = std::all_of(rest.begin(), rest.end(), is_digit);
      if (token.numeric) {
        for (const char d : rest) add_digit(token, d);
      }
      token.bytes = std::string();
    }
    if (!token.numeric) continue;
    if (is_digit(c)) {
      add_digit(token, c);
    } else {
      token.numeric = false;
    }
  }
}

void LineDigest::add_digit(Token& token, char d) {
  if (d == '0' && token.digits.empty()) return;  // a leading zero
  if (token.digits.size() < kept_digit_count) token.digits.push_back(d);
}

std::string LineDigest::text() const {
  std::string line;
  for (const Token& token : tokens_) {
    if (!line.empty()) line.push_back(' ');
    if (!token.long_token) {
      line += token.bytes;
    } else if (token.numeric) {
      if (token.plus) line.push_back('+');
      line += token.digits.empty() ? std::string("0") : token.digits;
    } else {
      // No verb or value is this long.
      line.append(kept_token_bytes + 1, 'x');
    }
  }
  return line;
}

}  // namespace sentrel
