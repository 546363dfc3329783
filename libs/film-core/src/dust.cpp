// Dust and scratch masks: from the infrared plane, the detector's
// probabilities or the user's stamps, and their healing.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "dust.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <cstddef>
#include <cstdint>

#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace film_core::dust::kernels::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// One row of a 3 x 3 dilation: `down` is the maximum of the three seed rows
// (w bytes of 0 or not), `out` gets 1 where any byte of the 3-wide window
// around it is set, clipped at the row's ends.
void DilateRow(const std::uint8_t* above, const std::uint8_t* row, const std::uint8_t* below, std::uint8_t* down,
               std::uint8_t* out, std::size_t w) {
  const hn::ScalableTag<std::uint8_t> d;
  const std::size_t lanes = hn::Lanes(d);
  std::size_t x = 0;
  for (; x + lanes <= w; x += lanes) {
    hn::StoreU(hn::Or(hn::Or(hn::LoadU(d, above + x), hn::LoadU(d, row + x)), hn::LoadU(d, below + x)), d, down + x);
  }
  for (; x < w; ++x) {
    down[x] = static_cast<std::uint8_t>(above[x] | row[x] | below[x]);
  }
  if (w == 1) {
    out[0] = down[0] != 0 ? 1 : 0;
    return;
  }
  out[0] = (down[0] | down[1]) != 0 ? 1 : 0;
  const auto one = hn::Set(d, 1);
  x = 1;
  for (; x + lanes + 1 <= w; x += lanes) {
    const auto any = hn::Or(hn::Or(hn::LoadU(d, down + x - 1), hn::LoadU(d, down + x)), hn::LoadU(d, down + x + 1));
    hn::StoreU(hn::Min(any, one), d, out + x);
  }
  for (; x + 1 < w; ++x) {
    out[x] = (down[x - 1] | down[x] | down[x + 1]) != 0 ? 1 : 0;
  }
  out[w - 1] = (down[w - 2] | down[w - 1]) != 0 ? 1 : 0;
}

// acc[i] |= row[i] over n bytes.
void OrRow(std::uint8_t* acc, const std::uint8_t* row, std::size_t n) {
  const hn::ScalableTag<std::uint8_t> d;
  const std::size_t lanes = hn::Lanes(d);
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    hn::StoreU(hn::Or(hn::LoadU(d, acc + i), hn::LoadU(d, row + i)), d, acc + i);
  }
  for (; i < n; ++i) {
    acc[i] = static_cast<std::uint8_t>(acc[i] | row[i]);
  }
}

// Whether any of n bytes is not 0.
bool AnySet(const std::uint8_t* p, std::size_t n) {
  const hn::ScalableTag<std::uint8_t> d;
  const std::size_t lanes = hn::Lanes(d);
  std::size_t i = 0;
  // Four vectors a step, so that the test is taken once per step.
  for (; i + 4 * lanes <= n; i += 4 * lanes) {
    const auto a = hn::Or(hn::LoadU(d, p + i), hn::LoadU(d, p + i + lanes));
    const auto b = hn::Or(hn::LoadU(d, p + i + 2 * lanes), hn::LoadU(d, p + i + 3 * lanes));
    if (!hn::AllTrue(d, hn::Eq(hn::Or(a, b), hn::Zero(d)))) {
      return true;
    }
  }
  for (; i < n; ++i) {
    if (p[i] != 0) {
      return true;
    }
  }
  return false;
}

}  // namespace film_core::dust::kernels::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include "film_core/dust.hpp"

#include <algorithm>
#include <bit>
#include <span>
#include <utility>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <vector>

#include "film_core/numeric.hpp"
#include "film_core/parallel.hpp"
#include "film_core/telea.hpp"
#include "grid.hpp"
#include "order.hpp"

namespace film_core::dust {

namespace kernels {
HWY_EXPORT(DilateRow);
HWY_EXPORT(AnySet);
HWY_EXPORT(OrRow);
}  // namespace kernels

namespace {

using numeric::sat_cast;

bool any_set(const std::uint8_t* p, std::size_t n) { return HWY_DYNAMIC_DISPATCH(kernels::AnySet)(p, n); }

Mask full_frame(std::vector<std::uint8_t> data, std::size_t w, std::size_t h) {
  return Mask{std::move(data), 0, 0, w, h};
}

// Every set pixel sets its 3x3 neighbourhood, clipped at the edges: each
// output pixel is set when any pixel of its own 3x3 neighbourhood is, which
// lets rows be made in parallel. `seed_row(y, out)` writes row y of the seed
// (w bytes, 0 or not) and answers whether it may hold a set byte (false only
// when it holds none): each range of rows makes the seed rows it reads (its
// own and one beyond each edge) into a small buffer of its own, so no
// full-size seed is ever held, and an output row whose three seed rows hold
// nothing keeps the zeros it starts with.
template <class SeedRow>
std::vector<std::uint8_t> dilate3_of(std::size_t w, std::size_t h, SeedRow&& seed_row) {
  // A full frame's mask: its pages are faulted in on several threads.
  std::vector<std::uint8_t> out = parallel::new_buffer<std::uint8_t>(w * h, 0);
  // A 3 x 3 maximum is a maximum down the three rows, then across three
  // columns, each a vector loop.
  const auto dilate_row = HWY_DYNAMIC_DISPATCH(kernels::DilateRow);
  parallel::for_rows(h, w, [&](std::size_t r0, std::size_t r1) {
    const std::size_t lo = r0 > 0 ? r0 - 1 : 0;
    const std::size_t hi = std::min(h - 1, r1);
    std::vector<std::uint8_t> seed((hi - lo + 1) * w);
    std::vector<char> holds(hi - lo + 1);
    for (std::size_t y = lo; y <= hi; ++y) {
      holds[y - lo] = seed_row(y, seed.data() + (y - lo) * w) ? 1 : 0;
    }
    std::vector<std::uint8_t> down(w);
    for (std::size_t y = r0; y < r1; ++y) {
      const std::size_t ya = (y > 0 ? y - 1 : 0) - lo;
      const std::size_t yr = y - lo;
      const std::size_t yb = std::min(h - 1, y + 1) - lo;
      if (holds[ya] == 0 && holds[yr] == 0 && holds[yb] == 0) {
        continue;
      }
      dilate_row(seed.data() + ya * w, seed.data() + yr * w, seed.data() + yb * w, down.data(), out.data() + y * w, w);
    }
  });
  return out;
}

std::vector<std::uint8_t> dilate3(const std::vector<std::uint8_t>& seed, std::size_t w, std::size_t h) {
  return dilate3_of(w, h, [&](std::size_t y, std::uint8_t* row) {
    std::copy_n(seed.data() + y * w, w, row);
    return true;
  });
}

// The value of rank k (0 = smallest) among the samples above 0, and how many
// there are; exactly what sorting them would give. Positive floats order as
// their bit patterns, so two counting passes over 16 bits each find it: the
// upper half first, then the lower half within the upper half's bin.
constexpr std::size_t RANK_PARTS = 16;
constexpr std::size_t BINS = 65536;

struct PositiveRank {
  std::size_t count = 0;
  float value = 0.0F;
};

std::vector<std::uint64_t> bit_histogram(std::span<const float> v, bool upper, std::uint32_t upper_bin) {
  // Parts of at most 2^31 samples count in 32 bits without overflow, which
  // halves the tables each part clears and the merge reads.
  const std::size_t part_count = std::max(RANK_PARTS, (v.size() >> 31) + 1);
  std::vector<std::vector<std::uint32_t>> parts(part_count);
  const std::size_t step = (v.size() + part_count - 1) / part_count;
  parallel::run_chunks(part_count, [&](std::size_t c) {
    std::vector<std::uint32_t> hist(BINS, 0);
    const std::size_t b = std::min(v.size(), c * step);
    const std::size_t e = std::min(v.size(), b + step);
    for (std::size_t i = b; i < e; ++i) {
      if (!(v[i] > 0.0F)) {
        continue;
      }
      const auto bits = std::bit_cast<std::uint32_t>(v[i]);
      if (upper) {
        ++hist[bits >> 16];
      } else if ((bits >> 16) == upper_bin) {
        ++hist[bits & 0xFFFFU];
      }
    }
    parts[c] = std::move(hist);
  });
  std::vector<std::uint64_t> total(BINS, 0);
  for (const auto& part : parts) {
    for (std::size_t i = 0; i < BINS; ++i) {
      total[i] += part[i];
    }
  }
  return total;
}

// The bin holding rank k of a histogram, and the rank within that bin.
std::pair<std::uint32_t, std::uint64_t> bin_of_rank(const std::vector<std::uint64_t>& hist, std::uint64_t k) {
  for (std::size_t i = 0; i < hist.size(); ++i) {
    if (k < hist[i]) {
      return {static_cast<std::uint32_t>(i), k};
    }
    k -= hist[i];
  }
  return {static_cast<std::uint32_t>(hist.size() - 1), 0};
}

PositiveRank positive_rank(std::span<const float> v, float q) {
  const auto upper = bit_histogram(v, true, 0);
  std::uint64_t n = 0;
  for (const auto c : upper) {
    n += c;
  }
  if (n == 0) {
    return {};
  }
  const std::size_t k = detail::floor_rank(q, static_cast<std::size_t>(n));
  const auto [hi, rest] = bin_of_rank(upper, k);
  const auto lower = bit_histogram(v, false, hi);
  const auto [lo, unused] = bin_of_rank(lower, rest);
  (void)unused;
  return {static_cast<std::size_t>(n), std::bit_cast<float>((hi << 16) | lo)};
}

float clamp_sensitivity(float s) { return std::clamp(s, 0.0F, 100.0F); }

}  // namespace

bool Mask::any() const { return any_set(data.data(), data.size()); }

Mask ir_defect_mask(std::size_t width, std::size_t height, std::span<const float> ir, float sensitivity) {
  if (width == 0 || height == 0 || !detail::grid_matches(ir.size(), width, height)) {
    return {};
  }
  // Values of 0 or below are no reading at all: neither reference nor defect.
  const PositiveRank rank = positive_rank(ir, 0.95F);
  if (rank.count == 0) {
    return {};
  }
  const float p95 = rank.value;
  const float s = clamp_sensitivity(sensitivity);
  const float threshold = (s / 100.0F * 0.45F + 0.5F) * p95;
  return full_frame(dilate3_of(width, height,
                               [&](std::size_t y, std::uint8_t* row) {
                                 const float* v = ir.data() + y * width;
                                 for (std::size_t x = 0; x < width; ++x) {
                                   row[x] = (v[x] > 0.0F && v[x] < threshold) ? 1 : 0;
                                 }
                                 return true;
                               }),
                    width, height);
}

namespace {

// Pixels to a segment of a row in the least-value record below.
constexpr std::size_t SEGMENT = 256;

// The least positive value of each segment of each row (+inf where it holds
// none): a segment whose least value is at the threshold or above holds no
// defect, so its codes need not be read again.
struct SegmentLeast {
  std::size_t per_row = 0;
  std::vector<float> least;
};

// The positive value of rank k among the plane's values, from a count of
// its codes: the values ordered once, the counts walked in that order. The
// same pass over the codes fills `seg`.
template <class T>
PositiveRank coded_rank(std::size_t w, std::size_t h, const T* codes, const CodedPlane& plane, float q,
                        SegmentLeast& seg) {
  constexpr std::size_t bins = std::size_t{1} << (8 * sizeof(T));
  // The value of each code where it is a reading (above 0), else +inf.
  constexpr float none = std::numeric_limits<float>::infinity();
  std::vector<float> positive_value(bins);
  for (std::size_t c = 0; c < bins; ++c) {
    const float v = plane.values[c];
    positive_value[c] = v > 0.0F ? v : none;
  }
  seg.per_row = (w + SEGMENT - 1) / SEGMENT;
  seg.least.assign(h * seg.per_row, none);
  // Parts of at most 2^31 pixels count in 32 bits, which halves the tables
  // each part keeps in cache beside the value table.
  const std::size_t part_count = std::min(h, std::max(RANK_PARTS, ((w * h) >> 31) + 1));
  std::vector<std::vector<std::uint32_t>> parts(part_count);
  const std::size_t step = (h + part_count - 1) / part_count;
  parallel::run_chunks(part_count, [&](std::size_t c) {
    std::vector<std::uint32_t> hist(bins, 0);
    const std::size_t b = std::min(h, c * step);
    const std::size_t e = std::min(h, b + step);
    for (std::size_t y = b; y < e; ++y) {
      const T* row = codes + y * plane.row_stride;
      float* least = seg.least.data() + y * seg.per_row;
      for (std::size_t s = 0; s < seg.per_row; ++s) {
        const std::size_t x1 = std::min(w, (s + 1) * SEGMENT);
        float m = none;
        for (std::size_t x = s * SEGMENT; x < x1; ++x) {
          const T code = row[x * plane.pixel_stride];
          ++hist[code];
          m = std::min(m, positive_value[code]);
        }
        least[s] = m;
      }
    }
    parts[c] = std::move(hist);
  });
  std::vector<std::uint64_t> total(bins, 0);
  for (const auto& part : parts) {
    for (std::size_t i = 0; i < bins; ++i) {
      total[i] += part[i];
    }
  }
  std::vector<std::uint32_t> positive;
  std::uint64_t n = 0;
  for (std::size_t c = 0; c < bins; ++c) {
    if (total[c] != 0 && plane.values[c] > 0.0F) {
      positive.push_back(static_cast<std::uint32_t>(c));
      n += total[c];
    }
  }
  if (n == 0) {
    return {};
  }
  // The codes in the order of their values. A plane decoded through a rising
  // curve has them in that order already (equal values may go in any order:
  // they give the same value at any rank among them), which saves the sort.
  const auto by_value = [&](std::uint32_t a, std::uint32_t b) { return plane.values[a] < plane.values[b]; };
  if (!std::is_sorted(positive.begin(), positive.end(), by_value)) {
    std::sort(positive.begin(), positive.end(), by_value);
  }
  std::uint64_t k = detail::floor_rank(q, static_cast<std::size_t>(n));
  for (const std::uint32_t c : positive) {
    if (k < total[c]) {
      return {static_cast<std::size_t>(n), plane.values[c]};
    }
    k -= total[c];
  }
  return {static_cast<std::size_t>(n), plane.values[positive.back()]};
}

// The whole frame's mask, or with `reach`, the rows of it from `reach`
// above its first set row to as far below its last (the empty mask when
// none is set), which hold every set byte.
template <class T>
Mask coded_defect_mask(std::size_t w, std::size_t h, const CodedPlane& plane, float sensitivity,
                       std::optional<std::size_t> reach) {
  const T* codes = static_cast<const T*>(plane.codes);
  SegmentLeast seg;
  const PositiveRank rank = coded_rank(w, h, codes, plane, 0.95F, seg);
  if (rank.count == 0) {
    return {};
  }
  const float s = clamp_sensitivity(sensitivity);
  const float threshold = (s / 100.0F * 0.45F + 0.5F) * rank.value;
  // Whether each code is a defect, decided once rather than at every pixel.
  constexpr std::size_t bins = std::size_t{1} << (8 * sizeof(T));
  std::vector<std::uint8_t> defect(bins);
  for (std::size_t c = 0; c < bins; ++c) {
    const float v = plane.values[c];
    defect[c] = (v > 0.0F && v < threshold) ? 1 : 0;
  }
  // The rows to make: a row of the seed holds a defect exactly when one of
  // its segments' least positive value is below the threshold, and each
  // grows by one row up and down.
  std::size_t y0 = 0;
  std::size_t y1 = h;
  if (reach) {
    const auto seeds = [&](std::size_t y) {
      const float* least = seg.least.data() + y * seg.per_row;
      return std::any_of(least, least + seg.per_row, [&](float v) { return v < threshold; });
    };
    std::size_t first = 0;
    while (first < h && !seeds(first)) {
      ++first;
    }
    if (first == h) {
      return {};
    }
    std::size_t last = h - 1;
    while (!seeds(last)) {
      --last;
    }
    const std::size_t grow = *reach + 1;
    y0 = first > grow ? first - grow : 0;
    y1 = std::min(h, last + 1 + grow);
  }
  // Beyond [y0, y1) every seed row is clear, so that clipping the dilation
  // at those rows, as at the frame's edges, makes the same rows.
  Mask out = full_frame(dilate3_of(w, y1 - y0,
                               [&](std::size_t local, std::uint8_t* row) {
                                 const std::size_t y = y0 + local;
                                 const T* in = codes + y * plane.row_stride;
                                 const float* least = seg.least.data() + y * seg.per_row;
                                 bool holds = false;
                                 for (std::size_t sg = 0; sg < seg.per_row; ++sg) {
                                   const std::size_t x0 = sg * SEGMENT;
                                   const std::size_t x1 = std::min(w, x0 + SEGMENT);
                                   // A NaN threshold flags nothing, and reads the codes to find so.
                                   if (least[sg] >= threshold) {
                                     std::fill(row + x0, row + x1, std::uint8_t{0});
                                     continue;
                                   }
                                   holds = true;
                                   for (std::size_t x = x0; x < x1; ++x) {
                                     row[x] = defect[in[x * plane.pixel_stride]];
                                   }
                                 }
                                 return holds;
                               }),
                        w, y1 - y0);
  out.y0 = y0;
  return out;
}

// The mask of a plane of codes of either width, whole or, with `reach`,
// only its rows the healing reaches; none for an empty frame or a plane
// without a value for every code.
Mask coded_mask(std::size_t width, std::size_t height, const CodedPlane& plane, float sensitivity,
                std::optional<std::size_t> reach) {
  const std::size_t bins = plane.sixteen ? 65536 : 256;
  if (width == 0 || height == 0 || plane.codes == nullptr || plane.values.size() < bins) {
    return {};
  }
  return plane.sixteen ? coded_defect_mask<std::uint16_t>(width, height, plane, sensitivity, reach)
                       : coded_defect_mask<std::uint8_t>(width, height, plane, sensitivity, reach);
}

}  // namespace

Mask coded_ir_defect_mask(std::size_t width, std::size_t height, const CodedPlane& plane, float sensitivity) {
  return coded_mask(width, height, plane, sensitivity, std::nullopt);
}

Mask coded_ir_heal_mask(std::size_t width, std::size_t height, const CodedPlane& plane, float sensitivity,
                        unsigned radius) {
  return coded_mask(width, height, plane, sensitivity, inpaint_reach(radius));
}

Mask prob_defect_mask(std::size_t width, std::size_t height, std::span<const float> prob, std::size_t max_area,
                      float sensitivity) {
  if (width == 0 || height == 0 || !detail::grid_matches(prob.size(), width, height)) {
    return {};
  }
  const float s = clamp_sensitivity(sensitivity);
  const float threshold = 0.85F - 0.6F * s / 100.0F;
  const std::size_t n = prob.size();
  std::vector<std::uint8_t> seed(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    seed[i] = prob[i] >= threshold ? 1 : 0;
  }

  // 4-connected components; the large ones are not dust.
  std::vector<std::uint8_t> seen(n, 0);
  std::vector<std::size_t> stack;
  std::vector<std::size_t> component;
  for (std::size_t start = 0; start < n; ++start) {
    if (seed[start] == 0 || seen[start] != 0) {
      continue;
    }
    component.clear();
    seen[start] = 1;
    stack.push_back(start);
    while (!stack.empty()) {
      const std::size_t i = stack.back();
      stack.pop_back();
      component.push_back(i);
      detail::for_each_neighbour4(i, width, height, [&](std::size_t j) {
        if (seed[j] != 0 && seen[j] == 0) {
          seen[j] = 1;
          stack.push_back(j);
        }
      });
    }
    if (component.size() > max_area) {
      for (std::size_t i : component) {
        seed[i] = 0;
      }
    }
  }
  return full_frame(dilate3(seed, width, height), width, height);
}

Mask rasterize(std::size_t width, std::size_t height, std::span<const Stamp> stamps, std::size_t pad, float extra) {
  if (stamps.empty() || width == 0 || height == 0) {
    return {};
  }
  constexpr float inf = std::numeric_limits<float>::infinity();
  float min_x = inf;
  float max_x = -inf;
  float min_y = inf;
  float max_y = -inf;
  for (const Stamp& st : stamps) {
    const float r = st.r + extra;
    min_x = numeric::min_ignoring_nan(min_x, st.x - r);
    max_x = numeric::max_ignoring_nan(max_x, st.x + r);
    min_y = numeric::min_ignoring_nan(min_y, st.y - r);
    max_y = numeric::max_ignoring_nan(max_y, st.y + r);
  }
  if (max_x < 0.0F || max_y < 0.0F || min_x >= static_cast<float>(width) || min_y >= static_cast<float>(height)) {
    return {};
  }
  // Signed arithmetic with saturation: coordinates and the pad come from outside.
  const auto p = static_cast<std::int64_t>(std::min<std::size_t>(pad, std::size_t{1} << 40));
  auto lo_edge = [&](float v) {
    const std::int64_t f = sat_cast<std::int64_t>(std::floor(v));
    return std::max<std::int64_t>(0, f < std::numeric_limits<std::int64_t>::min() + p ? 0 : f - p);
  };
  auto hi_edge = [&](float v, std::size_t size) {
    const std::int64_t c = sat_cast<std::int64_t>(std::ceil(v));
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    const std::int64_t top = c > most - p - 1 ? most : c + p + 1;
    return std::min<std::int64_t>(static_cast<std::int64_t>(size), std::max<std::int64_t>(0, top));
  };
  const std::int64_t x0 = lo_edge(min_x);
  const std::int64_t y0 = lo_edge(min_y);
  const std::int64_t x1 = hi_edge(max_x, width);
  const std::int64_t y1 = hi_edge(max_y, height);
  if (x1 <= x0 || y1 <= y0) {
    return {};
  }
  Mask m;
  m.x0 = static_cast<std::size_t>(x0);
  m.y0 = static_cast<std::size_t>(y0);
  m.w = static_cast<std::size_t>(x1 - x0);
  m.h = static_cast<std::size_t>(y1 - y0);
  m.data.assign(m.w * m.h, 0);
  for (std::size_t j = 0; j < m.h; ++j) {
    const float cy = static_cast<float>(m.y0 + j) + 0.5F;
    for (std::size_t i = 0; i < m.w; ++i) {
      const float cx = static_cast<float>(m.x0 + i) + 0.5F;
      for (const Stamp& st : stamps) {
        const float r = st.r + extra;
        const float dx = cx - st.x;
        const float dy = cy - st.y;
        if (dx * dx + dy * dy <= r * r) {
          m.data[j * m.w + i] = 1;
          break;
        }
      }
    }
  }
  return m;
}

namespace {

// The runs of the mask's rows holding set bytes, each as its first and last
// set row: a set row at most `apart` rows below the run's last set row joins
// the run.
std::vector<std::pair<std::size_t, std::size_t>> set_row_runs(const Mask& mask, std::size_t apart) {
  std::vector<char> row_set(mask.h);
  parallel::for_rows(mask.h, mask.w, [&](std::size_t j0, std::size_t j1) {
    for (std::size_t j = j0; j < j1; ++j) {
      row_set[j] = any_set(mask.data.data() + j * mask.w, mask.w) ? 1 : 0;
    }
  });
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  for (std::size_t j = 0; j < mask.h;) {
    if (row_set[j] == 0) {
      ++j;
      continue;
    }
    const std::size_t first = j;
    std::size_t last = j;
    for (std::size_t k = j + 1; k < mask.h && k - last <= apart; ++k) {
      if (row_set[k] != 0) {
        last = k;
      }
    }
    runs.emplace_back(first, last);
    j = last + 1;
  }
  return runs;
}

bool mask_fits(std::size_t pixels, std::size_t width, std::size_t height, const Mask& mask) {
  return detail::grid_matches(pixels, width, height) && detail::grid_matches(mask.data.size(), mask.w, mask.h) &&
         mask.x0 <= width && mask.w <= width - mask.x0 && mask.y0 <= height && mask.h <= height - mask.y0;
}

}  // namespace

std::vector<RowRange> inpaint_rows(const Mask& mask, unsigned radius) {
  if (mask.empty() || !detail::grid_matches(mask.data.size(), mask.w, mask.h)) {
    return {};
  }
  const std::size_t reach = inpaint_reach(radius);
  std::vector<RowRange> ranges;
  for (const auto& [first, last] : set_row_runs(mask, 2 * reach + 1)) {
    ranges.push_back({mask.y0 + (first > reach ? first - reach : 0), mask.y0 + std::min(mask.h, last + 1 + reach)});
  }
  return ranges;
}

void inpaint_masked(image::Image& img, const Mask& mask, unsigned radius) {
  inpaint_masked(std::span<image::Rgb>(img.pixels), img.width, img.height, mask, radius);
}

void inpaint_masked(std::span<image::Rgb> pixels, std::size_t width, std::size_t height, const Mask& mask,
                    unsigned radius) {
  if (mask.empty()) {
    return;
  }
  // Only a mask that lies inside the image and holds one byte per pixel of its
  // rectangle can be applied; the builders above always make such masks.
  if (!mask_fits(pixels.size(), width, height, mask)) {
    return;
  }
  // Only the set bytes and what lies within reach of them take part: the
  // disc of `radius` around each, the neighbours of its rim for the
  // gradients, and one pixel more. Work on boxes around them alone, so that
  // a full-frame mask with a few specks costs the specks, not the frame; the
  // filling order (arrival time, then row, then column) is the same in a box
  // as in the whole rectangle. Set bytes further apart than twice that reach
  // (and one more) never read what the others fill, so groups that far
  // apart heal in boxes of their own, which share no pixel, side by side.
  const std::size_t reach = inpaint_reach(radius);
  const std::size_t apart = 2 * reach + 1;
  struct Box {
    std::size_t x0, y0, x1, y1;  // the set bytes' rows and columns, end excluded
  };
  std::vector<Box> boxes;
  std::vector<std::uint8_t> cols(mask.w);
  for (const auto& [first, last] : set_row_runs(mask, apart)) {
    std::fill(cols.begin(), cols.end(), std::uint8_t{0});
    for (std::size_t r = first; r <= last; ++r) {
      HWY_DYNAMIC_DISPATCH(kernels::OrRow)(cols.data(), mask.data.data() + r * mask.w, mask.w);
    }
    // The same for the columns holding set bytes in those rows.
    for (std::size_t i = 0; i < mask.w;) {
      if (cols[i] == 0) {
        ++i;
        continue;
      }
      std::size_t end = i;
      for (std::size_t c = i + 1; c < mask.w && c - end <= apart; ++c) {
        if (cols[c] != 0) {
          end = c;
        }
      }
      boxes.push_back({i, first, end + 1, last + 1});
      i = end + 1;
    }
  }
  auto heal = [&](std::size_t n) {
    const Box& box = boxes[n];
    const std::size_t bx0 = box.x0 > reach ? box.x0 - reach : 0;
    const std::size_t by0 = box.y0 > reach ? box.y0 - reach : 0;
    const std::size_t bx1 = std::min(mask.w, box.x1 + reach);
    const std::size_t by1 = std::min(mask.h, box.y1 + reach);
    const std::size_t bw = bx1 - bx0;
    const std::size_t bh = by1 - by0;
    std::vector<image::Rgb> buf(bw * bh);
    std::vector<std::uint8_t> bmask(bw * bh);
    for (std::size_t j = 0; j < bh; ++j) {
      const auto* src = pixels.data() + (mask.y0 + by0 + j) * width + mask.x0 + bx0;
      std::copy(src, src + bw, buf.begin() + static_cast<std::ptrdiff_t>(j * bw));
      const auto* m = mask.data.data() + (by0 + j) * mask.w + bx0;
      std::copy(m, m + bw, bmask.begin() + static_cast<std::ptrdiff_t>(j * bw));
    }
    if (!telea::inpaint(buf, bmask, bw, bh, radius)) {
      return;
    }
    for (std::size_t j = 0; j < bh; ++j) {
      for (std::size_t i = 0; i < bw; ++i) {
        if (bmask[j * bw + i] != 0) {
          pixels[(mask.y0 + by0 + j) * width + mask.x0 + bx0 + i] = buf[j * bw + i];
        }
      }
    }
  };
  if (boxes.size() == 1) {
    heal(0);
  } else if (!boxes.empty()) {
    parallel::run_chunks(boxes.size(), heal);
  }
}

void apply_ir(image::Image& img, std::span<const float> ir, float sensitivity) {
  if (ir.size() != img.pixels.size()) {
    return;
  }
  const Mask mask = ir_defect_mask(img.width, img.height, ir, sensitivity);
  if (mask.any()) {
    inpaint_masked(img, mask, 3);
  }
}

}  // namespace film_core::dust
#endif  // HWY_ONCE
