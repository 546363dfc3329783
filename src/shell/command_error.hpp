#pragma once
/// How a command fails: one value carrying which side failed and the
/// sentence the page shows. Failures pass on with APP_TRY (util/try.hpp).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "util/try.hpp"

namespace app_lib::shell {

struct CommandError {
  enum class Kind : std::uint8_t {
    /// The arguments could not be read (answered with 400).
    argument,
    /// The body failed (answered with 500).
    body,
  };

  /// A body's failure. Implicit, so that a step's sentence
  /// (`std::unexpected(std::string)`, a std::expected<T, std::string>)
  /// becomes the command's error as it stands.
  CommandError(std::string text) : sentence(std::move(text)) {}  // NOLINT(google-explicit-constructor)
  CommandError(const char* text) : sentence(text) {}              // NOLINT(google-explicit-constructor)
  CommandError(Kind k, std::string text) : kind(k), sentence(std::move(text)) {}

  [[nodiscard]] static CommandError argument(std::string text) { return {Kind::argument, std::move(text)}; }

  /// The status the page receives.
  [[nodiscard]] int status() const noexcept { return kind == Kind::argument ? 400 : 500; }

  Kind kind = Kind::body;
  std::string sentence;
};

/// What a step of a command body gives: its value or the command's error.
template <class T>
using Result = std::expected<T, CommandError>;

}  // namespace app_lib::shell
