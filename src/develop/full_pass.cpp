#include "develop/full_pass.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include "develop/render_settings.hpp"
#include "film_core/parallel.hpp"
#include "geometry/convert.hpp"

namespace app_lib::develop {

namespace {

using film_core::image::Rgb;
using Rect = film_core::calibrate::SampleRect;

static_assert(sizeof(Rgb) == 3 * sizeof(float), "Rgb must be three packed floats");

float* floats(Image& img) { return reinterpret_cast<float*>(img.pixels.data()); }

/// The crop kept inside the scan, as `convert::crop` keeps it.
Rect clamped(const std::optional<Rect>& crop, const Image& scan) {
  if (!crop) {
    return {0, 0, scan.width, scan.height};
  }
  const std::size_t x = std::min(crop->x, scan.width);
  const std::size_t y = std::min(crop->y, scan.height);
  return {x, y, std::min(crop->w, scan.width - x), std::min(crop->h, scan.height - y)};
}

/// The scan's infrared plane under the crop: the plane itself when nothing
/// is cut away, else a copy of the rectangle (one float a pixel).
std::optional<std::span<const float>> cropped_ir(const Image& scan, const Rect& r, std::vector<float>& copy) {
  if (!scan.ir || scan.ir->size() != scan.pixel_count()) {
    return std::nullopt;
  }
  if (r.x == 0 && r.y == 0 && r.w == scan.width && r.h == scan.height) {
    return std::span<const float>(*scan.ir);
  }
  copy.resize(r.w * r.h);
  for (std::size_t y = 0; y < r.h; ++y) {
    std::copy_n(scan.ir->begin() + static_cast<std::ptrdiff_t>((r.y + y) * scan.width + r.x), r.w,
                copy.begin() + static_cast<std::ptrdiff_t>(y * r.w));
  }
  return std::span<const float>(copy);
}

void to_luma(float* px, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    float* p = px + 3 * i;
    const float y = 0.2126F * p[0] + 0.7152F * p[1] + 0.0722F * p[2];
    p[0] = y;
    p[1] = y;
    p[2] = y;
  }
}

/// What each row of a band goes through once it is blurred and cut.
struct RowSteps {
  const film_core::engine::SpanInverter* invert = nullptr;
  const film_core::finish::SpanFinisher* finish = nullptr;
  bool luma = false;
  /// Rows the healing reads or writes (one byte a row, set: held), which are
  /// only inverted here and finished after it; none: every row goes through.
  const std::vector<std::uint8_t>* held = nullptr;
};

/// Bands of the cropped picture's rows: each source row blurred (when the
/// grain is matched), cut to the crop and sent through `steps` into `out`.
void blur_cut_rows(const Image& scan, std::uint32_t grain_edge, const Rect& r, const RowSteps& steps, Image& out) {
  const geometry::convert::GrainBands grain(scan, grain_edge);
  const std::size_t line = scan.width * 3;
  const std::size_t out_line = r.w * 3;
  float* dst = floats(out);
  constexpr std::size_t BAND = geometry::convert::GrainBands::BAND_ROWS;
  const std::size_t bands = (r.h + BAND - 1) / BAND;
  auto band = [&](std::size_t c) {
    const std::size_t b = c * BAND;
    const std::size_t e = std::min(r.h, b + BAND);
    // A few megabytes at most (the band's rows and the blur's reach beyond
    // them), freed with the band so that nothing stays held after the pass.
    std::vector<float> scratch(grain.scratch_floats(e - b) + line);
    grain.rows(r.y + b, r.y + e, scratch, [&](std::size_t y, const float* row) {
      float* o = dst + (y - r.y) * out_line;
      (*steps.invert)(row + 3 * r.x, o, r.w);
      if (steps.held != nullptr && (*steps.held)[y - r.y] != 0) {
        return;
      }
      if (steps.finish != nullptr) {
        (*steps.finish)(o, o, r.w);
      }
      if (steps.luma) {
        to_luma(o, r.w);
      }
    });
  };
  if (r.w * r.h < 65536 || bands == 1) {
    for (std::size_t c = 0; c < bands; ++c) {
      band(c);
    }
  } else {
    film_core::parallel::run_chunks(bands, band);
  }
}

/// The finishing chain (and the luma) in place over the rows that were held
/// back for the healing.
void finish_held_rows(Image& img, const std::vector<std::uint8_t>& held, const film_core::finish::SpanFinisher& finish,
                      bool luma) {
  float* px = floats(img);
  const std::size_t w = img.width;
  film_core::parallel::for_rows(img.height, w, [&](std::size_t b, std::size_t e) {
    for (std::size_t y = b; y < e; ++y) {
      if (held[y] == 0) {
        continue;
      }
      finish(px + 3 * y * w, px + 3 * y * w, w);
      if (luma) {
        to_luma(px + 3 * y * w, w);
      }
    }
  });
}

/// The rows within the healing's reach of a pixel it heals.
std::vector<std::uint8_t> held_rows(const HealMasks& masks, std::size_t height, unsigned radius) {
  std::vector<std::uint8_t> touched(height, 0);
  auto mark = [&](const film_core::dust::Mask& m) {
    for (std::size_t j = 0; j < m.h; ++j) {
      const std::uint8_t* row = m.data.data() + j * m.w;
      if (std::any_of(row, row + m.w, [](std::uint8_t b) { return b != 0; }) && m.y0 + j < height) {
        touched[m.y0 + j] = 1;
      }
    }
  };
  if (masks.stamps) {
    mark(*masks.stamps);
  }
  if (masks.ir) {
    mark(*masks.ir);
  }
  const std::size_t reach = film_core::dust::inpaint_reach(radius);
  std::vector<std::uint8_t> held(height, 0);
  std::size_t last = SIZE_MAX;  // the latest touched row seen so far
  for (std::size_t y = 0; y < height; ++y) {
    if (touched[y] != 0) {
      last = y;
    }
    if (last != SIZE_MAX && y - last <= reach) {
      held[y] = 1;
    }
  }
  last = SIZE_MAX;
  for (std::size_t y = height; y-- > 0;) {
    if (touched[y] != 0) {
      last = y;
    }
    if (last != SIZE_MAX && last - y <= reach) {
      held[y] = 1;
    }
  }
  return held;
}

}  // namespace

Image render_full(const FullPass& pass) {
  PassTimes local;
  PassTimes& t = pass.times != nullptr ? *pass.times : local;
  auto step = std::chrono::steady_clock::now();
  // Shares of a typical pass's time at the end of each step.
  auto lap = [&](double& slot, double share) {
    const auto now = std::chrono::steady_clock::now();
    slot += std::chrono::duration<double>(now - step).count();
    step = now;
    if (pass.step_done) {
      pass.step_done(share);
    }
  };
  const Image& scan = *pass.scan;
  const Rect r = clamped(pass.crop, scan);
  std::vector<float> ir_copy;
  const HealMasks masks = heal_masks(r.w, r.h, pass.stamps, cropped_ir(scan, r, ir_copy), pass.ir_removal);
  ir_copy = {};
  const film_core::engine::SpanInverter invert(pass.inversion, true);
  const film_core::finish::SpanFinisher finish(pass.finish);
  // The luma follows the texture pass when there is one.
  const bool luma_in_rows = pass.luma && !finish.has_texture();
  lap(t.masks, 0.15);

  Image out;
  out.width = r.w;
  out.height = r.h;
  out.pixels = film_core::parallel::new_buffer<Rgb>(r.w * r.h, Rgb{0.0F, 0.0F, 0.0F});
  if (masks.any()) {
    // Only the rows the healing reads or writes wait for it; the others are
    // finished in the same pass, as nothing near them is healed.
    const std::vector<std::uint8_t> held = held_rows(masks, r.h, HEAL_RADIUS);
    blur_cut_rows(scan, pass.grain_edge, r, {&invert, &finish, luma_in_rows, &held}, out);
    lap(t.bands, 0.7);
    heal_with(out, masks);
    lap(t.heal, 0.85);
    finish_held_rows(out, held, finish, luma_in_rows);
  } else {
    blur_cut_rows(scan, pass.grain_edge, r, {&invert, &finish, luma_in_rows}, out);
    lap(t.bands, 0.85);
  }
  if (finish.has_texture()) {
    finish.texture(out);
    if (pass.luma) {
      float* px = floats(out);
      film_core::parallel::for_items(out.pixels.size(),
                                     [&](std::size_t b, std::size_t e) { to_luma(px + 3 * b, e - b); });
    }
  }
  lap(t.finish, 1.0);
  return out;
}

}  // namespace app_lib::develop
