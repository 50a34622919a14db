/*
 * Splits a controller's request line into words and turns those words into typed requests.
 * RequestLineScanner validates UTF-8 as bytes arrive and splits words on Unicode white space. For
 * each of the first few words it keeps a capped prefix together with the full byte length, a
 * base64url-alphabet flag and a running DimensionScan, while later words are only counted.
 * parse_request then checks the kind word, the word count and the values each kind needs.
 */
#include "session/request_line.h"

#include <algorithm>

#include "session/base64url.h"
#include "session/screen_requests.h"

namespace harnex {

namespace {

bool is_base64url_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

void DimensionScan::feed(char c) {
  if (!valid_) return;
  const bool first = !started_;
  started_ = true;
  // A single leading '+' is allowed, so "+80" reads 80, while "8+0" and a bare "+" with no digit
  // are rejected.
  if (c == '+' && first) return;
  if (c < '0' || c > '9') {
    valid_ = false;
    return;
  }
  digit_seen_ = true;
  // Saturating at 65536 keeps value_*10 within 32 bits and makes any longer number, such as
  // "70000", read as out of range.
  value_ = std::min<std::uint32_t>(value_ * 10 + static_cast<std::uint32_t>(c - '0'), 65536);
}

std::optional<std::uint16_t> DimensionScan::value() const {
  if (!valid_ || !digit_seen_ || value_ > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value_);
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

void RequestLineScanner::end_word() {
  in_word_ = false;
}

void RequestLineScanner::add_code_point(char32_t code_point) {
  if (is_unicode_white_space(code_point)) {
    end_word();
    // White space drops the bytes of the code point that held it, so those bytes never reach a
    // word.
    pending_.clear();
    return;
  }
  if (!in_word_) {
    in_word_ = true;
    ++words_.count;
    // Every word is counted, but only the first request_words_kept words get a slot; later ones
    // only raise count.
    if (words_.kept.size() < request_words_kept && words_.count <= request_words_kept) {
      words_.kept.emplace_back();
    }
  }
  if (words_.count <= request_words_kept) {
    RequestWord& word = words_.kept.back();
    const std::size_t kept_bytes = words_.count <= request_leading_words
                                       ? request_word_kept_bytes
                                       : request_later_word_kept_bytes;
    // Length, the alphabet flag and the dimension see every byte, while text stops at its cap. A
    // truncated word therefore still knows its true size and number.
    for (const char c : pending_) {
      if (word.text.size() < kept_bytes) word.text += c;
      ++word.length;
      word.base64url_alphabet = word.base64url_alphabet && is_base64url_byte(c);
      word.dimension.feed(c);
    }
  }
  pending_.clear();
}

void RequestLineScanner::feed(std::string_view bytes) {
  if (invalid_) return;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    // pending_ collects the bytes of one code point so that add_code_point can append them
    // together once the sequence is complete.
    if (continuation_left_ == 0) {
      if (b < 0x80) {
        pending_ = c;
        add_code_point(b);
        continue;
      }
      if (b >= 0xC2 && b <= 0xDF) {
        continuation_left_ = 1;
        code_point_ = b & 0x1Fu;
        lower_ = 0x80;
        upper_ = 0xBF;
      } else if (b >= 0xE0 && b <= 0xEF) {
        continuation_left_ = 2;
        code_point_ = b & 0x0Fu;
        lower_ = b == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
        upper_ = b == 0xED ? 0x9F : 0xBF;  // no surrogates
      } else if (b >= 0xF0 && b <= 0xF4) {
        continuation_left_ = 3;
        code_point_ = b & 0x07u;
        lower_ = b == 0xF0 ? 0x90 : 0x80;  // no overlong forms
        upper_ = b == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
      } else {
        // C0, C1, F5 to FF and a stray continuation byte cannot start a sequence. The scanner then
        // stays invalid and ignores all later input until finish.
        invalid_ = true;
        return;
      }
      pending_ = c;
      continue;
    }
    // Only the first continuation byte has a narrowed range: E0 A0 80 decodes to U+0800, while E0
    // 80 80 is rejected as overlong.
    if (b < lower_ || b > upper_) {
      invalid_ = true;
      return;
    }
    code_point_ = (code_point_ << 6) | (b & 0x3Fu);
    lower_ = 0x80;
    upper_ = 0xBF;
    pending_ += c;
    if (--continuation_left_ == 0) add_code_point(code_point_);
  }
}

std::optional<RequestWords> RequestLineScanner::finish() {
  // A line that ends inside a multibyte sequence is also invalid. The scanner is reset so that it
  // can take the next line.
  const bool valid = !invalid_ && continuation_left_ == 0;
  RequestWords words = std::move(words_);
  *this = RequestLineScanner();
  if (!valid) return std::nullopt;
  return words;
}

std::optional<RequestWords> split_request_line(std::string_view line) {
  RequestLineScanner scanner;
  scanner.feed(line);
  return scanner.finish();
}

std::optional<std::uint16_t> parse_persistent_session_dimension(
    std::optional<std::string_view> word, std::uint16_t maximum) {
  if (!word) return std::nullopt;
  DimensionScan scan;
  for (const char c : *word) scan.feed(c);
  const auto value = scan.value();
  if (!value || *value < min_resize_dimension || *value > maximum) return std::nullopt;
  return value;
}

std::optional<RequestKind> parse_request_kind(std::string_view word) {
  if (word == "POLL") return RequestKind::Poll;
  if (word == "INPUT") return RequestKind::Input;
  if (word == "RESIZE") return RequestKind::Resize;
  if (word == "CLOSE") return RequestKind::Close;
  if (word == "WAIT") return RequestKind::Wait;
  if (word == "SCREEN") return RequestKind::Screen;
  if (word == "KEYS") return RequestKind::Keys;
  if (word == "SETTLE") return RequestKind::Settle;
  if (word == "HISTORY") return RequestKind::History;
  return std::nullopt;
}

namespace {

// The dimension of a kept word, read from the whole word's scan so that a
// word truncated by its length still has its true value.
std::optional<std::uint16_t> word_dimension(const RequestWords& words, std::size_t index,
                                            std::uint16_t maximum) {
  if (index >= words.kept.size()) return std::nullopt;
  const auto value = words.kept[index].dimension.value();
  if (!value || *value < min_resize_dimension || *value > maximum) return std::nullopt;
  return value;
}

}  // namespace

pty_core::Result<std::optional<Request>, SessionErrorCode> parse_request(
    const RequestWords& words, RequestDialect dialect) {
  using pty_core::fail;
  if (words.empty()) {
    // In the persistent-session dialect a blank line means no request rather than an error.
    if (dialect == RequestDialect::PersistentSession) return std::optional<Request>();
    return fail(SessionErrorCode::InvalidCommand);
  }
  const auto kind = parse_request_kind(words.kept[0].text);
  // The kind word must be kept whole, so a truncated word whose prefix matched a kind is still
  // rejected.
  if (!kind || words.kept[0].truncated()) return fail(SessionErrorCode::InvalidCommand);
  switch (*kind) {
    case RequestKind::Poll:
      if (words.count > 1) return fail(SessionErrorCode::InvalidCommand);
      return std::optional<Request>(PollRequest{});
    case RequestKind::Close:
      // Only the persistent-session dialect rejects extra words after CLOSE.
      if (words.count > 1 && dialect == RequestDialect::PersistentSession) {
        return fail(SessionErrorCode::InvalidCommand);
      }
      return std::optional<Request>(CloseRequest{});
    case RequestKind::Input: {
      if (words.count < 3 || words.count > 3) return fail(SessionErrorCode::InvalidInput);
      const RequestWord& id = words.kept[1];
      if (id.truncated() || !is_opaque_input_id(id.text)) {
        return fail(SessionErrorCode::InvalidInput);
      }
      // The payload is passed as a pointer to the kept word inside words, not as a copy.
      return std::optional<Request>(InputRequest{id.text, &words.kept[2]});
    }
    case RequestKind::Resize: {
      // Columns are checked first, then rows, then the count. So "RESIZE 80" fails on the missing
      // rows and "RESIZE 80 24 x" fails on the count, and both give InvalidResize.
      const auto cols = word_dimension(words, 1, max_resize_columns);
      if (!cols) return fail(SessionErrorCode::InvalidResize);
      const auto rows = word_dimension(words, 2, max_resize_rows);
      if (!rows) return fail(SessionErrorCode::InvalidResize);
      if (words.count > 3) return fail(SessionErrorCode::InvalidResize);
      return std::optional<Request>(ResizeRequest{*cols, *rows});
    }
    case RequestKind::Wait: {
      if (words.count != 2) return fail(SessionErrorCode::InvalidCommand);
      // The wait reuses the dimension scan, so "+250" reads 250 and anything above 65535 is
      // already absent.
      const auto milliseconds = words.kept[1].dimension.value();
      if (!milliseconds || *milliseconds < 1 || *milliseconds > max_wait_milliseconds) {
        return fail(SessionErrorCode::InvalidCommand);
      }
      return std::optional<Request>(WaitRequest{*milliseconds});
    }
    case RequestKind::Screen:
    case RequestKind::Keys:
    case RequestKind::Settle:
    case RequestKind::History: {
      auto request = parse_screen_request(*kind, words);
      if (!request) return fail(request.error());
      return std::optional<Request>(std::move(*request));
    }
  }
  // Reached only for a kind outside the enumerators.
  return fail(SessionErrorCode::InvalidCommand);
}

std::optional<std::string> decode_request_payload(const RequestWord& payload) {
  // Base64url of any byte string never leaves one character over a multiple of four. The length
  // checked here counts the whole word, not just its kept text.
  if (!payload.base64url_alphabet || payload.length % 4 == 1) return std::nullopt;
  auto bytes = base64url_decode(payload.text);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace harnex
