/*
 * Tests recording-file creation and the Recording writer end to end, always reading the file back
 * after the Recording has been destroyed. TempDir gives each test a scratch directory under /tmp
 * and, where mounting is permitted, a small tmpfs over it to force a read-only directory or a full
 * disk. Event lines are compared with their times masked, after checking that the times never
 * decrease.
 */
#include "recorder/recording.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace recorder {
namespace {

using test_support::eventually;
using namespace std::chrono_literals;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// getline drops each '\n', so a final newline adds no empty line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class TempDir {
 public:
  // mkdtemp fills in the XXXXXX in place and creates the directory.
  TempDir() {
    char tmpl[] = "/tmp/recorder-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  // The tmpfs is detached first so that rm removes the directory underneath it.
  ~TempDir() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    (void)std::system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string& path() const { return path_; }
  // Joins with a single '/', so a name such as "sub/" keeps its trailing slash.
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
  // A small tmpfs over the directory; false where mounting is not allowed.
  bool mount_tmpfs(const char* options) {
    // Mounting needs privilege; where it fails, mounted_ stays false and the caller skips its
    // test.
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, options) == 0;
    return mounted_;
  }
  // Only a tmpfs mounted here can be remounted read-only; otherwise false.
  bool remount_read_only() {
    return mounted_ && ::mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

 private:
  std::string path_;
  bool mounted_ = false;
};

// Every path that is not a new file must fail with its own error word and be left as it was: the
// existing file keeps its content, and nothing is created through a symlink.
TEST(RecordingFile, RefusesAnythingButANewFile) {
  TempDir dir;
  std::ofstream(dir / "existing") << "keep me";
  ASSERT_EQ(::symlink((dir / "existing").c_str(), (dir / "link").c_str()), 0);
  // The link's target does not exist, so an open that followed the link would create it;
  // O_NOFOLLOW makes it fail instead, giving Symlink.
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0700), 0);
  struct Case {
    const char* name;
    std::string path;
    OpenErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"Existing", dir / "existing", OpenErrorKind::Exists},
      {"Symlink", dir / "link", OpenErrorKind::Symlink},
      {"DanglingSymlink", dir / "dangling", OpenErrorKind::Symlink},
      {"Directory", dir / "sub", OpenErrorKind::Directory},
      {"DirectoryWithSlash", dir / "sub/", OpenErrorKind::Directory},
      {"MissingDirectory", dir / "none/rec.cast", OpenErrorKind::NoDirectory},
      {"Empty", "", OpenErrorKind::NoDirectory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = create_recording_file(c.path);
    ASSERT_FALSE(file);
    EXPECT_EQ(to_word(file.error()), to_word(c.kind));
  }
  EXPECT_EQ(read_file(dir / "existing"), "keep me");
  struct stat st{};
  // A created "nowhere" would mean the open went through the dangling link.
  EXPECT_NE(::lstat((dir / "nowhere").c_str(), &st), 0) << "created through the symlink";
}

TEST(RecordingFile, RefusesAReadOnlyDirectory) {
  TempDir dir;
  // Creating in a read-only mount fails with EROFS, which create_recording_file maps to
  // NoPermission.
  if (!dir.mount_tmpfs("size=64k") || !dir.remount_read_only()) GTEST_SKIP() << "no tmpfs";
  auto file = create_recording_file(dir / "rec.cast");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), OpenErrorKind::NoPermission);
}

TEST(RecordingFile, CreatedWithMode0600WhateverTheUmask) {
  TempDir dir;
  // With umask 0 nothing narrows the mode; the file must still end exactly 0600.
  const mode_t old = ::umask(0);
  auto file = create_recording_file(dir / "rec.cast");
  ::umask(old);
  ASSERT_TRUE(file);
  struct stat st{};
  ASSERT_EQ(::fstat(file->get(), &st), 0);
  // 07777 keeps the permission bits plus setuid, setgid and sticky, and drops the file type.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The times vary: each line's seconds become "T" once checked to grow.
std::vector<std::string> events_without_times(const std::vector<std::string>& lines) {
  // Matches the seconds, with exactly six fraction digits, and the comma after them at the start
  // of an event line.
  static const std::regex time_re(R"(^\[([0-9]+\.[0-9]{6}),)");
  std::vector<std::string> out;
  double last = 0;
  // Starts at 1 to skip the header line.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::smatch m;
    if (!std::regex_search(lines[i], m, time_re)) {
      out.push_back("bad line: " + lines[i]);
      continue;
    }
    const double t = std::stod(m[1]);
    EXPECT_GE(t, last) << lines[i];
    last = t;
    // m[0] covers "[seconds,", so for example [1.500000,"o","ab"] becomes [T,"o","ab"].
    out.push_back("[T," + lines[i].substr(static_cast<std::size_t>(m[0].length())));
  }
  return out;
}

TEST(Recording, WritesEventsAndOnlyTheInputItMay) {
  TempDir dir;
  const std::string path = dir / "rec.cast";
  {
    RecordingOptions options;
    options.columns = 100;
    options.rows = 30;
    options.term = "xterm-256color";
    options.record_input = true;
    auto started = Recording::start(path, options);
    ASSERT_TRUE(started);
    Recording& r = **started;
    r.output("\x1b]0;pat@box: ~/src\x07$ \xE2\x82");
    r.input("ls\r", InputSource::Person, {true, false});
    // AC completes the held E2 82, so the euro sign lands whole in this event.
    r.output("\xAC\r\n");
    // Dropped: each of these three fails one condition in Recording::input.
    r.input("hunter2\r", InputSource::Person, {false, false});    // echo off
    r.input("by-agent\r", InputSource::Controller, {true, false});  // a controller's
    r.input("handed\r", InputSource::Person, {true, true});         // during a hand-over
    r.resize(120, 40);
    EXPECT_TRUE(r.mark("tests-started"));
    // The 64-byte label below is accepted, so 65 bytes is one past the limit.
    for (const std::string& bad : std::vector<std::string>{"", "has space", "x\n", std::string(65, 'a')}) {
      auto marked = r.mark(bad);
      ASSERT_FALSE(marked);
      EXPECT_EQ(to_word(marked.error()), "bad_marker_label");
    }
    EXPECT_TRUE(r.mark(std::string(64, 'Z')));
    // The ESC leaves the redactor in its Escape state; finish emits it at close as its own 'o'
    // event, and the empty input carry adds no 'i' line.
    r.output("done \x1b");  // the ESC is written when the recording ends
    EXPECT_FALSE(r.stopped());
    EXPECT_FALSE(r.take_stop_report());
  }
  // The file is read only after the destructor has asked the writer to close and waited for it.
  const auto lines = lines_of(read_file(path));
  ASSERT_GE(lines.size(), 1u);
  const std::string header = lines[0];
  EXPECT_TRUE(std::regex_match(
      header,
      std::regex(R"(\{"version":2,"width":100,"height":30,"timestamp":[0-9]{10},"env":\{"TERM":"xterm-256color"\}\})")))
      << header;
  // The input lines that were refused, such as the echo-off one, must not appear.
  const std::vector<std::string> expected = {
      R"([T,"o","\u001b\\$ "])",
      R"([T,"i","ls\r"])",
      "[T,\"o\",\"\xE2\x82\xAC\\r\\n\"]",
      R"([T,"r","120x40"])",
      R"([T,"m","tests-started"])",
      R"([T,"m",")" + std::string(64, 'Z') + R"("])",
      R"([T,"o","done "])",
      R"([T,"o","\u001b"])",
  };
  EXPECT_EQ(events_without_times(lines), expected);
}

TEST(Recording, InputOnlyWhenAsked) {
  TempDir dir;
  const std::string path = dir / "rec.cast";
  {
    auto started = Recording::start(path, RecordingOptions{});
    ASSERT_TRUE(started);
    (*started)->input("typed\r", InputSource::Person, {true, false});
  }
  const auto lines = lines_of(read_file(path));
  ASSERT_EQ(lines.size(), 1u);
  // Default options record no input and set no TERM, so the file holds just the header with an
  // empty env.
  EXPECT_EQ(lines[0].find("TERM"), std::string::npos) << "TERM unset";
}

// The writer falls behind (a queue bound smaller than one chunk): the
// recording stops, says so once, takes no marker, and the file holds what
// was queued before.
TEST(Recording, StopsWhenTheWriterFallsBehind) {
  TempDir dir;
  const std::string path = dir / "rec.cast";
  {
    RecordingOptions options;
    // "kept" costs 4 + 64 bytes; the 2000-byte chunk costs 2064, more than 1000 on its own, so
    // enqueue sets Behind and drops it.
    options.max_queued_bytes = 1000;
    auto started = Recording::start(path, options);
    ASSERT_TRUE(started);
    Recording& r = **started;
    r.output("kept");
    r.output(std::string(2000, 'x'));
    EXPECT_EQ(r.stopped(), StopReason::Behind);
    EXPECT_EQ(r.take_stop_report(), StopReason::Behind);
    // The stop is reported once; later calls give nothing.
    EXPECT_EQ(r.take_stop_report(), std::nullopt);
    // The label is valid, so mark fails only because the recording has stopped.
    auto marked = r.mark("late");
    ASSERT_FALSE(marked);
    EXPECT_EQ(to_word(marked.error()), "recording_stopped");
    // Once stopped, enqueue returns before queuing anything.
    r.output("dropped");
  }
  EXPECT_EQ(events_without_times(lines_of(read_file(path))),
            std::vector<std::string>{R"([T,"o","kept"])"});
}

// A full disk: the recording stops with the reason, once; the session's
// calls go on returning at once; the file ends with whole lines.
TEST(Recording, FullDiskStopsTheRecordingAndKeepsWholeLines) {
  TempDir dir;
  if (!dir.mount_tmpfs("size=64k")) GTEST_SKIP() << "no tmpfs";
  const std::string path = dir / "rec.cast";
  {
    auto started = Recording::start(path, RecordingOptions{});
    ASSERT_TRUE(started);
    Recording& r = **started;
    const std::string chunk(3000, 'y');
    // Keeps queuing 3000-byte chunks until the writer's write fails on the 64k tmpfs and the stop
    // is set.
    ASSERT_TRUE(eventually([&] {
      r.output(chunk);
      return r.stopped().has_value();
    }));
    EXPECT_EQ(r.take_stop_report(), StopReason::DiskFull);
    EXPECT_EQ(r.take_stop_report(), std::nullopt);
    r.output(chunk);
    r.resize(10, 10);
  }
  const std::string text = read_file(path);
  ASSERT_FALSE(text.empty());
  // On a failed write the file is truncated back to the last whole line, so it ends with '\n' and
  // every event is a whole chunk.
  EXPECT_EQ(text.back(), '\n');
  const auto events = events_without_times(lines_of(text));
  ASSERT_FALSE(events.empty());
  for (const std::string& e : events) {
    EXPECT_EQ(e, R"([T,"o",")" + std::string(3000, 'y') + R"("])");
  }
}

TEST(Recording, EchoReadThroughTheMaster) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios modes{};
  ASSERT_EQ(::tcgetattr(slave, &modes), 0);
  modes.c_lflag |= ECHO;
  ASSERT_EQ(::tcsetattr(slave, TCSANOW, &modes), 0);
  // ECHO set on the slave is read back through the master.
  EXPECT_TRUE(terminal_echoes(master));
  modes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  ASSERT_EQ(::tcsetattr(slave, TCSANOW, &modes), 0);
  EXPECT_FALSE(terminal_echoes(master));
  ::close(slave);
  ::close(master);
  // tcgetattr fails on -1, so terminal_echoes gives false.
  EXPECT_FALSE(terminal_echoes(-1));
}

}  // namespace
}  // namespace recorder
