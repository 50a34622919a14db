// The control channel's pieces: activation, queue and reply channel, output
// buffer, serving requests against a real terminal, and the socket thread
// on a real Unix socket.
#include "channels/control_socket.h"
#include "channels/visible_control.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "session/base64url.h"
#include "test_support.h"

namespace harnex {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;

// Every error reply is this prefix, the code word and the suffix below; the socket adds the final
// line feed itself.
constexpr std::string_view error_prefix =
    R"({"component":"harnex","mode":"persistent-session","event":"error","ok":false,"code":")";
constexpr std::string_view error_suffix =
    R"(","redacted":true,"terminalPlaintextVisible":false,"cloudVisible":false})";

std::string error_reply(std::string_view code) {
  return std::string(error_prefix) + std::string(code) + std::string(error_suffix);
}

// --- Activation ------------------------------------------------------------

TEST(VisibleControlActivation, FollowsTheVariableRules) {
  struct Case {
    const char* name;
    std::optional<std::string> control;
    std::optional<std::string> id;
    bool active;
  };
  const std::string id_128 = "lcs_" + std::string(124, 'a');
  // Activation needs the control variable to be exactly "1", and an id of 8 to 128 bytes that
  // starts with lower-case "lcs_" and holds only letters, digits, '-' and '_'. Any other value
  // leaves the channel inactive.
  const Case cases[] = {
      {"shortest id", "1", "lcs_abcd", true},
      {"longest id", "1", id_128, true},
      {"dash and underscore", "1", "lcs_A-b_9", true},
      {"control missing", std::nullopt, "lcs_abcd", false},
      {"control true", "true", "lcs_abcd", false},
      {"control 01", "01", "lcs_abcd", false},
      {"control with blank", "1 ", "lcs_abcd", false},
      {"id missing", "1", std::nullopt, false},
      {"id of 7 bytes", "1", "lcs_abc", false},
      {"wrong prefix", "1", "xyz_12345", false},
      {"dot", "1", "lcs_ab.cd", false},
      {"id of 129 bytes", "1", id_128 + "a", false},
      {"not UTF-8", "1", std::string("lcs_ab\xff\xfe"), false},
      {"upper-case prefix", "1", "LCS_abcd", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = visible_control_session_id(c.control, c.id);
    EXPECT_EQ(id.has_value(), c.active);
    if (c.active) {
      // The id is returned exactly as given.
      EXPECT_EQ(*id, *c.id);
    }
  }
  // The socket path puts the id between a fixed /tmp prefix and ".sock".
  EXPECT_EQ(visible_control_socket_path("lcs_demo01"), "/tmp/brellix-visible-lcs_demo01.sock");
}

// --- Queue and reply channel ---------------------------------------------------

bool readable(int fd) {
  // A zero timeout reports whether the fd is readable right now, without blocking.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// A copied sender feeds the same queue, and sends from both keep one order. The wake fd stays
// readable while requests wait and stops being readable once the receiver has taken them all.
TEST(VisibleControlQueue, KeepsSendOrderAndWakesWhileNonEmpty) {
  auto [sender, receiver] = make_visible_control_request_queue();
  ASSERT_GE(receiver.wake_fd(), 0);
  EXPECT_FALSE(readable(receiver.wake_fd()));
  const VisibleControlRequestSender clone = sender;
  EXPECT_TRUE(sender.send(VisibleLocalInput{"a"}));
  EXPECT_TRUE(clone.send(VisibleLocalInput{"b"}));
  EXPECT_TRUE(readable(receiver.wake_fd()));

  PosixVisibleControlRequest request;
  std::string seen;
  // Received is returned until the queue is empty; the senders are still alive, so the loop stops
  // on Empty.
  while (receiver.try_receive(request) == VisibleControlRequestReceiver::Status::Received) {
    seen += std::get<VisibleLocalInput>(request).bytes;
  }
  EXPECT_EQ(seen, "ab");
  EXPECT_FALSE(readable(receiver.wake_fd()));
}

// While any sender lives, an empty queue is only Empty. Once the last sender goes, queued requests
// still come out first, then Disconnected is reported once. The wake fd signals that change but
// must not stay readable afterwards, or the loop would spin.
TEST(VisibleControlQueue, ReportsDisconnectionOnceEverySenderIsGone) {
  auto [sender, receiver] = make_visible_control_request_queue();
  auto clone = std::make_unique<VisibleControlRequestSender>(sender);
  PosixVisibleControlRequest request;
  sender.reset();
  // The copy still lives, so this is not a disconnection.
  EXPECT_EQ(receiver.try_receive(request), VisibleControlRequestReceiver::Status::Empty);
  ASSERT_TRUE(clone->send(VisibleLocalInput{"x"}));
  clone.reset();
  EXPECT_TRUE(readable(receiver.wake_fd()));
  EXPECT_EQ(receiver.try_receive(request), VisibleControlRequestReceiver::Status::Received);
  EXPECT_EQ(receiver.try_receive(request), VisibleControlRequestReceiver::Status::Disconnected);
  EXPECT_FALSE(readable(receiver.wake_fd()));  // no endless wake-ups
}

// Releasing the receiver discards queued requests and closes their reply channels, so a waiting
// client is told at once. Any later send fails and closes the reply channel it carried.
TEST(VisibleControlQueue, ReleasedReceiverClosesQueuedAndLaterReplyChannels) {
  auto [sender, receiver] = make_visible_control_request_queue();
  auto [queued_reply, queued_receiver] = make_visible_control_reply_channel(nullptr);
  ASSERT_TRUE(sender.send(VisibleControlLine{"POLL\n", std::move(queued_reply)}));
  receiver.release();
  // The queued request died with the queue: its receiver learns it at once.
  const auto start = std::chrono::steady_clock::now();
  // Returning well under the 4000 ms bound shows the channel closed; it did not time out.
  EXPECT_EQ(queued_receiver.receive_for(5000ms), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4000ms);

  auto [late_reply, late_receiver] = make_visible_control_reply_channel(nullptr);
  EXPECT_FALSE(sender.send(VisibleControlLine{"POLL\n", std::move(late_reply)}));
  EXPECT_EQ(late_receiver.receive_for(5000ms), std::nullopt);
}

// The tracker counts replies that reached a receiver which still exists. A delivered reply is owed
// until that receiver is destroyed, and wait_idle succeeds once nothing is owed. A reply sent
// after its receiver timed out is dropped and never counted.
TEST(VisibleControlReply, DeliversOnceAndCountsUntilTheReceiverIsGone) {
  auto tracker = std::make_shared<VisibleControlReplyTracker>();
  // The reply end of this channel is dropped at once, so this receiver never counts as owed while
  // it lives.
  auto receiver = std::make_unique<VisibleControlReplyReceiver>(
      make_visible_control_reply_channel(tracker).second);
  {
    auto [reply, rx] = make_visible_control_reply_channel(tracker);
    // send consumes the reply end, so it is moved into the thread and called on an rvalue.
    std::thread answer([r = std::move(reply)]() mutable { std::move(r).send("text"); });
    EXPECT_EQ(rx.receive_for(5000ms), std::optional<std::string>("text"));
    answer.join();
    EXPECT_EQ(tracker->owed(), 1u);
    // rx still holds the delivered reply, so waiting 10 ms for idle fails.
    EXPECT_FALSE(tracker->wait_idle(10ms));
  }
  // rx left scope with the block, so nothing is owed any more.
  EXPECT_EQ(tracker->owed(), 0u);
  EXPECT_TRUE(tracker->wait_idle(0ms));

  // A receiver that timed out drops a late reply, which is never owed.
  auto [late, rx] = make_visible_control_reply_channel(tracker);
  EXPECT_EQ(rx.receive_for(20ms), std::nullopt);
  std::move(late).send("late");
  EXPECT_EQ(tracker->owed(), 0u);
}

// --- Output buffer ----------------------------------------------------------------

TEST(VisibleControlOutputBuffer, KeepsTheNewestFramesWithinItsLimit) {
  // The buffer keeps at most 262144 bytes by dropping whole frames from the oldest end, and counts
  // the frames and bytes it drops. take_all empties the buffer but leaves the drop count.
  VisibleControlOutputBuffer buffer;
  // 300000 bytes in 16384-byte reads (the last one shorter).
  std::uint64_t sequence = 0;
  std::uint64_t left = 300000;
  while (left > 0) {
    const std::uint64_t n = std::min<std::uint64_t>(left, 16384);
    buffer.push({++sequence, std::string(static_cast<std::size_t>(n), 'x')});
    left -= n;
  }
  ASSERT_EQ(sequence, 19u);  // 18 full frames and one of 5088 bytes
  // 15 full frames and the last fit in 262144 bytes; frames 1 to 3 were dropped.
  EXPECT_EQ(buffer.dropped_frames(), 3u);
  EXPECT_EQ(buffer.dropped_bytes(), 3u * 16384);
  // 300000 - 3 * 16384 = 250848 bytes remain buffered.
  EXPECT_EQ(buffer.buffered_bytes(), 300000u - 3 * 16384);
  const auto frames = buffer.take_all();
  ASSERT_EQ(frames.size(), 16u);
  EXPECT_EQ(frames.front().sequence, 4u);
  EXPECT_EQ(frames.back().sequence, 19u);
  EXPECT_EQ(buffer.buffered_bytes(), 0u);
  // take_all does not reset the drop count.
  EXPECT_EQ(buffer.dropped_frames(), 3u);
  EXPECT_TRUE(buffer.take_all().empty());
}

// --- Serving requests against a real terminal ------------------------------------

class VisibleControlServing : public testing::Test {
 protected:
  // Each test runs cat on a real pseudo-terminal, so typed bytes come back as output.
  void SetUp() override {
    pty_posix::PosixPtySessionOptions options;
    auto session = pty_posix::start_posix_pty_session({"cat"}, options);
    ASSERT_TRUE(session);
    state_.emplace(std::move(*session));
  }
  void TearDown() override {
    // Closes the session only if SetUp created one.
    if (state_) state_->session.close();
  }
  // Answers one request line at once, as the session loop would, and returns the reply text.
  std::string ask(std::string_view line) { return visible_control_reply(*state_, line); }
  // Drains until `text` appeared in the output buffer's frames.
  bool output_shows(std::string_view text) {
    // seen accumulates across retries, so text that arrives over several drains is still found.
    std::string seen;
    return eventually([&] {
      UniqueOutput out;
      // A drain moves pty output into the output buffer and also writes it to the given terminal
      // fd; a failed drain counts as not yet.
      if (!drain_posix_visible_session_output(*state_, out.fd())) return false;
      // take_all removes the frames, so they are not seen twice.
      for (auto& f : state_->output.take_all()) seen += f.bytes;
      return seen.find(text) != std::string::npos;
    });
  }
  struct UniqueOutput {  // the user's terminal, here /dev/null
    UniqueOutput() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
    ~UniqueOutput() { ::close(fd_); }
    int fd() const { return fd_; }
    int fd_;
  };

  std::optional<PosixVisibleControlState> state_;
};

// Every malformed line leaves the session running. Blank lines are invalid_command, since the
// control dialect has no blank request, and the padded payload "QQ=" is invalid_input.
TEST_F(VisibleControlServing, MalformedRequestsGetTheirErrorCodes) {
  struct Case {
    const char* line;
    const char* code;
  };
  const std::string long_id(129, 'a');
  const Case cases[] = {
      {"\n", "invalid_command"},
      {"  \t \n", "invalid_command"},
      {"poll\n", "invalid_command"},
      {"POLL now\n", "invalid_command"},
      {"STATUS\n", "invalid_command"},
      {"INPUT\n", "invalid_input"},
      {"INPUT abc\n", "invalid_input"},
      {"INPUT a.b QQ\n", "invalid_input"},
      {"INPUT abc QQ extra\n", "invalid_input"},
      {"INPUT abc QQ=\n", "invalid_input"},
      {"RESIZE 80\n", "invalid_resize"},
      {"RESIZE 501 24\n", "invalid_resize"},
      {"RESIZE 80 201\n", "invalid_resize"},
      {"RESIZE 1 24\n", "invalid_resize"},
      {"RESIZE -80 24\n", "invalid_resize"},
      {"RESIZE 80 24 1\n", "invalid_resize"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ask(c.line), error_reply(c.code));
  }
  EXPECT_EQ(ask("INPUT " + long_id + " QQ"), error_reply("invalid_input"));
  // None of the refused lines ended or closed the session.
  EXPECT_EQ(state_->session.state(), pty_posix::PosixPtySessionState::Running);
}

// The payload is decoded before the id is checked or remembered. A known id with a bad payload is
// still invalid_input, and an id whose payload failed to decode stays free for later.
TEST_F(VisibleControlServing, InputDecodesBeforeTheDuplicateCheckAndReachesTheChild) {
  EXPECT_EQ(ask("INPUT id-1 aGkK\n"),
            R"({"component":"harnex","mode":"persistent-session","event":"input","ok":true,)"
            R"("state":"running","inputAccepted":true,"inputByteCount":3,"persistentSession":true,)"
            R"("redacted":true,"terminalPlaintextVisible":false,"cloudVisible":false})");
  EXPECT_TRUE(output_shows("hi\r\nhi\r\n"));  // the echo, then cat's copy
  // id-1 is already taken, yet the bad payload is what gets reported.
  EXPECT_EQ(ask("INPUT id-1 !!\n"), error_reply("invalid_input"));
  EXPECT_EQ(ask("INPUT id-1 aGkK\n"), error_reply("duplicate_input"));
  // An id whose payload did not decode was not remembered.
  EXPECT_EQ(ask("INPUT id-2 !!\n"), error_reply("invalid_input"));
  // Six bytes means three per accepted INPUT, so the duplicate wrote nothing.
  EXPECT_NE(ask("INPUT id-2 aGkK\n").find(R"("inputByteCount":6)"), std::string::npos);
}

// POLL hands back and empties the buffered frames. droppedFrameCount adds the buffer's own drops
// to the session's.
TEST_F(VisibleControlServing, PollTakesBufferedFramesAndAddsBothDropCounts) {
  ASSERT_TRUE(ask("INPUT a b2sK").find(R"("event":"input")") != std::string::npos);
  std::string frames_b64;
  ASSERT_TRUE(eventually([&] {
    UniqueOutput out;
    (void)drain_posix_visible_session_output(*state_, out.fd());
    return state_->output.buffered_bytes() >= 8;  // "ok\r\nok\r\n"
  }));
  const std::string reply = ask("POLL\n");
  const std::string head =
      R"({"component":"harnex","mode":"persistent-session","event":"poll","ok":true,"state":"running",)";
  EXPECT_EQ(reply.substr(0, head.size()), head);
  const std::string tail =
      R"("droppedFrameCount":0,"persistentSession":true,"persistentSessionBackend":"harnex",)"
      R"("redacted":true,"appLayerE2eeRequired":true,"terminalPlaintextVisible":false,"cloudVisible":false})";
  EXPECT_EQ(reply.substr(reply.size() - tail.size()), tail);
  // Sequence numbers start at 1.
  EXPECT_NE(reply.find(R"("seq":1,"bytesBase64Url":")"), std::string::npos);
  EXPECT_EQ(state_->output.buffered_bytes(), 0u);
  // A line with no line feed is served just the same.
  const std::string empty = ask("POLL");
  EXPECT_NE(empty.find(R"("returnedFrameCount":0,"frames":[],"inputByteCount":3,)"),
            std::string::npos);
  EXPECT_NE(empty.find(R"("bufferedFrameCount":0,"droppedFrameCount":0,)"), std::string::npos);

  // Frames the buffer dropped count beside the session's own drops.
  for (std::uint64_t seq = 100; seq < 119; ++seq) state_->output.push({seq, std::string(16384, 'z')});
  const std::string crowded = ask("POLL");
  EXPECT_NE(crowded.find(R"("returnedFrameCount":16,"frames":[{"seq":103,)"), std::string::npos);
  EXPECT_NE(crowded.find(R"("droppedFrameCount":3,)"), std::string::npos);
}

// The screen words of the control socket are the persistent session's:
// HISTORY and SCREEN styles answer from the screen, with the channel's
// counters; their malformed forms are invalid commands.
TEST_F(VisibleControlServing, HistoryAndStyledScreenAnswerFromTheScreen) {
  ASSERT_TRUE(ask("INPUT a aGkK").find(R"("event":"input")") != std::string::npos);
  ASSERT_TRUE(output_shows("hi\r\nhi\r\n"));
  // Rows 0 and 1 hold the echo and cat's copy, both "hi", hence two "aGk" lines and no given-up
  // rows.
  const std::string history = ask("HISTORY 0 2\n");
  const std::string head =
      R"({"component":"harnex","mode":"persistent-session","event":"history","ok":true,"state":"running","firstRow":0,"oldestRow":0,"topRow":0,"historyLimit":10000,"givenUpRowCount":0,"lines":["aGk","aGk"],"wrapped":[],"inputByteCount":3,)";
  EXPECT_EQ(history.substr(0, head.size()), head);
  EXPECT_NE(history.find(R"("persistentSessionBackend":"harnex")"), std::string::npos);
  const std::string styled = ask("SCREEN styles\n");
  EXPECT_NE(styled.find(R"("lines":["aGk","aGk",)"), std::string::npos) << styled;
  // styles has one entry per screen row, empty for rows without styling.
  EXPECT_NE(styled.find(R"("topRow":0,"oldestRow":0,"wrapped":[],"styles":[[],[],)"),
            std::string::npos)
      << styled;
  // Zero count, a sign, a missing count and an unknown SCREEN word are each invalid_command here.
  for (const char* line : {"HISTORY 0 0\n", "HISTORY -1 5\n", "HISTORY 0\n", "SCREEN bold\n"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(ask(line), error_reply("invalid_command"));
  }
}

TEST_F(VisibleControlServing, ResizeReachesTheTerminalAndItsFailureIsInvalidResize) {
  // A plus sign and leading zeros are accepted, and the values reach the terminal as 120 by 40.
  EXPECT_EQ(ask("RESIZE +120 040\n"),
            R"({"component":"harnex","mode":"persistent-session","event":"resize","ok":true,)"
            R"("state":"running","resizeAccepted":true,"persistentSession":true,"redacted":true,)"
            R"("terminalPlaintextVisible":false,"cloudVisible":false})");
  // A master that is no terminal refuses the window size: the session goes on.
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  // dup2 puts /dev/null behind the master's fd number, so the window-size request on it fails.
  ASSERT_EQ(::dup2(null_fd, state_->session.master_fd()), state_->session.master_fd());
  ::close(null_fd);
  EXPECT_EQ(ask("RESIZE 100 30\n"), error_reply("invalid_resize"));
  // A failed resize reports invalid_resize but does not end the session.
  EXPECT_EQ(state_->session.state(), pty_posix::PosixPtySessionState::Running);
}

// In the control dialect CLOSE ignores further words. After it, INPUT reports the write failure
// yet its id is remembered, so repeating it is duplicate_input. POLL and RESIZE still answer, with
// state closed.
TEST_F(VisibleControlServing, CloseAcceptsFurtherWordsAndLaterInputFailsButStaysAccepted) {
  EXPECT_EQ(ask("CLOSE now\n"),
            R"({"component":"harnex","mode":"persistent-session","event":"closed","ok":true,)"
            R"("state":"closed","persistentSession":true,"redacted":true,)"
            R"("terminalPlaintextVisible":false,"cloudVisible":false})");
  EXPECT_TRUE(state_->closed);
  EXPECT_EQ(ask("INPUT late aGkK\n"), error_reply("persistent_session_write_failed"));
  EXPECT_EQ(ask("INPUT late aGkK\n"), error_reply("duplicate_input"));
  EXPECT_NE(ask("POLL\n").find(R"("state":"closed")"), std::string::npos);
  // Keystrokes after CLOSE are discarded, not written.
  serve_posix_visible_control_request(*state_, VisibleLocalInput{"x"});
  EXPECT_NE(ask("RESIZE 80 24").find(R"("state":"closed")"), std::string::npos);
}

TEST_F(VisibleControlServing, FailedSnapshotGivesSessionUnavailable) {
  // Reaping the child behind the session's back makes its exit poll fail.
  ASSERT_EQ(::kill(state_->session.child_pid(), SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(state_->session.child_pid(), &status, 0), state_->session.child_pid());
  // Any request that needs a snapshot gets session_unavailable, and the reply carries no state.
  EXPECT_EQ(ask("POLL\n"), error_reply("session_unavailable"));
  EXPECT_EQ(ask("RESIZE 80 24\n"), error_reply("session_unavailable"));
  EXPECT_EQ(ask("INPUT x aGkK\n"), error_reply("session_unavailable"));
}

// serve_posix_visible_control_request takes both request kinds. Local input is written to the
// child, and a control line is answered on its reply channel before the call returns, which is why
// a zero timeout suffices.
TEST_F(VisibleControlServing, ServingAnswersOnTheChannelAndTypesLocalInput) {
  serve_posix_visible_control_request(*state_, VisibleLocalInput{"typed\n"});
  EXPECT_TRUE(output_shows("typed\r\ntyped\r\n"));
  auto [reply, receiver] = make_visible_control_reply_channel(nullptr);
  serve_posix_visible_control_request(*state_, VisibleControlLine{"bogus\n", std::move(reply)});
  EXPECT_EQ(receiver.receive_for(0ms), std::optional<std::string>(error_reply("invalid_command")));
}

// Only a well-formed WAIT yields milliseconds: one argument from 1 to 60000, with an optional plus
// and leading zeros, the upper-case word, and valid UTF-8. Any other line, even a valid POLL,
// gives nothing.
TEST(VisibleControlWait, OnlyAValidWaitLineHasMilliseconds) {
  EXPECT_EQ(visible_control_wait_milliseconds("WAIT 250\n"), std::optional<std::uint16_t>(250));
  EXPECT_EQ(visible_control_wait_milliseconds(" WAIT +060000"), std::optional<std::uint16_t>(60000));
  for (const std::string_view line : {"WAIT\n", "WAIT 0\n", "WAIT 60001\n", "WAIT -1\n",
                                      "WAIT 10 20\n", "wait 10\n", "POLL\n", "\n",
                                      "WAIT 10 \xff\n"}) {
    EXPECT_EQ(visible_control_wait_milliseconds(line), std::nullopt) << line;
  }
}

// Drives the WAIT path the way the session loop does: serve a line, then drain and answer whatever
// waits are due.
class VisibleControlWaiting : public VisibleControlServing {
 protected:
  // Serves `line` with a fresh reply channel; its receiver is returned.
  VisibleControlReplyReceiver send_line(std::string line) {
    auto [reply, receiver] = make_visible_control_reply_channel(nullptr);
    serve_posix_visible_control_request(*state_, VisibleControlLine{std::move(line), std::move(reply)});
    // The caller keeps the receiver, so a reply that comes later still has somewhere to go.
    return std::move(receiver);
  }
  // One pass of the session loop: drain, then answer what is due.
  void pass() {
    UniqueOutput out;
    ASSERT_TRUE(drain_posix_visible_session_output(*state_, out.fd()));
    // Uses the real clock, so a 60000 ms wait never reaches its deadline during a test.
    answer_visible_control_waits(*state_, std::chrono::steady_clock::now());
  }
};

TEST_F(VisibleControlWaiting, MalformedWaitsAreInvalidCommands) {
  for (const std::string_view line :
       {"WAIT\n", "WAIT 0\n", "WAIT 60001\n", "WAIT -1\n", "WAIT 10 20\n", "wait 10\n"}) {
    SCOPED_TRACE(line);
    auto receiver = send_line(std::string(line));
    EXPECT_EQ(receiver.receive_for(0ms), std::optional<std::string>(error_reply("invalid_command")));
  }
  // None of the malformed lines was queued as a wait.
  EXPECT_TRUE(state_->pending_waits.empty());
}

// A WAIT is answered at once when frames are already buffered. Otherwise it is queued, and a later
// pass answers it once a drain brings new output.
TEST_F(VisibleControlWaiting, BufferedFramesAnswerAtOnceLaterOutputAnswersAPendingWait) {
  state_->output.push({1, "ready"});
  auto at_once = send_line("WAIT 60000\n");
  const auto first = at_once.receive_for(0ms);
  ASSERT_TRUE(first.has_value());
  EXPECT_NE(first->find(R"("returnedFrameCount":1,"frames":[{"seq":1,"bytesBase64Url":"cmVhZHk")"),
            std::string::npos)
      << *first;

  auto pending = send_line("WAIT 60000\n");
  ASSERT_EQ(state_->pending_waits.size(), 1u);
  pass();
  // A drain with no new output answers nothing.
  ASSERT_EQ(state_->pending_waits.size(), 1u);  // nothing yet: still pending
  // Typing makes cat produce output, which the next drain buffers.
  serve_posix_visible_control_request(*state_, VisibleLocalInput{"typed\n"});
  ASSERT_TRUE(eventually([&] {
    pass();
    return state_->pending_waits.empty();
  }));
  const auto reply = pending.receive_for(0ms);
  ASSERT_TRUE(reply.has_value());
  // The delayed reply carries the new frames, so returnedFrameCount is not 0.
  EXPECT_EQ(reply->find(R"("returnedFrameCount":0)"), std::string::npos) << *reply;
  EXPECT_NE(reply->find(R"("state":"running")"), std::string::npos) << *reply;
}

// next_visible_control_wait_deadline gives the pending wait's deadline. One millisecond before it
// nothing is answered; at it the wait gets a poll with no frames. With nothing pending the
// deadline is empty.
TEST_F(VisibleControlWaiting, DeadlineAnswersWithAnEmptyPoll) {
  auto receiver = send_line("WAIT 50\n");
  const auto deadline = next_visible_control_wait_deadline(*state_);
  ASSERT_TRUE(deadline.has_value());
  answer_visible_control_waits(*state_, *deadline - 1ms);
  EXPECT_EQ(state_->pending_waits.size(), 1u);
  answer_visible_control_waits(*state_, *deadline);
  EXPECT_TRUE(state_->pending_waits.empty());
  const auto reply = receiver.receive_for(0ms);
  ASSERT_TRUE(reply.has_value());
  EXPECT_NE(reply->find(R"("state":"running","returnedFrameCount":0,"frames":[],)"),
            std::string::npos)
      << *reply;
  EXPECT_EQ(next_visible_control_wait_deadline(*state_), std::nullopt);
}

TEST_F(VisibleControlWaiting, EndOfTheSessionAnswersEveryPendingWait) {
  std::vector<VisibleControlReplyReceiver> receivers;
  // Fills the pending list exactly to max_visible_pending_waits.
  for (std::size_t i = 0; i < max_visible_pending_waits; ++i) receivers.push_back(send_line("WAIT 60000"));
  EXPECT_EQ(state_->pending_waits.size(), max_visible_pending_waits);
  // One more than the bound is answered at once.
  auto extra = send_line("WAIT 60000");
  // A wait beyond the bound gets its reply at once instead of being queued.
  EXPECT_TRUE(extra.receive_for(0ms).has_value());

  ASSERT_EQ(::kill(state_->session.child_pid(), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] {
    // Waits until the session has seen the exit, so the replies report state exited.
    auto exit = state_->session.poll_exit();
    return exit && exit->has_value();
  }));
  // The launch ends its loop on the exit, drains, and answers every wait.
  answer_all_visible_control_waits(*state_);
  EXPECT_TRUE(state_->pending_waits.empty());
  for (auto& receiver : receivers) {
    const auto reply = receiver.receive_for(0ms);
    ASSERT_TRUE(reply.has_value());
    EXPECT_NE(reply->find(R"("event":"poll","ok":true,"state":"exited")"), std::string::npos)
        << *reply;
  }
  // A WAIT served after the exit was seen is answered with the others.
  auto late = send_line("WAIT 60000");
  answer_all_visible_control_waits(*state_);
  EXPECT_NE(late.receive_for(0ms).value_or("").find(R"("state":"exited")"), std::string::npos);
}

TEST_F(VisibleControlWaiting, ClosingAnswersThePendingWaitWithStateClosed) {
  auto receiver = send_line("WAIT 60000");
  EXPECT_NE(send_line("CLOSE").receive_for(0ms).value_or("").find(R"("event":"closed")"),
            std::string::npos);
  answer_all_visible_control_waits(*state_);
  // The pending wait is answered only by answer_all_visible_control_waits, after CLOSE, and it
  // reports state closed.
  EXPECT_NE(receiver.receive_for(0ms).value_or("").find(R"("state":"closed")"), std::string::npos);
}

// --- Socket thread ------------------------------------------------------------------

std::string unique_socket_path(const char* tag) {
  // The pid and a per-process counter keep paths apart across concurrent runs and across tests in
  // one run.
  static std::atomic<int> counter{0};
  return "/tmp/brellix-visible-lcs_unit-" + std::to_string(::getpid()) + "-" + tag + "-" +
         std::to_string(counter++) + ".sock";
}

int connect_to(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // -1 means nothing listens yet; callers retry on it until the listener is up.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends until it closes the connection.
std::string read_all(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // A 10 s poll timeout bounds a hung server, and the marker makes the hang show in the
    // comparison.
    if (::poll(&p, 1, 10000) != 1) return out + "<timeout>";
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // 0 means the server closed the connection; an error ends the read too.
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// One request per connection: send the bytes, half-close the write side, then read until the
// server closes.
std::string converse(const std::string& path, std::string_view bytes) {
  const int fd = connect_to(path);
  if (fd < 0) return "<no connection>";
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);  // the end of the stream ends a line without a line feed
  std::string reply = read_all(fd);
  ::close(fd);
  return reply;
}

// The socket thread on `path`, and a session loop stand-in that answers
// every request line with "echo:<line>" (line feeds as '|').
class VisibleControlSocket : public testing::Test {
 protected:
  // A line that starts with "WAIT" is answered after `wait_delay`.
  void start(const std::string& path, VisibleControlSocketLimits limits = {},
             std::chrono::milliseconds wait_delay = 0ms) {
    path_ = path;
    auto [sender, receiver] = make_visible_control_request_queue();
    // The socket thread is detached and never joined; TearDown stops only the loop thread and
    // unlinks the path.
    std::thread([p = path, s = sender, limits]() mutable {
      run_posix_visible_control_socket(std::move(p), std::move(s), limits);
    }).detach();
    stop_ = std::make_shared<std::atomic<bool>>(false);
    // The loop thread answers each line with "echo:" and the line, line feeds turned to '|',
    // delaying lines that start with WAIT by wait_delay. When the queue is empty it polls the wake
    // fd for at most 25 ms, so it sees the stop flag soon.
    loop_ = std::thread([r = std::move(receiver), stop = stop_, wait_delay]() mutable {
      PosixVisibleControlRequest request;
      while (!stop->load()) {
        if (r.try_receive(request) != VisibleControlRequestReceiver::Status::Received) {
          pollfd p{r.wake_fd(), POLLIN, 0};
          ::poll(&p, 1, 25);
          continue;
        }
        // Only control lines arrive, since nothing here sends local input.
        auto& control = std::get<VisibleControlLine>(request);
        if (control.line.rfind("WAIT", 0) == 0) std::this_thread::sleep_for(wait_delay);
        std::string text = "echo:" + control.line;
        for (char& c : text) c = c == '\n' ? '|' : c;
        std::move(control.reply).send(text);
      }
    });
    // Retries until a connect succeeds, so every test starts with the listener accepting.
    ASSERT_TRUE(eventually([&] {
      const int fd = connect_to(path_);
      if (fd >= 0) ::close(fd);  // closed at once: the server drops it silently
      return fd >= 0;
    }));
  }
  void TearDown() override {
    // Stops and joins the loop thread before the path is unlinked.
    if (stop_) stop_->store(true);
    if (loop_.joinable()) loop_.join();
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  std::string path_;
  // Shared so the flag lives as long as the loop thread that reads it.
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread loop_;
};

// A regular file left at the path is replaced by the socket, whose mode is 0600.
TEST_F(VisibleControlSocket, ReplacesAStaleFileWithAnOwnerOnlySocket) {
  const std::string path = unique_socket_path("stale");
  const int stale = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
  ASSERT_GE(stale, 0);
  ::close(stale);
  start(path);
  struct stat info {};
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // 07777 keeps the permission and special bits; only owner read and write may remain.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// Only the first line of a connection is answered, with a line feed added to the reply. End of
// stream also ends a line. A connection with no bytes, or with bytes that are not UTF-8, is closed
// without a reply.
TEST_F(VisibleControlSocket, AnswersOnlyTheFirstLineOfEachConnection) {
  start(unique_socket_path("lines"));
  EXPECT_EQ(converse(path_, "POLL\n"), "echo:POLL|\n");
  EXPECT_EQ(converse(path_, "POLL\nCLOSE\n"), "echo:POLL|\n");
  EXPECT_EQ(converse(path_, "no line feed"), "echo:no line feed\n");
  EXPECT_EQ(converse(path_, "\n"), "echo:|\n");
  // Closed without reply: nothing sent, bytes that are not UTF-8.
  EXPECT_EQ(converse(path_, ""), "");
  EXPECT_EQ(converse(path_, "POLL \xff\xfe\n"), "");
  // A client that disconnects early does not disturb the next.
  const int early = connect_to(path_);
  (void)::send(early, "PO", 2, MSG_NOSIGNAL);
  ::close(early);
  // The connection that left after two bytes did not disturb this one.
  EXPECT_EQ(converse(path_, "INPUT a b\n"), "echo:INPUT a b|\n");
}

// A client that sends nothing is dropped after read_timeout, so the next client gets served. A
// line of up to max_line_bytes passes whole; a longer one is closed without a reply.
TEST_F(VisibleControlSocket, BoundsASilentClientAndAnOverlongLine) {
  VisibleControlSocketLimits limits;
  limits.read_timeout = 300ms;
  limits.max_line_bytes = 20000;
  start(unique_socket_path("bounds"), limits);
  const int silent = connect_to(path_);
  ASSERT_GE(silent, 0);
  // The next client is served once the silent one timed out.
  EXPECT_EQ(converse(path_, "POLL\n"), "echo:POLL|\n");
  EXPECT_EQ(read_all(silent), "");  // closed without a reply
  ::close(silent);
  const std::string big_input = "INPUT id " + std::string(10924, 'A') + "\n";
  // The reply adds "echo:", the '|' in place of the line feed and a closing line feed, which is
  // six bytes more than the request's 10934.
  EXPECT_EQ(converse(path_, big_input).size(), big_input.size() + 6);
  // 20001 bytes plus the line feed exceed the 20000-byte limit.
  EXPECT_EQ(converse(path_, std::string(20001, 'P') + "\n"), "");
}

// A WAIT's reply may take its own time plus the usual bound; any other
// request still gets the usual bound only.
TEST_F(VisibleControlSocket, WaitsForAWaitReplyItsTimeLongerThanTheUsualBound) {
  VisibleControlSocketLimits limits;
  limits.reply_timeout = 300ms;
  // Reply bound 300 ms, and WAIT lines answered after 600 ms.
  start(unique_socket_path("waitbound"), limits, 600ms);
  // WAIT 1000 may take 1000 + 300 ms, so the 600 ms reply arrives in time.
  EXPECT_EQ(converse(path_, "WAIT 1000\n"), "echo:WAIT 1000|\n");
  // WAIT 10 may take only 10 + 300 = 310 ms, less than 600, so the socket gives up and answers
  // session_unavailable itself.
  EXPECT_EQ(converse(path_, "WAIT 10\n"), error_reply("session_unavailable") + "\n");
  // A malformed WAIT gets no longer bound either.
  EXPECT_EQ(converse(path_, "WAIT 100000\n"), error_reply("session_unavailable") + "\n");
}

// With the receiver released, no request can be queued, so the socket thread answers
// session_unavailable itself.
TEST(VisibleControlSocketServer, RepliesSessionUnavailableWhenTheLoopIsGone) {
  const std::string path = unique_socket_path("gone");
  auto [sender, receiver] = make_visible_control_request_queue();
  receiver.release();
  std::thread([p = path, s = sender]() mutable {
    run_posix_visible_control_socket(std::move(p), std::move(s));
  }).detach();
  // The file appears at bind, a moment before the listener accepts.
  std::string reply;
  ASSERT_TRUE(eventually([&] {
    reply = converse(path, "POLL\n");
    return reply != "<no connection>";
  }));
  EXPECT_EQ(reply, error_reply("session_unavailable") + "\n");
  ::unlink(path.c_str());
}

// A path longer than sun_path can hold makes the server return without binding, rather than
// binding a cut-off path.
TEST(VisibleControlSocketServer, NeverBindsAShortenedPath) {
  sockaddr_un address{};
  const std::string path =
      "/tmp/brellix-visible-lcs_" + std::string(sizeof address.sun_path, 'x') + ".sock";
  // The cut-off path is what fits in sun_path with room for the terminating NUL; it must not
  // exist.
  const std::string shortened = path.substr(0, sizeof address.sun_path - 1);
  auto [sender, receiver] = make_visible_control_request_queue();
  run_posix_visible_control_socket(path, sender);  // returns: no listener
  EXPECT_NE(::access(shortened.c_str(), F_OK), 0);
}

// --- Local input thread and thread names ----------------------------------------------

TEST(VisibleLocalInputThread, ForwardsEveryReadUntilEndOfInput) {
  // The reader forwards each read from the pipe as one VisibleLocalInput and returns at end of
  // input. The queue then reports Disconnected, since the reader held the last sender.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto [sender, receiver] = make_visible_control_request_queue();
  std::thread reader([s = sender, fd = fds[0]]() mutable {
    forward_posix_visible_local_input(std::move(s), fd);
  });
  // Drops this thread's sender, so the reader's copy is the last one.
  sender.reset();
  const std::string big(10000, 'k');
  ASSERT_EQ(::write(fds[1], big.data(), big.size()), static_cast<ssize_t>(big.size()));
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  std::string seen;
  PosixVisibleControlRequest request;
  VisibleControlRequestReceiver::Status status;
  while ((status = receiver.try_receive(request)) ==
         VisibleControlRequestReceiver::Status::Received) {
    const auto& bytes = std::get<VisibleLocalInput>(request).bytes;
    EXPECT_GE(bytes.size(), 1u);
    // No chunk is empty or larger than visible_local_input_chunk_bytes, and together they are the
    // written bytes in order.
    EXPECT_LE(bytes.size(), visible_local_input_chunk_bytes);
    seen += bytes;
  }
  EXPECT_EQ(seen, big);
  EXPECT_EQ(status, VisibleControlRequestReceiver::Status::Disconnected);
}

// Platforms cap thread names, and Linux takes 15 bytes plus the NUL. The name read back must be a
// prefix of the full name, the longest the platform accepted.
TEST(VisibleThreadName, TakesTheLongestPrefixThePlatformAccepts) {
  std::string name;
  std::thread([&] {
    EXPECT_TRUE(name_current_thread(visible_control_socket_thread_name));
    char buffer[64] = {};
    ASSERT_EQ(::pthread_getname_np(::pthread_self(), buffer, sizeof buffer), 0);
    name = buffer;
  }).join();
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(std::string(visible_control_socket_thread_name).substr(0, name.size()), name);
#if defined(__linux__)
  EXPECT_EQ(name, "brellix-visible");
#endif
}

}  // namespace
}  // namespace harnex
