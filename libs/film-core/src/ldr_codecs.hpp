#pragma once
// JPEG and PNG files decoded to interleaved 8- or 16-bit samples.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace film_core::decode::detail {

struct LdrPixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t channels = 0;  // 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA
  std::uint16_t bits = 8;      // 8 or 16; 16-bit samples in native byte order
  std::vector<std::uint8_t> data;
};

/// Errors are the codec library's message (or the system's for an open failure).
[[nodiscard]] std::expected<LdrPixels, std::string> read_jpeg(const std::filesystem::path& path,
                                                             std::uint64_t max_decoded_bytes);
[[nodiscard]] std::expected<LdrPixels, std::string> read_png(const std::filesystem::path& path,
                                                            std::uint64_t max_decoded_bytes);

}  // namespace film_core::decode::detail
