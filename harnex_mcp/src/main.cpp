// harnex-mcp: the MCP server program. Reads its arguments, finds harnex,
// serves standard input and output. Prints nothing on standard output but
// protocol messages, and on standard error only a usage error.
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "server_loop.h"

namespace {

constexpr std::string_view usage_text =
    "usage: harnex-mcp [--harnex <path>]\n"
    "       harnex-mcp --help | --version\n"
    "\n"
    "A Model Context Protocol server (stdio) whose tools run and drive terminals\n"
    "through harnex. An agent starts it as a child: {\"command\": \"harnex-mcp\"}.\n"
    "harnex is looked for beside this program first, then where the build\n"
    "tree puts it (../harnex/harnex), then on PATH; --harnex names it.\n";

std::string directory_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// harnex beside this program's executable, else where the build tree puts
// it, else the name for a PATH lookup; `looked_for` says where it looked.
std::string find_harnex(const char* argv0, std::string& looked_for) {
  std::string self;
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n > 0) self.assign(buffer, static_cast<std::size_t>(n));
  else if (argv0 != nullptr && std::string_view(argv0).find('/') != std::string_view::npos) self = argv0;
  const std::string directory = directory_of(self);
  if (!directory.empty()) {
    for (const auto& candidate : {directory + "harnex", directory + "../harnex/harnex"}) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    looked_for = "in " + directory + "harnex, in " + directory + "../harnex/harnex and on PATH";
  } else {
    looked_for = "on PATH";
  }
  return "harnex";
}

bool print(std::string_view text) {
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  harnex_mcp::ServerOptions options;
  options.version = HARNEX_VERSION;
  options.harnex = find_harnex(argc > 0 ? argv[0] : nullptr, options.harnex_looked_for);
  const std::string_view first = argc > 1 ? argv[1] : "";
  if (argc == 2 && (first == "--help" || first == "-h")) return print(usage_text) ? 0 : 70;
  if (argc == 2 && first == "--version") return print("harnex-mcp " + std::string(HARNEX_VERSION) + "\n") ? 0 : 70;
  if (argc == 3 && first == "--harnex" && argv[2][0] != '\0') {
    options.harnex = argv[2];
    options.harnex_looked_for = "where --harnex named it";
  } else if (argc != 1) {
    std::fputs("harnex-mcp: unexpected argument (see harnex-mcp --help)\n", stderr);
    return 64;
  }
  // A client that goes away makes writes fail, not end this process: its
  // sessions are still ended in order.
  ::signal(SIGPIPE, SIG_IGN);
  return harnex_mcp::serve(STDIN_FILENO, STDOUT_FILENO, options);
}
