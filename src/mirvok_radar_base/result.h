// Fallible results as std::expected values, and the propagation macro g++ 12 needs in place of
// the monadic members it lacks.
#pragma once

#include <expected>
#include <utility>

namespace mirvok_radar_base {

// An expected value that may not be dropped: ignoring a returned error does not compile
// (-Werror=unused-result).
template <class T, class E>
class [[nodiscard]] Result : public std::expected<T, E> {
 public:
  using std::expected<T, E>::expected;
  Result() = default;
  Result(const std::expected<T, E>& e) : std::expected<T, E>(e) {}
  Result(std::expected<T, E>&& e) : std::expected<T, E>(std::move(e)) {}
};

template <class E>
using Status = Result<void, E>;

template <class E>
[[nodiscard]] constexpr std::unexpected<std::decay_t<E>> fail(E&& error) {
  return std::unexpected<std::decay_t<E>>(std::forward<E>(error));
}

}  // namespace mirvok_radar_base

#define MIRVOK_CONCAT_INNER(a, b) a##b
#define MIRVOK_CONCAT(a, b) MIRVOK_CONCAT_INNER(a, b)

// MIRVOK_TRY(expr): evaluates an expected-returning expression and returns its error from the
// enclosing function; yields nothing.
#define MIRVOK_TRY(expr)                                                       \
  do {                                                                         \
    auto&& mirvok_try_result_ = (expr);                                        \
    if (!mirvok_try_result_) {                                                 \
      return ::std::unexpected(std::move(mirvok_try_result_).error());         \
    }                                                                          \
  } while (false)

// MIRVOK_TRY_ASSIGN(lhs, expr): `auto x` or an existing lvalue on the left; moves the value out.
#define MIRVOK_TRY_ASSIGN(lhs, expr) \
  MIRVOK_TRY_ASSIGN_IMPL(MIRVOK_CONCAT(mirvok_try_tmp_, __LINE__), lhs, expr)
#define MIRVOK_TRY_ASSIGN_IMPL(tmp, lhs, expr)               \
  auto tmp = (expr);                                         \
  if (!tmp) {                                                \
    return ::std::unexpected(std::move(tmp).error());        \
  }                                                          \
  lhs = std::move(*tmp)
