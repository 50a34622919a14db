// The asciicast v2 format: a JSON header line, then one JSON array per event,
// `[seconds, "o" | "i" | "r" | "m", text]`. Pure text building: no files,
// no clock, no threads.
//
// Terminal bytes are arbitrary; a JSON string holds Unicode text. Bytes
// that do not form valid UTF-8 become U+FFFD, one for each maximal part of
// an ill-formed sequence (the substitution the Unicode standard recommends,
// and what most decoders and terminals do), so every line is valid JSON and
// a player shows what a terminal showed. A sequence cut off at the end of a
// chunk is held back and completed by the next chunk of the same stream
// (Utf8Carry), never replaced too early.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace recorder {

// The start of a UTF-8 sequence that a chunk ended in the middle of: at most
// three bytes, each a valid prefix of a sequence.
class Utf8Carry {
 public:
  std::string_view held() const { return {bytes_, size_}; }
  bool empty() const { return size_ == 0; }

 private:
  friend void append_json_text(std::string& out, std::string_view bytes, Utf8Carry& carry,
                               bool final);
  char bytes_[3] = {};
  std::size_t size_ = 0;
};

// Appends `bytes` to `out` as the inside of a JSON string (no quotes):
// `"` and `\` escaped, control characters as \b \f \n \r \t or \u00XX,
// invalid UTF-8 as U+FFFD. Bytes held in `carry` go first; an incomplete
// sequence at the end is kept in `carry` unless `final`, when it becomes
// U+FFFD.
void append_json_text(std::string& out, std::string_view bytes, Utf8Carry& carry, bool final);

// The same for one self-contained text (no carry).
std::string json_text(std::string_view bytes);

struct Header {
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;
  std::int64_t timestamp = 0;   // the start, seconds since the epoch
  bool has_term = false;        // TERM is written only when it was set
  std::string_view term;
};

// `{"version":2,"width":C,"height":R,"timestamp":T,"env":{"TERM":"..."}}\n`:
// no other member, no other variable.
std::string header_line(const Header& header);

// Seconds since the start, written with microseconds ("12.034567").
void append_seconds(std::string& out, std::int64_t microseconds);

// `[seconds, "r", "COLSxROWS"]\n`.
void append_resize_event(std::string& out, std::int64_t microseconds, std::uint16_t columns,
                         std::uint16_t rows);
// `[seconds, "m", "label"]\n`; the label is already validated.
void append_marker_event(std::string& out, std::int64_t microseconds, std::string_view label);
// `[seconds, "o" | "i", "text"]\n` for a chunk of a byte stream: appends
// nothing when the chunk holds only the start of a cut-off sequence.
void append_text_event(std::string& out, std::int64_t microseconds, char kind,
                       std::string_view bytes, Utf8Carry& carry, bool final);

}  // namespace recorder
