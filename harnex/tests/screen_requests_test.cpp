#include "screen_requests.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace harnex {
namespace {

using namespace std::chrono_literals;

// A parse outcome written out: the error code's word, or the request.
std::string outcome_of(std::string_view line) {
  const auto words = split_request_line(line);
  if (!words) return "<invalid utf-8>";
  const auto parsed = parse_request(*words, RequestDialect::PersistentSession);
  if (!parsed) return std::string(to_word(parsed.error()));
  if (!*parsed) return "<blank>";
  return std::visit(
      [](const auto& r) -> std::string {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, ScreenRequest>) {
          return "screen";
        } else if constexpr (std::is_same_v<R, SettleRequest>) {
          return "settle " + std::to_string(r.quiet_milliseconds) + " " +
                 std::to_string(r.limit_milliseconds);
        } else if constexpr (std::is_same_v<R, KeysRequest>) {
          std::string text = "keys " + std::string(r.id);
          for (std::size_t i = 0; i < r.key_count; ++i) text += " " + r.keys[i].text;
          return text;
        } else if constexpr (std::is_same_v<R, InputRequest>) {
          return "input " + std::string(r.id);
        } else {
          return "other";
        }
      },
      **parsed);
}

std::string repeated(std::string_view word, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += " " + std::string(word);
  return text;
}

TEST(ScreenRequests, GrammarOfTheScreenWords) {
  struct Case {
    std::string line;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"SCREEN", "screen"},
      {" SCREEN \r", "screen"},
      {"SCREEN now", "invalid_command"},
      {"screen", "invalid_command"},
      {"SETTLE 100 2000", "settle 100 2000"},
      {"SETTLE +0001 60000", "settle 1 60000"},
      {"SETTLE 0 10", "invalid_command"},
      {"SETTLE 10 60001", "invalid_command"},
      {"SETTLE 10", "invalid_command"},
      {"SETTLE", "invalid_command"},
      {"SETTLE 10 10 10", "invalid_command"},
      {"SETTLE -1 10", "invalid_command"},
      {"SETTLE 1e3 10", "invalid_command"},
      {"KEYS k1 Enter", "keys k1 Enter"},
      {"KEYS k1 Ctrl+C a Up F12 Shift+Tab", "keys k1 Ctrl+C a Up F12 Shift+Tab"},
      {"KEYS", "invalid_input"},
      {"KEYS k1", "invalid_input"},
      {"KEYS bad/id Enter", "invalid_input"},
      {"KEYS " + std::string(129, 'i') + " Enter", "invalid_input"},
      {"KEYS k1 NoSuchKey", "invalid_key"},
      {"KEYS k1 Enter Ctrl+", "invalid_key"},
      {"KEYS k1 " + std::string(100, 'x'), "invalid_key"},
      {"KEYS k1" + repeated("a", 64), "keys k1" + repeated("a", 64)},
      {"KEYS k1" + repeated("a", 65), "invalid_key"},
      {"KEYS k1" + repeated("a", 1000), "invalid_key"},
      // The original words keep their replies with more words kept.
      {"INPUT k1 YQ extra", "invalid_input"},
      {"INPUT k1 YQ" + repeated("x", 80), "invalid_input"},
      {"POLL" + repeated("x", 70), "invalid_command"},
      {"RESIZE 80 24" + repeated("x", 70), "invalid_resize"},
      {"WAIT 5" + repeated("x", 70), "invalid_command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 60));
    EXPECT_EQ(outcome_of(c.line), c.expected);
  }
}

TEST(ScreenRequests, KeysAreTypedInTheCurrentModes) {
  const auto words = split_request_line("KEYS k1 a Up Enter Ctrl+C").value();
  const auto parsed = parse_request(words, RequestDialect::VisibleControl).value();
  const auto& keys = std::get<KeysRequest>(*parsed);
  term_screen::ScreenModes modes;
  EXPECT_EQ(encode_keys(keys, modes), std::optional<std::string>("a\x1b[A\r\x03"));
  modes.application_cursor_keys = true;
  EXPECT_EQ(encode_keys(keys, modes), std::optional<std::string>("a\x1bOA\r\x03"));
}

TEST(ScreenRequests, ExitMembersSayHowTheChildEnded) {
  using pty_posix::ChildExit;
  using pty_posix::StartFailure;
  struct Case {
    const char* name;
    std::optional<ChildExit> exit;
    const char* members;  // between the lines and the counters
  };
  const Case cases[] = {
      {"running", std::nullopt, ""},
      {"exit 3", ChildExit{ChildExit::Kind::Exited, 3, std::nullopt}, R"("exitCode":3,)"},
      {"SIGTERM", ChildExit{ChildExit::Kind::Signaled, 15, std::nullopt}, R"("exitSignal":15,)"},
      {"missing", ChildExit{ChildExit::Kind::Exited, 127, StartFailure::NotFound},
       R"("exitCode":127,"startFailure":"not_found",)"},
      {"denied", ChildExit{ChildExit::Kind::Exited, 127, StartFailure::PermissionDenied},
       R"("exitCode":127,"startFailure":"permission_denied",)"},
      {"directory", ChildExit{ChildExit::Kind::Exited, 127, StartFailure::NotExecutable},
       R"("exitCode":127,"startFailure":"not_executable",)"},
      {"interpreter", ChildExit{ChildExit::Kind::Exited, 127, StartFailure::BadInterpreter},
       R"("exitCode":127,"startFailure":"bad_interpreter",)"},
      {"other", ChildExit{ChildExit::Kind::Exited, 127, StartFailure::Other},
       R"("exitCode":127,"startFailure":"other",)"},
  };
  term_screen::ScreenContents contents;
  contents.lines = {""};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = screen_event_json(
        contents, SessionLineFacts{pty_posix::PosixPtySessionState::Exited, c.exit, PollCounters{},
                                   PollLineKind::PersistentSession});
    const std::string lines = R"("lines":[""],)";
    const auto begin = line.find(lines);
    ASSERT_NE(begin, std::string::npos);
    const auto end = line.find(R"("inputByteCount")");
    EXPECT_EQ(line.substr(begin + lines.size(), end - begin - lines.size()), c.members);
  }
}

TEST(ScreenRequests, ScreenLineIsExact) {
  term_screen::ScreenContents contents;
  contents.columns = 4;
  contents.rows = 2;
  contents.cursor_row = 1;
  contents.cursor_column = 3;
  contents.modes.alternate_screen = true;
  contents.modes.cursor_visible = false;
  contents.lines = {"hi", ""};
  EXPECT_EQ(
      screen_event_json(contents, SessionLineFacts{pty_posix::PosixPtySessionState::Running,
                                                   std::nullopt, PollCounters{1, 2, 3, 4, 5},
                                                   PollLineKind::PersistentSession}),
      R"({"component":"harnex","mode":"persistent-session","event":"screen","ok":true,"state":"running","columns":4,"rows":2,"cursorRow":1,"cursorColumn":3,"cursorVisible":false,"alternateScreen":true,"applicationCursorKeys":false,"bracketedPaste":false,"screenHash":")" +
          term_screen::hash_hex(term_screen::screen_text_hash(contents.lines)) +
          R"(","lines":["aGk",""],"inputByteCount":1,"outputByteCount":2,"frameCount":3,"bufferedFrameCount":4,"droppedFrameCount":5,"persistentSession":true,"redacted":true,"appLayerE2eeRequired":true,"terminalPlaintextVisible":false,"cloudVisible":false})");
  const std::string settled =
      screen_event_json(contents,
                        SessionLineFacts{pty_posix::PosixPtySessionState::Exited, std::nullopt,
                                         PollCounters{}, PollLineKind::VisibleControl},
                        false);
  const std::string head =
      R"({"component":"harnex","mode":"persistent-session","event":"screen","ok":true,"state":"exited","settled":false,"columns":4,)";
  EXPECT_EQ(settled.substr(0, head.size()), head);
  EXPECT_NE(settled.find(R"("persistentSession":true,"persistentSessionBackend":"harnex","redacted":true)"),
            std::string::npos);
}

TEST(ScreenRequests, SettleVerdicts) {
  using V = SettleTimer::Verdict;
  const auto t0 = SettleTimer::Clock::time_point() + 1h;
  const SettleTimer timer(SettleRequest{100, 500}, t0);
  struct Case {
    const char* name;
    std::optional<SettleTimer::Clock::time_point> last_output;
    bool exited;
    std::chrono::milliseconds at;
    V expected;
  };
  const std::vector<Case> cases = {
      {"quiet from the request", std::nullopt, false, 99ms, V::Waiting},
      {"quiet time reached", std::nullopt, false, 100ms, V::Settled},
      {"old output counts from the request", t0 - 10s, false, 100ms, V::Settled},
      {"new output restarts the quiet time", t0 + 50ms, false, 149ms, V::Waiting},
      {"quiet after the last byte", t0 + 50ms, false, 150ms, V::Settled},
      {"busy until the limit: not settled", t0 + 499ms, false, 500ms, V::TimedOut},
      {"an exit settles at once", t0 + 1ms, true, 2ms, V::Settled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(timer.verdict(c.last_output, c.exited, t0 + c.at), c.expected);
  }
  EXPECT_EQ(timer.next_check(std::nullopt), t0 + 100ms);
  EXPECT_EQ(timer.next_check(t0 + 450ms), t0 + 500ms);
  // A quiet time longer than the limit can only time out (or see the exit).
  const SettleTimer long_quiet(SettleRequest{1000, 200}, t0);
  EXPECT_EQ(long_quiet.verdict(std::nullopt, false, t0 + 200ms), V::TimedOut);
}

}  // namespace
}  // namespace harnex

namespace harnex {
namespace {

// More than the backlog holds, in reads of a terminal's size: the reads
// wait for room, and the screen then shows the very last bytes.
TEST(ScreenRequests, SessionScreenShowsEveryByteObservedPastItsBacklog) {
  SessionScreen screen(20, 3);
  std::string chunk;
  for (int i = 0; i < 1000; ++i) chunk += "line " + std::to_string(i) + "\r\n";
  std::uint64_t observed = 0;
  for (int round = 0; observed < 3 * SessionScreen::max_backlog_bytes; ++round) {
    for (std::size_t at = 0; at < chunk.size(); at += 4096) {
      screen.observe_output(std::string_view(chunk).substr(at, 4096));
    }
    observed += chunk.size();
  }
  screen.observe_output("last\x1b[?1h");
  EXPECT_TRUE(screen.modes().application_cursor_keys);
  const auto contents = screen.contents();
  EXPECT_EQ(contents.lines, (std::vector<std::string>{"line 998", "line 999", "last"}));
  screen.resize(10, 2);
  EXPECT_EQ(screen.contents().columns, 10);
  EXPECT_TRUE(screen.last_output().has_value());
}

}  // namespace
}  // namespace harnex
