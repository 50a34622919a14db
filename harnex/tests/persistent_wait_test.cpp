// WAIT in the persistent session, against a scripted stand-in terminal: when
// it answers, what it answers, how long it waits at a time, and that a
// terminal that keeps reporting readiness without output cannot spin it.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "channels/persistent_session.h"
#include "session/request_line.h"

namespace harnex {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pty_posix::PosixPtyOutputFrame;

// Collects every event line in memory; its writes never fail.
class StringOutput final : public EventOutput {
 public:
  bool write_all(std::string_view bytes) override {
    text += bytes;
    return true;
  }
  std::string text;
};

// Output and the exit appear after a number of waits (each wait consumes
// one step); every call is counted.
class ScriptedTerminal final : public PersistentSessionTerminal {
 public:
  pty_posix::PtyResult<void> write_input(std::string_view) override { return {}; }
  // Counts every drain. Once as many waits as output_after_waits have happened, it yields one
  // two-byte frame and clears the setting, so output arrives only once. A setting of 0 means
  // output is ready before any wait.
  pty_posix::PtyResult<std::vector<PosixPtyOutputFrame>> drain_output() override {
    ++drains;
    std::vector<PosixPtyOutputFrame> frames;
    if (output_after_waits && waits.size() >= *output_after_waits) {
      output_after_waits.reset();
      frames.push_back({++sequence, "hi"});
      output_bytes += 2;
    }
    return frames;
  }
  pty_posix::PtyResult<void> resize(std::uint16_t, std::uint16_t) override { return {}; }
  // The snapshot reflects the counters that the drains advanced, and reports the Exited state once
  // exited is set.
  pty_posix::PtyResult<pty_posix::PosixPtySessionSnapshot> redacted_snapshot() override {
    pty_posix::PosixPtySessionSnapshot snapshot;
    snapshot.output_byte_count = output_bytes;
    snapshot.frame_count = sequence;
    if (exited) snapshot.state = pty_posix::PosixPtySessionState::Exited;
    return snapshot;
  }
  void close() override {}
  // Records each requested timeout. With always_ready it answers at once without sleeping, which
  // is the case a loop could spin on. Otherwise it sleeps the whole timeout when nothing is ready,
  // so the elapsed times the tests measure are real.
  pty_posix::PtyResult<bool> wait_readable(std::chrono::milliseconds timeout) override {
    waits.push_back(timeout);
    if (always_ready) return true;
    const bool ready = output_after_waits && waits.size() >= *output_after_waits;
    if (!ready) std::this_thread::sleep_for(timeout);
    return ready;
  }
  // exited becomes true once exit_after_waits waits have happened and then stays true. exit_fails
  // turns every call into an Io error, and a finished child reports status 3.
  pty_posix::PtyResult<std::optional<std::int32_t>> poll_exit() override {
    ++exit_polls;
    if (exit_after_waits && waits.size() >= *exit_after_waits) exited = true;
    if (exit_fails) {
      return pty_core::fail(
          pty_posix::PosixPtyError{pty_posix::PosixPtyErrorKind::Io, "posix-pty-wait"});
    }
    return exited ? std::optional<std::int32_t>(3) : std::nullopt;
  }

  std::optional<std::size_t> output_after_waits;
  std::optional<std::size_t> exit_after_waits;
  bool exited = false;
  bool always_ready = false;
  bool exit_fails = false;
  std::vector<std::chrono::milliseconds> waits;
  std::size_t drains = 0;
  std::size_t exit_polls = 0;
  std::uint64_t sequence = 0;
  std::uint64_t output_bytes = 0;
};

// Builds the expected poll event. returnedFrameCount is 0 for an empty frames string and 1
// otherwise, so it fits at most one frame.
std::string poll_line(std::string_view state, std::string_view frames, std::uint64_t output,
                      std::uint64_t frame_count) {
  return R"({"component":"harnex","mode":"persistent-session","event":"poll","ok":true,"state":")" +
         std::string(state) + R"(","returnedFrameCount":)" + (frames.empty() ? "0" : "1") +
         R"(,"frames":[)" + std::string(frames) + R"(],"inputByteCount":0,"outputByteCount":)" +
         std::to_string(output) + R"(,"frameCount":)" + std::to_string(frame_count) +
         R"(,"bufferedFrameCount":0,"droppedFrameCount":0,"persistentSession":true,"redacted":true,"appLayerE2eeRequired":true,"terminalPlaintextVisible":false,"cloudVisible":false})"
         "\n";
}

// The frame that drain_output produces: sequence 1, two bytes.
const std::string hi_frame = R"({"seq":1,"bytesBase64Url":"aGk","byteCount":2})";

struct Served {
  WrapperResult<RequestOutcome> outcome;
  std::string text;
  std::chrono::milliseconds elapsed;
};

// Each call uses fresh accepted ids and a fresh output, so the result reflects this one request;
// elapsed is the wall time around the serve call.
Served serve(ScriptedTerminal& terminal, std::string_view line) {
  AcceptedInputIds ids;
  StringOutput output;
  EventWriter out(output);
  const auto start = Clock::now();
  auto outcome = serve_persistent_session_request(terminal, ids, *split_request_line(line), out);
  return {std::move(outcome), output.text,
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)};
}

// Output already pending, or a child that has already exited, is answered without a single wait.
TEST(PersistentWait, AnswersAtOnceWhenOutputIsPendingOrTheChildHasExited) {
  ScriptedTerminal pending;
  pending.output_after_waits = 0;
  const Served with_output = serve(pending, "WAIT 60000");
  ASSERT_TRUE(with_output.outcome);
  EXPECT_EQ(with_output.text, poll_line("running", hi_frame, 2, 1));
  EXPECT_TRUE(pending.waits.empty());

  ScriptedTerminal gone;
  gone.exited = true;
  const Served after_exit = serve(gone, "WAIT 60000");
  ASSERT_TRUE(after_exit.outcome);
  EXPECT_EQ(after_exit.text, poll_line("exited", "", 0, 0));
  EXPECT_TRUE(gone.waits.empty());
}

// With output after three waits, WAIT answers after exactly three slices, each of
// persistent_wait_exit_check_interval, and polls the exit at least once per slice. An exit after
// four waits ends the loop after four slices with an exited poll and no frames.
TEST(PersistentWait, AnswersWithTheOutputOrTheExitThatArrivesWhileWaiting) {
  ScriptedTerminal terminal;
  terminal.output_after_waits = 3;
  const Served output = serve(terminal, "WAIT 60000");
  ASSERT_TRUE(output.outcome);
  EXPECT_EQ(output.text, poll_line("running", hi_frame, 2, 1));
  EXPECT_EQ(terminal.waits.size(), 3u);
  // Every wait is one short slice, so the exit is checked every few ms.
  for (const auto wait : terminal.waits) EXPECT_EQ(wait, persistent_wait_exit_check_interval);
  EXPECT_GE(terminal.exit_polls, terminal.waits.size());

  ScriptedTerminal exiting;
  exiting.exit_after_waits = 4;
  const Served exit = serve(exiting, "WAIT 60000");
  ASSERT_TRUE(exit.outcome);
  EXPECT_EQ(exit.text, poll_line("exited", "", 0, 0));
  EXPECT_EQ(exiting.waits.size(), 4u);
}

// A silent terminal ends the wait with an empty running poll and Continue, not an error, after at
// least the requested 40 ms.
TEST(PersistentWait, SilentTerminalGetsAnEmptyPollOnceTheTimeIsUp) {
  ScriptedTerminal terminal;
  const Served served = serve(terminal, "WAIT 40");
  ASSERT_TRUE(served.outcome);
  EXPECT_EQ(*served.outcome, RequestOutcome::Continue);
  EXPECT_EQ(served.text, poll_line("running", "", 0, 0));
  EXPECT_GE(served.elapsed, 40ms);
  EXPECT_LT(served.elapsed, 5s);
  // The slices never reach past the deadline, and the last drain comes
  // after the last wait.
  std::chrono::milliseconds total{0};
  for (const auto wait : terminal.waits) total += wait;
  // The sum of the slices stays within the deadline plus one slice. Drains equal waits plus one:
  // one drain per wait and a final drain before answering.
  EXPECT_LE(total, 40ms + persistent_wait_exit_check_interval);
  EXPECT_EQ(terminal.drains, terminal.waits.size() + 1);
}

// always_ready makes every wait return at once, so only the pause after an empty readiness keeps
// the loop from spinning. A 100 ms wait must take at least 100 ms and use at most 40 waits.
TEST(PersistentWait, ReadinessWithoutOutputDoesNotSpin) {
  // A terminal that reports a hang-up forever and yields no byte.
  ScriptedTerminal terminal;
  terminal.always_ready = true;
  const Served served = serve(terminal, "WAIT 100");
  ASSERT_TRUE(served.outcome);
  EXPECT_EQ(served.text, poll_line("running", "", 0, 0));
  EXPECT_GE(served.elapsed, 100ms);
  // Every readiness that yielded nothing is followed by a pause of one
  // slice: about 100 / 5 / 2 waits, never thousands.
  EXPECT_LE(terminal.waits.size(), 40u);
}

// A failing exit check ends WAIT with an error whose text is the runtime-launch spawn-failed
// message, and no event line is written.
TEST(PersistentWait, FailedExitCheckEndsTheLoopWithoutALine) {
  ScriptedTerminal terminal;
  terminal.exit_fails = true;
  const Served served = serve(terminal, "WAIT 1000");
  ASSERT_FALSE(served.outcome);
  EXPECT_EQ(served.outcome.error().text(), "runtime-launch failed on posix-pty: spawn-failed");
  EXPECT_EQ(served.text, "");
}

// A WAIT must be uppercase with one decimal argument from 1 to 60000. Anything else gets the
// invalid_command event and neither drains nor polls the terminal.
TEST(PersistentWait, MalformedWaitsAreInvalidCommandsAndTouchNothing) {
  for (const std::string_view line :
       {"WAIT", "WAIT 0", "WAIT 60001", "WAIT -1", "WAIT 10 20", "wait 10", "WAIT x"}) {
    SCOPED_TRACE(line);
    ScriptedTerminal terminal;
    const Served served = serve(terminal, line);
    ASSERT_TRUE(served.outcome);
    EXPECT_EQ(
        served.text,
        R"({"component":"harnex","mode":"persistent-session","event":"error","ok":false,"code":"invalid_command","redacted":true,"terminalPlaintextVisible":false,"cloudVisible":false})"
        "\n");
    EXPECT_EQ(terminal.drains, 0u);
    EXPECT_EQ(terminal.exit_polls, 0u);
  }
}

}  // namespace
}  // namespace harnex
