// The text protocol: request lines to runtime requests, runtime responses to
// one-line JSON, batches, the shutdown word, and the fixed shutdown and noop
// lines. Holds sentrel's one JSON writer, which renders every line the
// program prints. Never reads or writes a descriptor.
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "result.h"
#include "runtime.h"

namespace sentrel {

// A growing byte buffer that response lines are rendered into and written
// from. The transports keep one for the life of a loop and clear it after
// each write, so answering a line allocates nothing once it is large enough.
class OutputBuffer {
 public:
  OutputBuffer() { grow(initial_capacity); }
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;

  // Room for at least `count` more bytes; write them at the pointer
  // returned, then hand the new end to commit().
  char* room_for(std::size_t count) {
    if (count > static_cast<std::size_t>(capacity_end_ - end_)) grow(count);
    return end_;
  }
  void commit(char* end) { end_ = end; }

  void append(std::string_view bytes) {
    char* p = room_for(bytes.size());
    if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
    commit(p + bytes.size());
  }
  void push_back(char c) {
    char* p = room_for(1);
    *p = c;
    commit(p + 1);
  }

  std::string_view view() const { return {begin_, size()}; }
  std::size_t size() const { return static_cast<std::size_t>(end_ - begin_); }
  bool empty() const { return end_ == begin_; }
  void clear() { end_ = begin_; }

 private:
  static constexpr std::size_t initial_capacity = 4096;
  void grow(std::size_t count);

  std::unique_ptr<char[]> storage_;
  char* begin_ = nullptr;
  char* end_ = nullptr;
  char* capacity_end_ = nullptr;
};

// Writes one line of JSON into an output buffer as it will be read: the
// fixed text between values (member names, punctuation, fixed words and
// fixed booleans) as string literals, whose copies have a length known at
// compile time, and the values in between. Members are in a fixed order and
// never need escaping, so a line costs little more than its bytes.
//
// Room is taken from the buffer in advance, once for a whole line or object
// (the caller's bound on its bytes), so the pieces are copied without a
// capacity check each; debug builds check that no piece passes the bound.
// The bytes written belong to the buffer when the writer is destroyed.
class JsonWriter {
 public:
  JsonWriter(OutputBuffer& out, std::size_t max_bytes) : out_(out) { reserve(max_bytes); }
  ~JsonWriter() { out_.commit(p_); }
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  // Room for at least `max_bytes` more bytes from here on.
  JsonWriter& reserve(std::size_t max_bytes) {
    if (p_ != nullptr) out_.commit(p_);
    p_ = out_.room_for(max_bytes);
#ifndef NDEBUG
    limit_ = p_ + max_bytes;
#endif
    return *this;
  }

  // Fixed JSON text, without its terminating NUL.
  template <std::size_t N>
  JsonWriter& fixed(const char (&json)[N]) {
    return copy(json, N - 1);
  }
  // A quoted text value, written without escaping: every text value is a
  // fixed word or a "redacted:" label (checked in debug builds).
  JsonWriter& text(std::string_view value) {
    assert(needs_no_escaping(value));
    assert(value.size() + 2 <= room());
    *p_++ = '"';
    if (!value.empty()) std::memcpy(p_, value.data(), value.size());
    p_ += value.size();
    *p_++ = '"';
    return *this;
  }
  JsonWriter& number(std::uint64_t value) {
    assert(max_u64_digits <= room());
    // Session ids and counts are mostly below 100: those skip the general
    // routine.
    if (value < 10) {
      *p_++ = static_cast<char>('0' + value);
    } else if (value < 100) {
      p_[0] = static_cast<char>('0' + value / 10);
      p_[1] = static_cast<char>('0' + value % 10);
      p_ += 2;
    } else {
      p_ = write_decimal(p_, value);
    }
    return *this;
  }
  JsonWriter& boolean(bool value) { return value ? fixed("true") : fixed("false"); }

  static constexpr std::size_t max_u64_digits = 20;

 private:
  static bool needs_no_escaping(std::string_view value);

  // The decimal digits of a value of 100 or more, written at `p`; returns
  // their end. The length is found first, then the digits are written from
  // the last, two at a time from a table of the hundred pairs.
  static char* write_decimal(char* p, std::uint64_t value) {
    std::size_t length = 3;
    while (length < max_u64_digits && value >= powers_of_ten[length]) ++length;
    char* const end = p + length;
    char* q = end;
    while (value >= 100) {
      const std::size_t pair = static_cast<std::size_t>(value % 100) * 2;
      value /= 100;
      q -= 2;
      std::memcpy(q, digit_pairs.data() + pair, 2);
    }
    if (value >= 10) {
      std::memcpy(q - 2, digit_pairs.data() + value * 2, 2);
    } else {
      q[-1] = static_cast<char>('0' + value);
    }
    return end;
  }
  static constexpr std::array<std::uint64_t, max_u64_digits> powers_of_ten = [] {
    std::array<std::uint64_t, max_u64_digits> powers{};
    std::uint64_t power = 1;
    for (std::uint64_t& p : powers) {
      p = power;
      power *= 10;  // wraps once, after the last entry is set
    }
    return powers;
  }();
  static constexpr std::array<char, 200> digit_pairs = [] {
    std::array<char, 200> pairs{};
    for (std::size_t i = 0; i < 100; ++i) {
      pairs[2 * i] = static_cast<char>('0' + i / 10);
      pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return pairs;
  }();
  JsonWriter& copy(const char* json, std::size_t size) {
    assert(size <= room());
    std::memcpy(p_, json, size);
    p_ += size;
    return *this;
  }
#ifndef NDEBUG
  std::size_t room() const { return static_cast<std::size_t>(limit_ - p_); }
  char* limit_ = nullptr;
#endif

  OutputBuffer& out_;
  char* p_ = nullptr;
};

constexpr std::string_view shutdown_line =
    R"({"ok":true,"operation":"shutdown","code":"ok","serviceClosing":true,"cloudVisible":false,"terminalPlaintextVisible":false})";
constexpr std::string_view noop_line = R"({"ok":true,"operation":"noop","code":"ok","cloudVisible":false})";

std::optional<std::uint64_t> read_u64(std::optional<std::string_view> token);
std::optional<bool> read_bool(std::optional<std::string_view> token);

// True when the line, trimmed, is "shutdown" in any ASCII letter case.
bool local_service_line_requests_shutdown(std::string_view line);

// `line` is trimmed and not blank. Parse failures are rejections built here
// (no dispatch, no audit event); everything else goes to the runtime.
// Error: VersionOverflow.
Result<LocalAgentRuntimeResponse, RuntimeFault> dispatch_service_line(LocalAgentRuntime& runtime,
                                                                      std::string_view line);

std::string service_response_json(const LocalAgentRuntimeResponse& response);
// The same JSON appended to `out`.
void append_service_response_json(OutputBuffer& out, const LocalAgentRuntimeResponse& response);

// What answering one line appended to an output buffer.
enum class LineAnswer : std::uint8_t {
  Nothing,   // a blank line: no response, no dispatch
  Response,  // the response JSON and a newline
  Shutdown,  // the shutdown line and a newline; the runtime was not called
};

// The answer to one line, appended to `out` with its newline: the line
// layer below and the batch in one routine, for transports that render
// into a buffer they keep. Error: VersionOverflow (nothing is appended).
Result<LineAnswer, RuntimeFault> append_local_service_line_answer(LocalAgentRuntime& runtime,
                                                                 std::string_view line,
                                                                 OutputBuffer& out);

// Nothing for a blank line, the shutdown line for a shutdown request (the
// runtime is not called), else the response JSON. No newline. Error:
// VersionOverflow.
Result<std::optional<std::string>, RuntimeFault> dispatch_local_service_line_with_runtime(
    LocalAgentRuntime& runtime, std::string_view line);

// Every response line with its newline; stops after a shutdown line; the
// noop line when no line was answered. Error: VersionOverflow.
Result<std::string, RuntimeFault> dispatch_local_service_batch_with_runtime(
    LocalAgentRuntime& runtime, std::string_view text);

// The same against a fresh in-memory runtime. Error: VersionOverflow.
Result<std::string, RuntimeFault> dispatch_local_service_batch(std::string_view text);

// The runtime smoke check's summary and its line (no newline).
struct RuntimeSmokeSummary {
  LocalAgentEndpointKind endpoint_kind = LocalAgentEndpointKind::InMemoryTest;
  bool registered = false;
  bool attached = false;
  bool revoked = false;
  std::uint64_t session_count = 0;
  std::uint64_t registry_version = 0;
  std::uint64_t audit_events = 0;
};
std::string runtime_smoke_json(const RuntimeSmokeSummary& summary);

}  // namespace sentrel
