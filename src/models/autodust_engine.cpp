#include "models/autodust_engine.hpp"

namespace app_lib::models::engine {

namespace {

// The runtime loader is not part of this build yet; until it is, no model
// can be loaded. `assets::installed` reports the models missing meanwhile,
// so callers only reach these when a caller skips that check.
constexpr const char* NO_RUNTIME = "load model: ONNX Runtime is not part of this build yet";

}  // namespace

std::expected<Tensor, std::string> run_model(const std::filesystem::path& /*data_dir*/,
                                             const std::filesystem::path& /*model*/, const Tensor& /*input*/) {
  return std::unexpected(std::string(NO_RUNTIME));
}

std::expected<void, std::string> inpaint(const std::filesystem::path& /*data_dir*/, film_core::image::Image& /*img*/,
                                         const film_core::dust::Mask& /*mask*/,
                                         const std::array<float, 3>& /*normaliser*/) {
  return std::unexpected(std::string(NO_RUNTIME));
}

}  // namespace app_lib::models::engine
