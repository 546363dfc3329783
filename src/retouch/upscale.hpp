#pragma once
/// The x4 upscale of a picture: resampled so that the enlarged result has
/// the requested long edge, enlarged by the model tile by tile (256-pixel
/// cores, 16-pixel margins), stitched without blending.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "film_core/image.hpp"

namespace app_lib::retouch {

/// The size a picture of width x height is resampled to before the x4
/// enlargement for `target_long` (clamped to 4..8192): its long edge becomes
/// target / 4, rounded to nearest, each side at least 1.
struct UpscaleSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
[[nodiscard]] UpscaleSize upscale_input_size(std::size_t width, std::size_t height, std::uint32_t target_long);

/// Called after each tile with (done, total).
using UpscaleProgress = std::function<void(std::size_t done, std::size_t total)>;

/// Resamples and enlarges `picture` with the upscaler model of the data
/// folder. Errors: "source image is empty", the session's texts, the tile's
/// ("inference: {}", "unexpected model output shape: [..]"), and
/// "model did not produce 4x output: tile {}x{} -> {}x{}".
[[nodiscard]] std::expected<film_core::image::Image, std::string> upscale_picture(
    const std::filesystem::path& data_dir, const film_core::image::Image& picture, std::uint32_t target_long,
    const UpscaleProgress& progress);

}  // namespace app_lib::retouch
