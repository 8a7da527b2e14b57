// Result<T, E>: a value or an error. Every fallible ZELV operation returns one;
// exceptions never cross a module boundary. E defaults to an error text.
//
// Header-only and free of other ZELV code, so the platform layers (tensor,
// tokenizer, hub, shell) use it too without linking against zelv_core.
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace zelv {

template <class E = std::string>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

// err("text") / err(value): the error side, deduced.
template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}
inline Err<std::string> err(const char* e) { return Err<std::string>{std::string(e)}; }

template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Result> &&
                                              !std::is_same_v<std::decay_t<U>, T>>>
  Result(U&& v) : v_(std::in_place_index<0>, T(std::forward<U>(v))) {}
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  Result(Err<F> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, E> v_;
};

// Result<void, E>: success without a value.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  Result(Err<F> e) : failed_(true), e_(std::move(e.error)) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const E& error() const& { assert(failed_); return e_; }
  E&& error() && { assert(failed_); return std::move(e_); }

 private:
  bool failed_ = false;
  E e_{};
};

using Status = Result<void, std::string>;

}  // namespace zelv

// ZELV_TRY(var, expr): evaluates expr (a Result); on error returns the error
// from the enclosing function, else moves the value into `var`.
#define ZELV_CONCAT_INNER(a, b) a##b
#define ZELV_CONCAT(a, b) ZELV_CONCAT_INNER(a, b)
#define ZELV_TRY(var, expr)                                                   \
  auto ZELV_CONCAT(zelv_try_, __LINE__) = (expr);                             \
  if (!ZELV_CONCAT(zelv_try_, __LINE__).ok())                                 \
    return ::zelv::Err{std::move(ZELV_CONCAT(zelv_try_, __LINE__)).error()};  \
  var = std::move(ZELV_CONCAT(zelv_try_, __LINE__)).value()
#define ZELV_CHECK(expr)                                                      \
  do {                                                                        \
    auto zelv_check_r = (expr);                                               \
    if (!zelv_check_r.ok()) return ::zelv::Err{std::move(zelv_check_r).error()}; \
  } while (0)
