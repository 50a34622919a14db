// The stdio transport: messages are lines on `in_fd`, replies lines on
// `out_fd`, nothing else is ever written there. Serves until the input ends
// (or the output is closed), then ends every session it started.
#pragma once

#include <string>

namespace harnex_mcp {

struct ServerOptions {
  std::string harnex = "harnex";  // the harnex program for hidden terminals
  std::string harnex_looked_for;  // where it was looked for, said when it cannot be run
  std::string version;            // serverInfo.version
};

// Returns 0 after end of input, 1 when the output could not be written.
int serve(int in_fd, int out_fd, const ServerOptions& options);

}  // namespace harnex_mcp
