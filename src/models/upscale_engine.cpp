/*
 * Runs an upscaling model on one tile of interleaved RGB pixels. run_tile reorders the pixels into
 * one plane per channel, runs the session from make_session on its first input and output, then
 * checks the result and interleaves it again.
 */
#include "models/upscale_engine.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>

#include "models/autodust_assets.hpp"
#include "models/autodust_engine.hpp"

namespace app_lib::models::upscale {

std::expected<ort::Session, std::string> make_session(const std::filesystem::path& data_dir) {
  return engine::make_session(data_dir, assets::path_of(data_dir, assets::upscaler_asset()));
}

std::expected<TileOut, std::string> run_tile(ort::Session& session, const std::vector<float>& pixels, std::size_t w,
                                             std::size_t h) {
  if (session.input_names().empty() || session.output_names().empty()) {
    return std::unexpected(std::string("model has no input or no output"));
  }
  const std::size_t n = w * h;
  std::vector<float> planar(3 * n);
  // The second test stops at the last complete pixel of a short buffer; the planes stay zero from
  // there on.
  for (std::size_t k = 0; k < n && 3 * k + 2 < pixels.size(); ++k) {
    for (std::size_t c = 0; c < 3; ++c) {
      planar[c * n + k] = pixels[3 * k + c];
    }
  }
  const ort::Input in{session.input_names().front(), ort::Element::float32, planar.data(), planar.size() * sizeof(float),
                      {1, 3, static_cast<std::int64_t>(h), static_cast<std::int64_t>(w)}};
  auto out = session.run({&in, 1}, {&session.output_names().front(), 1});
  if (!out) {
    return std::unexpected(fmt::format("inference: {}", out.error()));
  }
  const ort::Output& o = out->front();
  if (o.element() != ort::Element::float32) {
    return std::unexpected(std::string("model output is not 32-bit float"));
  }
  const auto& s = o.shape();
  // Negative sizes would become huge when cast to unsigned. Channels beyond the third are accepted
  // but not read.
  if (s.size() != 4 || s[0] != 1 || s[1] < 3 || s[2] < 0 || s[3] < 0) {
    return std::unexpected(fmt::format("unexpected model output shape: [{}]", fmt::join(s, ", ")));
  }
  TileOut t;
  // The size comes from the output, so no scale factor is assumed.
  t.height = static_cast<std::size_t>(s[2]);
  t.width = static_cast<std::size_t>(s[3]);
  const std::size_t m = t.width * t.height;
  const auto values = o.values<float>();
  t.pixels.resize(3 * m);
  for (std::size_t k = 0; k < m; ++k) {
    for (std::size_t c = 0; c < 3; ++c) {
      const float v = values[c * m + k];
      // NaN is tested first because clamp would pass it through.
      t.pixels[3 * k + c] = std::isnan(v) ? 0.0F : std::clamp(v, 0.0F, 1.0F);
    }
  }
  return t;
}

}  // namespace app_lib::models::upscale
