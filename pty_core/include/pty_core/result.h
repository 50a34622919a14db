// A small value-or-error type for fallible functions. It mirrors the member
// names of the standard expected type, which this toolchain baseline lacks,
// so switching later is a one-line alias. Prints nothing, throws nothing:
// asking for the wrong half is a programming error and aborts.
#pragma once

#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace pty_core {

template <typename E>
struct Failure {
  E error;
};

template <typename E>
Failure<std::decay_t<E>> fail(E&& e) {
  return {std::forward<E>(e)};
}

template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure<E> f) : data_(std::in_place_index<1>, std::move(f.error)) {}

  bool has_value() const { return data_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { check(true); return std::get<0>(data_); }
  const T& value() const& { check(true); return std::get<0>(data_); }
  T&& value() && { check(true); return std::get<0>(std::move(data_)); }
  const E& error() const { check(false); return std::get<1>(data_); }
  E& error() { check(false); return std::get<1>(data_); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  void check(bool want_value) const {
    if (has_value() != want_value) std::abort();
  }
  // Failure<E> at construction keeps Result<int, int> unambiguous.
  std::variant<T, E> data_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(Failure<E> f) : error_(std::move(f.error)) {}

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const {
    if (error_) std::abort();
  }
  const E& error() const {
    if (!error_) std::abort();
    return *error_;
  }

 private:
  std::optional<E> error_;
};

}  // namespace pty_core

// Within one module: unwrap or hand the same error type up.
#define PTY_CORE_CONCAT_INNER(a, b) a##b
#define PTY_CORE_CONCAT(a, b) PTY_CORE_CONCAT_INNER(a, b)

#define RETURN_IF_ERROR(expr)                                  \
  do {                                                         \
    auto&& result_if_error_ = (expr);                          \
    if (!result_if_error_) return ::pty_core::fail(result_if_error_.error()); \
  } while (false)

#define ASSIGN_OR_RETURN_IMPL(tmp, decl, expr)      \
  auto tmp = (expr);                                \
  if (!tmp) return ::pty_core::fail(tmp.error());   \
  decl = std::move(tmp).value()

#define ASSIGN_OR_RETURN(decl, expr) \
  ASSIGN_OR_RETURN_IMPL(PTY_CORE_CONCAT(assign_or_return_, __LINE__), decl, expr)
