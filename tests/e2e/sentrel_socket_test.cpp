// End-to-end: the built sentrel serving on a real Unix socket.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using test_support::eventually;
using test_support::ProcessLaunch;
using test_support::SpawnedProcess;
using namespace std::chrono_literals;

const std::string shutdown_line =
    R"({"ok":true,"operation":"shutdown","code":"ok","serviceClosing":true,"cloudVisible":false,"terminalPlaintextVisible":false})" "\n";

ProcessLaunch sentrel(std::vector<std::string> args) {
  ProcessLaunch proc;
  proc.argv = {SENTREL_PATH};
  proc.argv.insert(proc.argv.end(), args.begin(), args.end());
  return proc;
}

// A fresh directory per test; the socket files are left behind by design,
// so the fixture removes them.
class SentrelSocket : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sentrel-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/agent-1.sock";
  }
  void TearDown() override {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }

  std::optional<mode_t> socket_mode() const {
    struct stat st{};
    if (::lstat(path_.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
    return st.st_mode & 07777;
  }
  bool listening() const { return socket_mode().has_value(); }

  // Connects, sends `bytes`, ends the sending side when `end_sending`, and
  // returns all the service wrote before it closed the connection.
  std::string exchange(std::string_view bytes, bool end_sending = true) const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.size());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      ADD_FAILURE() << "connect failed";
      return {};
    }
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    if (end_sending) ::shutdown(fd, SHUT_WR);
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
  }

  std::string dir_;
  std::string path_;
};

TEST_F(SentrelSocket, LoopServesOneLinePerConnectionUntilShutdown) {
  // A permissive umask must not loosen the socket file's bits.
  ProcessLaunch proc;
  proc.argv = {"/bin/sh", "-c",
               "umask 000; exec \"$0\" --run-user-service --unix-socket-loop \"$1\"",
               SENTREL_PATH, path_};
  SpawnedProcess service(proc);
  ASSERT_TRUE(eventually([&] { return listening(); }, 10000ms));
  EXPECT_EQ(socket_mode(), std::optional<mode_t>(0600));

  EXPECT_EQ(exchange("REGISTER 5\n"),
            R"({"ok":true,"operation":"register","code":"ok","sessionId":5,"registryVersion":1,"cloudVisible":false})" "\n");
  // Only the first line of a connection is read and answered.
  EXPECT_EQ(exchange("SNAPSHOT\r\nSNAPSHOT\n"),
            R"({"ok":true,"operation":"snapshot","code":"ok","sessionCount":1,"registryVersion":1,"sessions":[{"sessionId":5,"lifecycle":"registered","readiness":"pending","visibleControl":{"endpointRef":"redacted:0005","endpointKind":"unix-socket","controlState":"registered","requiresApplicationLayerEncryption":true,"cloudVisible":false,"terminalBytesVisible":false,"terminalPlaintextVisible":false},"requiresApplicationLayerEncryption":false,"remoteAttached":false,"revoked":false,"capturesExistingProcesses":false,"requiresHarnexLaunch":true,"cloudVisible":false,"terminalPlaintextVisible":false}],"cloudVisible":false})" "\n");
  // Nothing, a bare newline, blank text and a client that sends nothing get
  // no answer, and the service keeps running.
  EXPECT_EQ(exchange("\n"), "");
  EXPECT_EQ(exchange(""), "");
  EXPECT_EQ(exchange(" \t\r\n"), "");
  // Bytes that are not UTF-8 become U+FFFD: an unknown verb, not a failure.
  EXPECT_EQ(exchange("\xFF\n"),
            R"({"ok":false,"operation":"unsupported","code":"unsupported_operation","cloudVisible":false})" "\n");
  // A line without a newline is answered at end of stream.
  EXPECT_EQ(exchange("READINESS 9"),
            R"({"ok":false,"operation":"readiness","code":"unknown_session","cloudVisible":false})" "\n");
  EXPECT_FALSE(service.wait(0ms).has_value());

  EXPECT_EQ(exchange("sHuTdOwN\r\n"), shutdown_line);
  EXPECT_EQ(service.wait(10000ms), 0);
  EXPECT_EQ(service.read_stderr(), "");
  // The file stays, and a second service cannot bind over it.
  EXPECT_EQ(socket_mode(), std::optional<mode_t>(0600));
  const auto second =
      test_support::run_process(sentrel({"--run-user-service", "--unix-socket-loop", path_}));
  EXPECT_EQ(second.status, 69);
  EXPECT_EQ(second.err,
            "sentrel native Unix socket service transport is unavailable for "
            "posix-socket:redacted:t1sock\n");
  EXPECT_EQ(second.out, "");
}

TEST_F(SentrelSocket, OnceAnswersOneBatch) {
  SpawnedProcess service(sentrel({"--run-user-service", "--unix-socket-once", path_}));
  ASSERT_TRUE(eventually([&] { return listening(); }, 10000ms));
  EXPECT_EQ(socket_mode(), std::optional<mode_t>(0600));
  EXPECT_EQ(exchange("REGISTER 3\nATTACH 3\nshutdown\nREGISTER 4\n"),
            R"({"ok":true,"operation":"register","code":"ok","sessionId":3,"registryVersion":1,"cloudVisible":false})" "\n"
            R"({"ok":true,"operation":"attach","code":"ok","sessionId":3,"registryVersion":2,"cloudVisible":false})" "\n" +
                shutdown_line);
  EXPECT_EQ(service.wait(10000ms), 0);
  EXPECT_TRUE(listening());
}

TEST_F(SentrelSocket, OnceWithEmptyBatchAnswersNoop) {
  SpawnedProcess service(sentrel({"--run-user-service", "--unix-socket-once", path_}));
  ASSERT_TRUE(eventually([&] { return listening(); }, 10000ms));
  EXPECT_EQ(exchange(""), R"({"ok":true,"operation":"noop","code":"ok","cloudVisible":false})" "\n");
  EXPECT_EQ(service.wait(10000ms), 0);
}

TEST_F(SentrelSocket, OnceRefusesInputThatIsNotUtf8) {
  SpawnedProcess service(sentrel({"--run-user-service", "--unix-socket-once", path_}));
  ASSERT_TRUE(eventually([&] { return listening(); }, 10000ms));
  EXPECT_EQ(exchange("SNAPSHOT\n\xC0\n"), "");
  EXPECT_EQ(service.wait(10000ms), 69);
  EXPECT_EQ(service.read_stderr(),
            "sentrel native Unix socket service transport is unavailable for "
            "posix-socket:redacted:t1sock\n");
}

TEST_F(SentrelSocket, ExistingFileIsNeitherReplacedNorRemoved) {
  { FILE* f = std::fopen(path_.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
  const auto result =
      test_support::run_process(sentrel({"--run-user-service", "--unix-socket-once", path_}));
  EXPECT_EQ(result.status, 69);
  struct stat st{};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

}  // namespace
