#pragma once
// Size products of numbers a request or a file names (width x height x
// bytes a pixel, strides, texture sizes): in 64 bits they still wrap for
// sides near 2^32, and a wrapped product lets a short buffer pass a length
// check.

#include <cstdint>
#include <optional>

namespace app_lib::util {

/// The product of the factors, or none when it does not fit in 64 bits.
template <class... Factors>
[[nodiscard]] constexpr std::optional<std::uint64_t> checked_product(std::uint64_t first, Factors... rest) {
  std::uint64_t product = first;
  const bool wrapped = (... || __builtin_mul_overflow(product, static_cast<std::uint64_t>(rest), &product));
  if (wrapped) {
    return std::nullopt;
  }
  return product;
}

}  // namespace app_lib::util
