// Named-pipe path rules; see windows_ipc.h. Pure text.
#include "windows_ipc.h"

#include <vector>

#include "text.h"

namespace sentrel {
namespace windows_ipc {

bool looks_like_http_or_websocket(std::string_view text) {
  for (const std::string_view prefix : {"http://", "https://", "ws://", "wss://"}) {
    if (starts_with_ignore_ascii_case(text, prefix)) return true;
  }
  return false;
}

bool starts_with_local_named_pipe_prefix(std::string_view text) {
  return starts_with_ignore_ascii_case(text, local_pipe_prefix);
}

}  // namespace windows_ipc

Result<WindowsNamedPipeEndpoint, NamedPipeRefusal> WindowsNamedPipeEndpoint::local(
    std::string_view text) {
  // The checks run in a fixed order, and the first that fails names the refusal: blank, then URL
  // scheme, then missing prefix, then empty name.
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return fail(NamedPipeRefusal::Blank);
  if (windows_ipc::looks_like_http_or_websocket(trimmed)) {
    return fail(NamedPipeRefusal::HttpOrWebsocket);
  }
  if (!windows_ipc::starts_with_local_named_pipe_prefix(trimmed)) {
    return fail(NamedPipeRefusal::NoLocalPipePrefix);
  }
  // Backslashes are stripped only to test whether a name remains, so "\\\\.\\pipe\\\\\\" is
  // EmptyPipeName. The stored path is the whole trimmed text, prefix and backslashes included.
  std::string_view name = trimmed.substr(windows_ipc::local_pipe_prefix.size());
  while (!name.empty() && name.front() == '\\') name.remove_prefix(1);
  while (!name.empty() && name.back() == '\\') name.remove_suffix(1);
  if (name.empty()) return fail(NamedPipeRefusal::EmptyPipeName);
  return WindowsNamedPipeEndpoint{std::string(trimmed)};
}

Result<WindowsNamedPipePlan, NamedPipeRefusal> WindowsNamedPipePlan::current_user_only(
    const WindowsNamedPipeEndpoint& endpoint) {
  // The path is checked again, so an endpoint built directly with a bad path, such as {"x"}, gets
  // the same refusal as local() would give.
  ASSIGN_OR_RETURN(WindowsNamedPipeEndpoint checked, WindowsNamedPipeEndpoint::local(endpoint.path));
  return WindowsNamedPipePlan{std::move(checked.path), PipeAccessScope::CurrentUserOnly};
}

RedactedWindowsNamedPipePath RedactedWindowsNamedPipePath::from_sensitive(std::string_view text) {
  constexpr std::size_t kept_count = 4;
  // One start offset per character; an invalid sequence counts as one character.
  std::vector<std::size_t> starts;
  std::size_t pos = 0;
  while (pos < text.size()) {
    starts.push_back(pos);
    pos += decode_utf8_char(text, pos).length;
  }
  const std::size_t first =
      starts.size() > kept_count ? starts[starts.size() - kept_count] : 0;
  return {std::string(text.substr(first))};
}

std::string RedactedWindowsNamedPipePath::display() const {
  std::string shown = "redacted:";
  std::size_t pos = 0;
  while (pos < kept.size()) {
    const DecodedChar d = decode_utf8_char(kept, pos);
    // C0 controls, DEL and the C1 range are replaced. An invalid sequence is not valid, so its raw
    // bytes are copied unchanged.
    const bool control = d.valid && (d.code_point < 0x20 || (d.code_point >= 0x7F && d.code_point < 0xA0));
    if (control) {
      shown.append("\xEF\xBF\xBD");
    } else {
      shown.append(kept, pos, d.length);
    }
    pos += d.length;
  }
  return shown;
}

}  // namespace sentrel
