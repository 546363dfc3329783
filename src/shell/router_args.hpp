#pragma once
/// Argument reading for command bodies, through the record layer. Group
/// files include this header beside router.hpp.

#include "record/args.hpp"
#include "shell/router.hpp"

namespace app_lib::shell {

namespace detail {
inline record::Args args_of(const Call& call) {
  if (const nlohmann::json* j = call.args_json()) {
    return record::Args(std::string(call.name()), *j);
  }
  return record::Args::raw_bytes(std::string(call.name()));
}
}  // namespace detail

template <class T>
Result<T> Call::arg(std::string_view key) {
  if (std::string wrong = undeclared(key); !wrong.empty()) {
    return std::unexpected(std::move(wrong));
  }
  if (std::string nul = nul_in_path(key); !nul.empty()) {
    return std::unexpected(CommandError::argument(std::move(nul)));
  }
  auto r = detail::args_of(*this).template required<T>(key);
  if (!r) {
    return std::unexpected(CommandError::argument(std::move(r.error())));
  }
  return std::move(*r);
}

template <class T>
Result<std::optional<T>> Call::opt_arg(std::string_view key) {
  if (std::string wrong = undeclared(key); !wrong.empty()) {
    return std::unexpected(std::move(wrong));
  }
  if (std::string nul = nul_in_path(key); !nul.empty()) {
    return std::unexpected(CommandError::argument(std::move(nul)));
  }
  auto r = detail::args_of(*this).template optional<T>(key);
  if (!r) {
    return std::unexpected(CommandError::argument(std::move(r.error())));
  }
  return std::move(*r);
}

}  // namespace app_lib::shell
