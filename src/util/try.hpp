#pragma once
/// The one way to pass a failed step on, the libraries' FILM_TRY under the
/// application's name:
///   APP_TRY(var, expr);   // `var` is the std::expected that `expr` gives,
///                         // or its error is returned
///   APP_TRY_VOID(expr);   // the same for a step whose value is not needed
/// The enclosing function's error type takes the error: a CommandError in a
/// command body, the step's own error type elsewhere.

#include "film_core/try.hpp"

#define APP_TRY(var, ...) FILM_TRY(var, __VA_ARGS__)
#define APP_TRY_VOID(...) FILM_TRY_VOID(__VA_ARGS__)
