// Marker labels: what a reviewer jumps to ("tests-started"). The request
// word that carries one is parsed by the session; the label's rule and its
// error words live here, once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pty_core/result.h"

namespace recorder {

inline constexpr std::size_t max_marker_label_bytes = 64;

enum class MarkErrorKind : std::uint8_t {
  BadLabel,      // empty, longer than 64 bytes, or a byte other than A-Z a-z 0-9 - _
  NotRecording,  // the session has no recording
  Stopped,       // the recording stopped (a full disk, a write error)
};

// "bad_marker_label", "not_recording", "recording_stopped".
std::string_view to_word(MarkErrorKind kind);

// Error: BadLabel.
pty_core::Result<void, MarkErrorKind> validate_marker_label(std::string_view label);

}  // namespace recorder
