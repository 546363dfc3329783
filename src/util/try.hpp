#pragma once
/// The one way to pass a failed step on: APP_TRY(var, expr) declares `var`
/// as the std::expected that `expr` gives, or returns its error from the
/// enclosing function (whose error type takes it: a CommandError in a
/// command body, the step's own error type elsewhere).

#include <expected>
#include <utility>

#define APP_TRY(var, ...)                           \
  auto var = (__VA_ARGS__);                         \
  if (!var) {                                       \
    return std::unexpected(std::move(var.error())); \
  }
