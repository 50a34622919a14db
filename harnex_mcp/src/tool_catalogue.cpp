// The tools as tools/list shows them: names, descriptions, annotations and
// the JSON Schemas of their arguments and structured results. The argument
// rules here are the ones terminal_tools.cpp enforces; the descriptions say
// exactly what the calls do, because a model acts on them.
#include <cstdlib>

#include "terminal_tools.h"

namespace harnex_mcp {
namespace {

// Holds all twelve tools as one JSON array, in the order tools/list shows them. Two markers in it
// are not JSON Schema and are rewritten by build_catalogue: the property "@wait": true (in
// terminal_type, terminal_keys and terminal_wait) and an outputSchema that is only {"$ref": ...};
// no $defs section exists, so an unresolved ref would dangle. The descriptions repeat the header's
// limits as literal numbers (32 sessions, 10000/55000 ms waits, 300000/3600000 ms handovers,
// 65536-byte text): changing a constant means changing this text too.
constexpr const char* catalogue_text = R"json([
{
  "name": "terminal_start",
  "title": "Start a terminal",
  "description": "Runs a command in a new hidden terminal (a pseudo-terminal with a screen model) and returns its session name (t1, t2, ...). argv is run directly, not by a shell: use [\"bash\"] for an interactive shell or [\"sh\", \"-c\", \"...\"] for shell syntax. Default size 80x24. A command that cannot run (no such program, a directory, no execute permission, a missing #! interpreter) is an error result naming the reason (not_found, not_executable, permission_denied, bad_interpreter), and no session is made. At most 32 sessions are open at once. record names a new file to record the session into (asciicast v2, which asciinema plays): what the program prints and each resize, markers set with terminal_mark, and with record_input the keys typed while the program echoes them (never a password typed at a prompt that turned echo off); titles, working directories, clipboard and other escape strings are left out. The file must not exist yet: an existing file, a symbolic link, a directory or a place that cannot be written is an error result naming the reason (record_file_exists, record_file_symlink, record_file_directory, record_no_directory, record_no_permission, record_no_space, record_open_failed), and nothing is started. A relative path is taken from this server's working directory. share true lets a person see and type into the terminal from a terminal of their own: the result's attach_command is the exact command they run (harnex --attach <share_id>); tell them it. Use it with terminal_ask_person when the person must type something you must not see.",
  "annotations": {"readOnlyHint": false, "destructiveHint": false, "idempotentHint": false, "openWorldHint": false},
  "inputSchema": {
    "type": "object",
    "properties": {
      "argv": {"type": "array", "items": {"type": "string"}, "minItems": 1, "maxItems": 256, "description": "The program and its arguments."},
      "columns": {"type": "integer", "minimum": 2, "maximum": 500, "description": "Width in columns (default 80)."},
      "rows": {"type": "integer", "minimum": 2, "maximum": 200, "description": "Height in rows (default 24)."},
      "record": {"type": "string", "minLength": 1, "maxLength": 4096, "description": "A new file to record the session into (asciicast v2, mode 0600); an absolute path is best."},
      "record_input": {"type": "boolean", "description": "With record: also record keys typed while the program echoes them (default false)."},
      "share": {"type": "boolean", "description": "Let a person attach to this terminal (default false); the result then has share_id and attach_command."}
    },
    "required": ["argv"],
    "additionalProperties": false
  },
  "outputSchema": {
    "type": "object",
    "properties": {"session": {"type": "string"}, "kind": {"type": "string", "enum": ["hidden"]},
                   "state": {"type": "string", "enum": ["running", "exited", "closed"]},
                   "columns": {"type": "integer"}, "rows": {"type": "integer"},
                   "recording": {"type": "boolean", "description": "Present (true) when record was given."},
                   "record_input": {"type": "boolean", "description": "Present with recording."},
                   "share_id": {"type": "string", "description": "With share: the id a person attaches to."},
                   "attach_command": {"type": "string", "description": "With share: the exact command a person runs, as the same user, to see and type into this terminal (Ctrl+] detaches)."}},
    "required": ["session", "kind", "state", "columns", "rows"]
  }
},
{
  "name": "terminal_attach",
  "title": "Attach to a person's terminal",
  "description": "Attaches to a terminal a person is using: a visible harnex launch with a control socket (BRELLIX_VISIBLE_CONTROL=1 and BRELLIX_VISIBLE_SESSION_ID=<id>); terminal_list shows the ids you can attach to. You then see and type into the same terminal the person sees. Refused unless its control socket and the process behind it belong to your own user. terminal_close only detaches, unless end_session is true.",
  "annotations": {"readOnlyHint": false, "destructiveHint": false, "idempotentHint": false, "openWorldHint": false},
  "inputSchema": {
    "type": "object",
    "properties": {"session_id": {"type": "string", "description": "The launch's id, e.g. lcs_demo01: 8 to 128 characters, lcs_ then letters, digits, - or _."}},
    "required": ["session_id"],
    "additionalProperties": false
  },
  "outputSchema": {
    "type": "object",
    "properties": {"session": {"type": "string"}, "kind": {"type": "string", "enum": ["attached"]},
                   "state": {"type": "string", "enum": ["running", "exited", "closed"]}},
    "required": ["session", "kind", "state"]
  }
},
{
  "name": "terminal_type",
  "title": "Type text",
  "description": "Types text into the terminal. A newline is sent as typed (\\n); most programs take \\r (or the key Enter) as Return. When the program has switched bracketed paste on (bash, zsh, vim, python 3.13 do), the text goes as one bracketed paste, so it is inserted as written (no auto-indent, several lines do not run one by one) and the result has pasted true; a final \\r or \\n is sent after the paste as the Return key, so a command still runs. bracketed_paste false types it bare. With pattern, quiet_ms or until_exit it then waits as terminal_wait does and returns the screen in the same call; that wait never matches what was on the screen before this text was typed: only logical lines that changed since are searched.",
  "annotations": {"readOnlyHint": false, "destructiveHint": false, "idempotentHint": false, "openWorldHint": false},
  "inputSchema": {
    "type": "object",
    "properties": {
      "session": {"type": "string"},
      "text": {"type": "string", "maxLength": 65536},
      "bracketed_paste": {"type": "boolean", "description": "Default true: paste when the program asked for bracketed paste. false: always type the bytes bare."},
      "@wait": true
    },
    "required": ["session", "text"],
    "additionalProperties": false
  },
  "outputSchema": {"$ref": "#/$defs/typed"}
},
{
  "name": "terminal_keys",
  "title": "Press keys",
  "description": "Presses keys in order, encoded as the program expects them (cursor keys follow the program's cursor-key mode). A key is one character (\" \", \"q\", \"é\": typed as is), or a name: Enter Tab Backspace Escape Space Up Down Left Right Home End PageUp PageDown Insert Delete F1..F12 (also Return Esc Del PgUp PgDn ArrowUp ArrowDown ArrowLeft ArrowRight), with modifiers Ctrl+ Alt+ Shift+ (Control+, Meta+ and Option+ also taken) where the key takes them: Ctrl+ a letter, one of @ [ \\ ] ^ _ ? or Space; Alt+ any key; Shift+ a letter, Tab, cursor, editing and function keys (Ctrl+C, Alt+f, Shift+Tab, Ctrl+Left). An unknown key is an error naming it, and nothing is typed. With pattern, quiet_ms or until_exit it then waits as terminal_wait does and returns the screen in the same call; that wait never matches what was on the screen before the keys.",
  "annotations": {"readOnlyHint": false, "destructiveHint": false, "idempotentHint": false, "openWorldHint": false},
  "inputSchema": {
    "type": "object",
    "properties": {
      "session": {"type": "string"},
      "keys": {"type": "array", "items": {"type": "string"}, "minItems": 1, "maxItems": 256},
      "@wait": true
    },
    "required": ["session", "keys"],
    "additionalProperties": false
  },
  "outputSchema": {"$ref": "#/$defs/typed"}
},
{
  "name": "terminal_screen",
  "title": "Read the screen",
  "description": "Returns what the terminal shows now: every row as text with trailing blanks removed (lines; the text form leaves out empty rows at the bottom), the cursor (0-based row and column), whether the program is on the alternate screen (full-screen programs such as less or vim), its bracketed-paste and cursor-key modes, and, once the program has ended, exit_code or signal. wrapped lists rows that continue onto the next. styles true adds the styled runs: row, column, length, attributes (bold, dim, italic, underline, blink, reverse, hidden, strikethrough) and the colours the cells show, reverse video already resolved (a highlighted menu entry is a reverse run).",
  "annotations": {"readOnlyHint": true, "destructiveHint": false, "idempotentHint": true, "openWorldHint": false},
  "inputSchema": {
    "type": "object",
    "properties": {"session": {"type": "string"}, "styles": {"type": "boolean", "description": "Add the styled runs (default false)."}},
    "required": ["session"],
    "additionalProperties": false
  },
  "outputSchema": {"$ref": "#/$defs/screen"}
},
{
  "name": "terminal_wait",
  "title": "Wait for the screen",
  "description": "Waits, at most timeout_ms (default 10000, at most 55000; call again to wait longer), for one of: a logical line of the screen matching pattern (a regular expression); the terminal printing nothing for quiet_ms; the program exiting (until_exit true). With pattern, the program's exit also ends the wait. Returns the screen and reason: matched (with matched_row, the first row of the matching line), settled, exited or timeout (a timeout never matched). Matching: each logical line (rows joined where they wrapped) is searched, trailing blanks removed, except that the cursor's row keeps its blanks up to the cursor, so \"\\\\$ $\" and \">>> $\" find a prompt waiting for input. The dialect is ECMAScript regular expressions as of 1999 (C++ std::regex): character classes, \\\\d \\\\w \\\\s \\\\b, groups, alternation, lazy quantifiers and look-ahead work; look-behind, named groups, flags inside the pattern and Unicode classes do not; . does not match a line end; case_insensitive true ignores case. settle_ms: once a line matches, the answer waits until the terminal has also printed nothing for that long, so a program that is still drawing (vim, a curses menu) is read finished; settled false says the time ran out first. The screen is checked the moment the program prints, never by polling.",
  "annotations": {"readOnlyHint": true, "destructiveHint": false, "idempotentHint": true, "openWorldHint": false},
  "inputSchema": {
    "type": "object",
    "properties": {
      "session": {"type": "string"},
      "@wait": true
    },
    "required": ["session"],
    "additionalProperties": false
  },
  "outputSchema": {"$ref": "#/$defs/screen"}
},
{
  "name": "terminal_output",
  "title": "Read what scrolled by",
  "description": "Returns the session's rows as rendered text, oldest first, in pages: the rows that scrolled off the top (the history, at most 10000 rows by default) and then the screen's rows. The first call starts at the oldest row kept; each later call goes on from where the previous page ended (next_row), or from from_row. A page holds at most max_rows rows (default 200, at most 1000) and 64 KiB. skipped_rows says how many rows were given up (older than the history keeps) before the page, given_up_rows how many the session has given up in all. raw true instead returns the bytes the program printed since the last raw call, escape sequences included, newest 64 KiB (dropped_bytes counts the rest); that is also what a harnex without history gives.",
  "annotations": {"readOnlyHint": true, "destructiveHint": false, "idempotentHint": false, "openWorldHint": false},
  "inputSchema": {
    "type": "object",
    "properties": {
      "session": {"type": "string"},
      "from_row": {"type": "integer", "minimum": 0, "description": "Row number to start at (rows are numbered from 0 since the session began)."},
      "max_rows": {"type": "integer", "minimum": 1, "maximum": 1000},
      "raw": {"type": "boolean", "description": "Raw output bytes since the last raw call instead of rows."}
    },
    "required": ["session"],
    "additionalProperties": false
  },
  "outputSchema": {
    "type": "object",
    "properties": {"session": {"type": "string"}, "state": {"type": "string", "enum": ["running", "exited", "closed"]},
                   "exit_code": {"type": "integer"}, "signal": {"type": "integer"},
                   "first_row": {"type": "integer"}, "next_row": {"type": "integer"}, "oldest_row": {"type": "integer"},
                   "top_row": {"type": "integer"}, "skipped_rows": {"type": "integer"}, "given_up_rows": {"type": "integer"},
                   "lines": {"type": "array", "items": {"type": "string"}}, "wrapped": {"type": "array", "items": {"type": "integer"}},
                   "more": {"type": "boolean"},
                   "output": {"type": "string"}, "truncated": {"type": "boolean"}, "dropped_bytes": {"type": "integer"}},
    "required": ["session", "state"]
  }
},
{
  "name": "terminal_resize",
  "title": "Resize the terminal",
  "description": "Sets the terminal's size (the program gets SIGWINCH): columns 2 to 500, rows 2 to 200.",
  "annotations": {"readOnlyHint": false, "destructiveHint": false, "idempotentHint": true, "openWorldHint": false},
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
    "properties": {"session": {"type": "string"}, "state": {"type": "string", "enum": ["running", "exited", "closed"]},
                   "columns": {"type": "integer"}, "rows": {"type": "integer"}},
    "required": ["session", "state", "columns", "rows"]
  }
},
{
  "name": "terminal_close",
  "title": "Close a session",
  "description": "Ends a terminal started by terminal_start: its program is hung up, and a wait on the session ends. For an attached terminal, only detaches, unless end_session is true, which ends the person's session too.",
  "annotations": {"readOnlyHint": false, "destructiveHint": true, "idempotentHint": false, "openWorldHint": false},
  "inputSchema": {
    "type": "object",
    "properties": {"session": {"type": "string"}, "end_session": {"type": "boolean", "description": "Attached terminals only: also end the person's session (default false)."}},
    "required": ["session"],
    "additionalProperties": false
  },
  "outputSchema": {
    "type": "object",
    "properties": {"session": {"type": "string"}, "ended": {"type": "boolean"},
                   "exit_code": {"type": "integer"}, "signal": {"type": "integer"}},
    "required": ["session", "ended"]
  }
},
{
  "name": "terminal_list",
  "title": "List sessions",
  "description": "Lists the open sessions (name, kind hidden or attached, state, exit_code or signal once ended, size, recording on or stopped for a session started with record) and, in visible, the ids of visible launches you could attach to with terminal_attach: control sockets in /tmp that are sockets (not symbolic links) owned by your user with a process of your user behind them.",
  "annotations": {"readOnlyHint": true, "destructiveHint": false, "idempotentHint": true, "openWorldHint": false},
  "inputSchema": {"type": "object", "properties": {}, "additionalProperties": false},
  "outputSchema": {
    "type": "object",
    "properties": {
      "sessions": {"type": "array", "items": {
        "type": "object",
        "properties": {"session": {"type": "string"}, "kind": {"type": "string", "enum": ["hidden", "attached"]},
                       "state": {"type": "string", "enum": ["running", "exited", "closed"]},
                       "exit_code": {"type": "integer"}, "signal": {"type": "integer"},
                       "columns": {"type": "integer"}, "rows": {"type": "integer"},
                       "recording": {"type": "string", "enum": ["on", "stopped"], "description": "For a session started with record; stopped once a result said the recording stopped."},
                       "recording_stopped": {"type": "string", "enum": ["record_disk_full", "record_write_failed", "record_behind", "unknown"], "description": "Why it stopped, with recording stopped."}},
        "required": ["session", "kind", "state"]}},
      "visible": {"type": "array", "items": {"type": "string"}, "description": "Present when there is one."}
    },
    "required": ["sessions"]
  }
},
{
  "name": "terminal_mark",
  "title": "Mark the recording",
  "description": "Sets a marker in the session's recording (started with terminal_start's record, or a person's visible launch that records), so a person reviewing it can jump to that moment, e.g. tests-started. label: 1 to 64 letters, digits, - and _ (no spaces). Error results name the reason: bad_marker_label (the label is not one of those), not_recording (the session records nothing), recording_stopped with why (record_disk_full, record_write_failed, record_behind: the recording ended there, the file keeps what was written before it, and the program goes on running).",
  "annotations": {"readOnlyHint": false, "destructiveHint": false, "idempotentHint": false, "openWorldHint": false},
  "inputSchema": {
    "type": "object",
    "properties": {"session": {"type": "string"},
                   "label": {"type": "string", "minLength": 1, "maxLength": 64, "pattern": "^[A-Za-z0-9_-]{1,64}$"}},
    "required": ["session", "label"],
    "additionalProperties": false
  },
  "outputSchema": {
    "type": "object",
    "properties": {"session": {"type": "string"}, "state": {"type": "string", "enum": ["running", "exited", "closed"]},
                   "label": {"type": "string"}, "marked": {"type": "boolean", "enum": [true]}},
    "required": ["session", "state", "label", "marked"]
  }
},
{
  "name": "terminal_ask_person",
  "title": "Hand the keyboard to the person",
  "description": "Gives the keyboard to the person and waits until they give it back (Ctrl+] in their terminal), timeout_ms passes (default 300000, at most 3600000), or the program exits; then returns the screen. Use it whenever the program asks for something a person must type and you must never see or type: a password (sudo, ssh, su), a passphrase (ssh key, gpg), a 2FA or one-time code, or a confirmation that a person must give. First tell the person in your reply what to type and where: in their visible terminal (terminal_attach), or in a terminal of theirs running the attach_command terminal_start share true gave. While they have the keyboard your terminal_type and terminal_keys are refused (person_has_control) and nothing of them is typed; you can still read the screen. What the person types is never shown to you, in no result, output or recording; handover_end says how control came back (given_back, timeout, exited) and person_typed whether they typed, never what. Progress notifications go out every 5 s while it waits; cancelling the call gives the keyboard back at once.",
  "annotations": {"readOnlyHint": false, "destructiveHint": false, "idempotentHint": false, "openWorldHint": false},
  "inputSchema": {
    "type": "object",
    "properties": {"session": {"type": "string"},
                   "timeout_ms": {"type": "integer", "minimum": 1, "maximum": 3600000, "description": "Longest the person may keep the keyboard (default 300000)."}},
    "required": ["session"],
    "additionalProperties": false
  },
  "outputSchema": {"$ref": "#/$defs/handover"}
}
])json";

// The arguments of a wait, shared by terminal_wait, terminal_type and terminal_keys.
constexpr const char* wait_properties_text = R"json({
  "pattern": {"type": "string", "maxLength": 1024, "description": "Regular expression (ECMAScript as of 1999, no look-behind) searched in each logical line; the cursor's row keeps its blanks up to the cursor."},
  "case_insensitive": {"type": "boolean", "description": "With pattern: ignore case."},
  "settle_ms": {"type": "integer", "minimum": 1, "maximum": 10000, "description": "With pattern: after the match, also wait until the terminal printed nothing for this long."},
  "quiet_ms": {"type": "integer", "minimum": 1, "maximum": 55000, "description": "Wait until the terminal printed nothing for this long."},
  "until_exit": {"type": "boolean", "description": "Wait until the program exits."},
  "timeout_ms": {"type": "integer", "minimum": 1, "maximum": 55000, "description": "Longest wait (default 10000)."},
  "styles": {"type": "boolean", "description": "Add the styled runs to the returned screen (default false)."}
})json";

// The base schema of a screen result; terminal_screen uses it unchanged, and build_catalogue
// copies it into the wait, typed and handover variants, so a member added here reaches all four.
// Its person_typed is optional ("present (true)"); the handover copy redefines that member and
// makes it required.
constexpr const char* screen_schema_text = R"json({
  "type": "object",
  "properties": {
    "session": {"type": "string"},
    "state": {"type": "string", "enum": ["running", "exited", "closed"]},
    "exit_code": {"type": "integer", "description": "Once the program has exited normally."},
    "signal": {"type": "integer", "description": "Once a signal has ended the program."},
    "start_failure": {"type": "string", "enum": ["not_found", "permission_denied", "not_executable", "bad_interpreter", "other"], "description": "When the command could not be run after all (exit_code is then 127)."},
    "columns": {"type": "integer"},
    "rows": {"type": "integer"},
    "cursor_row": {"type": "integer"},
    "cursor_column": {"type": "integer"},
    "cursor_visible": {"type": "boolean"},
    "alternate_screen": {"type": "boolean"},
    "application_cursor_keys": {"type": "boolean"},
    "bracketed_paste": {"type": "boolean"},
    "lines": {"type": "array", "items": {"type": "string"}},
    "wrapped": {"type": "array", "items": {"type": "integer"}},
    "truncated": {"type": "boolean"},
    "person_typed": {"type": "boolean", "description": "Present (true) when the person typed in this terminal since your last call (never what)."},
    "recording_stopped": {"type": "string", "enum": ["record_disk_full", "record_write_failed", "record_behind", "unknown"], "description": "Present, once, when the session's recording stopped: why (the session goes on)."},
    "styles": {"type": "array", "items": {
      "type": "object",
      "properties": {"row": {"type": "integer"}, "column": {"type": "integer"}, "length": {"type": "integer"},
                     "attributes": {"type": "array", "items": {"type": "string"}},
                     "foreground": {"type": "string"}, "background": {"type": "string"}, "text": {"type": "string"}},
      "required": ["row", "column", "length", "attributes", "foreground", "background"]}}
  },
  "required": ["session", "state", "columns", "rows", "cursor_row", "cursor_column", "cursor_visible",
               "alternate_screen", "application_cursor_keys", "bracketed_paste", "lines", "wrapped", "truncated"]
})json";

// Runs once, from catalogue(): it parses the three texts, derives the waited, typed and handover
// schemas from the screen schema, then walks the tools and swaps each placeholder for the real
// members. The derived schemas are built before the walk, because each ref is resolved by copying
// a finished schema.
nlohmann::json build_catalogue() {
  // With no callback and allow_exceptions false, malformed JSON gives a discarded value instead of
  // throwing; that value is checked below.
  auto tools = nlohmann::json::parse(catalogue_text, nullptr, false);
  const auto wait_properties = nlohmann::json::parse(wait_properties_text, nullptr, false);
  const auto screen = nlohmann::json::parse(screen_schema_text, nullptr, false);
  // All three texts are checked before any is used; a single discarded one would otherwise turn
  // later lookups into errors on a wrong type.
  if (tools.is_discarded() || wait_properties.is_discarded() || screen.is_discarded()) {
    // A parse failure can only come from an edit to the texts above; the server has no client to
    // report it to here, so it stops.
    std::abort();  // the texts above are fixed
  }
  // terminal_wait's screen has the wait's members; terminal_type's and
  // terminal_keys' result is the screen (with them) when they waited, else
  // what they typed.
  auto waited = screen;
  // These three members are what a wait adds to a screen: why it ended, the matching line's first
  // row, and whether settle_ms was met. They are added as optional; only reason is made required
  // below.
  waited["properties"]["reason"] = {{"type", "string"}, {"enum", {"matched", "settled", "exited", "timeout"}}};
  waited["properties"]["matched_row"] = {{"type", "integer"}, {"description", "With reason matched."}};
  waited["properties"]["settled"] = {{"type", "boolean"}, {"description", "With settle_ms and reason matched."}};
  // Copies waited after its three members were added but before reason is pushed into its required
  // list; typed's required list is replaced anyway.
  auto typed = waited;
  typed["properties"]["typed_bytes"] = {{"type", "integer"}};
  typed["properties"]["pasted"] = {{"type", "boolean"}, {"description", "Present (true) when the text went as a bracketed paste."}};
  typed["properties"]["key_count"] = {{"type", "integer"}};
  // Without a wait, terminal_type and terminal_keys return only session, state and their count, so
  // the screen's required members cannot stay. typed_bytes and key_count are not required either,
  // because each belongs to only one of the two tools.
  typed["required"] = {"session", "state"};
  typed["description"] = "Without a wait: session, state and typed_bytes and pasted (terminal_type) or key_count "
                         "(terminal_keys). With a wait: also the screen and the wait's members.";
  // Copied from screen, not waited: a handover result carries handover_end rather than reason or
  // matched_row.
  auto handover = screen;
  handover["properties"]["handover_end"] = {{"type", "string"}, {"enum", {"given_back", "timeout", "exited"}}};
  // Overwrites the screen's person_typed definition with a plain boolean; the required push below
  // means a handover result always says whether the person typed, true or false.
  handover["properties"]["person_typed"] = {{"type", "boolean"},
                                            {"description", "Whether the person typed (never what)."}};
  // push_back on a JSON array appends, so screen's required members stay and the two handover
  // members join them.
  handover["required"].push_back("handover_end");
  handover["required"].push_back("person_typed");
  // Only waited needs reason required; screen stays as terminal_screen returns it, and typed's
  // list was replaced above.
  waited["required"].push_back("reason");
  // Iterates the array's elements by reference, so every edit lands in the returned catalogue.
  for (auto& tool : tools) {
    // Every tool has inputSchema.properties, terminal_list's being an empty object, so this
    // non-const lookup finds an existing member rather than inserting one.
    auto& properties = tool["inputSchema"]["properties"];
    // Only the three waiting tools carry the marker; the others keep their properties as written.
    if (properties.contains("@wait")) {
      // The marker is erased before the merge so the published schema has no "@wait" key, which
      // additionalProperties false would otherwise list as an allowed argument.
      properties.erase("@wait");
      // update merges the seven wait members in, replacing any same-named key. For example
      // terminal_wait's one property, session, becomes eight, and terminal_type's session, text
      // and bracketed_paste become ten.
      properties.update(wait_properties);
    }
    // Every tool has an outputSchema, so this reference edits the tool's own member.
    auto& output = tool["outputSchema"];
    // Only the five tools written with a $ref are replaced; the other seven keep their inline
    // schemas.
    if (output.contains("$ref")) {
      // Reads the ref as a string; each $ref in the text above is a string, so the conversion does
      // not throw.
      const std::string ref = output["$ref"];
      // The typed ref is used by terminal_type and terminal_keys and the handover ref by
      // terminal_ask_person. Every other ref is treated as the screen ref: terminal_wait gets the
      // waited variant, and terminal_screen gets screen as is.
      if (ref == "#/$defs/typed") output = typed;
      else if (ref == "#/$defs/handover") output = handover;
      else output = tool["name"] == "terminal_wait" ? waited : screen;
    }
  }
  // Returns the twelve tools with no "@wait" marker or $ref left.
  return tools;
}

}  // namespace

// Returns a reference to a function-local static, so the catalogue is built on the first call and
// the same object is handed out until the program ends. The language runs the initializer once
// even when first calls come from several threads at once. Later calls only read it.
const nlohmann::json& TerminalTools::catalogue() {
  static const nlohmann::json tools = build_catalogue();
  return tools;
}

}  // namespace harnex_mcp
