// Terminal text as a tool result carries it: valid UTF-8, and bounded.
// Pure: no descriptors, no JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace harnex_mcp {

// The most terminal text one tool result carries in each of its two forms
// (the text content and the structured content): output since the last
// call, or the rows of a screen.
inline constexpr std::size_t max_terminal_text_bytes = 65536;

// Valid UTF-8 from any bytes: each byte that does not begin a valid
// sequence (or continues an invalid one) becomes U+FFFD.
std::string to_utf8_text(std::string_view bytes);

// The output a terminal printed since it was last taken: the newest
// max_terminal_text_bytes bytes are kept, older ones are counted.
class OutputStore {
 public:
  void append(std::string_view bytes);

  struct Taken {
    std::string text;                // valid UTF-8, at most max_terminal_text_bytes
    std::uint64_t dropped_bytes = 0;  // output bytes older than what `text` holds
    bool truncated = false;           // some output is not in `text`
  };
  // Hands out the kept output and starts afresh.
  Taken take();

 private:
  std::string bytes_;
  std::uint64_t dropped_ = 0;
};

}  // namespace harnex_mcp
