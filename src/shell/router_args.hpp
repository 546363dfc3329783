#pragma once
/// Argument reading for command bodies, through the record layer. Group
/// files include this header beside router.hpp.

#include <array>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "record/args.hpp"
#include "shell/router.hpp"

namespace app_lib::shell {

namespace detail {

/// True when a body may read the argument `arg` into a T: text into
/// std::string, the number types into their own width, the lists into
/// vectors, the tuples into their arrays, and a record into the class whose
/// table gives it the row's name (a list of records into a vector of it).
template <class T>
bool reads(const ArgInfo& arg) {
  using enum ArgType;
  const ArgType type = arg.type;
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
  } else if constexpr (std::is_same_v<T, std::array<double, 4>>) {
    return type == rect;
  } else if constexpr (std::is_same_v<T, std::array<float, 3>>) {
    return type == rgb;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return false;
  } else {
    return type == record && arg.record == record::shape_name<T>();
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
  if (std::string wrong = misread("argument", key, &detail::reads<T>, false); !wrong.empty()) {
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
  if (std::string wrong = misread("argument", key, &detail::reads<T>, true); !wrong.empty()) {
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
