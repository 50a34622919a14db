// Text rules for named-pipe paths: validation, the current-user-only plan and
// the redacted label. No pipe is ever created on any platform; these rules
// only decide and label. Pure: prints nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "result.h"

namespace sentrel {

enum class NamedPipeRefusal : std::uint8_t {
  Blank = 0,
  HttpOrWebsocket = 1,
  NoLocalPipePrefix = 2,
  EmptyPipeName = 3,
};

namespace windows_ipc {
// The local pipe prefix: two backslashes, ".", a backslash, "pipe", a backslash.
constexpr std::string_view local_pipe_prefix = "\\\\.\\pipe\\";

bool looks_like_http_or_websocket(std::string_view text);
bool starts_with_local_named_pipe_prefix(std::string_view text);
}  // namespace windows_ipc

struct WindowsNamedPipeEndpoint {
  std::string path;  // trimmed, prefix included

  // Refusals: Blank, HttpOrWebsocket, NoLocalPipePrefix, EmptyPipeName.
  static Result<WindowsNamedPipeEndpoint, NamedPipeRefusal> local(std::string_view text);
};

enum class PipeAccessScope : std::uint8_t { CurrentUserOnly = 0 };

struct WindowsNamedPipePlan {
  std::string path;
  PipeAccessScope scope = PipeAccessScope::CurrentUserOnly;

  // Checks the endpoint's text again with the same refusals.
  static Result<WindowsNamedPipePlan, NamedPipeRefusal> current_user_only(
      const WindowsNamedPipeEndpoint& endpoint);
};

struct RedactedWindowsNamedPipePath {
  std::string kept;  // the last four characters of the path

  static RedactedWindowsNamedPipePath from_sensitive(std::string_view text);
  // "redacted:" and the kept characters; a control character among them is
  // shown as U+FFFD so that a message stays one line of plain text.
  std::string display() const;
};

}  // namespace sentrel
