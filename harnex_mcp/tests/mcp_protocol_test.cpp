// The JSON-RPC layer on exact messages: lifecycle, version negotiation,
// every protocol error, and tool failures as results.
#include "mcp_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using harnex_mcp::McpProtocol;
using harnex_mcp::TerminalTools;
using harnex_mcp::ToolsConfig;
using nlohmann::json;

// A complete initialize request that asks for protocol version 2025-06-18. The fixture's
// initialize() uses it, and ProtocolErrors sends it again to show that a second initialize on the
// same protocol object is refused.
constexpr const char* initialize_line =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";

// Each test gets its own tools object and protocol, so initialization state never carries from one
// test to the next. The protocol is built from tools, so tools must stay declared first; members
// are constructed in declaration order.
class Protocol : public testing::Test {
 protected:
  TerminalTools tools{ToolsConfig{HARNEX_PATH, ""}};
  McpProtocol protocol{tools, "9.9.9"};

  // Sends one line and parses the reply. A line that draws no reply, such as a notification, a
  // response or a blank line, comes back as JSON null, which the error table checks through code
  // 0.
  json ask(const std::string& line) {
    const auto reply = protocol.handle_line(line);
    if (!reply) return nullptr;
    return json::parse(*reply);
  }
  // The reply to the shared initialize line must carry a result, not an error. Later requests in
  // the test depend on that.
  void initialize() { ASSERT_TRUE(ask(initialize_line).contains("result")); }
};

TEST_F(Protocol, InitializeNegotiatesTheVersion) {
  struct Case {
    const char* asked;
    const char* answered;
  };
  // A known version is echoed back. An unknown one, the 1999 case, is answered with 2025-11-25,
  // the newest version in this list.
  for (const Case c : {Case{"2025-06-18", "2025-06-18"}, Case{"2025-11-25", "2025-11-25"},
                       Case{"2024-11-05", "2024-11-05"}, Case{"1999-01-01", "2025-11-25"}}) {
    SCOPED_TRACE(c.asked);
    // Each case builds its own protocol because a protocol that is already initialized refuses
    // another initialize with -32600.
    TerminalTools own_tools{ToolsConfig{HARNEX_PATH, ""}};
    McpProtocol fresh{own_tools, "9.9.9"};
    const auto reply = fresh.handle_line(
        json{{"jsonrpc", "2.0"}, {"id", "a"}, {"method", "initialize"},
             {"params", {{"protocolVersion", c.asked}, {"capabilities", json::object()}}}}
            .dump());
    ASSERT_TRUE(reply);
    json result = json::parse(*reply);
    // The instructions text is only checked to be a string, then removed. That way the exact
    // comparison below pins every other field without pinning that prose.
    EXPECT_TRUE(result["result"]["instructions"].is_string());
    result["result"].erase("instructions");
    EXPECT_EQ(result, json::parse(std::string(R"({"jsonrpc":"2.0","id":"a","result":{"protocolVersion":")") +
                                  c.answered +
                                  R"(","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"harnex-mcp","title":"harnex terminals","version":"9.9.9"}}})"));
  }
}

TEST_F(Protocol, ProtocolErrors) {
  struct Case {
    const char* name;
    std::string line;
    json id;
    int code;  // 0: no reply at all
  };
  // Before initialize, only ping and initialize itself are served. tools/list is rejected as an
  // invalid request (-32600), not as an unknown method.
  const std::vector<Case> before_initialize = {
      {"tools before initialize", R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})", 3, -32600},
      {"ping before initialize is fine", R"({"jsonrpc":"2.0","id":4,"method":"ping"})", 4, 1},
      {"initialize without a version", R"({"jsonrpc":"2.0","id":5,"method":"initialize","params":{}})", 5, -32602},
  };
  // The codes follow JSON-RPC: -32700 parse error, -32600 invalid request, -32601 method not
  // found, -32602 invalid params. The reply id is null whenever no usable id could be read: null
  // or object ids, a request without an id, and batches, which this negotiated version refuses. A
  // tools/call with no id is still answered, as an invalid request. Unknown notifications,
  // responses and blank lines get no reply at all.
  const std::vector<Case> after_initialize = {
      {"not JSON", "{\"jsonrpc\":\"2.0\",", nullptr, -32700},
      {"not an object", "42", nullptr, -32600},
      {"empty batch", "[]", nullptr, -32600},
      {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", nullptr, -32600},
      {"wrong jsonrpc", R"({"jsonrpc":"1.0","id":7,"method":"ping"})", 7, -32600},
      {"method not a string", R"({"jsonrpc":"2.0","id":7,"method":5})", 7, -32600},
      {"null id", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", nullptr, -32600},
      {"object id", R"({"jsonrpc":"2.0","id":{},"method":"ping"})", nullptr, -32600},
      {"request without id", R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"terminal_list"}})", nullptr,
       -32600},
      {"unknown notification", R"({"jsonrpc":"2.0","method":"notifications/whatever"})", nullptr, 0},
      {"initialized notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", nullptr, 0},
      {"a response", R"({"jsonrpc":"2.0","id":9,"result":{}})", nullptr, 0},
      {"unknown method", R"({"jsonrpc":"2.0","id":"m","method":"resources/list"})", "m", -32601},
      {"params an array", R"({"jsonrpc":"2.0","id":8,"method":"tools/list","params":[]})", 8, -32602},
      {"unknown tool", R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"rm_rf"}})", 8, -32602},
      {"tool name missing", R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{}})", 8, -32602},
      {"arguments not an object",
       R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"terminal_list","arguments":[1]}})", 8,
       -32602},
      {"second initialize", initialize_line, 1, -32600},
      {"blank line", "  \t", nullptr, 0},
  };
  // Code 0 expects no reply. Code 1 expects the empty result a ping returns. Any other code must
  // appear as error.code with a string message, and every reply must echo the expected id.
  const auto check = [&](const Case& c) {
    SCOPED_TRACE(c.name);
    const json reply = ask(c.line);
    if (c.code == 0) {
      EXPECT_TRUE(reply.is_null()) << reply;
      return;
    }
    ASSERT_TRUE(reply.is_object()) << reply;
    EXPECT_EQ(reply["jsonrpc"], "2.0");
    EXPECT_EQ(reply["id"], c.id);
    if (c.code == 1) {
      EXPECT_EQ(reply["result"], json::object());
    } else {
      EXPECT_EQ(reply["error"]["code"], c.code) << reply;
      EXPECT_TRUE(reply["error"]["message"].is_string());
    }
  };
  for (const auto& c : before_initialize) check(c);
  // The second table assumes an initialized protocol, and its "second initialize" case only fails
  // because this call has already succeeded.
  initialize();
  for (const auto& c : after_initialize) check(c);
  // Still serving.
  EXPECT_EQ(ask(R"({"jsonrpc":"2.0","id":10,"method":"ping"})"), json::parse(R"({"jsonrpc":"2.0","id":10,"result":{}})"));
}

// Batches are accepted only after negotiating 2025-03-26. ProtocolErrors shows the same kind of
// array refused under 2025-06-18.
TEST_F(Protocol, BatchesOnlyInTheVersionThatHasThem) {
  TerminalTools own_tools{ToolsConfig{HARNEX_PATH, ""}};
  McpProtocol batching{own_tools, "1"};
  ASSERT_TRUE(batching.handle_line(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})"));
  // The batch mixes a ping, a notification, an unknown method and an initialize. The reply holds
  // one entry per request that has an id, in order, and nothing for the notification. Initialize
  // is refused inside a batch even though it is a known method.
  const auto reply = batching.handle_line(
      R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/initialized"},{"jsonrpc":"2.0","id":2,"method":"nope"},{"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":"2025-03-26"}}])");
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::parse(*reply),
            json::parse(R"([{"jsonrpc":"2.0","id":1,"result":{}},)"
                        R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method not found: nope"}},)"
                        R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"Invalid Request: initialize must not be in a batch"}}])"));
}

// The tool names must come back in exactly this order, twelve in all. Each needs object-typed
// input and output schemas and a string description.
TEST_F(Protocol, ToolsListGivesEverySchema) {
  initialize();
  const json reply = ask(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  const auto& tools_listed = reply["result"]["tools"];
  std::vector<std::string> names;
  for (const auto& tool : tools_listed) {
    names.push_back(tool["name"]);
    EXPECT_EQ(tool["inputSchema"]["type"], "object") << tool["name"];
    EXPECT_EQ(tool["outputSchema"]["type"], "object") << tool["name"];
    EXPECT_TRUE(tool["description"].is_string());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"terminal_start", "terminal_attach", "terminal_type", "terminal_keys",
                                             "terminal_screen", "terminal_wait", "terminal_output",
                                             "terminal_resize", "terminal_close", "terminal_list", "terminal_mark",
                                             "terminal_ask_person"}));
}

// Tool failures are not JSON-RPC errors. Each comes back as a normal result with isError true, no
// structuredContent, and a first content item of type text that holds the message.
TEST_F(Protocol, ToolFailuresAreResultsWithIsError) {
  initialize();
  struct Case {
    const char* name;
    json arguments;
    const char* tool;
    const char* text_holds;
  };
  // No session is ever started in this test. So cases that name t1 or t9 and still expect an
  // argument message show that arguments are checked before the session is looked up. The key list
  // is rejected as a whole, so the valid keys before "Hyper+Q" are not typed either. 60000 exceeds
  // the 55000 ceiling named in the message.
  const std::vector<Case> cases = {
      {"argv not an array", {{"argv", "bash"}}, "terminal_start", "argv must be an array"},
      {"argv of numbers", {{"argv", {1, 2}}}, "terminal_start", "only strings"},
      {"columns out of range", {{"argv", {"sh"}}, {"columns", 1}}, "terminal_start", "columns must be an integer"},
      {"rows a string", {{"argv", {"sh"}}, {"rows", "24"}}, "terminal_start", "rows must be an integer"},
      {"unknown argument", {{"argv", {"sh"}}, {"shell", true}}, "terminal_start", "unknown argument \"shell\""},
      {"record empty", {{"argv", {"sh"}}, {"record", ""}}, "terminal_start", "record must name a file"},
      {"record a number", {{"argv", {"sh"}}, {"record", 1}}, "terminal_start", "record must be a string"},
      {"program not found", {{"argv", {"/nonexistent/program"}}}, "terminal_start", "cannot start"},
      {"program not on PATH", {{"argv", {"no-such-program-here"}}}, "terminal_start", "cannot start"},
      {"no session", {{"text", "x"}}, "terminal_type", "missing argument session"},
      {"unknown session", {{"session", "t99"}, {"text", "x"}}, "terminal_type", "no open session named \"t99\""},
      {"session a number", {{"session", 1}}, "terminal_screen", "session must be a string"},
      {"keys empty", {{"session", "t1"}, {"keys", json::array()}}, "terminal_keys", "keys must be an array"},
      {"attach bad id", {{"session_id", "../etc"}}, "terminal_attach", "not a visible session id"},
      {"attach no socket", {{"session_id", "lcs_nosuchsession"}}, "terminal_attach", "no_socket"},
      {"a directory", {{"argv", {"/tmp"}}}, "terminal_start", "cannot start: not_executable"},
      {"unknown key named", {{"session", "t9"}, {"keys", {"Return", "ArrowUp", " ", "\u00e9", "Hyper+Q"}}},
       "terminal_keys", "unknown key \"Hyper+Q\"; nothing was typed"},
      {"modifier the key does not take", {{"session", "t9"}, {"keys", {"Ctrl+F1x"}}}, "terminal_keys",
       "unknown key \"Ctrl+F1x\""},
      {"wait past the ceiling", {{"session", "t1"}, {"pattern", "x"}, {"timeout_ms", 60000}}, "terminal_wait",
       "timeout_ms must be an integer from 1 to 55000"},
      {"settle without a pattern", {{"session", "t1"}, {"quiet_ms", 5}, {"settle_ms", 5}}, "terminal_wait",
       "settle_ms and case_insensitive go with pattern"},
      {"wait arguments without a wait", {{"session", "t1"}, {"text", "x"}, {"timeout_ms", 5}}, "terminal_type",
       "go with a wait"},
  };
  // The id rises from 101 with each case, so every request in the loop carries a distinct id.
  int id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json reply = ask(json{{"jsonrpc", "2.0"}, {"id", ++id}, {"method", "tools/call"},
                                {"params", {{"name", c.tool}, {"arguments", c.arguments}}}}
                               .dump());
    ASSERT_TRUE(reply.contains("result")) << reply;
    EXPECT_EQ(reply["result"]["isError"], true);
    EXPECT_FALSE(reply["result"].contains("structuredContent"));
    const std::string text = reply["result"]["content"][0]["text"];
    EXPECT_EQ(reply["result"]["content"][0]["type"], "text");
    EXPECT_NE(text.find(c.text_holds), std::string::npos) << text;
  }
}

}  // namespace
