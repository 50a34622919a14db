// Request lines of the persistent session and of the visible control
// channel: UTF-8 check, trimming and splitting at Unicode white space, the
// request words (POLL, INPUT, RESIZE, CLOSE, and the WAIT extension) and
// their argument rules, the window dimensions and the wait time. The screen
// words (SCREEN, KEYS, SETTLE, HISTORY) are recognised here and their arguments
// checked by screen_requests, which owns their meaning.
// Pure: nothing here touches a terminal, a descriptor or an input id set.
//
// Lines are scanned incrementally, so a line of any length is read in
// bounded memory: only the first `request_words_kept` words are kept, the
// first four to at most `request_word_kept_bytes` bytes each and the later
// ones (the keys of a KEYS request) to `request_later_word_kept_bytes`, and
// for every kept word the
// facts the grammar asks of the whole word (its length, whether it is
// base64url text, its value as a dimension) are gathered while it streams
// past. A request answered from a truncated word therefore gets the same
// reply that the whole word would get:
//   - a request word, an input id or a dimension longer than the kept bytes
//     is refused exactly as before (none of them can be that long, except a
//     dimension padded with leading zeros, whose value is still known);
//   - a payload longer than the kept bytes that is base64url text decodes
//     to more than 12288 bytes: decode_request_payload returns its kept
//     prefix decoded (12288 bytes), which the terminal's 8192-byte input
//     limit refuses exactly as it would refuse the whole payload;
//   - white-space runs cost nothing, so padding never truncates a word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pty_core/result.h"
#include "session/session_events.h"

namespace harnex {

// The kept prefix of one word. 16384 is above every valid word: a payload
// of 8192 bytes is 10923 characters, an input id at most 128; a multiple of
// four, so a kept base64url prefix always decodes.
inline constexpr std::size_t request_word_kept_bytes = 16384;
// The first four words are kept whole up to request_word_kept_bytes; they
// hold every argument of the original words (a fourth word is only ever an
// extra word for them, counted but not needed).
inline constexpr std::size_t request_leading_words = 4;
// KEYS, its id and at most max_keys_per_request (64) key names.
inline constexpr std::size_t request_words_kept = 66;
// A later word is a key name; no key name is longer than this, so a longer
// one is refused from its kept prefix and length alike.
inline constexpr std::size_t request_later_word_kept_bytes = 64;

// RESIZE takes 2 to 500 columns and 2 to 200 rows.
inline constexpr std::uint16_t min_resize_dimension = 2;
inline constexpr std::uint16_t max_resize_columns = 500;
inline constexpr std::uint16_t max_resize_rows = 200;
// WAIT takes 1 to 60000 milliseconds.
inline constexpr std::uint16_t max_wait_milliseconds = 60000;

// A word read as a 16-bit unsigned decimal: one optional '+', then at least
// one ASCII digit; leading zeros allowed; above 65535 is no value.
class DimensionScan {
 public:
  void feed(char c);
  std::optional<std::uint16_t> value() const;

 private:
  std::uint32_t value_ = 0;  // saturates at 65536
  bool started_ = false;
  bool digit_seen_ = false;
  bool valid_ = true;
};

struct RequestWord {
  std::string text;          // the word, or its first request_word_kept_bytes bytes
  std::uint64_t length = 0;  // of the whole word, in bytes
  bool base64url_alphabet = true;  // every byte of the whole word is base64url
  DimensionScan dimension;         // the whole word as a dimension

  bool truncated() const { return length > text.size(); }
};

struct RequestWords {
  std::vector<RequestWord> kept;  // the first request_words_kept words
  std::uint64_t count = 0;        // every word of the line

  bool empty() const { return count == 0; }
};

// True for the Unicode White_Space characters: U+0009 to U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000.
bool is_unicode_white_space(char32_t code_point);

// Splits one line fed in pieces of any size (without its line feed; a
// carriage return before it is white space and trimmed like any other).
// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
class RequestLineScanner {
 public:
  void feed(std::string_view bytes);
  // The words of the line, or nullopt when it was not valid UTF-8 (a
  // sequence cut off at the end of the line included). Resets the scanner
  // for the next line.
  std::optional<RequestWords> finish();

 private:
  void end_word();
  void add_code_point(char32_t code_point);

  RequestWords words_;
  std::string pending_;  // bytes of the code point being decoded
  char32_t code_point_ = 0;
  int continuation_left_ = 0;
  unsigned char lower_ = 0x80, upper_ = 0xBF;  // bounds of the next continuation byte
  bool in_word_ = false;
  bool invalid_ = false;
};

// The scanner over one whole line.
std::optional<RequestWords> split_request_line(std::string_view line);

// The value when `word` is present, is a dimension and lies in 2 through
// `maximum`; otherwise nothing.
std::optional<std::uint16_t> parse_persistent_session_dimension(
    std::optional<std::string_view> word, std::uint16_t maximum);

enum class RequestKind : std::uint8_t {
  Poll,
  Input,
  Resize,
  Close,
  Wait,
  Screen,
  Keys,
  Settle,
  History,
};

// Exact, case-sensitive: "POLL", "INPUT", "RESIZE", "CLOSE", "WAIT",
// "SCREEN", "KEYS", "SETTLE", "HISTORY".
std::optional<RequestKind> parse_request_kind(std::string_view word);

// The two readers of request lines differ in two grammar points: a blank
// line (ignored / "invalid_command") and CLOSE with further words
// ("invalid_command" / accepted).
enum class RequestDialect : std::uint8_t { PersistentSession, VisibleControl };

struct PollRequest {};
struct CloseRequest {};
// Checked: both words present, no third word, an opaque input id. Whether
// the id is new and whether the payload decodes is the caller's to check,
// in its own order. `payload` points into the RequestWords parsed.
struct InputRequest {
  std::string_view id;
  const RequestWord* payload = nullptr;
};
struct ResizeRequest {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};
// WAIT <milliseconds>: a poll that first waits, at most this long, for
// output or the child's exit. The word is read like a dimension (digits,
// one optional leading '+', leading zeros allowed) and must lie in 1
// through max_wait_milliseconds.
struct WaitRequest {
  std::uint16_t milliseconds = 0;
};
// SCREEN [styles]: the screen as the terminal model shows it; with
// "styles", each row's runs of styled cells too.
struct ScreenRequest {
  bool styles = false;
};
// HISTORY <first-row> <count>: the kept rows from row number `first` on,
// at most `count` (1 to max_history_request_rows) of them.
struct HistoryRequest {
  std::uint64_t first = 0;
  std::uint16_t count = 0;
};
// KEYS <id> <key>...: named keys typed as one input under `id` (see
// screen_requests.h for the grammar). `keys` points into the RequestWords
// parsed: the kept words from the third on.
struct KeysRequest {
  std::string_view id;
  const RequestWord* keys = nullptr;
  std::size_t key_count = 0;
};
// SETTLE <quiet-ms> <limit-ms>: the screen once nothing was printed for
// the quiet time, the child exited, or the limit passed.
struct SettleRequest {
  std::uint16_t quiet_milliseconds = 0;
  std::uint16_t limit_milliseconds = 0;
};
using Request = std::variant<PollRequest, InputRequest, ResizeRequest, CloseRequest, WaitRequest,
                             ScreenRequest, KeysRequest, SettleRequest, HistoryRequest>;

// A request, nothing for a blank line in the persistent session (it gets no
// reply), or the code of the error reply: invalid_command, invalid_input or
// invalid_resize (and for KEYS invalid_key). A WAIT without its one valid
// time (missing, not a number, 0, above 60000, or followed by a further
// word) is invalid_command in both dialects. The screen words' rules are
// parse_screen_request's (screen_requests.h).
pty_core::Result<std::optional<Request>, SessionErrorCode> parse_request(
    const RequestWords& words, RequestDialect dialect);

// The payload's bytes, or nullopt when the whole word is not base64url
// (a byte outside the alphabet, or a length of 1 modulo 4). A truncated
// payload gives its kept prefix decoded: more bytes than any input limit.
std::optional<std::string> decode_request_payload(const RequestWord& payload);

}  // namespace harnex
