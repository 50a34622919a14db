// Marker labels; see marker.h.
#include "recorder/marker.h"

namespace recorder {

std::string_view to_word(MarkErrorKind kind) {
  switch (kind) {
    case MarkErrorKind::BadLabel: return "bad_marker_label";
    case MarkErrorKind::NotRecording: return "not_recording";
    case MarkErrorKind::Stopped: return "recording_stopped";
  }
  return "bad_marker_label";
}

pty_core::Result<void, MarkErrorKind> validate_marker_label(std::string_view label) {
  if (label.empty() || label.size() > max_marker_label_bytes) {
    return pty_core::fail(MarkErrorKind::BadLabel);
  }
  for (const char c : label) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return pty_core::fail(MarkErrorKind::BadLabel);
  }
  return {};
}

}  // namespace recorder
