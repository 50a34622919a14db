// Fixed texts and statuses of WrapperError, and the conversion table from
// the terminal runtime's error kinds.
#include "session/wrapper_error.h"

#include <cassert>
#include <string_view>

namespace harnex {

using pty_core::RedactedLaunchError;
using pty_core::RedactedRuntimeError;
using pty_core::RuntimeErrorKind;
using pty_posix::PosixPtyErrorKind;

// The four record-carrying kinds are excluded because the monostate detail would leave their
// accessors returning nullptr. The assert only fires when NDEBUG is unset; otherwise such an error
// reaches the fallbacks in text().
WrapperError WrapperError::plain(WrapperErrorKind kind) {
  assert(kind != WrapperErrorKind::Launch && kind != WrapperErrorKind::Runtime &&
         kind != WrapperErrorKind::RuntimeContract && kind != WrapperErrorKind::RecordFile);
  return WrapperError(kind, std::monostate{});
}

WrapperError WrapperError::launch(RedactedLaunchError error) {
  return WrapperError(WrapperErrorKind::Launch, error);
}

WrapperError WrapperError::runtime(RedactedRuntimeError error) {
  return WrapperError(WrapperErrorKind::Runtime, error);
}

// The record type is the same as runtime()'s, and text() and exit_status() treat kinds 12 and 13
// alike, so only kind() tells them apart.
WrapperError WrapperError::runtime_contract(RedactedRuntimeError error) {
  return WrapperError(WrapperErrorKind::RuntimeContract, error);
}

// Only the open error kind is stored, so no path can reach the text.
WrapperError WrapperError::record_file(recorder::OpenErrorKind error) {
  return WrapperError(WrapperErrorKind::RecordFile, error);
}

// get_if yields nullptr unless the variant holds that exact alternative; plain and record-file
// errors therefore give nullptr from both accessors.
const RedactedLaunchError* WrapperError::launch_error() const {
  return std::get_if<RedactedLaunchError>(&detail_);
}

const RedactedRuntimeError* WrapperError::runtime_error() const {
  return std::get_if<RedactedRuntimeError>(&detail_);
}

// Plain kinds map to fixed sentences. Launch, Runtime and RuntimeContract render their record, and
// RecordFile appends the word for its open error kind.
std::string WrapperError::text() const {
  switch (kind_) {
    case WrapperErrorKind::MissingSeparator: return "expected `harnex -- <command>`";
    case WrapperErrorKind::MissingCommand: return "missing command after `--`";
    case WrapperErrorKind::UnexpectedArgument: return "unexpected wrapper argument";
    case WrapperErrorKind::RecursionGuard:
      return "BRELLIX_ACTIVE is set; refusing recursive wrapper launch";
    case WrapperErrorKind::Launch: {
      const auto* e = launch_error();
      assert(e != nullptr);
      // The fallback strings keep release builds, where the assert is gone, from dereferencing a
      // null record.
      return e != nullptr ? e->render() : std::string("launch-plan failed: invalid-command");
    }
    case WrapperErrorKind::ChildSpawn: return "child spawn failed";
    case WrapperErrorKind::ChildWait: return "child wait failed";
    case WrapperErrorKind::ChildExitCodeUnavailable: return "child exit code unavailable";
    case WrapperErrorKind::PtyLaunchNotImplemented:
      return "PTY launch is not implemented in this slice";
    case WrapperErrorKind::MissingBackendValue: return "missing backend value after `--backend`";
    case WrapperErrorKind::UnknownBackend: return "unknown backend";
    case WrapperErrorKind::InvalidPersistentSessionCommand:
      return "invalid persistent session command";
    case WrapperErrorKind::Runtime:
    case WrapperErrorKind::RuntimeContract: {
      const auto* e = runtime_error();
      assert(e != nullptr);
      return e != nullptr ? e->render() : std::string("runtime-launch failed on posix-pty: lifecycle");
    }
    case WrapperErrorKind::RecordFile: {
      // A fixed word: the path is never printed.
      const auto* e = std::get_if<recorder::OpenErrorKind>(&detail_);
      assert(e != nullptr);
      // The word comes from recorder::to_word; for example, Symlink gives "cannot create the
      // recording: record_file_symlink".
      return "cannot create the recording: " +
             std::string(recorder::to_word(e != nullptr ? *e : recorder::OpenErrorKind::OpenFailed));
    }
  }
  // This is reached only when kind_ holds a value outside the enumerators, because the switch has
  // no default.
  return "unexpected wrapper argument";  // unreachable: every kind is handled
}

// The statuses are sysexits codes. Bad arguments and launch-plan failures give 64, the recursion
// guard 78, the recording file 73, child failures 70, and runtime failures 69.
int WrapperError::exit_status() const {
  switch (kind_) {
    case WrapperErrorKind::MissingSeparator:
    case WrapperErrorKind::MissingCommand:
    case WrapperErrorKind::UnexpectedArgument:
    case WrapperErrorKind::Launch:
    case WrapperErrorKind::MissingBackendValue:
    case WrapperErrorKind::UnknownBackend:
    case WrapperErrorKind::InvalidPersistentSessionCommand:
      return exit_usage;
    case WrapperErrorKind::RecursionGuard:
      return exit_config;
    case WrapperErrorKind::RecordFile:
      return exit_cant_create;
    case WrapperErrorKind::ChildSpawn:
    case WrapperErrorKind::ChildWait:
    case WrapperErrorKind::ChildExitCodeUnavailable:
      return exit_software;
    case WrapperErrorKind::PtyLaunchNotImplemented:
    case WrapperErrorKind::Runtime:
    case WrapperErrorKind::RuntimeContract:
      return exit_unavailable;
  }
  // This is reached only for a value outside the enumerators.
  return exit_software;
}

// Bad commands, sizes, options and oversized input become InvalidLaunchPlan. Spawn, I/O and
// wait-status failures become SpawnFailed. Timeouts, a stopped child and a full input queue become
// Lifecycle.
RuntimeErrorKind to_runtime_error_kind(PosixPtyErrorKind kind) {
  switch (kind) {
    case PosixPtyErrorKind::InvalidCommand:
    case PosixPtyErrorKind::InvalidSize:
    case PosixPtyErrorKind::InvalidOptions:
    case PosixPtyErrorKind::InputTooLarge:
      return RuntimeErrorKind::InvalidLaunchPlan;
    case PosixPtyErrorKind::SpawnFailed:
    case PosixPtyErrorKind::Io:
    case PosixPtyErrorKind::UnexpectedWaitStatus:
      return RuntimeErrorKind::SpawnFailed;
    case PosixPtyErrorKind::TimedOut:
    case PosixPtyErrorKind::NotRunning:
    case PosixPtyErrorKind::InputQueueFull:
      return RuntimeErrorKind::Lifecycle;
  }
  // This is reached only for a value outside the enumerators.
  return RuntimeErrorKind::SpawnFailed;
}

// Only error.kind is read: the operation is always runtime_launch_operation and the backend always
// PosixPty, so the runtime's label never reaches any text.
RedactedRuntimeError to_runtime_error(const pty_posix::PosixPtyError& error) {
  return RedactedRuntimeError{pty_core::runtime_launch_operation,
                              to_runtime_error_kind(error.kind),
                              pty_core::RuntimeBackend::PosixPty};
}

// The record is always wrapped as kind Runtime, never RuntimeContract.
WrapperError to_wrapper_error(const pty_posix::PosixPtyError& error) {
  return WrapperError::runtime(to_runtime_error(error));
}

}  // namespace harnex
