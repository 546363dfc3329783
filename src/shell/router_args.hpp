#pragma once
/// Argument reading for command bodies, through the record layer. Group
/// files include this header beside router.hpp.

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "record/args.hpp"
#include "shell/router.hpp"

namespace app_lib::shell {

namespace detail {

/// True when a body may read an argument the table declares as `type` into
/// a T: text into std::string, the number types into their own width, the
/// lists into vectors, and a record into a class the record layer reads.
template <class T>
constexpr bool reads(ArgType type) {
  using enum ArgType;
  if constexpr (std::is_same_v<T, std::string>) {
    return type == text || type == path;
  } else if constexpr (std::is_same_v<T, bool>) {
    return type == boolean;
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    return type == u8;
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return type == u32;
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return type == u64;
  } else if constexpr (std::is_same_v<T, float>) {
    return type == f32;
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return type == json;
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return type == texts || type == paths;
  } else if constexpr (std::is_same_v<T, std::vector<bool>>) {
    return type == bools;
  } else if constexpr (std::is_same_v<T, std::vector<std::uint16_t>>) {
    return type == u16s;
  } else if constexpr (std::is_same_v<T, std::vector<std::pair<std::string, std::string>>>) {
    return type == path_moves;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return false;
  } else {
    return type == record;
  }
}

inline record::Args args_of(const Call& call) {
  if (const nlohmann::json* j = call.args_json()) {
    return record::Args(std::string(call.name()), *j);
  }
  return record::Args::raw_bytes(std::string(call.name()));
}
}  // namespace detail

template <class T>
Result<T> Call::arg(std::string_view key) {
  if (std::string wrong = misread(key, &detail::reads<T>, false); !wrong.empty()) {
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
  if (std::string wrong = misread(key, &detail::reads<T>, true); !wrong.empty()) {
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
