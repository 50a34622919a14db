/*
 * Checks the screen-facing requests and the lines that answer them. The SCREEN, HISTORY, SETTLE
 * and KEYS grammar is tested on top of the shared request parser, and encode_keys is tested
 * turning a KEYS request into terminal bytes under the current screen modes. screen_event_json and
 * history_event_json take screen contents plus SessionLineFacts (state, exit, counters and line
 * kind), and the line kind decides whether persistentSessionBackend appears. SettleTimer's
 * verdicts are traced in milliseconds from the request time, and SessionScreen is fed far more
 * output than its backlog to show it still ends on the newest bytes.
 */
#include "session/screen_requests.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace harnex {
namespace {

using namespace std::chrono_literals;

// A parse outcome written out: the error code's word, or the request.
std::string outcome_of(std::string_view line) {
  // Parses in the persistent dialect only; a non-UTF-8 line and a blank line each get their own
  // marker.
  const auto words = split_request_line(line);
  if (!words) return "<invalid utf-8>";
  const auto parsed = parse_request(*words, RequestDialect::PersistentSession);
  if (!parsed) return std::string(to_word(parsed.error()));
  if (!*parsed) return "<blank>";
  return std::visit(
      [](const auto& r) -> std::string {
        using R = std::decay_t<decltype(r)>;
        // if constexpr picks a branch at compile time from the alternative's type, so every
        // request type without a branch renders as "other".
        if constexpr (std::is_same_v<R, ScreenRequest>) {
          return r.styles ? "screen styles" : "screen";
        } else if constexpr (std::is_same_v<R, HistoryRequest>) {
          return "history " + std::to_string(r.first) + " " + std::to_string(r.count);
        } else if constexpr (std::is_same_v<R, SettleRequest>) {
          return "settle " + std::to_string(r.quiet_milliseconds) + " " +
                 std::to_string(r.limit_milliseconds);
        } else if constexpr (std::is_same_v<R, KeysRequest>) {
          std::string text = "keys " + std::string(r.id);
          // key_count bounds how many entries of keys are read.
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

// Each copy gets a leading space, so the result can be appended straight after another word.
std::string repeated(std::string_view word, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += " " + std::string(word);
  return text;
}

// SCREEN takes nothing or the exact word styles. HISTORY takes an unsigned first row (18 nines
// pass, the 19-digit value fails) and a count from 1 to 1000. SETTLE takes quiet and limit times
// from 1 to 60000 ms, with an optional plus. KEYS takes an id and 1 to 64 key names. Malformed
// screen words are invalid_command, while KEYS reports a bad id as invalid_input and a bad or
// surplus key as invalid_key.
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
      {"SCREEN styles", "screen styles"},
      {"SCREEN  styles ", "screen styles"},
      {"SCREEN Styles", "invalid_command"},
      {"SCREEN styles styles", "invalid_command"},
      {"SCREEN " + std::string(20000, 's'), "invalid_command"},
      {"HISTORY 0 1", "history 0 1"},
      {"HISTORY 1234567890123456789 1000", "invalid_command"},
      {"HISTORY 999999999999999999 1000", "history 999999999999999999 1000"},
      {"HISTORY 12345678901234567 1000", "history 12345678901234567 1000"},
      {"HISTORY 007 010", "history 7 10"},
      {"HISTORY 0 0", "invalid_command"},
      {"HISTORY 0 1001", "invalid_command"},
      {"HISTORY -1 10", "invalid_command"},
      {"HISTORY +1 10", "invalid_command"},
      {"HISTORY 1 ten", "invalid_command"},
      {"HISTORY 1", "invalid_command"},
      {"HISTORY", "invalid_command"},
      {"HISTORY 1 10 more", "invalid_command"},
      {"HISTORY 99999999999999999999999 10", "invalid_command"},
      {"history 1 10", "invalid_command"},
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
    // Traces only the first 60 bytes, since several lines run to thousands of bytes.
    SCOPED_TRACE(c.line.substr(0, 60));
    EXPECT_EQ(outcome_of(c.line), c.expected);
  }
}

// encode_keys reads the modes when it encodes. With application cursor keys on, Up changes from
// its CSI form to its SS3 form, while the letter, Enter (CR) and Ctrl+C (0x03) stay the same.
TEST(ScreenRequests, KeysAreTypedInTheCurrentModes) {
  const auto words = split_request_line("KEYS k1 a Up Enter Ctrl+C").value();
  // Parsed in the control dialect, while the grammar table above uses the persistent one; KEYS
  // parses in both.
  const auto parsed = parse_request(words, RequestDialect::VisibleControl).value();
  const auto& keys = std::get<KeysRequest>(*parsed);
  // Default modes have application cursor keys off.
  term_screen::ScreenModes modes;
  EXPECT_EQ(encode_keys(keys, modes), std::optional<std::string>("a\x1b[A\r\x03"));
  modes.application_cursor_keys = true;
  EXPECT_EQ(encode_keys(keys, modes), std::optional<std::string>("a\x1bOA\r\x03"));
}

// The members between wrapped and inputByteCount depend only on the exit. There are none while
// running, exitCode for a normal exit and exitSignal for a signal. A start failure adds its
// startFailure word after the exit code, which is 127 in every such case here.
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
  // One empty line gives the fixed lines prefix that is searched for below.
  contents.lines = {""};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = screen_event_json(
        contents, SessionLineFacts{pty_posix::PosixPtySessionState::Exited, c.exit, PollCounters{},
                                   PollLineKind::PersistentSession});
    const std::string lines = R"("lines":[""],"topRow":0,"oldestRow":0,"wrapped":[],)";
    // The slice from the end of that prefix up to inputByteCount is exactly the exit members,
    // trailing comma included.
    const auto begin = line.find(lines);
    ASSERT_NE(begin, std::string::npos);
    const auto end = line.find(R"("inputByteCount")");
    EXPECT_EQ(line.substr(begin + lines.size(), end - begin - lines.size()), c.members);
  }
}

// Pins the whole history line. Line text is base64url ("hi" becomes "aGk"), the limit argument
// appears as historyLimit and given_up_rows as givenUpRowCount. PollCounters{1, 2, 3, 4, 5} fill
// the input, output, frame, buffered and dropped counts in that order, and the VisibleControl kind
// adds persistentSessionBackend.
TEST(ScreenRequests, HistoryLineIsExact) {
  term_screen::HistoryRows rows;
  rows.first_row = 5;
  rows.oldest_row = 2;
  rows.top_row = 30;
  rows.lines = {"hi", ""};
  rows.wrapped = {0};
  rows.given_up_rows = 2;
  EXPECT_EQ(
      history_event_json(rows, 10000,
                         SessionLineFacts{pty_posix::PosixPtySessionState::Exited,
                                          pty_posix::ChildExit{pty_posix::ChildExit::Kind::Exited,
                                                               0, std::nullopt},
                                          PollCounters{1, 2, 3, 4, 5},
                                          PollLineKind::VisibleControl}),
      R"({"component":"harnex","mode":"persistent-session","event":"history","ok":true,"state":"exited","firstRow":5,"oldestRow":2,"topRow":30,"historyLimit":10000,"givenUpRowCount":2,"lines":["aGk",""],"wrapped":[0],"exitCode":0,"inputByteCount":1,"outputByteCount":2,"frameCount":3,"bufferedFrameCount":4,"droppedFrameCount":5,"persistentSession":true,"persistentSessionBackend":"harnex","redacted":true,"appLayerE2eeRequired":true,"terminalPlaintextVisible":false,"cloudVisible":false})");
}

// Each run becomes [its two numbers, flags, foreground, background]. The flags are one letter per
// attribute in a fixed order, so 0xff gives all eight. A palette colour is its decimal index, an
// RGB colour is lower-case #rrggbb, and no colour is the empty string.
TEST(ScreenRequests, StyleRunsAreWordsAndColours) {
  using term_screen::Colour;
  const Colour none;
  const Colour red{Colour::Kind::Palette, 1};
  const Colour bright{Colour::Kind::Palette, 255};
  const Colour rgb{Colour::Kind::Rgb, 0, 0x0a, 0xb0, 0xff};
  const std::vector<term_screen::StyleRun> runs = {
      {0, 3, term_screen::Reverse, none, none},
      {4, 1, 0xff, red, rgb},
      {79, 1, term_screen::Bold | term_screen::Underline, bright, red},
  };
  EXPECT_EQ(style_runs_json(runs),
            R"([[0,3,"r","",""],[4,1,"bdiukrhs","1","#0ab0ff"],[79,1,"bu","255","1"]])");
  // No runs gives an empty array.
  EXPECT_EQ(style_runs_json({}), "[]");
  term_screen::ScreenContents contents;
  contents.lines = {"", ""};
  // One run list per line; the second line has none, which shows as [].
  contents.styles = {runs, {}};
  // Default facts suffice, since only where styles sits (after wrapped, before inputByteCount) is
  // checked.
  const std::string line = screen_event_json(contents, SessionLineFacts{});
  EXPECT_NE(line.find(R"("wrapped":[],"styles":[)" + style_runs_json(runs) + R"(,[]],"inputByteCount")"),
            std::string::npos)
      << line;
}

// Pins the whole screen line: state, size, cursor, the four modes, a screenHash over the line
// texts, base64url lines, the row numbers, wrapped, the counters and the fixed trailer. The
// expected hash is computed with the same helpers rather than written out.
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
          R"(","lines":["aGk",""],"topRow":0,"oldestRow":0,"wrapped":[],"inputByteCount":1,"outputByteCount":2,"frameCount":3,"bufferedFrameCount":4,"droppedFrameCount":5,"persistentSession":true,"redacted":true,"appLayerE2eeRequired":true,"terminalPlaintextVisible":false,"cloudVisible":false})");
  // The third argument, false, adds "settled":false right after state.
  const std::string settled =
      screen_event_json(contents,
                        SessionLineFacts{pty_posix::PosixPtySessionState::Exited, std::nullopt,
                                         PollCounters{}, PollLineKind::VisibleControl},
                        false);
  const std::string head =
      R"({"component":"harnex","mode":"persistent-session","event":"screen","ok":true,"state":"exited","settled":false,"columns":4,)";
  EXPECT_EQ(settled.substr(0, head.size()), head);
  // The VisibleControl kind adds persistentSessionBackend here too.
  EXPECT_NE(settled.find(R"("persistentSession":true,"persistentSessionBackend":"harnex","redacted":true)"),
            std::string::npos);
}

// The quiet time counts from the later of the last output and t0, the request time. Reaching the
// 500 ms limit without that quiet gives TimedOut, and an exit settles at once. For example, output
// at t0+50ms waits until t0+150ms.
TEST(ScreenRequests, SettleVerdicts) {
  using V = SettleTimer::Verdict;
  // t0 lies an hour after the clock's zero point, so t0 - 10s still falls after it.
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
  // next_check is the earlier of the quiet deadline and the limit. With no output that is
  // t0+100ms. With output at 450 ms the quiet would end at 550 ms, so the limit at 500 ms comes
  // first.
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
  // 20 columns by 3 rows. The 1000-line chunk goes in 4096-byte reads until three backlogs' worth
  // has been observed, so the backlog limit is crossed many times.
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
  // The final write also sets application cursor keys (CSI ?1h), so modes() must reflect bytes
  // from this last write.
  screen.observe_output("last\x1b[?1h");
  EXPECT_TRUE(screen.modes().application_cursor_keys);
  const auto contents = screen.contents();
  // With three rows, the screen shows the last two lines of the final chunk and then "last"; the
  // mode sequence adds no text.
  EXPECT_EQ(contents.lines, (std::vector<std::string>{"line 998", "line 999", "last"}));
  // resize changes the reported size at once, and last_output stays set afterwards.
  screen.resize(10, 2);
  EXPECT_EQ(screen.contents().columns, 10);
  EXPECT_TRUE(screen.last_output().has_value());
}

}  // namespace
}  // namespace harnex
