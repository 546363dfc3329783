#pragma once
/// The x4 upscaler's model runs: its session and one tile through it.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "models/ort.hpp"

namespace app_lib::models::upscale {

/// A session for the data folder's upscaler model (no digest check: the
/// commands create it from whatever file is there). Errors as
/// `engine::make_session`.
[[nodiscard]] std::expected<ort::Session, std::string> make_session(const std::filesystem::path& data_dir);

/// An enlarged tile: width x height RGB triples, row-major, each 0..1.
struct TileOut {
  std::vector<float> pixels;
  std::size_t width = 0;
  std::size_t height = 0;
};

/// Runs `w` x `h` RGB triples (row-major) through the model as a
/// [1, 3, h, w] tensor bound to its first input; reads its first output,
/// which must be [1, C >= 3, H', W'], clamping to 0..1 (NaN to 0). Errors:
/// the runtime's text, "inference: {}" for a failed run, and
/// "unexpected model output shape: [..]".
[[nodiscard]] std::expected<TileOut, std::string> run_tile(ort::Session& session, const std::vector<float>& pixels,
                                                           std::size_t w, std::size_t h);

}  // namespace app_lib::models::upscale
