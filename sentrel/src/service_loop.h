// The text protocol: request lines to runtime requests, runtime responses to
// one-line JSON, batches, the shutdown word, and the fixed shutdown and noop
// lines. Holds sentrel's one JSON writer, which renders every line the
// program prints. Never reads or writes a descriptor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "result.h"
#include "runtime.h"

namespace sentrel {

// Builds one JSON object; members come out in call order, without spaces.
class JsonObject {
 public:
  // The value is written without escaping: every text value is a fixed
  // word or a "redacted:" label (checked in debug builds).
  JsonObject& text(std::string_view name, std::string_view value);
  JsonObject& number(std::string_view name, std::uint64_t value);
  JsonObject& boolean(std::string_view name, bool value);
  JsonObject& null(std::string_view name);
  JsonObject& raw(std::string_view name, std::string_view json);
  JsonObject() { buf_.reserve(256); }
  // The object without a newline; the writer is spent afterwards.
  std::string str() {
    buf_.push_back('}');
    return std::move(buf_);
  }

 private:
  void key(std::string_view name);
  std::string buf_{"{"};
};

constexpr std::string_view shutdown_line =
    R"({"ok":true,"operation":"shutdown","code":"ok","serviceClosing":true,"cloudVisible":false,"terminalPlaintextVisible":false})";
constexpr std::string_view noop_line = R"({"ok":true,"operation":"noop","code":"ok","cloudVisible":false})";

std::optional<std::uint64_t> read_u64(std::optional<std::string_view> token);
std::optional<bool> read_bool(std::optional<std::string_view> token);

// True when the line, trimmed, is "shutdown" in any ASCII letter case.
bool local_service_line_requests_shutdown(std::string_view line);

// `line` is trimmed and not blank. Parse failures are rejections built here
// (no dispatch, no audit event); everything else goes to the runtime.
// Error: VersionOverflow.
Result<LocalAgentRuntimeResponse, RuntimeFault> dispatch_service_line(LocalAgentRuntime& runtime,
                                                                      std::string_view line);

std::string service_response_json(const LocalAgentRuntimeResponse& response);

// Nothing for a blank line, the shutdown line for a shutdown request (the
// runtime is not called), else the response JSON. No newline. Error:
// VersionOverflow.
Result<std::optional<std::string>, RuntimeFault> dispatch_local_service_line_with_runtime(
    LocalAgentRuntime& runtime, std::string_view line);

// Every response line with its newline; stops after a shutdown line; the
// noop line when no line was answered. Error: VersionOverflow.
Result<std::string, RuntimeFault> dispatch_local_service_batch_with_runtime(
    LocalAgentRuntime& runtime, std::string_view text);

// The same against a fresh in-memory runtime. Error: VersionOverflow.
Result<std::string, RuntimeFault> dispatch_local_service_batch(std::string_view text);

// The runtime smoke check's summary and its line (no newline).
struct RuntimeSmokeSummary {
  LocalAgentEndpointKind endpoint_kind = LocalAgentEndpointKind::InMemoryTest;
  bool registered = false;
  bool attached = false;
  bool revoked = false;
  std::uint64_t session_count = 0;
  std::uint64_t registry_version = 0;
  std::uint64_t audit_events = 0;
};
std::string runtime_smoke_json(const RuntimeSmokeSummary& summary);

}  // namespace sentrel
