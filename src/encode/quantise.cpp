// The float to integer sample conversions of the encoders as a vector
// kernel: clamp to 0..1 (NaN to 0), scale, round halves away from zero.
// Bit for bit the same as the scalar rule on every instruction set.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "encode/quantise.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>

#include "encode/quantise.hpp"

HWY_BEFORE_NAMESPACE();
namespace app_lib::encode::detail::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Rounded, clamped samples as 32-bit integers. For x = c * scale in
// 0..scale, round half away from zero is trunc(x) plus one when the
// fraction (exact in single precision) is at least a half.
template <class DF>
HWY_INLINE hn::Vec<hn::RebindToSigned<DF>> rounded(DF df, hn::Vec<DF> v, hn::Vec<DF> scale) {
  const auto zero = hn::Zero(df);
  const auto one = hn::Set(df, 1.0F);
  // v > 0 is false for NaN, which therefore becomes 0.
  const auto c = hn::Min(hn::IfThenElse(hn::Gt(v, zero), v, zero), one);
  const auto x = hn::Mul(c, scale);
  const auto t = hn::Trunc(x);
  const auto up = hn::Ge(hn::Sub(x, t), hn::Set(df, 0.5F));
  return hn::ConvertTo(hn::RebindToSigned<DF>(), hn::Add(t, hn::IfThenElseZero(up, one)));
}

// The same rule for one sample.
HWY_INLINE float rounded_one(float v, float scale) {
  const float c = v > 0.0F ? (v < 1.0F ? v : 1.0F) : 0.0F;
  const float x = c * scale;
  const auto t = static_cast<float>(static_cast<std::int32_t>(x));
  return x - t >= 0.5F ? t + 1.0F : t;
}

void QuantiseU8(const float* HWY_RESTRICT in, std::uint8_t* HWY_RESTRICT out, std::size_t n, float scale) {
  const hn::ScalableTag<float> df;
  const hn::Rebind<std::uint8_t, decltype(df)> d8;
  const auto s = hn::Set(df, scale);
  const std::size_t lanes = hn::Lanes(df);
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    hn::StoreU(hn::DemoteTo(d8, rounded(df, hn::LoadU(df, in + i), s)), d8, out + i);
  }
  for (; i < n; ++i) {
    out[i] = static_cast<std::uint8_t>(rounded_one(in[i], scale));
  }
}

void QuantiseU16(const float* HWY_RESTRICT in, std::uint16_t* HWY_RESTRICT out, std::size_t n, float scale) {
  const hn::ScalableTag<float> df;
  const hn::Rebind<std::uint16_t, decltype(df)> d16;
  const auto s = hn::Set(df, scale);
  const std::size_t lanes = hn::Lanes(df);
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    hn::StoreU(hn::DemoteTo(d16, rounded(df, hn::LoadU(df, in + i), s)), d16, out + i);
  }
  for (; i < n; ++i) {
    out[i] = static_cast<std::uint16_t>(rounded_one(in[i], scale));
  }
}

}  // namespace app_lib::encode::detail::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace app_lib::encode::detail {

HWY_EXPORT(QuantiseU8);
HWY_EXPORT(QuantiseU16);

void quantise_u8(const float* in, std::uint8_t* out, std::size_t n, float scale) {
  HWY_DYNAMIC_DISPATCH(QuantiseU8)(in, out, n, scale);
}

void quantise_u16(const float* in, std::uint16_t* out, std::size_t n, float scale) {
  HWY_DYNAMIC_DISPATCH(QuantiseU16)(in, out, n, scale);
}

}  // namespace app_lib::encode::detail
#endif  // HWY_ONCE
