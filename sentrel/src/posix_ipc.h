// Text rules for Unix socket paths: which paths are plainly local, and the
// redacted label that stands for a path in every message. Pure: touches no
// file system, prints nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sentrel::posix_ipc {

// 100, below the smallest socket address limit of the supported systems.
constexpr std::size_t max_socket_path_bytes = 100;
constexpr std::size_t max_segment_bytes = 64;

// Valid, or the first failing check in this order.
enum class SocketPathVerdict : std::uint8_t {
  Valid,
  Blank,
  RemoteLooking,
  NotAbsolute,
  DotComponent,
  BadFileName,
  TooLong,
};

bool looks_like_remote_path(std::string_view text);
bool is_safe_local_segment(std::string_view text);
// Byte length after replacing each invalid UTF-8 sequence by U+FFFD.
std::size_t path_byte_len(std::string_view path_bytes);
SocketPathVerdict validate_local_posix_socket_path(std::string_view path_bytes);

}  // namespace sentrel::posix_ipc

namespace sentrel {

// "posix-socket:redacted:" and the last six ASCII letters or digits of the
// path in their order ("local" when there are none).
struct RedactedPosixEndpointRef {
  std::string label;

  static RedactedPosixEndpointRef from_sensitive(std::string_view text);
  static RedactedPosixEndpointRef from_path(std::string_view path_bytes);
};

}  // namespace sentrel
