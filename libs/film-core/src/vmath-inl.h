// Vector maths for the per-pixel kernels: exp, log, pow, tanh, cos, atan2,
// cbrt and the small helpers the image chains share.
//
// Every function here is built from plain IEEE operations (add, multiply,
// divide, sqrt, floor, selects) and never from fused multiply-add, so each
// compiled instruction set gives bit-identical results: a picture rendered on
// a machine with 16-lane vectors matches one rendered with 4 lanes. The
// polynomials are the classic single-precision minimax ones (about one unit
// in the last place over the ranges used).
//
// Included once per Highway target (per-target include guard below).

#if defined(FILM_CORE_VMATH_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef FILM_CORE_VMATH_INL_H_
#undef FILM_CORE_VMATH_INL_H_
#else
#define FILM_CORE_VMATH_INL_H_
#endif

#include <cmath>

#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace film_core::vmath::HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

using D = hn::ScalableTag<float>;
using DI = hn::RebindToSigned<D>;
using V = hn::Vec<D>;
using VI = hn::Vec<DI>;
using M = hn::Mask<D>;

HWY_INLINE V k(float c) { return hn::Set(D(), c); }

// a * b + c without contraction.
HWY_INLINE V mad(V a, V b, V c) { return hn::Add(hn::Mul(a, b), c); }

/// Maximum that ignores NaN in `v`: a NaN against the floor gives the floor.
HWY_INLINE V max_floor(V v, V floor) {
  return hn::IfThenElse(hn::IsNaN(v), floor, hn::Max(v, floor));
}
/// Minimum that ignores NaN in `v`.
HWY_INLINE V min_ceil(V v, V ceil) {
  return hn::IfThenElse(hn::IsNaN(v), ceil, hn::Min(v, ceil));
}

/// x limited to lo..hi; NaN stays NaN.
HWY_INLINE V clamp(V x, V lo, V hi) {
  const V c = hn::Min(hn::Max(x, lo), hi);
  return hn::IfThenElse(hn::IsNaN(x), x, c);
}
HWY_INLINE V clamp01(V x) { return clamp(x, hn::Zero(D()), k(1.0F)); }

/// 1 / w when that is exact (w a power of two, either sign), else 0.
constexpr float exact_reciprocal(float w) {
  float a = w < 0.0F ? -w : w;
  if (!(a > 0.0F) || a > 1e30F) {
    return 0.0F;
  }
  float p = 1.0F;
  while (p < a) {
    p *= 2.0F;
  }
  while (p > a) {
    p *= 0.5F;
  }
  return p == a ? (w < 0.0F ? -1.0F : 1.0F) / a : 0.0F;
}

/// t*t*(3 - 2t) with t = clamp((x - e0) / (e1 - e0)).
HWY_INLINE V smoothstep(float e0, float e1, V x) {
  // Dividing by a power of two is the same as multiplying by its exact
  // reciprocal, and a multiplication is far cheaper.
  const float inv = exact_reciprocal(e1 - e0);
  const V num = hn::Sub(x, k(e0));
  const V t = clamp01(inv != 0.0F ? hn::Mul(num, k(inv)) : hn::Div(num, k(e1 - e0)));
  return hn::Mul(hn::Mul(t, t), hn::Sub(k(3.0F), hn::Mul(k(2.0F), t)));
}
HWY_INLINE V smoothstep(V e0, V e1, V x) {
  const V t = clamp01(hn::Div(hn::Sub(x, e0), hn::Sub(e1, e0)));
  return hn::Mul(hn::Mul(t, t), hn::Sub(k(3.0F), hn::Mul(k(2.0F), t)));
}

/// 2^n for integer n in -252..254, as two normal factors (handles results
/// in the subnormal and overflow ranges correctly).
HWY_INLINE V scale_pow2(V y, VI n) {
  const DI di;
  const VI n1 = hn::ShiftRight<1>(n);
  const VI n2 = hn::Sub(n, n1);
  const V p1 = hn::BitCast(D(), hn::ShiftLeft<23>(hn::Add(n1, hn::Set(di, 127))));
  const V p2 = hn::BitCast(D(), hn::ShiftLeft<23>(hn::Add(n2, hn::Set(di, 127))));
  return hn::Mul(hn::Mul(y, p1), p2);
}

// The reduction and polynomial of e^x; `z` is round(x / ln 2).
HWY_INLINE V exp_core(V x, V z) {
  V r = hn::Sub(x, hn::Mul(z, k(0.693359375F)));
  r = hn::Sub(r, hn::Mul(z, k(-2.12194440e-4F)));
  const V r2 = hn::Mul(r, r);
  V p = k(1.9875691500E-4F);
  p = mad(p, r, k(1.3981999507E-3F));
  p = mad(p, r, k(8.3334519073E-3F));
  p = mad(p, r, k(4.1665795894E-2F));
  p = mad(p, r, k(1.6666665459E-1F));
  p = mad(p, r, k(5.0000001201E-1F));
  return hn::Add(hn::Add(hn::Mul(p, r2), r), k(1.0F));
}

/// e^x.
HWY_INLINE V exp(V x) {
  const D d;
  const DI di;
  // Within +-87 (NaN is not) the result is a normal number: the clamps and
  // selects below change nothing and one power-of-two factor scales it
  // exactly as the two would, so a block of such arguments takes the short
  // path with the very same bits.
  if (hn::AllTrue(d, hn::Lt(hn::Abs(x), k(87.0F)))) {
    const V z = hn::Floor(mad(x, k(1.44269504088896341F), k(0.5F)));
    const V y = exp_core(x, z);
    const V scale = hn::BitCast(d, hn::ShiftLeft<23>(hn::Add(hn::ConvertTo(di, z), hn::Set(di, 127))));
    return hn::Mul(y, scale);
  }
  const M nan = hn::IsNaN(x);
  const M big = hn::Gt(x, k(88.72283905F));
  const M small = hn::Lt(x, k(-103.9720840F));
  V xc = hn::IfThenElse(nan, hn::Zero(d), x);
  xc = hn::Min(hn::Max(xc, k(-103.9720840F)), k(88.72283905F));
  const V z = hn::Floor(mad(xc, k(1.44269504088896341F), k(0.5F)));
  const V y = exp_core(xc, z);
  V out = scale_pow2(y, hn::ConvertTo(di, z));
  out = hn::IfThenElse(big, k(HUGE_VALF), out);
  out = hn::IfThenZeroElse(small, out);
  return hn::IfThenElse(nan, x, out);
}

// The reduced logarithm: x = 2^e * m with m in [sqrt(0.5), sqrt(2)), then a
// polynomial in m - 1. Exact for normal positive finite x only.
HWY_INLINE V log_reduced(V x, V scaled_exponent_adjust) {
  const D d;
  const DI di;
  const VI bits = hn::BitCast(di, x);
  const VI e = hn::Sub(hn::ShiftRight<23>(hn::And(bits, hn::Set(di, 0x7f800000))), hn::Set(di, 126));
  V m = hn::BitCast(d, hn::Or(hn::And(bits, hn::Set(di, 0x007fffff)), hn::Set(di, 0x3f000000)));
  V fe = hn::Sub(hn::ConvertTo(d, e), scaled_exponent_adjust);
  const M lowm = hn::Lt(m, k(0.707106781186547524F));
  fe = hn::IfThenElse(lowm, hn::Sub(fe, k(1.0F)), fe);
  m = hn::IfThenElse(lowm, hn::Sub(hn::Add(m, m), k(1.0F)), hn::Sub(m, k(1.0F)));
  const V z = hn::Mul(m, m);
  V p = k(7.0376836292E-2F);
  p = mad(p, m, k(-1.1514610310E-1F));
  p = mad(p, m, k(1.1676998740E-1F));
  p = mad(p, m, k(-1.2420140846E-1F));
  p = mad(p, m, k(1.4249322787E-1F));
  p = mad(p, m, k(-1.6668057665E-1F));
  p = mad(p, m, k(2.0000714765E-1F));
  p = mad(p, m, k(-2.4999993993E-1F));
  p = mad(p, m, k(3.3333331174E-1F));
  V y = hn::Mul(hn::Mul(p, m), z);
  y = hn::Add(y, hn::Mul(fe, k(-2.12194440e-4F)));
  y = hn::Add(y, hn::Mul(k(-0.5F), z));
  V out = hn::Add(m, y);
  return hn::Add(out, hn::Mul(fe, k(0.693359375F)));
}

/// Natural logarithm: log(0) = -inf, log(x < 0) = NaN, log(inf) = inf.
HWY_INLINE V log(V x) {
  const D d;
  // Subnormals: scale into the normal range first.
  const M sub = hn::Lt(x, k(1.17549435e-38F));
  const V xs = hn::IfThenElse(sub, hn::Mul(x, k(8388608.0F)), x);
  V out = log_reduced(xs, hn::IfThenElseZero(sub, k(23.0F)));
  out = hn::IfThenElse(hn::Eq(x, hn::Zero(d)), k(-HUGE_VALF), out);
  out = hn::IfThenElse(hn::Eq(x, k(HUGE_VALF)), x, out);
  out = hn::IfThenElse(hn::Lt(x, hn::Zero(d)), k(NAN), out);
  return hn::IfThenElse(hn::IsNaN(x), x, out);
}

/// Natural logarithm of a value known to be 0, positive or +inf (never NaN
/// or negative): log(0) = -inf, log(inf) = inf. Subnormal inputs come out a
/// little above their true value (still below -87), which matters nowhere
/// this is used: those results are floored or sent through exp.
HWY_INLINE V log_nonneg(V x) {
  V out = log_reduced(x, hn::Zero(D()));
  out = hn::IfThenElse(hn::Eq(x, hn::Zero(D())), k(-HUGE_VALF), out);
  return hn::IfThenElse(hn::Eq(x, k(HUGE_VALF)), x, out);
}

HWY_INLINE V log10_nonneg(V x) { return hn::Mul(log_nonneg(x), k(0.434294481903251828F)); }

HWY_INLINE V log10(V x) { return hn::Mul(log(x), k(0.434294481903251828F)); }

/// x^y for x >= 0 (0^y = 0 for y > 0).
HWY_INLINE V pow(V x, V y) { return exp(hn::Mul(y, log(x))); }

/// x^y for x >= 0 that is never NaN.
HWY_INLINE V pow_nonneg(V x, V y) { return exp(hn::Mul(y, log_nonneg(x))); }

/// 10^x.
HWY_INLINE V exp10(V x) { return exp(hn::Mul(x, k(2.30258509299404568F))); }

/// Hyperbolic tangent.
HWY_INLINE V tanh(V x) {
  const V ax = hn::Abs(x);
  // Small arguments: odd polynomial, which keeps the relative precision.
  const V z = hn::Mul(x, x);
  V p = k(-5.70498872745E-3F);
  p = mad(p, z, k(2.06390887954E-2F));
  p = mad(p, z, k(-5.37397155531E-2F));
  p = mad(p, z, k(1.33314422036E-1F));
  p = mad(p, z, k(-3.33332819422E-1F));
  const V small = hn::Add(hn::Mul(hn::Mul(p, z), x), x);
  // Larger ones: 1 - 2 / (e^(2|x|) + 1), sign restored.
  const V e = exp(hn::Add(ax, ax));
  const V large = hn::Sub(k(1.0F), hn::Div(k(2.0F), hn::Add(e, k(1.0F))));
  const V signed_large = hn::CopySign(large, x);
  return hn::IfThenElse(hn::Lt(ax, k(0.625F)), small, signed_large);
}

/// Cosine of an argument in 0..pi (the band weights only need that range).
HWY_INLINE V cos_0_pi(V x) {
  // cos(x) = -sin(x - pi/2), with the Taylor series of sin to the 13th order
  // on -pi/2..pi/2 (error below 1e-7).
  const V y = hn::Sub(hn::Sub(x, k(1.57079637F)), k(-4.37113883e-8F));
  const V z = hn::Mul(y, y);
  V p = k(-2.50521084e-8F);
  p = mad(p, z, k(2.75573192e-6F));
  p = mad(p, z, k(-1.98412698e-4F));
  p = mad(p, z, k(8.33333333e-3F));
  p = mad(p, z, k(-1.66666667e-1F));
  const V s = hn::Add(hn::Mul(hn::Mul(p, z), y), y);
  return hn::Neg(s);
}

/// atan2(y, x) in -pi..pi; atan2(0, 0) = 0.
HWY_INLINE V atan2(V y, V x) {
  const D d;
  const V ax = hn::Abs(x);
  const V ay = hn::Abs(y);
  const V mx = hn::Max(ax, ay);
  const V mn = hn::Min(ax, ay);
  V t = hn::Div(mn, mx);
  t = hn::IfThenElse(hn::Eq(mx, hn::Zero(d)), hn::Zero(d), t);
  // atan on 0..1: reduce above tan(pi/8) with atan(t) = pi/4 + atan((t-1)/(t+1)).
  const M upper = hn::Gt(t, k(0.4142135623730950F));
  const V tr = hn::IfThenElse(upper, hn::Div(hn::Sub(t, k(1.0F)), hn::Add(t, k(1.0F))), t);
  const V base = hn::IfThenElseZero(upper, k(0.785398163397448F));
  const V z = hn::Mul(tr, tr);
  V p = k(8.05374449538e-2F);
  p = mad(p, z, k(-1.38776856032E-1F));
  p = mad(p, z, k(1.99777106478E-1F));
  p = mad(p, z, k(-3.33329491539E-1F));
  V r = hn::Add(base, hn::Add(hn::Mul(hn::Mul(p, z), tr), tr));
  r = hn::IfThenElse(hn::Gt(ay, ax), hn::Sub(k(1.57079632679489662F), r), r);
  r = hn::IfThenElse(hn::Lt(x, hn::Zero(d)), hn::Sub(k(3.14159265358979324F), r), r);
  r = hn::CopySign(r, y);
  return hn::IfThenElse(hn::Or(hn::IsNaN(x), hn::IsNaN(y)), hn::Add(x, y), r);
}

/// Cube root, sign kept, cbrt(0) = 0: a guess from the bit pattern (about
/// 5% off), a Halley step y (y^3 + 2x) / (2y^3 + x) (cubic convergence), then
/// a Newton step y - (y^3 - x) / (3y^2), whose small correction keeps the
/// rounding of the cube out of the result: about one unit in the last place
/// for normal inputs, at a fraction of the cost of exp(log(x) / 3).
HWY_INLINE V cbrt(V x) {
  const D d;
  const DI di;
  const V ax = hn::Abs(x);
  const V third_of_bits = hn::Mul(hn::ConvertTo(d, hn::BitCast(di, ax)), k(1.0F / 3.0F));
  V y = hn::BitCast(d, hn::Add(hn::ConvertTo(di, third_of_bits), hn::Set(di, 709921077)));
  const V y3 = hn::Mul(hn::Mul(y, y), y);
  y = hn::Mul(y, hn::Div(hn::Add(y3, hn::Add(ax, ax)), hn::Add(hn::Add(y3, y3), ax)));
  const V y2 = hn::Mul(y, y);
  y = hn::Sub(y, hn::Div(hn::Sub(hn::Mul(y2, y), ax), hn::Mul(k(3.0F), y2)));
  y = hn::IfThenZeroElse(hn::Eq(ax, hn::Zero(d)), y);
  y = hn::IfThenElse(hn::Eq(ax, k(HUGE_VALF)), ax, y);
  y = hn::IfThenElse(hn::IsNaN(x), x, y);
  return hn::CopySign(y, x);
}

/// Fifth root of w >= 0 (w may be 0 or +inf): a guess from the bit pattern
/// (about 6% off), two Halley steps y (4y^5 + 6w) / (6y^5 + 4w), then a
/// Newton step written as a small correction: within about one unit in the
/// last place for normal inputs.
HWY_INLINE V fifth_root_nonneg(V w) {
  const D d;
  const DI di;
  const V fifth_of_bits = hn::Mul(hn::ConvertTo(d, hn::BitCast(di, w)), k(0.2F));
  V y = hn::BitCast(d, hn::Add(hn::ConvertTo(di, fifth_of_bits), hn::Set(di, 852282573)));
  for (int step = 0; step < 2; ++step) {
    const V y2 = hn::Mul(y, y);
    const V y5 = hn::Mul(hn::Mul(y2, y2), y);
    const V num = hn::Add(hn::Mul(k(4.0F), y5), hn::Mul(k(6.0F), w));
    const V den = hn::Add(hn::Mul(k(6.0F), y5), hn::Mul(k(4.0F), w));
    y = hn::Mul(y, hn::Div(num, den));
  }
  const V y2 = hn::Mul(y, y);
  const V y4 = hn::Mul(y2, y2);
  y = hn::Sub(y, hn::Div(hn::Sub(hn::Mul(y4, y), w), hn::Mul(k(5.0F), y4)));
  y = hn::IfThenZeroElse(hn::Eq(w, hn::Zero(d)), y);
  return hn::IfThenElse(hn::Eq(w, k(HUGE_VALF)), w, y);
}

/// sRGB decoding (IEC 61966-2-1) of a display value to linear light.
HWY_INLINE V srgb_to_linear(V v) {
  const V lin = hn::Div(v, k(12.92F));
  // The power branch only sees v above 0.04045: a positive normal base.
  // base^2.4 = base^2 * (base^2)^(1/5), roots instead of exp and log.
  const V base = max_floor(hn::Div(hn::Add(v, k(0.055F)), k(1.055F)), hn::Zero(D()));
  const V sq = hn::Mul(base, base);
  const V pw = hn::Mul(sq, fifth_root_nonneg(sq));
  const V out = hn::IfThenElse(hn::Le(v, k(0.04045F)), lin, pw);
  return hn::IfThenElse(hn::IsNaN(v), v, out);
}

/// sRGB encoding of linear light to a display value.
HWY_INLINE V linear_to_srgb(V v) {
  const V lin = hn::Mul(k(12.92F), v);
  // The power branch only sees v above 0.0031308. x^(1/2.4) = x^(5/12) is
  // the square root of x^(1/2) * x^(1/3).
  const V x = max_floor(v, hn::Zero(D()));
  const V root = hn::Sqrt(hn::Mul(hn::Sqrt(x), cbrt(x)));
  const V pw = hn::Sub(hn::Mul(k(1.055F), root), k(0.055F));
  const V out = hn::IfThenElse(hn::Le(v, k(0.0031308F)), lin, pw);
  return hn::IfThenElse(hn::IsNaN(v), v, out);
}

/// Rec.709 luma.
HWY_INLINE V luma(V r, V g, V b) {
  return hn::Add(hn::Add(hn::Mul(k(0.2126F), r), hn::Mul(k(0.7152F), g)), hn::Mul(k(0.0722F), b));
}

}  // namespace film_core::vmath::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // per-target include guard

// ---------------------------------------------------------------------------
// Pixel loop over interleaved RGB floats, shared by the kernels.

#if defined(FILM_CORE_PIXEL_LOOP_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef FILM_CORE_PIXEL_LOOP_INL_H_
#undef FILM_CORE_PIXEL_LOOP_INL_H_
#else
#define FILM_CORE_PIXEL_LOOP_INL_H_
#endif

#include <cstddef>
#include <cstring>

HWY_BEFORE_NAMESPACE();
namespace film_core::vmath::HWY_NAMESPACE {

/// Runs `fn(r, g, b)` (vectors changed in place) over `n` interleaved RGB
/// pixels from `in` to `out` (which may be the same buffer). The last partial
/// vector goes through a padded copy, so every pixel sees the same code.
template <class Fn>
HWY_INLINE void for_pixels(const float* in, float* out, std::size_t n, Fn&& fn) {
  const D d;
  const std::size_t lanes = hn::Lanes(d);
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    V r;
    V g;
    V b;
    hn::LoadInterleaved3(d, in + 3 * i, r, g, b);
    fn(r, g, b);
    hn::StoreInterleaved3(r, g, b, d, out + 3 * i);
  }
  if (i < n) {
    constexpr std::size_t max_lanes = HWY_MAX_BYTES / sizeof(float);
    HWY_ALIGN float buf[3 * max_lanes] = {};
    const std::size_t rest = n - i;
    std::memcpy(buf, in + 3 * i, rest * 3 * sizeof(float));
    V r;
    V g;
    V b;
    hn::LoadInterleaved3(d, buf, r, g, b);
    fn(r, g, b);
    hn::StoreInterleaved3(r, g, b, d, buf);
    std::memcpy(out + 3 * i, buf, rest * 3 * sizeof(float));
  }
}

/// Same for a plane of single floats: `fn(v)`.
template <class Fn>
HWY_INLINE void for_values(const float* in, float* out, std::size_t n, Fn&& fn) {
  const D d;
  const std::size_t lanes = hn::Lanes(d);
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    V v = hn::LoadU(d, in + i);
    fn(v);
    hn::StoreU(v, d, out + i);
  }
  if (i < n) {
    constexpr std::size_t max_lanes = HWY_MAX_BYTES / sizeof(float);
    HWY_ALIGN float buf[max_lanes] = {};
    const std::size_t rest = n - i;
    std::memcpy(buf, in + i, rest * sizeof(float));
    V v = hn::Load(d, buf);
    fn(v);
    hn::Store(v, d, buf);
    std::memcpy(out + i, buf, rest * sizeof(float));
  }
}

// ---------------------------------------------------------------------------
// The display finalisation shared by the inversion and the tone step.

/// Shoulder above the knee: values up to `knee` pass, above it they roll
/// toward 1 with width `w`.
HWY_INLINE V shoulder(V g, float w) {
  constexpr float knee = 0.892F;
  const M below = hn::Le(g, k(knee));
  // Most of a picture lies below the knee: a block that does keeps its
  // values as they are, without the exponential it would then throw away.
  if (hn::AllTrue(D(), below)) {
    return g;
  }
  const V e = exp(hn::Div(hn::Neg(hn::Sub(g, k(knee))), k(w)));
  const V sh = hn::Add(k(knee), hn::Mul(k(1.0F - knee), hn::Sub(k(1.0F), e)));
  return hn::IfThenElse(below, g, sh);
}

/// The look curve with strength 2 (no softening): clamp(0.5 + 0.5 tanh(2(v - 0.5)) / tanh(1)),
/// with tanh(x) = 1 - 2 / (e^(2x) + 1): one exponential, exact limits at both ends.
HWY_INLINE V look_plain(V v, V tanh1) {
  const V e = exp(hn::Mul(k(4.0F), hn::Sub(v, k(0.5F))));
  const V c = hn::Div(k(0.5F), tanh1);
  return clamp01(hn::Sub(hn::Add(k(0.5F), c), hn::Div(hn::Add(c, c), hn::Add(e, k(1.0F)))));
}

/// The look curve softened below mid-grey by `lo`. Where the strength falls
/// to 0 (lo of 1/0.6 and more) the curve's limit, the identity, is used.
HWY_INLINE V look_soft(V v, float lo) {
  const V x = clamp01(hn::Mul(k(2.0F), hn::Sub(k(0.5F), v)));
  const V s = hn::Mul(hn::Mul(hn::Mul(hn::Mul(k(0.6F), k(lo)), x), x), hn::Sub(k(3.0F), hn::Mul(k(2.0F), x)));
  const V kk = hn::Mul(k(2.0F), hn::Sub(k(1.0F), s));
  const V den = tanh(hn::Mul(k(0.5F), kk));
  const V num = tanh(hn::Mul(kk, hn::Sub(v, k(0.5F))));
  const V curve = clamp01(hn::Add(k(0.5F), hn::Div(hn::Mul(k(0.5F), num), den)));
  return hn::IfThenElse(hn::Lt(hn::Abs(den), k(1e-6F)), clamp01(v), curve);
}

}  // namespace film_core::vmath::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // per-target include guard
