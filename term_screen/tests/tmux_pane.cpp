// Runs tmux for the differential tests. tmux parses a pane's output in the
// order it arrives, so a title set after the test's bytes (OSC 2) is a
// marker: once the pane's title is the marker, every byte before it has been
// drawn.
#include "tmux_pane.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "test_support.h"

namespace term_screen_test {
namespace {

using test_support::run_process;

std::string run_tmux(const std::string& socket, std::vector<std::string> args, bool* ok = nullptr) {
  std::vector<std::string> argv = {"tmux", "-L", socket, "-f", "/dev/null"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto result = run_process({argv, {}, "", std::chrono::seconds(20)});
  if (ok != nullptr) *ok = result.status == 0;
  return result.out;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Removes the directory and the server whatever way the capture ends.
struct Scratch {
  std::string dir;
  std::string socket;
  // A server killed while its pane's program runs leaves its socket file
  // behind, so the file is removed too.
  ~Scratch() {
    if (!socket.empty()) {
      const std::string path = run_tmux(socket, {"display-message", "-p", "#{socket_path}"});
      run_tmux(socket, {"kill-server"});
      if (path.size() > 1) ::unlink(path.substr(0, path.size() - 1).c_str());
    }
    if (!dir.empty()) {
      std::remove((dir + "/bytes").c_str());
      ::rmdir(dir.c_str());
    }
  }
};

}  // namespace

std::optional<PaneCapture> tmux_capture(std::string_view bytes, PaneSize size,
                                        const std::vector<PaneSize>& resizes) {
  return tmux_capture(bytes, size, resizes, CaptureOptions{});
}

std::optional<PaneCapture> tmux_capture(std::string_view bytes, PaneSize size, const std::vector<PaneSize>& resizes,
                                        CaptureOptions options) {
  static std::atomic<int> counter{0};
  Scratch scratch;
  std::string dir_template = "/tmp/term_screen_tmux_XXXXXX";
  if (::mkdtemp(dir_template.data()) == nullptr) return std::nullopt;
  scratch.dir = dir_template;
  {
    std::ofstream file(scratch.dir + "/bytes", std::ios::binary);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file) return std::nullopt;
  }
  const std::string marker = "drawn-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  scratch.socket = "term_screen_" + marker;
  const std::string command = "stty -opost; cat '" + scratch.dir + "/bytes'; printf '\\033]2;" +
                              marker + "\\007'; exec sleep 1000";
  bool ok = false;
  std::vector<std::string> start = {"new-session", "-d", "-s", "t", "-x", std::to_string(size.columns), "-y",
                                    std::to_string(size.rows), command};
  // Room for the longest history a test reads back.
  if (options.history) start.insert(start.begin(), {"start-server", ";", "set-option", "-g", "history-limit", "50000", ";"});
  run_tmux(scratch.socket, start, &ok);
  if (!ok) return std::nullopt;
  const bool drawn = test_support::eventually(
      [&] { return run_tmux(scratch.socket, {"display", "-p", "-t", "t", "#{pane_title}"}) == marker + "\n"; },
      std::chrono::seconds(30));
  if (!drawn) return std::nullopt;
  for (const PaneSize& resize_to : resizes) {
    run_tmux(scratch.socket,
             {"resize-window", "-t", "t", "-x", std::to_string(resize_to.columns), "-y",
              std::to_string(resize_to.rows)},
             &ok);
    if (!ok) return std::nullopt;
  }
  PaneCapture capture;
  std::vector<std::string> capture_args = {"capture-pane", "-p", "-t", "t"};
  if (options.styles) capture_args.push_back("-e");
  if (options.history) capture_args.insert(capture_args.end(), {"-S", "-"});
  capture.lines = split_lines(run_tmux(scratch.socket, capture_args, &ok));
  if (!ok) return std::nullopt;
  std::istringstream cursor(run_tmux(scratch.socket, {"display", "-p", "-t", "t", "#{cursor_x} #{cursor_y}"}));
  cursor >> capture.cursor_x >> capture.cursor_y;
  if (!cursor) return std::nullopt;
  return capture;
}

}  // namespace term_screen_test
