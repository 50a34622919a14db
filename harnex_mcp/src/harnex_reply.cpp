// Reads harnex's reply lines with the JSON library: harnex is the server's
// own child, and its lines nest three levels at most.
#include "harnex_reply.h"

#include <algorithm>

namespace harnex_mcp {
namespace {

using nlohmann::json;

// An absent member and one of another type both read as the empty string, so a caller cannot tell
// them from an empty value.
std::string text_of(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

template <typename T>
bool number_into(const json& object, const char* key, T& out) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return false;
  out = static_cast<T>(std::min<std::uint64_t>(it->get<std::uint64_t>(), 1000000000000ULL));
  return true;
}

// Leaves out untouched when the member is absent or not a boolean, so the caller's default stands.
void flag_into(const json& object, const char* key, bool& out) {
  const auto it = object.find(key);
  if (it != object.end() && it->is_boolean()) out = it->get<bool>();
}

// Fails at the first row that is not a base64url string; rows decoded before it stay appended to
// out.
bool decoded_lines(const json& object, std::vector<std::string>& out) {
  const auto it = object.find("lines");
  if (it == object.end() || !it->is_array()) return false;
  for (const auto& row : *it) {
    if (!row.is_string()) return false;
    auto text = harnex_client::detail::base64url_decode(row.get_ref<const std::string&>());
    if (!text) return false;
    out.push_back(std::move(*text));
  }
  return true;
}

// An optional member: negative or non-integer entries are skipped instead of failing the reply.
void wrapped_into(const json& object, std::vector<unsigned>& out) {
  const auto it = object.find("wrapped");
  if (it == object.end() || !it->is_array()) return;
  for (const auto& index : *it) {
    if (index.is_number_unsigned()) out.push_back(index.get<unsigned>());
  }
}

}  // namespace

// The non-throwing parse yields a discarded value on bad JSON. A missing, non-string or empty
// event also rejects the line, and the whole object is kept in members for the readers below.
std::optional<Reply> parse_reply(std::string_view line) {
  json members = json::parse(line, nullptr, false);
  if (members.is_discarded() || !members.is_object()) return std::nullopt;
  Reply reply;
  reply.event = text_of(members, "event");
  if (reply.event.empty()) return std::nullopt;
  reply.state = text_of(members, "state");
  reply.code = text_of(members, "code");
  reply.members = std::move(members);
  return reply;
}

// A reply without frames carries no output and succeeds. On failure, the frames decoded before the
// bad one remain appended to out.
bool append_frames(const Reply& reply, std::string& out) {
  const auto frames = reply.members.find("frames");
  if (frames == reply.members.end()) return true;
  if (!frames->is_array()) return false;
  for (const auto& frame : *frames) {
    if (!frame.is_object()) return false;
    auto bytes = harnex_client::detail::base64url_decode(text_of(frame, "bytesBase64Url"));
    if (!bytes) return false;
    out += *bytes;
  }
  return true;
}

void read_ending(const Reply& reply, Ending& ending) {
  // Each member is applied only when present, so an ending learned from an earlier reply survives
  // later replies that omit it. A negative exit code is not an unsigned number and is ignored.
  int value = 0;
  if (number_into(reply.members, "exitCode", value)) ending.exit_code = value;
  if (number_into(reply.members, "exitSignal", value)) ending.signal = value;
  if (auto failure = text_of(reply.members, "startFailure"); !failure.empty()) ending.start_failure = failure;
}

bool read_screen(const Reply& reply, Screen& screen) {
  const json& m = reply.members;
  // These five members are required, and any missing one fails the whole read, possibly after some
  // fields are filled. The members after this test are optional and keep the Screen's defaults.
  if (!number_into(m, "columns", screen.columns) || !number_into(m, "rows", screen.rows) ||
      !number_into(m, "cursorRow", screen.cursor_row) || !number_into(m, "cursorColumn", screen.cursor_column) ||
      !decoded_lines(m, screen.lines)) {
    return false;
  }
  flag_into(m, "cursorVisible", screen.cursor_visible);
  flag_into(m, "alternateScreen", screen.alternate_screen);
  flag_into(m, "applicationCursorKeys", screen.application_cursor_keys);
  flag_into(m, "bracketedPaste", screen.bracketed_paste);
  screen.hash = text_of(m, "screenHash");
  screen.state = reply.state;
  // Assigned only when the count is present.
  if (std::uint64_t person = 0; number_into(m, "personInputByteCount", person)) screen.person_input_bytes = person;
  // One of harnex's fixed words; anything else is not passed on.
  if (std::string stop = text_of(m, "recordingStopped"); !stop.empty()) {
    // The enclosing test already excludes an empty value; "disk_full" passes, while "Disk-Full" or
    // a value longer than 64 characters becomes "unknown".
    const bool word = stop.size() <= 64 && std::all_of(stop.begin(), stop.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || c == '_';
    });
    screen.recording_stopped = word ? stop : "unknown";
  }
  wrapped_into(m, screen.wrapped);
  // Any styles array marks the screen styled, even an empty one. Each row, even a non-array one,
  // adds one run list, so styles stay index-aligned with rows.
  if (const auto styles = m.find("styles"); styles != m.end() && styles->is_array()) {
    screen.has_styles = true;
    for (const auto& row : *styles) {
      std::vector<StyleRun> runs;
      if (row.is_array()) {
        for (const auto& run : row) {
          if (!run.is_array() || run.size() != 5 || !run[0].is_number_unsigned() || !run[1].is_number_unsigned() ||
              !run[2].is_string() || !run[3].is_string() || !run[4].is_string()) {
            // A malformed run is dropped on its own; the rest of its row is kept.
            continue;
          }
          runs.push_back(StyleRun{run[0].get<unsigned>(), run[1].get<unsigned>(), run[2].get<std::string>(),
                                  run[3].get<std::string>(), run[4].get<std::string>()});
        }
      }
      screen.styles.push_back(std::move(runs));
    }
  }
  return true;
}

bool read_history(const Reply& reply, History& history) {
  const json& m = reply.members;
  if (!number_into(m, "firstRow", history.first_row) || !number_into(m, "oldestRow", history.oldest_row) ||
      !number_into(m, "topRow", history.top_row) || !decoded_lines(m, history.lines)) {
    return false;
  }
  // Optional: when absent, given_up_rows keeps its default.
  number_into(m, "givenUpRowCount", history.given_up_rows);
  wrapped_into(m, history.wrapped);
  return true;
}

Result<MarkOutcome> mark_outcome(const Reply& reply) {
  // A recording_stopped error is an expected outcome, returned as a value instead of an error.
  if (reply.event == "mark") return MarkOutcome{true, {}};
  if (reply.event == "error" && reply.code == "recording_stopped") {
    // The reason is one of harnex's fixed words; anything else is not passed on.
    std::string reason = text_of(reply.members, "reason");
    const bool word = !reason.empty() && reason.size() <= 64 &&
                      std::all_of(reason.begin(), reason.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
    return MarkOutcome{false, word ? reason : std::string("unknown")};
  }
  Error e = harnex_client::detail::make_error(
      ErrorKind::Protocol, reply.event == "error" ? "harnex refused the marker: " + reply.code
                                                   : "expected a mark reply, got " + reply.event);
  // Only an error line carries its code; an unexpected event leaves the code empty.
  e.code = reply.event == "error" ? reply.code : std::string();
  return e;
}

Result<HandoverOutcome> handover_outcome(const Reply& reply) {
  if (reply.event == "handover") {
    const std::string end = text_of(reply.members, "handoverEnd");
    // Only these three end words are accepted; anything else, including a missing member, is
    // Protocol.
    if (end != "given_back" && end != "timeout" && end != "exited") {
      return harnex_client::detail::make_error(ErrorKind::Protocol, "a handover reply without its end");
    }
    // person_typed starts false and changes only when personTyped is a boolean.
    HandoverOutcome outcome{end, false};
    flag_into(reply.members, "personTyped", outcome.person_typed);
    return outcome;
  }
  Error e = harnex_client::detail::make_error(
      ErrorKind::Protocol, reply.event == "error" ? "harnex refused the hand-over: " + reply.code
                                                   : "expected a handover reply, got " + reply.event);
  e.code = reply.event == "error" ? reply.code : std::string();
  return e;
}

}  // namespace harnex_mcp
