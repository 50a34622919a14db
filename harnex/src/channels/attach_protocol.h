// What an attach client and the session say to each other once the client
// sent "ATTACH <columns> <rows>" on the control socket and got its answer
// line: the session sends the drawn screen, then every byte the program
// prints; the client sends messages, each a type byte and its payload:
//   'k' <length: 2 bytes, big-endian, 1 to 4096> <keystrokes>
//   'w' <columns: 2 bytes> <rows: 2 bytes>       the person's window changed
//   'd'                                           the person detaches
// Plain data and pure functions; prints nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pty_core/result.h"
#include "term_screen/screen.h"

namespace harnex {

inline constexpr std::string_view attach_word = "ATTACH";
inline constexpr std::size_t max_attach_keystroke_bytes = 4096;
// A window's size as the person's terminal reports it is clamped to this
// before the session is resized (1x1 and 1000x1000 windows included).
inline constexpr std::uint16_t min_attach_dimension = 2;
inline constexpr std::uint16_t max_attach_columns = 500;
inline constexpr std::uint16_t max_attach_rows = 200;

struct AttachKeystrokes {
  std::string bytes;
};
struct AttachWindow {
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;
};
struct AttachDetach {};
using AttachMessage = std::variant<AttachKeystrokes, AttachWindow, AttachDetach>;

std::string encode_attach_keystrokes(std::string_view bytes);  // 1 to 4096 bytes
std::string encode_attach_window(std::uint16_t columns, std::uint16_t rows);
std::string encode_attach_detach();

// Splits the client's byte stream into messages, across reads.
class AttachMessageReader {
 public:
  // The whole messages `bytes` completes; false when the stream is
  // malformed (an unknown type, a length of 0 or above 4096): the session
  // then drops the client.
  bool feed(std::string_view bytes, std::vector<AttachMessage>& out);

 private:
  std::string pending_;
};

// The size of an "ATTACH <columns> <rows>" line (line feed allowed), each
// 1 to 65535 in decimal digits and clamped to the bounds above; an error
// ("invalid_command") for a malformed one; nothing for any other request.
enum class AttachParseError : std::uint8_t { Invalid };
std::optional<pty_core::Result<AttachWindow, AttachParseError>> parse_attach_line(
    std::string_view line);

AttachWindow clamp_attach_window(std::uint32_t columns, std::uint32_t rows);

// Terminal bytes that draw `contents` (taken with styles) on a terminal of
// its size: clear, each row with its styles as SGR, then the cursor's place
// and visibility. A wide character's cell counts twice when styles are
// laid on.
std::string draw_screen(const term_screen::ScreenContents& contents);

}  // namespace harnex
