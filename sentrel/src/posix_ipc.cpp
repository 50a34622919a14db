// Unix socket path rules; see posix_ipc.h. Pure text: no file system access.
#include "posix_ipc.h"

#include <algorithm>
#include <array>
#include <optional>

#include "text.h"

namespace sentrel::posix_ipc {

bool looks_like_remote_path(std::string_view text) {
  static constexpr std::array<std::string_view, 12> remote_prefixes = {
      "http://", "https://", "ws://", "wss://", "ssh://", "smb://",
      "nfs://",  "tcp://",   "//",    "\\\\",   "/net/",  "/network/"};
  const std::string lower = ascii_lower(text);
  const std::string_view view = lower;
  for (const std::string_view prefix : remote_prefixes) {
    if (view.substr(0, prefix.size()) == prefix) return true;
  }
  return view.find("://") != std::string_view::npos;
}

bool is_safe_local_segment(std::string_view text) {
  // Allows 1 to max_segment_bytes bytes of ASCII letters, digits, '.', '_' and '-'.
  if (text.empty() || text.size() > max_segment_bytes) return false;
  if (text == "." || text == "..") return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return is_ascii_alphanumeric(c) || c == '.' || c == '_' || c == '-';
  });
}

std::size_t path_byte_len(std::string_view path_bytes) {
  return to_text_lossy(path_bytes).size();
}

SocketPathVerdict validate_local_posix_socket_path(std::string_view path_bytes) {
  // The blank, remote and length checks use the lossy text; the absolute check and the walk use
  // the raw bytes.
  const std::string text = to_text_lossy(path_bytes);
  if (trim_white_space(text).empty()) return SocketPathVerdict::Blank;
  if (looks_like_remote_path(text)) return SocketPathVerdict::RemoteLooking;
  if (path_bytes.empty() || path_bytes.front() != '/') return SocketPathVerdict::NotAbsolute;

  // Component walk: separators merge, "." components drop out, ".." stays.
  std::optional<std::string_view> file_name;
  std::size_t pos = 0;
  while (pos < path_bytes.size()) {
    const std::size_t slash = path_bytes.find('/', pos);
    const std::size_t end = slash == std::string_view::npos ? path_bytes.size() : slash;
    const std::string_view component = path_bytes.substr(pos, end - pos);
    // On the last component end equals size, so pos becomes size + 1 and the loop stops.
    pos = end + 1;
    if (component.empty() || component == ".") continue;
    if (component == "..") return SocketPathVerdict::DotComponent;
    // The last kept component is the file name: "/run/app/." yields "app", while "/" yields none
    // and so BadFileName.
    file_name = component;
  }
  if (!file_name || !is_valid_utf8(*file_name) || !is_safe_local_segment(*file_name)) {
    return SocketPathVerdict::BadFileName;
  }
  // Measured on the lossy text, so each invalid byte sequence counts as its replacement's bytes.
  if (text.size() > max_socket_path_bytes) return SocketPathVerdict::TooLong;
  return SocketPathVerdict::Valid;
}

}  // namespace sentrel::posix_ipc

namespace sentrel {

RedactedPosixEndpointRef RedactedPosixEndpointRef::from_sensitive(std::string_view text) {
  constexpr std::size_t kept_count = 6;
  std::string kept;
  // Collects alphanumerics from the end, so "/run/a-b.sock" gives "kcosba", reversed below to
  // "absock".
  for (std::size_t i = text.size(); i > 0 && kept.size() < kept_count; --i) {
    if (is_ascii_alphanumeric(text[i - 1])) kept.push_back(text[i - 1]);
  }
  std::reverse(kept.begin(), kept.end());
  if (kept.empty()) kept = "local";
  return {"posix-socket:redacted:" + kept};
}

RedactedPosixEndpointRef RedactedPosixEndpointRef::from_path(std::string_view path_bytes) {
  return from_sensitive(to_text_lossy(path_bytes));
}

}  // namespace sentrel
