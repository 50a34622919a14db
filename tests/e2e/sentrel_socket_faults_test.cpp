// End-to-end: the socket loop of the built sentrel against faulty, silent,
// numerous and concurrent clients on a real Unix socket. After each fault a
// fresh client's SNAPSHOT must show the registry as it was, and the service
// must still end cleanly on shutdown.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using test_support::eventually;
using test_support::ProcessLaunch;
using test_support::SpawnedProcess;
using namespace std::chrono_literals;

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SENTREL_TEST_UNDER_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SENTREL_TEST_UNDER_SANITIZER 1
#endif
#ifdef SENTREL_TEST_UNDER_SANITIZER
constexpr bool under_sanitizer = true;
#else
constexpr bool under_sanitizer = false;
#endif

// The service's documented bound on a request line.
constexpr std::size_t max_request_line_bytes = 65536;

class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&& o) noexcept {
    close();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Socket() { close(); }
  int get() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

  // All of `bytes`, or false when the peer is gone (never a SIGPIPE).
  bool send_all(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Everything until the peer closes (a reset ends it too).
  std::string read_to_end() const {
    std::string out;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
};

Socket connect_to(const std::string& path) {
  Socket s(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  while (::connect(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINTR) {
      ADD_FAILURE() << "connect failed: " << std::strerror(errno);
      return Socket();
    }
  }
  return s;
}

std::uint64_t registry_version_in(std::string_view reply) {
  constexpr std::string_view key = "\"registryVersion\":";
  const auto at = reply.find(key);
  if (at == std::string_view::npos) return 0;
  return std::strtoull(std::string(reply.substr(at + key.size(), 20)).c_str(), nullptr, 10);
}

const std::string readiness_5 =
    R"({"ok":true,"operation":"readiness","code":"ok","sessionId":5,"readiness":"live_remote_encrypted","requiresApplicationLayerEncryption":true,"visibleControl":{"endpointRef":"redacted:0005","endpointKind":"unix-socket","controlState":"live_local","requiresApplicationLayerEncryption":true,"cloudVisible":false,"terminalBytesVisible":false,"terminalPlaintextVisible":false},"cloudVisible":false})" "\n";

// A running socket loop holding sessions 3 (registered) and 5 (running,
// attached); the snapshot of that registry is `before_`.
class SentrelSocketFaults : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sentrel-faults-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/agent.sock";
    ProcessLaunch proc;
    proc.argv = {"/bin/sh", "-c",
                 launch_prefix() + "exec \"$0\" --run-user-service --unix-socket-loop \"$1\"",
                 SENTREL_PATH, path_};
    service_.emplace(proc);
    ASSERT_TRUE(eventually(
        [&] {
          struct stat st{};
          return ::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
        },
        10000ms));
    for (const char* line : {"REGISTER 3", "REGISTER 5", "UPDATE_RUNNING 5", "ATTACH 5"}) {
      ASSERT_EQ(ask(line).rfind(R"({"ok":true,)", 0), 0u) << line;
    }
    before_ = ask("SNAPSHOT");
    ASSERT_EQ(registry_version_in(before_), 4u);
  }
  // Shell commands run before the service starts.
  virtual std::string launch_prefix() const { return ""; }

  void TearDown() override {
    if (service_ && !HasFatalFailure()) {
      EXPECT_EQ(ask("shutdown"),
                R"({"ok":true,"operation":"shutdown","code":"ok","serviceClosing":true,"cloudVisible":false,"terminalPlaintextVisible":false})" "\n");
      EXPECT_EQ(service_->wait(10000ms), 0);
      EXPECT_EQ(service_->read_stderr(), "");
    }
    service_.reset();
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }

  std::string ask(std::string_view line) const {
    Socket s = connect_to(path_);
    EXPECT_TRUE(s.send_all(std::string(line) + "\n"));
    ::shutdown(s.get(), SHUT_WR);
    return s.read_to_end();
  }
  void expect_registry_as_before() {
    EXPECT_EQ(ask("SNAPSHOT"), before_);
    EXPECT_EQ(ask("READINESS 5"), readiness_5);
    EXPECT_FALSE(service_->wait(0ms).has_value()) << "the service ended";
  }

  std::string dir_;
  std::string path_;
  std::optional<SpawnedProcess> service_;
  std::string before_;
};

// A child process that connects, sends `bytes` and waits to be killed; the
// parent kills it with SIGKILL once the bytes are on their way.
void kill_client_mid_write(const std::string& path, std::string_view bytes) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  Socket s = connect_to(path);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls here.
    (void)::send(s.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    (void)::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  s.close();
  ::close(ready[1]);
  char c = 0;
  EXPECT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
  EXPECT_TRUE(WIFSIGNALED(status));
}

TEST_F(SentrelSocketFaults, OneConnectionsFaultLeavesRegistryAndServiceIntact) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> fault;
  };
  const std::string snapshot_before = before_;
  const Case cases[] = {
      {"hang up before the line", [](const std::string& path) { connect_to(path); }},
      // The end of the stream ends the line: it is answered, to no one.
      {"hang up during the line",
       [](const std::string& path) { EXPECT_TRUE(connect_to(path).send_all("SNAPSH")); }},
      {"hang up after the line, reply unread",
       [](const std::string& path) { EXPECT_TRUE(connect_to(path).send_all("SNAPSHOT\n")); }},
      {"bytes that are not UTF-8 after the verb",
       [&](const std::string& path) {
         Socket s = connect_to(path);
         EXPECT_TRUE(s.send_all("SNAPSHOT \xC0\xFF\xF0\x9F\n"));
         EXPECT_EQ(s.read_to_end(), snapshot_before);
       }},
      // The second line is never read, so its revocation never happens.
      {"two lines on one connection",
       [&](const std::string& path) {
         Socket s = connect_to(path);
         EXPECT_TRUE(s.send_all("SNAPSHOT\nREVOKE_ALL\n"));
         EXPECT_EQ(s.read_to_end(), snapshot_before);
       }},
      {"a line of exactly the longest length is answered",
       [&](const std::string& path) {
         Socket s = connect_to(path);
         EXPECT_TRUE(s.send_all(std::string(max_request_line_bytes - 9, ' ') + "SNAPSHOT\r\n"));
         EXPECT_EQ(s.read_to_end(), snapshot_before);
       }},
      {"a line one byte longer is refused without a reply",
       [](const std::string& path) {
         Socket s = connect_to(path);
         // Its words would revoke everything: refused, nothing happens.
         (void)s.send_all(std::string(max_request_line_bytes - 10, ' ') + "REVOKE_ALL \n");
         EXPECT_EQ(s.read_to_end(), "");
       }},
      {"a line of 100 MB",
       [](const std::string& path) {
         Socket s = connect_to(path);
         const std::string chunk(1 << 20, 'A');
         bool refused = false;
         for (int i = 0; i < 100 && !refused; ++i) refused = !s.send_all(chunk);
         EXPECT_TRUE(refused) << "the service took 100 MB of one line";
         EXPECT_EQ(s.read_to_end(), "");
       }},
      {"client killed mid-line",
       [](const std::string& path) { kill_client_mid_write(path, "SNAPS"); }},
      {"client killed mid-way through a long line",
       [](const std::string& path) {
         kill_client_mid_write(path, std::string(max_request_line_bytes / 2, 'B'));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.fault(path_);
    expect_registry_as_before();
    if (HasFailure()) return;  // later cases would only repeat the failure
  }
}

TEST_F(SentrelSocketFaults, SilentAndStalledClientsHoldUpNoOne) {
  Socket silent = connect_to(path_);
  Socket stalled = connect_to(path_);
  ASSERT_TRUE(stalled.send_all("REGISTER 9"));
  // Both are still open: the others are served all the same.
  expect_registry_as_before();
  // Each is closed after the line's time bound without a reply, and the
  // unfinished line is not answered.
  EXPECT_EQ(silent.read_to_end(), "");
  EXPECT_EQ(stalled.read_to_end(), "");
  expect_registry_as_before();
}

TEST_F(SentrelSocketFaults, ThousandConnectionsAtOnce) {
  // Half ask, half stay silent; all are open together.
  constexpr int count = 1000;
  std::vector<Socket> sockets;
  for (int i = 0; i < count; ++i) {
    sockets.push_back(connect_to(path_));
    if (i % 2 == 0) {
      ASSERT_TRUE(sockets.back().send_all("READINESS 5\n"));
    }
  }
  for (int i = 0; i < count; i += 2) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sockets[static_cast<std::size_t>(i)].read_to_end(), readiness_5);
  }
  expect_registry_as_before();
}

// Concurrent clients, one request per connection: every reply arrives whole,
// and each change took exactly one version step: the accepted changes carry
// the versions after the fixture's, each once, and the registry ends there.
TEST_F(SentrelSocketFaults, ConcurrentClientsEveryReplyArrivesAndVersionsAddUp) {
  constexpr int clients = 50;
  // Scaled down under the sanitizers, which slow every connection.
  constexpr int requests = under_sanitizer ? 500 : 2000;
  std::vector<std::vector<std::uint64_t>> versions(clients);
  std::atomic<int> bad_replies{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < requests; ++k) {
        // Two sessions per client, each registered, run, attached, read.
        const std::string id = std::to_string(1000 + t * 2 + (k / 4) % 2);
        std::string line;
        if (k % 50 == 49) {
          line = "SNAPSHOT";
        } else {
          static constexpr const char* verbs[] = {"REGISTER ", "UPDATE_RUNNING ", "ATTACH ",
                                                  "READINESS "};
          line = verbs[k % 4] + id;
        }
        const std::string reply = ask(line);
        const bool whole = !reply.empty() && reply.back() == '\n' &&
                           std::count(reply.begin(), reply.end(), '\n') == 1 &&
                           reply.rfind(R"({"ok":true,)", 0) == 0;
        if (!whole) {
          ++bad_replies;
          continue;
        }
        if (reply.find(R"("operation":"register")") != std::string::npos ||
            reply.find(R"("operation":"update")") != std::string::npos ||
            reply.find(R"("operation":"attach")") != std::string::npos) {
          versions[static_cast<std::size_t>(t)].push_back(registry_version_in(reply));
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(bad_replies.load(), 0);

  std::vector<std::uint64_t> all;
  for (const auto& v : versions) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  std::vector<std::uint64_t> expected(all.size());
  std::iota(expected.begin(), expected.end(), registry_version_in(before_) + 1);
  EXPECT_EQ(all, expected);
  const std::string after = ask("SNAPSHOT");
  EXPECT_EQ(registry_version_in(after), registry_version_in(before_) + all.size());
  EXPECT_NE(after.find(R"("sessionCount":102,)"), std::string::npos);
}

// A service that may open only a few descriptors: silent clients use them up
// long before the connection limit.
class SentrelSocketFewDescriptors : public SentrelSocketFaults {
 protected:
  std::string launch_prefix() const override { return "ulimit -n 32 && "; }
};

TEST_F(SentrelSocketFewDescriptors, OutOfDescriptorsItKeepsServing) {
  std::vector<Socket> silent;
  for (int i = 0; i < 60; ++i) silent.push_back(connect_to(path_));
  expect_registry_as_before();
  for (int i = 0; i < 60; ++i) silent.push_back(connect_to(path_));
  expect_registry_as_before();
}

}  // namespace

// Fewer descriptors still: 40 silent clients fill the service's table many
// times over. When they all hang up together and a new client asks at once,
// the connections that hung up must give their descriptors back before the
// new one is chosen to make room: the new client gets its reply, every time.
class SentrelSocketVeryFewDescriptors : public SentrelSocketFaults {
 protected:
  std::string launch_prefix() const override { return "ulimit -n 16 && "; }
};

TEST_F(SentrelSocketVeryFewDescriptors, ClientsThatHangUpNeverCostALiveOneItsReply) {
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE(run);
    std::vector<Socket> silent;
    for (int i = 0; i < 40; ++i) silent.push_back(connect_to(path_));
    silent.clear();
    const std::string id = std::to_string(100 + run);
    EXPECT_EQ(ask("REGISTER " + id),
              R"({"ok":true,"operation":"register","code":"ok","sessionId":)" + id +
                  R"(,"registryVersion":)" + std::to_string(5 + run) +
                  R"(,"cloudVisible":false})" "\n");
    if (HasFailure()) return;
  }
  EXPECT_FALSE(service_->wait(0ms).has_value()) << "the service ended";
}
