#pragma once
/// The learned dust models run through ONNX Runtime, loaded from the
/// application data folder: the session constructor the detector and the
/// inpainter share, one detector run on a float tensor, and MI-GAN
/// inpainting of a masked image.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "film_core/dust.hpp"
#include "film_core/image.hpp"
#include "models/ort.hpp"

namespace app_lib::models::engine {

/// A tensor of 32-bit floats: its dimensions, and its values in row-major
/// order when `contiguous`.
struct Tensor {
  std::vector<std::int64_t> shape;
  std::vector<float> values;
  bool contiguous = true;
};

/// A session for `model`, with the runtime library of the data folder loaded
/// first (checked against the trusted digest). Errors: the runtime's texts
/// for the library and the session options; "load model: {}" around
/// "File at `{}` does not exist" or the runtime's message for the model.
[[nodiscard]] std::expected<ort::Session, std::string> make_session(const std::filesystem::path& data_dir,
                                                                    const std::filesystem::path& model);

/// Loads the model file and runs it once with its first input bound to
/// `input`; the answer is its first output, which must hold 32-bit floats.
[[nodiscard]] std::expected<Tensor, std::string> run_model(const std::filesystem::path& data_dir,
                                                           const std::filesystem::path& model, const Tensor& input);

/// Heals the set pixels of the full-frame `mask` in `img` with the MI-GAN
/// model of the data folder, on 512-pixel tiles with a 16-pixel margin that
/// hold masked pixels; pixel values are divided by `normaliser` (each
/// channel at least 1e-4) on the way in and multiplied by it on the way out.
/// The only error is a failed session creation; a tile whose run fails or
/// whose output has the wrong shape is left as it was.
[[nodiscard]] std::expected<void, std::string> inpaint(const std::filesystem::path& data_dir,
                                                       film_core::image::Image& img,
                                                       const film_core::dust::Mask& mask,
                                                       const std::array<float, 3>& normaliser);

}  // namespace app_lib::models::engine
