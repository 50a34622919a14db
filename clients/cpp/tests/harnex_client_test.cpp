// The header-only client: its event-line reader and codec on exact lines,
// then real programs (sh, a python3 REPL, cat) through the built harnex.
#include "harnex_client/harnex_client.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <tuple>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using harnex_client::ErrorKind;
using harnex_client::Options;
using harnex_client::Session;

// Also the deadline for eventually() and for the read loop below, so a program that hangs fails
// its test after this long instead of stalling the run.
constexpr auto long_wait = 20s;  // output that must come; never reached when all is well

// harnex's environment without BRELLIX_ variables (a test run inside a
// harnex session would otherwise trip its recursion guard), plus `extra`.
std::vector<std::string> environment_with(const std::vector<std::string>& extra = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // rfind with position 0 only tests for a prefix: it returns 0 exactly when the entry starts
    // with BRELLIX_. So BRELLIX_ACTIVE=1 is dropped, while an entry such as MY_BRELLIX=1 is kept.
    if (std::string_view(*e).rfind("BRELLIX_", 0) != 0) env.emplace_back(*e);
  }
  // The extras go in after the filtering, so a BRELLIX_ entry passed here does reach harnex.
  // RefusalToStartIsReported relies on this to trip the recursion guard on purpose.
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// HARNEX_PATH is a macro, so the harnex binary under test is fixed when this file is compiled.
// Every option other than the environment keeps its default.
Options options(const std::vector<std::string>& extra_env = {}) {
  Options o;
  o.harnex = HARNEX_PATH;
  o.environment = environment_with(extra_env);
  return o;
}

// There is no Session to return on failure, so this helper records the error message and then
// aborts the whole test binary. Tests that expect a refusal call Session::start directly instead.
Session start(const std::vector<std::string>& command) {
  auto s = Session::start(command, options());
  if (!s) {
    ADD_FAILURE() << "start failed: " << s.error().message;
    std::abort();
  }
  return std::move(*s);
}

TEST(HarnexClientEvents, ReadsThePollLineAndItsFrames) {
  const std::string line =
      R"({"component":"harnex","mode":"persistent-session","event":"poll","ok":true,"state":"running","returnedFrameCount":2,"frames":[{"seq":1,"bytesBase64Url":"aGk","byteCount":2},{"seq":2,"bytesBase64Url":"_w","byteCount":1}],"inputByteCount":3,"outputByteCount":4,"frameCount":2,"bufferedFrameCount":0,"droppedFrameCount":5,"persistentSession":true,"redacted":true,"appLayerE2eeRequired":true,"terminalPlaintextVisible":false,"cloudVisible":false})";
  // parse_event keeps each frame as its encoded text ("aGk", "_w") rather than decoding it.
  // Members such as returnedFrameCount and persistentSession are present in the line but are not
  // checked here.
  const auto e = harnex_client::detail::parse_event(line);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->event, "poll");
  EXPECT_EQ(e->state, "running");
  EXPECT_EQ(e->frames, (std::vector<std::string>{"aGk", "_w"}));
  EXPECT_EQ(e->input_byte_count, 3U);
  EXPECT_EQ(e->output_byte_count, 4U);
  EXPECT_EQ(e->frame_count, 2U);
  EXPECT_EQ(e->buffered_frame_count, 0U);
  EXPECT_EQ(e->dropped_frame_count, 5U);

  const auto error = harnex_client::detail::parse_event(
      R"({"component":"harnex","mode":"persistent-session","event":"error","ok":false,"code":"invalid_command","redacted":true,"terminalPlaintextVisible":false,"cloudVisible":false})");
  ASSERT_TRUE(error.has_value());
  // An error line carries its reason in the code member, which is the text later reported as
  // Error::code.
  EXPECT_EQ(error->code, "invalid_command");
}

TEST(HarnexClientEvents, RefusesLinesThatAreNotEvents) {
  for (const std::string_view bad : {
           R"()", R"({)", R"({"event":"poll")", R"({"event":"poll"} x)", R"({"event":"p\"oll"})",
           R"({"frames":[1]})", R"({"frames":[{"bytesBase64Url":1}]})", R"({"a":{"b":}})",
           R"({"lines":["aGk",1]})", R"({"settled":1})", R"({"a":[[[[[[1]]]]]]})",
           R"({"frameCount":-1})", R"({"frameCount":99999999999999999999})", R"({"ok":tru})"}) {
    // Each line must be refused. The cases are: an empty line, an unclosed object, trailing text,
    // an escaped quote, a frame or row of the wrong type, a non-boolean settled, six nested
    // arrays, a negative count, a count too large for an integer, and a misspelled literal. The
    // three-level unknown member in the next test is accepted, so the reader's depth limit lies
    // between three and six.
    SCOPED_TRACE(bad);
    EXPECT_FALSE(harnex_client::detail::parse_event(bad).has_value());
  }
}

TEST(HarnexClientEvents, ReadsTheScreenLineAndSkipsMembersItDoesNotKnow) {
  const std::string line =
      R"({"component":"harnex","mode":"persistent-session","event":"screen","ok":true,"state":"running","settled":false,"columns":4,"rows":3,"cursorRow":1,"cursorColumn":2,"cursorVisible":false,"alternateScreen":true,"applicationCursorKeys":true,"bracketedPaste":false,"screenHash":"0123456789abcdef","lines":["aGk","","w6k"],"future":{"nested":[1,-2.5e3,{"x":null}]},"inputByteCount":0,"redacted":true})";
  const auto e = harnex_client::detail::parse_event(line);
  ASSERT_TRUE(e.has_value());
  // screen_from_event turns a parsed event into a Screen. It decodes each row from base64url:
  // "aGk" becomes hi, an empty row stays empty, and "w6k" becomes the two bytes C3 A9.
  const auto screen = harnex_client::detail::screen_from_event(*e);
  ASSERT_TRUE(screen.has_value());
  EXPECT_EQ(screen->columns, 4U);
  EXPECT_EQ(screen->rows, 3U);
  EXPECT_EQ(screen->cursor_row, 1U);
  EXPECT_EQ(screen->cursor_column, 2U);
  EXPECT_FALSE(screen->cursor_visible);
  EXPECT_TRUE(screen->alternate_screen);
  EXPECT_TRUE(screen->application_cursor_keys);
  EXPECT_FALSE(screen->bracketed_paste);
  EXPECT_EQ(screen->hash, "0123456789abcdef");
  EXPECT_EQ(screen->lines, (std::vector<std::string>{"hi", "", "\xC3\xA9"}));
  EXPECT_EQ(screen->settled, false);
  EXPECT_EQ(screen->state, "running");
  // A screen line without its rows is no screen.
  const auto rowless = harnex_client::detail::parse_event(R"({"event":"screen","columns":4,"rows":3,"cursorRow":0,"cursorColumn":0})");
  ASSERT_TRUE(rowless.has_value());
  EXPECT_FALSE(harnex_client::detail::screen_from_event(*rowless).has_value());
}

TEST(HarnexClientEvents, Base64UrlRoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // substr(250, n) takes the bytes 250 up to 253, for n from 0 to 4. These lengths leave 0, 1, 2,
  // 0 and 1 bytes over a multiple of three, so every tail the encoder can produce is
  // round-tripped.
  for (std::size_t n = 0; n <= 4; ++n) {
    const std::string bytes = all.substr(250, n);
    EXPECT_EQ(harnex_client::detail::base64url_decode(harnex_client::detail::base64url_encode(bytes)), bytes);
  }
  EXPECT_EQ(harnex_client::detail::base64url_decode(harnex_client::detail::base64url_encode(all)), all);
  EXPECT_EQ(harnex_client::detail::base64url_encode("hi"), "aGk");
  // These are refused: a single character, which is no valid length, and an "=" pad. The encoded
  // form never pads, as "hi" encoding to aGk shows.
  EXPECT_FALSE(harnex_client::detail::base64url_decode("a").has_value());
  EXPECT_FALSE(harnex_client::detail::base64url_decode("aGk=").has_value());
  EXPECT_FALSE(harnex_client::detail::base64url_decode("aGl").has_value());  // stray low bits
}

TEST(HarnexClient, ShellComputes) {
  Session sh = start({"sh"});
  ASSERT_TRUE(sh.send("echo $((6*7))\n"));
  // The prompt may come before or after the typed line's echo.
  auto seen = sh.expect_match(
      [](std::string_view out) -> std::optional<std::size_t> {
        // The matcher returns the end offset of what it found: 6 and 5 are the lengths of the two
        // patterns. The second pattern accepts 42 after a space on the same line.
        const auto at = out.find("\r\n42\r\n");
        const auto alt = out.find(" 42\r\n");
        if (at != std::string_view::npos) return at + 6;
        if (alt != std::string_view::npos) return alt + 5;
        return std::nullopt;
      },
      long_wait);
  ASSERT_TRUE(seen) << seen.error().message;
  EXPECT_EQ(sh.state(), "running");
  // echo $((6*7)) is 13 bytes, and the newline makes 14. This shows the counter counts exactly the
  // bytes sent.
  EXPECT_EQ(sh.counters().input_byte_count, 14U);
  EXPECT_GT(sh.counters().output_byte_count, 0U);
  EXPECT_GT(sh.counters().frame_count, 0U);
  EXPECT_EQ(sh.counters().dropped_frame_count, 0U);
  auto closed = sh.close();
  ASSERT_TRUE(closed);
  // close reports 0 for a shell that is still running when it is closed.
  EXPECT_EQ(*closed, 0);
  EXPECT_EQ(sh.state(), "closed");
}

TEST(HarnexClient, PythonRepl) {
  // -q leaves out the banner. The test waits for the first prompt before typing so the input is
  // not read before the REPL is ready.
  Session repl = start({"python3", "-q"});
  ASSERT_TRUE(repl.expect(">>> ", long_wait));
  ASSERT_TRUE(repl.send("1+1\n"));
  auto seen = repl.expect("\r\n2\r\n", long_wait);
  ASSERT_TRUE(seen) << seen.error().message;
}

TEST(HarnexClient, CatEchoesBytesThatAreNotText) {
  Session cat = start({"cat"});
  // These bytes are not valid UTF-8: FF and FE never are, C3 is followed by a byte that cannot
  // continue it, and 80 stands alone. The explicit length keeps every byte.
  const std::string raw("\xff\xfe\xc3(\x80z\n", 7);
  ASSERT_TRUE(cat.send(raw));
  const std::string line("\xff\xfe\xc3(\x80z\r\n", 8);
  // The terminal turns each \n into \r\n, so both the echo and cat's copy arrive as the 8-byte
  // line.
  auto seen = cat.expect(line + line, long_wait);  // the terminal's echo, then cat's copy
  ASSERT_TRUE(seen) << seen.error().message;
  EXPECT_EQ(*seen, line + line);
  // The buffer is empty afterwards, so expect takes exactly the matched text and nothing after it.
  EXPECT_EQ(cat.buffer(), "");
}

TEST(HarnexClient, LongInputIsSplitIntoAcceptedRequests) {
  // Without the terminal's echo, which the kernel may cut short when its
  // output is congested: cat's copy alone shows every byte.
  Session cat = start({"sh", "-c", "stty -echo && echo ready && exec cat"});
  auto ready = cat.expect("ready\r\n", long_wait);
  ASSERT_TRUE(ready) << ready.error().message;
  std::string data;
  std::string copy;
  // 200 lines of 99 x's plus a newline make 20,000 bytes. cat's copy ends each line in \r\n
  // because of the terminal's newline translation.
  for (int i = 0; i < 200; ++i) {
    data += std::string(99, 'x') + "\n";
    copy += std::string(99, 'x') + "\r\n";
  }
  auto count = cat.send(data);
  ASSERT_TRUE(count) << count.error().message;
  // send reports the whole length even though the input goes out as several requests.
  EXPECT_EQ(*count, data.size());
  auto all = cat.expect(copy, long_wait);
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(*all, copy);
}

TEST(HarnexClient, ResizeReachesTheTerminal) {
  Session sh = start({"sh"});
  // resize takes columns then rows, while stty size prints rows then columns. So a 100 by 30
  // terminal reads back as "30 100".
  ASSERT_TRUE(sh.resize(100, 30));
  ASSERT_TRUE(sh.send("stty size\n"));
  ASSERT_TRUE(sh.expect("30 100\r\n", long_wait));
  // A width of 1 is refused by harnex as a protocol error. The second stty size shows the earlier
  // size is kept.
  auto refused = sh.resize(1, 24);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Protocol);
  EXPECT_EQ(refused.error().code, "invalid_resize");
  ASSERT_TRUE(sh.send("stty size\n"));
  ASSERT_TRUE(sh.expect("30 100\r\n", long_wait));
}

TEST(HarnexClient, ReadUntilIdleReturnsEverything) {
  Session sh = start({"sh"});
  ASSERT_TRUE(sh.send("echo one; echo two\n"));
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + long_wait;
  while (seen.find("one\r\ntwo\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    // The shell may print in pieces separated by pauses longer than 300 ms. So each idle read
    // returns one piece, and the loop collects pieces until both lines are seen or long_wait runs
    // out.
    auto out = sh.read_until_idle(300ms, long_wait);
    ASSERT_TRUE(out) << out.error().message;
    seen += *out;
  }
  EXPECT_NE(seen.find("one\r\ntwo\r\n"), std::string::npos);
  // Nothing is left buffered, so read_until_idle takes everything it has read.
  EXPECT_EQ(sh.buffer(), "");
}

TEST(HarnexClient, PatternThatNeverComesTimesOutQuickly) {
  Session cat = start({"cat"});
  ASSERT_TRUE(cat.send("abc\n"));
  // This expect consumes both copies of abc, so the timeout's seen text below starts at the def
  // echo.
  ASSERT_TRUE(cat.expect("abc\r\nabc\r\n", long_wait));
  ASSERT_TRUE(cat.send("def\n"));
  const auto begin = std::chrono::steady_clock::now();
  auto missing = cat.expect("never", 300ms);
  ASSERT_FALSE(missing);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_EQ(missing.error().kind, ErrorKind::Timeout);
  // A timeout carries what arrived in the meantime, without consuming it for later waits.
  EXPECT_EQ(missing.error().seen.substr(0, 5), "def\r\n");
  ASSERT_TRUE(cat.send("ghi\n"));  // still usable after a timeout
  ASSERT_TRUE(cat.expect("ghi\r\nghi\r\n", long_wait));
}

TEST(HarnexClient, OutputThatNeverPausesTimesOut) {
  Session flood = start({"sh", "-c", "while :; do echo flood; done"});
  // The flood never pauses for 500 ms, so the 1 s limit ends the read, and the error's seen text
  // holds the flood.
  auto out = flood.read_until_idle(500ms, 1s);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, ErrorKind::Timeout);
  EXPECT_NE(out.error().seen.find("flood"), std::string::npos);
}

TEST(HarnexClient, ChildExitIsSeen) {
  Session child = start({"sh", "-c", "echo bye; exit 3"});
  ASSERT_TRUE(child.expect("bye", long_wait));
  auto state = child.wait_exit(long_wait);
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ(*state, "exited");
  const auto begin = std::chrono::steady_clock::now();
  // Once wait_exit has seen the exit, every later wait and send fails with ChildExited at once.
  auto more = child.expect("more", long_wait);  // fails at once, not after the timeout
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().kind, ErrorKind::ChildExited);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, long_wait / 2);
  auto late = child.send("late\n");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, ErrorKind::ChildExited);
  auto closed = child.close();
  ASSERT_TRUE(closed);
  // close returns 0 even though the child exited with 3, so its value is not the child's exit
  // status.
  EXPECT_EQ(*closed, 0);
}

TEST(HarnexClient, KilledHarnexEndsTheSession) {
  Session cat = start({"cat"});
  // pid() is the harnex process, not the child. Killing it ends the session underneath the client.
  ASSERT_EQ(::kill(cat.pid(), SIGKILL), 0);
  auto gone = cat.expect("never", long_wait);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ErrorKind::SessionEnded);
  // A death by signal is reported as 128 plus the signal number: 137 for SIGKILL. close later
  // returns the same value.
  EXPECT_EQ(gone.error().exit_status, 128 + SIGKILL);
  auto after = cat.send("x");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, ErrorKind::SessionEnded);
  EXPECT_EQ(*cat.close(), 128 + SIGKILL);
}

TEST(HarnexClient, RefusalToStartIsReported) {
  auto refused = Session::start({"cat"}, options({"BRELLIX_ACTIVE=1"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::SessionEnded);
  // harnex refuses to start with exit status 78, and its one stderr line is passed on verbatim.
  EXPECT_EQ(refused.error().exit_status, 78);
  EXPECT_EQ(refused.error().stderr_line, "BRELLIX_ACTIVE is set; refusing recursive wrapper launch");

  Options missing = options();
  missing.harnex = "/nonexistent/harnex";
  auto absent = Session::start({"cat"}, missing);
  ASSERT_FALSE(absent);
  // A harnex that cannot be run at all is also reported as SessionEnded.
  EXPECT_EQ(absent.error().kind, ErrorKind::SessionEnded);
}

TEST(HarnexClient, DestructorClosesAndReaps) {
  pid_t harnex = -1;
  {
    Session cat = start({"cat"});
    harnex = cat.pid();
    Session moved = std::move(cat);
    // A moved-from Session reports pid -1, so its destructor leaves the process alone. The
    // moved-to one owns it.
    EXPECT_EQ(cat.pid(), -1);  // NOLINT: moved-from state is part of the contract
    EXPECT_EQ(moved.pid(), harnex);
  }
  errno = 0;
  // kill with signal 0 only checks for existence. ESRCH means the destructor both ended harnex and
  // reaped it.
  EXPECT_EQ(::kill(harnex, 0), -1);  // reaped: no such process (or zombie) is left
  EXPECT_EQ(errno, ESRCH);
}

// --- The screen (a harnex with the terminal model) ---------------------------

bool harnex_has_screen() {
  // The probe runs true in a fresh session and asks for a screen. A harnex without the terminal
  // model yields no screen. The session closes when s goes out of scope.
  auto s = Session::start({"true"}, options());
  return s && s->screen().has_value();
}

// GTEST_SKIP returns from the test body, so the macro must be the first statement of a test.
#define SKIP_WITHOUT_SCREEN() \
  if (!harnex_has_screen()) GTEST_SKIP() << "this harnex has no terminal model (SCREEN)"

TEST(HarnexClientScreen, KeyNamesWithWhiteSpaceAreRefusedBeforeSending) {
  // This test has no skip, because key names are checked by the client itself. The empty list, an
  // empty name, a name with a space and a name with a newline are all refused.
  auto sh = start({"cat"});
  for (const std::vector<std::string>& keys :
       {std::vector<std::string>{}, {""}, {"Ctrl+C", "a b"}, {"Enter\n"}}) {
    const auto typed = sh.keys(keys);
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().code, "invalid_key");
  }
  // No input bytes were counted, which shows the refused key lists never reached harnex.
  EXPECT_EQ(sh.counters().input_byte_count, 0U);
  ASSERT_TRUE(sh.send("still usable\n"));
  EXPECT_TRUE(sh.expect("still usable", long_wait));
}

TEST(HarnexClientScreen, TypesAndWaitsForARowInOneWrite) {
  SKIP_WITHOUT_SCREEN();
  auto sh = start({"bash", "--norc", "--noprofile"});
  ASSERT_TRUE(sh.resize(50, 8));
  // The third argument is typed in the same request as the wait; \r is the Enter key. The anchored
  // regex must match a whole row, and found->row indexes that row in lines.
  const auto found = sh.expect_screen(std::regex("^42$"), long_wait, "echo $((6*7))\r");
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->screen.lines.at(found->row), "42");
  EXPECT_EQ(found->screen.columns, 50U);
  EXPECT_EQ(found->screen.rows, 8U);
  EXPECT_EQ(found->screen.lines.size(), 8U);
  // What the terminal printed stays readable as output too: the waits took
  // part of it, harnex keeps the rest (SCREEN reads without taking) for a poll.
  auto rest = sh.poll();
  ASSERT_TRUE(rest);
  // expect_screen consumed part of the output. take_output and poll together still contain the 42
  // line.
  EXPECT_NE((sh.take_output() + *rest).find("42\r\n"), std::string::npos);

  const auto never = sh.expect_screen(std::regex("^never$"), 200ms);
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().kind, ErrorKind::Timeout);

  // settle returns a screen once it has stayed unchanged for 100 ms, within long_wait.
  const auto quiet = sh.settle(100ms, long_wait);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->settled, true);

  ASSERT_TRUE(sh.send("exit\r"));
  // After the shell exits, a screen wait fails with ChildExited instead of running out its
  // long_wait.
  const auto gone = sh.expect_screen(std::regex("^never$"), long_wait);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ErrorKind::ChildExited);
}

TEST(HarnexClientScreen, KeysDriveLess) {
  SKIP_WITHOUT_SCREEN();
  auto sh = start({"sh", "-c", "seq 1 100 | less"});
  ASSERT_TRUE(sh.resize(40, 10));
  // With 10 rows, less shows 1 to 9 above its prompt row, so 9 marks a full first page.
  auto shown = sh.expect_screen(std::regex("^9$"), long_wait);
  ASSERT_TRUE(shown) << shown.error().message;
  EXPECT_TRUE(shown->screen.alternate_screen);
  ASSERT_TRUE(sh.keys({"Down", "Down"}));
  // Two Down keys scroll two lines: rows 3 to 11 are shown, so row 0 reads 3.
  shown = sh.expect_screen(std::regex("^11$"), long_wait);
  ASSERT_TRUE(shown) << shown.error().message;
  EXPECT_EQ(shown->screen.lines.at(0), "3");
  const auto unknown = sh.keys({"Hyper+Q"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, "invalid_key");
  // q quits less, which ends sh -c and so the session's child.
  ASSERT_TRUE(sh.keys({"q"}));
  EXPECT_TRUE(sh.wait_exit(long_wait));
}

TEST(HarnexClientScreen, ACancelDescriptorEndsAWait) {
  SKIP_WITHOUT_SCREEN();
  int cancel[2];
  // Close-on-exec: harnex must not keep the write end open.
  ASSERT_EQ(::pipe(cancel), 0);
  // The write end must not be inherited by harnex, or closing it here would never give end of
  // file.
  for (const int fd : cancel) ASSERT_EQ(::fcntl(fd, F_SETFD, FD_CLOEXEC), 0);
  Options o = options();
  o.cancel_fd = cancel[0];
  auto s = Session::start({"cat"}, o);
  ASSERT_TRUE(s);
  ::close(cancel[1]);  // readable (end of file) from now on
  // The 60 s timeout is far above what the test expects to wait. Cancelled comes from the
  // descriptor, not from the clock.
  const auto waited = s->expect_screen(std::regex("^never$"), 60s);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().kind, ErrorKind::Cancelled);
  EXPECT_TRUE(s->close());
  ::close(cancel[0]);
}

}  // namespace

// --- A live session: how it ended, wrapped rows, styles, history ---------------

namespace {

TEST(HarnexClientEvents, ReadsTheNewScreenMembers) {
  const std::string line =
      R"({"component":"harnex","mode":"persistent-session","event":"screen","ok":true,"state":"exited","columns":4,"rows":3,"cursorRow":0,"cursorColumn":0,"cursorVisible":true,"alternateScreen":false,"applicationCursorKeys":false,"bracketedPaste":false,"screenHash":"0123456789abcdef","lines":["YWJjZA","ZWY","aGk"],"topRow":7,"oldestRow":2,"wrapped":[0],"styles":[[[1,2,"r","","#0a0b0c"]],[],[[0,1,"bu","1","200"],[1,1,"r","",""]]],"exitCode":127,"startFailure":"bad_interpreter","inputByteCount":0})";
  const auto e = harnex_client::detail::parse_event(line);
  ASSERT_TRUE(e.has_value());
  const auto screen = harnex_client::detail::screen_from_event(*e);
  ASSERT_TRUE(screen.has_value());
  EXPECT_EQ(screen->top_row, 7U);
  EXPECT_EQ(screen->oldest_row, 2U);
  // wrapped lists row 0, so logical_lines joins row 0 ("abcd", a full 4 columns) with row 1 ("ef")
  // into abcdef. Row 2 ("hi") stays a line of its own.
  EXPECT_EQ(screen->wrapped, std::vector<std::size_t>{0});
  EXPECT_EQ(screen->logical_lines(), (std::vector<std::string>{"abcdef", "hi"}));
  EXPECT_EQ(screen->exit_code, 127);
  EXPECT_EQ(screen->exit_signal, std::nullopt);
  EXPECT_EQ(screen->start_failure, "bad_interpreter");
  ASSERT_TRUE(screen->styles.has_value());
  ASSERT_EQ(screen->styles->size(), 3U);
  // styles holds one list of runs per row, and each run gives column, length, attributes,
  // foreground and background. The row number comes from the run's position in the outer list, so
  // this run gets row 2.
  const auto& bold = (*screen->styles)[2][0];
  EXPECT_EQ(std::tie(bold.row, bold.column, bold.length, bold.attributes, bold.foreground,
                     bold.background),
            std::make_tuple(std::size_t{2}, std::size_t{0}, std::size_t{1}, std::string("bu"),
                            std::string("1"), std::string("200")));
  // reversed_runs pairs each run whose attributes contain r with its text. Row 0, column 1, length
  // 2 of abcd gives bc; row 2, column 1, length 1 of hi gives i.
  const auto reversed = screen->reversed_runs();
  ASSERT_EQ(reversed.size(), 2U);
  EXPECT_EQ(reversed[0].second, "bc");
  EXPECT_EQ(reversed[0].first.background, "#0a0b0c");
  EXPECT_EQ(reversed[1].second, "i");
  // A malformed run is no event.
  EXPECT_FALSE(harnex_client::detail::parse_event(R"({"styles":[[[1,"r"]]]})").has_value());
}

// The predicate is checked every 10 ms until long_wait passes; poll with no descriptors is just a
// sleep. It runs at least once and returns false only after the deadline.
bool eventually(const std::function<bool()>& predicate) {
  const auto deadline = std::chrono::steady_clock::now() + long_wait;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    ::poll(nullptr, 0, 10);
  }
  return true;
}

// The screen once the command has ended and `last` is a row.
harnex_client::Screen finished(Session& session, const std::string& last, bool styles = false) {
  harnex_client::Screen screen;
  EXPECT_TRUE(eventually([&] {
    auto s = session.screen(styles);
    if (!s) return false;
    screen = std::move(*s);
    return (screen.exit_code || screen.exit_signal) &&
           std::find(screen.lines.begin(), screen.lines.end(), last) != screen.lines.end();
  }));
  return screen;
}

TEST(HarnexClientLive, KeepReadingLetsTheProgramFinishUnasked) {
  char dir[] = "/tmp/harnex-client-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string done = std::string(dir) + "/done";
  Options o = options();
  o.keep_reading = true;
  // $0 of the script is the done path. The file appears only after all 200000 lines are written,
  // while the test neither polls nor reads in the meantime.
  auto session = Session::start({"sh", "-c", "seq 1 200000; date > \"$0\"", done}, o);
  ASSERT_TRUE(session);
  EXPECT_TRUE(eventually([&] { return ::access(done.c_str(), F_OK) == 0; }));
  EXPECT_EQ(finished(*session, "200000").exit_code, 0);
  ::unlink(done.c_str());
  ::rmdir(dir);
}

TEST(HarnexClientLive, ScreenSaysHowTheCommandEnded) {
  struct Case {
    std::vector<std::string> command;
    std::optional<int> code, signal;
    std::string failure;
  };
  // The cases cover a plain exit status, death by SIGTERM with no exit code, and a directory as
  // the command, which gives 127 with the start failure not_executable.
  const Case cases[] = {
      {{"sh", "-c", "echo bye; exit 3"}, 3, std::nullopt, ""},
      {{"sh", "-c", "echo bye; kill -TERM $$"}, std::nullopt, SIGTERM, ""},
      {{"/tmp"}, 127, std::nullopt, "not_executable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.front());
    Session session = start(c.command);
    harnex_client::Screen screen;
    ASSERT_TRUE(eventually([&] {
      auto s = session.screen();
      if (s) screen = *s;
      return s && (screen.exit_code || screen.exit_signal);
    }));
    EXPECT_EQ(screen.exit_code, c.code);
    EXPECT_EQ(screen.exit_signal, c.signal);
    EXPECT_EQ(screen.start_failure, c.failure);
  }
}

TEST(HarnexClientLive, WrappedRowsJoinALongWord) {
  const std::string word(100, 'w');
  // $0 carries the 100-character word. logical_lines must rejoin it whole between before and
  // after.
  Session session = start({"sh", "-c", "printf 'before\\n%s\\nafter\\n' \"$0\"", word});
  const auto lines = finished(session, "after").logical_lines();
  ASSERT_GE(lines.size(), 3U);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
            (std::vector<std::string>{"before", word, "after"}));
}

TEST(HarnexClientLive, HistoryPagesThroughEverything) {
  Options o = options();
  // 5000 history rows exceed the 3000 lines seq writes, so every line stays available.
  o.history_rows = 5000;
  auto session = Session::start({"seq", "1", "3000"}, o);
  ASSERT_TRUE(session);
  finished(*session, "3000");
  auto rows = session->history();
  std::vector<std::string> texts;
  for (;;) {
    // next returns an error, an empty result at the end, or a row. Rows are numbered from 0, so
    // row i holds the text i+1.
    auto row = rows.next();
    ASSERT_TRUE(row) << row.error().message;
    if (!*row) break;
    EXPECT_EQ((*row)->number, texts.size());
    texts.push_back((*row)->text);
  }
  while (!texts.empty() && texts.back().empty()) texts.pop_back();
  ASSERT_EQ(texts.size(), 3000U);
  for (std::size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(texts[i], std::to_string(i + 1));
}

TEST(HarnexClientLive, ReversedRunsFindTheSelectedItem) {
  Session session = start(
      {"sh", "-c", "printf 'Pick one\\n  alpha\\n\\033[7m  beta  \\033[0m\\n  gamma\\n'"});
  // The third argument asks for styles. Only the beta row is printed in reverse video (ESC [7m
  // until ESC [0m), and it is row 2, after Pick one and alpha.
  const auto screen = finished(session, "  gamma", true);
  const auto reversed = screen.reversed_runs();
  ASSERT_EQ(reversed.size(), 1U);
  EXPECT_EQ(reversed[0].first.row, 2U);
  EXPECT_EQ(reversed[0].second, "  beta");  // the row's trailing blanks are not kept
}

}  // namespace
