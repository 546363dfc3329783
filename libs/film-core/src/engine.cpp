// Negative inversion: the per-pixel density model as a vector kernel, and
// the image-level entry points that run it over the data-parallel pool.

#undef HWY_TARGET_INCLUDE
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

HWY_INLINE V positive_channel(V p, const InvertPrep& s, float wb) {
  const V lit = hn::Mul(hn::Mul(p, k(s.print_exposure)), k(wb));
  return pow(max_floor(lit, hn::Zero(D())), k(POSITIVE_EXPONENT));
}

HWY_INLINE V density(V p, float base) {
  const V pc = max_floor(p, k(DENSITY_FLOOR));
  return max_floor(log10(hn::Div(k(base), pc)), hn::Zero(D()));
}

HWY_INLINE V faithful_channel(V p, const InvertPrep& s, int c, V tanh1) {
  const V d = density(p, s.base[c]);
  const V light = max_floor(hn::Sub(exp10(hn::Mul(k(s.cam_balance[c]), d)), k(1.0F)), hn::Zero(D()));
  const V lit = hn::Mul(light, k(s.lit_gain));
  V te = hn::Mul(log10(hn::Add(lit, k(1.0F))), k(FAITHFUL_SCALE));
  if (s.subtractive) {
    te = hn::Mul(te, k(s.sub_gain[c]));
  }
  const V g = pow(max_floor(te, hn::Zero(D())), k(1.0F / FAITHFUL_GAMMA));
  if (s.body) {
    return s.subtractive ? g : hn::Mul(g, k(s.wb[c]));
  }
  V v = shoulder(g, s.shoulder_w);
  if (!s.subtractive) {
    v = hn::Mul(v, k(s.wb[c]));
  }
  return s.lo_recovery == 0.0F ? look_plain(v, tanh1) : look_soft(v, s.lo_recovery);
}

HWY_INLINE V logistic(V x) {
  const V e = exp(hn::Mul(k(-FILMIC_K), hn::Sub(x, k(FILMIC_PIVOT))));
  return hn::Div(k(1.0F), hn::Add(k(1.0F), e));
}

HWY_INLINE V filmic_s_raw(V x, const InvertPrep& s) {
  return hn::Div(hn::Sub(logistic(x), k(s.l0)), k(s.span));
}

HWY_INLINE V filmic_inv(V y, const InvertPrep& s) {
  const V b = clamp(hn::Add(hn::Mul(y, k(s.span)), k(s.l0)), k(1e-6F), k(1.0F - 1e-6F));
  return hn::Add(k(FILMIC_PIVOT), hn::Div(log(hn::Div(b, hn::Sub(k(1.0F), b))), k(FILMIC_K)));
}

HWY_INLINE V filmic_channel(V p, const InvertPrep& s, int c) {
  const V t = hn::Div(density(p, s.base[c]), k(s.d_max));
  const V a = s.subtractive ? hn::Mul(t, k(s.sub_gain[c])) : filmic_inv(hn::Mul(filmic_s_raw(t, s), k(s.wb[c])), s);
  const V out = clamp01(filmic_s_raw(hn::Mul(a, k(s.expo_gain)), s));
  return min_ceil(out, k(1.0F));
}

}  // namespace

void InvertSpan(const float* in, float* out, std::size_t n, const InvertPrep& s) {
  const V tanh1 = tanh(k(1.0F));
  if (s.positive) {
    for_pixels(in, out, n, [&](V& r, V& g, V& b) {
      r = positive_channel(r, s, s.wb[0]);
      g = positive_channel(g, s, s.wb[1]);
      b = positive_channel(b, s, s.wb[2]);
    });
  } else if (s.faithful) {
    for_pixels(in, out, n, [&](V& r, V& g, V& b) {
      r = faithful_channel(r, s, 0, tanh1);
      g = faithful_channel(g, s, 1, tanh1);
      b = faithful_channel(b, s, 2, tanh1);
    });
  } else {
    for_pixels(in, out, n, [&](V& r, V& g, V& b) {
      r = filmic_channel(r, s, 0);
      g = filmic_channel(g, s, 1);
      b = filmic_channel(b, s, 2);
    });
  }
}

}  // namespace film_core::engine::detail::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include <cmath>

#include "film_core/numeric.hpp"
#include "film_core/parallel.hpp"

namespace film_core::engine {
namespace detail {

HWY_EXPORT(InvertSpan);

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
    s.base[c] = max_ignoring_nan(p.base[c], INV_EPS);
    s.sub_gain[c] = std::pow(max_ignoring_nan(p.wb[c], INV_EPS), CMY_STRENGTH);
  }
  const float ev = std::log2(max_ignoring_nan(p.print_exposure, INV_EPS));
  s.lit_gain = std::exp2(ev * FAITHFUL_EXPO_K + FAITHFUL_BASELINE_EV);
  s.shoulder_w = (1.0F - FAITHFUL_KNEE) * (1.0F + REC_H_GAIN * p.hi_recovery);
  s.lo_recovery = p.lo_recovery;
  s.d_max = max_ignoring_nan(p.d_max, INV_EPS);
  s.expo_gain = std::exp2(EXPO_K * ev);
  auto logistic = [](float x) { return 1.0F / (1.0F + std::exp(-FILMIC_K * (x - FILMIC_PIVOT))); };
  s.l0 = logistic(0.0F);
  s.span = logistic(FILMIC_WHITE_T) - s.l0;
  return s;
}

}  // namespace detail

namespace {

static_assert(sizeof(image::Rgb) == 3 * sizeof(float), "Rgb must be three packed floats");

image::Image run(const image::Image& img, const InversionParams& params, bool body) {
  const detail::InvertPrep prep = detail::prepare(params, body);
  image::Image out;
  out.width = img.width;
  out.height = img.height;
  out.ir = img.ir;
  out.pixels.resize(img.pixels.size());
  const auto* src = reinterpret_cast<const float*>(img.pixels.data());
  auto* dst = reinterpret_cast<float*>(out.pixels.data());
  parallel::for_items(img.pixels.size(), [&](std::size_t b, std::size_t e) {
    detail::invert_span(src + 3 * b, dst + 3 * b, e - b, prep);
  });
  return out;
}

}  // namespace

image::Rgb invert_d_impl(const image::Rgb& p, const InversionParams& params, bool body) {
  image::Rgb out{};
  detail::invert_span(p.data(), out.data(), 1, detail::prepare(params, body));
  return out;
}

image::Image invert_image(const image::Image& img, const InversionParams& params) {
  return run(img, params, false);
}

image::Image invert_image_core(const image::Image& img, const InversionParams& params) {
  return run(img, params, true);
}

}  // namespace film_core::engine
#endif  // HWY_ONCE
