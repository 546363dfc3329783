#pragma once
/// The colour profile every finished photo carries: a constant ICC version
/// 2.1 display profile describing sRGB. Photo JPEGs embed it in APP2, photo
/// TIFFs in tag 34675; previews, PNG files and raw scans carry none.

#include <cstddef>
#include <cstdint>
#include <span>

namespace film_scanner::icc {

/// Length of the profile in bytes.
inline constexpr std::size_t PHOTO_PROFILE_SIZE = 2512;

/// The profile's bytes; built once, shared by every caller and thread.
[[nodiscard]] std::span<const std::uint8_t, PHOTO_PROFILE_SIZE> photo_profile() noexcept;

}  // namespace film_scanner::icc
