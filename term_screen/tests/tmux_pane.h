// tmux as the second implementation: shows given bytes in a detached tmux
// pane of a given size, on a private server, and reads back what the pane
// shows, for comparison with a Screen fed the same bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scripted_cases.h"

namespace term_screen_test {

struct PaneCapture {
  std::vector<std::string> lines;  // capture-pane -p: rows, trailing blanks removed
  int cursor_x = -1;
  int cursor_y = -1;
};

// Starts a tmux server on a socket of its own, shows `bytes` (output post-
// processing off, so "\n" is a bare line feed as for a Screen) in a pane of
// `size`, waits (bounded) until tmux has parsed every byte, resizes the pane
// to each of `resizes` in turn, captures it and kills the server.
// Nothing when tmux failed or did not finish in time.
std::optional<PaneCapture> tmux_capture(std::string_view bytes, PaneSize size,
                                        const std::vector<PaneSize>& resizes = {});

// What capture-pane adds to the rows.
struct CaptureOptions {
  bool styles = false;   // -e: each row's graphic renditions as escape sequences
  bool history = false;  // -S -: the history's rows before the screen's
};
std::optional<PaneCapture> tmux_capture(std::string_view bytes, PaneSize size, const std::vector<PaneSize>& resizes,
                                        CaptureOptions options);

}  // namespace term_screen_test
