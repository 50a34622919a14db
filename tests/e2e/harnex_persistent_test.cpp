// harnex --persistent-session-json on real programs in real terminals: the
// controller's side of the protocol, line by line.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// Pointers to test_support's base64url helpers. encode builds INPUT payloads, and decode turns a
// frame's text back into terminal bytes.
constexpr auto encode = &test_support::base64url;
constexpr auto decode = &test_support::from_base64url;

using namespace std::chrono_literals;
using test_support::ProcessLaunch;
using test_support::SpawnedProcess;

// Returns the unsigned decimal after "name": in a reply, so "frameCount":12 gives 12. A missing
// field records a non-fatal failure and yields 0, so the test goes on. The name goes into the
// regex unescaped and must hold no regex metacharacters.
std::uint64_t number_field(const std::string& line, const std::string& name) {
  std::smatch m;
  const std::regex re("\"" + name + "\":([0-9]+)");
  if (!std::regex_search(line, m, re)) ADD_FAILURE() << name << " missing in " << line;
  return m.empty() ? 0 : std::stoull(m[1]);
}

// One output frame of a poll or wait reply: its sequence number and its decoded bytes.
struct Frame {
  std::uint64_t seq;
  std::string bytes;
};

// The frame objects of a poll line, found by hand: std::regex recurses per
// character and overflows the stack on 21846-character frames.
std::vector<Frame> frames_of(const std::string& line) {
  std::vector<Frame> frames;
  // The three keys must appear in this order and with this exact spelling, with no spaces. A frame
  // written with another layout would not be found.
  const std::string seq_key = R"({"seq":)";
  const std::string text_key = R"(,"bytesBase64Url":")";
  const std::string count_key = R"(","byteCount":)";
  for (std::size_t at = line.find(seq_key); at != std::string::npos;
       at = line.find(seq_key, at)) {
    // Each search starts from this frame's seq key, so the text and count found belong to this
    // frame and not to a later one.
    const std::size_t text = line.find(text_key, at);
    const std::size_t count = line.find(count_key, text);
    // A seq key without its text or count ends parsing with one failure. The frames read so far
    // are kept.
    if (text == std::string::npos || count == std::string::npos) {
      ADD_FAILURE() << "malformed frame in " << line.substr(0, 200);
      break;
    }
    // stoull reads the digits after "seq": and stops at the comma. The payload is the span between
    // the end of text_key and the start of count_key: if text_key ends at 50 and count_key starts
    // at 62, that is a 12-character string.
    Frame frame{std::stoull(line.substr(at + seq_key.size())),
                decode(std::string_view(line).substr(text + text_key.size(),
                                                     count - text - text_key.size()))};
    // The decoded length must equal byteCount. A mismatch is reported, but the frame is still
    // kept.
    EXPECT_EQ(frame.bytes.size(), std::stoull(line.substr(count + count_key.size())));
    frames.push_back(std::move(frame));
    // The next search resumes past this frame's payload. Base64url text has no braces or quotes,
    // so the next seq key found starts the next frame.
    at = count;
  }
  return frames;
}

// Only this prefix of the started line is compared; whatever follows runtimeBackend is not
// checked.
const std::string started_prefix =
    R"({"component":"harnex","mode":"persistent-session","event":"started","ok":true,"runtimeBackend":"posix-pty",)";

// The full error reply for a code such as "invalid_input". Replies are compared as whole strings,
// so field order and spelling matter.
std::string error_line(std::string_view code) {
  return R"({"component":"harnex","mode":"persistent-session","event":"error","ok":false,"code":")" +
         std::string(code) + R"(","redacted":true,"terminalPlaintextVisible":false,"cloudVisible":false})";
}

// total is the running sum of bytes accepted in the session, not the size of this request: inputs
// of 3 and then 5 bytes give replies of 3 and then 8.
std::string input_line(std::uint64_t total) {
  return R"({"component":"harnex","mode":"persistent-session","event":"input","ok":true,"state":"running","inputAccepted":true,"inputByteCount":)" +
         std::to_string(total) +
         R"(,"persistentSession":true,"redacted":true,"terminalPlaintextVisible":false,"cloudVisible":false})";
}

const std::string resize_line =
    R"({"component":"harnex","mode":"persistent-session","event":"resize","ok":true,"state":"running","resizeAccepted":true,"persistentSession":true,"redacted":true,"terminalPlaintextVisible":false,"cloudVisible":false})";
const std::string closed_line =
    R"({"component":"harnex","mode":"persistent-session","event":"closed","ok":true,"state":"closed","persistentSession":true,"redacted":true,"terminalPlaintextVisible":false,"cloudVisible":false})";

// One harnex persistent session, past its started line.
class Session {
 public:
  // The process starts at construction and the started line must arrive within 10 s. A missing or
  // different line is a non-fatal failure, and the object stays usable.
  explicit Session(std::vector<std::string> command) : process_(process_launch(std::move(command))) {
    const auto started = process_.read_line(10s);
    EXPECT_TRUE(started && started->rfind(started_prefix, 0) == 0) << started.value_or("<none>");
  }

  // Writes one line and reads exactly one reply line. Lines that get no reply must be written
  // through process() instead, or this waits 10 s and returns "<no reply>".
  std::string request(const std::string& line) {
    EXPECT_TRUE(process_.write(line + "\n"));
    return process_.read_line(10s).value_or("<no reply>");
  }

  // Polls until the terminal's output, collected over the polls, holds
  // `wanted`.
  bool poll_until_output(std::string_view wanted) {
    // Each try sends one POLL. output_ keeps every frame's bytes across tries and across calls, so
    // wanted may be split over several frames or polls.
    return test_support::eventually(
        [&] {
          for (const auto& frame : frames_of(request("POLL"))) output_ += frame.bytes;
          return output_.find(wanted) != std::string::npos;
        },
        10s);
  }

  SpawnedProcess& process() { return process_; }
  const std::string& output() const { return output_; }

 private:
  static ProcessLaunch process_launch(std::vector<std::string> command) {
    ProcessLaunch proc;
    // The command follows "--", so its words go to the terminal's child rather than to harnex.
    proc.argv = {HARNEX_PATH, "--persistent-session-json", "--"};
    proc.argv.insert(proc.argv.end(), command.begin(), command.end());
    // BRELLIX_ACTIVE is cleared so the launch is not refused with status 78.
    proc.env = {{"BRELLIX_ACTIVE", std::nullopt}};
    return proc;
  }

  SpawnedProcess process_;
  std::string output_;
};

TEST(HarnexPersistent, TypesIntoShellPollsUntilOutputAndCloses) {
  Session session({"sh"});
  // "echo $((6*7))\n" is 14 bytes. The terminal turns the shell's newline into CRLF, so the output
  // sought is "42\r\n".
  EXPECT_EQ(session.request("INPUT cmd-1 " + encode("echo $((6*7))\n")), input_line(14));
  EXPECT_TRUE(session.poll_until_output("42\r\n")) << session.output();
  EXPECT_EQ(session.request("CLOSE"), closed_line);
  // After CLOSE the run ends with 0 and writes nothing more on stdout.
  EXPECT_EQ(session.process().wait(10s), 0);
  EXPECT_EQ(session.process().read_rest(), "");
}

TEST(HarnexPersistent, ResizeReachesTheChild) {
  Session session({"sh"});
  // Columns come first, and a leading '+' or zeros are accepted: "+123 037" is 123 columns by 37
  // rows. stty size prints rows first, as "37 123". "stty size\n" is 10 bytes.
  EXPECT_EQ(session.request("RESIZE +123 037"), resize_line);
  EXPECT_EQ(session.request("INPUT s " + encode("stty size\n")), input_line(10));
  EXPECT_TRUE(session.poll_until_output("37 123\r\n")) << session.output();
}

TEST(HarnexPersistent, MalformedRequestsGetTheirErrorAndChangeNothing) {
  Session session({"cat"});
  // A 129-character id, which the table below expects to be refused as invalid_input.
  const std::string id129(129, 'a');
  // Verbs are case-sensitive, and POLL and CLOSE take no argument. INPUT needs an id and exactly
  // one payload that decodes. RESIZE needs exactly two numbers in range: 501 columns, 201 rows, 1,
  // 0, negative and 65536 are refused. WAIT needs one value; 0 and 60001 are refused.
  const std::pair<std::string, std::string_view> cases[] = {
      {"poll", "invalid_command"},           {"POLL now", "invalid_command"},
      {"CLOSE now", "invalid_command"},      {"Input a QQ", "invalid_command"},
      {"INPUT", "invalid_input"},            {"INPUT abc", "invalid_input"},
      {"INPUT a.b QQ", "invalid_input"},     {"INPUT " + id129 + " QQ", "invalid_input"},
      {"INPUT a QQ QQ", "invalid_input"},    {"INPUT a YQ==", "invalid_input"},
      {"INPUT a YWJjZ", "invalid_input"},    {"RESIZE 501 24", "invalid_resize"},
      {"RESIZE 80 201", "invalid_resize"},   {"RESIZE 1 24", "invalid_resize"},
      {"RESIZE 0 24", "invalid_resize"},     {"RESIZE -80 24", "invalid_resize"},
      {"RESIZE 80", "invalid_resize"},       {"RESIZE 80 24 1", "invalid_resize"},
      {"RESIZE 65536 24", "invalid_resize"},
      {"WAIT", "invalid_command"},           {"WAIT 0", "invalid_command"},
      {"WAIT 60001", "invalid_command"},     {"WAIT -1", "invalid_command"},
      {"WAIT 10 20", "invalid_command"},     {"wait 10", "invalid_command"},
  };
  // Each malformed line gets exactly one error reply, and the session goes on running afterwards.
  for (const auto& [line, code] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(session.request(line), error_line(code));
  }
  // Blank and white-space-only lines get no reply: the next reply is the
  // POLL's, and nothing was typed or read.
  ASSERT_TRUE(session.process().write("\n \t \r\n\xc2\xa0\n"));
  const std::string poll = session.request("POLL");
  EXPECT_EQ(number_field(poll, "inputByteCount"), 0u);
  EXPECT_NE(poll.find(R"("state":"running")"), std::string::npos) << poll;
  // 500 by 200 is accepted, just under the refused 501 columns and 201 rows.
  EXPECT_EQ(session.request("RESIZE 500 200"), resize_line);
  EXPECT_EQ(session.request("CLOSE"), closed_line);
  EXPECT_EQ(session.process().wait(10s), 0);
}

TEST(HarnexPersistent, InputCountsAccumulateAndIdsAreKeptOnlyOnceWritten) {
  Session session({"cat"});
  // 3 bytes and then 5 more give a total of 8. Reusing "first" is duplicate_input, even with a new
  // payload.
  EXPECT_EQ(session.request("INPUT first " + encode("abc")), input_line(3));
  EXPECT_EQ(session.request("INPUT second " + encode("defgh")), input_line(8));
  EXPECT_EQ(session.request("INPUT first " + encode("x")), error_line("duplicate_input"));
  // The id is checked before the payload is decoded.
  EXPECT_EQ(session.request("INPUT first not*base64"), error_line("duplicate_input"));
  // An id whose payload failed to decode is not remembered.
  EXPECT_EQ(session.request("INPUT third YQ="), error_line("invalid_input"));
  // The id "third" is free after the failed decode, so this is accepted and the total grows by 1,
  // from 8 to 9.
  EXPECT_EQ(session.request("INPUT third " + encode("i")), input_line(9));
  // cat echoes the accepted inputs in order, so "abcdefghi" appears; the rejected payloads never
  // reach it.
  EXPECT_TRUE(session.poll_until_output("abcdefghi"));
}

TEST(HarnexPersistent, FloodingChildNeverBlocksAPoll) {
  Session session({TEST_CHILD_PATH, "flood-forever"});
  std::uint64_t last_seq = 0;
  std::uint64_t dropped = 0;
  // A terminal holds only a few KiB, so a poll drops frames only when the
  // child outpaces one whole drain; whether that happens depends on the
  // scheduler. Poll until it has happened or a few seconds passed: every
  // poll must return, and the accounting must hold either way.
  const auto until = std::chrono::steady_clock::now() + 3s;
  // At least 8 polls, then more until a drop has been seen or 3 s have passed.
  for (int poll = 0; poll < 8 || (dropped == 0 && std::chrono::steady_clock::now() < until);
       ++poll) {
    const std::string line = session.request("POLL");
    const auto frames = frames_of(line);
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      bytes += frames[i].bytes.size();
      if (i > 0) {
        // Frames within one reply carry consecutive sequence numbers.
        EXPECT_EQ(frames[i].seq, frames[i - 1].seq + 1);
      }
    }
    // A reply's decoded bytes must not exceed 262144.
    EXPECT_LE(bytes, 262144u);
    EXPECT_EQ(number_field(line, "returnedFrameCount"), frames.size());
    // A poll leaves nothing buffered.
    EXPECT_EQ(number_field(line, "bufferedFrameCount"), 0u);
    const std::uint64_t frame_count = number_field(line, "frameCount");
    const std::uint64_t now_dropped = number_field(line, "droppedFrameCount");
    if (!frames.empty()) {
      // The last frame returned carries seq equal to frameCount, so frameCount counts every frame
      // produced so far.
      EXPECT_EQ(frames.back().seq, frame_count);
      // Frames between polls are either returned or counted as dropped.
      EXPECT_EQ(frames.front().seq, last_seq + 1 + (now_dropped - dropped));
    }
    // The dropped count never decreases from one poll to the next.
    EXPECT_GE(now_dropped, dropped);
    dropped = now_dropped;
    last_seq = frame_count;
  }
  EXPECT_EQ(session.request("CLOSE"), closed_line);
  EXPECT_EQ(session.process().wait(10s), 0);
}

TEST(HarnexPersistent, PayloadOfTheInputLimitIsWrittenOneMoreEndsTheSession) {
  // 64-byte lines keep the terminal's line buffer from filling.
  std::string payload;
  while (payload.size() < 8192) payload += std::string(63, 'x') + "\n";
  {
    // This Session is destroyed at the end of the block, before the second one starts. Its
    // 8192-byte input is accepted whole.
    Session session({"sh", "-c", "cat >/dev/null"});
    EXPECT_EQ(session.request("INPUT full " + encode(payload)), input_line(8192));
  }
  Session session({"sh", "-c", "cat >/dev/null"});
  // One byte over: the line is written directly because no reply comes. The run ends with 69 and
  // the invalid-launch-plan message, and stdout stays empty.
  ASSERT_TRUE(session.process().write("INPUT over " + encode(payload + "x") + "\n"));
  EXPECT_EQ(session.process().wait(10s), 69);
  EXPECT_EQ(session.process().read_stderr(), "runtime-launch failed on posix-pty: invalid-launch-plan\n");
  EXPECT_EQ(session.process().read_rest(), "");
}

TEST(HarnexPersistent, VeryLongLinesAreAnsweredInBoundedMemory) {
  Session session({"cat"});
  // 4 MiB of spaces on each side of POLL: the line is still answered as a poll.
  const std::string padding(4 << 20, ' ');
  const std::string poll = session.request(padding + "POLL" + padding);
  EXPECT_NE(poll.find(R"("event":"poll")"), std::string::npos) << poll.substr(0, 200);
  // A million leading zeros before 80 still read as 80 columns.
  EXPECT_EQ(session.request("RESIZE " + std::string(1 << 20, '0') + "80 24"), resize_line);
  EXPECT_EQ(session.request(std::string(4 << 20, 'P')), error_line("invalid_command"));
  // A million 'A' followed by '.' gets an invalid_input reply, and the session does not end.
  EXPECT_EQ(session.request("INPUT id " + std::string(1 << 20, 'A') + "."),
            error_line("invalid_input"));
  // A multi-megabyte base64url payload is far over the input limit.
  ASSERT_TRUE(session.process().write("INPUT id " + std::string(4 << 20, 'A') + "\n"));
  EXPECT_EQ(session.process().wait(10s), 69);
  EXPECT_EQ(session.process().read_stderr(), "runtime-launch failed on posix-pty: invalid-launch-plan\n");
}

TEST(HarnexPersistent, EndOfInputAfterStartedClosesQuietly) {
  Session session({"sh"});
  // End of input after the started line ends the run with 0, with no closed line and nothing on
  // stderr.
  session.process().close_stdin();
  EXPECT_EQ(session.process().wait(10s), 0);
  EXPECT_EQ(session.process().read_rest(), "");
  EXPECT_EQ(session.process().read_stderr(), "");
}

TEST(HarnexPersistent, LinesAfterCloseAreNeverRead) {
  Session session({"sh"});
  // Three lines in one write: only CLOSE is answered, and the POLL and INPUT after it produce
  // nothing.
  ASSERT_TRUE(session.process().write("CLOSE\nPOLL\nINPUT a QQ\n"));
  EXPECT_EQ(session.process().read_line(10s), closed_line);
  EXPECT_EQ(session.process().wait(10s), 0);
  EXPECT_EQ(session.process().read_rest(), "");
}

TEST(HarnexPersistent, LineThatIsNotUtf8EndsWithChildWait) {
  Session session({"sh"});
  // The 0xff byte makes the line invalid UTF-8. There is no reply, and the run ends with 70 and
  // "child wait failed".
  ASSERT_TRUE(session.process().write("POLL \xff\n"));
  EXPECT_EQ(session.process().wait(10s), 70);
  EXPECT_EQ(session.process().read_stderr(), "child wait failed\n");
  EXPECT_EQ(session.process().read_rest(), "");
}

TEST(HarnexPersistent, ControllerClosingStandardOutputEndsWithChildWait) {
  Session session({"sh"});
  // The reply to the POLL below cannot be delivered, and the run ends as it does for a line that
  // is not UTF-8.
  session.process().close_stdout();
  ASSERT_TRUE(session.process().write("POLL\n"));
  EXPECT_EQ(session.process().wait(10s), 70);
  EXPECT_EQ(session.process().read_stderr(), "child wait failed\n");
}

TEST(HarnexPersistent, InputAfterTheChildExitedEndsWithLifecycle) {
  Session session({"sh", "-c", "exit 3"});
  // Polls until the child's exit is reported. RESIZE is still answered after the exit, but INPUT
  // ends the run with 69 and "lifecycle".
  ASSERT_TRUE(test_support::eventually(
      [&] { return session.request("POLL").find(R"("state":"exited")") != std::string::npos; },
      10s));
  EXPECT_EQ(session.request("RESIZE 80 24").find(R"("state":"exited")") != std::string::npos, true);
  ASSERT_TRUE(session.process().write("INPUT late " + encode("x") + "\n"));
  EXPECT_EQ(session.process().wait(10s), 69);
  EXPECT_EQ(session.process().read_stderr(), "runtime-launch failed on posix-pty: lifecycle\n");
}

// The poll line of a session that has read and written nothing.
std::string empty_poll_line(std::string_view state) {
  // An empty frames list and every counter at 0, with the given state.
  return R"({"component":"harnex","mode":"persistent-session","event":"poll","ok":true,"state":")" +
         std::string(state) +
         R"(","returnedFrameCount":0,"frames":[],"inputByteCount":0,"outputByteCount":0,"frameCount":0,"bufferedFrameCount":0,"droppedFrameCount":0,"persistentSession":true,"redacted":true,"appLayerE2eeRequired":true,"terminalPlaintextVisible":false,"cloudVisible":false})";
}

// Each WAIT 60000 must be answered within the 10-second read limit, long
// before its own time, because output arrives.
TEST(HarnexPersistent, WaitReturnsWhenOutputArrives) {
  Session session({"sh"});
  // "echo hi\n" is 8 bytes.
  EXPECT_EQ(session.request("INPUT cmd-1 " + encode("echo hi\n")), input_line(8));
  std::string output;
  for (int waits = 0; output.find("hi\r\n") == std::string::npos; ++waits) {
    // A WAIT in this loop must bring frames, and "hi\r\n" must be seen within 20 waits.
    ASSERT_LT(waits, 20) << output;
    const std::string reply = session.request("WAIT 60000");
    ASSERT_NE(reply, "<no reply>");
    const auto frames = frames_of(reply);
    EXPECT_FALSE(frames.empty()) << reply;
    for (const auto& frame : frames) output += frame.bytes;
  }
  EXPECT_EQ(session.request("CLOSE"), closed_line);
  EXPECT_EQ(session.process().wait(10s), 0);
}

TEST(HarnexPersistent, WaitOnASilentChildIsAnEmptyPollAfterItsTime) {
  Session session({"cat"});
  const auto start = std::chrono::steady_clock::now();
  // A silent cat means the WAIT is answered only after its 300 ms, with an empty poll line. The 8
  // s bound leaves room for a slow scheduler.
  EXPECT_EQ(session.request("WAIT 300"), empty_poll_line("running"));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 8s);
  // The session goes on as before.
  EXPECT_EQ(session.request("POLL"), empty_poll_line("running"));
}

TEST(HarnexPersistent, WaitSeesTheExitAndThenReturnsAtOnce) {
  // The shell sleeps 0.2 s, prints "bye" with no newline, and exits 3.
  Session session({"sh", "-c", "sleep 0.2; printf bye; exit 3"});
  std::string output;
  std::string reply;
  for (int waits = 0; reply.find(R"("state":"exited")") == std::string::npos; ++waits) {
    ASSERT_LT(waits, 20) << reply;
    reply = session.request("WAIT 60000");
    ASSERT_NE(reply, "<no reply>");
    for (const auto& frame : frames_of(reply)) output += frame.bytes;
  }
  // Output printed before the exit is in the replies up to the one that
  // reports it, or in the next one.
  for (const auto& frame : frames_of(session.request("POLL"))) output += frame.bytes;
  // Nothing was typed, so no echo is mixed in and the only output is "bye".
  EXPECT_EQ(output, "bye");
  // After the exit, each WAIT 60000 returns at once with no frames, well within the 10 s read
  // limit.
  for (int i = 0; i < 3; ++i) {
    reply = session.request("WAIT 60000");
    EXPECT_NE(reply.find(R"("state":"exited","returnedFrameCount":0,"frames":[])"),
              std::string::npos)
        << reply;
  }
}

// The child exits while a background process, deaf to the hang-up, keeps
// the terminal open: the exit itself must end the wait.
TEST(HarnexPersistent, WaitSeesAnExitThatLeavesTheTerminalOpen) {
  // The ignored HUP is inherited by the background sleep 3, which keeps the terminal open after sh
  // exits 0.
  Session session({"sh", "-c", "trap '' HUP; sleep 3 & sleep 0.2; exit 0"});
  std::string reply;
  for (int waits = 0; reply.find(R"("state":"exited")") == std::string::npos; ++waits) {
    ASSERT_LT(waits, 20) << reply;
    reply = session.request("WAIT 60000");
    ASSERT_NE(reply, "<no reply>");
  }
  EXPECT_EQ(session.request("CLOSE"), closed_line);
}

TEST(HarnexPersistent, ProcessFixtureBackendIsRefusedBeforeAnythingStarts) {
  // The fields are argv, environment changes and standard input. The process-fixture backend is
  // refused with 69 and its message, before any started line.
  const auto result = test_support::run_process(
      {{HARNEX_PATH, "--persistent-session-json", "--backend", "process-fixture", "--", "sh"},
       {{"BRELLIX_ACTIVE", std::nullopt}},
       ""});
  EXPECT_EQ(result.status, 69);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "PTY launch is not implemented in this slice\n");
}

}  // namespace
