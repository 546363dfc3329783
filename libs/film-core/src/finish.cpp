/*
 * Applies the finishing steps to images, single pixels or caller-supplied spans of float RGB.
 * prepare() condenses FinishParams into a FinishPrep that also points back at the parameters, so
 * they must stay alive and in place while it is used. Ranges of pixels go through the span
 * kernels; the optional texture pass follows, because its blur needs finished neighbours.
 * SpanFinisher offers these two stages separately, and its caller must finish every span before
 * calling texture(). ColorGrade::make and tone_luts turn user controls into the offsets and tables
 * the chain reads.
 */
#include "film_core/finish.hpp"

#include <bit>
#include <cmath>
#include <cstddef>

#include "chebyshev.hpp"
#include "film_core/numeric.hpp"
#include "film_core/parallel.hpp"
#include "finish_prep.hpp"
#include "pixel_buffer.hpp"
#include "texture_kernels.hpp"

namespace film_core::finish {
namespace {

using image::floats;

// The pure colour of a grading wheel's hue, before saturation.
std::array<float, 3> hue_colour(float hue) {
  // fmod keeps the sign of its input, so a negative hue is moved up by one turn. A hue of -30
  // becomes 330, then sector position 5.5 with x = 0.5, giving (1, 0, 0.5).
  float h = std::fmod(hue, 360.0F);
  if (h < 0.0F) {
    h += 360.0F;
  }
  h /= 60.0F;
  const float x = 1.0F - std::fabs((h - 2.0F * std::trunc(h / 2.0F)) - 1.0F);
  switch (numeric::sat_cast<int>(h)) {
    case 0:
      return {1.0F, x, 0.0F};
    case 1:
      return {x, 1.0F, 0.0F};
    case 2:
      return {0.0F, 1.0F, x};
    case 3:
      return {0.0F, x, 1.0F};
    case 4:
      return {x, 0.0F, 1.0F};
    // Takes sector 5, and also 6: a tiny negative hue plus 360 can round to 360 itself, where x is
    // 0 and the result is pure red.
    default:
      return {1.0F, 0.0F, x};
  }
}

void zone(const GradeZone& z, std::array<float, 3>& off, float& lum) {
  const auto c = hue_colour(z.hue);
  const float y = numeric::luma709(c[0], c[1], c[2]);
  for (int i = 0; i < 3; ++i) {
    // Subtracting the luma leaves an offset whose own luma is 0, so the tint shifts colour and
    // z.lum alone shifts brightness. Pure red at sat 1 gives about (0.394, -0.106, -0.106).
    off[i] = (c[i] - y) * z.sat * 0.5F;
  }
  lum = z.lum * 0.3F;
}

// Runs the per-pixel chain from `src` into `dst` (the same buffer when
// finishing in place).
void map_span(const float* src, float* dst, std::size_t n, const FinishParams& params, bool hdr) {
  const detail::FinishPrep prep = detail::prepare(params);
  parallel::for_items(n, [&](std::size_t b, std::size_t e) {
    if (hdr) {
      detail::finish_hdr_span(src + 3 * b, dst + 3 * b, e - b, prep);
    } else {
      detail::finish_span(src + 3 * b, dst + 3 * b, e - b, prep);
    }
  });
}

image::Image map_pixels(const image::Image& img, const FinishParams& params, bool hdr) {
  image::Image out = film_core::detail::new_image_like(img);
  map_span(floats(img.pixels), floats(out.pixels), img.pixels.size(), params, hdr);
  return out;
}

image::Image map_in_place(image::Image&& img, const FinishParams& params, bool hdr) {
  image::Image out = std::move(img);
  map_span(floats(out.pixels), floats(out.pixels), out.pixels.size(), params, hdr);
  return out;
}

std::vector<float> texture_kernel(std::size_t short_side) {
  const float sigma = numeric::max_ignoring_nan(static_cast<float>(short_side) * 0.0025F, 0.5F);
  const int r = texture_radius(short_side);
  std::vector<float> k(static_cast<std::size_t>(2 * r + 1));
  float sum = 0.0F;
  for (int j = -r; j <= r; ++j) {
    const auto jf = static_cast<float>(j);
    const float w = std::exp(-(jf * jf) / (2.0F * sigma * sigma));
    k[static_cast<std::size_t>(j + r)] = w;
    sum += w;
  }
  // Dividing by the sum makes up for the cut-off tails, so a flat area blurs to its own level.
  for (float& w : k) {
    w /= sum;
  }
  return k;
}

// Works in place on finished pixels with one extra buffer for the horizontal blur. The image must
// not be empty; the callers check that.
void apply_texture(image::Image& out, float texture) {
  const std::size_t w = out.width;
  const std::size_t h = out.height;
  const std::vector<float> kernel = texture_kernel(w < h ? w : h);
  const float amount = texture >= 0.0F ? USM_POS_GAIN * texture : USM_NEG_GAIN * texture;
  image::Pixels horizontal = film_core::detail::new_pixels(out.pixels.size());
  const float* src = floats(out.pixels);
  float* hbuf = floats(horizontal);
  // All rows have to be done before the vertical pass starts, since each column reads blurred rows
  // above and below, and that pass overwrites the pixels this one reads.
  parallel::for_rows(h, w, [&](std::size_t b, std::size_t e) { detail::blur_rows(src, hbuf, w, b, e, kernel); });
  // The vertical pass runs down column strips, so each strip's window of
  // rows stays in cache while it slides.
  constexpr std::size_t strip = 256;
  // Strips are measured in floats, not pixels. A width of 1000 gives 3000 floats and 12 strips,
  // the last covering 2816 to 3000. A strip may cut through a pixel, because a vertical blur
  // treats each float column by itself.
  const std::size_t row_floats = 3 * w;
  const std::size_t strips = (row_floats + strip - 1) / strip;
  float* io = floats(out.pixels);
  auto one = [&](std::size_t s) {
    const std::size_t begin = s * strip;
    const std::size_t end = begin + strip < row_floats ? begin + strip : row_floats;
    detail::blur_cols_combine(hbuf, io, w, h, begin, end, kernel, amount);
  };
  // Small images run the strips on the calling thread; an image of 256 by 256 pixels is the
  // smallest square one to use the pool.
  if (out.pixels.size() < 65536) {
    for (std::size_t s = 0; s < strips; ++s) {
      one(s);
    }
  } else {
    parallel::run_chunks(strips, one);
  }
}

}  // namespace

namespace detail {

namespace {

// Unlike a direct fit of m^a, the polynomial here stands for (m^a - 1) / (m - 1), and pow_by_roots
// computes 1 + (m - 1) * p. That makes the power of 1 exactly 1; at m = 1 the quotient's limit is
// a.
RootTable make_root_table(double a) {
  RootTable t;
  t.scale[0] = 0.0F;
  for (int e = 1; e < 255; ++e) {
    t.scale[static_cast<std::size_t>(e)] = static_cast<float>(std::exp2(a * (e - 127)));
  }
  // pow_by_roots also looks up lanes whose result is thrown away, infinities and NaNs among them,
  // so all 256 exponent fields need an entry.
  t.scale[255] = HUGE_VALF;
  t.poly = film_core::detail::chebyshev_on_one_two<8>(
      [a](double m) { return m == 1.0 ? a : (std::pow(m, a) - 1.0) / (m - 1.0); });
  return t;
}

}  // namespace

FinishPrep prepare(const FinishParams& p) {
  FinishPrep s;
  static const RootTable decode_power = make_root_table(2.4);
  static const RootTable encode_power = make_root_table(1.0 / 2.4);
  static const RootTable cube_root = make_root_table(1.0 / 3.0);
  s.decode_power = &decode_power;
  s.encode_power = &encode_power;
  s.cube_root = &cube_root;
  // Stores the address, not a copy: the prep must not outlive p.
  s.params = &p;
  s.brightness_gain = std::pow(10.0F, p.brightness * BRIGHTNESS_DENSITY_RANGE);
  // Written as a negation so that a NaN slider, for which both comparisons fail, leaves the step
  // on.
  s.saturation_on = !(std::fabs(p.saturation) < 1e-5F && std::fabs(p.vibrance) < 1e-5F);
  const ColorGrade& g = p.grade;
  for (int i = 0; i < 3; ++i) {
    s.grade_sh[i] = g.sh_off[i] + g.sh_lum;
    s.grade_mid[i] = g.mid_off[i] + g.mid_lum;
    s.grade_hi[i] = g.hi_off[i] + g.hi_lum;
    s.grade_glob[i] = g.glob_off[i] + g.glob_lum;
  }
  // Tests for the bit pattern of +0. A -0 or a NaN offset fails the test and takes the full
  // grading step.
  s.grade_zero = true;
  for (const auto* zone : {&s.grade_sh, &s.grade_mid, &s.grade_hi, &s.grade_glob}) {
    for (float v : *zone) {
      s.grade_zero = s.grade_zero && std::bit_cast<std::uint32_t>(v) == 0;
    }
  }
  s.sh_lo = g.sh_edge - g.soft;
  s.sh_hi = g.sh_edge + g.soft;
  s.hi_lo = g.hi_edge - g.soft;
  s.hi_hi = g.hi_edge + g.soft;
  // Lists the bands with a non-zero control, so the mixer loops over those alone and is skipped
  // for a list of length 0, unless a block holds a NaN.
  for (int i = 0; i < 8; ++i) {
    if (p.cm_hue[i] != 0.0F || p.cm_sat[i] != 0.0F || p.cm_lum[i] != 0.0F) {
      s.bands[s.band_count++] = i;
    }
  }
  s.point_count = p.point_colors.size();
  static const curve::Lut identity = curve::identity_lut();
  for (std::size_t c = 0; c < 3; ++c) {
    const curve::Lut& t = p.luts[c];
    s.lut_identity[c] = t == identity;
    // Packs entries i and i + 1 into one word so that a single 64-bit gather fetches both ends of
    // the interpolation. The last word repeats entry 255 rather than reading past the table.
    for (std::size_t i = 0; i < 256; ++i) {
      // Little-endian: entry i is the lower float of the word.
      s.lut_pairs[c][i] = std::uint64_t{std::bit_cast<std::uint32_t>(t[i])} |
                          (std::uint64_t{std::bit_cast<std::uint32_t>(t[i < 255 ? i + 1 : 255])} << 32);
    }
  }
  return s;
}

}  // namespace detail

ColorGrade ColorGrade::make(const GradeZone& shadows, const GradeZone& midtones, const GradeZone& highlights,
                            const GradeZone& global, float blending, float balance) {
  ColorGrade g;
  zone(shadows, g.sh_off, g.sh_lum);
  zone(midtones, g.mid_off, g.mid_lum);
  zone(highlights, g.hi_off, g.hi_lum);
  zone(global, g.glob_off, g.glob_lum);
  // Balance moves both edges together and blending widens both transitions: balance 1 puts them at
  // 0.58 and 0.91, and blending 1 widens the half-width from 0.1 to 0.4.
  g.sh_edge = 0.33F + 0.25F * balance;
  g.hi_edge = 0.66F + 0.25F * balance;
  g.soft = 0.1F + 0.3F * blending;
  return g;
}

// Bakes the region sliders, the master curve and the channel curve, in that order, into one table
// per channel.
std::array<curve::Lut, 3> tone_luts(const std::array<float, 4>& regions, std::span<const curve::Point> master,
                                    std::span<const curve::Point> red, std::span<const curve::Point> green,
                                    std::span<const curve::Point> blue) {
  const curve::Lut m = curve::curve_lut(master);
  const std::array<curve::Lut, 3> ch{curve::curve_lut(red), curve::curve_lut(green), curve::curve_lut(blue)};
  const std::array<std::array<float, 2>, 4> bumps{
      {{0.125F, regions[0]}, {0.375F, regions[1]}, {0.625F, regions[2]}, {0.875F, regions[3]}}};
  auto clamp01 = [](float v) { return v < 0.0F ? 0.0F : (v > 1.0F ? 1.0F : v); };
  std::array<curve::Lut, 3> out{};
  for (std::size_t i = 0; i < 256; ++i) {
    float t = static_cast<float>(i) / 255.0F;
    // Each bump is a parabola reaching 0.22 either side of its centre; an amount of 0.2 lifts the
    // centre by 0.05. The bumps run in sequence on the level already moved, so their order affects
    // the result.
    for (const auto& [centre, amount] : bumps) {
      const float u = (t - centre) / 0.22F;
      t = t + amount * 0.25F * numeric::max_ignoring_nan(1.0F - u * u, 0.0F);
    }
    // The bumps can push a level outside 0..1, hence the clamp before the master table is sampled,
    // and again before the channel tables.
    const float v = clamp01(curve::sample_lut(m, clamp01(t)));
    for (std::size_t c = 0; c < 3; ++c) {
      out[c][i] = curve::sample_lut(ch[c], v);
    }
  }
  return out;
}

image::Rgb finish_pixel(const image::Rgb& pixel, const FinishParams& params) {
  image::Rgb out{};
  detail::finish_span(pixel.data(), out.data(), 1, detail::prepare(params));
  return out;
}

image::Rgb finish_pixel_hdr(const image::Rgb& pixel, const FinishParams& params) {
  image::Rgb out{};
  detail::finish_hdr_span(pixel.data(), out.data(), 1, detail::prepare(params));
  return out;
}

// Runs the tone step alone, without the brightness gain or the curve tables.
float tone_curve(const FinishParams& params, float v) {
  float out = 0.0F;
  detail::tone_span(&v, &out, 1, params);
  return out;
}

image::Rgb apply_per_zone_wb(const image::Rgb& pixel, const PerZoneWb& per_zone) {
  image::Rgb out{};
  detail::per_zone_span(pixel.data(), out.data(), 1, per_zone);
  return out;
}

// The three HSL values travel in the slots of a pixel's channels; h is in degrees.
image::Rgb hsl2rgb(float h, float s, float l) {
  const image::Rgb in{h, s, l};
  image::Rgb out{};
  detail::hsl_span(in.data(), out.data(), 1);
  return out;
}

int texture_radius(std::size_t short_side) {
  // Must match the sigma in texture_kernel, so that the window spans three sigmas. Short sides up
  // to 200 stay at sigma 0.5.
  const float sigma = numeric::max_ignoring_nan(static_cast<float>(short_side) * 0.0025F, 0.5F);
  const int r = numeric::sat_cast<int>(std::ceil(3.0F * sigma));
  return r < 1 ? 1 : (r > TEXTURE_MAX_RADIUS ? TEXTURE_MAX_RADIUS : r);
}

// prep points at params in the same object, so a State must not be copied or moved once prepared.
// Keeping it on the heap gives it a fixed address.
struct SpanFinisher::State {
  FinishParams params;
  detail::FinishPrep prep;
};

SpanFinisher::SpanFinisher(FinishParams params) {
  auto state = std::make_unique<State>();
  // The move has to come before prepare(): preparing from the argument would leave prep pointing
  // at an object that dies with the constructor.
  state->params = std::move(params);
  state->prep = detail::prepare(state->params);
  m_state = std::move(state);
}

SpanFinisher::~SpanFinisher() = default;

void SpanFinisher::operator()(const float* in, float* out, std::size_t n) const {
  detail::finish_span(in, out, n, m_state->prep);
}

bool SpanFinisher::has_texture() const noexcept { return std::fabs(m_state->params.texture) > TEXTURE_THRESHOLD; }

void SpanFinisher::texture(image::Image& img) const {
  if (has_texture() && !img.pixels.empty()) {
    apply_texture(img, m_state->params.texture);
  }
}

image::Image finish_image(const image::Image& img, const FinishParams& params) {
  image::Image out = map_pixels(img, params, false);
  if (std::fabs(params.texture) > TEXTURE_THRESHOLD && !out.pixels.empty()) {
    apply_texture(out, params.texture);
  }
  return out;
}

image::Image finish_image(image::Image&& img, const FinishParams& params) {
  image::Image out = map_in_place(std::move(img), params, false);
  if (std::fabs(params.texture) > TEXTURE_THRESHOLD && !out.pixels.empty()) {
    apply_texture(out, params.texture);
  }
  return out;
}

// The HDR versions run no texture pass, even when params.texture is set.
image::Image finish_image_hdr(const image::Image& img, const FinishParams& params) {
  return map_pixels(img, params, true);
}

image::Image finish_image_hdr(image::Image&& img, const FinishParams& params) {
  return map_in_place(std::move(img), params, true);
}

}  // namespace film_core::finish
