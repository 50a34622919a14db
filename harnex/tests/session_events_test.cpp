/*
 * Checks the exact JSON event lines byte for byte. A poll line is assembled from three pieces:
 * poll_event_head with the state and frame count, one poll_event_frame per frame, and
 * poll_event_tail with counters taken from the snapshot by poll_counters. The tests also pin the
 * error, started, input, resize and closed lines, each error code's word, and the size of a frame
 * built from a full 16384-byte read.
 */
#include "session/session_events.h"

#include <gtest/gtest.h>

#include <string>

namespace harnex {
namespace {

using pty_posix::PosixPtySessionSnapshot;
using pty_posix::PosixPtySessionState;

// Joins the pieces the way a caller must: head, then frames in order with first set only for the
// first, then tail. The count passed to the head must equal the number of frames appended.
std::string poll_line(const PosixPtySessionSnapshot& snapshot,
                      const std::vector<pty_posix::PosixPtyOutputFrame>& frames,
                      PollLineKind kind = PollLineKind::PersistentSession) {
  std::string line = poll_event_head(snapshot.state, frames.size());
  bool first = true;
  for (const auto& frame : frames) {
    line += poll_event_frame(frame.sequence, frame.bytes, first);
    first = false;
  }
  return line + poll_event_tail(poll_counters(snapshot), kind);
}

TEST(SessionEvents, PollLineWithOneFrameIsExact) {
  // A default snapshot reports state running and zero counts unless set.
  PosixPtySessionSnapshot snapshot;
  snapshot.output_byte_count = 2;
  snapshot.frame_count = 1;
  EXPECT_EQ(
      poll_line(snapshot, {{1, "hi"}}),
      R"({"component":"harnex","mode":"persistent-session","event":"poll","ok":true,"state":"running","returnedFrameCount":1,"frames":[{"seq":1,"bytesBase64Url":"aGk","byteCount":2}],"inputByteCount":0,"outputByteCount":2,"frameCount":1,"bufferedFrameCount":0,"droppedFrameCount":0,"persistentSession":true,"redacted":true,"appLayerE2eeRequired":true,"terminalPlaintextVisible":false,"cloudVisible":false})");
}

// Frame bytes of lengths 1, 2 and 3 show unpadded base64url; "a" becomes "YQ" with no '='.
TEST(SessionEvents, PollLineFramesAreSeparatedBySingleCommas) {
  PosixPtySessionSnapshot snapshot;
  snapshot.state = PosixPtySessionState::Exited;
  snapshot.input_byte_count = 7;
  snapshot.output_byte_count = 30;
  snapshot.frame_count = 9;
  snapshot.buffered_frame_count = 1;
  snapshot.dropped_frame_count = 6;
  EXPECT_EQ(
      poll_line(snapshot, {{7, "a"}, {8, "ab"}, {9, "abc"}}),
      R"({"component":"harnex","mode":"persistent-session","event":"poll","ok":true,"state":"exited","returnedFrameCount":3,"frames":[{"seq":7,"bytesBase64Url":"YQ","byteCount":1},{"seq":8,"bytesBase64Url":"YWI","byteCount":2},{"seq":9,"bytesBase64Url":"YWJj","byteCount":3}],"inputByteCount":7,"outputByteCount":30,"frameCount":9,"bufferedFrameCount":1,"droppedFrameCount":6,"persistentSession":true,"redacted":true,"appLayerE2eeRequired":true,"terminalPlaintextVisible":false,"cloudVisible":false})");
}

// The head ends with '[' inside the frames array and the tail starts with ']', so with no frames
// the two join into an empty array. The VisibleControl tail differs only by adding
// persistentSessionBackend.
TEST(SessionEvents, PollPiecesWithoutFramesAndControlReplyTail) {
  PosixPtySessionSnapshot snapshot;
  snapshot.state = PosixPtySessionState::Closed;
  EXPECT_EQ(poll_event_head(snapshot.state, 0),
            R"({"component":"harnex","mode":"persistent-session","event":"poll","ok":true,"state":"closed","returnedFrameCount":0,"frames":[)");
  EXPECT_EQ(poll_event_tail(poll_counters(snapshot), PollLineKind::PersistentSession),
            R"(],"inputByteCount":0,"outputByteCount":0,"frameCount":0,"bufferedFrameCount":0,"droppedFrameCount":0,"persistentSession":true,"redacted":true,"appLayerE2eeRequired":true,"terminalPlaintextVisible":false,"cloudVisible":false})");
  EXPECT_EQ(poll_event_tail(PollCounters{1, 2, 3, 4, 5}, PollLineKind::VisibleControl),
            R"(],"inputByteCount":1,"outputByteCount":2,"frameCount":3,"bufferedFrameCount":4,"droppedFrameCount":5,"persistentSession":true,"persistentSessionBackend":"harnex","redacted":true,"appLayerE2eeRequired":true,"terminalPlaintextVisible":false,"cloudVisible":false})");
}

// 16384 bytes make 5461 full three-byte groups (21844 characters) and one leftover byte (2 more),
// 21846 characters with no padding.
TEST(SessionEvents, FullReadChunkIsOneFrameObject) {
  const std::string frame = poll_event_frame(3, std::string(16384, '\xff'), true);
  const std::string prefix = R"({"seq":3,"bytesBase64Url":")";
  const std::string suffix = R"(","byteCount":16384})";
  ASSERT_EQ(frame.size(), prefix.size() + 21846 + suffix.size());
  EXPECT_EQ(frame.substr(0, prefix.size()), prefix);
  EXPECT_EQ(frame.substr(frame.size() - suffix.size()), suffix);
}

// Error lines carry only the code and the privacy flags, with no counters or appLayerE2eeRequired.
// The line feed is appended by the caller, not by error_event_json.
TEST(SessionEvents, ErrorLineForUnknownRequestIsExact) {
  EXPECT_EQ(
      error_event_json(SessionErrorCode::InvalidCommand) + "\n",
      "{\"component\":\"harnex\",\"mode\":\"persistent-session\",\"event\":\"error\",\"ok\":false,\"code\":\"invalid_command\",\"redacted\":true,\"terminalPlaintextVisible\":false,\"cloudVisible\":false}\n");
}

// These snake_case words are the values that appear as "code" in error lines.
TEST(SessionEvents, ErrorCodeWords) {
  const std::pair<SessionErrorCode, std::string_view> cases[] = {
      {SessionErrorCode::InvalidCommand, "invalid_command"},
      {SessionErrorCode::InvalidInput, "invalid_input"},
      {SessionErrorCode::DuplicateInput, "duplicate_input"},
      {SessionErrorCode::InvalidResize, "invalid_resize"},
      {SessionErrorCode::PersistentSessionWriteFailed, "persistent_session_write_failed"},
      {SessionErrorCode::SessionUnavailable, "session_unavailable"},
  };
  for (const auto& [code, word] : cases) EXPECT_EQ(to_word(code), word);
}

// started reports backend, target kind and argument count and needs no snapshot. input, resize and
// closed take their state from the snapshot, and only input reports inputByteCount.
TEST(SessionEvents, StartedInputResizeClosedLines) {
  EXPECT_EQ(
      started_event_json(pty_core::RuntimeBackend::PosixPty, pty_core::TargetKind::Shell, 3),
      R"({"component":"harnex","mode":"persistent-session","event":"started","ok":true,"runtimeBackend":"posix-pty","targetKind":"shell","argumentCount":3,"state":"running","persistentSession":true,"redacted":true,"appLayerE2eeRequired":true,"terminalPlaintextVisible":false,"cloudVisible":false})");
  PosixPtySessionSnapshot snapshot;
  snapshot.input_byte_count = 8;
  EXPECT_EQ(
      input_event_json(snapshot),
      R"({"component":"harnex","mode":"persistent-session","event":"input","ok":true,"state":"running","inputAccepted":true,"inputByteCount":8,"persistentSession":true,"redacted":true,"terminalPlaintextVisible":false,"cloudVisible":false})");
  snapshot.state = PosixPtySessionState::Exited;
  EXPECT_EQ(
      resize_event_json(snapshot),
      R"({"component":"harnex","mode":"persistent-session","event":"resize","ok":true,"state":"exited","resizeAccepted":true,"persistentSession":true,"redacted":true,"terminalPlaintextVisible":false,"cloudVisible":false})");
  snapshot.state = PosixPtySessionState::Closed;
  EXPECT_EQ(
      closed_event_json(snapshot),
      R"({"component":"harnex","mode":"persistent-session","event":"closed","ok":true,"state":"closed","persistentSession":true,"redacted":true,"terminalPlaintextVisible":false,"cloudVisible":false})");
}

}  // namespace
}  // namespace harnex
