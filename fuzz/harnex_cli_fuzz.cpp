// The command line on arbitrary argument lists (NUL-separated in the input;
// the first part is the recursion-guard value) never crashes and always
// yields a request whose plan is consistent, or one of the command line's
// own error kinds. Nothing is dispatched: no child is ever started.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "launch/cli.h"
#include "session/runtime_preparation.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('\0', start);
    if (end == std::string_view::npos) end = input.size();
    parts.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  harnex::WrapperEnvironment environment;
  // An empty first part stands for an absent guard.
  if (!parts.front().empty()) environment.active = parts.front();
  environment.session_id = std::string("session");
  const std::vector<std::string> arguments(parts.begin() + 1, parts.end());

  const auto request = harnex::build_wrapper_request(arguments, environment);
  if (!request) {
    using K = harnex::WrapperErrorKind;
    const K kind = request.error().kind();
    check(kind == K::MissingSeparator || kind == K::MissingCommand ||
          kind == K::UnexpectedArgument || kind == K::RecursionGuard ||
          kind == K::MissingBackendValue || kind == K::UnknownBackend);
    check(!request.error().text().empty());
    check(kind == K::RecursionGuard || !harnex::is_recursion_guard_set(environment.active));
    return 0;
  }
  check(!harnex::is_recursion_guard_set(environment.active));
  const harnex::LaunchPlan& plan = request->plan;
  check(!plan.config.command.empty());
  check(plan.runtime.argument_count == plan.config.command.size());
  check(plan.config.backend == pty_core::RuntimeBackend::PosixPty ||
        plan.config.backend == pty_core::RuntimeBackend::ProcessFixture);
  check(static_cast<int>(request->mode) <= 6);
  check(plan.environment.set.size() == 2 && plan.environment.set[0].first == "BRELLIX_ACTIVE");
  // The plan line renders (text() asserts its values need no escaping) and
  // always passes the contract check.
  const std::string line = plan.redacted_json();
  check(line.front() == '{' && line.back() == '}');
  check(harnex::prepare_selected_runtime(plan).has_value());
  return 0;
}
