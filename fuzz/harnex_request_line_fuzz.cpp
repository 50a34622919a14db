// Request lines of the persistent session, served against a stand-in
// terminal: any line yields exactly one reply line, or none (a blank line,
// or a request that ends the session); an error reply leaves the terminal
// untouched; feeding a line in pieces splits it exactly as feeding it whole;
// a WAIT is answered by a poll line or the invalid_command error, nothing
// else; SCREEN, SETTLE and KEYS are answered by their line exactly when
// their grammar holds, and an accepted KEYS typed exactly its keys' bytes;
// SCREEN styles adds styles, and HISTORY is answered by the history line
// exactly when its two numbers are plain digits with a count of 1 to 1000.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "channels/persistent_session.h"
#include "session/request_line.h"
#include "session/screen_requests.h"
#include "term_screen/keys.h"

namespace {

class StringOutput final : public harnex::EventOutput {
 public:
  bool write_all(std::string_view bytes) override {
    text += bytes;
    return true;
  }
  std::string text;
};

class FakeTerminal final : public harnex::PersistentSessionTerminal {
 public:
  pty_posix::PtyResult<void> write_input(std::string_view bytes) override {
    ++changes;
    if (bytes.size() > 8192) {
      return pty_core::fail(pty_posix::PosixPtyError{pty_posix::PosixPtyErrorKind::InputTooLarge,
                                                     "posix-pty-session-write"});
    }
    input += bytes.size();
    typed = bytes;
    return {};
  }
  pty_posix::PtyResult<std::vector<pty_posix::PosixPtyOutputFrame>> drain_output() override {
    ++changes;
    return std::vector<pty_posix::PosixPtyOutputFrame>{{++sequence, "out"}};
  }
  pty_posix::PtyResult<void> resize(std::uint16_t cols, std::uint16_t rows) override {
    ++changes;
    if (cols < 2 || cols > 500 || rows < 2 || rows > 200) std::abort();
    return {};
  }
  pty_posix::PtyResult<pty_posix::PosixPtySessionSnapshot> redacted_snapshot() override {
    pty_posix::PosixPtySessionSnapshot snapshot;
    snapshot.input_byte_count = input;
    snapshot.frame_count = sequence;
    return snapshot;
  }
  void close() override { ++changes; }
  // Output is always pending (every drain yields a frame), so a WAIT is
  // answered at once and the fuzzer never sleeps.
  pty_posix::PtyResult<bool> wait_readable(std::chrono::milliseconds) override { std::abort(); }
  // The child has exited, so a SETTLE is answered at once (settled).
  pty_posix::PtyResult<std::optional<std::int32_t>> poll_exit() override {
    return std::optional<std::int32_t>(0);
  }
  // Every read brings a cursor position query, whose answer goes back.
  pty_posix::PtyResult<void> read_output() override {
    screen_.observe_output("x\x1b[6n");
    return {};
  }
  pty_posix::PtyResult<void> write_terminal_reply(std::string_view bytes) override {
    if (bytes.empty()) std::abort();
    return {};
  }
  harnex::SessionScreen* screen() override { return &screen_; }

  harnex::SessionScreen screen_{80, 24};
  std::string typed;
  std::uint64_t changes = 0;
  std::uint64_t input = 0;
  std::uint64_t sequence = 0;
};

std::size_t count_lines(std::string_view text) {
  std::size_t lines = 0;
  for (const char c : text) lines += c == '\n' ? 1 : 0;
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  FakeTerminal terminal;
  harnex::AcceptedInputIds ids;
  StringOutput output;
  harnex::EventWriter out(output);

  std::size_t begin = 0;
  while (begin <= input.size()) {
    std::size_t end = input.find('\n', begin);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(begin, end - begin);
    begin = end + 1;

    const auto words = harnex::split_request_line(line);
    // Split in pieces of three bytes: the same words.
    harnex::RequestLineScanner scanner;
    for (std::size_t at = 0; at < line.size(); at += 3) scanner.feed(line.substr(at, 3));
    const auto pieced = scanner.finish();
    if (words.has_value() != pieced.has_value()) std::abort();
    if (!words) break;  // the loop ends with "child wait failed"
    if (words->count != pieced->count || words->kept.size() != pieced->kept.size()) std::abort();
    for (std::size_t i = 0; i < words->kept.size(); ++i) {
      if (words->kept[i].text != pieced->kept[i].text) std::abort();
    }

    const std::size_t lines_before = count_lines(output.text);
    const std::size_t bytes_before = output.text.size();
    const std::uint64_t changes_before = terminal.changes;
    const auto outcome = harnex::serve_persistent_session_request(terminal, ids, *words, out);
    const std::size_t replies = count_lines(output.text) - lines_before;
    if (!outcome) {
      if (output.text.size() != bytes_before) std::abort();  // no line for a failure
      break;
    }
    if (replies > 1) std::abort();
    if (replies == 0 && !words->empty()) std::abort();
    if (words->empty() && (replies != 0 || terminal.changes != changes_before)) std::abort();
    const std::string_view reply = std::string_view(output.text).substr(bytes_before);
    if (!reply.empty() && reply.back() != '\n') std::abort();
    if (reply.find(R"("event":"error")") != std::string_view::npos &&
        terminal.changes != changes_before) {
      std::abort();
    }
    if (!words->empty() && words->kept[0].text == "WAIT" && !words->kept[0].truncated()) {
      const bool poll = reply.rfind(R"({"component":"harnex","mode":"persistent-session","event":"poll",)", 0) == 0;
      const bool refused = reply == harnex::error_event_json(harnex::SessionErrorCode::InvalidCommand) + "\n";
      if (poll == refused) std::abort();
      const auto value = words->count == 2 ? words->kept[1].dimension.value() : std::nullopt;
      if (poll != (value && *value >= 1 && *value <= 60000)) std::abort();
    }
    const std::string_view word = words->empty() ? std::string_view() : words->kept[0].text;
    const bool screen_line =
        reply.rfind(R"({"component":"harnex","mode":"persistent-session","event":"screen",)", 0) == 0;
    if (screen_line && word != "SCREEN" && word != "SETTLE") std::abort();
    if (word == "SCREEN") {
      const bool styles = words->count == 2 && !words->kept[1].truncated() &&
                          words->kept[1].text == "styles";
      if (screen_line != (words->count == 1 || styles)) std::abort();
      if (screen_line && styles != (reply.find(R"("styles":[)") != std::string_view::npos)) {
        std::abort();
      }
    }
    const bool history_line =
        reply.rfind(R"({"component":"harnex","mode":"persistent-session","event":"history",)", 0) == 0;
    if (history_line != (word == "HISTORY" && !words->kept[0].truncated() && words->count == 3 && [&] {
          std::uint64_t values[2] = {0, 0};
          for (std::size_t i = 1; i < 3; ++i) {
            const std::string& text = words->kept[i].text;
            if (words->kept[i].truncated() || text.empty() || text.size() > 18) return false;
            for (const char c : text) {
              if (c < '0' || c > '9') return false;
              values[i - 1] = values[i - 1] * 10 + static_cast<std::uint64_t>(c - '0');
            }
          }
          return values[1] >= 1 && values[1] <= 1000;
        }())) {
      std::abort();
    }
    if (word == "SETTLE") {
      const auto time = [&](std::size_t i) {
        const auto value = words->kept[i].dimension.value();
        return value && *value >= 1 && *value <= 60000;
      };
      const bool valid = words->count == 3 && time(1) && time(2);
      if (screen_line != valid) std::abort();
      if (valid && reply.find(R"("settled":true,)") == std::string_view::npos) std::abort();
    }
    if (word == "KEYS") {
      const bool accepted = reply.find(R"("event":"input")") != std::string_view::npos;
      if (accepted) {
        if (words->count < 3 || words->count > 66) std::abort();
        std::string bytes;
        for (std::size_t i = 2; i < words->kept.size(); ++i) {
          const auto key = term_screen::encode_key(words->kept[i].text, terminal.screen_.modes());
          if (!key) std::abort();
          bytes += *key;
        }
        if (bytes != terminal.typed) std::abort();
      }
    }
    if (*outcome == harnex::RequestOutcome::Closed) break;
  }
  return 0;
}
