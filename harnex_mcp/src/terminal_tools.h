// The MCP tools: their catalogue (names, descriptions, JSON Schemas) and
// their calls on the named terminal sessions this server keeps. Owns every
// session: a hidden terminal ends when it is closed or when this object is
// destroyed; an attached one is only forgotten unless closed with
// end_session.
//
// Single-threaded: one call at a time. A tool's failure is a result with
// is_error (never an exception); an unknown tool name is the caller's to
// report.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "terminal.h"
#include "text.h"

namespace harnex_mcp {

struct ToolResult {
  std::string text;           // what a reader sees first
  nlohmann::json structured;  // an object; null on an error
  bool is_error = false;
};

struct ToolsConfig {
  std::string harnex = "harnex";  // the harnex program for hidden terminals
  int cancel_fd = -1;             // readable once the server is ending
};

// Sessions open at once; a further terminal_start or terminal_attach is refused.
inline constexpr std::size_t max_sessions = 32;

class TerminalTools {
 public:
  explicit TerminalTools(ToolsConfig config);
  TerminalTools(const TerminalTools&) = delete;
  TerminalTools& operator=(const TerminalTools&) = delete;
  ~TerminalTools();

  // The "tools" array of a tools/list result.
  static const nlohmann::json& catalogue();

  // Runs the tool on `arguments` (an object); nothing when no tool has that name.
  std::optional<ToolResult> call(std::string_view name, const nlohmann::json& arguments);

  // Ends every hidden terminal and forgets every attached one.
  void close_all();

 private:
  struct Session {
    std::unique_ptr<Terminal> terminal;
    OutputStore output;
    unsigned columns = 0;  // 0: not known yet
    unsigned rows = 0;
  };

  ToolsConfig config_;
  std::map<std::string, Session, std::less<>> sessions_;
  std::uint64_t next_name_ = 1;

  ToolResult start(const nlohmann::json& arguments);
  ToolResult attach(const nlohmann::json& arguments);
  ToolResult type(const nlohmann::json& arguments);
  ToolResult keys(const nlohmann::json& arguments);
  ToolResult screen(const nlohmann::json& arguments);
  ToolResult wait(const nlohmann::json& arguments);
  ToolResult output(const nlohmann::json& arguments);
  ToolResult resize(const nlohmann::json& arguments);
  ToolResult close(const nlohmann::json& arguments);
  ToolResult list(const nlohmann::json& arguments);

  std::string add(std::unique_ptr<Terminal> terminal, unsigned columns, unsigned rows);
  // The terminal's output since the last call, kept in the session's store.
  void collect(Session& session);
  ToolResult failed(Session& session, std::string_view name, const Error& error);
  ToolResult screen_result(std::string_view name, Session& session, const Screen& screen,
                           nlohmann::json extra, std::string headline);
};

}  // namespace harnex_mcp
