#pragma once
// Developed images made in code and put straight into the session of an
// application assembled as start-up does, so that the view, analysis and
// pixel-feed commands can be called on known pixels; and an independent
// JPEG reader (libjpeg) for the data URLs they answer.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/base64.hpp"
#include "develop/develop_fixture.hpp"
#include "film_core/image.hpp"
#include "develop/invert_params.hpp"
#include "jpeg_read.hpp"
#include "record/json.hpp"
#include "develop/session.hpp"

namespace views_test {

using film_core::image::Image;
using J = nlohmann::json;

/// Positional colours: red grows with x, green with y, blue fixed, so that
/// every geometric step shows in the pixels.
inline Image ramp(std::size_t w, std::size_t h) {
  Image img = Image::filled(w, h);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      img.at(x, y) = {(static_cast<float>(x) + 0.5F) / static_cast<float>(w),
                      (static_cast<float>(y) + 0.5F) / static_cast<float>(h), 0.5F};
    }
  }
  return img;
}

/// A developed state around `working` (its analysis copy is the working
/// image itself unless given).
inline app_lib::develop::Developed developed(Image working, std::array<float, 3> base = {0.8F, 0.5F, 0.3F},
                                             float d_max = 2.0F, std::optional<Image> analysis = std::nullopt) {
  app_lib::develop::Developed d;
  d.analysis = analysis ? std::move(*analysis) : working.clone();
  d.working = std::make_shared<const Image>(std::move(working));
  d.base = base;
  d.measured.base_confidence = 0.5F;
  d.measured.d_max = d_max;
  d.measured.balance = {1.0F, 1.0F, 1.0F};
  return d;
}

class ViewsApp : public develop_test::DevelopApp {
 public:
  using DevelopApp::DevelopApp;

  /// Stores an image under `id` with the developed state `d` (none: an
  /// image that was imported but never developed) and the size of its
  /// full-resolution source.
  void add(const std::string& id, std::optional<app_lib::develop::Developed> d, std::uint32_t src_w = 0,
           std::uint32_t src_h = 0, const std::string& path = "/nowhere/scan.tif") {
    app_lib::develop::CachedImage c;
    c.path = path;
    c.file_name = "scan.tif";
    c.metadata.width = src_w;
    c.metadata.height = src_h;
    c.developed = std::move(d);
    (void)session().insert_with_id(id, std::move(c));
  }
};

/// The edit record of an untouched image, as the page sends it.
inline J params_json(const app_lib::develop::InvertParams& p = app_lib::develop::default_invert_params()) {
  return J::parse(app_lib::record::to_text(p));
}

/// A positive: inversion is exposure, white balance and the 1/2.2 exponent.
inline J positive_params() {
  auto p = app_lib::develop::default_invert_params();
  p.positive = true;
  return params_json(p);
}

struct Decoded {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;
  [[nodiscard]] const std::uint8_t* at(std::size_t x, std::size_t y) const { return &rgb[(y * width + x) * 3]; }
};

/// Decodes JPEG bytes to RGB with libjpeg; none when they are not a JPEG.
inline std::optional<Decoded> decode_jpeg(const std::vector<std::uint8_t>& bytes) {
  auto p = test_support::decode_jpeg(bytes);
  if (!p) {
    return std::nullopt;
  }
  return Decoded{p->width, p->height, std::move(p->samples)};
}

/// Decodes a "data:image/jpeg;base64," answer (the JSON text of a string).
inline std::optional<Decoded> decode_url_answer(const std::string& answer_json) {
  const std::string url = J::parse(answer_json).get<std::string>();
  const std::string prefix = "data:image/jpeg;base64,";
  if (!url.starts_with(prefix)) {
    return std::nullopt;
  }
  auto bytes = app_lib::util::base64::decode(std::string_view(url).substr(prefix.size()));
  if (!bytes) {
    return std::nullopt;
  }
  return decode_jpeg(*bytes);
}

/// The largest difference of any sample between a decoded JPEG and the
/// 8-bit raster it should show.
inline int max_diff(const Decoded& got, const std::vector<std::uint8_t>& want) {
  int worst = 0;
  for (std::size_t i = 0; i < got.rgb.size() && i < want.size(); ++i) {
    worst = std::max(worst, std::abs(int{got.rgb[i]} - int{want[i]}));
  }
  return got.rgb.size() == want.size() ? worst : 256;
}

}  // namespace views_test
