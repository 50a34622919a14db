// harnex's reply lines (persistent session and control socket alike) read
// into the server's terms: the event, the output frames, the screen, the
// history and how the program ended. Pure: no descriptors.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "terminal.h"

namespace harnex_mcp {

struct Reply {
  std::string event;  // "poll", "screen", "input", "error"...
  std::string state;  // "" when the line has none
  std::string code;   // an error's code
  nlohmann::json members;
};

// Nothing when the line is not a JSON object with an "event".
std::optional<Reply> parse_reply(std::string_view line);

// Appends the bytes of a poll reply's frames; false on a frame that is not base64url.
bool append_frames(const Reply& reply, std::string& out);

// How the program ended, from the exit members a reply carries (if any).
void read_ending(const Reply& reply, Ending& ending);

// A screen reply's members; false when one it needs is missing or malformed.
bool read_screen(const Reply& reply, Screen& screen);

// A history reply's members; false when one it needs is missing or malformed.
bool read_history(const Reply& reply, History& history);

// A MARK reply: written, or a stopped recording with its reason; any
// other error is Protocol with its code.
Result<MarkOutcome> mark_outcome(const Reply& reply);

// A HANDOVER reply: how control came back and whether the person typed;
// an error line is Protocol with its code.
Result<HandoverOutcome> handover_outcome(const Reply& reply);

}  // namespace harnex_mcp
