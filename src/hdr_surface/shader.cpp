/*
 * Evaluates the surface's pixel stages on the CPU, one target position at a time, with coordinates
 * running from 0 to 1. The first stage, `invert_frag`, maps the target position back into the
 * source image, samples it and turns the film value into a positive through `hdr_invert`.
 * `finish_frag` then samples a texture holding that result, applies tone, colour and clipping
 * marks, and returns linear light that may exceed 1. Both read their settings from a
 * `UniformBlock` by byte offset, so the offsets must agree with whatever filled the block. The
 * only state kept between calls is the half-float lookup table.
 */
#include "hdr_surface/shader.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "util/half_float.hpp"

namespace app_lib::hdr_surface {

namespace {

// Invert stage.
constexpr float INV_EPS = 1e-5F;
// The base-10 logarithm of 2, which turns a `log2` result into a base-10 one.
constexpr float LOG10 = 0.30102999566F;
constexpr float EXPO_K = 0.14F;
constexpr float FAITHFUL_EXPO_K = 1.0F;
constexpr float FAITHFUL_BASELINE_EV = -2.25F;
constexpr float CMY_STRENGTH = 1.6F;
constexpr float FAITHFUL_GAMMA = 1.590F;
constexpr float FAITHFUL_SCALE = 1.0F / 0.700F;
constexpr float FILMIC_K = 5.0F;
constexpr float FILMIC_PIVOT = 0.44F;
constexpr float FILMIC_WHITE_T = 1.05F;
// This is 2 to the power -32. It keeps the density ratio finite for zero or negative samples: with
// a base of 1 the density tops out at about 9.63.
constexpr float DENSITY_FLOOR = 2.3283064e-10F;
// Finish stage.
constexpr float FIN_PI = 3.14159265358979F;
constexpr float FIN_BRIGHTNESS_RANGE = 0.3F;
constexpr float HDR_KNEE = 0.8F;
constexpr float HDR_HEADROOM = 2.5F;
constexpr float HDR_W_HI = 1.2F;
constexpr float FAITHFUL_KNEE = 0.892F;
constexpr float LOOK_K = 2.0F;
constexpr float SAT_C_REF = 0.20F;
constexpr float SAT_C_NEUTRAL = 0.025F;
constexpr float SKIN_HUE = 0.70F;
constexpr float SKIN_WIDTH = 0.55F;
constexpr float SKIN_DAMP = 0.5F;
constexpr std::array<float, 8> BAND_CENTERS{0.0F, 30.0F, 60.0F, 120.0F, 180.0F, 240.0F, 280.0F, 320.0F};
constexpr float CM_FALLOFF_DEG = 50.0F;
constexpr float CM_HUE_SHIFT_MAX = 30.0F;
constexpr float CM_LUM_GAIN = 0.25F;
constexpr float CM_SAT_GATE_LO = 0.05F;
constexpr float CM_SAT_GATE_HI = 0.20F;
constexpr float PC_RANGE_MIN_DEG = 5.0F;
constexpr float PC_RANGE_MAX_DEG = 60.0F;
constexpr float PC_SAT_TOL = 0.25F;
constexpr float PC_LUM_TOL = 0.25F;
constexpr float PC_VAR_SPAN = 2.0F;
constexpr float CLIP_LO = 2.0F / 255.0F;
constexpr float CLIP_LO_STRICT = 8.0F / 255.0F;
constexpr float CLIP_HI = 0.992F;
constexpr float CLIP_HI_STRICT = 0.96F;

// The edges may be given in falling order, which reverses the ramp: `smoothstep(0.55, 0, d)` is 1
// at d = 0 and 0 from d = 0.55 upwards. They must differ, since their difference is the divisor.
float smoothstep(float a, float b, float x) {
  const float t = std::clamp((x - a) / (b - a), 0.0F, 1.0F);
  return t * t * (3.0F - 2.0F * t);
}
// Rounds the quotient down, so a positive `y` gives a result that is not negative: -10 with 360
// gives 350, where `std::fmod` would give -10.
float fin_mod(float x, float y) { return x - y * std::floor(x / y); }
float luma(const Float3& c) { return 0.2126F * c[0] + 0.7152F * c[1] + 0.0722F * c[2]; }
float log10f_(float x) { return std::log2(x) * LOG10; }
float mix(float a, float b, float t) { return a + (b - a) * t; }

Float3 f3(const UniformBlock& u, std::size_t at) { return {f32_at(u, at), f32_at(u, at + 4), f32_at(u, at + 8)}; }

// Divides out the film base and converts what is left by `mode`: 3 is the print curve, 2 a plain
// complement, 1 a density per channel, and other values use density with two matrices. The result
// is not limited to 1 in every mode, and `finish_frag` rolls off the excess.
Float3 hdr_invert(const Float3& rgb, const UniformBlock& u) {
  const Float3 base = f3(u, off::base);
  const Float3 wb = f3(u, off::wb);
  Float3 r{};
  for (int c = 0; c < 3; ++c) {
    // The lower bound keeps the later logarithm finite, so densities taken from `r` lie between 0
    // and 5. Modes 2 and 3 work from `rgb` instead.
    r[c] = std::clamp(rgb[c] / std::max(base[c], INV_EPS), INV_EPS, 1.0F);
  }
  const std::int32_t mode = i32_at(u, off::mode);
  Float3 out{};
  if (mode == 3) {
    // Exposure is handled in stops: a factor of 2 gives 1, which below becomes a gain of 2^0.14,
    // about 1.10, on the filmic path and 2^-1.25, about 0.42, on the faithful one.
    const float ev = std::log2(std::max(f32_at(u, off::print_exposure), INV_EPS));
    const float d_max = std::max(f32_at(u, off::d_max), INV_EPS);
    const Float3 bal = f3(u, off::cam_balance);
    const bool subtractive = i32_at(u, off::wb_mode) == 1;
    const bool faithful = i32_at(u, off::tone_mode) == 1;
    // A logistic curve that does not pass through 0 and 1 by itself: it is about 0.100 at 0 and
    // 0.955 at 1.05. `l0` and `lw` record those two values so that `raw` can stretch them to
    // exactly 0 and 1.
    const auto l = [](float x) { return 1.0F / (1.0F + std::exp(-FILMIC_K * (x - FILMIC_PIVOT))); };
    const float l0 = l(0.0F);
    const float lw = l(FILMIC_WHITE_T);
    for (int c = 0; c < 3; ++c) {
      const float clamped = std::max(rgb[c], DENSITY_FLOOR);
      const float dmin = std::max(base[c], INV_EPS);
      const float d = std::max(log10f_(dmin / clamped), 0.0F);
      const float g = std::pow(std::max(wb[c], INV_EPS), CMY_STRENGTH);
      if (faithful) {
        // Subtracting 1 makes bare film base, where the density is 0, come out as exactly 0 light.
        const float scene = std::max(std::pow(10.0F, d * bal[c]) - 1.0F, 0.0F);
        const float lit = scene * std::exp2(FAITHFUL_EXPO_K * ev + FAITHFUL_BASELINE_EV);
        const float te = log10f_(lit + 1.0F) * FAITHFUL_SCALE;
        const auto body = [](float x) { return std::pow(std::max(x, 0.0F), 1.0F / FAITHFUL_GAMMA); };
        // In subtractive mode the balance acts before the gamma curve, otherwise it scales the
        // finished value. Neither form is capped at 1.
        out[c] = subtractive ? body(te * g) : body(te) * wb[c];
      } else {
        const float t = d / d_max;
        const auto raw = [&](float x) { return (l(x) - l0) / (lw - l0); };
        const auto s = [&](float x) { return std::clamp(raw(x), 0.0F, 1.0F); };
        const float gain = std::exp2(EXPO_K * ev);
        float v = 0.0F;
        if (subtractive) {
          v = s(t * g * gain);
        } else {
          // The balance is applied to the curve's output, then the curve is undone so that the
          // exposure gain still acts on its input. With a balance of 1 the inverse gives back `t`,
          // so the result equals `s(t * gain)`, barring the clamp.
          const float y = raw(t) * wb[c];
          // Undoes the stretch in `raw`, and stays strictly inside 0 to 1 because the logarithm on
          // the next line is infinite at either end.
          const float b = std::clamp(y * (lw - l0) + l0, 1e-6F, 1.0F - 1e-6F);
          v = s((FILMIC_PIVOT + std::log(b / (1.0F - b)) / FILMIC_K) * gain);
        }
        out[c] = std::clamp(v, 0.0F, 1.0F);
      }
    }
    return out;
  }
  const float exposure = f32_at(u, off::exposure);
  const float black = f32_at(u, off::black);
  const float gamma = f32_at(u, off::gamma);
  // The floor at 0 comes before the power because a negative base with a fractional exponent gives
  // NaN.
  const auto tone = [&](float v, float gain) { return std::pow(std::max(v * exposure * gain - black, 0.0F), gamma); };
  if (mode == 2) {
    for (int c = 0; c < 3; ++c) {
      out[c] = 1.0F - std::clamp(rgb[c] / std::max(base[c], INV_EPS), 0.0F, 1.0F);
    }
  } else if (mode == 1) {
    for (int c = 0; c < 3; ++c) {
      out[c] = tone(-log10f_(r[c]), wb[c]);
    }
  } else {
    // m_pre and m_post are 3x3 matrices stored column by column.
    const auto mat = [&](std::size_t at, const Float3& v) {
      Float3 o{};
      for (int col = 0; col < 3; ++col) {
        // Columns start 16 bytes apart: three floats followed by four bytes of padding.
        const Float3 column = f3(u, at + 16 * static_cast<std::size_t>(col));
        for (int row = 0; row < 3; ++row) {
          o[row] += column[row] * v[col];
        }
      }
      return o;
    };
    // The first matrix mixes channels as transmittance and the second mixes them as density, so
    // the logarithm has to sit between them. The first can produce zero or negative values, hence
    // the second floor at `INV_EPS`.
    Float3 m = mat(off::m_pre, r);
    Float3 dens{};
    for (int c = 0; c < 3; ++c) {
      dens[c] = -log10f_(std::max(m[c], INV_EPS));
    }
    const Float3 uu = mat(off::m_post, dens);
    for (int c = 0; c < 3; ++c) {
      out[c] = tone(uu[c], wb[c]);
    }
  }
  return out;
}

float srgb_to_linear(float v) { return v <= 0.04045F ? v / 12.92F : std::pow((v + 0.055F) / 1.055F, 2.4F); }
float linear_to_srgb(float v) { return v <= 0.0031308F ? 12.92F * v : 1.055F * std::pow(v, 1.0F / 2.4F) - 0.055F; }

// OKLab of linear sRGB and back (the published matrices).
Float3 to_oklab(const Float3& c) {
  float l = 0.4122214708F * c[0] + 0.5363325363F * c[1] + 0.0514459929F * c[2];
  float m = 0.2119034982F * c[0] + 0.6806995451F * c[1] + 0.1073969566F * c[2];
  float s = 0.0883024619F * c[0] + 0.2817188376F * c[1] + 0.6299787005F * c[2];
  // Slightly negative cone values are cut to 0 here, so they do not survive a round trip through
  // `from_oklab`.
  l = std::cbrt(std::max(l, 0.0F));
  m = std::cbrt(std::max(m, 0.0F));
  s = std::cbrt(std::max(s, 0.0F));
  return {0.2104542553F * l + 0.7936177850F * m - 0.0040720468F * s,
          1.9779984951F * l - 2.4285922050F * m + 0.4505937099F * s,
          0.0259040371F * l + 0.7827717662F * m - 0.8086757660F * s};
}
Float3 from_oklab(const Float3& lab) {
  const float l_ = lab[0] + 0.3963377774F * lab[1] + 0.2158037573F * lab[2];
  const float m_ = lab[0] - 0.1055613458F * lab[1] - 0.0638541728F * lab[2];
  const float s_ = lab[0] - 0.0894841775F * lab[1] - 1.2914855480F * lab[2];
  const float l = l_ * l_ * l_;
  const float m = m_ * m_ * m_;
  const float s = s_ * s_ * s_;
  return {4.0767416621F * l - 3.3077115913F * m + 0.2309699292F * s,
          -1.2684380046F * l + 2.6097574011F * m - 0.3413193965F * s,
          -0.0041960863F * l - 0.7034186147F * m + 1.7076147010F * s};
}

// Takes and returns sRGB-encoded values, working in OKLab between. Lightness and hue are held
// while chroma is scaled, then chroma is pulled back if the colour leaves the 0 to 1 range.
Float3 oklab_saturate(const Float3& rgb, float saturation, float vibrance) {
  if (std::fabs(saturation) < 1e-5F && std::fabs(vibrance) < 1e-5F) {
    return rgb;
  }
  const Float3 lin{srgb_to_linear(rgb[0]), srgb_to_linear(rgb[1]), srgb_to_linear(rgb[2])};
  const Float3 lab = to_oklab(lin);
  const float chroma = std::hypot(lab[1], lab[2]);
  // A grey has no meaningful hue angle, so it is returned as it came.
  if (chroma < 1e-5F) {
    return rgb;
  }
  const float h = std::atan2(lab[2], lab[1]);
  // Vibrance favours muted colours: its weight is 1 near grey, 0.5 at a chroma of 0.10 and 0 from
  // 0.20.
  const float vib = 1.0F - std::clamp(chroma / SAT_C_REF, 0.0F, 1.0F);
  float gain = saturation + vibrance * vib;
  // Fades the whole adjustment in between chroma 0 and 0.025, so that faint casts in near-greys
  // are not amplified.
  const float neutral = smoothstep(0.0F, SAT_C_NEUTRAL, chroma);
  float d = fin_mod(std::fabs(h - SKIN_HUE), 2.0F * FIN_PI);
  // Takes the shorter way round the circle, as the plain difference of two angles can exceed half
  // a turn.
  d = d > FIN_PI ? 2.0F * FIN_PI - d : d;
  // At the hue 0.70 rad the gain is halved, and the damping fades out by 0.55 rad to either side.
  const float skin = 1.0F - SKIN_DAMP * smoothstep(SKIN_WIDTH, 0.0F, d);
  gain *= neutral * skin;
  const float scale = std::max(1.0F + gain, 0.0F);
  const Float3 gray = from_oklab({lab[0], 0.0F, 0.0F});
  const Float3 col = from_oklab({lab[0], lab[1] * scale, lab[2] * scale});
  // Finds the largest share of the way from grey to the new colour that keeps all channels in
  // range. With grey at 0.5 and a channel at 1.5, the share is 0.5 and that channel lands on 1.
  // One share for all three keeps the hue, which clamping each channel would shift.
  float tg = 1.0F;
  for (int c = 0; c < 3; ++c) {
    if (col[c] > 1.0F) {
      tg = std::min(tg, (1.0F - gray[c]) / (col[c] - gray[c]));
    } else if (col[c] < 0.0F) {
      tg = std::min(tg, gray[c] / (gray[c] - col[c]));
    }
  }
  tg = std::clamp(tg, 0.0F, 1.0F);
  Float3 out{};
  for (int c = 0; c < 3; ++c) {
    out[c] = linear_to_srgb(std::clamp(mix(gray[c], col[c], tg), 0.0F, 1.0F));
  }
  return out;
}

// Gives hue in degrees from 0 up to 360, with saturation and lightness from 0 to 1 for input in
// that range. Greys get hue 0, which also avoids dividing by a zero spread.
Float3 rgb2hsl(const Float3& c) {
  const float mx = std::max({c[0], c[1], c[2]});
  const float mn = std::min({c[0], c[1], c[2]});
  const float l = 0.5F * (mx + mn);
  const float d = mx - mn;
  if (d < 1e-7F) {
    return {0.0F, 0.0F, l};
  }
  const float s = l > 0.5F ? d / (2.0F - mx - mn) : d / (mx + mn);
  float h = 0.0F;
  if (mx == c[0]) {
    // Adding 6 keeps hues just below red positive: (1, 0, 0.5) gives 5.5, which is 330 degrees.
    h = (c[1] - c[2]) / d + (c[1] < c[2] ? 6.0F : 0.0F);
  } else if (mx == c[1]) {
    h = (c[2] - c[0]) / d + 2.0F;
  } else {
    h = (c[0] - c[1]) / d + 4.0F;
  }
  return {h * 60.0F, s, l};
}

Float3 hsl2rgb(float h, float s, float l) {
  if (s <= 0.0F) {
    return {l, l, l};
  }
  const float q = l < 0.5F ? l * (1.0F + s) : l + s - l * s;
  const float p = 2.0F * l - q;
  const auto f = [&](float t) {
    // Only the fractional part of the turn counts, so callers may pass a hue below 0 or above 360
    // after a shift.
    t = t - std::floor(t);
    if (t < 1.0F / 6.0F) {
      return p + (q - p) * 6.0F * t;
    }
    if (t < 0.5F) {
      return q;
    }
    if (t < 2.0F / 3.0F) {
      return p + (q - p) * (2.0F / 3.0F - t) * 6.0F;
    }
    return p;
  };
  return {f(h / 360.0F + 1.0F / 3.0F), f(h / 360.0F), f(h / 360.0F - 1.0F / 3.0F)};
}

// Gives the signed shortest hue difference, above -180 and up to 180: 350 becomes -10.
float wrap180(float d) {
  float w = fin_mod(d + 180.0F, 360.0F) - 180.0F;
  if (w <= -180.0F) {
    w += 360.0F;
  }
  return w;
}

// Every half-float value as a single, for sampling uploaded pixels.
const std::vector<float>& half_table() {
  // Built on the first call and only read afterwards; the language guarantees that this
  // initialisation runs once. It has an entry for each 16-bit pattern, so a half value can index
  // it without a range check.
  static const std::vector<float> table = [] {
    std::vector<float> t(65536);
    for (std::size_t i = 0; i < t.size(); ++i) {
      t[i] = util::f16_to_f32(static_cast<std::uint16_t>(i));
    }
    return t;
  }();
  return table;
}

}  // namespace

// Single-precision data wins when present; otherwise the half-float data is looked up. The index
// counts channels, not pixels, and is not checked.
float Texture::at(std::size_t i) const noexcept { return rgba.empty() ? half_table()[half[i]] : rgba[i]; }

// Bilinear sampling with pixel centres at half steps and edges repeated. At width 4, u = 0.5 gives
// 1.5, an even blend of pixels 1 and 2, while u = 0 gives -0.5, where both neighbours clamp to
// pixel 0. An empty texture reads as opaque black.
Float4 sample(const Texture& t, float u, float v) {
  if (t.empty()) {
    return {0.0F, 0.0F, 0.0F, 1.0F};
  }
  const float fx = u * static_cast<float>(t.width) - 0.5F;
  const float fy = v * static_cast<float>(t.height) - 0.5F;
  const float x0f = std::floor(fx);
  const float y0f = std::floor(fy);
  const float ax = fx - x0f;
  const float ay = fy - y0f;
  const auto clampi = [](float f, std::uint32_t n) {
    // Clamps while still a float, since converting a negative float to an unsigned type is
    // undefined.
    return static_cast<std::size_t>(std::clamp(f, 0.0F, static_cast<float>(n - 1)));
  };
  const std::size_t x0 = clampi(x0f, t.width);
  const std::size_t x1 = clampi(x0f + 1.0F, t.width);
  const std::size_t y0 = clampi(y0f, t.height);
  const std::size_t y1 = clampi(y0f + 1.0F, t.height);
  Float4 out{};
  for (std::size_t c = 0; c < 4; ++c) {
    const float a = t.at((y0 * t.width + x0) * 4 + c);
    const float b = t.at((y0 * t.width + x1) * 4 + c);
    const float cc = t.at((y1 * t.width + x0) * 4 + c);
    const float d = t.at((y1 * t.width + x1) * 4 + c);
    out[c] = mix(mix(a, b, ax), mix(cc, d, ax), ay);
  }
  return out;
}

Float4 edr_fragment(const Texture& t, float u, float v) {
  const Float4 s = sample(t, u, v);
  return {s[0], s[1], s[2], 1.0F};
}

Float4 invert_frag(const Texture& source, const UniformBlock& u, float x, float y) {
  // Where this target pixel samples the source: the deep-zoom window, the
  // crop, un-straightened and un-oriented.
  const float ux = f32_at(u, off::view_off) + x * f32_at(u, off::view_scale);
  const float uy = f32_at(u, off::view_off + 4) + y * f32_at(u, off::view_scale + 4);
  // Subtracting 0.5 moves the origin to the image centre, so the rotation and orientation below
  // turn about the middle. It is added back once both are done.
  float cx = f32_at(u, off::crop_off) + ux * f32_at(u, off::crop_scale) - 0.5F;
  float cy = f32_at(u, off::crop_off + 4) + uy * f32_at(u, off::crop_scale + 4) - 0.5F;
  const float angle = f32_at(u, off::angle);
  const float aspect = f32_at(u, off::aspect);
  const float s = std::sin(angle);
  const float k = std::cos(angle);
  // Rotates in a space where y is multiplied by `aspect`, which therefore acts as height over
  // width, so that a non-square image turns without shear. It must not be 0.
  const float rx = k * cx + s * aspect * cy;
  const float ry = -(s / aspect) * cx + k * cy;
  const float o0 = f32_at(u, off::orient);
  const float o1 = f32_at(u, off::orient + 4);
  const float o2 = f32_at(u, off::orient + 8);
  const float o3 = f32_at(u, off::orient + 12);
  // The four `orient` values form a 2x2 matrix stored by columns.
  cx = o0 * rx + o2 * ry + 0.5F;
  cy = o1 * rx + o3 * ry + 0.5F;
  // Without this test, the edge clamping in `sample` would smear border pixels over the area
  // outside the image.
  if (cx < 0.0F || cx > 1.0F || cy < 0.0F || cy > 1.0F) {
    return {0.0F, 0.0F, 0.0F, 1.0F};
  }
  const Float4 t = sample(source, cx, cy);
  const Float3 rgb{t[0], t[1], t[2]};
  // Checked first, so it overrides `positive`: the sample is shown with display gamma only,
  // without inversion or balance.
  if (i32_at(u, off::raw) != 0) {
    return {std::pow(std::clamp(rgb[0], 0.0F, 1.0F), 1.0F / 2.2F), std::pow(std::clamp(rgb[1], 0.0F, 1.0F), 1.0F / 2.2F),
            std::pow(std::clamp(rgb[2], 0.0F, 1.0F), 1.0F / 2.2F), 1.0F};
  }
  if (i32_at(u, off::positive) != 0) {
    const float pe = f32_at(u, off::print_exposure);
    const Float3 wb = f3(u, off::wb);
    Float4 out{0.0F, 0.0F, 0.0F, 1.0F};
    for (int c = 0; c < 3; ++c) {
      // There is no upper limit here, so highlights above 1 reach the finish stage intact.
      out[c] = std::pow(std::max(rgb[c] * pe * wb[c], 0.0F), 1.0F / 2.2F);
    }
    return out;
  }
  const Float3 v = hdr_invert(rgb, u);
  return {v[0], v[1], v[2], 1.0F};
}

// Continues the sRGB curve above 1 as a straight line. Its slope, 2.4 / 1.055 or about 2.27, is
// the curve's own slope at 1, so there is no kink at white; an input of 2 gives about 3.27.
float srgb_to_linear_ext(float v) {
  if (v <= 0.0F) {
    return 0.0F;
  }
  if (v <= 0.04045F) {
    return v / 12.92F;
  }
  if (v <= 1.0F) {
    return std::pow((v + 0.055F) / 1.055F, 2.4F);
  }
  return 1.0F + (v - 1.0F) * (2.4F / 1.055F);
}

// The order of the steps matters, as each works on the previous one's output. Two versions of the
// pixel are carried: `body`, unbounded and used for highlights, and `fin`, squeezed into 0 to 1
// for the colour steps.
Float4 finish_frag(const Texture& inverted, const Texture& lut, const UniformBlock& u, float x, float y) {
  const Float4 s0 = sample(inverted, x, y);
  Float3 c0{s0[0], s0[1], s0[2]};
  if (i32_at(u, off::pz_enabled) != 0) {
    const float l = luma(c0);
    const float wsh = 1.0F - smoothstep(0.08F, 0.58F, l);
    const float whi = smoothstep(0.41F, 0.91F, l);
    // The midtone weight is what the other two leave, so the three add up to 1 and multipliers of
    // 1 change nothing. At a luma of 0.5 they are about 0.07, 0.85 and 0.09.
    const float wmid = std::clamp(1.0F - wsh - whi, 0.0F, 1.0F);
    const Float3 sh = f3(u, off::pz_sh);
    const Float3 mid = f3(u, off::pz_mid);
    const Float3 hi = f3(u, off::pz_hi);
    for (int c = 0; c < 3; ++c) {
      c0[c] = std::max(c0[c] * (wsh * sh[c] + wmid * mid[c] + whi * hi[c]), 0.0F);
    }
  }
  // A brightness of 1 multiplies by 10^0.3, close to 2, and -1 roughly halves.
  const float gain = std::pow(10.0F, f32_at(u, off::brightness) * FIN_BRIGHTNESS_RANGE);
  const float whites = f32_at(u, off::whites);
  const float blacks = f32_at(u, off::blacks);
  const float highlights = f32_at(u, off::highlights);
  const float shadows = f32_at(u, off::shadows);
  const float contrast = f32_at(u, off::contrast);
  Float3 body{};
  Float3 fin{};
  for (int c = 0; c < 3; ++c) {
    float v = c0[c] * gain;
    // The cube weights this towards bright values and the next line's towards dark ones. Each
    // adjustment sees `v` as already changed by those before it.
    v += whites * 0.20F * v * v * v;
    v += blacks * 0.20F * (1.0F - v) * (1.0F - v) * (1.0F - v);
    v += highlights * 0.18F * smoothstep(0.5F, 1.0F, v);
    v += shadows * 0.18F * (1.0F - smoothstep(0.0F, 0.5F, v));
    v = 0.5F + (v - 0.5F) * (1.0F + contrast);
    // Saved before the shoulder, which would flatten the values above white that the HDR blend at
    // the end needs.
    body[c] = v;
    const float k = FAITHFUL_KNEE;
    // Values up to 0.892 pass unchanged; above that they approach 1 without reaching it in exact
    // arithmetic, starting at the same slope. An input of 1 becomes about 0.960.
    const float sh = v <= k ? v : k + (1.0F - k) * (1.0F - std::exp(-(v - k) / (1.0F - k)));
    // An S-curve scaled so that 0, 0.5 and 1 stay where they are, with a midtone slope of about
    // 1.31.
    fin[c] = std::clamp(0.5F + 0.5F * std::tanh(LOOK_K * (sh - 0.5F)) / std::tanh(LOOK_K * 0.5F), 0.0F, 1.0F);
  }
  Float3 col = oklab_saturate(fin, f32_at(u, off::saturation), f32_at(u, off::vibrance));
  for (int c = 0; c < 3; ++c) {
    // Each channel looks itself up and takes its own channel of the table; 0.5 is the middle of
    // the table's single row.
    col[c] = sample(lut, col[c], 0.5F)[c];
  }
  {  // colour grade
    const float l = luma(col);
    const float soft = f32_at(u, off::cg_soft);
    const float she = f32_at(u, off::cg_sh_edge);
    const float hie = f32_at(u, off::cg_hi_edge);
    // `soft` is half the width of each transition, centred on its edge. The offsets below are
    // added rather than multiplied, so they can tint pure black as well.
    const float wsh = 1.0F - smoothstep(she - soft, she + soft, l);
    const float whi = smoothstep(hie - soft, hie + soft, l);
    const float wmid = std::clamp(1.0F - wsh - whi, 0.0F, 1.0F);
    const Float3 sh = f3(u, off::cg_sh_off);
    const Float3 mid = f3(u, off::cg_mid_off);
    const Float3 hi = f3(u, off::cg_hi_off);
    const Float3 glob = f3(u, off::cg_glob_off);
    for (int c = 0; c < 3; ++c) {
      col[c] = std::clamp(col[c] + wsh * (sh[c] + f32_at(u, off::cg_sh_lum)) +
                              wmid * (mid[c] + f32_at(u, off::cg_mid_lum)) +
                              whi * (hi[c] + f32_at(u, off::cg_hi_lum)) + (glob[c] + f32_at(u, off::cg_glob_lum)),
                          0.0F, 1.0F);
    }
  }
  {  // colour mixer
    const Float3 hsl = rgb2hsl(col);
    // Hue and saturation changes fade out below a saturation of 0.20 and vanish at 0.05, where hue
    // is mostly noise. The lightness shift is not gated.
    const float gate = smoothstep(CM_SAT_GATE_LO, CM_SAT_GATE_HI, hsl[1]);
    float hue_shift = 0.0F;
    float sat_factor = 1.0F;
    float lum_shift = 0.0F;
    for (std::size_t i = 0; i < 8; ++i) {
      const float d = std::fabs(wrap180(hsl[0] - BAND_CENTERS[i]));
      // A raised cosine: 1 at the band's centre, 0.5 at 25 degrees and 0 from 50. Neighbouring
      // bands overlap and their effects add: hue 20 takes about 0.65 of the band at 0, 0.90 of the
      // one at 30 and 0.10 of the one at 60.
      const float w = d >= CM_FALLOFF_DEG ? 0.0F : 0.5F * (1.0F + std::cos(FIN_PI * d / CM_FALLOFF_DEG));
      hue_shift += w * gate * f32_at(u, off::cm_hue + 4 * i) * CM_HUE_SHIFT_MAX;
      sat_factor += w * gate * f32_at(u, off::cm_sat + 4 * i);
      lum_shift += w * f32_at(u, off::cm_lum + 4 * i) * CM_LUM_GAIN;
    }
    col = hsl2rgb(hsl[0] + hue_shift, std::clamp(hsl[1] * sat_factor, 0.0F, 1.0F),
                  std::clamp(hsl[2] + lum_shift, 0.0F, 1.0F));
  }
  // The cap at 8 bounds the offsets read below, and a zero or negative count skips the block
  // before the cast to an unsigned type.
  const std::int32_t pc_count = std::min(i32_at(u, off::pc_count), 8);
  if (pc_count > 0) {
    // All points are matched against this one colour and their shifts summed before being applied,
    // so their order has no effect beyond rounding.
    const Float3 hsl = rgb2hsl(col);
    float hue_shift = 0.0F;
    float sat_factor = 1.0F;
    float lum_shift = 0.0F;
    for (std::size_t k = 0; k < static_cast<std::size_t>(pc_count); ++k) {
      // A range setting of 0 to 100 becomes a half-width of 5 to 60 degrees; 50 gives 32.5.
      const float hw = PC_RANGE_MIN_DEG + (f32_at(u, off::pc_range + 4 * k) / 100.0F) * (PC_RANGE_MAX_DEG - PC_RANGE_MIN_DEG);
      const float d = std::fabs(wrap180(hsl[0] - f32_at(u, off::pc_hue + 4 * k)));
      const float wh = d >= hw ? 0.0F : 0.5F * (1.0F + std::cos(FIN_PI * d / hw));
      if (wh <= 0.0F) {
        continue;
      }
      const float var = f32_at(u, off::pc_variance + 4 * k) / 100.0F;
      // A variance of 0 leaves the tolerance at 0.25 and 100 triples it to 0.75. The 0.02 floor
      // keeps the divisor positive.
      const auto tol = [&](float base) { return std::max(0.02F, base * (1.0F + var * PC_VAR_SPAN)); };
      const float ws = std::clamp(1.0F - std::fabs(hsl[1] - f32_at(u, off::pc_sat + 4 * k)) / tol(PC_SAT_TOL), 0.0F, 1.0F);
      const float wl = std::clamp(1.0F - std::fabs(hsl[2] - f32_at(u, off::pc_lum + 4 * k)) / tol(PC_LUM_TOL), 0.0F, 1.0F);
      // The weights are multiplied, so a colour must be close in hue, saturation and lightness
      // together to be changed.
      const float w = wh * ws * wl;
      hue_shift += w * f32_at(u, off::pc_hue_shift + 4 * k) * CM_HUE_SHIFT_MAX;
      sat_factor += w * f32_at(u, off::pc_sat_shift + 4 * k);
      lum_shift += w * f32_at(u, off::pc_lum_shift + 4 * k) * CM_LUM_GAIN;
    }
    col = hsl2rgb(hsl[0] + hue_shift, std::clamp(hsl[1] * sat_factor, 0.0F, 1.0F),
                  std::clamp(hsl[2] + lum_shift, 0.0F, 1.0F));
  }
  const Float3 disp = col;
  Float3 out = disp;
  const float m = std::max({body[0], body[1], body[2]});
  if (m > HDR_KNEE) {
    // Compresses the brightest channel towards 2.5, leaving the knee at slope 1: 2.0 becomes about
    // 1.83.
    const float lhdr = HDR_KNEE + (HDR_HEADROOM - HDR_KNEE) * std::tanh((m - HDR_KNEE) / (HDR_HEADROOM - HDR_KNEE));
    const float w = smoothstep(HDR_KNEE, HDR_W_HI, m);
    for (int c = 0; c < 3; ++c) {
      // One factor for the three channels keeps their ratios, and so the highlight's colour. From
      // a peak of 1.2 upwards the weight is 1 and the graded colour no longer contributes.
      out[c] = mix(disp[c], body[c] * (lhdr / m), w);
    }
  }
  const bool strict = f32_at(u, off::clip_strict) > 0.5F;
  const float hi = strict ? CLIP_HI_STRICT : CLIP_HI;
  const float lo = strict ? CLIP_LO_STRICT : CLIP_LO;
  // Clipping is judged on the graded colour before the highlight blend, and a single channel past
  // the limit is enough. If a pixel is both high and low, the high mark wins when it is switched
  // on.
  const bool high = disp[0] >= hi || disp[1] >= hi || disp[2] >= hi;
  const bool low = disp[0] <= lo || disp[1] <= lo || disp[2] <= lo;
  if (f32_at(u, off::clip_high_on) > 0.5F && high) {
    out = {1.0F, 0.15F, 0.15F};
  } else if (f32_at(u, off::clip_low_on) > 0.5F && low) {
    out = {0.2F, 0.45F, 1.0F};
  }
  // The marks and the blended colour are still sRGB-encoded here. After conversion 1 is standard
  // white, and an encoded peak of 2.5 comes out at about 4.41.
  return {srgb_to_linear_ext(out[0]), srgb_to_linear_ext(out[1]), srgb_to_linear_ext(out[2]), 1.0F};
}

}  // namespace app_lib::hdr_surface
