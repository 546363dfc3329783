// The texture blur: two one-dimensional Gaussian passes. The interior of a
// row runs on vectors, the edges (where taps repeat the edge pixel) one
// float at a time with the same order of operations, so every output equals
// the plain sum of its taps in tap order.

#undef HWY_TARGET_INCLUDE
// Highway's foreach_target.h includes this source again for each enabled SIMD target, so the
// kernels are compiled several times in separate namespaces, while the HWY_ONCE section is
// compiled once. Callers enter through blur_rows and blur_cols_combine, which dispatch to the
// version suited to the running CPU. The row pass writes a horizontally blurred copy into a second
// buffer; the column pass blurs that copy vertically and mixes it with the original pixels in io.
// Vertical taps reach r rows up and down, so those rows must be finished before a column strip
// that reads them starts.
#define HWY_TARGET_INCLUDE "finish_texture.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>

#include "texture_kernels.hpp"
#include "vmath-inl.h"

HWY_BEFORE_NAMESPACE();
namespace film_core::finish::detail::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;
using namespace film_core::vmath::HWY_NAMESPACE;  // NOLINT: kernel-local

namespace {

// Signed, since a tap may lie before the first entry: with n = 5, -2 gives 0 and 6 gives 4. Needs
// n >= 1.
inline std::ptrdiff_t clamp_index(std::ptrdiff_t i, std::ptrdiff_t n) { return i < 0 ? 0 : (i >= n ? n - 1 : i); }

// Pushes o away from its blur and clamps: o = 0.5, blur = 0.4, amount = 0.5 gives 0.55. An amount
// of 0 keeps o, a negative one moves towards the blur. Keep the operation order equal to the
// vector form in BlurColsCombine.
inline float combine(float o, float blur, float amount) {
  const float v = o + (o - blur) * amount;
  return v < 0.0F ? 0.0F : (v > 1.0F ? 1.0F : v);
}

}  // namespace

// in and out point at the whole image, not at the band, and must not overlap, because later taps
// still read pixels to the left. Rows are independent, so disjoint bands can run separately. The
// kernel holds 2r + 1 weights, centre at index r, and is applied without normalising.
void BlurRows(const float* in, float* out, std::size_t width, std::size_t row_begin, std::size_t row_end,
              const std::vector<float>& kernel) {
  const D d;
  const std::size_t lanes = hn::Lanes(d);
  const auto r = static_cast<std::ptrdiff_t>(kernel.size() / 2);
  const auto w = static_cast<std::ptrdiff_t>(width);
  const std::size_t stride = 3 * width;
  for (std::size_t y = row_begin; y < row_end; ++y) {
    const float* src = in + y * stride;
    float* dst = out + y * stride;
    // Clamps the pixel index before adding the channel, so a tap past the edge repeats the same
    // channel.
    auto scalar_px = [&](std::ptrdiff_t x) {
      for (std::ptrdiff_t c = 0; c < 3; ++c) {
        float acc = 0.0F;
        for (std::ptrdiff_t j = -r; j <= r; ++j) {
          acc = acc + kernel[static_cast<std::size_t>(j + r)] * src[3 * clamp_index(x + j, w) + c];
        }
        dst[3 * x + c] = acc;
      }
    };
    // Without an interior every pixel takes the clamped path. The mirrored edge loop below would
    // leave a very narrow row: w = 2, r = 3 would reach pixels 2 and -1.
    if (w <= 2 * r) {
      for (std::ptrdiff_t x = 0; x < w; ++x) {
        scalar_px(x);
      }
      continue;
    }
    for (std::ptrdiff_t x = 0; x < r; ++x) {
      scalar_px(x);
      scalar_px(w - 1 - x);
    }
    // Interior floats [3r, 3(w - r)): every tap is inside the row.
    const std::size_t lo = static_cast<std::size_t>(3 * r);
    // With w = 10 and r = 2 the interior is floats 6 to 23, pixels 2 to 7.
    const std::size_t hi = static_cast<std::size_t>(3 * (w - r));
    std::size_t i = lo;
    // Four outputs at a time: four independent sums, each still in tap order.
    for (; i + 4 * lanes <= hi; i += 4 * lanes) {
      V a0 = hn::Zero(d);
      V a1 = hn::Zero(d);
      V a2 = hn::Zero(d);
      V a3 = hn::Zero(d);
      const float* base = src + static_cast<std::ptrdiff_t>(i);
      for (std::ptrdiff_t j = -r; j <= r; ++j) {
        const V kj = hn::Set(d, kernel[static_cast<std::size_t>(j + r)]);
        // Vectors may start in mid-pixel: an offset of 3 * j floats keeps every lane on its own
        // channel.
        const float* at = base + 3 * j;
        // Separate Mul and Add round twice like the scalar sum; a fused MulAdd could change the
        // last bits.
        a0 = hn::Add(a0, hn::Mul(kj, hn::LoadU(d, at)));
        a1 = hn::Add(a1, hn::Mul(kj, hn::LoadU(d, at + lanes)));
        a2 = hn::Add(a2, hn::Mul(kj, hn::LoadU(d, at + 2 * lanes)));
        a3 = hn::Add(a3, hn::Mul(kj, hn::LoadU(d, at + 3 * lanes)));
      }
      hn::StoreU(a0, d, dst + i);
      hn::StoreU(a1, d, dst + i + lanes);
      hn::StoreU(a2, d, dst + i + 2 * lanes);
      hn::StoreU(a3, d, dst + i + 3 * lanes);
    }
    for (; i + lanes <= hi; i += lanes) {
      V acc = hn::Zero(d);
      for (std::ptrdiff_t j = -r; j <= r; ++j) {
        const V v = hn::LoadU(d, src + static_cast<std::ptrdiff_t>(i) + 3 * j);
        acc = hn::Add(acc, hn::Mul(hn::Set(d, kernel[static_cast<std::size_t>(j + r)]), v));
      }
      hn::StoreU(acc, d, dst + i);
    }
    for (; i < hi; ++i) {
      float acc = 0.0F;
      for (std::ptrdiff_t j = -r; j <= r; ++j) {
        acc = acc + kernel[static_cast<std::size_t>(j + r)] * src[static_cast<std::ptrdiff_t>(i) + 3 * j];
      }
      dst[i] = acc;
    }
  }
}

// col_begin and col_end count floats, not pixels. h must be a separate buffer, while io is updated
// in place; disjoint strips touch different floats of io.
void BlurColsCombine(const float* h, float* io, std::size_t width, std::size_t height, std::size_t col_begin,
                     std::size_t col_end, const std::vector<float>& kernel, float amount) {
  const D d;
  const std::size_t lanes = hn::Lanes(d);
  const auto r = static_cast<std::ptrdiff_t>(kernel.size() / 2);
  const auto rows = static_cast<std::ptrdiff_t>(height);
  const std::size_t stride = 3 * width;
  const V va = hn::Set(d, amount);
  for (std::ptrdiff_t y = 0; y < rows; ++y) {
    float* dst = io + static_cast<std::size_t>(y) * stride;
    std::size_t i = col_begin;
    for (; i + 4 * lanes <= col_end; i += 4 * lanes) {
      V a0 = hn::Zero(d);
      V a1 = hn::Zero(d);
      V a2 = hn::Zero(d);
      V a3 = hn::Zero(d);
      for (std::ptrdiff_t j = -r; j <= r; ++j) {
        // Clamping whole rows serves any height, even one below the radius: y = 0 with r = 2 reads
        // rows 0, 0, 0, 1, 2.
        const float* row = h + static_cast<std::size_t>(clamp_index(y + j, rows)) * stride + i;
        const V kj = hn::Set(d, kernel[static_cast<std::size_t>(j + r)]);
        a0 = hn::Add(a0, hn::Mul(kj, hn::LoadU(d, row)));
        a1 = hn::Add(a1, hn::Mul(kj, hn::LoadU(d, row + lanes)));
        a2 = hn::Add(a2, hn::Mul(kj, hn::LoadU(d, row + 2 * lanes)));
        a3 = hn::Add(a3, hn::Mul(kj, hn::LoadU(d, row + 3 * lanes)));
      }
      const V accs[4] = {a0, a1, a2, a3};
      for (std::size_t q = 0; q < 4; ++q) {
        float* out = dst + i + q * lanes;
        // The original is read just before it is overwritten; no later sum needs it, as the taps
        // come from h.
        const V o = hn::LoadU(d, out);
        hn::StoreU(clamp01(hn::Add(o, hn::Mul(hn::Sub(o, accs[q]), va))), d, out);
      }
    }
    for (; i + lanes <= col_end; i += lanes) {
      V acc = hn::Zero(d);
      for (std::ptrdiff_t j = -r; j <= r; ++j) {
        const float* row = h + static_cast<std::size_t>(clamp_index(y + j, rows)) * stride;
        acc = hn::Add(acc, hn::Mul(hn::Set(d, kernel[static_cast<std::size_t>(j + r)]), hn::LoadU(d, row + i)));
      }
      const V o = hn::LoadU(d, dst + i);
      const V v = hn::Add(o, hn::Mul(hn::Sub(o, acc), va));
      hn::StoreU(clamp01(v), d, dst + i);
    }
    for (; i < col_end; ++i) {
      float acc = 0.0F;
      for (std::ptrdiff_t j = -r; j <= r; ++j) {
        const float* row = h + static_cast<std::size_t>(clamp_index(y + j, rows)) * stride;
        acc = acc + kernel[static_cast<std::size_t>(j + r)] * row[i];
      }
      dst[i] = combine(dst[i], acc, amount);
    }
  }
}

}  // namespace film_core::finish::detail::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace film_core::finish::detail {

// The dispatch tables need every target's kernel declared already, hence their place in the last
// inclusion.
HWY_EXPORT(BlurRows);
HWY_EXPORT(BlurColsCombine);

void blur_rows(const float* in, float* out, std::size_t width, std::size_t row_begin, std::size_t row_end,
               const std::vector<float>& kernel) {
  HWY_DYNAMIC_DISPATCH(BlurRows)(in, out, width, row_begin, row_end, kernel);
}

void blur_cols_combine(const float* h, float* io, std::size_t width, std::size_t height, std::size_t col_begin,
                       std::size_t col_end, const std::vector<float>& kernel, float amount) {
  HWY_DYNAMIC_DISPATCH(BlurColsCombine)(h, io, width, height, col_begin, col_end, kernel, amount);
}

}  // namespace film_core::finish::detail
#endif  // HWY_ONCE
