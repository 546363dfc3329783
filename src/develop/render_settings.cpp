/*
 * Turns an edit record into the engine's inversion and finishing settings, and carries out the
 * shared render and dust steps with them. A look runs in a fixed order: crop, invert with
 * inversion_from, then finish with finish_from. Dust healing is separate from that path:
 * view_stamps maps strokes into output pixels, heal_masks turns stamps and the infrared plane into
 * masks, and heal_with inpaints the pixels in place. Masks and pixels must share the same width
 * and height, since the masks are built for one picture size.
 */
#include "develop/render_settings.hpp"

#include <cmath>

#include "geometry/convert.hpp"
#include "film_core/numeric.hpp"
#include "film_core/wb.hpp"

namespace app_lib::develop {

namespace {

using film_core::engine::InversionParams;
using film_core::finish::FinishParams;

float pct(float v) { return v / 100.0F; }

// Keeps the points in their given order and number; nothing is sorted or checked here.
std::vector<film_core::curve::Point> points(const develop::Curve& curve) {
  std::vector<film_core::curve::Point> out;
  out.reserve(curve.size());
  for (const auto& p : curve) {
    out.push_back({p[0], p[1]});
  }
  return out;
}

}  // namespace

InversionParams inversion_from(const develop::InvertParams& params, const Rgb& base, float d_max,
                               const Rgb& cam_balance) {
  InversionParams s;
  s.base = params.base_override.value_or(base);
  // The record's exposure goes into print_exposure below instead, and its black and gamma values
  // are not read at all.
  s.exposure = 1.0F;
  s.black = 0.0F;
  s.gamma = DISPLAY_GAMMA;
  // The tint arrives in page units and is scaled down to what wb_from_kelvin takes. The gains then
  // multiply the baseline per channel, so a baseline of 1.1 and a gain of 1.2 give 1.32.
  const auto g = film_core::wb::wb_from_kelvin(params.temp, params.tint / film_core::wb::TINT_SCALE);
  for (std::size_t i = 0; i < 3; ++i) {
    s.wb[i] = params.wb_baseline[i] * g[i];
  }
  s.d_max = params.d_max_override.value_or(d_max);
  // Stops become a linear factor: +1 gives 2, -1 gives 0.5.
  s.print_exposure = std::pow(2.0F, params.exposure);
  s.cam_balance = cam_balance;
  s.hi_recovery = 0.0F;
  s.lo_recovery = 0.0F;
  s.wb_mode = params.wb_mode == "subtractive" ? film_core::engine::WbMode::Subtractive
                                               : film_core::engine::WbMode::Gain;
  // Set regardless of the record's tone_mode, so a record carrying "filmic" is rendered the same
  // way.
  s.tone_mode = film_core::engine::ToneMode::Faithful;
  s.positive = params.positive;
  return s;
}

InversionParams resolve_params(const develop::InvertParams& params, const Rgb& base) {
  InversionParams s = inversion_from(params, base, RESOLVE_D_MAX, {1.0F, 1.0F, 1.0F});
  // Needed because inversion_from would let the record's base override replace the base the caller
  // has already settled on.
  s.base = base;
  return s;
}

FinishParams finish_from(const develop::InvertParams& p) {
  FinishParams f;
  f.point_colors.reserve(p.pc_samples.size());
  for (const auto& s : p.pc_samples) {
    // Only the three shifts are percentages; the sampled colour, variance and range pass through
    // in the record's own units.
    f.point_colors.push_back({s.hue, s.sat, s.lum, pct(s.hue_shift), pct(s.sat_shift), pct(s.lum_shift), s.variance,
                              s.range});
  }
  // The row position is the band index in cm_hue, cm_sat and cm_lum, red being 0 and magenta 7, so
  // reordering rows would apply sliders to the wrong colours.
  const std::array<std::array<float, 3>, 8> bands{{
      {p.cm_red_hue, p.cm_red_sat, p.cm_red_lum},
      {p.cm_orange_hue, p.cm_orange_sat, p.cm_orange_lum},
      {p.cm_yellow_hue, p.cm_yellow_sat, p.cm_yellow_lum},
      {p.cm_green_hue, p.cm_green_sat, p.cm_green_lum},
      {p.cm_aqua_hue, p.cm_aqua_sat, p.cm_aqua_lum},
      {p.cm_blue_hue, p.cm_blue_sat, p.cm_blue_lum},
      {p.cm_purple_hue, p.cm_purple_sat, p.cm_purple_lum},
      {p.cm_magenta_hue, p.cm_magenta_sat, p.cm_magenta_lum},
  }};
  for (std::size_t b = 0; b < bands.size(); ++b) {
    f.cm_hue[b] = pct(bands[b][0]);
    f.cm_sat[b] = pct(bands[b][1]);
    f.cm_lum[b] = pct(bands[b][2]);
  }
  f.per_zone = {p.pz_sh, p.pz_mid, p.pz_hi, p.pz_enabled};
  // Runs from dark to light, the reverse of the order in which the record declares these sliders.
  const std::array<float, 4> regions{pct(p.tc_shadows), pct(p.tc_darks), pct(p.tc_lights),
                                     pct(p.tc_highlights)};
  f.luts = film_core::finish::tone_luts(regions, points(p.tc_curve), points(p.tc_red), points(p.tc_green),
                                        points(p.tc_blue));
  f.contrast = pct(p.contrast);
  // A slider at -30 becomes -0.3 and is then raised to 0, while +30 gives 0.3.
  f.highlights = film_core::numeric::max_ignoring_nan(pct(p.highlights), 0.0F);
  f.shadows = film_core::numeric::max_ignoring_nan(pct(p.shadows), 0.0F);
  f.whites = pct(p.whites);
  f.blacks = pct(p.blacks);
  f.texture = p.hdr ? 0.0F : pct(p.texture);
  f.vibrance = pct(p.vibrance);
  f.saturation = pct(p.saturation);
  f.brightness = pct(p.brightness);
  // Hues stay undivided; only saturation, luminance, blending and balance are percentages.
  f.grade = film_core::finish::ColorGrade::make({p.cg_sh_hue, pct(p.cg_sh_sat), pct(p.cg_sh_lum)},
                                                {p.cg_mid_hue, pct(p.cg_mid_sat), pct(p.cg_mid_lum)},
                                                {p.cg_hi_hue, pct(p.cg_hi_sat), pct(p.cg_hi_lum)},
                                                {p.cg_glob_hue, pct(p.cg_glob_sat), pct(p.cg_glob_lum)},
                                                pct(p.cg_blending), pct(p.cg_balance));
  f.finalize_body = !p.positive;
  f.monochrome = p.monochrome;
  return f;
}

Image render_look(const Image& img, const LookInputs& look) {
  Image cut;
  // Cropping first means the inversion and finish work only on the pixels that are kept. The
  // fractions are resolved against this image's size, so the same crop fits a preview and a
  // full-size scan.
  if (look.crop) {
    const auto& c = *look.crop;
    const auto r = geometry::crop_px({c[0], c[1], c[2], c[3]}, img.width, img.height);
    cut = geometry::convert::crop(img, r.x, r.y, r.w, r.h);
  } else {
    cut = img.clone();
  }
  // The look's base and d_max are fallbacks here: overrides in the record take precedence.
  const auto s = inversion_from(look.params, look.base, look.d_max, look.cam_balance);
  const Image inverted = film_core::engine::invert_image_core(cut, s);
  return film_core::finish::finish_image(inverted, finish_from(look.params));
}

std::vector<film_core::dust::Stamp> view_stamps(std::span<const geometry::DustStroke> strokes, std::size_t pic_w,
                                                std::size_t pic_h, double cx, double cy, double cw, double ch,
                                                std::uint32_t out_w, std::uint32_t out_h) {
  std::vector<film_core::dust::Stamp> stamps;
  // Both extents are divisors below.
  if (cw == 0.0 || ch == 0.0) {
    return stamps;
  }
  // A view 1000 pixels wide starting at cx = 1500 in a 4000-pixel picture, shown 500 wide, has sx
  // = 0.5. A point at x = 0.5 lies at pixel 2000 and lands at 250; a radius of 0.01 is 40 pixels
  // and becomes 20.
  const double sx = static_cast<double>(out_w) / cw;
  const double sy = static_cast<double>(out_h) / ch;
  const auto w = static_cast<double>(pic_w);
  const auto h = static_cast<double>(pic_h);
  for (const geometry::DustStroke& stroke : strokes) {
    const auto r = static_cast<float>(film_core::numeric::max_ignoring_nan(sx * (stroke.r * w), 0.5));
    // Points outside the view are kept, with coordinates below zero or past the output size, since
    // a disc centred outside can still reach into the picture.
    for (const auto& pt : stroke.points) {
      stamps.push_back({static_cast<float>(sx * (pt[0] * w - cx)), static_cast<float>(sy * (pt[1] * h - cy)), r});
    }
  }
  return stamps;
}

HealMasks heal_masks(std::size_t width, std::size_t height, std::span<const film_core::dust::Stamp> stamps,
                     std::optional<std::span<const float>> ir, const geometry::IrRemoval& removal) {
  HealMasks masks;
  if (!stamps.empty()) {
    masks.stamps = film_core::dust::rasterize(width, height, stamps, 5, 1.5F);
  }
  // An infrared plane of another size is ignored without an error, as its values could not be
  // matched to pixels.
  if (removal.enabled && ir && ir->size() == width * height) {
    auto mask = film_core::dust::ir_defect_mask(width, height, *ir, removal.sensitivity);
    // An empty mask stays unset, so any() tells the caller truthfully whether there is something
    // to heal.
    if (mask.any()) {
      masks.ir = std::move(mask);
    }
  }
  return masks;
}

void heal_with(Image& img, const HealMasks& masks) {
  heal_with(std::span<film_core::image::Rgb>(img.pixels), img.width, img.height, masks);
}

void heal_with(std::span<film_core::image::Rgb> pixels, std::size_t width, std::size_t height,
               const HealMasks& masks) {
  // The infrared pass runs on pixels the stamps have already healed, so swapping the two can
  // change the result where the masks meet.
  if (masks.stamps) {
    film_core::dust::inpaint_masked(pixels, width, height, *masks.stamps, HEAL_RADIUS);
  }
  if (masks.ir) {
    film_core::dust::inpaint_masked(pixels, width, height, *masks.ir, HEAL_RADIUS);
  }
}

void heal_dust(Image& img, std::span<const film_core::dust::Stamp> stamps, std::optional<std::span<const float>> ir,
               const geometry::IrRemoval& removal) {
  // Taking the size from `img` itself keeps the masks in step with the pixels they heal.
  heal_with(img, heal_masks(img.width, img.height, stamps, ir, removal));
}

}  // namespace app_lib::develop
