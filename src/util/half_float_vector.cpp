// RGB floats to RGBA halves a vector at a time: the integer rule of
// `f32_to_f16` on whole vectors, every branch computed and the right one selected per
// lane. Bit for bit the scalar result on every instruction set (NaN payloads
// included: every NaN becomes the one quiet NaN with its sign), which the
// processor's own conversion instructions would not give.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "util/half_float_vector.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>

#include "util/half_float.hpp"

HWY_BEFORE_NAMESPACE();
namespace app_lib::util::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// The constants of the scalar rule.
constexpr std::uint32_t F32_INF = 255U << 23;
constexpr std::uint32_t F16_OVERFLOW = (127U + 16U) << 23;  // 65536
constexpr std::uint32_t F16_MIN_NORMAL = 113U << 23;        // 2^-14
constexpr std::uint32_t DENORM_MAGIC = ((127U - 15U) + (23U - 10U) + 1U) << 23;
constexpr std::uint32_t REBIAS_ROUND = (static_cast<std::uint32_t>(15 - 127) << 23) + 0xFFFU;

// The halves of one vector of floats.
template <class DF>
HWY_INLINE hn::Vec<hn::Rebind<std::uint16_t, DF>> to_half(DF df, hn::Vec<DF> v) {
  const hn::RebindToUnsigned<DF> du;
  // Magnitudes are below 2^31 once the sign is off, so signed compares
  // order them as unsigned ones would.
  const hn::RebindToSigned<DF> di;
  const auto bits = hn::BitCast(du, v);
  const auto sign = hn::And(bits, hn::Set(du, 0x80000000U));
  const auto x = hn::Xor(bits, sign);
  const auto xi = hn::BitCast(di, x);
  // Overflow: infinity, or the quiet NaN for a NaN.
  const auto big = hn::IfThenElse(hn::RebindMask(du, hn::Gt(xi, hn::Set(di, static_cast<std::int32_t>(F32_INF)))),
                                  hn::Set(du, 0x7E00U), hn::Set(du, 0x7C00U));
  // Subnormal halves: one float addition lines the value up.
  const auto magic = hn::Set(du, DENORM_MAGIC);
  const auto tiny = hn::Sub(hn::BitCast(du, hn::Add(hn::BitCast(df, x), hn::BitCast(df, magic))), magic);
  // Normal halves: rebias and round the dropped 13 bits, ties to even (the
  // addition wraps for small exponents, as the scalar one does).
  const auto odd = hn::And(hn::ShiftRight<13>(x), hn::Set(du, 1U));
  const auto normal = hn::ShiftRight<13>(hn::Add(hn::Add(x, hn::Set(du, REBIAS_ROUND)), odd));
  const auto is_big = hn::RebindMask(du, hn::Not(hn::Lt(xi, hn::Set(di, static_cast<std::int32_t>(F16_OVERFLOW)))));
  const auto is_tiny = hn::RebindMask(du, hn::Lt(xi, hn::Set(di, static_cast<std::int32_t>(F16_MIN_NORMAL))));
  const auto h = hn::Or(hn::IfThenElse(is_big, big, hn::IfThenElse(is_tiny, tiny, normal)), hn::ShiftRight<16>(sign));
  // Every lane holds 0..0xFFFF, so the narrowing is exact.
  return hn::DemoteTo(hn::Rebind<std::uint16_t, DF>(), hn::BitCast(di, h));
}

void RgbToRgbaF16(const float* HWY_RESTRICT rgb, std::uint16_t* HWY_RESTRICT rgba, std::size_t pixels,
                  std::uint16_t alpha) {
  const hn::ScalableTag<float> df;
  const hn::Rebind<std::uint16_t, decltype(df)> d16;
  const auto a = hn::Set(d16, alpha);
  const std::size_t lanes = hn::Lanes(df);
  std::size_t i = 0;
  for (; i + lanes <= pixels; i += lanes) {
    hn::Vec<decltype(df)> r;
    hn::Vec<decltype(df)> g;
    hn::Vec<decltype(df)> b;
    hn::LoadInterleaved3(df, rgb + 3 * i, r, g, b);
    hn::StoreInterleaved4(to_half(df, r), to_half(df, g), to_half(df, b), a, d16, rgba + 4 * i);
  }
  for (; i < pixels; ++i) {
    for (std::size_t c = 0; c < 3; ++c) {
      rgba[4 * i + c] = f32_to_f16(rgb[3 * i + c]);
    }
    rgba[4 * i + 3] = alpha;
  }
}

}  // namespace app_lib::util::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace app_lib::util {

HWY_EXPORT(RgbToRgbaF16);

void rgb_to_rgba_f16(const float* rgb, std::uint16_t* rgba, std::size_t pixels, std::uint16_t alpha) noexcept {
  HWY_DYNAMIC_DISPATCH(RgbToRgbaF16)(rgb, rgba, pixels, alpha);
}

}  // namespace app_lib::util
#endif  // HWY_ONCE
