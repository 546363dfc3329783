#pragma once
// The first image of a TIFF file as one buffer of interleaved unsigned
// samples, with every size checked from the header before a sample is read.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>

#include "film_core/decode.hpp"

namespace film_core::decode::detail {

struct TiffSamples {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t samples = 0;  // per pixel
  ColorType color;            // bits are 8 or 16
  std::unique_ptr<std::uint8_t[]> data;  // 16-bit samples in native byte order
};

/// Which colour types a caller takes; the others are UnsupportedColor.
using AcceptColor = bool (*)(ColorType);

/// Errors are Io (open), Tiff (reader, limits, layout) or UnsupportedColor.
[[nodiscard]] std::expected<TiffSamples, DecodeError> read_tiff(const std::filesystem::path& path,
                                                                std::uint64_t max_decoded_bytes,
                                                                AcceptColor accept);

}  // namespace film_core::decode::detail
