// The finishing chain as vector kernels: one block of pixels at a time
// through every step, in the order of finish_pixel.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "finish_chain.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>

#include "film_core/numeric.hpp"
#include "finish_prep.hpp"
#include "vmath-inl.h"

HWY_BEFORE_NAMESPACE();
namespace film_core::finish::detail::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;
using namespace film_core::vmath::HWY_NAMESPACE;  // NOLINT: kernel-local

namespace {

constexpr float kPi = 3.14159265358979324F;

struct Rgbv {
  V r;
  V g;
  V b;
};

HWY_INLINE V max_of(V a, V b) {
  return hn::IfThenElse(hn::IsNaN(a), b, hn::IfThenElse(hn::IsNaN(b), a, hn::Max(a, b)));
}

// Step 1: white balance by tone zone.
HWY_INLINE void per_zone(V& r, V& g, V& b, const PerZoneWb& pz) {
  const V y = luma(r, g, b);
  const V w_sh = hn::Sub(k(1.0F), smoothstep(0.08F, 0.58F, y));
  const V w_hi = smoothstep(0.41F, 0.91F, y);
  const V w_mid = clamp01(hn::Sub(hn::Sub(k(1.0F), w_sh), w_hi));
  auto ch = [&](V c, int i) {
    const V gain = hn::Add(hn::Add(hn::Mul(w_sh, k(pz.sh[i])), hn::Mul(w_mid, k(pz.mid[i]))), hn::Mul(w_hi, k(pz.hi[i])));
    return max_floor(hn::Mul(c, gain), hn::Zero(D()));
  };
  r = ch(r, 0);
  g = ch(g, 1);
  b = ch(b, 2);
}

// The five tone sliders, whites first and contrast last, no clamp.
HWY_INLINE V tone_sliders(V v, const FinishParams& p) {
  if (p.whites != 0.0F) {
    v = hn::Add(v, hn::Mul(hn::Mul(hn::Mul(k(p.whites * 0.2F), v), v), v));
  }
  if (p.blacks != 0.0F) {
    const V u = hn::Sub(k(1.0F), v);
    v = hn::Add(v, hn::Mul(hn::Mul(hn::Mul(k(p.blacks * 0.2F), u), u), u));
  }
  if (p.highlights != 0.0F) {
    v = hn::Add(v, hn::Mul(k(p.highlights * 0.18F), smoothstep(0.5F, 1.0F, v)));
  }
  if (p.shadows != 0.0F) {
    v = hn::Add(v, hn::Mul(k(p.shadows * 0.18F), hn::Sub(k(1.0F), smoothstep(0.0F, 0.5F, v))));
  }
  return hn::Add(hn::Mul(hn::Sub(v, k(0.5F)), k(1.0F + p.contrast)), k(0.5F));
}

// Step 3 on one channel.
HWY_INLINE V tone(V v, const FinishParams& p, V tanh1) {
  if (!p.finalize_body) {
    return clamp01(tone_sliders(clamp01(v), p));
  }
  return look_plain(shoulder(tone_sliders(v, p), 1.0F - 0.892F), tanh1);
}

// The saturation step's powers: values in 0..1 take them from a RootTable,
// any other lane (NaN among them) the general functions, so that a pixel
// gets the same bits whatever block it is in. No fused multiply-adds, so
// every instruction set gives the same bits too.
HWY_INLINE M in_unit(V x) { return hn::And(hn::Ge(x, hn::Zero(D())), hn::Le(x, k(1.0F))); }

// x^a for x in 0..1 (other lanes get a value of no use).
HWY_INLINE V pow_by_roots(V x, const RootTable& t) {
  const D d;
  const DI di;
  const VI bits = hn::BitCast(di, x);
  const VI e = hn::And(hn::ShiftRight<23>(bits), hn::Set(di, 0xff));
  const V m = hn::BitCast(d, hn::Or(hn::And(bits, hn::Set(di, 0x007fffff)), hn::Set(di, 0x3f800000)));
  const V u = hn::Sub(hn::Add(m, m), k(3.0F));
  // Estrin's scheme: pairs, then pairs of pairs, a short chain of dependent
  // operations instead of Horner's eight.
  const auto& c = t.poly;
  const V u2 = hn::Mul(u, u);
  const V u4 = hn::Mul(u2, u2);
  const V p01 = mad(k(c[1]), u, k(c[0]));
  const V p23 = mad(k(c[3]), u, k(c[2]));
  const V p45 = mad(k(c[5]), u, k(c[4]));
  const V p67 = mad(k(c[7]), u, k(c[6]));
  const V p = mad(mad(p67, u2, p45), u4, mad(p23, u2, p01));
  return hn::Mul(hn::GatherIndex(d, t.scale.data(), e), mad(hn::Sub(m, k(1.0F)), p, k(1.0F)));
}

// sRGB decoding: ((v + 0.055) / 1.055)^2.4, the base as the general
// function makes it (1 for 1, whose power is then 1).
HWY_INLINE V decode_srgb(V v, const FinishPrep& s) {
  const D d;
  V out = pow_by_roots(hn::Div(hn::Add(v, k(0.055F)), k(1.055F)), *s.decode_power);
  const M lin = hn::Le(v, k(0.04045F));
  if (!hn::AllFalse(d, lin)) {
    out = hn::IfThenElse(lin, hn::Div(v, k(12.92F)), out);
  }
  const M fast = in_unit(v);
  return hn::AllTrue(d, fast) ? out : hn::IfThenElse(fast, out, srgb_to_linear(v));
}

// sRGB encoding of linear light.
HWY_INLINE V encode_srgb(V v, const FinishPrep& s) {
  const D d;
  const V pw = hn::Sub(hn::Mul(k(1.055F), pow_by_roots(v, *s.encode_power)), k(0.055F));
  const V out = hn::IfThenElse(hn::Le(v, k(0.0031308F)), hn::Mul(k(12.92F), v), pw);
  const M fast = in_unit(v);
  return hn::AllTrue(d, fast) ? out : hn::IfThenElse(fast, out, linear_to_srgb(v));
}

// Cube root of the LMS response (0..1 for colours in 0..1).
HWY_INLINE V lms_root(V x, const FinishPrep& s) {
  const M fast = in_unit(x);
  const V out = pow_by_roots(x, *s.cube_root);
  return hn::AllTrue(D(), fast) ? out : hn::IfThenElse(fast, out, cbrt(x));
}

// t*t*(3 - 2t) with t = clamp((x - e0) * inv), inv standing for 1 / (e1 - e0).
HWY_INLINE V smoothstep_by(float e0, float inv, V x) {
  const V t = clamp01(hn::Mul(hn::Sub(x, k(e0)), k(inv)));
  return hn::Mul(hn::Mul(t, t), hn::Sub(k(3.0F), hn::Mul(k(2.0F), t)));
}

// atan2 with a single division: the reduction's operands are chosen per
// lane first.
HWY_INLINE V hue_angle(V y, V x) {
  const D d;
  const V ax = hn::Abs(x);
  const V ay = hn::Abs(y);
  const V mx = hn::Max(ax, ay);
  const V mn = hn::Min(ax, ay);
  // atan on 0..1: above tan(pi/8), atan(t) = pi/4 + atan((mn - mx) / (mn + mx)).
  const M upper = hn::Gt(mn, hn::Mul(mx, k(0.4142135623730950F)));
  V tr = hn::Div(hn::IfThenElse(upper, hn::Sub(mn, mx), mn), hn::IfThenElse(upper, hn::Add(mn, mx), mx));
  tr = hn::IfThenElse(hn::Eq(mx, hn::Zero(d)), hn::Zero(d), tr);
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

// OKLab of linear RGB.
HWY_INLINE void to_oklab(V r, V g, V b, V& L, V& A, V& B, const FinishPrep& st) {
  const V l = lms_root(hn::Add(hn::Add(hn::Mul(k(0.4122214708F), r), hn::Mul(k(0.5363325363F), g)), hn::Mul(k(0.0514459929F), b)), st);
  const V m = lms_root(hn::Add(hn::Add(hn::Mul(k(0.2119034982F), r), hn::Mul(k(0.6806995451F), g)), hn::Mul(k(0.1073969566F), b)), st);
  const V s = lms_root(hn::Add(hn::Add(hn::Mul(k(0.0883024619F), r), hn::Mul(k(0.2817188376F), g)), hn::Mul(k(0.6299787005F), b)), st);
  L = hn::Sub(hn::Add(hn::Mul(k(0.2104542553F), l), hn::Mul(k(0.7936177850F), m)), hn::Mul(k(0.0040720468F), s));
  A = hn::Add(hn::Sub(hn::Mul(k(1.9779984951F), l), hn::Mul(k(2.4285922050F), m)), hn::Mul(k(0.4505937099F), s));
  B = hn::Sub(hn::Add(hn::Mul(k(0.0259040371F), l), hn::Mul(k(0.7827717662F), m)), hn::Mul(k(0.8086757660F), s));
}

// Linear RGB of OKLab.
HWY_INLINE Rgbv from_oklab(V L, V A, V B) {
  V l = hn::Add(hn::Add(L, hn::Mul(k(0.3963377774F), A)), hn::Mul(k(0.2158037573F), B));
  V m = hn::Sub(hn::Sub(L, hn::Mul(k(0.1055613458F), A)), hn::Mul(k(0.0638541728F), B));
  V s = hn::Sub(hn::Sub(L, hn::Mul(k(0.0894841775F), A)), hn::Mul(k(1.2914855480F), B));
  l = hn::Mul(hn::Mul(l, l), l);
  m = hn::Mul(hn::Mul(m, m), m);
  s = hn::Mul(hn::Mul(s, s), s);
  return {hn::Add(hn::Sub(hn::Mul(k(4.0767416621F), l), hn::Mul(k(3.3077115913F), m)), hn::Mul(k(0.2309699292F), s)),
          hn::Sub(hn::Add(hn::Mul(k(-1.2684380046F), l), hn::Mul(k(2.6097574011F), m)), hn::Mul(k(0.3413193965F), s)),
          hn::Add(hn::Sub(hn::Mul(k(-0.0041960863F), l), hn::Mul(k(0.7034186147F), m)), hn::Mul(k(1.7076147010F), s))};
}

// Step 4: OKLab saturation and vibrance with neutral and skin protection and
// a gamut fit toward grey.
HWY_INLINE void saturation(V& r, V& g, V& b, const FinishPrep& st) {
  const D d;
  const FinishParams& p = *st.params;
  V L;
  V A;
  V B;
  to_oklab(decode_srgb(r, st), decode_srgb(g, st), decode_srgb(b, st), L, A, B, st);
  const V c = hn::Sqrt(hn::Add(hn::Mul(A, A), hn::Mul(B, B)));
  const M colourless = hn::Lt(c, k(1e-5F));
  const V h = hue_angle(B, A);
  // The constant divisions as multiplications by the reciprocals.
  const V gain = hn::Add(k(p.saturation),
                         hn::Mul(k(p.vibrance), hn::Sub(k(1.0F), min_ceil(hn::Mul(c, k(1.0F / SAT_C_REF)), k(1.0F)))));
  const V neutral = smoothstep_by(0.0F, 1.0F / SAT_C_NEUTRAL, c);
  V dist = hn::Abs(hn::Sub(h, k(SKIN_HUE)));
  dist = hn::IfThenElse(hn::Gt(dist, k(kPi)), hn::Sub(k(2.0F * kPi), dist), dist);
  const V skin = hn::Sub(k(1.0F), hn::Mul(k(SKIN_DAMP), smoothstep_by(SKIN_WIDTH, -1.0F / SKIN_WIDTH, dist)));
  const V scale = max_floor(hn::Add(k(1.0F), hn::Mul(hn::Mul(gain, neutral), skin)), hn::Zero(d));
  // OKLab (L, 0, 0) has l = m = s = L: the cube once, then the matrix rows.
  const V l3 = hn::Mul(hn::Mul(L, L), L);
  const Rgbv grey{hn::Add(hn::Sub(hn::Mul(k(4.0767416621F), l3), hn::Mul(k(3.3077115913F), l3)), hn::Mul(k(0.2309699292F), l3)),
                  hn::Sub(hn::Add(hn::Mul(k(-1.2684380046F), l3), hn::Mul(k(2.6097574011F), l3)), hn::Mul(k(0.3413193965F), l3)),
                  hn::Add(hn::Sub(hn::Mul(k(-0.0041960863F), l3), hn::Mul(k(0.7034186147F), l3)), hn::Mul(k(1.7076147010F), l3))};
  const Rgbv col = from_oklab(L, hn::Mul(A, scale), hn::Mul(B, scale));
  V tau = k(1.0F);
  auto fit = [&](V cc, V gc) {
    // Above 1: (1 - grey) / (col - grey); below 0: grey / (grey - col). The
    // operands are chosen per lane first, so one division serves both.
    const M above = hn::Gt(cc, k(1.0F));
    const V num = hn::IfThenElse(above, hn::Sub(k(1.0F), gc), gc);
    const V den = hn::IfThenElse(above, hn::Sub(cc, gc), hn::Sub(gc, cc));
    const M has = hn::Or(above, hn::Lt(cc, hn::Zero(d)));
    tau = hn::IfThenElse(has, min_ceil(hn::Div(num, den), tau), tau);
  };
  fit(col.r, grey.r);
  fit(col.g, grey.g);
  fit(col.b, grey.b);
  tau = clamp01(tau);
  auto out = [&](V cc, V gc) { return encode_srgb(clamp01(hn::Add(gc, hn::Mul(hn::Sub(cc, gc), tau))), st); };
  r = hn::IfThenElse(colourless, r, out(col.r, grey.r));
  g = hn::IfThenElse(colourless, g, out(col.g, grey.g));
  b = hn::IfThenElse(colourless, b, out(col.b, grey.b));
}

// Step 5: table lookup with linear interpolation (the level clamped first).
// `pairs` holds (entry i, entry i + 1) per level.
HWY_INLINE V lut(V v, const curve::Lut& t, const std::uint64_t* pairs) {
  const D d;
  const DI di;
  const V x = clamp01(v);
  const V pos = hn::Mul(x, k(255.0F));
  V f = hn::Floor(pos);
  const M top = hn::Ge(f, k(255.0F));
  // A NaN level reads entry 0 and stays NaN through the fraction.
  const V fi = hn::Min(hn::IfThenElse(hn::IsNaN(f), hn::Zero(d), f), k(254.0F));
  const VI i0 = hn::ConvertTo(di, fi);
#if HWY_TARGET == HWY_SCALAR
  (void)pairs;
  const V e0 = hn::GatherIndex(d, t.data(), i0);
  const V e1 = hn::GatherIndex(d, t.data(), hn::Add(i0, hn::Set(di, 1)));
#else
  // One 64-bit gather per half vector brings both entries of each level.
  const hn::Repartition<std::uint64_t, D> du64;
  const hn::Repartition<std::int64_t, D> di64;
  const hn::Half<DI> dih;
  const V lo = hn::BitCast(d, hn::GatherIndex(du64, pairs, hn::PromoteTo(di64, hn::LowerHalf(dih, i0))));
  const V hi = hn::BitCast(d, hn::GatherIndex(du64, pairs, hn::PromoteTo(di64, hn::UpperHalf(dih, i0))));
  const V e0 = hn::ConcatEven(d, hi, lo);
  const V e1 = hn::ConcatOdd(d, hi, lo);
#endif
  const V frac = hn::Sub(pos, f);
  const V mixed = hn::Add(hn::Mul(e0, hn::Sub(k(1.0F), frac)), hn::Mul(e1, frac));
  return hn::IfThenElse(top, k(t[255]), mixed);
}

// Step 6: colour grading.
HWY_INLINE void grade(V& r, V& g, V& b, const FinishPrep& s) {
  const V y = luma(r, g, b);
  const V w_sh = hn::Sub(k(1.0F), smoothstep(k(s.sh_lo), k(s.sh_hi), y));
  const V w_hi = smoothstep(k(s.hi_lo), k(s.hi_hi), y);
  const V w_mid = clamp01(hn::Sub(hn::Sub(k(1.0F), w_sh), w_hi));
  auto ch = [&](V c, int i) {
    V v = hn::Add(c, hn::Mul(w_sh, k(s.grade_sh[i])));
    v = hn::Add(v, hn::Mul(w_mid, k(s.grade_mid[i])));
    v = hn::Add(v, hn::Mul(w_hi, k(s.grade_hi[i])));
    return clamp01(hn::Add(v, k(s.grade_glob[i])));
  };
  r = ch(r, 0);
  g = ch(g, 1);
  b = ch(b, 2);
}

struct Hsl {
  V h;
  V s;
  V l;
};

HWY_INLINE Hsl to_hsl(V r, V g, V b) {
  const V mx = hn::Max(hn::Max(r, g), b);
  const V mn = hn::Min(hn::Min(r, g), b);
  const V l = hn::Mul(hn::Add(mx, mn), k(0.5F));  // the same as halving by division
  const V dd = hn::Sub(mx, mn);
  const M grey = hn::Lt(dd, k(1e-7F));
  // One division each: the denominator and the hue numerator are chosen per
  // lane first, which gives the same value as dividing on every branch.
  const V s = hn::Div(dd, hn::IfThenElse(hn::Gt(l, k(0.5F)), hn::Sub(hn::Sub(k(2.0F), mx), mn), hn::Add(mx, mn)));
  const M is_r = hn::Eq(mx, r);
  const M is_g = hn::Eq(mx, g);
  const V num = hn::IfThenElse(is_r, hn::Sub(g, b), hn::IfThenElse(is_g, hn::Sub(b, r), hn::Sub(r, g)));
  const V off = hn::IfThenElse(is_r, hn::IfThenElseZero(hn::Lt(g, b), k(6.0F)),
                               hn::IfThenElse(is_g, k(2.0F), k(4.0F)));
  const V h = hn::Mul(k(60.0F), hn::Add(hn::Div(num, dd), off));
  return {hn::IfThenZeroElse(grey, h), hn::IfThenZeroElse(grey, s), l};
}

// x - trunc(x), plus 1 when negative: the remainder of a division by 1.
HWY_INLINE V fract_pos(V t) {
  const V r = hn::Sub(t, hn::Trunc(t));
  return hn::IfThenElse(hn::Lt(r, hn::Zero(D())), hn::Add(r, k(1.0F)), r);
}

HWY_INLINE Rgbv from_hsl(V h, V s, V l) {
  const V q = hn::IfThenElse(hn::Lt(l, k(0.5F)), hn::Mul(l, hn::Add(k(1.0F), s)),
                             hn::Sub(hn::Add(l, s), hn::Mul(l, s)));
  const V p = hn::Sub(hn::Mul(k(2.0F), l), q);
  const V kk = hn::Div(h, k(360.0F));
  auto ch = [&](V t0) {
    const V t = fract_pos(t0);
    const V a = hn::Add(p, hn::Mul(hn::Mul(hn::Sub(q, p), k(6.0F)), t));
    const V c = hn::Add(p, hn::Mul(hn::Mul(hn::Sub(q, p), hn::Sub(k(2.0F / 3.0F), t)), k(6.0F)));
    V v = hn::IfThenElse(hn::Lt(t, k(2.0F / 3.0F)), c, p);
    v = hn::IfThenElse(hn::Lt(t, k(0.5F)), q, v);
    return hn::IfThenElse(hn::Lt(t, k(1.0F / 6.0F)), a, v);
  };
  const M grey = hn::Le(s, hn::Zero(D()));
  return {hn::IfThenElse(grey, l, ch(hn::Add(kk, k(1.0F / 3.0F)))), hn::IfThenElse(grey, l, ch(kk)),
          hn::IfThenElse(grey, l, ch(hn::Sub(kk, k(1.0F / 3.0F))))};
}

// Signed hue distance in (-180, 180].
HWY_INLINE V hue_delta(V x) {
  const V y = hn::Add(x, k(180.0F));
  V r = hn::Sub(y, hn::Mul(hn::Trunc(hn::Div(y, k(360.0F))), k(360.0F)));
  r = hn::IfThenElse(hn::Lt(r, hn::Zero(D())), hn::Add(r, k(360.0F)), r);
  r = hn::Sub(r, k(180.0F));
  return hn::IfThenElse(hn::Le(r, k(-180.0F)), hn::Add(r, k(360.0F)), r);
}

// Step 7: the eight-band mixer.
HWY_INLINE void mixer(V& r, V& g, V& b, const FinishPrep& s) {
  const FinishParams& p = *s.params;
  const Hsl c = to_hsl(r, g, b);
  const V gate = smoothstep(CM_SAT_GATE_LO, CM_SAT_GATE_HI, c.s);
  V hue = hn::Zero(D());
  V sat = k(1.0F);
  V lum = hn::Zero(D());
  for (int j = 0; j < s.band_count; ++j) {
    const int i = s.bands[j];
    const V ad = hn::Abs(hue_delta(hn::Sub(c.h, k(BAND_CENTERS[i]))));
    // A block with no hue inside the band's reach takes nothing from it.
    if (hn::AllFalse(D(), hn::Lt(ad, k(CM_FALLOFF_DEG)))) {
      continue;
    }
    const V w = hn::Mul(k(0.5F), hn::Add(k(1.0F), cos_0_pi(hn::Div(hn::Mul(k(kPi), ad), k(CM_FALLOFF_DEG)))));
    const M on = hn::And(hn::Lt(ad, k(CM_FALLOFF_DEG)), hn::Gt(w, hn::Zero(D())));
    const V wg = hn::Mul(w, gate);
    hue = hn::IfThenElse(on, hn::Add(hue, hn::Mul(hn::Mul(wg, k(p.cm_hue[i])), k(CM_HUE_SHIFT_MAX))), hue);
    sat = hn::IfThenElse(on, hn::Add(sat, hn::Mul(wg, k(p.cm_sat[i]))), sat);
    lum = hn::IfThenElse(on, hn::Add(lum, hn::Mul(hn::Mul(w, k(p.cm_lum[i])), k(CM_LUM_GAIN))), lum);
  }
  const Rgbv o = from_hsl(hn::Add(c.h, hue), clamp01(hn::Mul(c.s, sat)), clamp01(hn::Add(c.l, lum)));
  r = o.r;
  g = o.g;
  b = o.b;
}

// Step 8: point colours in list order.
HWY_INLINE void point_colors(V& r, V& g, V& b, const FinishParams& p) {
  const Hsl c = to_hsl(r, g, b);
  V hue = hn::Zero(D());
  V sat = k(1.0F);
  V lum = hn::Zero(D());
  for (const PointColor& pc : p.point_colors) {
    const float hw = PC_RANGE_MIN_DEG + (PC_RANGE_MAX_DEG - PC_RANGE_MIN_DEG) * pc.range / 100.0F;
    const float tol = numeric::max_ignoring_nan(PC_SAT_TOL * (1.0F + PC_VAR_SPAN * pc.variance / 100.0F), 0.02F);
    const V ad = hn::Abs(hue_delta(hn::Sub(c.h, k(pc.hue))));
    // A block whose every hue is out of the colour's range takes nothing
    // from it (a NaN hue is not out of range: it goes on to spread its NaN).
    if (hn::AllTrue(D(), hn::Ge(ad, k(hw)))) {
      continue;
    }
    const V wh = hn::Mul(k(0.5F), hn::Add(k(1.0F), cos_0_pi(hn::Div(hn::Mul(k(kPi), ad), k(hw)))));
    const V ws = clamp01(hn::Sub(k(1.0F), hn::Div(hn::Abs(hn::Sub(c.s, k(pc.sat))), k(tol))));
    const V wl = clamp01(hn::Sub(k(1.0F), hn::Div(hn::Abs(hn::Sub(c.l, k(pc.lum))), k(tol))));
    const V w = hn::Mul(hn::Mul(wh, ws), wl);
    const M on = hn::And(hn::And(hn::Not(hn::Ge(ad, k(hw))), hn::Not(hn::Le(wh, hn::Zero(D())))),
                         hn::Not(hn::Le(w, hn::Zero(D()))));
    hue = hn::IfThenElse(on, hn::Add(hue, hn::Mul(hn::Mul(w, k(pc.hue_shift)), k(CM_HUE_SHIFT_MAX))), hue);
    sat = hn::IfThenElse(on, hn::Add(sat, hn::Mul(w, k(pc.sat_shift))), sat);
    lum = hn::IfThenElse(on, hn::Add(lum, hn::Mul(hn::Mul(w, k(pc.lum_shift)), k(CM_LUM_GAIN))), lum);
  }
  const Rgbv o = from_hsl(hn::Add(c.h, hue), clamp01(hn::Mul(c.s, sat)), clamp01(hn::Add(c.l, lum)));
  r = o.r;
  g = o.g;
  b = o.b;
}

HWY_INLINE void chain(V& r, V& g, V& b, const FinishPrep& s, V tanh1) {
  const FinishParams& p = *s.params;
  if (p.per_zone.enabled) {
    per_zone(r, g, b, p.per_zone);
  }
  if (p.brightness != 0.0F) {
    r = hn::Mul(r, k(s.brightness_gain));
    g = hn::Mul(g, k(s.brightness_gain));
    b = hn::Mul(b, k(s.brightness_gain));
  }
  r = tone(r, p, tanh1);
  g = tone(g, p, tanh1);
  b = tone(b, p, tanh1);
  if (s.saturation_on) {
    saturation(r, g, b, s);
  }
  // An identity table gives back the clamped level (within a few units in
  // the last place of the interpolation); adding +0 turns a -0 into the +0
  // the table would give on every instruction set.
  r = s.lut_identity[0] ? hn::Add(clamp01(r), hn::Zero(D())) : lut(r, p.luts[0], s.lut_pairs[0].data());
  g = s.lut_identity[1] ? hn::Add(clamp01(g), hn::Zero(D())) : lut(g, p.luts[1], s.lut_pairs[1].data());
  b = s.lut_identity[2] ? hn::Add(clamp01(b), hn::Zero(D())) : lut(b, p.luts[2], s.lut_pairs[2].data());
  // Without grading or mixer bands both steps leave the levels (all in 0..1
  // by now) as they are, except for the HSL round trip's last-place
  // rounding. A NaN in any channel spreads to the others through the
  // weights, so a block holding one takes the full steps.
  const bool any_nan = !hn::AllFalse(D(), hn::IsNaN(hn::Add(hn::Add(r, g), b)));
  if (s.grade_zero && !any_nan) {
    // Adding the zero offsets is exact: only the clamp and the +0 remain.
    r = clamp01(hn::Add(r, hn::Zero(D())));
    g = clamp01(hn::Add(g, hn::Zero(D())));
    b = clamp01(hn::Add(b, hn::Zero(D())));
  } else {
    grade(r, g, b, s);
  }
  if (s.band_count != 0 || any_nan) {
    mixer(r, g, b, s);
  }
  if (!p.point_colors.empty()) {
    point_colors(r, g, b, p);
  }
  if (p.monochrome) {
    const V v = clamp01(luma(r, g, b));
    r = v;
    g = v;
    b = v;
  }
}

}  // namespace

void FinishSpan(const float* in, float* out, std::size_t n, const FinishPrep& s) {
  const V tanh1 = tanh(k(1.0F));
  for_pixels(in, out, n, [&](V& r, V& g, V& b) { chain(r, g, b, s, tanh1); });
}

void FinishHdrSpan(const float* in, float* out, std::size_t n, const FinishPrep& s) {
  const FinishParams& p = *s.params;
  const V tanh1 = tanh(k(1.0F));
  for_pixels(in, out, n, [&](V& r, V& g, V& b) {
    V br = r;
    V bg = g;
    V bb = b;
    chain(r, g, b, s, tanh1);
    if (p.per_zone.enabled) {
      per_zone(br, bg, bb, p.per_zone);
    }
    // The body always takes the brightness gain (1 at brightness 0).
    br = tone_sliders(hn::Mul(br, k(s.brightness_gain)), p);
    bg = tone_sliders(hn::Mul(bg, k(s.brightness_gain)), p);
    bb = tone_sliders(hn::Mul(bb, k(s.brightness_gain)), p);
    const V m = max_of(max_of(br, bg), bb);
    const M bright = hn::Gt(m, k(HDR_KNEE));
    const V level = hn::Add(k(HDR_KNEE), hn::Mul(k(HDR_HEADROOM - HDR_KNEE),
                                                 tanh(hn::Div(hn::Sub(m, k(HDR_KNEE)), k(HDR_HEADROOM - HDR_KNEE)))));
    const V ratio = hn::Div(level, m);
    const V w = smoothstep(HDR_KNEE, HDR_W_HI, m);
    auto blend = [&](V disp, V body) {
      const V hl = hn::Mul(body, ratio);
      return hn::IfThenElse(bright, hn::Add(disp, hn::Mul(hn::Sub(hl, disp), w)), disp);
    };
    r = blend(r, br);
    g = blend(g, bg);
    b = blend(b, bb);
  });
}

void PerZoneSpan(const float* in, float* out, std::size_t n, const PerZoneWb& pz) {
  for_pixels(in, out, n, [&](V& r, V& g, V& b) {
    if (pz.enabled) {
      per_zone(r, g, b, pz);
    }
  });
}

void HslSpan(const float* in, float* out, std::size_t n) {
  for_pixels(in, out, n, [&](V& h, V& s, V& l) {
    const Rgbv o = from_hsl(h, s, l);
    h = o.r;
    s = o.g;
    l = o.b;
  });
}

void ToneSpan(const float* in, float* out, std::size_t n, const FinishParams& p) {
  const V tanh1 = tanh(k(1.0F));
  for_values(in, out, n, [&](V& v) { v = tone(v, p, tanh1); });
}

}  // namespace film_core::finish::detail::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace film_core::finish::detail {

HWY_EXPORT(FinishSpan);
HWY_EXPORT(FinishHdrSpan);
HWY_EXPORT(PerZoneSpan);
HWY_EXPORT(HslSpan);
HWY_EXPORT(ToneSpan);

void finish_span(const float* in, float* out, std::size_t n, const FinishPrep& prep) {
  HWY_DYNAMIC_DISPATCH(FinishSpan)(in, out, n, prep);
}
void finish_hdr_span(const float* in, float* out, std::size_t n, const FinishPrep& prep) {
  HWY_DYNAMIC_DISPATCH(FinishHdrSpan)(in, out, n, prep);
}
void per_zone_span(const float* in, float* out, std::size_t n, const PerZoneWb& pz) {
  HWY_DYNAMIC_DISPATCH(PerZoneSpan)(in, out, n, pz);
}
void hsl_span(const float* in, float* out, std::size_t n) { HWY_DYNAMIC_DISPATCH(HslSpan)(in, out, n); }
void tone_span(const float* in, float* out, std::size_t n, const FinishParams& p) {
  HWY_DYNAMIC_DISPATCH(ToneSpan)(in, out, n, p);
}

}  // namespace film_core::finish::detail
#endif  // HWY_ONCE
