// harnex entry: reads the arguments and the three variables it uses, runs
// the request, and on failure prints the one error line on standard error
// (nothing on standard output). Everything else lives in harnex_lib.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "launch/cli.h"
#include "pty_posix/fd_io.h"

namespace {

std::optional<std::string> read_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void write_error_line(const std::string& text) {
  static_cast<void>(pty_posix::write_fully(STDERR_FILENO, text + "\n"));
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that went away turns into a write error, never a silent death.
  ::signal(SIGPIPE, SIG_IGN);
  // An ignored SIGCHLD survives exec: a parent that ignores it would have
  // every child reaped by the system, so no exit status could be read.
  ::signal(SIGCHLD, SIG_DFL);

  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  harnex::WrapperEnvironment environment{read_variable("BRELLIX_ACTIVE"),
                                         read_variable("BRELLIX_SESSION_ID"),
                                         read_variable("BRELLIX_AGENT_SOCKET")};

  auto status = harnex::run_wrapper(std::move(arguments), environment, STDIN_FILENO, STDOUT_FILENO);
  if (!status) {
    write_error_line(status.error().text());
    return status.error().exit_status();
  }
  return *status;
}
