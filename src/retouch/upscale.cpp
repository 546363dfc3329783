/*
 * Enlarges a picture four times with the upscaler model. The picture is first resampled to a
 * quarter of the wanted size, then cut into overlapping tiles that are run one after another, and
 * the core of each result is copied onto one canvas. An error in any tile ends the run and
 * discards the canvas.
 */
#include "retouch/upscale.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "geometry/convert.hpp"
#include "models/tiles.hpp"
#include "models/upscale_engine.hpp"
#include "util/try.hpp"

namespace app_lib::retouch {

using film_core::image::Image;

namespace {

constexpr std::size_t UPSCALE_CORE = 256;
constexpr std::size_t UPSCALE_MARGIN = 16;
constexpr std::size_t SCALE = 4;

}  // namespace

UpscaleSize upscale_input_size(std::size_t width, std::size_t height, std::uint32_t target_long) {
  const std::uint64_t t = std::clamp<std::uint32_t>(target_long, 4, 8192);
  // Whole division, so a target of 4098 gives 1024 and a final long edge of 4096.
  const std::uint64_t p = t / SCALE;
  const std::uint64_t m = std::max(width, height);
  if (m == 0) {
    return {};
  }
  const auto side = [&](std::uint64_t s) {
    // Adding half of m rounds to nearest: 6000 x 4000 with target 4096 gives 1024 x 683, enlarged
    // to 4096 x 2732. A very thin side stays at 1.
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(1, (m / 2 + s * p) / m));
  };
  return {side(width), side(height)};
}

std::expected<Image, std::string> upscale_picture(const std::filesystem::path& data_dir, const Image& picture,
                                                  std::uint32_t target_long, const UpscaleProgress& progress) {
  if (std::max(picture.width, picture.height) == 0) {
    return std::unexpected(std::string("source image is empty"));
  }
  const UpscaleSize size = upscale_input_size(picture.width, picture.height, target_long);
  const Image small = geometry::convert::resize_to(picture, size.width, size.height);
  APP_TRY(session, models::upscale::make_session(data_dir));
  const auto tiles = models::plan_tiles(small.width, small.height, UPSCALE_CORE, UPSCALE_MARGIN);
  Image canvas = Image::filled(SCALE * small.width, SCALE * small.height, {0.0F, 0.0F, 0.0F});
  std::vector<float> buffer;
  std::size_t done = 0;
  for (const models::Tile& t : tiles) {
    // One tile's tensors at a time beyond the picture and the canvas.
    buffer.assign(3 * t.w * t.h, 0.0F);
    for (std::size_t j = 0; j < t.h; ++j) {
      for (std::size_t i = 0; i < t.w; ++i) {
        const auto& px = small.pixels[(t.y + j) * small.width + t.x + i];
        std::copy(px.begin(), px.end(), buffer.begin() + static_cast<std::ptrdiff_t>(3 * (j * t.w + i)));
      }
    }
    APP_TRY(out, models::upscale::run_tile(*session, buffer, t.w, t.h));
    // The copy below computes its indices from the expected size, so a smaller output would be
    // read past its end.
    if (out->width != SCALE * t.w || out->height != SCALE * t.h) {
      return std::unexpected(fmt::format("model did not produce {}x output: tile {}x{} -> {}x{}", SCALE, t.w, t.h,
                                         out->width, out->height));
    }
    for (std::size_t j = 0; j < SCALE * t.ch; ++j) {
      for (std::size_t i = 0; i < SCALE * t.cw; ++i) {
        // Offsets count enlarged pixels, so an input offset of 16 becomes 64. The margin around
        // the core only gives the model context and is not copied.
        const std::size_t src = (SCALE * t.oy + j) * out->width + SCALE * t.ox + i;
        auto& dst = canvas.pixels[(SCALE * t.cy + j) * canvas.width + SCALE * t.cx + i];
        dst = {out->pixels[3 * src], out->pixels[3 * src + 1], out->pixels[3 * src + 2]};
      }
    }
    ++done;
    // The callback may be empty, and calling an empty std::function throws.
    if (progress) {
      progress(done, tiles.size());
    }
  }
  return canvas;
}

}  // namespace app_lib::retouch
