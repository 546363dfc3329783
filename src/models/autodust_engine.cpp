/*
 * Runs ONNX models on the CPU side data of the application: run_model passes a float tensor
 * through a model's first input and output, while inpaint heals masked pixels of an image in
 * place. Both get a new session from make_session, which loads the runtime library before it opens
 * the model. inpaint works tile by tile, encoding linear pixels as sRGB bytes, running the model
 * and blending the decoded answer back by a soft weight. Since it writes into the image it reads,
 * a later tile can see pixels healed by an earlier one.
 */
#include "models/autodust_engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "models/autodust_assets.hpp"
#include "models/tiles.hpp"
#include "util/try.hpp"

namespace app_lib::models::engine {

namespace {

// The core is the part of a tile that is written back; the margin gives the model context around
// it.
constexpr std::size_t MIGAN_CORE = 512;
constexpr std::size_t MIGAN_MARGIN = 16;
// Lower bound for the divisors in inpaint, so that a zero or negative normaliser cannot be divided
// by.
constexpr float MIN_NORMALISER = 0.0001F;

std::uint8_t srgb_byte(float v) {
  v = std::isnan(v) ? 0.0F : std::clamp(v, 0.0F, 1.0F);
  const float e = v <= 0.0031308F ? 12.92F * v : 1.055F * std::pow(v, 1.0F / 2.4F) - 0.055F;
  return static_cast<std::uint8_t>(std::min(255.0F, std::floor(e * 255.0F + 0.5F)));
}

// Inverse of the curve in srgb_byte, up to rounding: 188 / 255 comes back as about 0.503.
float srgb_to_linear(float r) { return r <= 0.04045F ? r / 12.92F : std::pow((r + 0.055F) / 1.055F, 2.4F); }

// The 5 x 5 square dilation of a hole map: a running maximum over the pixel
// and two on each side along rows, then along columns.
std::vector<float> dilate5(const std::vector<float>& map, std::size_t w, std::size_t h) {
  // Splitting the square into two passes needs at most 5 + 5 reads per pixel instead of 25, with
  // the same maximum.
  std::vector<float> rows(map.size());
  for (std::size_t j = 0; j < h; ++j) {
    for (std::size_t i = 0; i < w; ++i) {
      float m = 0.0F;
      // The window is cut at the borders; without the test, i - 2 would wrap for columns 0 and 1.
      // Column 1 of a wide row covers columns 0 to 3.
      for (std::size_t k = i >= 2 ? i - 2 : 0; k <= std::min(w - 1, i + 2); ++k) {
        m = std::max(m, map[j * w + k]);
      }
      rows[j * w + i] = m;
    }
  }
  std::vector<float> out(map.size());
  for (std::size_t j = 0; j < h; ++j) {
    for (std::size_t i = 0; i < w; ++i) {
      float m = 0.0F;
      for (std::size_t k = j >= 2 ? j - 2 : 0; k <= std::min(h - 1, j + 2); ++k) {
        m = std::max(m, rows[k * w + i]);
      }
      out[j * w + i] = m;
    }
  }
  return out;
}

// Positions outside the mask, or past the end of its data, count as not masked, so the mask may be
// smaller than the image.
bool masked(const film_core::dust::Mask& mask, std::size_t x, std::size_t y) {
  return x < mask.w && y < mask.h && y * mask.w + x < mask.data.size() && mask.data[y * mask.w + x] != 0;
}

}  // namespace

std::expected<ort::Session, std::string> make_session(const std::filesystem::path& data_dir,
                                                      const std::filesystem::path& model) {
  // The library is loaded by its explicit path, once, under the loader's
  // lock: no process environment is changed from a worker thread.
  const auto& runtime = assets::runtime_asset();
  APP_TRY_VOID(ort::load(assets::path_of(data_dir, runtime), runtime.digest));
  std::error_code ec;
  // The error code overload does not throw; a path that cannot be examined is reported as missing
  // too.
  if (!std::filesystem::exists(model, ec)) {
    return std::unexpected(fmt::format("load model: File at `{}` does not exist", model.string()));
  }
  auto session = ort::Session::create(model);
  if (!session) {
    // Only failures of the model step get the "load model" prefix; the text of other steps is
    // passed on as it is.
    if (session.error().step == ort::Session::Failure::Step::model) {
      return std::unexpected(fmt::format("load model: {}", session.error().text));
    }
    return std::unexpected(std::move(session.error().text));
  }
  return std::move(*session);
}

std::expected<Tensor, std::string> run_model(const std::filesystem::path& data_dir, const std::filesystem::path& model,
                                             const Tensor& input) {
  APP_TRY(session, make_session(data_dir, model));
  // Checked before front() is called on either list, which would be undefined when empty.
  if (session->input_names().empty() || session->output_names().empty()) {
    return std::unexpected(std::string("model has no input or no output"));
  }
  // Points at the caller's values without copying them here, with the length given in bytes, so
  // input must stay alive through the run.
  const ort::Input in{session->input_names().front(), ort::Element::float32, input.values.data(),
                      input.values.size() * sizeof(float), input.shape};
  APP_TRY(out, session->run({&in, 1}, {&session->output_names().front(), 1}));
  const ort::Output& o = out->front();
  // The element type has to be settled before the output is read as floats.
  if (o.element() != ort::Element::float32) {
    return std::unexpected(std::string("model output is not 32-bit float"));
  }
  const auto values = o.values<float>();
  // Copies the values, so the tensor does not depend on the session or its output, which end with
  // this function.
  return Tensor{o.shape(), std::vector<float>(values.begin(), values.end()), true};
}

std::expected<void, std::string> inpaint(const std::filesystem::path& data_dir, film_core::image::Image& img,
                                         const film_core::dust::Mask& mask, const std::array<float, 3>& normaliser) {
  // An empty mask succeeds before any model is opened, so it works without the model files.
  if (mask.w == 0 || mask.h == 0) {
    return {};
  }
  APP_TRY(session, make_session(data_dir, data_dir / assets::AUTODUST_DIR / assets::MIGAN_FILE));
  // The loops index pixels by width and height without further checks, so an image with too few
  // pixels is left unchanged.
  if (img.pixels.size() < img.width * img.height) {
    return {};
  }
  std::array<float, 3> divisor{};
  for (std::size_t c = 0; c < 3; ++c) {
    // NaN needs its own case, because std::max with NaN as its first argument returns NaN.
    divisor[c] = std::isnan(normaliser[c]) ? MIN_NORMALISER : std::max(normaliser[c], MIN_NORMALISER);
  }
  const std::vector<std::string> outputs{"result"};
  for (const Tile& t : plan_tiles(img.width, img.height, MIGAN_CORE, MIGAN_MARGIN)) {
    // Only the core decides whether the model runs: a hole lying wholly in the margin is not
    // written by this tile.
    bool any = false;
    for (std::size_t j = 0; j < t.ch && !any; ++j) {
      for (std::size_t i = 0; i < t.cw && !any; ++i) {
        any = masked(mask, t.cx + i, t.cy + j);
      }
    }
    if (!any) {
      continue;
    }
    const std::size_t w = t.w;
    const std::size_t h = t.h;
    const std::size_t n = w * h;
    // The hole map spans the whole window, margin included, so holes beside the core are also
    // hidden from the model.
    std::vector<float> hole(n);
    for (std::size_t j = 0; j < h; ++j) {
      for (std::size_t i = 0; i < w; ++i) {
        hole[j * w + i] = masked(mask, t.x + i, t.y + j) ? 1.0F : 0.0F;
      }
    }
    const std::vector<float> dilated = dilate5(hole, w, h);
    // Two box blurs spread the dilated hole into a gradual edge, used only as blend weight and not
    // for the model's mask.
    const std::vector<float> blurred = box_blur_pass(box_blur_pass(dilated, w, h), w, h);
    // Planar layout: all n values of one channel come before the next, so channel c starts at c *
    // n.
    std::vector<std::uint8_t> image(3 * n);
    std::vector<std::uint8_t> known(n);
    for (std::size_t j = 0; j < h; ++j) {
      for (std::size_t i = 0; i < w; ++i) {
        const auto& px = img.pixels[(t.y + j) * img.width + t.x + i];
        for (std::size_t c = 0; c < 3; ++c) {
          image[c * n + j * w + i] = srgb_byte(px[c] / divisor[c]);
        }
        // The model's mask is inverted against the hole map: 0 marks pixels to fill, 255 pixels to
        // keep.
        known[j * w + i] = dilated[j * w + i] > 0.5F ? 0 : 255;
      }
    }
    const std::vector<std::int64_t> shape3{1, 3, static_cast<std::int64_t>(h), static_cast<std::int64_t>(w)};
    const std::vector<std::int64_t> shape1{1, 1, static_cast<std::int64_t>(h), static_cast<std::int64_t>(w)};
    const ort::Input inputs[] = {{"image", ort::Element::uint8, image.data(), image.size(), shape3},
                                 {"mask", ort::Element::uint8, known.data(), known.size(), shape1}};
    auto out = session->run(inputs, outputs);
    // A tile that cannot be healed stays as it is; the others go on.
    if (!out || out->front().element() != ort::Element::uint8) {
      continue;
    }
    const ort::Output& result = out->front();
    const auto& s = result.shape();
    // The blend below reads three planes of h by w values, so another shape would give wrong or
    // out-of-range indices; such a tile is skipped.
    if (s.size() != 4 || s[1] < 3 || s[2] != static_cast<std::int64_t>(h) || s[3] != static_cast<std::int64_t>(w)) {
      continue;
    }
    const auto bytes = result.values<std::uint8_t>();
    for (std::size_t j = 0; j < t.ch; ++j) {
      for (std::size_t i = 0; i < t.cw; ++i) {
        // Position of the core pixel inside the window: with ox and oy 16 and w 544, the first one
        // is 16 * 544 + 16 = 8720.
        const std::size_t k = (t.oy + j) * w + t.ox + i;
        // The maximum keeps the full weight of 1 over the dilated hole, where blurring alone would
        // lower it near the edge, and leaves the fade outside.
        const float g = std::max(dilated[k], blurred[k]);
        // Pixels with no weight keep their exact value instead of passing through the blend.
        if (!(g > 0.0F)) {
          continue;
        }
        auto& px = img.pixels[(t.cy + j) * img.width + t.cx + i];
        for (std::size_t c = 0; c < 3; ++c) {
          const float r = std::min(static_cast<float>(bytes[c * n + k]) / 255.0F, 1.0F);
          // The answer is decoded to linear light and scaled back by the normaliser before mixing.
          // Byte 188 with a normaliser of 2 gives about 1.006; a g of 0.25 would keep three
          // quarters of the old value.
          px[c] = (1.0F - g) * px[c] + g * normaliser[c] * srgb_to_linear(r);
        }
      }
    }
  }
  return {};
}

}  // namespace app_lib::models::engine
