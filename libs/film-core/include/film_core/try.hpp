#pragma once
/// Passing a failed step on, for the libraries and the application alike.
///
///   FILM_TRY(var, expr);            // `var` is the std::expected of `expr`,
///                                   // or its error is returned
///   FILM_TRY_VOID(expr);            // the same for a step whose value is not needed
///   FILM_TRY_AS(convert, var, expr) // the error returned as convert(error)
///   FILM_TRY_VOID_AS(convert, expr)
///
/// The enclosing function returns a std::expected whose error type takes the
/// (converted) error.

#include <expected>
#include <utility>

namespace film_core::detail {
/// The error as it is: FILM_TRY's conversion.
template <class E>
constexpr E&& pass_error(E&& e) noexcept {
  return std::forward<E>(e);
}
}  // namespace film_core::detail

#define FILM_TRY_AS(convert, var, ...)                           \
  auto var = (__VA_ARGS__);                                      \
  if (!var) {                                                    \
    return std::unexpected(convert(std::move(var.error())));     \
  }

#define FILM_TRY_VOID_AS(convert, ...)                                 \
  do {                                                                 \
    auto film_try_result_ = (__VA_ARGS__);                             \
    if (!film_try_result_) {                                           \
      return std::unexpected(convert(std::move(film_try_result_.error()))); \
    }                                                                  \
  } while (false)

#define FILM_TRY(var, ...) FILM_TRY_AS(::film_core::detail::pass_error, var, __VA_ARGS__)
#define FILM_TRY_VOID(...) FILM_TRY_VOID_AS(::film_core::detail::pass_error, __VA_ARGS__)
