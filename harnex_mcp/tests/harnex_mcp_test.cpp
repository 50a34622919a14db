// The built harnex-mcp over real pipes, driving the built harnex: sessions
// of real programs, the end of the server with no process left behind, and
// the checks that keep an attach away from another user's socket. Tests
// that read the screen skip themselves when the harnex they run lacks the
// terminal model.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pty_harness.h"
#include "test_support.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test_support::eventually;
using test_support::ProcessLaunch;
using test_support::SpawnedProcess;

// Bounds every launch, reply read, process wait and eventually() poll in this file, so a server
// that hangs fails its test after 20 s instead of stalling the run.
constexpr auto long_wait = 20000ms;  // for what must come; never reached when all is well

// The direct children of `pid`, from /proc (Linux): those of each of its
// threads, since the server starts programs from the thread of the call.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  // Linux lists a thread's children under /proc/<pid>/task/<tid>/children, so each thread
  // directory has to be read to see every child.
  const std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = ::opendir(task_dir.c_str());
  // A process that is gone, or a system without /proc, gives an empty list rather than an error.
  if (tasks == nullptr) return out;
  while (const dirent* task = ::readdir(tasks)) {
    // Skips the "." and ".." entries, the only names here that start with a dot.
    if (task->d_name[0] == '.') continue;
    std::ifstream children(task_dir + "/" + task->d_name + "/children");
    // The children file holds whitespace-separated pids, and extraction stops at the end of the
    // file.
    for (pid_t child; children >> child;) out.push_back(child);
  }
  ::closedir(tasks);
  // Sorts the result so that callers get the same order whatever order readdir returned the
  // threads in.
  std::sort(out.begin(), out.end());
  return out;
}

bool alive(pid_t pid) {
  // Signal 0 only checks that the pid exists and may be signalled, and nothing is delivered.
  if (::kill(pid, 0) != 0) return false;
  // A zombie waiting for its parent counts as gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  // Reads the whole stat line, which is "pid (comm) state ...".
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The last ')' is searched for because the command name inside the parentheses may itself
  // contain ')'.
  const auto paren = text.rfind(')');
  // For "123 (cat) Z 1 ...", paren is 8 and text[10] is 'Z', so this gives false. A file that is
  // unreadable or too short counts as alive.
  return paren == std::string::npos || text.size() < paren + 3 || text[paren + 2] != 'Z';
}

// Runs harnex-mcp over pipes, pointed at the harnex under test by --harnex. It does the initialize
// handshake on construction and then sends numbered JSON-RPC requests, reading exactly one line as
// each reply. Tests that expect notifications or replies out of order read the process directly or
// use reply_to.
class Server {
 public:
  // BRELLIX_ACTIVE and BRELLIX_SESSION_ID are passed as std::nullopt, and no stdin text is given,
  // so every request is written later through send().
  Server()
      : process_(ProcessLaunch{{HARNEX_MCP_PATH, "--harnex", HARNEX_PATH},
                             {{"BRELLIX_ACTIVE", std::nullopt}, {"BRELLIX_SESSION_ID", std::nullopt}},
                             "",
                             long_wait}) {
    // initialize is the first request and gets id 1, and the server has to echo back the protocol
    // version asked for.
    const json reply = request("initialize", {{"protocolVersion", "2025-11-25"}, {"capabilities", json::object()},
                                              {"clientInfo", {{"name", "test"}, {"version", "1"}}}});
    EXPECT_EQ(reply["result"]["protocolVersion"], "2025-11-25");
    // A notification has no id, so no reply is read for it. It ends the handshake before any tool
    // call is sent.
    send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }

  // The server reads one message per line, hence the added newline. ASSERT_TRUE here returns only
  // from send and not from the calling test.
  void send(const std::string& line) { ASSERT_TRUE(process_.write(line + "\n")); }

  json request(const std::string& method, const json& params) {
    // Ids count up from 1 for each Server, so the first tools call after initialize has id 2.
    const int id = next_id_++;
    send(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump());
    // Assumes the next line is the reply. A progress notification or the reply to another call
    // arriving first would fail the id check below.
    const auto line = process_.read_line(long_wait);
    // On timeout the method returns null. Indexing a non-const null json by key turns it into an
    // object, so later expectations fail instead of throwing.
    if (!line) {
      ADD_FAILURE() << "no reply to " << method;
      return nullptr;
    }
    // json::parse throws on a line that is not JSON, which fails the test with an exception.
    json reply = json::parse(*line);
    EXPECT_EQ(reply["id"], id) << *line;
    return reply;
  }

  // A tool's result (the "result" member), which must hold structured content unless an error.
  json call(const std::string& tool, const json& arguments) {
    // A JSON-RPC error reply has no "result", so this yields null in that case.
    json reply = request("tools/call", {{"name", tool}, {"arguments", arguments}});
    return reply["result"];
  }
  json ok(const std::string& tool, const json& arguments) {
    json result = call(tool, arguments);
    // A missing isError is null, which is not equal to false, so a result without that flag also
    // fails here.
    EXPECT_EQ(result["isError"], false) << tool << ": " << result;
    return result["structuredContent"];
  }

  // Gives tests raw access for writes that are not whole requests, for reading interleaved
  // messages, for the pid, and for closing stdin.
  SpawnedProcess& process() { return process_; }

 private:
  SpawnedProcess process_;
  // The id of the next request, starting at 1 and incremented by request().
  int next_id_ = 1;
};

// Whether the harnex under test has the terminal model (SCREEN).
bool harnex_has_screen() {
  // Runs harnex directly on `true` in persistent-session JSON mode and feeds it SCREEN then CLOSE.
  // A harnex with the terminal model answers with a screen event. A fresh harnex is started each
  // time this is called.
  const auto r = test_support::run_process(
      ProcessLaunch{{HARNEX_PATH, "--persistent-session-json", "--", "true"}, {{"BRELLIX_ACTIVE", std::nullopt}},
                  "SCREEN\nCLOSE\n", long_wait});
  // Matches the event as raw text in the output, so the exact JSON layout harnex prints has to
  // stay as it is.
  return r.out.find("\"event\":\"screen\"") != std::string::npos;
}

// Expands to a bare if statement with no braces, so it is meant to be the first statement of a
// test body. GTEST_SKIP then returns from the test.
#define SKIP_WITHOUT_SCREEN() \
  if (!harnex_has_screen()) GTEST_SKIP() << "this harnex has no terminal model (SCREEN)"

// Gathers raw output from repeated terminal_output calls until `text` has appeared. Each call's
// output is appended, so text split across two reads is still found. Everything read so far is
// returned, including what came after the match.
std::string output_until(Server& server, const std::string& session, const std::string& text) {
  std::string seen;
  EXPECT_TRUE(eventually(
      [&] {
        seen += server.ok("terminal_output", {{"session", session}, {"raw", true}})["output"].get<std::string>();
        return seen.find(text) != std::string::npos;
      },
      long_wait))
      << seen;
  return seen;
}

// terminal_list without the visible launches, which other programs on this
// machine may have running meanwhile.
json sessions_listed(Server& server) {
  // The "visible" member is dropped so that the comparisons below see only this server's own
  // sessions.
  json listed = server.ok("terminal_list", json::object());
  listed.erase("visible");
  return listed;
}

TEST(HarnexMcp, TypesIntoAHiddenTerminalAndReadsItsOutput) {
  Server server;
  // The first session a server starts is named t1, and the given size is echoed back.
  const json started = server.ok("terminal_start", {{"argv", {"sh"}}, {"columns", 100}, {"rows", 30}});
  EXPECT_EQ(started, json::parse(R"({"session":"t1","kind":"hidden","state":"running","columns":100,"rows":30})"));
  // typed_bytes counts the text as sent: "echo $((6*7)); stty size" is 24 bytes, plus the newline
  // makes 25.
  EXPECT_EQ(server.ok("terminal_type", {{"session", "t1"}, {"text", "echo $((6*7)); stty size\n"}}),
            json::parse(R"({"session":"t1","state":"running","typed_bytes":25})"));
  // stty size prints "rows columns", so "30 100" shows that the size given at start reached the
  // program's terminal.
  const std::string seen = output_until(server, "t1", "30 100");
  // The terminal turns the shell's \n into \r\n, so the arithmetic result ends in a CR LF pair.
  EXPECT_NE(seen.find("42\r\n"), std::string::npos) << seen;
  EXPECT_EQ(server.ok("terminal_resize", {{"session", "t1"}, {"columns", 90}, {"rows", 20}}),
            json::parse(R"({"session":"t1","state":"running","columns":90,"rows":20})"));
  // Asks again after the resize. The next wait expects "20 90", that is rows then columns.
  server.ok("terminal_type", {{"session", "t1"}, {"text", "stty size\n"}});
  output_until(server, "t1", "20 90");
  EXPECT_EQ(sessions_listed(server),
            json::parse(R"({"sessions":[{"session":"t1","kind":"hidden","state":"running","columns":90,"rows":20}]})"));
  // Closing a hidden session ends its program, hence ended true.
  EXPECT_EQ(server.ok("terminal_close", {{"session", "t1"}}), json::parse(R"({"session":"t1","ended":true})"));
  // A closed name is not reopened. Calls on it are tool errors with the message below.
  const json again = server.call("terminal_type", {{"session", "t1"}, {"text", "x"}});
  EXPECT_EQ(again["isError"], true);
  EXPECT_EQ(again["content"][0]["text"], "no open session named \"t1\" (closed, or never started)");
  EXPECT_EQ(sessions_listed(server), json::parse(R"({"sessions":[]})"));
}

TEST(HarnexMcp, OutputIsBoundedAndSaysWhatWasCut) {
  Server server;
  // Prints 150000 'x' bytes with no line break, then a newline and END. That is far more than one
  // read may return.
  server.ok("terminal_start", {{"argv", {"sh", "-c", "head -c 150000 /dev/zero | tr '\\0' x; echo; echo END"}}});
  std::string seen;
  std::uint64_t dropped = 0;
  // The loop only stops once END has been read, so every later byte has been either shown or
  // counted by then.
  ASSERT_TRUE(eventually(
      [&] {
        const json out = server.ok("terminal_output", {{"session", "t1"}, {"raw", true}});
        // No single read returns more than 64 KiB (65536 bytes), however much output is waiting.
        EXPECT_LE(out["output"].get<std::string>().size(), 65536U);
        // Each read reports how many bytes were cut since the previous read, so the counts add up
        // over the loop.
        dropped += out["dropped_bytes"].get<std::uint64_t>();
        seen += out["output"].get<std::string>();
        return seen.find("END") != std::string::npos;
      },
      long_wait));
  // Every byte is either shown or counted: 150000 x, and the two lines' ends.
  std::size_t shown_x = 0;
  for (const char c : seen) shown_x += c == 'x';
  // Only the 'x' bytes are counted on the shown side. For example, 65536 x shown and 84464 cut add
  // up to 150000, and one lost or double-counted byte breaks the sum.
  EXPECT_EQ(shown_x + dropped, 150000U);
}

TEST(HarnexMcp, EndOfInputEndsEverySessionAndItsPrograms) {
  Server server;
  server.ok("terminal_start", {{"argv", {"cat"}}});
  // The second session runs the test child with ignore-hup and 600000, and its end is awaited
  // below like the others.
  server.ok("terminal_start", {{"argv", {TEST_CHILD_PATH, "ignore-hup", "600000"}}});
  // Each session is one harnex started directly by the server, so two sessions give exactly two
  // children.
  std::vector<pid_t> processes = children_of(server.process().pid());
  ASSERT_EQ(processes.size(), 2U);
  // Iterates over a copy, because `processes` grows inside the loop.
  for (const pid_t harnex : std::vector<pid_t>(processes)) {
    // harnex may not have started its program yet, so this waits until it has exactly one child.
    ASSERT_TRUE(eventually([&] { return children_of(harnex).size() == 1; }, long_wait));
    processes.push_back(children_of(harnex).front());
  }
  // Closing stdin is the end of input, which has to end the server, every session and every
  // program.
  server.process().close_stdin();
  EXPECT_EQ(server.process().wait(long_wait), 0);
  // A zombie counts as gone in alive(), so each of the four processes must have been reaped or
  // have exited.
  for (const pid_t pid : processes) {
    EXPECT_TRUE(eventually([&] { return !alive(pid); }, long_wait)) << pid;
  }
  // A clean shutdown writes nothing to stderr.
  EXPECT_EQ(server.process().read_stderr(1000ms), "");
}

TEST(HarnexMcp, EndOfInputInTheMiddleOfAWaitEndsTheServer) {
  SKIP_WITHOUT_SCREEN();
  Server server;
  server.ok("terminal_start", {{"argv", {"cat"}}});
  // The server's only child here is the harnex running t1.
  const pid_t harnex = children_of(server.process().pid()).at(0);
  // The timeout of 55000 ms is longer than long_wait, so a server that exits within long_wait did
  // not wait for the call to time out.
  server.send(R"({"jsonrpc":"2.0","id":99,"method":"tools/call","params":{"name":"terminal_wait","arguments":{"session":"t1","pattern":"never","timeout_ms":55000}}})");
  // The end of input arrives while the wait call is still running.
  server.process().close_stdin();
  EXPECT_EQ(server.process().wait(long_wait), 0);
  // The harnex of the open session has to be gone once the server has exited.
  EXPECT_TRUE(eventually([&] { return !alive(harnex); }, long_wait));
}

// The most memory a server may hold, whatever a client sends: the queue's
// 16 MiB, one message being read (4 MiB), and the program itself.
constexpr std::uint64_t max_server_kib = 48U << 10;

// The most memory the process has held, from /proc (Linux).
std::uint64_t peak_kib(pid_t pid) {
  // VmHWM in /proc/<pid>/status is the peak resident set size, given in kB.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  // Reads whitespace-separated tokens until the "VmHWM:" key, then reads the number after it.
  for (std::string key; status >> key;) {
    std::uint64_t value = 0;
    if (key == "VmHWM:" && status >> value) return value;
  }
  // Without the key, 0 is returned, which passes any bound.
  return 0;
}

TEST(HarnexMcpHostileClient, EmptyLinesDuringAWaitStayWithinTheBound) {
  Server server;
  server.ok("terminal_start", {{"argv", {"cat"}}});
  // A wait of 3000 ms is kept running while the flood below is read in.
  server.send(R"({"jsonrpc":"2.0","id":"w","method":"tools/call","params":{"name":"terminal_wait","arguments":{"session":"t1","pattern":"never","timeout_ms":3000}}})");
  // 1 MiB of newlines, written 64 times, makes 64 MiB. That is four times the queue's 16 MiB, so
  // the server's memory only stays bounded if the empty lines are not kept.
  const std::string newlines(1U << 20, '\n');
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(server.process().write(newlines));
  // A ping after the flood shows that the server is still reading and answering.
  server.send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
  std::vector<json> replies;
  // The wait's timeout and the ping may be answered in either order, so two replies are read
  // before checking which ids came.
  while (replies.size() < 2) {
    const auto line = server.process().read_line(long_wait);
    ASSERT_TRUE(line);
    replies.push_back(json::parse(*line));
  }
  // The peak is read after both replies, once all 64 MiB have gone through the server.
  EXPECT_LE(peak_kib(server.process().pid()), max_server_kib);
  std::vector<json> ids;
  for (const auto& reply : replies) ids.push_back(reply["id"]);
  EXPECT_NE(std::find(ids.begin(), ids.end(), "p"), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), "w"), ids.end());
}

TEST(HarnexMcpHostileClient, DeepNestingIsRefusedAndTheServerGoesOn) {
  Server server;
  server.ok("terminal_start", {{"argv", {"cat"}}});
  // 200000 nested arrays, far past the 64-level limit that the error message states.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  struct Case {
    const char* name;
    std::string line;
  };
  // Covers deep nesting inside a tool's arguments, inside the id of a batch element, and as a bare
  // object with no request around it.
  const std::vector<Case> cases = {
      {"in arguments",
       R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"terminal_list","arguments":{"x":)" + deep +
           "}}}"},
      {"in a batch's id", R"([{"jsonrpc":"2.0","id":)" + deep + R"(,"method":"initialize","params":{}}])"},
      {"objects", std::string(100000, '{') + std::string(100000, '}')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.send(c.line);
    const auto line = server.process().read_line(long_wait);
    ASSERT_TRUE(line);
    // Every case gets the same Invalid Request error with a null id, because the id is not taken
    // from a message that was refused.
    EXPECT_EQ(json::parse(*line),
              json::parse(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: arrays and objects nested deeper than 64 levels"}})"));
  }
  // The session started before the floods is still listed, so the server kept its state through
  // the refusals.
  EXPECT_EQ(server.ok("terminal_list", json::object())["sessions"].size(), 1U);
}

TEST(HarnexMcp, StartsHiddenTerminalsFromInsideAVisibleLaunch) {
  // What a shell in a visible launch hands the programs it starts.
  SpawnedProcess process(ProcessLaunch{{HARNEX_MCP_PATH, "--harnex", HARNEX_PATH},
                                       {{"BRELLIX_ACTIVE", "1"},
                                        {"BRELLIX_VISIBLE_CONTROL", "1"},
                                        {"BRELLIX_VISIBLE_SESSION_ID", "lcs_mcp_outer_" + std::to_string(::getpid())}},
                                       "",
                                       long_wait});
  // Sends one request and takes the next line as its reply without checking the id. A timeout
  // gives an empty json, which the checks below then fail on.
  const auto ask = [&](int id, const std::string& method, const json& params) {
    EXPECT_TRUE(process.write(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n"));
    const auto line = process.read_line(long_wait);
    return line ? json::parse(*line) : json();
  };
  // Only the initialize request is sent, with no initialized notification, and the later ids skip
  // 2.
  ask(1, "initialize", {{"protocolVersion", "2025-11-25"}});
  // bash --norc keeps start-up files from changing the environment that is echoed below.
  const json start = ask(3, "tools/call", {{"name", "terminal_start"}, {"arguments", {{"argv", {"bash", "--norc"}}}}});
  ASSERT_EQ(start["result"]["isError"], false) << start;
  ask(4, "tools/call",
      {{"name", "terminal_type"},
       {"arguments", {{"session", "t1"}, {"text", "echo \"c=${BRELLIX_VISIBLE_CONTROL-none} i=${BRELLIX_VISIBLE_SESSION_ID-none}\"\r"}}}});
  const json seen = ask(5, "tools/call",
                        {{"name", "terminal_wait"},
                         {"arguments", {{"session", "t1"}, {"pattern", "^c=.* i=.*$"}, {"timeout_ms", 20000}}}});
  // A reference into `seen`, so it stays valid as long as `seen` does.
  const json& screen = seen["result"]["structuredContent"];
  ASSERT_EQ(screen["reason"], "matched") << seen;
  // Both visible-launch variables were set for the server, but the program in the hidden terminal
  // must not receive them, or it would be taken for the visible launch.
  EXPECT_EQ(screen["lines"][screen["matched_row"].get<std::size_t>()], "c=none i=none");
  process.close_stdin();
  EXPECT_EQ(process.wait(long_wait), 0);
}

// --- Calls at once, cancelled, and told of progress -------------------------

std::string tool_call(const json& id, const std::string& tool, const json& arguments, const json& meta = nullptr) {
  // _meta is added only when one is given, which is how the progress tests pass a progressToken.
  json params = {{"name", tool}, {"arguments", arguments}};
  if (!meta.is_null()) params["_meta"] = meta;
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", params}}.dump();
}

std::string cancel_line(const json& id) {
  // A cancel is a notification with no id of its own, so nothing answers it. It names the call it
  // cancels by requestId.
  return json{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", id}}}}.dump();
}

// Reads messages until one answers `id`; the others read on the way are kept in `seen`.
json reply_to(Server& server, const json& id, std::vector<json>& seen) {
  // Messages are kept in the order they were read, including notifications, which have no "id"
  // member.
  for (;;) {
    const auto line = server.process().read_line(long_wait);
    // Returns null on timeout, so indexing the result fails the later expectations instead of
    // throwing.
    if (!line) {
      ADD_FAILURE() << "no reply to " << id;
      return nullptr;
    }
    json message = json::parse(*line);
    // contains() is checked first because notifications carry no id.
    if (message.contains("id") && message["id"] == id) return message;
    seen.push_back(std::move(message));
  }
}

TEST(HarnexMcpCalls, ACancelledWaitEndsWithoutAResultAndItsSessionGoesOn) {
  SKIP_WITHOUT_SCREEN();
  Server server;
  server.ok("terminal_start", {{"argv", {"cat"}}});
  // The id "w" is a string. The 55000 ms timeout outlasts the test, so this call ends only by the
  // cancel.
  server.send(tool_call("w", "terminal_wait", {{"session", "t1"}, {"pattern", "never"}, {"timeout_ms", 55000}}));
  // A read of the same session and a ping are answered while the wait runs.
  server.send(tool_call("s", "terminal_screen", {{"session", "t1"}}));
  std::vector<json> seen;
  EXPECT_EQ(reply_to(server, "s", seen)["result"]["isError"], false);
  server.send(cancel_line("w"));
  server.send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
  // The ping is answered after the cancel was read, so by now the cancel has been handled.
  EXPECT_EQ(reply_to(server, "p", seen)["result"], json::object());
  // The session serves input and a wait at once after the cancel.
  server.send(tool_call("t", "terminal_type",
                        {{"session", "t1"}, {"text", "after\r"}, {"pattern", "^after$"}, {"timeout_ms", 20000}}));
  const json typed = reply_to(server, "t", seen);
  EXPECT_EQ(typed["result"]["structuredContent"]["reason"], "matched") << typed;
  // Cancels of a finished call, of an unknown one and a malformed one change nothing.
  server.send(cancel_line("t"));
  server.send(cancel_line(12345));
  server.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":{"x":1}}})");
  server.send(R"({"jsonrpc":"2.0","id":"p2","method":"ping"})");
  EXPECT_EQ(reply_to(server, "p2", seen)["result"], json::object());
  // Checks everything read up to the last ping, which includes any late reply to the cancelled
  // wait.
  for (const auto& message : seen) EXPECT_NE(message["id"], "w") << "the cancelled wait was answered: " << message;
}

TEST(HarnexMcpCalls, ACancelRacingTheWaitsEndGetsAtMostOneAnswer) {
  SKIP_WITHOUT_SCREEN();
  Server server;
  server.ok("terminal_start", {{"argv", {"cat"}}});
  std::vector<json> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string id = "r" + std::to_string(i);
    // Timeouts from 1 to 5 ms (1 + i % 5, so i = 7 gives 3 ms) make each wait end at about the
    // moment its cancel arrives.
    server.send(tool_call(id, "terminal_wait", {{"session", "t1"}, {"pattern", "never"}, {"timeout_ms", 1 + i % 5}}));
    server.send(cancel_line(id));
  }
  // The ping and the screen read act as a barrier: any answer to an r-call arrives before their
  // replies and is then in `seen`.
  server.send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
  reply_to(server, "p", seen);
  server.send(tool_call("s", "terminal_screen", {{"session", "t1"}}));
  reply_to(server, "s", seen);
  std::map<std::string, int> answers;
  for (const auto& message : seen) {
    // All ids are strings here. The replies to "p" and "s" are returned by reply_to and not
    // stored, so only r-ids are counted.
    if (message.contains("id")) ++answers[message["id"].get<std::string>()];
  }
  // An id that was never answered does not appear in the map. Only ids answered twice or more
  // fail.
  for (const auto& [id, count] : answers) EXPECT_EQ(count, 1) << id;
}

TEST(HarnexMcpCalls, AWaitOnASessionClosedMeanwhileSaysSo) {
  SKIP_WITHOUT_SCREEN();
  Server server;
  server.ok("terminal_start", {{"argv", {"cat"}}});
  // until_exit on cat, which does not exit by itself, so only the close can end this wait.
  server.send(tool_call("w", "terminal_wait", {{"session", "t1"}, {"until_exit", true}, {"timeout_ms", 55000}}));
  server.send(tool_call("c", "terminal_close", {{"session", "t1"}}));
  std::vector<json> seen;
  EXPECT_EQ(reply_to(server, "c", seen)["result"]["structuredContent"]["ended"], true);
  // The wait's error may be read before the close's reply, and then reply_to has put it in `seen`.
  const auto early = std::find_if(seen.begin(), seen.end(), [](const json& m) { return m["id"] == "w"; });
  const json waited = early != seen.end() ? *early : reply_to(server, "w", seen);
  EXPECT_EQ(waited["result"]["isError"], true);
  // Both calls run at once: the close may also come before the wait took
  // the session, which the wait then says instead.
  const std::string text = waited["result"]["content"][0]["text"];
  // The first message is for a close that came during the wait. The other two are for a close that
  // came before the wait took the session.
  EXPECT_TRUE(text == "t1: the session was closed by terminal_close while this call waited" ||
              text == "no open session named \"t1\" (closed by terminal_close meanwhile)" ||
              text == "no open session named \"t1\" (closed, or never started)")
      << text;
}

TEST(HarnexMcpCalls, ProgressCarriesTheTokenAsGiven) {
  SKIP_WITHOUT_SCREEN();
  Server server;
  // The program exits after 6 seconds, long enough for one progress message to go out before the
  // wait ends.
  server.ok("terminal_start", {{"argv", {"sh", "-c", "sleep 6"}}});
  // The token is any JSON value. An object holding an array with null checks that it is passed
  // back exactly as given.
  const json token = {{"any", {1, "json", nullptr}}};
  server.send(tool_call("w", "terminal_wait", {{"session", "t1"}, {"until_exit", true}, {"timeout_ms", 20000}},
                        {{"progressToken", token}}));
  std::vector<json> seen;
  const json waited = reply_to(server, "w", seen);
  EXPECT_EQ(waited["result"]["structuredContent"]["reason"], "exited");
  ASSERT_FALSE(seen.empty());
  // The first message before the reply is progress 1, with the wait's kind and the seconds waited
  // so far (5 s).
  EXPECT_EQ(seen.front(), json::parse(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":{"any":[1,"json",null]},"progress":1,"message":"waiting for the program to exit, 5 s"}})"));
}

TEST(HarnexMcpCalls, ThirtyTwoWaitsAtOnceThenTheEndOfInputLeavesNothing) {
  SKIP_WITHOUT_SCREEN();
  Server server;
  // Sessions t1 to t32 are started, which reaches the server's limit.
  for (int i = 0; i < 32; ++i) server.ok("terminal_start", {{"argv", {"cat"}}});
  // The 33rd start is refused with the count in the message, and no process is started for it.
  EXPECT_EQ(server.call("terminal_start", {{"argv", {"cat"}}})["content"][0]["text"],
            "too many open sessions (32); close one first");
  std::vector<pid_t> processes = children_of(server.process().pid());
  // Each of the 32 sessions is one harnex child of the server.
  ASSERT_EQ(processes.size(), 32U);
  for (const pid_t harnex : std::vector<pid_t>(processes)) {
    for (const pid_t child : children_of(harnex)) processes.push_back(child);
  }
  // Numeric ids 1 to 32 keep 32 waits running at once, one on each session.
  for (int i = 1; i <= 32; ++i) {
    server.send(tool_call(i, "terminal_wait",
                          {{"session", "t" + std::to_string(i)}, {"pattern", "never"}, {"timeout_ms", 55000}}));
  }
  // A call on a session already in a wait, and a reused id, are still answered.
  server.send(tool_call(7, "terminal_list", json::object()));
  // Typing into t5 while its own wait runs is answered without waiting for that wait to end.
  server.send(tool_call("k", "terminal_type", {{"session", "t5"}, {"text", "typed during a wait\r"}}));
  std::vector<json> seen;
  const json reused = reply_to(server, 7, seen);
  EXPECT_EQ(reused["error"]["code"], -32600) << reused;
  EXPECT_EQ(reply_to(server, "k", seen)["result"]["isError"], false);
  server.process().close_stdin();
  EXPECT_EQ(server.process().wait(long_wait), 0);
  // Every harnex and every program seen earlier must be gone after the end of input.
  for (const pid_t pid : processes) EXPECT_TRUE(eventually([&] { return !alive(pid); }, long_wait)) << pid;
}

TEST(HarnexMcp, WaitsForTheScreenAndSaysWhy) {
  SKIP_WITHOUT_SCREEN();
  Server server;
  // bash without start-up files, on a 60 by 10 screen.
  server.ok("terminal_start", {{"argv", {"bash", "--norc", "--noprofile"}}, {"columns", 60}, {"rows", 10}});
  server.ok("terminal_type", {{"session", "t1"}, {"text", "echo $((6*7))\r"}});
  // A pattern is a regular expression matched line by line, so ^42$ matches the result line and
  // not the echoed command.
  json matched = server.ok("terminal_wait", {{"session", "t1"}, {"pattern", "^42$"}, {"timeout_ms", 20000}});
  EXPECT_EQ(matched["reason"], "matched");
  // matched_row indexes into `lines`, which holds one string per screen row.
  EXPECT_EQ(matched["lines"][matched["matched_row"].get<std::size_t>()], "42");
  EXPECT_EQ(matched["columns"], 60);
  EXPECT_EQ(matched["rows"], 10);
  EXPECT_EQ(matched["lines"].size(), 10U);

  // Nothing matches within 300 ms, so the reason is timeout and no matched_row is given.
  const json timed_out = server.ok("terminal_wait", {{"session", "t1"}, {"pattern", "^never$"}, {"timeout_ms", 300}});
  EXPECT_EQ(timed_out["reason"], "timeout");
  EXPECT_FALSE(timed_out.contains("matched_row"));

  // quiet_ms alone waits until the screen has not changed for that long.
  const json settled = server.ok("terminal_wait", {{"session", "t1"}, {"quiet_ms", 100}});
  EXPECT_EQ(settled["reason"], "settled");

  server.ok("terminal_type", {{"session", "t1"}, {"text", "exit 3\r"}});
  // The shell's exit ends the wait with reason exited, and the state is no longer running.
  const json exited = server.ok("terminal_wait", {{"session", "t1"}, {"until_exit", true}, {"timeout_ms", 20000}});
  EXPECT_EQ(exited["reason"], "exited");
  EXPECT_NE(exited["state"], "running");

  // A pattern that is not a valid regular expression is a tool error.
  const json bad = server.call("terminal_wait", {{"session", "t1"}, {"pattern", "(unclosed"}});
  EXPECT_EQ(bad["isError"], true);
  // Giving a pattern and quiet_ms together is refused as a tool error.
  const json two = server.call("terminal_wait", {{"session", "t1"}, {"pattern", "x"}, {"quiet_ms", 5}});
  EXPECT_EQ(two["isError"], true);
}

TEST(HarnexMcp, KeysDriveAFullScreenProgram) {
  SKIP_WITHOUT_SCREEN();
  Server server;
  // less shows 200 numbered lines on a 40 by 10 screen, so the first page holds 1 to 9 above its
  // prompt line.
  server.ok("terminal_start", {{"argv", {"sh", "-c", "seq 1 200 | less"}}, {"columns", 40}, {"rows", 10}});
  json shown = server.ok("terminal_wait", {{"session", "t1"}, {"pattern", "^9$"}, {"timeout_ms", 20000}});
  // less switches to the alternate screen, which the result reports.
  EXPECT_EQ(shown["alternate_screen"], true);
  EXPECT_EQ(shown["lines"][0], "1");
  server.ok("terminal_keys", {{"session", "t1"}, {"keys", {"Down", "Down", "Space"}}});
  shown = server.ok("terminal_wait", {{"session", "t1"}, {"pattern", "^12$"}, {"timeout_ms", 20000}});
  EXPECT_EQ(shown["reason"], "matched");
  // A key name with an unknown modifier is refused as a tool error.
  const json refused = server.call("terminal_keys", {{"session", "t1"}, {"keys", {"Hyper+Q"}}});
  EXPECT_EQ(refused["isError"], true);
  // q quits less, which ends the sh -c, so the wait that follows sees the exit.
  server.ok("terminal_keys", {{"session", "t1"}, {"keys", {"q"}}});
  EXPECT_EQ(server.ok("terminal_wait", {{"session", "t1"}, {"until_exit", true}, {"timeout_ms", 20000}})["reason"],
            "exited");
}

// --- Attaching to a visible launch -------------------------------------------

std::string unique_id(const char* tag) {
  // The counter makes ids differ within one run, and the pid makes them differ between runs at
  // once, for example lcs_mcp_plain_4321_0.
  static std::atomic<int> counter{0};
  return std::string("lcs_mcp_") + tag + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

// The path under /tmp where a visible launch with this session id listens.
std::string socket_path(const std::string& id) { return "/tmp/brellix-visible-" + id + ".sock"; }

// A listening socket bound at `path` (removed again on destruction).
class Listener {
 public:
  // A leftover file at the path would make bind fail, so it is removed first.
  explicit Listener(const std::string& path) : path_(path) {
    ::unlink(path.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sockaddr_un was zero-initialized and at most size-1 bytes are copied, so the path stays
    // NUL-terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A backlog of 4 queues connections that are never accepted, so connected() can see them.
    EXPECT_EQ(::listen(fd_, 4), 0);
  }
  ~Listener() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // The listening descriptor itself.
  int fd() const { return fd_; }
  // Whether anyone connected (without blocking).
  bool connected() {
    // A listening socket polls readable when a connection is waiting. A timeout of 0 makes this a
    // check only.
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST(HarnexMcpAttach, RefusesSocketsThatAreNotTheUsersOwn) {
  Server server;
  // Attaches to `id`, requires an error result, and returns its text so each case can look for its
  // reason word.
  const auto refused = [&](const std::string& id) {
    const json result = server.call("terminal_attach", {{"session_id", id}});
    EXPECT_EQ(result["isError"], true) << result;
    return result["content"][0]["text"].get<std::string>();
  };
  // No file at the path gives no_socket.
  EXPECT_NE(refused("lcs_mcp_absent_nothing_here").find("no_socket"), std::string::npos);

  const std::string plain = unique_id("plain");
  { std::ofstream(socket_path(plain)) << "not a socket"; }
  // A regular file at the path gives not_a_socket.
  EXPECT_NE(refused(plain).find("not_a_socket"), std::string::npos);
  ::unlink(socket_path(plain).c_str());

  const std::string target = unique_id("target");
  const std::string link = unique_id("link");
  {
    Listener listener(socket_path(target));
    ASSERT_EQ(::symlink(socket_path(target).c_str(), socket_path(link).c_str()), 0);
    // A symbolic link to a live socket is refused, and the listener below shows that no connection
    // was made through it.
    EXPECT_NE(refused(link).find("symbolic_link"), std::string::npos);
    ::unlink(socket_path(link).c_str());
    EXPECT_FALSE(listener.connected());
  }

  // The Listener's destructor unlinks its socket, leaving this id with no file.
  const std::string stale = unique_id("stale");
  { Listener gone(socket_path(stale)); }
  {
    // A socket file with nobody listening behind it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path(stale).c_str(), sizeof address.sun_path - 1);
    // Binding without listen leaves a socket file whose connects are refused, like a launch that
    // has ended.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    EXPECT_NE(refused(stale).find("ended"), std::string::npos);
    ::unlink(socket_path(stale).c_str());
  }

  // Without root, chown and setuid would fail, so the test passes with only the checks above.
  if (::geteuid() != 0) return;  // the rest needs to give files and processes to another user
  constexpr uid_t other = 65534;  // nobody

  // Another user's socket file: nothing connects to it.
  const std::string foreign = unique_id("foreign");
  {
    // The socket file goes to another user and 0777 lets anyone connect, so only the ownership
    // check can refuse it.
    Listener listener(socket_path(foreign));
    ASSERT_EQ(::chown(socket_path(foreign).c_str(), other, other), 0);
    ASSERT_EQ(::chmod(socket_path(foreign).c_str(), 0777), 0);
    EXPECT_NE(refused(foreign).find("foreign_owner"), std::string::npos);
    // Refused before connecting: the listener has no waiting connection.
    EXPECT_FALSE(listener.connected());
  }

  // Our own file, but the process behind it runs as another user: it is
  // connected to (the kernel says who listens only then) but sent nothing.
  const std::string peer = unique_id("peer");
  // The child writes to this pipe once it listens, so the attach is not tried too early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // setgid comes before setuid because after dropping to another uid the process may no longer
    // change its gid.
    if (::setgid(other) != 0 || ::setuid(other) != 0) ::_exit(1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path(peer).c_str(), sizeof address.sun_path - 1);
    // Bound by the other user, so both the file and the listening process belong to them until the
    // chown below.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) ::_exit(2);
    (void)!::write(ready[1], "r", 1);
    // Accepts the one connection the controller makes to learn who is listening.
    const int conn = ::accept(fd, nullptr, nullptr);
    char byte;
    // What the controller sent before it hung up: nothing, as it must.
    const ssize_t n = ::read(conn, &byte, 1);
    ::_exit(n == 0 ? 0 : 3);
  }
  ::close(ready[1]);
  char byte;
  // Blocks until the child is listening.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  // The file now belongs to root, this test's user, so only the listener's peer user can cause the
  // refusal.
  ASSERT_EQ(::chown(socket_path(peer).c_str(), 0, 0), 0);
  EXPECT_NE(refused(peer).find("foreign_peer"), std::string::npos);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child's exit code says whether the controller sent it anything.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::unlink(socket_path(peer).c_str());
}

TEST(HarnexMcpAttach, WorksInThePersonsTerminalAndOnlyDetaches) {
  const std::string id = unique_id("visible");
  // harnex runs sh in a pseudo-terminal of 80 by 24 as a person's visible launch with this session
  // id.
  test_support::PtyProgram person({{HARNEX_PATH, "--", "sh"},
                                   {{"BRELLIX_VISIBLE_CONTROL", "1"},
                                    {"BRELLIX_VISIBLE_SESSION_ID", id},
                                    {"BRELLIX_ACTIVE", std::nullopt}},
                                   80,
                                   24});
  ASSERT_TRUE(person.started());
  struct stat st {};
  // The launch creates its socket some time after starting, and the attach needs it to exist.
  ASSERT_TRUE(eventually([&] { return ::lstat(socket_path(id).c_str(), &st) == 0; }, long_wait));
  Server server;
  // An attached session has no size of its own in the result, unlike a hidden one.
  EXPECT_EQ(server.ok("terminal_attach", {{"session_id", id}}),
            json::parse(R"({"session":"t1","kind":"attached","state":"running"})"));
  server.ok("terminal_type", {{"session", "t1"}, {"text", "echo agent-$((40+2))\n"}});
  // The agent's typing shows in the person's terminal as well as in the agent's output.
  EXPECT_TRUE(person.wait_for_output("agent-42", long_wait));
  output_until(server, "t1", "agent-42");
  // Closing an attached session only detaches it, so ended is false and the person's shell keeps
  // running.
  EXPECT_EQ(server.ok("terminal_close", {{"session", "t1"}}), json::parse(R"({"session":"t1","ended":false})"));
  // The person's session goes on.
  ASSERT_TRUE(person.type("echo person-$((1+1))\n"));
  EXPECT_TRUE(person.wait_for_output("person-2", long_wait));
  // A second attach gets the next name, t2, because t1 is not reused.
  server.ok("terminal_attach", {{"session_id", id}});
  // end_session true ends the person's session as well, so their harnex exits.
  EXPECT_EQ(server.ok("terminal_close", {{"session", "t2"}, {"end_session", true}}),
            json::parse(R"({"session":"t2","ended":true})"));
  EXPECT_EQ(person.wait(long_wait), 0);
  ::unlink(socket_path(id).c_str());
}

// --- Recordings -------------------------------------------------------------

// A directory of the test's own, removed with what it holds.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/harnex-mcp-record-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Removes the whole tree, ignoring the result, even when a test left files or mounts in it.
  ~TempDir() { static_cast<void>(test_support::run_process({{"rm", "-rf", path_}, {}, "", long_wait})); }
  // Joins a name onto the directory path, as in dir / "session.cast".
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

std::string file_text(const std::string& path) {
  // Binary mode keeps the bytes exactly as written.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The recording's lines as JSON: the header, then the events.
std::vector<json> cast_lines(const std::string& path) {
  std::vector<json> lines;
  std::istringstream in(file_text(path));
  // allow_exceptions false turns a line that is not JSON into a discarded value instead of
  // throwing, so the checks on it fail instead.
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line, nullptr, false));
  return lines;
}

std::string error_text(const json& result) {
  // Fails the test unless the result is a tool error, then returns the error's text.
  EXPECT_EQ(result["isError"], true) << result;
  return result["content"][0]["text"].get<std::string>();
}

// A recorded session: the file is asciicast v2 (a header with the size,
// then [time, kind, data] events in time order) holding what the program
// printed and the marker the agent set between two commands; bad labels
// are refused before harnex sees them, and nothing else is written.
TEST(HarnexMcpRecording, RecordsTheSessionWithTheAgentsMarker) {
  // The marker and the screen waits need the terminal model, so the test skips without it.
  SKIP_WITHOUT_SCREEN();
  TempDir dir;
  const std::string file = dir / "session.cast";
  Server server;
  // The start result says the session records and that input is not recorded unless asked for.
  EXPECT_EQ(server.ok("terminal_start", {{"argv", {"sh"}}, {"columns", 70}, {"rows", 20}, {"record", file}}),
            json::parse(R"({"session":"t1","kind":"hidden","state":"running","columns":70,"rows":20,)"
                        R"("recording":true,"record_input":false})"));
  // A pattern on terminal_type waits for the output, so the echo is in the file before the marker
  // is set.
  server.ok("terminal_type", {{"session", "t1"}, {"text", "echo before-$((40+2))\n"}, {"pattern", "before-42"}});
  EXPECT_EQ(server.ok("terminal_mark", {{"session", "t1"}, {"label", "tests-started_1"}}),
            json::parse(R"({"session":"t1","state":"running","label":"tests-started_1","marked":true})"));
  // Each label breaks one rule: empty, a space, a newline that would begin a second line for
  // harnex, 65 bytes (one over 64), and bytes outside ASCII.
  const struct {
    const char* name;
    json label;
  } bad_labels[] = {{"empty", ""},
                    {"space", "two words"},
                    {"second request", "x\nCLOSE"},
                    {"65 bytes", std::string(65, 'a')},
                    {"not ASCII", "caf\xc3\xa9"}};
  for (const auto& c : bad_labels) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(server.call("terminal_mark", {{"session", "t1"}, {"label", c.label}})),
              "bad_marker_label: a label is 1 to 64 letters, digits, - and _ (no spaces); no marker was set");
  }
  server.ok("terminal_type", {{"session", "t1"}, {"text", "echo after-$((6*7))\n"}, {"pattern", "after-42"}});
  // terminal_list reports a recording in progress as "on".
  EXPECT_EQ(sessions_listed(server)["sessions"][0]["recording"], "on");
  server.ok("terminal_close", {{"session", "t1"}});

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The recording is created readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  const auto lines = cast_lines(file);
  // The header and at least two events.
  ASSERT_GE(lines.size(), 3U);
  EXPECT_EQ(lines[0]["version"], 2) << lines[0];
  EXPECT_EQ(lines[0]["width"], 70);
  EXPECT_EQ(lines[0]["height"], 20);
  std::string printed_before_mark, printed_after_mark;
  std::vector<std::string> marks;
  double last_time = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const json& event = lines[i];
    ASSERT_TRUE(event.is_array() && event.size() == 3 && event[0].is_number() && event[1].is_string() &&
                event[2].is_string())
        << event;
    // Event times must never go backwards.
    EXPECT_GE(event[0].get<double>(), last_time);
    last_time = event[0].get<double>();
    if (event[1] == "m") marks.push_back(event[2]);
    // Output before the first marker goes to one string and everything after it to the other.
    if (event[1] == "o") (marks.empty() ? printed_before_mark : printed_after_mark) += event[2].get<std::string>();
    // Input events ("i") appear only when record_input was given.
    EXPECT_NE(event[1], "i") << "no input is recorded unless asked for";
  }
  // The five bad labels set no marker, so only the good one is in the file.
  EXPECT_EQ(marks, std::vector<std::string>{"tests-started_1"});
  EXPECT_NE(printed_before_mark.find("before-42"), std::string::npos) << printed_before_mark;
  EXPECT_NE(printed_after_mark.find("after-42"), std::string::npos) << printed_after_mark;
}

// A file harnex will not create is an error result naming harnex's word,
// and nothing is started: no session, no process, the file untouched.
TEST(HarnexMcpRecording, RefusesAPathItWouldNotCreateAndStartsNothing) {
  TempDir dir;
  { std::ofstream(dir / "exists.cast") << "kept\n"; }
  // The link points to a file that does not exist, so following it would create that file.
  ASSERT_EQ(::symlink((dir / "elsewhere.cast").c_str(), (dir / "link.cast").c_str()), 0);
  // A directory whose name looks like a recording file.
  ASSERT_EQ(::mkdir((dir / "dir.cast").c_str(), 0700), 0);
  const struct {
    const char* name;
    std::string path;
    std::string error;
  } cases[] = {
      {"existing file", dir / "exists.cast",
       "record_file_exists: the file exists; a recording is only ever written to a new file"},
      {"symbolic link", dir / "link.cast", "record_file_symlink: the path is a symbolic link, which is never followed"},
      {"directory", dir / "dir.cast", "record_file_directory: the path is a directory"},
      {"missing directory", dir / "missing/x.cast", "record_no_directory: the directory it names does not exist"},
  };
  Server server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each refusal embeds harnex's own reason word and says that nothing was started.
    EXPECT_EQ(error_text(server.call("terminal_start", {{"argv", {"sh"}}, {"record", c.path}})),
              "the recording cannot be made: " + c.error + "; nothing was started");
  }
  EXPECT_EQ(file_text(dir / "exists.cast"), "kept\n");
  // The target of the link still does not exist, so the link was not followed.
  EXPECT_EQ(::access((dir / "elsewhere.cast").c_str(), F_OK), -1);
  // record_input without record is refused before anything is started.
  EXPECT_EQ(error_text(server.call("terminal_start", {{"argv", {"sh"}}, {"record_input", true}})),
            "record_input goes with record");
  EXPECT_EQ(sessions_listed(server), json::parse(R"({"sessions":[]})"));
  // harnex children are reaped after a refusal, so none of the refused starts leaves a process
  // behind.
  EXPECT_TRUE(eventually([&] { return children_of(server.process().pid()).empty(); }, long_wait));

  // A session that records nothing says so and goes on.
  server.ok("terminal_start", {{"argv", {"sh"}}});
  // Marking a session with no recording is a tool error, and the session is not affected.
  EXPECT_EQ(error_text(server.call("terminal_mark", {{"session", "t1"}, {"label", "x"}})),
            "t1: not_recording: this session records nothing (terminal_start takes record); no marker was set");
  // A session that does not record has no recording member in the list.
  EXPECT_EQ(sessions_listed(server)["sessions"][0].contains("recording"), false);
  server.ok("terminal_type", {{"session", "t1"}, {"text", "echo on\n"}, {"pattern", "^on$"}});
}

// A recording on a file system that fills up stops; terminal_mark says
// why, terminal_list shows it, and the session goes on.
TEST(HarnexMcpRecording, AFullDiskStopsTheRecordingNotTheSession) {
  SKIP_WITHOUT_SCREEN();
  TempDir dir;
  const std::string mount_point = dir / "small";
  ASSERT_EQ(::mkdir(mount_point.c_str(), 0700), 0);
  // Mounting needs privileges, so without them the test is skipped. The 64k size is what makes the
  // disk fill up.
  if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "cannot mount a tmpfs";
  {
    // Scoped so that the server and its sessions end before the unmount below.
    Server server;
    server.ok("terminal_start", {{"argv", {"sh"}}, {"record", mount_point + "/full.cast"}});
    // About 3000 lines of some 25 bytes each make about 75000 bytes, more than the 64k tmpfs
    // holds. 'fil''led' prints filled but the echoed command does not contain it, so ^filled$
    // matches only the output.
    json seen = server.ok("terminal_type", {{"session", "t1"},
                                            {"text", "i=0; while [ $i -lt 3000 ]; do echo line-$i-of-filler-text; "
                                                     "i=$((i+1)); done; echo fil''led\n"},
                                            {"pattern", "^filled$"},
                                            {"timeout_ms", 55000}});
    // A result with a screen says so, once.
    EXPECT_TRUE(eventually([&] {
      // The first result with a screen after the stop carries recording_stopped, which may already
      // be the type result. Otherwise the screen is read until it appears.
      if (seen.contains("recording_stopped")) return true;
      seen = server.ok("terminal_screen", {{"session", "t1"}});
      return false;
    }, long_wait));
    EXPECT_EQ(seen.value("recording_stopped", ""), "record_disk_full") << seen;
    // The stop is reported once: the next screen no longer carries it.
    EXPECT_FALSE(server.ok("terminal_screen", {{"session", "t1"}}).contains("recording_stopped"));
    std::string refused;
    EXPECT_TRUE(eventually(
        [&] {
          // The mark is tried again until the stop has been noticed, then it is refused with the
          // reason.
          const json result = server.call("terminal_mark", {{"session", "t1"}, {"label", "after-filling"}});
          refused = result["content"][0]["text"];
          return result["isError"] == true;
        },
        long_wait));
    EXPECT_EQ(refused,
              "t1: recording_stopped (record_disk_full: the disk is full): the recording ended there and the file "
              "keeps what was written before; no marker was set; the session goes on");
    // The list still shows the stop and its reason after the one-time report.
    const json entry = sessions_listed(server)["sessions"][0];
    EXPECT_EQ(entry["recording"], "stopped");
    EXPECT_EQ(entry["recording_stopped"], "record_disk_full");
    // The session goes on taking input and giving output after the recording stopped.
    server.ok("terminal_type", {{"session", "t1"}, {"text", "echo still-$((1+1))\n"}, {"pattern", "still-2"}});
  }
  ::umount2(mount_point.c_str(), MNT_DETACH);
}

// A person's visible launch that records takes the agent's markers too.
TEST(HarnexMcpRecording, MarksThePersonsRecordingWhenAttached) {
  TempDir dir;
  const std::string file = dir / "person.cast";
  const std::string id = unique_id("record");
  // --record makes the person's own launch write the recording that the agent then marks.
  test_support::PtyProgram person({{HARNEX_PATH, "--record", file, "--", "sh"},
                                   {{"BRELLIX_VISIBLE_CONTROL", "1"},
                                    {"BRELLIX_VISIBLE_SESSION_ID", id},
                                    {"BRELLIX_ACTIVE", std::nullopt}},
                                   80,
                                   24});
  ASSERT_TRUE(person.started());
  struct stat st {};
  // The launch creates its socket shortly after starting, and the attach needs it.
  ASSERT_TRUE(eventually([&] { return ::lstat(socket_path(id).c_str(), &st) == 0; }, long_wait));
  Server server;
  server.ok("terminal_attach", {{"session_id", id}});
  EXPECT_EQ(server.ok("terminal_mark", {{"session", "t1"}, {"label", "agent-here"}}),
            json::parse(R"({"session":"t1","state":"running","label":"agent-here","marked":true})"));
  // end_session ends the person's launch, which closes the recording before it is read.
  server.ok("terminal_close", {{"session", "t1"}, {"end_session", true}});
  EXPECT_EQ(person.wait(long_wait), 0);
  ::unlink(socket_path(id).c_str());
  const auto lines = cast_lines(file);
  // Exactly one marker with the agent's label was written to the person's file.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const json& e) { return e.is_array() && e.size() == 3 && e[1] == "m" && e[2] == "agent-here"; }),
            1);
}

// --- A person at the same terminal -----------------------------------------

// Every message the server wrote, as text: what the agent could ever read.
std::string all_text(const std::vector<json>& seen) {
  // Every message is dumped one per line, so a search covers every string the server sent.
  std::string text;
  for (const auto& message : seen) text += message.dump() + "\n";
  return text;
}

// A person's visible launch of sh, with the agent attached as t1.
struct PersonAndAgent {
  // Members are built in declaration order: id, then person (whose launch needs id), then server.
  // The server's handshake is done before the attach in the body.
  explicit PersonAndAgent(std::vector<std::string> options = {})
      : id(unique_id("person")), person(launch(id, std::move(options))) {
    EXPECT_TRUE(person.started());
    struct stat st {};
    // The socket appears some time after the launch, and the attach needs it.
    EXPECT_TRUE(eventually([&] { return ::lstat(socket_path(id).c_str(), &st) == 0; }, long_wait));
    server.ok("terminal_attach", {{"session_id", id}});
  }
  // Removes the socket file once the test is done.
  ~PersonAndAgent() { ::unlink(socket_path(id).c_str()); }

  // Puts harnex's options before "-- sh". A prompt of "$ " keeps the screen predictable.
  static test_support::PtyProgramLaunch launch(const std::string& id, std::vector<std::string> options) {
    std::vector<std::string> argv{HARNEX_PATH};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"--", "sh"});
    return {argv,
            {{"BRELLIX_VISIBLE_CONTROL", "1"}, {"BRELLIX_VISIBLE_SESSION_ID", id}, {"BRELLIX_ACTIVE", std::nullopt},
             {"PS1", "$ "}},
            80,
            24};
  }

  std::string id;
  test_support::PtyProgram person;
  Server server;
};

// The agent hands a password prompt to the person: while it waits its
// input is refused and progress goes out; the person types the password
// and gives the keyboard back with Ctrl+]; the program got it, and nothing
// the server wrote holds it.
TEST(HarnexMcpPerson, HandsAPasswordPromptToThePersonAndSeesNoneOfIt) {
  SKIP_WITHOUT_SCREEN();
  PersonAndAgent both;
  Server& server = both.server;
  // echo is turned off so the password is not shown. 'pass''word' keeps the typed command itself
  // from containing "password: ", so only the prompt matches.
  server.ok("terminal_type", {{"session", "t1"},
                              {"text", "stty -echo; printf 'pass''word: '; read pw; stty echo; echo; echo got-${#pw}-chars\n"},
                              {"pattern", "^password: $"}});
  // The hand-over waits up to 60 s and reports progress under the token "tok".
  server.send(tool_call("h", "terminal_ask_person", {{"session", "t1"}, {"timeout_ms", 60000}},
                        {{"progressToken", "tok"}}));
  std::vector<json> seen;
  // Reads messages until the first progress notification. A timeout returns true to end the loop,
  // and the EXPECT below then fails.
  ASSERT_TRUE(eventually([&] {
    const auto read = server.process().read_line(long_wait);
    if (!read) return true;
    seen.push_back(json::parse(*read));
    return seen.back()["method"] == "notifications/progress";
  }, long_wait));
  // The first progress message is sent after 5 s of waiting.
  EXPECT_EQ(seen.back(), json::parse(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"tok","progress":1,"message":"waiting for the person, 5 s"}})"));
  // While the person has the keyboard, the agent's input is refused and not typed.
  server.send(tool_call("t", "terminal_type", {{"session", "t1"}, {"text", "agent-typed\r"}}));
  EXPECT_EQ(reply_to(server, "t", seen)["result"]["content"][0]["text"],
            "t1: person_has_control: the person has the keyboard (terminal_ask_person is waiting for them to give "
            "it back), so this input was refused and not typed.");
  // Reading the screen is still allowed during the hand-over.
  server.send(tool_call("s", "terminal_screen", {{"session", "t1"}}));
  EXPECT_EQ(reply_to(server, "s", seen)["result"]["isError"], false) << "the screen is read meanwhile";
  // "hunter2-secret" is 14 bytes, which the program reports below as got-14-chars.
  ASSERT_TRUE(both.person.type("hunter2-secret\r"));
  // Ctrl+] gives the keyboard back and ends the hand-over.
  ASSERT_TRUE(both.person.type("\x1d"));
  const json handed = reply_to(server, "h", seen);
  EXPECT_EQ(handed["result"]["structuredContent"]["handover_end"], "given_back") << handed;
  EXPECT_EQ(handed["result"]["structuredContent"]["person_typed"], true);
  // rfind with a position of 0 can only match at the start, so this checks that the text begins
  // with that line.
  EXPECT_EQ(handed["result"]["content"][0]["text"].get<std::string>().rfind(
                "the person gave the keyboard back (the person typed; what, is never shown)\n", 0),
            0U);
  server.send(tool_call("w", "terminal_wait", {{"session", "t1"}, {"pattern", "^got-14-chars$"}, {"timeout_ms", 20000}}));
  EXPECT_EQ(reply_to(server, "w", seen)["result"]["structuredContent"]["reason"], "matched");

  // A cancelled hand-over gives the keyboard back at once, with no result.
  server.send(tool_call("h2", "terminal_ask_person", {{"session", "t1"}, {"timeout_ms", 3600000}}));
  server.send(cancel_line("h2"));
  int typed = 0;
  // The cancel is handled while other calls run, so typing is retried until it is accepted. Each
  // attempt has its own id, and a refused attempt types nothing.
  EXPECT_TRUE(eventually([&] {
    const std::string id = "again" + std::to_string(typed++);
    server.send(tool_call(id, "terminal_type", {{"session", "t1"}, {"text", "echo back-$((1+1))\r"}}));
    return reply_to(server, id, seen)["result"]["isError"] == false;
  }, long_wait));
  server.send(tool_call("w2", "terminal_wait", {{"session", "t1"}, {"pattern", "^back-2$"}, {"timeout_ms", 20000}}));
  EXPECT_EQ(reply_to(server, "w2", seen)["result"]["structuredContent"]["reason"], "matched");
  // The cancelled hand-over gets no reply at all.
  for (const auto& message : seen) EXPECT_NE(message.value("id", json()), "h2") << "the cancelled hand-over was answered";
  const std::string everything = all_text(seen);
  // Nothing the server sent, neither replies nor progress, contains the password.
  EXPECT_EQ(everything.find("hunter2"), std::string::npos) << everything;
  // The refused input never reached the program, so it never appeared on the screen.
  EXPECT_EQ(everything.find("agent-typed"), std::string::npos) << "the refused input was typed";
}

// A hidden terminal started with share: a person attaches with the command
// the result gives, sees the agent's screen, and takes the password prompt
// the agent hands over; the agent sees none of it.
TEST(HarnexMcpPerson, SharedHiddenTerminalIsHandedToThePersonWhoAttached) {
  SKIP_WITHOUT_SCREEN();
  Server server;
  // share true makes the result carry a command that a person can run to attach.
  const json started = server.ok("terminal_start", {{"argv", {"sh"}}, {"share", true}});
  const std::string command = started.value("attach_command", "");
  // The command starts with the harnex path followed by --attach and the agent session's id.
  ASSERT_EQ(command.rfind(std::string(HARNEX_PATH) + " --attach lcs_agent_", 0), 0U) << started;
  server.ok("terminal_type", {{"session", "t1"}, {"text", "echo agent-$((40+2))\n"}, {"pattern", "agent-42$"}});
  // The person runs the given command in their own pseudo-terminal.
  test_support::PtyProgram person(test_support::PtyProgramLaunch{{"sh", "-c", command}, {}, 80, 24});
  ASSERT_TRUE(person.started());
  // The person sees what the agent's terminal already shows.
  ASSERT_TRUE(person.wait_for_output("agent-42", long_wait));
  server.ok("terminal_type",
            {{"session", "t1"},
             {"text", "stty -echo; printf 'pass''word: '; read pw; stty echo; echo; echo got-${#pw}-chars\n"},
             {"pattern", "^password: $"}});
  // No progress token here, so no progress notifications are sent.
  server.send(tool_call("h", "terminal_ask_person", {{"session", "t1"}, {"timeout_ms", 60000}}));
  std::vector<json> seen;
  // Probed with a line kill, which erases nothing should it be typed first.
  EXPECT_TRUE(eventually([&] {
    // Ctrl+U is sent as the probe because it erases nothing on an empty prompt if it gets typed
    // before the hand-over starts.
    const json typed = server.call("terminal_type", {{"session", "t1"}, {"text", "\x15"}});
    return typed["isError"] == true &&
           typed["content"][0]["text"].get<std::string>().find("person_has_control") != std::string::npos;
  }, long_wait));
  ASSERT_TRUE(person.type("hunter2-secret\r"));
  ASSERT_TRUE(person.type("\x1d"));
  // After Ctrl+] gives the keyboard back, the person's attach exits with 0.
  EXPECT_EQ(person.wait(), 0);
  const json handed = reply_to(server, "h", seen);
  EXPECT_EQ(handed["result"]["structuredContent"]["handover_end"], "given_back") << handed;
  EXPECT_EQ(handed["result"]["structuredContent"]["person_typed"], true);
  const json got = server.ok("terminal_wait", {{"session", "t1"}, {"pattern", "^got-14-chars$"}, {"timeout_ms", 20000}});
  EXPECT_EQ(got["reason"], "matched");
  // The output the agent can read does not contain the password.
  const json output = server.ok("terminal_output", {{"session", "t1"}});
  EXPECT_EQ(output.dump().find("hunter2"), std::string::npos);
  EXPECT_EQ(all_text(seen).find("hunter2"), std::string::npos);
  server.ok("terminal_close", {{"session", "t1"}});
}

// The person's typing outside a hand-over: the agent's next result says
// that they typed (once), and with a typing window the agent's input is
// refused while they type. A terminal no person can reach has no hand-over.
TEST(HarnexMcpPerson, SaysWhenThePersonTypedAndRefusesInputWhileTheyType) {
  SKIP_WITHOUT_SCREEN();
  // A typing window of 60000 ms means the agent's input is refused for the rest of this test once
  // the person has typed.
  PersonAndAgent both({"--typing-window", "60000"});
  Server& server = both.server;
  // Before the person types, no result carries person_typed.
  EXPECT_FALSE(server.ok("terminal_screen", {{"session", "t1"}}).contains("person_typed"));
  ASSERT_TRUE(both.person.type("echo by-$((2+3))\r"));
  ASSERT_TRUE(both.person.wait_for_output("by-5", long_wait));
  // The first result after the person typed carries person_typed.
  const json after = server.ok("terminal_wait", {{"session", "t1"}, {"pattern", "^by-5$"}});
  EXPECT_EQ(after["person_typed"], true);
  // The flag is given once and then cleared.
  EXPECT_FALSE(server.ok("terminal_screen", {{"session", "t1"}}).contains("person_typed")) << "said once";
  // The refusal says that nothing of the input was typed and how to retry.
  EXPECT_EQ(error_text(server.call("terminal_type", {{"session", "t1"}, {"text", "agent\r"}})),
            "t1: person_typing: the person is typing in this terminal, so this input was refused and not typed "
            "(nor anything of it). Wait until they stop (terminal_wait quiet_ms 1000) and send it again.");
  // A hidden session started without share is t2, and no person can reach it.
  server.ok("terminal_start", {{"argv", {"sh"}}});
  // A hand-over on a session no person can reach is refused, and the message names the two ways to
  // make one reachable.
  EXPECT_EQ(error_text(server.call("terminal_ask_person", {{"session", "t2"}})),
            "t2: no person can reach this terminal: start it with terminal_start share true, or attach to a "
            "person's visible terminal");
}

}  // namespace
