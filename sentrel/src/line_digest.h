// A request line reduced, as its bytes arrive, to a short line that gets the
// same answer, so that a line of any length is answered without being held
// whole. Pure: no input or output; holds a few hundred bytes at most.
//
// Why the reduction keeps the answer: a line's answer depends only on its
// first seven tokens (a verb and at most five values are read; HANDOFF also
// needs to know whether a seventh follows) and on what each token is, not on
// the white space between them. Every verb and value word is at most 21
// bytes, so a token longer than `kept_token_bytes` can only matter as a
// number with leading zeros ("+000…0123" is 123): such a token is kept as its
// sign and significant digits (at most 21 of them: more overflow anyway);
// any other long token is kept as a word no verb or value matches.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sentrel {

class LineDigest {
 public:
  static constexpr std::size_t kept_token_count = 7;
  static constexpr std::size_t kept_token_bytes = 64;

  // The next bytes of the line (no line feed among them).
  void feed(std::string_view bytes);
  // Whether every byte fed so far forms valid UTF-8, a sequence still
  // unfinished counting as invalid.
  bool valid_utf8() const { return valid_ && sequence_length_ == 0; }
  // The short line: the kept tokens joined by single spaces. Meaningful
  // only when valid_utf8().
  std::string text() const;
  // Ready for the next line.
  void clear();

 private:
  struct Token {
    std::string bytes;     // the token itself while it is short
    // Once long: whether it is a number ("+" at most once, first, then
    // digits only), its sign and its significant digits.
    bool long_token = false;
    bool numeric = false;
    bool plus = false;
    std::string digits;
  };
  void take_char(std::string_view bytes, bool white_space);  // see the .cpp
  static void extend(Token& token, std::string_view bytes);
  static void add_digit(Token& token, char d);

  std::vector<Token> tokens_;
  std::size_t token_count_ = 0;  // all tokens seen, kept or not
  bool in_token_ = false;
  bool valid_ = true;
  // An unfinished multi-byte sequence: its bytes so far and its length.
  std::array<char, 4> sequence_{};
  std::size_t sequence_length_ = 0;
  std::size_t sequence_needed_ = 0;
};

}  // namespace sentrel
