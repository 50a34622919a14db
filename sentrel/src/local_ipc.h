// The authenticated session service: owns the registry and the local auth
// token; every operation checks the caller's token first. Prints nothing,
// performs no input or output.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"
#include "session_control.h"
#include "session_registry.h"

namespace sentrel {

// A text. Every request carries a copy, so a text of up to
// `inline_capacity` bytes (the placeholder has 22) is kept in the object
// itself, zero-padded, and copying or comparing it is a few word moves and
// compares; a longer one lives in a string.
class LocalAuthToken {
 public:
  LocalAuthToken() = default;  // the empty text
  explicit LocalAuthToken(std::string_view text);

  // The fixed token every runtime is created with and every request line
  // carries; built once, on first use.
  static const LocalAuthToken& placeholder() {
    static const LocalAuthToken token(placeholder_text);
    return token;
  }

  std::string_view text() const {
    return long_text_ ? std::string_view(*long_text_)
                      : std::string_view(inline_text_.data(), size_);
  }
  bool operator==(const LocalAuthToken& other) const {
    if (size_ != other.size_) return false;
    if (long_text_) return *long_text_ == *other.long_text_;
    // Eight bytes at a time, without a call.
    std::uint64_t difference = 0;
    for (std::size_t i = 0; i < inline_capacity; i += sizeof(std::uint64_t)) {
      std::uint64_t a = 0;
      std::uint64_t b = 0;
      std::memcpy(&a, inline_text_.data() + i, sizeof a);
      std::memcpy(&b, other.inline_text_.data() + i, sizeof b);
      difference |= a ^ b;
    }
    return difference == 0;
  }

 private:
  static constexpr std::string_view placeholder_text = "djicj-uqfqt-agolagikxu";
  static constexpr std::size_t inline_capacity = 32;
  std::array<char, inline_capacity> inline_text_{};
  std::size_t size_ = 0;
  std::optional<std::string> long_text_;  // absent while the text fits inline
};

// Unauthorized, UnknownSession and Revoked are refusals: the operation
// changed nothing. VersionOverflow is not a refusal: the registry counter is
// at its limit and the caller must end the service.
enum class LocalIpcError : std::uint8_t { Unauthorized, UnknownSession, Revoked, VersionOverflow };

struct RegisterSessionRequest {
  std::optional<std::string> session_name;
  std::optional<std::string> working_directory;
  std::optional<std::string> tool;
  std::uint64_t session_id = 0;
  std::uint8_t runtime_state = 0;
  std::uint8_t runtime_detail = 0;
};

struct SessionChange {
  std::uint64_t session_id = 0;
  std::uint64_t version = 0;
};

class LocalIpcSessionService {
 public:
  explicit LocalIpcSessionService(LocalAuthToken auth_token,
                                  SessionRegistry registry = SessionRegistry())
      : auth_token_(std::move(auth_token)), registry_(std::move(registry)) {}

  // Registers or re-registers (detached, "registered"); the id is not
  // validated here. Errors: Unauthorized, VersionOverflow.
  Result<SessionChange, LocalIpcError> register_session(const LocalAuthToken& token,
                                                        const RegisterSessionRequest& request);
  // Errors: Unauthorized, UnknownSession, Revoked, VersionOverflow.
  Result<SessionChange, LocalIpcError> attach(const LocalAuthToken& token,
                                              std::uint64_t session_id);
  // Errors: Unauthorized, UnknownSession, Revoked, VersionOverflow.
  Result<SessionChange, LocalIpcError> detach(const LocalAuthToken& token,
                                              std::uint64_t session_id);
  // Revokes even a revoked session again. Errors: Unauthorized,
  // UnknownSession, VersionOverflow.
  Result<SessionChange, LocalIpcError> revoke(const LocalAuthToken& token,
                                              std::uint64_t session_id);
  // Error: Unauthorized.
  Result<SessionRegistrySnapshot, LocalIpcError> snapshot(const LocalAuthToken& token) const;
  // A revoked session is not refused; its view says so. Errors:
  // Unauthorized, UnknownSession.
  Result<SessionControlView, LocalIpcError> readiness(const LocalAuthToken& token,
                                                      std::uint64_t session_id) const;

  bool authorised(const LocalAuthToken& token) const { return token == auth_token_; }
  SessionRegistry& registry() { return registry_; }
  const SessionRegistry& registry() const { return registry_; }

 private:
  Result<SessionChange, LocalIpcError> set_attachment(const LocalAuthToken& token,
                                                      std::uint64_t session_id,
                                                      AttachmentState attachment);
  Result<SessionChange, LocalIpcError> step(std::uint64_t session_id);

  LocalAuthToken auth_token_;
  SessionRegistry registry_;
};

}  // namespace sentrel
