// sentrel's value-or-error type. sentrel shares no code with harnex, so it
// keeps this small copy with the same member names as the standard expected
// type. Prints nothing, throws nothing: asking for the wrong half aborts.
#pragma once

#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace sentrel {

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
  // A value built in place from anything T is built from (say one
  // alternative of a variant T), without a temporary T to move.
  template <typename U,
            typename = std::enable_if_t<!std::is_same_v<std::decay_t<U>, T> &&
                                        !std::is_same_v<std::decay_t<U>, Result> &&
                                        !std::is_same_v<std::decay_t<U>, Failure<E>> &&
                                        std::is_constructible_v<T, U&&>>>
  Result(U&& value) : data_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(Failure<E> f) : data_(std::in_place_index<1>, std::move(f.error)) {}

  bool has_value() const { return data_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { check(true); return std::get<0>(data_); }
  const T& value() const& { check(true); return std::get<0>(data_); }
  T&& value() && { check(true); return std::get<0>(std::move(data_)); }
  const E& error() const { check(false); return std::get<1>(data_); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  void check(bool want_value) const {
    if (has_value() != want_value) std::abort();
  }
  std::variant<T, E> data_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(Failure<E> f) : error_(std::move(f.error)) {}

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  const E& error() const {
    if (!error_) std::abort();
    return *error_;
  }

 private:
  std::optional<E> error_;
};

}  // namespace sentrel

#define SENTREL_CONCAT_INNER(a, b) a##b
#define SENTREL_CONCAT(a, b) SENTREL_CONCAT_INNER(a, b)

#define RETURN_IF_ERROR(expr)                                              \
  do {                                                                     \
    auto&& result_if_error_ = (expr);                                      \
    if (!result_if_error_) return ::sentrel::fail(result_if_error_.error()); \
  } while (false)

#define ASSIGN_OR_RETURN_IMPL(tmp, decl, expr)   \
  auto tmp = (expr);                             \
  if (!tmp) return ::sentrel::fail(tmp.error()); \
  decl = std::move(tmp).value()

#define ASSIGN_OR_RETURN(decl, expr) \
  ASSIGN_OR_RETURN_IMPL(SENTREL_CONCAT(assign_or_return_, __LINE__), decl, expr)
