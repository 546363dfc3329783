// Negative inversion: the per-pixel density model as a vector kernel, and
// the image-level entry points that run it over the data-parallel pool.

#undef HWY_TARGET_INCLUDE
// Turns three-channel float pixels into positive levels through one of three tone models, picked
// once per span: a power curve, a density model with a logarithmic response, or a logistic curve
// over normalised density. prepare() reduces the parameters to an InvertPrep of constants and
// table pointers, which the kernels read and never change, so the ranges of one image can share
// it. Code above HWY_ONCE is compiled again for each enabled instruction set; the part below is
// compiled once and chooses a kernel at run time. The image functions split the pixels into ranges
// and hand each to invert_span.
#define HWY_TARGET_INCLUDE "engine.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>

#include "invert_prep.hpp"
#include "vmath-inl.h"

HWY_BEFORE_NAMESPACE();
namespace film_core::engine::detail::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;
using namespace film_core::vmath::HWY_NAMESPACE;  // NOLINT: kernel-local

namespace {

// The three channels go through each stage side by side: every stage is a
// long chain of dependent operations, and interleaving the channels keeps
// the processor busy while each chain waits for its previous result.
using V3 = V[3];

// x^a for x >= 0 (never NaN) through the table of that exponent, a = y.
// Up to 64 the table and polynomial give the power within 3e-7 of itself,
// well inside a 16-bit code of the picture's levels; a block holding a
// larger value, an infinity or a NaN takes exp(y log x) as before.
HWY_INLINE V pow_by_table(V x, const PowerTable& t, float y) {
  const D d;
  const DI di;
  if (!hn::AllTrue(d, hn::Lt(x, k(64.0F)))) {
    return pow_nonneg(x, k(y));
  }
  // Splits x into 2^(e-127) * m with m in [1, 2), so x^a is a table entry times m^a. For x = 10
  // the exponent field is 130 and m is 1.25: scale[130] holds 2^(3a) and the polynomial gives
  // 1.25^a.
  const VI bits = hn::BitCast(di, x);
  const VI e = hn::And(hn::ShiftRight<23>(bits), hn::Set(di, 0xff));
  const V m = hn::BitCast(d, hn::Or(hn::And(bits, hn::Set(di, 0x007fffff)), hn::Set(di, 0x3f800000)));
  // Maps m from [1, 2) to u in [-1, 1), the variable the coefficients are evaluated in; 1.25
  // becomes -0.5.
  const V u = hn::Sub(hn::Add(m, m), k(3.0F));
  V p = k(t.poly[6]);
  for (int i = 5; i >= 0; --i) {
    p = mad(p, u, k(t.poly[static_cast<std::size_t>(i)]));
  }
  // Zero and subnormal inputs have exponent field 0 and meet scale[0] = 0, so they come out as 0.
  return hn::Mul(hn::GatherIndex(d, t.scale.data(), e), p);
}

// log10 x for x >= 1 (never NaN) through the polynomial of LogPoly; a block
// holding 2^127 or more, an infinity or a NaN takes the general logarithm.
HWY_INLINE V log10_from_one(V x, const LogPoly& t) {
  const D d;
  const DI di;
  if (!hn::AllTrue(d, hn::Lt(x, k(1.7014118e38F)))) {
    return log10_nonneg(x);
  }
  // With x >= 1 the sign bit is clear, so the shift alone leaves the exponent field and no mask is
  // needed.
  const VI bits = hn::BitCast(di, x);
  const V e = hn::ConvertTo(d, hn::Sub(hn::ShiftRight<23>(bits), hn::Set(di, 127)));
  const V m = hn::BitCast(d, hn::Or(hn::And(bits, hn::Set(di, 0x007fffff)), hn::Set(di, 0x3f800000)));
  const V u = hn::Sub(hn::Add(m, m), k(3.0F));
  V p = k(t.poly[7]);
  for (int i = 6; i >= 0; --i) {
    p = mad(p, u, k(t.poly[static_cast<std::size_t>(i)]));
  }
  // The polynomial gives ln(m) / (m - 1), so the factor m - 1 makes the result exactly 0 at x = 1.
  // For x = 10: 3 * 0.693147 + 0.25 * 0.892574 = 2.302585, which the last factor turns into 1.
  const V ln = hn::Add(hn::Mul(e, k(0.693147180559945309F)), hn::Mul(hn::Sub(m, k(1.0F)), p));
  return hn::Mul(ln, k(0.434294481903251828F));
}

// The floor at 0 comes before the power because pow_by_table needs x >= 0.
HWY_INLINE void positive(V3 p, const InvertPrep& s) {
  for (int c = 0; c < 3; ++c) {
    p[c] = max_floor(hn::Mul(hn::Mul(p[c], k(s.print_exposure)), k(s.wb[c])), hn::Zero(D()));
  }
  for (int c = 0; c < 3; ++c) {
    p[c] = pow_by_table(p[c], *s.positive_power, POSITIVE_EXPONENT);
  }
}

// Replaces each level by log10(base / level). With a base of 0.8, a level of 0.08 has density 1; a
// level above the base would have a negative density and is set to 0.
HWY_INLINE void density(V3 p, const InvertPrep& s) {
  for (int c = 0; c < 3; ++c) {
    p[c] = hn::Div(k(s.base[c]), max_floor(p[c], k(DENSITY_FLOOR)));
  }
  for (int c = 0; c < 3; ++c) {
    p[c] = max_floor(log10_nonneg(p[c]), hn::Zero(D()));
  }
}

// Density is turned back into linear light, scaled by exposure, compressed by a logarithm and then
// by a power. White balance acts either on the logarithmic signal (subtractive) or as a gain on
// the toned levels, never both.
HWY_INLINE void faithful(V3 p, const InvertPrep& s, V tanh1) {
  density(p, s);
  for (int c = 0; c < 3; ++c) {
    p[c] = exp10(hn::Mul(k(s.cam_balance[c]), p[c]));
  }
  for (int c = 0; c < 3; ++c) {
    // Density 0 gives 10^0 = 1, so subtracting 1 makes clear film zero light. Adding 1 back after
    // the gain keeps that point at log10(1) = 0 whatever the exposure, and keeps the argument at 1
    // or more as log10_from_one requires.
    const V light = max_floor(hn::Sub(p[c], k(1.0F)), hn::Zero(D()));
    p[c] = hn::Add(hn::Mul(light, k(s.lit_gain)), k(1.0F));
  }
  for (int c = 0; c < 3; ++c) {
    p[c] = hn::Mul(log10_from_one(p[c], *s.log_from_one), k(FAITHFUL_SCALE));
  }
  for (int c = 0; c < 3; ++c) {
    const V te = s.subtractive ? hn::Mul(p[c], k(s.sub_gain[c])) : p[c];
    p[c] = pow_by_table(max_floor(te, hn::Zero(D())), *s.faithful_power, 1.0F / FAITHFUL_GAMMA);
  }
  // The body leaves before the shoulder and the look, but still takes the white balance gain that
  // the full path applies between those two.
  if (s.body) {
    if (!s.subtractive) {
      for (int c = 0; c < 3; ++c) {
        p[c] = hn::Mul(p[c], k(s.wb[c]));
      }
    }
    return;
  }
  for (int c = 0; c < 3; ++c) {
    p[c] = shoulder(p[c], s.shoulder_w);
  }
  if (!s.subtractive) {
    for (int c = 0; c < 3; ++c) {
      p[c] = hn::Mul(p[c], k(s.wb[c]));
    }
  }
  for (int c = 0; c < 3; ++c) {
    p[c] = s.lo_recovery == 0.0F ? look_plain(p[c], tanh1) : look_soft(p[c], s.lo_recovery);
  }
}

HWY_INLINE V logistic(V x) {
  const V e = exp(hn::Mul(k(-FILMIC_K), hn::Sub(x, k(FILMIC_PIVOT))));
  return hn::Div(k(1.0F), hn::Add(k(1.0F), e));
}

// Rescales the logistic so that input 0 gives 0 and FILMIC_WHITE_T gives 1. Nothing is clamped
// here, so larger inputs give more than 1.
HWY_INLINE V filmic_s_raw(V x, const InvertPrep& s) {
  return hn::Div(hn::Sub(logistic(x), k(s.l0)), k(s.span));
}

// Undoes filmic_s_raw. The clamp keeps b off 0 and 1, where the quotient or its logarithm would be
// infinite; white balance gains can push y that far.
HWY_INLINE V filmic_inv(V y, const InvertPrep& s) {
  const V b = clamp(hn::Add(hn::Mul(y, k(s.span)), k(s.l0)), k(1e-6F), k(1.0F - 1e-6F));
  return hn::Add(k(FILMIC_PIVOT), hn::Div(log(hn::Div(b, hn::Sub(k(1.0F), b))), k(FILMIC_K)));
}

HWY_INLINE void filmic(V3 p, const InvertPrep& s) {
  density(p, s);
  for (int c = 0; c < 3; ++c) {
    p[c] = hn::Div(p[c], k(s.d_max));
  }
  if (s.subtractive) {
    for (int c = 0; c < 3; ++c) {
      p[c] = hn::Mul(p[c], k(s.sub_gain[c]));
    }
  } else {
    // The gain applies to the curve's output, then the inverse returns to its input, so that the
    // exposure gain below still acts before the curve. With a gain of 1 the two steps cancel,
    // apart from rounding and the clamp.
    for (int c = 0; c < 3; ++c) {
      p[c] = hn::Mul(filmic_s_raw(p[c], s), k(s.wb[c]));
    }
    for (int c = 0; c < 3; ++c) {
      p[c] = filmic_inv(p[c], s);
    }
  }
  for (int c = 0; c < 3; ++c) {
    p[c] = min_ceil(clamp01(filmic_s_raw(hn::Mul(p[c], k(s.expo_gain)), s)), k(1.0F));
  }
}

}  // namespace

void InvertSpan(const float* in, float* out, std::size_t n, const InvertPrep& s) {
  const V tanh1 = tanh(k(1.0F));
  auto run = [&](auto&& fn) {
    for_pixels(in, out, n, [&](V& r, V& g, V& b) {
      V p[3] = {r, g, b};
      fn(p);
      r = p[0];
      g = p[1];
      b = p[2];
    });
  };
  // Positive mode wins over the tone mode. Of the three models only the faithful one reads s.body,
  // so the flag changes nothing in the others.
  if (s.positive) {
    run([&](V3 p) { positive(p, s); });
  } else if (s.faithful) {
    run([&](V3 p) { faithful(p, s, tanh1); });
  } else {
    run([&](V3 p) { filmic(p, s); });
  }
}

}  // namespace film_core::engine::detail::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include <cmath>

#include "chebyshev.hpp"
#include "film_core/numeric.hpp"
#include "film_core/parallel.hpp"
#include "pixel_buffer.hpp"

namespace film_core::engine {
namespace detail {

HWY_EXPORT(InvertSpan);

namespace {

// Entry e holds 2^(a * (e - 127)), indexed by a float's raw exponent field; the seven coefficients
// stand for m^a on [1, 2]. pow_by_table depends on this layout and on this coefficient count.
PowerTable make_power_table(float a) {
  PowerTable t;
  t.scale[0] = 0.0F;
  for (int e = 1; e < 255; ++e) {
    t.scale[static_cast<std::size_t>(e)] = static_cast<float>(std::exp2(static_cast<double>(a) * (e - 127)));
  }
  t.scale[255] = HUGE_VALF;
  t.poly = film_core::detail::chebyshev_on_one_two<7>([a](double m) { return std::pow(m, static_cast<double>(a)); });
  return t;
}

}  // namespace

void invert_span(const float* in, float* out, std::size_t n, const InvertPrep& prep) {
  HWY_DYNAMIC_DISPATCH(InvertSpan)(in, out, n, prep);
}

InvertPrep prepare(const InversionParams& p, bool body) {
  using numeric::max_ignoring_nan;
  InvertPrep s;
  s.positive = p.positive;
  s.faithful = p.tone_mode == ToneMode::Faithful;
  s.subtractive = p.wb_mode == WbMode::Subtractive;
  s.body = body;
  s.print_exposure = p.print_exposure;
  s.wb = p.wb;
  s.cam_balance = p.cam_balance;
  for (int c = 0; c < 3; ++c) {
    // A NaN or very small base or balance becomes INV_EPS, which keeps the division in density()
    // and the power here away from them.
    s.base[c] = max_ignoring_nan(p.base[c], INV_EPS);
    s.sub_gain[c] = std::pow(max_ignoring_nan(p.wb[c], INV_EPS), CMY_STRENGTH);
  }
  // Exposure in stops: a print_exposure of 1 gives 0, 2 gives 1. Both lit_gain and expo_gain
  // derive from it.
  const float ev = std::log2(max_ignoring_nan(p.print_exposure, INV_EPS));
  s.lit_gain = std::exp2(ev * FAITHFUL_EXPO_K + FAITHFUL_BASELINE_EV);
  s.shoulder_w = (1.0F - FAITHFUL_KNEE) * (1.0F + REC_H_GAIN * p.hi_recovery);
  s.lo_recovery = p.lo_recovery;
  s.d_max = max_ignoring_nan(p.d_max, INV_EPS);
  s.expo_gain = std::exp2(EXPO_K * ev);
  // Must stay the same formula as the vector logistic, or filmic_s_raw would no longer map 0 to 0.
  auto logistic = [](float x) { return 1.0F / (1.0F + std::exp(-FILMIC_K * (x - FILMIC_PIVOT))); };
  s.l0 = logistic(0.0F);
  s.span = logistic(FILMIC_WHITE_T) - s.l0;
  // Built on the first call and kept until the program ends, so the pointers stored in an
  // InvertPrep stay valid however long it lives.
  static const PowerTable faithful_power = make_power_table(1.0F / FAITHFUL_GAMMA);
  static const PowerTable positive_power = make_power_table(POSITIVE_EXPONENT);
  s.faithful_power = &faithful_power;
  s.positive_power = &positive_power;
  // At m = 1 the quotient would be 0 / 0, so its limit, 1, is given instead.
  static const LogPoly log_from_one{
      film_core::detail::chebyshev_on_one_two<8>([](double m) { return m == 1.0 ? 1.0 : std::log(m) / (m - 1.0); })};
  s.log_from_one = &log_from_one;
  return s;
}

}  // namespace detail

namespace {

static_assert(sizeof(image::Rgb) == 3 * sizeof(float), "Rgb must be three packed floats");

image::Image run(const image::Image& img, const InversionParams& params, bool body) {
  const detail::InvertPrep prep = detail::prepare(params, body);
  image::Image out = film_core::detail::new_image_like(img);
  const auto* src = reinterpret_cast<const float*>(img.pixels.data());
  auto* dst = reinterpret_cast<float*>(out.pixels.data());
  // Ranges count pixels while the pointers count floats, hence the factor 3: pixel 100 starts at
  // float 300.
  parallel::for_items(img.pixels.size(), [&](std::size_t b, std::size_t e) {
    detail::invert_span(src + 3 * b, dst + 3 * b, e - b, prep);
  });
  return out;
}

}  // namespace

// Prepares the constants anew on each call; SpanInverter keeps them for repeated use.
image::Rgb invert_d_impl(const image::Rgb& p, const InversionParams& params, bool body) {
  image::Rgb out{};
  detail::invert_span(p.data(), out.data(), 1, detail::prepare(params, body));
  return out;
}

SpanInverter::SpanInverter(const InversionParams& params, bool body)
    : m_prep(std::make_unique<const detail::InvertPrep>(detail::prepare(params, body))) {}

SpanInverter::~SpanInverter() = default;

void SpanInverter::operator()(const float* in, float* out, std::size_t n) const {
  detail::invert_span(in, out, n, *m_prep);
}

image::Image invert_image(const image::Image& img, const InversionParams& params) {
  return run(img, params, false);
}

image::Image invert_image_core(const image::Image& img, const InversionParams& params) {
  return run(img, params, true);
}

image::Image invert_image_core(image::Image&& img, const InversionParams& params) {
  // The kernel reads each group of pixels before it writes them back.
  const detail::InvertPrep prep = detail::prepare(params, true);
  // Takes over the caller's buffer, so source and destination are the same memory and each range
  // overwrites just its own pixels.
  image::Image out = std::move(img);
  auto* px = reinterpret_cast<float*>(out.pixels.data());
  parallel::for_items(out.pixels.size(), [&](std::size_t b, std::size_t e) {
    detail::invert_span(px + 3 * b, px + 3 * b, e - b, prep);
  });
  return out;
}

}  // namespace film_core::engine
#endif  // HWY_ONCE
