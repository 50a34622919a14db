// The tools as tools/list shows them: names, descriptions and the JSON
// Schemas of their arguments and structured results. The argument rules
// here are the ones terminal_tools.cpp enforces.
#include <cstdlib>

#include "terminal_tools.h"

namespace harnex_mcp {
namespace {

constexpr const char* catalogue_text = R"json([
{
  "name": "terminal_start",
  "title": "Start a terminal",
  "description": "Runs a command in a new hidden terminal (a pseudo-terminal with a screen model) and returns its session name. The command is an argv array, run directly (use [\"bash\"] or [\"sh\", \"-c\", \"...\"] for shell syntax). Default size 80x24.",
  "inputSchema": {
    "type": "object",
    "properties": {
      "argv": {"type": "array", "items": {"type": "string"}, "minItems": 1, "maxItems": 256, "description": "The program and its arguments."},
      "columns": {"type": "integer", "minimum": 2, "maximum": 500},
      "rows": {"type": "integer", "minimum": 2, "maximum": 200}
    },
    "required": ["argv"],
    "additionalProperties": false
  },
  "outputSchema": {
    "type": "object",
    "properties": {"session": {"type": "string"}, "kind": {"type": "string"}, "state": {"type": "string"},
                   "columns": {"type": "integer"}, "rows": {"type": "integer"}},
    "required": ["session"]
  }
},
{
  "name": "terminal_attach",
  "title": "Attach to a person's terminal",
  "description": "Attaches to a terminal a person is using: a visible harnex launch started with BRELLIX_VISIBLE_CONTROL=1 and BRELLIX_VISIBLE_SESSION_ID=<id>. You then see and type into the same terminal the person sees. Refused unless its control socket and the process behind it belong to your own user. terminal_close only detaches unless end_session is true.",
  "inputSchema": {
    "type": "object",
    "properties": {"session_id": {"type": "string", "description": "The launch's BRELLIX_VISIBLE_SESSION_ID, e.g. lcs_demo01."}},
    "required": ["session_id"],
    "additionalProperties": false
  },
  "outputSchema": {
    "type": "object",
    "properties": {"session": {"type": "string"}, "kind": {"type": "string"}, "state": {"type": "string"}},
    "required": ["session"]
  }
},
{
  "name": "terminal_type",
  "title": "Type text",
  "description": "Types text into the terminal as keystrokes. A newline is sent as typed (\\n); most programs take \\r (or the key Enter) as Return. Use terminal_keys for named keys.",
  "inputSchema": {
    "type": "object",
    "properties": {"session": {"type": "string"}, "text": {"type": "string", "maxLength": 65536}},
    "required": ["session", "text"],
    "additionalProperties": false
  },
  "outputSchema": {
    "type": "object",
    "properties": {"session": {"type": "string"}, "state": {"type": "string"}, "typed_bytes": {"type": "integer"}},
    "required": ["session"]
  }
},
{
  "name": "terminal_keys",
  "title": "Press keys",
  "description": "Presses named keys in order, encoded as the program expects them: Enter Tab Backspace Escape Space Up Down Left Right Home End PageUp PageDown Insert Delete F1..F12, a single character, and modifiers Ctrl+ Alt+ Shift+ (Ctrl+C, Alt+f, Shift+Tab, Ctrl+Left).",
  "inputSchema": {
    "type": "object",
    "properties": {"session": {"type": "string"},
                   "keys": {"type": "array", "items": {"type": "string"}, "minItems": 1, "maxItems": 256}},
    "required": ["session", "keys"],
    "additionalProperties": false
  },
  "outputSchema": {
    "type": "object",
    "properties": {"session": {"type": "string"}, "state": {"type": "string"}, "key_count": {"type": "integer"}},
    "required": ["session"]
  }
},
{
  "name": "terminal_screen",
  "title": "Read the screen",
  "description": "Returns what the terminal shows now: its rows as text, the cursor position (0-based), and whether the program is on the alternate screen (full-screen programs such as less or vim).",
  "inputSchema": {
    "type": "object",
    "properties": {"session": {"type": "string"}},
    "required": ["session"],
    "additionalProperties": false
  },
  "outputSchema": {"$ref": "#/$defs/screen"}
},
{
  "name": "terminal_wait",
  "title": "Wait for the screen",
  "description": "Waits until a row of the screen matches a regular expression (pattern), or the screen has been quiet for quiet_ms, or the program has exited (until_exit), at most timeout_ms (default 10000). Give exactly one of pattern, quiet_ms, until_exit; with pattern, the program's exit also ends the wait. Returns the screen and a reason: matched, settled, exited or timeout (a timeout never matched).",
  "inputSchema": {
    "type": "object",
    "properties": {
      "session": {"type": "string"},
      "pattern": {"type": "string", "maxLength": 1024, "description": "ECMAScript regular expression searched in each row."},
      "quiet_ms": {"type": "integer", "minimum": 1, "maximum": 60000},
      "until_exit": {"type": "boolean"},
      "timeout_ms": {"type": "integer", "minimum": 1, "maximum": 600000}
    },
    "required": ["session"],
    "additionalProperties": false
  },
  "outputSchema": {"$ref": "#/$defs/screen"}
},
{
  "name": "terminal_output",
  "title": "Read new output",
  "description": "Returns what the program printed since the last terminal_output call (escape sequences included), as text. At most the newest 64 KiB are kept between calls; truncated and dropped_bytes say when older output was cut.",
  "inputSchema": {
    "type": "object",
    "properties": {"session": {"type": "string"}},
    "required": ["session"],
    "additionalProperties": false
  },
  "outputSchema": {
    "type": "object",
    "properties": {"session": {"type": "string"}, "state": {"type": "string"}, "output": {"type": "string"},
                   "truncated": {"type": "boolean"}, "dropped_bytes": {"type": "integer"}},
    "required": ["session", "output"]
  }
},
{
  "name": "terminal_resize",
  "title": "Resize the terminal",
  "description": "Sets the terminal's size: columns 2 to 500, rows 2 to 200.",
  "inputSchema": {
    "type": "object",
    "properties": {"session": {"type": "string"},
                   "columns": {"type": "integer", "minimum": 2, "maximum": 500},
                   "rows": {"type": "integer", "minimum": 2, "maximum": 200}},
    "required": ["session", "columns", "rows"],
    "additionalProperties": false
  },
  "outputSchema": {
    "type": "object",
    "properties": {"session": {"type": "string"}, "state": {"type": "string"},
                   "columns": {"type": "integer"}, "rows": {"type": "integer"}},
    "required": ["session"]
  }
},
{
  "name": "terminal_close",
  "title": "Close a session",
  "description": "Ends a terminal started by terminal_start (its program is hung up). For an attached terminal, only detaches, unless end_session is true, which ends the person's session too.",
  "inputSchema": {
    "type": "object",
    "properties": {"session": {"type": "string"}, "end_session": {"type": "boolean"}},
    "required": ["session"],
    "additionalProperties": false
  },
  "outputSchema": {
    "type": "object",
    "properties": {"session": {"type": "string"}, "ended": {"type": "boolean"}},
    "required": ["session"]
  }
},
{
  "name": "terminal_list",
  "title": "List sessions",
  "description": "Lists the open sessions: name, kind (hidden or attached), state and size.",
  "inputSchema": {"type": "object", "properties": {}, "additionalProperties": false},
  "outputSchema": {
    "type": "object",
    "properties": {"sessions": {"type": "array", "items": {"type": "object"}}},
    "required": ["sessions"]
  }
}
])json";

constexpr const char* screen_schema_text = R"json({
  "type": "object",
  "properties": {
    "session": {"type": "string"},
    "state": {"type": "string"},
    "reason": {"type": "string", "enum": ["matched", "settled", "exited", "timeout"]},
    "matched_row": {"type": "integer"},
    "columns": {"type": "integer"},
    "rows": {"type": "integer"},
    "cursor_row": {"type": "integer"},
    "cursor_column": {"type": "integer"},
    "cursor_visible": {"type": "boolean"},
    "alternate_screen": {"type": "boolean"},
    "lines": {"type": "array", "items": {"type": "string"}},
    "truncated": {"type": "boolean"}
  },
  "required": ["session", "lines"]
})json";

nlohmann::json build_catalogue() {
  auto tools = nlohmann::json::parse(catalogue_text, nullptr, false);
  const auto screen_schema = nlohmann::json::parse(screen_schema_text, nullptr, false);
  if (tools.is_discarded() || screen_schema.is_discarded()) std::abort();  // the texts above are fixed
  for (auto& tool : tools) {
    if (tool["outputSchema"].contains("$ref")) tool["outputSchema"] = screen_schema;
  }
  return tools;
}

}  // namespace

const nlohmann::json& TerminalTools::catalogue() {
  static const nlohmann::json tools = build_catalogue();
  return tools;
}

}  // namespace harnex_mcp
