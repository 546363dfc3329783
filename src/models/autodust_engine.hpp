#pragma once
/// The learned dust models run through ONNX Runtime, loaded from the
/// application data folder: one inference on a float tensor, and MI-GAN
/// inpainting of a masked image.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "film_core/dust.hpp"
#include "film_core/image.hpp"

namespace app_lib::models::engine {

/// A tensor of 32-bit floats: its dimensions, and its values in row-major
/// order when `contiguous`.
struct Tensor {
  std::vector<std::int64_t> shape;
  std::vector<float> values;
  bool contiguous = true;
};

/// Loads the model file (runtime library from the data folder) and runs it
/// once with its first input bound to `input`; the answer is its first
/// output. Errors: "load model: {}" and the runtime's texts.
[[nodiscard]] std::expected<Tensor, std::string> run_model(const std::filesystem::path& data_dir,
                                                           const std::filesystem::path& model, const Tensor& input);

/// Heals the set pixels of the full-frame `mask` in `img` with the MI-GAN
/// model of the data folder, tile by tile; pixel values are divided by
/// `normaliser` (each channel at least 1e-4) on the way in and multiplied
/// on the way out. On an error the tiles done so far stay written.
[[nodiscard]] std::expected<void, std::string> inpaint(const std::filesystem::path& data_dir,
                                                       film_core::image::Image& img,
                                                       const film_core::dust::Mask& mask,
                                                       const std::array<float, 3>& normaliser);

}  // namespace app_lib::models::engine
