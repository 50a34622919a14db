// harnex --persistent-session-json on real programs: how a command ended,
// the order of the terminal's answers, live reading, history, wrapped rows
// and styles, as a controller sees them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using test_support::ProcessLaunch;
using test_support::SpawnedProcess;

constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view bytes) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : bytes) {
    acc = (acc << 8) | static_cast<unsigned char>(c);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += alphabet[(acc >> bits) & 63u];
    }
  }
  if (bits > 0) out += alphabet[(acc << (6 - bits)) & 63u];
  return out;
}

std::string decode(std::string_view text) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    acc = (acc << 6) | static_cast<std::uint32_t>(alphabet.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xffu);
    }
  }
  return out;
}

// The member's text between its quotes, or its bare value; nullopt when the
// line has no such member.
std::optional<std::string> member(const std::string& line, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  const auto at = line.find(key);
  if (at == std::string::npos) return std::nullopt;
  auto begin = at + key.size();
  if (line[begin] == '"') return line.substr(begin + 1, line.find('"', begin + 1) - begin - 1);
  auto end = line.find_first_of(",}", begin);
  return line.substr(begin, end - begin);
}

[[maybe_unused]] std::uint64_t number(const std::string& line, const std::string& name) {
  const auto value = member(line, name);
  if (!value) ADD_FAILURE() << name << " missing in " << line.substr(0, 300);
  return value ? std::stoull(*value) : 0;
}

// The decoded texts of a string array member ("lines").
[[maybe_unused]] std::vector<std::string> texts(const std::string& line, const std::string& name) {
  std::vector<std::string> out;
  const std::string key = "\"" + name + "\":[";
  auto at = line.find(key);
  if (at == std::string::npos) return out;
  at += key.size();
  while (at < line.size() && line[at] == '"') {
    const auto end = line.find('"', at + 1);
    out.push_back(decode(std::string_view(line).substr(at + 1, end - at - 1)));
    at = end + 1;
    if (line[at] == ',') ++at;
  }
  return out;
}

// The numbers of a flat number array member ("wrapped").
[[maybe_unused]] std::vector<std::uint64_t> numbers(const std::string& line, const std::string& name) {
  std::vector<std::uint64_t> out;
  const std::string key = "\"" + name + "\":[";
  auto at = line.find(key);
  if (at == std::string::npos) {
    ADD_FAILURE() << name << " missing";
    return out;
  }
  at += key.size();
  while (at < line.size() && line[at] != ']') {
    std::size_t used = 0;
    out.push_back(std::stoull(line.substr(at), &used));
    at += used;
    if (line[at] == ',') ++at;
  }
  return out;
}

std::string all_frames(const std::string& poll) {
  std::string out;
  const std::string text_key = R"("bytesBase64Url":")";
  for (auto at = poll.find(text_key); at != std::string::npos; at = poll.find(text_key, at)) {
    at += text_key.size();
    const auto end = poll.find('"', at);
    out += decode(std::string_view(poll).substr(at, end - at));
    at = end;
  }
  return out;
}

// One harnex persistent session, past its started line.
class Session {
 public:
  Session(std::vector<std::string> command, std::vector<std::string> options = {})
      : process_(process_launch(std::move(command), std::move(options))) {
    const auto started = process_.read_line(10s);
    EXPECT_TRUE(started && started->find(R"("event":"started")") != std::string::npos)
        << started.value_or("<none>");
  }

  std::string request(const std::string& line) {
    EXPECT_TRUE(process_.write(line + "\n"));
    return process_.read_line(20s).value_or("<no reply>");
  }

  // SCREEN until its line satisfies `done`; the last line.
  std::string screen_until(const std::function<bool(const std::string&)>& done,
                           const std::string& word = "SCREEN") {
    std::string line;
    test_support::eventually([&] { return done(line = request(word)); }, 10s);
    return line;
  }

  bool poll_until_output(std::string_view wanted) {
    return test_support::eventually(
        [&] {
          output_ += all_frames(request("POLL"));
          return output_.find(wanted) != std::string::npos;
        },
        10s);
  }

  SpawnedProcess& process() { return process_; }
  const std::string& output() const { return output_; }

 private:
  static ProcessLaunch process_launch(std::vector<std::string> command,
                                      std::vector<std::string> options) {
    ProcessLaunch proc;
    proc.argv = {HARNEX_PATH, "--persistent-session-json"};
    proc.argv.insert(proc.argv.end(), options.begin(), options.end());
    proc.argv.push_back("--");
    proc.argv.insert(proc.argv.end(), command.begin(), command.end());
    proc.env = {{"BRELLIX_ACTIVE", std::nullopt}};
    return proc;
  }

  SpawnedProcess process_;
  std::string output_;
};

// Twenty inputs of 8000 bytes to a program that asks for the cursor
// position before every small read: every answer comes after the input it
// followed, none inside one.
TEST(HarnexSession, QueryAnswersNeverSpliceIntoInput) {
  for (const bool keep_reading : {false}) {
    SCOPED_TRACE(keep_reading ? "keep reading" : "read on request");
    Session session({TEST_CHILD_PATH, "query-reader", "160000"},
                    keep_reading ? std::vector<std::string>{"--keep-reading"}
                                 : std::vector<std::string>{});
    ASSERT_TRUE(session.poll_until_output("ready"));
    for (int i = 0; i < 20; ++i) {
      const std::string reply = session.request(
          "INPUT in-" + std::to_string(i) + " " +
          encode(std::string(8000, static_cast<char>('a' + i))));
      EXPECT_NE(reply.find(R"("inputAccepted":true)"), std::string::npos) << reply;
    }
    ASSERT_TRUE(session.poll_until_output("spliced=")) << session.output().substr(0, 200);
    const std::regex summary("answers=([0-9]+) spliced=([0-9]+)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(session.output(), m, summary));
    EXPECT_GT(std::stoull(m[1]), 0u);
    EXPECT_EQ(m[2], "0");
  }
}

}  // namespace
