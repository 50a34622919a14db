// The tool calls: argument checks, the session registry, the waits, and the
// results as text plus structured content. Terminal text in a result is
// bounded by max_terminal_text_bytes in each form.
#include "terminal_tools.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <initializer_list>
#include <regex>
#include <utility>
#include <vector>

namespace harnex_mcp {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t max_text_argument_bytes = 65536;
constexpr auto default_wait_timeout = 10000ms;
// Each WAIT of a wait is at most this long, so a person's control socket is
// never held long from its other controllers, and a hidden terminal's harnex
// hears of the end of the server within this time.
constexpr auto wait_step = 1000ms;
constexpr auto max_settle_step = 60000ms;

ToolResult invalid(std::string message) { return ToolResult{std::move(message), nullptr, true}; }

// Whether `program` names an executable file, directly (with a slash) or on
// PATH, as the child's exec will look for it; a command that cannot start
// is refused before a terminal is made for it.
bool can_execute(const std::string& program) {
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  for (;;) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    const std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

// Reads a tool's arguments against its rules, remembering the first problem.
class Arguments {
 public:
  Arguments(const json& object, std::initializer_list<std::string_view> allowed) : object_(object) {
    for (const auto& [key, value] : object_.items()) {
      if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
        complain("unknown argument \"" + key.substr(0, 64) + "\"");
      }
    }
  }

  bool ok() const { return problem_.empty(); }
  const std::string& problem() const { return problem_; }
  bool has(const char* key) const { return object_.contains(key); }

  std::string text(const char* key, std::size_t max_bytes = 4096) {
    const auto* v = find(key, true);
    if (v == nullptr) return {};
    if (!v->is_string()) {
      complain(std::string(key) + " must be a string");
      return {};
    }
    const auto& s = v->get_ref<const std::string&>();
    if (s.size() > max_bytes) {
      complain(std::string(key) + " is longer than " + std::to_string(max_bytes) + " bytes");
      return {};
    }
    return s;
  }

  std::vector<std::string> texts(const char* key, std::size_t max_items) {
    const auto* v = find(key, true);
    if (v == nullptr) return {};
    if (!v->is_array() || v->empty() || v->size() > max_items) {
      complain(std::string(key) + " must be an array of 1 to " + std::to_string(max_items) + " strings");
      return {};
    }
    std::vector<std::string> out;
    for (const auto& item : *v) {
      if (!item.is_string()) {
        complain(std::string(key) + " must hold only strings");
        return {};
      }
      out.push_back(item.get<std::string>());
    }
    return out;
  }

  // An integer in [low, high]; `fallback` when absent and not required.
  long integer(const char* key, long low, long high, std::optional<long> fallback = std::nullopt) {
    const auto* v = find(key, !fallback);
    if (v == nullptr) return fallback.value_or(0);
    if (!v->is_number_integer() || v->get<long long>() < low || v->get<long long>() > high) {
      complain(std::string(key) + " must be an integer from " + std::to_string(low) + " to " + std::to_string(high));
      return fallback.value_or(low);
    }
    return static_cast<long>(v->get<long long>());
  }

  bool boolean(const char* key) {
    const auto* v = find(key, false);
    if (v == nullptr) return false;
    if (!v->is_boolean()) {
      complain(std::string(key) + " must be true or false");
      return false;
    }
    return v->get<bool>();
  }

 private:
  const json& object_;
  std::string problem_;

  const json* find(const char* key, bool required) {
    const auto it = object_.find(key);
    if (it == object_.end()) {
      if (required) complain("missing argument " + std::string(key));
      return nullptr;
    }
    return &*it;
  }
  void complain(std::string problem) {
    if (problem_.empty()) problem_ = std::move(problem);
  }
};

std::string describe(const Error& error) {
  std::string text = error.message;
  if (!error.code.empty() && text.find(error.code) == std::string::npos) text += " (" + error.code + ")";
  return text;
}

// The rows as text, cut to the bound; whether a row was cut.
std::pair<json, bool> bounded_lines(const std::vector<std::string>& lines) {
  json out = json::array();
  std::size_t total = 0;
  for (const auto& line : lines) {
    std::string text = to_utf8_text(line);
    total += text.size() + 1;
    if (total > max_terminal_text_bytes) return {std::move(out), true};
    out.push_back(std::move(text));
  }
  return {std::move(out), false};
}

std::string yes_no(bool b) { return b ? "yes" : "no"; }

}  // namespace

TerminalTools::TerminalTools(ToolsConfig config) : config_(std::move(config)) {}

TerminalTools::~TerminalTools() { close_all(); }

void TerminalTools::close_all() {
  for (auto& [name, session] : sessions_) static_cast<void>(session.terminal->close(false));
  sessions_.clear();
}

std::optional<ToolResult> TerminalTools::call(std::string_view name, const json& arguments) {
  using Handler = ToolResult (TerminalTools::*)(const json&);
  static constexpr std::pair<std::string_view, Handler> handlers[] = {
      {"terminal_start", &TerminalTools::start},   {"terminal_attach", &TerminalTools::attach},
      {"terminal_type", &TerminalTools::type},     {"terminal_keys", &TerminalTools::keys},
      {"terminal_screen", &TerminalTools::screen}, {"terminal_wait", &TerminalTools::wait},
      {"terminal_output", &TerminalTools::output}, {"terminal_resize", &TerminalTools::resize},
      {"terminal_close", &TerminalTools::close},   {"terminal_list", &TerminalTools::list},
  };
  for (const auto& [tool, handler] : handlers) {
    if (tool == name) return (this->*handler)(arguments);
  }
  return std::nullopt;
}

std::string TerminalTools::add(std::unique_ptr<Terminal> terminal, unsigned columns, unsigned rows) {
  std::string name = "t" + std::to_string(next_name_++);
  Session session;
  session.terminal = std::move(terminal);
  session.columns = columns;
  session.rows = rows;
  collect(session);
  sessions_.emplace(name, std::move(session));
  return name;
}

void TerminalTools::collect(Session& session) { session.output.append(session.terminal->take_output()); }

ToolResult TerminalTools::failed(Session& session, std::string_view name, const Error& error) {
  collect(session);
  std::string text = std::string(name) + ": " + describe(error);
  const std::string state = session.terminal->state();
  if (state != "running") text += " (the session is " + state + ")";
  return invalid(std::move(text));
}

// Finds the session named by the "session" argument, or says why not.
#define HARNEX_MCP_FIND_SESSION(args, name_var, session_var)                                   \
  const std::string name_var = (args).text("session", 64);                                     \
  if (!(args).ok()) return invalid((args).problem());                                          \
  const auto found_##session_var = sessions_.find(name_var);                                   \
  if (found_##session_var == sessions_.end()) {                                                \
    return invalid("no open session named \"" + name_var + "\" (closed, or never started)"); \
  }                                                                                            \
  Session& session_var = found_##session_var->second

ToolResult TerminalTools::start(const json& arguments) {
  Arguments args(arguments, {"argv", "columns", "rows"});
  HiddenStart request;
  request.harnex = config_.harnex;
  request.cancel_fd = config_.cancel_fd;
  request.argv = args.texts("argv", 256);
  request.columns = static_cast<unsigned>(args.integer("columns", 2, 500, 80));
  request.rows = static_cast<unsigned>(args.integer("rows", 2, 200, 24));
  if (!args.ok()) return invalid(args.problem());
  if (request.argv.front().empty()) return invalid("argv[0] must name a program");
  if (!can_execute(request.argv.front())) {
    return invalid("the command cannot start: no executable program by that name (argv[0]), directly or on PATH");
  }
  if (sessions_.size() >= max_sessions) return invalid("too many open sessions; close one first");
  auto terminal = start_hidden(request);
  if (!terminal) {
    const Error& e = terminal.error();
    return invalid("the terminal could not be started: " + describe(e));
  }
  const std::string name = add(std::move(*terminal), request.columns, request.rows);
  Session& session = sessions_.at(name);
  json result = {{"session", name}, {"kind", "hidden"}, {"state", session.terminal->state()},
                 {"columns", request.columns}, {"rows", request.rows}};
  return {"started session " + name + " (" + std::to_string(request.columns) + "x" + std::to_string(request.rows) +
              ")",
          std::move(result), false};
}

ToolResult TerminalTools::attach(const json& arguments) {
  Arguments args(arguments, {"session_id"});
  const std::string id = args.text("session_id", 256);
  if (!args.ok()) return invalid(args.problem());
  if (sessions_.size() >= max_sessions) return invalid("too many open sessions; close one first");
  auto terminal = attach_visible(id, config_.cancel_fd);
  if (!terminal) return invalid("cannot attach: " + describe(terminal.error()));
  const std::string name = add(std::move(*terminal), 0, 0);
  json result = {{"session", name}, {"kind", "attached"}, {"state", sessions_.at(name).terminal->state()}};
  return {"attached session " + name + " to the visible terminal", std::move(result), false};
}

ToolResult TerminalTools::type(const json& arguments) {
  Arguments args(arguments, {"session", "text"});
  const std::string text = args.text("text", max_text_argument_bytes);
  HARNEX_MCP_FIND_SESSION(args, name, session);
  if (auto typed = session.terminal->type(text); !typed) return failed(session, name, typed.error());
  collect(session);
  json result = {{"session", name}, {"state", session.terminal->state()}, {"typed_bytes", text.size()}};
  return {"typed " + std::to_string(text.size()) + " bytes", std::move(result), false};
}

ToolResult TerminalTools::keys(const json& arguments) {
  Arguments args(arguments, {"session", "keys"});
  const auto names = args.texts("keys", 256);
  HARNEX_MCP_FIND_SESSION(args, name, session);
  if (auto typed = session.terminal->keys(names); !typed) {
    if (typed.error().code == "invalid_key") {
      collect(session);
      return invalid("unknown key name or modifier among the keys; nothing was typed. Names: Enter Tab Backspace "
                     "Escape Space Up Down Left Right Home End PageUp PageDown Insert Delete F1..F12, one "
                     "character, with Ctrl+ Alt+ Shift+");
    }
    return failed(session, name, typed.error());
  }
  collect(session);
  json result = {{"session", name}, {"state", session.terminal->state()}, {"key_count", names.size()}};
  return {"pressed " + std::to_string(names.size()) + " keys", std::move(result), false};
}

ToolResult TerminalTools::screen_result(std::string_view name, Session& session, const Screen& screen, json extra,
                                        std::string headline) {
  collect(session);
  session.columns = screen.columns;
  session.rows = screen.rows;
  auto [lines, truncated] = bounded_lines(screen.lines);
  std::string text = std::move(headline);
  text += "[" + std::to_string(screen.columns) + "x" + std::to_string(screen.rows) + ", cursor row " +
          std::to_string(screen.cursor_row) + " column " + std::to_string(screen.cursor_column) +
          (screen.cursor_visible ? "" : " (hidden)") + ", alternate screen " + yes_no(screen.alternate_screen) +
          ", " + session.terminal->state() + (truncated ? ", rows cut at 64 KiB" : "") + "]\n";
  // Trailing empty rows say nothing in the text form; the structured form has every row.
  std::size_t shown = lines.size();
  while (shown > 0 && lines[shown - 1].get_ref<const std::string&>().empty()) --shown;
  for (std::size_t i = 0; i < shown; ++i) text += lines[i].get_ref<const std::string&>() + "\n";
  json result = {{"session", std::string(name)}, {"state", session.terminal->state()}};
  for (auto& [key, value] : extra.items()) result[key] = value;
  result["columns"] = screen.columns;
  result["rows"] = screen.rows;
  result["cursor_row"] = screen.cursor_row;
  result["cursor_column"] = screen.cursor_column;
  result["cursor_visible"] = screen.cursor_visible;
  result["alternate_screen"] = screen.alternate_screen;
  result["lines"] = std::move(lines);
  result["truncated"] = truncated;
  return {std::move(text), std::move(result), false};
}

ToolResult TerminalTools::screen(const json& arguments) {
  Arguments args(arguments, {"session"});
  HARNEX_MCP_FIND_SESSION(args, name, session);
  auto shown = session.terminal->poll_screen();
  if (!shown) return failed(session, name, shown.error());
  return screen_result(name, session, *shown, json::object(), "");
}

ToolResult TerminalTools::wait(const json& arguments) {
  Arguments args(arguments, {"session", "pattern", "quiet_ms", "until_exit", "timeout_ms"});
  const std::string pattern_text = args.has("pattern") ? args.text("pattern", 1024) : std::string();
  const long quiet_ms = args.has("quiet_ms") ? args.integer("quiet_ms", 1, 60000) : 0;
  const bool until_exit = args.boolean("until_exit");
  const auto timeout = std::chrono::milliseconds(args.integer("timeout_ms", 1, 600000, default_wait_timeout.count()));
  HARNEX_MCP_FIND_SESSION(args, name, session);
  const int conditions = int{args.has("pattern")} + int{quiet_ms > 0} + int{until_exit};
  if (conditions != 1) return invalid("give exactly one of pattern, quiet_ms and until_exit (true)");
  std::optional<std::regex> pattern;
  if (args.has("pattern")) {
    // std::regex reports a bad pattern by throwing; it goes no further than here.
    try {
      pattern.emplace(pattern_text, std::regex::ECMAScript);
    } catch (const std::regex_error&) {
      return invalid("pattern is not a valid regular expression (ECMAScript syntax)");
    }
  }
  const auto deadline = Clock::now() + timeout;
  const auto left = [&] {
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()), 0ms);
  };
  const auto waited = [&](const char* reason, const Screen& s, std::optional<std::size_t> row) {
    json extra = {{"reason", reason}};
    std::string headline = std::string(reason);
    if (row) {
      extra["matched_row"] = *row;
      headline += " at row " + std::to_string(*row);
    } else if (std::string_view(reason) == "timeout") {
      headline += " after " + std::to_string(timeout.count()) + " ms";
    }
    return screen_result(name, session, s, std::move(extra), headline + " ");
  };

  if (quiet_ms > 0) {
    for (;;) {
      // Steps of twice the quiet time (at least a second) keep a person's
      // control socket free for its other controllers between them; output
      // that kept coming through one step is still coming at the next.
      const auto step = std::clamp(std::min(left(), std::max(2 * std::chrono::milliseconds(quiet_ms),
                                                               std::chrono::milliseconds(wait_step))),
                                   1ms, max_settle_step);
      auto settled = session.terminal->settle(std::chrono::milliseconds(quiet_ms), step);
      if (!settled) return failed(session, name, settled.error());
      if (settled->settled.value_or(false)) {
        return waited(settled->state == "running" ? "settled" : "exited", *settled, std::nullopt);
      }
      if (left() <= 0ms) return waited("timeout", *settled, std::nullopt);
    }
  }
  auto current = session.terminal->poll_screen();
  for (;;) {
    if (!current) return failed(session, name, current.error());
    if (pattern) {
      for (std::size_t row = 0; row < current->lines.size(); ++row) {
        if (std::regex_search(current->lines[row], *pattern)) return waited("matched", *current, row);
      }
    }
    if (current->state != "running") return waited("exited", *current, std::nullopt);
    if (left() <= 0ms) return waited("timeout", *current, std::nullopt);
    current = session.terminal->wait_screen(std::min(left(), std::chrono::milliseconds(wait_step)));
  }
}

ToolResult TerminalTools::output(const json& arguments) {
  Arguments args(arguments, {"session"});
  HARNEX_MCP_FIND_SESSION(args, name, session);
  if (auto polled = session.terminal->poll(); !polled) return failed(session, name, polled.error());
  collect(session);
  auto taken = session.output.take();
  std::string text = taken.text;
  if (taken.truncated) {
    text = "[older output cut: " + std::to_string(taken.dropped_bytes) + " bytes]\n" + text;
  }
  json result = {{"session", name},
                 {"state", session.terminal->state()},
                 {"output", std::move(taken.text)},
                 {"truncated", taken.truncated},
                 {"dropped_bytes", taken.dropped_bytes}};
  return {std::move(text), std::move(result), false};
}

ToolResult TerminalTools::resize(const json& arguments) {
  Arguments args(arguments, {"session", "columns", "rows"});
  const auto columns = static_cast<unsigned>(args.integer("columns", 2, 500));
  const auto rows = static_cast<unsigned>(args.integer("rows", 2, 200));
  HARNEX_MCP_FIND_SESSION(args, name, session);
  if (auto resized = session.terminal->resize(columns, rows); !resized) {
    return failed(session, name, resized.error());
  }
  collect(session);
  session.columns = columns;
  session.rows = rows;
  json result = {{"session", name}, {"state", session.terminal->state()}, {"columns", columns}, {"rows", rows}};
  return {"resized to " + std::to_string(columns) + "x" + std::to_string(rows), std::move(result), false};
}

ToolResult TerminalTools::close(const json& arguments) {
  Arguments args(arguments, {"session", "end_session"});
  const bool end_session = args.boolean("end_session");
  HARNEX_MCP_FIND_SESSION(args, name, session);
  const bool attached = session.terminal->kind() == "attached";
  auto closed = session.terminal->close(end_session);
  sessions_.erase(found_session);
  const bool ended = !attached || end_session;
  json result = {{"session", name}, {"ended", ended}};
  if (!closed) {
    // Forgotten all the same: a session that cannot be closed cannot be used.
    return invalid(name + ": closed with an error: " + describe(closed.error()));
  }
  return {ended ? "closed session " + name : "detached from session " + name + "; the person's session goes on",
          std::move(result), false};
}

ToolResult TerminalTools::list(const json& arguments) {
  Arguments args(arguments, {});
  if (!args.ok()) return invalid(args.problem());
  json sessions = json::array();
  std::string text;
  for (const auto& [name, session] : sessions_) {
    json entry = {{"session", name}, {"kind", session.terminal->kind()}, {"state", session.terminal->state()}};
    text += name + " " + std::string(session.terminal->kind()) + " " + session.terminal->state();
    if (session.columns != 0) {
      entry["columns"] = session.columns;
      entry["rows"] = session.rows;
      text += " " + std::to_string(session.columns) + "x" + std::to_string(session.rows);
    }
    text += "\n";
    sessions.push_back(std::move(entry));
  }
  if (text.empty()) text = "no open sessions\n";
  return {std::move(text), json{{"sessions", std::move(sessions)}}, false};
}

}  // namespace harnex_mcp
