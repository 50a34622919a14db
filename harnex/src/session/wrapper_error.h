// WrapperError: the one error type of harnex, with its fixed texts and exit
// statuses, and the conversion from the terminal runtime's error record.
//
// Texts hold no path, argument or terminal byte: every one is a fixed
// sentence or the rendering of a redacted record made of static words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "pty_core/launch_model.h"
#include "pty_core/result.h"
#include "pty_posix/pty_session.h"
#include "recorder/recording.h"

namespace harnex {

// Exit statuses (sysexits).
inline constexpr int exit_usage = 64;
inline constexpr int exit_unavailable = 69;
inline constexpr int exit_software = 70;
inline constexpr int exit_config = 78;
inline constexpr int exit_cant_create = 73;

enum class WrapperErrorKind : std::uint8_t {
  MissingSeparator = 0,
  MissingCommand = 1,
  UnexpectedArgument = 2,
  RecursionGuard = 3,
  Launch = 4,
  ChildSpawn = 5,
  ChildWait = 6,
  ChildExitCodeUnavailable = 7,
  PtyLaunchNotImplemented = 8,
  MissingBackendValue = 9,
  UnknownBackend = 10,
  InvalidPersistentSessionCommand = 11,
  Runtime = 12,
  RuntimeContract = 13,
  RecordFile = 14,  // the recording's file could not be created
};

inline constexpr int wrapper_error_kind_count = 15;

class WrapperError {
 public:
  // A kind that carries no record (every kind but 4, 12, 13 and 14). Asking
  // for Launch, Runtime, RuntimeContract or RecordFile here is a programming
  // error.
  static WrapperError plain(WrapperErrorKind kind);
  static WrapperError launch(pty_core::RedactedLaunchError error);          // kind 4
  static WrapperError runtime(pty_core::RedactedRuntimeError error);        // kind 12
  static WrapperError runtime_contract(pty_core::RedactedRuntimeError error);  // kind 13
  static WrapperError record_file(recorder::OpenErrorKind error);             // kind 14

  WrapperErrorKind kind() const { return kind_; }
  // The record of kind 4, or nullptr.
  const pty_core::RedactedLaunchError* launch_error() const;
  // The record of kinds 12 and 13, or nullptr.
  const pty_core::RedactedRuntimeError* runtime_error() const;

  // The one line written to standard error, without the line feed.
  std::string text() const;
  int exit_status() const;

  friend bool operator==(const WrapperError&, const WrapperError&) = default;

 private:
  WrapperError(WrapperErrorKind kind,
               std::variant<std::monostate, pty_core::RedactedLaunchError,
                            pty_core::RedactedRuntimeError, recorder::OpenErrorKind>
                   detail)
      : kind_(kind), detail_(detail) {}

  WrapperErrorKind kind_;
  std::variant<std::monostate, pty_core::RedactedLaunchError, pty_core::RedactedRuntimeError,
               recorder::OpenErrorKind>
      detail_;
};

template <typename T>
using WrapperResult = pty_core::Result<T, WrapperError>;

// The runtime error kind that a terminal runtime failure is reported as.
pty_core::RuntimeErrorKind to_runtime_error_kind(pty_posix::PosixPtyErrorKind kind);
// Operation "runtime-launch", backend "posix-pty", the converted kind; the
// runtime's label is dropped so that it never reaches any output.
pty_core::RedactedRuntimeError to_runtime_error(const pty_posix::PosixPtyError& error);
// WrapperError kind 12 carrying to_runtime_error(error).
WrapperError to_wrapper_error(const pty_posix::PosixPtyError& error);

}  // namespace harnex
