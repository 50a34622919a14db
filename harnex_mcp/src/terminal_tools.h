// The MCP tools: their catalogue (names, descriptions, JSON Schemas,
// annotations) and their calls on the named terminal sessions this server
// keeps. Owns every session: a hidden terminal ends when it is closed or
// when this object is destroyed; an attached one is only forgotten unless
// closed with end_session.
//
// Thread-safe: calls run at once, each on its caller's thread. Each session
// serves one call at a time, in the order they came (its turn); a wait
// gives up its session's turn between its steps, so other calls on that
// session go between them, and terminal_list reads no turn at all. A tool's
// failure is a result with is_error (never an exception); an unknown tool
// name is the caller's to report.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "call_control.h"
#include "terminal.h"
#include "text.h"

namespace harnex_mcp {

struct ToolResult {
  std::string text;           // what a reader sees first
  nlohmann::json structured;  // an object; null on an error
  bool is_error = false;
  bool cancelled = false;     // the call was cancelled: no result is due
};

struct ToolsConfig {
  std::string harnex = "harnex";  // the harnex program for hidden terminals
  std::string harnex_looked_for;  // where it was looked for, said when it cannot be run
};

// Sessions open at once; a further terminal_start or terminal_attach is refused.
inline constexpr std::size_t max_sessions = 32;
// A wait's timeout_ms: its default and its ceiling. Hosts stop a call after
// 60 s by default, so a wait ends with its own answer before that.
inline constexpr long default_wait_timeout_ms = 10000;
inline constexpr long max_wait_timeout_ms = 55000;
// terminal_ask_person's timeout_ms: its default and its ceiling (harnex's).
// Its progress reports keep hosts from stopping it as idle.
inline constexpr long default_handover_ms = 300000;
inline constexpr long max_handover_ms = 3600000;

class TerminalTools {
 public:
  explicit TerminalTools(ToolsConfig config);
  TerminalTools(const TerminalTools&) = delete;
  TerminalTools& operator=(const TerminalTools&) = delete;
  ~TerminalTools();

  // The "tools" array of a tools/list result.
  static const nlohmann::json& catalogue();

  // Runs the tool on `arguments` (an object); nothing when no tool has that name.
  std::optional<ToolResult> call(std::string_view name, const nlohmann::json& arguments,
                                 const CallControl& control = {});

  // Ends every hidden terminal and forgets every attached one. Calls still
  // running must have ended first.
  void close_all();

  struct Session;

 private:
  ToolsConfig config_;
  std::mutex mutex_;  // guards sessions_, next_name_, next_share_ and keep_reading_
  std::map<std::string, std::shared_ptr<Session>, std::less<>> sessions_;
  std::uint64_t next_name_ = 1;
  std::uint64_t next_share_ = 1;  // shared terminals started
  bool keep_reading_ = true;  // until a harnex refused --keep-reading

  ToolResult start(const nlohmann::json& arguments, const CallControl& control);
  ToolResult attach(const nlohmann::json& arguments, const CallControl& control);
  ToolResult type(const nlohmann::json& arguments, const CallControl& control);
  ToolResult keys(const nlohmann::json& arguments, const CallControl& control);
  ToolResult screen(const nlohmann::json& arguments, const CallControl& control);
  ToolResult wait(const nlohmann::json& arguments, const CallControl& control);
  ToolResult output(const nlohmann::json& arguments, const CallControl& control);
  ToolResult resize(const nlohmann::json& arguments, const CallControl& control);
  ToolResult close(const nlohmann::json& arguments, const CallControl& control);
  ToolResult list(const nlohmann::json& arguments, const CallControl& control);
  ToolResult mark(const nlohmann::json& arguments, const CallControl& control);
  ToolResult ask_person(const nlohmann::json& arguments, const CallControl& control);

  std::shared_ptr<Session> find(const std::string& name);
  ToolResult add(std::unique_ptr<Terminal> terminal, unsigned columns, unsigned rows, nlohmann::json result,
                 std::string text, bool recording = false,
                 std::optional<std::uint64_t> person_seen = std::nullopt, std::string text_after = {});
  // The command a person runs to attach to a shared terminal.
  std::string attach_command(const std::string& share_id) const;
};

}  // namespace harnex_mcp
