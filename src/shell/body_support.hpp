#pragma once
/// What the image command bodies share: unwrapping each step's
/// std::expected into the body's error answer.

#include <expected>
#include <utility>

/// Declares `var` from `expr` (a std::expected), or returns its error from
/// the enclosing body.
#define VIEW_TRY(var, expr)                         \
  auto var = (expr);                                \
  if (!var) {                                       \
    return std::unexpected(std::move(var.error())); \
  }
