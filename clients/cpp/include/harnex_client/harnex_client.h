// Header-only client for `harnex --persistent-session-json`: start a command
// in a hidden terminal, type into it, wait for its output, resize, close.
//
// One Session owns one harnex process and its three pipes. It writes one
// request line at a time and reads the one JSON line that answers it, so
// requests and replies never get out of step. Waiting is done by harnex
// (`WAIT <milliseconds>`): the client never sleeps while waiting for output.
// Every read of harnex's standard output has a deadline, the caller's timeout
// or Options::reply_timeout, so no call hangs.
//
// Errors are values: every fallible call returns Result<T>, holding the value
// or an Error whose kind is Timeout (the pattern, the pause or a reply did not
// come in time; `seen` holds the unconsumed output), ChildExited (the child
// has exited, so the pattern can no longer come or input is refused),
// SessionEnded (harnex is gone; `exit_status` and `stderr_line` say why) or
// Protocol (an error event, with its `code`, or a line that is not the
// expected event) or Cancelled (Options::cancel_fd became readable during a
// wait; the session takes no further request).
//
// The screen: screen() reads the rows harnex's terminal model shows (`SCREEN`),
// keys() types named keys (`KEYS`), settle() waits until the terminal has been
// quiet (`SETTLE`), and expect_screen() waits until a row matches a regular
// expression, with `WAIT` and `SCREEN` sent together in one write, so each
// turn of the wait is one round trip and no call sleeps.
//
// Patterns: expect() takes a plain substring; expect_match() takes a matcher
// that gets the unconsumed output and returns the end of a match (the bytes
// to consume) or nothing. A matcher may use std::regex on short outputs; on
// long ones prefer a substring or hand-written test, because std::regex
// implementations may recurse once per character.
//
// A live session (Options::keep_reading): harnex reads the terminal all the
// time, so the program never waits for the client and its terminal queries
// are answered at once. screen(true) adds each row's style runs (see
// Screen::reversed_runs), history() pages through the rows kept since the
// session began (`HISTORY`), and once the command has ended a screen says
// how (exit_code, exit_signal, start_failure).
//
// POSIX only (posix_spawnp, pipe, poll, waitpid). Not thread-safe: one
// thread drives a Session. Writing to a harnex that has gone never raises
// SIGPIPE in the caller's process: the signal is blocked around each write
// and a pending one consumed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

extern "C" char** environ;  // NOLINT: the POSIX process environment

namespace harnex_client {

enum class ErrorKind { Timeout, ChildExited, SessionEnded, Protocol, Cancelled };

struct Error {
  ErrorKind kind = ErrorKind::Protocol;
  std::string message;
  std::string seen;                // Timeout, ChildExited: unconsumed output so far
  std::optional<int> exit_status;  // SessionEnded: harnex's exit code, or 128 + signal
  std::string stderr_line;         // SessionEnded: what harnex said on standard error
  std::string code;                // Protocol: the error event's code, if any
};

// The value or the error. value() on an error (or error() on a value) aborts.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
  Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  bool has_value() const { return data_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() { return std::get<0>(data_); }
  const T& value() const { return std::get<0>(data_); }
  const Error& error() const { return std::get<1>(data_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> data_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit
  bool has_value() const { return !error_; }
  explicit operator bool() const { return has_value(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

struct Options {
  // The harnex binary; a name without a slash is looked up on PATH.
  std::string harnex = "harnex";
  // "NAME=value" entries for harnex and hence the command; replaces the
  // inherited environment. Nothing: inherit.
  std::optional<std::vector<std::string>> environment;
  // Bound on every reply that is not a wait, and on reaping harnex.
  std::chrono::milliseconds reply_timeout{5000};
  // A descriptor the caller owns: once it is readable or hung up (say the
  // read end of a pipe whose writer closed), a wait in progress (`WAIT`,
  // `SETTLE`) gives up with Cancelled. Requests that do not wait still get
  // their reply (within reply_timeout). -1: none.
  int cancel_fd = -1;
  // harnex reads the terminal all the time (--keep-reading): output not
  // taken in time is dropped, oldest first (dropped_frame_count), though
  // the screen and the history have all of it.
  bool keep_reading = false;
  // Rows scrolled off the top that harnex keeps (--history-rows, 0 to
  // 100000). Nothing: harnex's default, 10000.
  std::optional<std::size_t> history_rows;
};

// Cells of one row that share a style other than the default. attributes:
// letters in the order "bdiukrhs" (bold, dim, italic, underline, blink,
// reverse, invisible, strikethrough), reverse as the program set it; a
// colour is "" (default), "0".."255" (palette) or "#rrggbb".
struct StyleRun {
  std::size_t row = 0;
  std::size_t column = 0;
  std::size_t length = 0;
  std::string attributes;
  std::string foreground;
  std::string background;
  bool reverse() const { return attributes.find('r') != std::string::npos; }
};

// What the terminal shows, from a `SCREEN` or `SETTLE` reply. Rows and
// columns count from 0.
struct Screen {
  unsigned columns = 0;
  unsigned rows = 0;
  unsigned cursor_row = 0;
  unsigned cursor_column = 0;
  bool cursor_visible = true;
  bool alternate_screen = false;
  bool application_cursor_keys = false;
  bool bracketed_paste = false;
  std::string hash;                // 16 hex digits; equal text, equal hash
  std::vector<std::string> lines;  // each row's text (UTF-8), trailing blanks removed
  std::optional<bool> settled;     // SETTLE replies: whether the terminal went quiet
  std::string state;               // "running", "exited" or "closed"
  // Rows are numbered from 0, the session's first top row: the screen's top
  // row, and the oldest row history() can still give.
  std::uint64_t top_row = 0;
  std::uint64_t oldest_row = 0;
  std::vector<std::size_t> wrapped;  // indexes into lines of rows that run on into the next
  // screen(true): one vector of runs per row; otherwise nothing.
  std::optional<std::vector<std::vector<StyleRun>>> styles;
  // Once the command has ended: its exit code (0 to 255) or the signal that
  // ended it; start_failure says why it could not be executed
  // ("not_found", "permission_denied", "not_executable", "bad_interpreter",
  // "other"), else empty.
  std::optional<int> exit_code;
  std::optional<int> exit_signal;
  std::string start_failure;

  // The rows with each wrapped row joined to the next: the lines as the
  // program wrote them.
  std::vector<std::string> logical_lines() const {
    std::vector<std::string> joined;
    std::string current;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      current += lines[i];
      if (std::find(wrapped.begin(), wrapped.end(), i) == wrapped.end()) {
        joined.push_back(std::exchange(current, std::string()));
      }
    }
    if (!current.empty()) joined.push_back(std::move(current));
    return joined;
  }

  // The runs shown in reverse video with their text (a menu's selection, a
  // focused button), top to bottom; empty without styles. The text is cut
  // by bytes, so a run over wide or multi-byte characters may cut one.
  std::vector<std::pair<StyleRun, std::string>> reversed_runs() const {
    std::vector<std::pair<StyleRun, std::string>> found;
    if (!styles) return found;
    for (const auto& row : *styles) {
      for (const auto& run : row) {
        if (!run.reverse() || run.row >= lines.size()) continue;
        const std::string& line = lines[run.row];
        found.emplace_back(run, run.column < line.size() ? line.substr(run.column, run.length)
                                                         : std::string());
      }
    }
    return found;
  }
};

// One kept row from history(): its number, its text, whether it runs on
// into the next row.
struct HistoryRow {
  std::uint64_t number = 0;
  std::string text;
  bool wraps = false;
};

// expect_screen()'s match: the screen and the first row that matched.
struct ScreenMatch {
  Screen screen;
  std::size_t row = 0;
};

// State and counters from the last reply that carried them (poll replies,
// and the state and input count of input and resize replies).
struct Counters {
  std::string state = "running";  // "running", "exited" or "closed"
  std::uint64_t input_byte_count = 0;
  std::uint64_t output_byte_count = 0;
  std::uint64_t frame_count = 0;
  std::uint64_t buffered_frame_count = 0;
  std::uint64_t dropped_frame_count = 0;
};

namespace detail {

using Clock = std::chrono::steady_clock;
// One INPUT carries at most this many bytes; harnex ends the session on a
// larger one, so send() splits longer data into several requests.
inline constexpr std::size_t max_input_bytes = 8192;
inline constexpr long max_wait_ms = 60000;
// Extra time harnex gets to answer a WAIT beyond the wait itself.
inline constexpr auto wait_reply_grace = std::chrono::milliseconds(1000);

class Fd {  // move-only, closes exactly once
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const noexcept { return fd_; }
  void reset(int fd = -1) noexcept {
    if (const int old = std::exchange(fd_, fd); old >= 0) ::close(old);
  }

 private:
  int fd_ = -1;
};

inline std::string base64url_encode(std::string_view bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 63U];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    const std::uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0U);
    out += alphabet[(v >> 18) & 63U];
    out += alphabet[(v >> 12) & 63U];
    if (rest == 2) out += alphabet[(v >> 6) & 63U];
  }
  return out;
}

inline std::optional<std::string> base64url_decode(std::string_view text) {
  const auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const int v = value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFFU);
    }
  }
  if ((acc & ((1U << bits) - 1U)) != 0) return std::nullopt;  // stray low bits
  return out;
}

// The fields of one event line the client uses. The lines are JSON objects
// whose text values never need escaping (fixed words or base64url); "frames"
// is an array of flat objects and "lines" an array of strings. Members the
// client does not use are skipped whatever their value (nested at most a few
// levels); a line with an escape or any other surprise is not an event.
struct Event {
  std::string event;
  std::string component;
  std::string state;
  std::string code;
  std::optional<std::uint64_t> input_byte_count, output_byte_count, frame_count,
      buffered_frame_count, dropped_frame_count;
  std::vector<std::string> frames;  // bytesBase64Url of each frame, in order
  // Screen lines: the members of `SCREEN` and `SETTLE` replies.
  std::optional<std::uint64_t> columns, rows, cursor_row, cursor_column;
  std::optional<bool> cursor_visible, alternate_screen, application_cursor_keys, bracketed_paste, settled;
  std::string screen_hash;
  std::optional<std::vector<std::string>> lines;  // base64url of each row
  // Screen and history lines.
  std::optional<std::uint64_t> top_row, oldest_row, first_row, exit_code, exit_signal;
  std::vector<std::uint64_t> wrapped;
  std::string start_failure;
  struct RawRun {
    std::uint64_t column = 0, length = 0;
    std::string attributes, foreground, background;
  };
  std::optional<std::vector<std::vector<RawRun>>> styles;
};

class EventParser {
 public:
  explicit EventParser(std::string_view line) : s_(line) {}

  std::optional<Event> parse() {
    Event e;
    if (!object([&](std::string_view key) { return member(key, e); })) return std::nullopt;
    skip_space();
    if (pos_ != s_.size()) return std::nullopt;
    return e;
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;

  void skip_space() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r')) ++pos_;
  }
  bool eat(char c) {
    skip_space();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  std::optional<std::string_view> string() {
    if (!eat('"')) return std::nullopt;
    const std::size_t end = s_.find_first_of("\"\\", pos_);
    if (end == std::string_view::npos || s_[end] != '"') return std::nullopt;
    const std::string_view text = s_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return text;
  }
  std::optional<std::uint64_t> number() {
    skip_space();
    std::uint64_t v = 0;
    const std::size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      const auto digit = static_cast<std::uint64_t>(s_[pos_] - '0');
      if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
      v = v * 10 + digit;
      ++pos_;
    }
    if (pos_ == start) return std::nullopt;
    return v;
  }
  bool word(std::string_view w) {
    skip_space();
    if (s_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }
  // A scalar value that is not kept.
  bool skip_scalar() {
    skip_space();
    if (pos_ >= s_.size()) return false;
    if (s_[pos_] == '"') return string().has_value();
    if (s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9')) {
      // Any JSON number: sign, digits, fraction, exponent.
      bool digit = false;
      while (pos_ < s_.size() && std::string_view("+-.eE0123456789").find(s_[pos_]) != std::string_view::npos) {
        digit = digit || (s_[pos_] >= '0' && s_[pos_] <= '9');
        ++pos_;
      }
      return digit;
    }
    return word("true") || word("false") || word("null");
  }
  // Any value that is not kept; arrays and objects nest at most `depth` deep.
  bool skip_value(int depth = 4) {
    skip_space();
    if (pos_ < s_.size() && (s_[pos_] == '[' || s_[pos_] == '{')) {
      if (depth == 0) return false;
      if (s_[pos_] == '{') return object([&](std::string_view) { return skip_value(depth - 1); });
      ++pos_;
      if (eat(']')) return true;
      do {
        if (!skip_value(depth - 1)) return false;
      } while (eat(','));
      return eat(']');
    }
    return skip_scalar();
  }
  bool boolean_into(std::optional<bool>& out) {
    if (word("true")) out = true;
    else if (word("false")) out = false;
    else return false;
    return true;
  }
  bool strings_into(std::optional<std::vector<std::string>>& out) {
    if (!eat('[')) return false;
    out.emplace();
    if (eat(']')) return true;
    do {
      const auto v = string();
      if (!v) return false;
      out->emplace_back(*v);
    } while (eat(','));
    return eat(']');
  }
  template <typename OnMember>
  bool object(OnMember&& on_member) {
    if (!eat('{')) return false;
    if (eat('}')) return true;
    do {
      const auto key = string();
      if (!key || !eat(':') || !on_member(*key)) return false;
    } while (eat(','));
    return eat('}');
  }
  bool frame(Event& e) {
    std::optional<std::string_view> bytes;
    const bool ok = object([&](std::string_view key) {
      if (key == "bytesBase64Url") return (bytes = string()).has_value();
      return skip_value();
    });
    if (!ok || !bytes) return false;
    e.frames.emplace_back(*bytes);
    return true;
  }
  bool text_into(std::string& out) {
    const auto v = string();
    if (v) out = *v;
    return v.has_value();
  }
  bool number_into(std::optional<std::uint64_t>& out) {
    out = number();
    return out.has_value();
  }
  bool numbers_into(std::vector<std::uint64_t>& out) {
    if (!eat('[')) return false;
    if (eat(']')) return true;
    do {
      const auto v = number();
      if (!v) return false;
      out.push_back(*v);
    } while (eat(','));
    return eat(']');
  }
  // [column,length,"attributes","foreground","background"]
  bool run_into(std::vector<Event::RawRun>& row) {
    Event::RawRun run;
    const auto column = eat('[') ? number() : std::nullopt;
    const auto length = column && eat(',') ? number() : std::nullopt;
    if (!length || !eat(',') || !text_into(run.attributes) || !eat(',') ||
        !text_into(run.foreground) || !eat(',') || !text_into(run.background) || !eat(']')) {
      return false;
    }
    run.column = *column;
    run.length = *length;
    row.push_back(std::move(run));
    return true;
  }
  bool styles_into(std::optional<std::vector<std::vector<Event::RawRun>>>& out) {
    if (!eat('[')) return false;
    out.emplace();
    if (eat(']')) return true;
    do {
      if (!eat('[')) return false;
      auto& row = out->emplace_back();
      if (eat(']')) continue;
      do {
        if (!run_into(row)) return false;
      } while (eat(','));
      if (!eat(']')) return false;
    } while (eat(','));
    return eat(']');
  }
  bool member(std::string_view key, Event& e) {
    if (key == "topRow") return number_into(e.top_row);
    if (key == "oldestRow") return number_into(e.oldest_row);
    if (key == "firstRow") return number_into(e.first_row);
    if (key == "wrapped") return numbers_into(e.wrapped);
    if (key == "styles") return styles_into(e.styles);
    if (key == "exitCode") return number_into(e.exit_code);
    if (key == "exitSignal") return number_into(e.exit_signal);
    if (key == "startFailure") return text_into(e.start_failure);
    if (key == "event") return text_into(e.event);
    if (key == "component") return text_into(e.component);
    if (key == "state") return text_into(e.state);
    if (key == "code") return text_into(e.code);
    if (key == "inputByteCount") return number_into(e.input_byte_count);
    if (key == "outputByteCount") return number_into(e.output_byte_count);
    if (key == "frameCount") return number_into(e.frame_count);
    if (key == "bufferedFrameCount") return number_into(e.buffered_frame_count);
    if (key == "droppedFrameCount") return number_into(e.dropped_frame_count);
    if (key == "columns") return number_into(e.columns);
    if (key == "rows") return number_into(e.rows);
    if (key == "cursorRow") return number_into(e.cursor_row);
    if (key == "cursorColumn") return number_into(e.cursor_column);
    if (key == "cursorVisible") return boolean_into(e.cursor_visible);
    if (key == "alternateScreen") return boolean_into(e.alternate_screen);
    if (key == "applicationCursorKeys") return boolean_into(e.application_cursor_keys);
    if (key == "bracketedPaste") return boolean_into(e.bracketed_paste);
    if (key == "settled") return boolean_into(e.settled);
    if (key == "screenHash") return text_into(e.screen_hash);
    if (key == "lines") return strings_into(e.lines);
    if (key == "frames") {
      if (!eat('[')) return false;
      if (eat(']')) return true;
      do {
        if (!frame(e)) return false;
      } while (eat(','));
      return eat(']');
    }
    return skip_value();
  }
};

inline std::optional<Event> parse_event(std::string_view line) { return EventParser(line).parse(); }

// The screen a `SCREEN` or `SETTLE` reply describes; nothing when a member
// it needs is missing or a row is not base64url.
inline std::optional<Screen> screen_from_event(const Event& e) {
  if (!e.columns || !e.rows || !e.cursor_row || !e.cursor_column || !e.lines) return std::nullopt;
  const auto small = [](std::uint64_t v) { return static_cast<unsigned>(std::min<std::uint64_t>(v, 100000)); };
  Screen s;
  s.columns = small(*e.columns);
  s.rows = small(*e.rows);
  s.cursor_row = small(*e.cursor_row);
  s.cursor_column = small(*e.cursor_column);
  s.cursor_visible = e.cursor_visible.value_or(true);
  s.alternate_screen = e.alternate_screen.value_or(false);
  s.application_cursor_keys = e.application_cursor_keys.value_or(false);
  s.bracketed_paste = e.bracketed_paste.value_or(false);
  s.hash = e.screen_hash;
  s.settled = e.settled;
  s.state = e.state;
  s.top_row = e.top_row.value_or(0);
  s.oldest_row = e.oldest_row.value_or(0);
  for (const auto index : e.wrapped) s.wrapped.push_back(static_cast<std::size_t>(index));
  if (e.styles) {
    s.styles.emplace();
    for (std::size_t row = 0; row < e.styles->size(); ++row) {
      auto& runs = s.styles->emplace_back();
      for (const auto& raw : (*e.styles)[row]) {
        runs.push_back(StyleRun{row, static_cast<std::size_t>(raw.column),
                                static_cast<std::size_t>(raw.length), raw.attributes,
                                raw.foreground, raw.background});
      }
    }
  }
  if (e.exit_code) s.exit_code = static_cast<int>(std::min<std::uint64_t>(*e.exit_code, 255));
  if (e.exit_signal) s.exit_signal = static_cast<int>(std::min<std::uint64_t>(*e.exit_signal, 255));
  s.start_failure = e.start_failure;
  for (const auto& row : *e.lines) {
    auto text = base64url_decode(row);
    if (!text) return std::nullopt;
    s.lines.push_back(std::move(*text));
  }
  return s;
}

// A key name is one word of a `KEYS` request: not empty, no white space.
inline bool is_key_word(std::string_view name) {
  return !name.empty() && name.size() <= 64 &&
         std::none_of(name.begin(), name.end(), [](char c) {
           return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
         });
}

// An exit code, or 128 plus the signal that ended the process.
inline int decode_wait_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

inline int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 3600000 ? 3600000 : static_cast<int>(left);
}

// Moves a new pipe end above the standard descriptors, close-on-exec, so
// that the dup2 onto 0, 1 or 2 in harnex never meets itself.
inline bool lift_fd(Fd& fd) {
  const int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) return false;
  fd.reset(lifted);
  return true;
}

inline bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return lift_fd(read_end) && lift_fd(write_end);
}

// Writes all of `data`, without letting SIGPIPE reach the process: the
// signal is blocked in this thread for the write, and one it raised is
// consumed before the old mask comes back.
inline bool write_all(int fd, std::string_view data) {
  sigset_t pipe_only;
  sigset_t old_mask;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  bool ok = true;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (!ok && errno == EPIPE && !was_pending) {
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      int signal_number = 0;
      sigwait(&pipe_only, &signal_number);
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return ok;
}

inline Error make_error(ErrorKind kind, std::string message) {
  Error e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

}  // namespace detail

class Session {
 public:
  using Matcher = std::function<std::optional<std::size_t>(std::string_view)>;

  // Starts `harnex --persistent-session-json -- <command...>` and reads its
  // started line. Errors: SessionEnded (harnex could not be started, or
  // ended before it started the command: exit status and its error line),
  // Timeout (no started line within reply_timeout), Protocol.
  static Result<Session> start(const std::vector<std::string>& command, Options options = {}) {
    Session s;
    s.options_ = std::move(options);
    if (auto spawned = s.spawn(command); !spawned) return spawned.error();
    auto started = s.read_event(detail::Clock::now() + s.options_.reply_timeout);
    if (!started) {
      Error e = started.error();
      s.kill_and_reap();
      return e;
    }
    if (auto checked = s.check_event(*started, "started"); !checked) {
      s.kill_and_reap();
      return checked.error();
    }
    return Result<Session>(std::move(s));
  }

  Session(Session&& other) noexcept { *this = std::move(other); }
  Session& operator=(Session&& other) noexcept {
    if (this != &other) {
      static_cast<void>(close());
      options_ = std::move(other.options_);
      pid_ = std::exchange(other.pid_, -1);
      stdin_ = std::move(other.stdin_);
      stdout_ = std::move(other.stdout_);
      stderr_ = std::move(other.stderr_);
      pending_ = std::move(other.pending_);
      buffer_ = std::move(other.buffer_);
      counters_ = std::move(other.counters_);
      next_id_ = other.next_id_;
      broken_ = std::exchange(other.broken_, "the session was moved");
      exit_status_ = other.exit_status_;
    }
    return *this;
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Closes the session and reaps harnex, each bounded by reply_timeout
  // (harnex is killed when it does not end in time).
  ~Session() { static_cast<void>(close()); }

  // Types the bytes into the terminal, in requests of at most 8192 bytes,
  // with a POLL between them that moves what the terminal printed meanwhile
  // into the buffer: harnex reads the terminal only when asked, and a child
  // whose output nobody reads stops reading its input. Returns the session's total input byte count. Errors: ChildExited (the
  // child's exit was already seen; harnex would end the session on input),
  // SessionEnded, Timeout, Protocol.
  Result<std::uint64_t> send(std::string_view bytes) {
    bool first = true;
    while (!bytes.empty()) {
      if (!first) {
        auto polled = request("POLL", "poll", detail::Clock::now() + options_.reply_timeout);
        if (!polled) return polled.error();
        if (auto absorbed = absorb(*polled); !absorbed) return absorbed.error();
      }
      first = false;
      if (auto ready = check_running(); !ready) return ready.error();
      const std::string_view chunk = bytes.substr(0, detail::max_input_bytes);
      bytes.remove_prefix(chunk.size());
      auto reply = request("INPUT " + next_input_id() + " " + detail::base64url_encode(chunk), "input",
                           detail::Clock::now() + options_.reply_timeout);
      if (!reply) return reply.error();
      absorb_input(*reply);
    }
    return counters_.input_byte_count;
  }

  // Waits until the output holds `needle`; returns the output up to and
  // including it, which is consumed. Errors: Timeout and ChildExited (with
  // `seen`), SessionEnded, Protocol.
  Result<std::string> expect(std::string_view needle, std::chrono::milliseconds timeout) {
    const std::string wanted(needle);
    return expect_match(
        [wanted](std::string_view out) -> std::optional<std::size_t> {
          const std::size_t at = out.find(wanted);
          if (at == std::string_view::npos) return std::nullopt;
          return at + wanted.size();
        },
        timeout);
  }

  // As expect(), with a matcher that returns the end of its match in the
  // unconsumed output (bytes to consume), or nothing.
  Result<std::string> expect_match(const Matcher& match, std::chrono::milliseconds timeout) {
    const auto deadline = detail::Clock::now() + timeout;
    for (;;) {
      if (auto found = consume(match)) return std::move(*found);
      const int left = detail::remaining_ms(deadline);
      if (left <= 0) {
        Error e = detail::make_error(ErrorKind::Timeout, "pattern not seen in time");
        e.seen = buffer_;
        return e;
      }
      auto waited = wait_once(left);
      if (!waited) return waited.error();
      if (!*waited && counters_.state != "running") {
        if (auto found = consume(match)) return std::move(*found);
        Error e = detail::make_error(ErrorKind::ChildExited,
                                     "the child is " + counters_.state + " and the pattern was not seen");
        e.seen = buffer_;
        return e;
      }
    }
  }

  // Returns all output (buffered and new) once the terminal has been quiet
  // for `idle` or the child has exited. Timeout (with `seen`) when output
  // keeps coming for `timeout`.
  Result<std::string> read_until_idle(std::chrono::milliseconds idle, std::chrono::milliseconds timeout) {
    const auto deadline = detail::Clock::now() + timeout;
    const int idle_ms = static_cast<int>(std::min<long long>(std::max<long long>(idle.count(), 1), 3600000));
    for (;;) {
      const int left = detail::remaining_ms(deadline);
      if (left <= 0) {
        Error e = detail::make_error(ErrorKind::Timeout, "output did not pause in time");
        e.seen = buffer_;
        return e;
      }
      const int step = std::min(idle_ms, left);
      auto waited = wait_once(step);
      if (!waited) return waited.error();
      if (!*waited && (step == idle_ms || counters_.state != "running")) return take();
    }
  }

  // One POLL, without waiting: the buffered output and what came since.
  Result<std::string> poll() {
    auto reply = request("POLL", "poll", detail::Clock::now() + options_.reply_timeout);
    if (!reply) return reply.error();
    if (auto absorbed = absorb(*reply); !absorbed) return absorbed.error();
    return take();
  }

  // The screen as harnex's terminal model shows it now (`SCREEN`). What the
  // terminal printed meanwhile is kept by harnex for the next poll. Errors:
  // SessionEnded, Timeout, Protocol, Cancelled.
  // With `styles`, each row's style runs too (`SCREEN styles`).
  Result<Screen> screen(bool styles = false) {
    return screen_after({}, detail::Clock::now() + options_.reply_timeout,
                        styles ? "SCREEN styles" : "SCREEN");
  }

  // One `HISTORY` request: the kept rows from row `first` on, at most
  // `count` (1 to 1000); from the oldest kept row when `first` is older;
  // none past the newest. Errors: SessionEnded, Timeout, Protocol.
  Result<std::vector<HistoryRow>> history_page(std::uint64_t first, std::size_t count = 1000) {
    auto reply = request("HISTORY " + std::to_string(first) + " " + std::to_string(count), "history",
                         detail::Clock::now() + options_.reply_timeout);
    if (!reply) return reply.error();
    if (!reply->lines || !reply->first_row) {
      return detail::make_error(ErrorKind::Protocol, "history event without its members");
    }
    if (!reply->state.empty()) counters_.state = reply->state;
    std::vector<HistoryRow> rows;
    for (std::size_t i = 0; i < reply->lines->size(); ++i) {
      auto text = detail::base64url_decode((*reply->lines)[i]);
      if (!text) return detail::make_error(ErrorKind::Protocol, "history row is not base64url");
      const bool wraps = std::find(reply->wrapped.begin(), reply->wrapped.end(), i) != reply->wrapped.end();
      rows.push_back(HistoryRow{*reply->first_row + i, std::move(*text), wraps});
    }
    return rows;
  }

  // Pages through the kept rows from row `first` on, 1000 rows a request,
  // up to the newest row at the time of each request:
  //   auto rows = session.history();
  //   while (auto row = rows.next()) { if (!*row) break; use(**row); }
  // next() gives a row, nothing at the end, or the request's error.
  class History {
   public:
    History(Session& session, std::uint64_t first) : session_(&session), next_row_(first) {}
    Result<std::optional<HistoryRow>> next() {
      if (index_ == page_.size()) {
        if (ended_) return std::optional<HistoryRow>();
        auto page = session_->history_page(next_row_);
        if (!page) return page.error();
        page_ = std::move(*page);
        index_ = 0;
        if (page_.empty()) {
          ended_ = true;
          return std::optional<HistoryRow>();
        }
        next_row_ = page_.back().number + 1;
      }
      return std::optional<HistoryRow>(std::move(page_[index_++]));
    }

   private:
    Session* session_;
    std::uint64_t next_row_;
    std::vector<HistoryRow> page_;
    std::size_t index_ = 0;
    bool ended_ = false;
  };
  History history(std::uint64_t first = 0) { return History(*this, first); }

  // A POLL (its output lands in buffer()) and a SCREEN, in one write.
  Result<Screen> poll_screen() {
    return screen_after({{"POLL", "poll"}}, detail::Clock::now() + options_.reply_timeout);
  }

  // Types named keys in order (`KEYS`): "Enter", "Up", "Ctrl+C", "F5", "q"...,
  // encoded as the program currently expects them. Returns the session's
  // input byte count. Errors: Protocol with code "invalid_key" (a name harnex
  // does not know, or an empty one or one with white space; nothing of the
  // request is typed), ChildExited, SessionEnded, Timeout, Protocol.
  Result<std::uint64_t> keys(const std::vector<std::string>& names) {
    if (names.empty() || !std::all_of(names.begin(), names.end(), detail::is_key_word)) {
      Error e = detail::make_error(ErrorKind::Protocol, "a key name is empty or holds white space");
      e.code = "invalid_key";
      return e;
    }
    if (auto ready = check_running(); !ready) return ready.error();
    std::string line = "KEYS " + next_input_id();
    for (const auto& name : names) line += " " + name;
    auto reply = request(line, "input", detail::Clock::now() + options_.reply_timeout);
    if (!reply) return reply.error();
    absorb_input(*reply);
    return counters_.input_byte_count;
  }

  // Waits until the terminal has printed nothing for `quiet`, or the child
  // has exited, or `limit` has passed (`SETTLE`; each 1 ms to 60 s), then
  // returns the screen; its `settled` is true only in the first two cases.
  // Errors: Protocol "invalid_command" (a value out of range), SessionEnded,
  // Timeout, Cancelled.
  Result<Screen> settle(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
    auto reply = request("SETTLE " + std::to_string(quiet.count()) + " " + std::to_string(limit.count()), "screen",
                         detail::Clock::now() + std::max(limit, std::chrono::milliseconds(0)) +
                             detail::wait_reply_grace + options_.reply_timeout);
    if (!reply) return reply.error();
    return to_screen(*reply);
  }

  // Waits (`WAIT`, `wait` clamped to 1 ms..60 s) until the terminal prints
  // something or the child's exit is seen, then returns the screen: the two
  // requests go out in one write. The output lands in buffer().
  Result<Screen> wait_screen(std::chrono::milliseconds wait) {
    const long ms = std::clamp<long>(static_cast<long>(wait.count()), 1, detail::max_wait_ms);
    return screen_after({{"WAIT " + std::to_string(ms), "poll"}},
                        detail::Clock::now() + std::chrono::milliseconds(ms) + detail::wait_reply_grace);
  }

  // Waits until a row of the screen matches `pattern` (std::regex_search),
  // and returns that screen and the first matching row. `send_first`, when
  // given, is typed first, in the same write as the first wait (up to 8192
  // bytes; longer text is sent before). No call sleeps: each turn is a `WAIT`
  // and a `SCREEN` in one write, answered as soon as the terminal prints.
  // Errors: Timeout and ChildExited (with `seen`: the output so far),
  // SessionEnded, Protocol, Cancelled.
  Result<ScreenMatch> expect_screen(const std::regex& pattern, std::chrono::milliseconds timeout,
                                    std::string_view send_first = {}) {
    const auto deadline = detail::Clock::now() + timeout;
    const auto wait_line = [&] {
      return "WAIT " + std::to_string(std::clamp<long>(detail::remaining_ms(deadline), 1, detail::max_wait_ms));
    };
    std::vector<std::pair<std::string, std::string_view>> first;
    if (send_first.size() > detail::max_input_bytes) {
      if (auto sent = send(send_first); !sent) return sent.error();
      first.emplace_back("POLL", "poll");
    } else if (!send_first.empty()) {
      if (auto ready = check_running(); !ready) return ready.error();
      first.emplace_back("INPUT " + next_input_id() + " " + detail::base64url_encode(send_first), "input");
      first.emplace_back(wait_line(), "poll");
    } else {
      first.emplace_back("POLL", "poll");
    }
    auto current = screen_after(std::move(first), deadline + detail::wait_reply_grace + options_.reply_timeout);
    for (;;) {
      if (!current) return current.error();
      for (std::size_t row = 0; row < current->lines.size(); ++row) {
        if (std::regex_search(current->lines[row], pattern)) return ScreenMatch{std::move(*current), row};
      }
      if (counters_.state != "running") {
        Error e = detail::make_error(ErrorKind::ChildExited,
                                     "the child is " + counters_.state + " and no row matched");
        e.seen = buffer_;
        return e;
      }
      if (detail::remaining_ms(deadline) <= 0) {
        Error e = detail::make_error(ErrorKind::Timeout, "no row matched in time");
        e.seen = buffer_;
        return e;
      }
      current = screen_after({{wait_line(), "poll"}}, deadline + detail::wait_reply_grace + options_.reply_timeout);
    }
  }

  // Moves the output read so far (buffer()) to the caller.
  std::string take_output() { return take(); }

  // Waits until the child has exited (its output stays buffered); returns
  // the state. Errors: Timeout, SessionEnded, Protocol.
  Result<std::string> wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = detail::Clock::now() + timeout;
    while (counters_.state == "running") {
      const int left = detail::remaining_ms(deadline);
      if (left <= 0) {
        Error e = detail::make_error(ErrorKind::Timeout, "the child did not exit in time");
        e.seen = buffer_;
        return e;
      }
      if (auto waited = wait_once(left); !waited) return waited.error();
    }
    return counters_.state;
  }

  // Columns 2 to 500, rows 2 to 200; others get Protocol "invalid_resize".
  Result<void> resize(unsigned cols, unsigned rows) {
    auto reply = request("RESIZE " + std::to_string(cols) + " " + std::to_string(rows), "resize",
                         detail::Clock::now() + options_.reply_timeout);
    if (!reply) return reply.error();
    if (!reply->state.empty()) counters_.state = reply->state;
    return {};
  }

  // Sends CLOSE (when harnex still answers) and reaps harnex, killing it if
  // it does not end within `timeout`. Idempotent. Returns harnex's exit
  // status (0 after a served CLOSE; 128 + signal when it was killed).
  Result<int> close(std::chrono::milliseconds timeout) {
    if (pid_ < 0) return exit_status_;
    const auto deadline = detail::Clock::now() + timeout;
    if (broken_.empty()) {
      if (auto reply = request("CLOSE", "closed", deadline)) {
        counters_.state = reply->state.empty() ? "closed" : reply->state;
        broken_ = "the session is closed";
      }
    }
    if (pid_ >= 0) reap(deadline);
    return exit_status_;
  }
  Result<int> close() { return close(options_.reply_timeout); }

  const Counters& counters() const { return counters_; }
  const std::string& state() const { return counters_.state; }
  // Output read from the terminal and not consumed yet.
  const std::string& buffer() const { return buffer_; }
  // harnex's process id (not the child's); -1 once reaped.
  pid_t pid() const { return pid_; }

 private:
  Options options_;
  pid_t pid_ = -1;  // harnex; reaped by close() or the destructor
  detail::Fd stdin_, stdout_, stderr_;
  std::string pending_;  // bytes of harnex's stdout past the last line
  std::string buffer_;   // terminal output not yet consumed
  Counters counters_;
  std::uint64_t next_id_ = 1;
  std::string broken_;  // why no further request may be sent; empty: usable
  int exit_status_ = -1;

  Session() = default;

  Result<void> spawn(const std::vector<std::string>& command) {
    detail::Fd in_read, in_write, out_read, out_write, err_read, err_write;
    if (!detail::make_pipe(in_read, in_write) || !detail::make_pipe(out_read, out_write) ||
        !detail::make_pipe(err_read, err_write)) {
      return detail::make_error(ErrorKind::SessionEnded, "harnex could not be started: no pipes");
    }
    std::vector<std::string> args{options_.harnex, "--persistent-session-json"};
    if (options_.keep_reading) args.emplace_back("--keep-reading");
    if (options_.history_rows) {
      args.emplace_back("--history-rows");
      args.push_back(std::to_string(*options_.history_rows));
    }
    args.emplace_back("--");
    args.insert(args.end(), command.begin(), command.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_copy;
    std::vector<char*> envp;
    if (options_.environment) {
      env_copy = *options_.environment;
      for (auto& entry : env_copy) envp.push_back(entry.data());
      envp.push_back(nullptr);
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
    // harnex starts with no signal blocked, whatever this thread blocks.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK));
    pid_t spawned = -1;
    const int rc = ::posix_spawnp(&spawned, options_.harnex.c_str(), &actions, &attr, argv.data(),
                                  options_.environment ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      Error e = detail::make_error(ErrorKind::SessionEnded, "harnex could not be started");
      e.exit_status = 127;
      return e;
    }
    pid_ = spawned;
    stdin_ = std::move(in_write);
    stdout_ = std::move(out_read);
    stderr_ = std::move(err_read);
    return {};
  }

  Result<void> check_usable() const {
    if (pid_ < 0) {
      Error e = detail::make_error(ErrorKind::SessionEnded, "no request possible: " + broken_);
      e.exit_status = exit_status_;
      return e;
    }
    if (!broken_.empty()) return detail::make_error(ErrorKind::Protocol, "no request possible: " + broken_);
    return {};
  }

  Result<detail::Event> request(const std::string& line, std::string_view event,
                                detail::Clock::time_point deadline) {
    auto replies = pipeline({{line, event}}, deadline);
    if (!replies) return replies.error();
    if (replies->refused) return *replies->refused;
    return std::move(replies->events.front());
  }

  struct Replies {
    std::vector<detail::Event> events;  // one per request, in order
    std::optional<Error> refused;       // the first reply that was not the expected event
  };

  // Writes all request lines in one write, then reads one reply for each,
  // checking each against its expected event, so requests and replies stay
  // in step even when one is refused.
  Result<Replies> pipeline(const std::vector<std::pair<std::string, std::string_view>>& requests,
                                              detail::Clock::time_point deadline) {
    if (auto usable = check_usable(); !usable) return usable.error();
    std::string lines;
    for (const auto& r : requests) lines += r.first + "\n";
    if (!detail::write_all(stdin_.get(), lines)) return ended("harnex stopped reading requests");
    const bool waits = std::any_of(requests.begin(), requests.end(), [](const auto& r) {
      return r.first.rfind("WAIT ", 0) == 0 || r.first.rfind("SETTLE ", 0) == 0;
    });
    Replies replies;
    for (const auto& r : requests) {
      auto reply = read_event(deadline, waits);
      if (!reply) return reply.error();
      if (auto checked = check_event(*reply, r.second); !checked && !replies.refused) {
        replies.refused = checked.error();
      }
      replies.events.push_back(std::move(*reply));
    }
    return replies;
  }

  // The requests, then `SCREEN`, in one write; input and poll replies are
  // taken in as usual and the screen is returned.
  Result<Screen> screen_after(std::vector<std::pair<std::string, std::string_view>> requests,
                              detail::Clock::time_point deadline,
                              std::string screen_line = "SCREEN") {
    requests.emplace_back(std::move(screen_line), "screen");
    auto replies = pipeline(requests, deadline);
    if (!replies) return replies.error();
    for (std::size_t i = 0; i + 1 < replies->events.size(); ++i) {
      const auto& reply = replies->events[i];
      if (reply.event == "poll" && check_event(reply, "poll")) {
        if (auto absorbed = absorb(reply); !absorbed) return absorbed.error();
      } else if (reply.event == "input") {
        absorb_input(reply);
      }
    }
    if (replies->refused) return *replies->refused;
    return to_screen(replies->events.back());
  }

  Result<Screen> to_screen(const detail::Event& reply) {
    auto screen = detail::screen_from_event(reply);
    if (!screen) return detail::make_error(ErrorKind::Protocol, "screen event without its members");
    if (screen->state.empty()) screen->state = counters_.state;
    counters_.state = screen->state;
    return std::move(*screen);
  }

  void absorb_input(const detail::Event& reply) {
    if (reply.input_byte_count) counters_.input_byte_count = *reply.input_byte_count;
    if (!reply.state.empty()) counters_.state = reply.state;
  }

  // INPUT and KEYS share one id space; each id is used once.
  std::string next_input_id() { return "i" + std::to_string(next_id_++); }

  Result<void> check_running() {
    if (auto usable = check_usable(); !usable) return usable.error();
    if (counters_.state != "running") {
      Error e = detail::make_error(ErrorKind::ChildExited, "the child has exited; input is refused");
      e.seen = buffer_;
      return e;
    }
    return {};
  }

  Result<void> check_event(const detail::Event& reply, std::string_view event) const {
    if (reply.event == "error") {
      Error e = detail::make_error(ErrorKind::Protocol, "harnex refused the request: " + reply.code);
      e.code = reply.code;
      return e;
    }
    if (reply.event != event || reply.component != "harnex") {
      return detail::make_error(ErrorKind::Protocol,
                                "expected a " + std::string(event) + " event, got " + reply.event);
    }
    if (event == "poll" && (reply.state.empty() || !reply.input_byte_count || !reply.output_byte_count ||
                            !reply.frame_count || !reply.buffered_frame_count || !reply.dropped_frame_count)) {
      return detail::make_error(ErrorKind::Protocol, "poll event without its counters");
    }
    return {};
  }

  // `cancellable`: Options::cancel_fd ends the read (a wait's reply).
  Result<detail::Event> read_event(detail::Clock::time_point deadline, bool cancellable = false) {
    auto line = read_line(deadline, cancellable);
    if (!line) return line.error();
    auto event = detail::parse_event(*line);
    if (!event) {
      broken_ = "harnex wrote a malformed line";
      return detail::make_error(ErrorKind::Protocol, "malformed event line");
    }
    return std::move(*event);
  }

  Result<std::string> read_line(detail::Clock::time_point deadline, bool cancellable) {
    const int cancel_fd = cancellable ? options_.cancel_fd : -1;
    std::size_t newline;
    while ((newline = pending_.find('\n')) == std::string::npos) {
      pollfd p[2] = {{stdout_.get(), POLLIN, 0}, {cancel_fd, POLLIN, 0}};
      const int left = detail::remaining_ms(deadline);
      const int ready = left > 0 ? ::poll(p, cancel_fd >= 0 ? 2 : 1, left) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready > 0 && cancel_fd >= 0 && p[1].revents != 0) {
        broken_ = "the wait was cancelled";
        return detail::make_error(ErrorKind::Cancelled, broken_);
      }
      if (ready <= 0) {
        broken_ = "harnex did not answer in time";
        Error e = detail::make_error(ErrorKind::Timeout, broken_);
        e.seen = buffer_;
        return e;
      }
      char chunk[65536];
      const ssize_t n = ::read(stdout_.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return ended("harnex ended the session");
      pending_.append(chunk, static_cast<std::size_t>(n));
    }
    std::string line = pending_.substr(0, newline);
    pending_.erase(0, newline + 1);
    return line;
  }

  // One WAIT of `ms` (clamped to 1..60000). Returns whether output came.
  Result<bool> wait_once(int ms) {
    const long bounded = std::min<long>(std::max(ms, 1), detail::max_wait_ms);
    auto reply = request("WAIT " + std::to_string(bounded), "poll",
                         detail::Clock::now() + std::chrono::milliseconds(bounded) + detail::wait_reply_grace);
    if (!reply) return reply.error();
    return absorb(*reply);
  }

  Result<bool> absorb(const detail::Event& reply) {
    bool got = false;
    for (const auto& frame : reply.frames) {
      auto bytes = detail::base64url_decode(frame);
      if (!bytes) return detail::make_error(ErrorKind::Protocol, "frame that is not base64url");
      got = got || !bytes->empty();
      buffer_ += *bytes;
    }
    counters_.state = reply.state;
    counters_.input_byte_count = *reply.input_byte_count;
    counters_.output_byte_count = *reply.output_byte_count;
    counters_.frame_count = *reply.frame_count;
    counters_.buffered_frame_count = *reply.buffered_frame_count;
    counters_.dropped_frame_count = *reply.dropped_frame_count;
    return got;
  }

  std::optional<std::string> consume(const Matcher& match) {
    const auto end = match(buffer_);
    if (!end) return std::nullopt;
    const std::size_t used = std::min(*end, buffer_.size());
    std::string out = buffer_.substr(0, used);
    buffer_.erase(0, used);
    return out;
  }

  std::string take() { return std::exchange(buffer_, std::string()); }

  // harnex is gone or going: reap it (bounded) and report how it ended.
  Error ended(std::string message) {
    broken_ = "harnex has ended";
    reap(detail::Clock::now() + options_.reply_timeout);
    if (counters_.state == "running") counters_.state = "exited";
    Error e = detail::make_error(ErrorKind::SessionEnded, std::move(message));
    e.exit_status = exit_status_;
    e.stderr_line = read_stderr();
    e.message += " (exit status " + std::to_string(exit_status_) +
                 (e.stderr_line.empty() ? ")" : ": " + e.stderr_line + ")");
    return e;
  }

  // harnex has exited, so its stderr pipe holds all it wrote unless the
  // command kept a copy open; read only what is there, briefly.
  std::string read_stderr() {
    std::string text;
    while (stderr_.get() >= 0 && text.size() < 4096) {
      pollfd p{stderr_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) break;
      char chunk[4096];
      const ssize_t n = ::read(stderr_.get(), chunk, sizeof chunk);
      if (n <= 0) break;
      text.append(chunk, static_cast<std::size_t>(n));
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }

  // Ends and collects harnex by `deadline`: its standard input is closed
  // (it then closes the session on its own), the end of its standard
  // output marks its exit, and the status is collected. There is no portable
  // descriptor for a child's exit, so the status is tried in 1 ms pauses,
  // which matter only in the moment between the pipe's end and the exit.
  // Past the deadline harnex is killed; SIGKILL cannot be ignored, so the
  // final blocking wait returns.
  void reap(detail::Clock::time_point deadline) {
    stdin_.reset();
    char sink[4096];
    while (stdout_.get() >= 0) {
      pollfd p{stdout_.get(), POLLIN, 0};
      const int left = detail::remaining_ms(deadline);
      const int ready = left > 0 ? ::poll(&p, 1, left) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      const ssize_t n = ::read(stdout_.get(), sink, sizeof sink);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
    int status = 0;
    for (;;) {
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (r < 0 && errno != EINTR) {
        status = -1;
        break;
      }
      if (r == 0 && detail::Clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        break;
      }
      if (r == 0) {
        const timespec pause{0, 1000000};
        ::nanosleep(&pause, nullptr);
      }
    }
    exit_status_ = status < 0 ? -1 : detail::decode_wait_status(status);
    pid_ = -1;
    stdout_.reset();
    if (broken_.empty()) broken_ = "harnex has ended";
  }

  void kill_and_reap() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGKILL);
    reap(detail::Clock::now());
  }
};

}  // namespace harnex_client
