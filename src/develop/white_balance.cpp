/*
 * Measures how far near-neutral pixels lean to magenta or green, and turns that measure or a
 * picked colour into a white balance. The tint search calls the caller's renderer once per
 * candidate and feeds each result to the cast measure, so its cost is counted in renders. The gray
 * point path renders nothing: it undoes the record's current balance on one colour and solves for
 * a new one.
 */
#include "develop/white_balance.hpp"

#include <algorithm>
#include <cmath>

#include "film_core/numeric.hpp"
#include "film_core/wb.hpp"
#include "record/record.hpp"

namespace app_lib::develop {

namespace {

namespace j = record;
using Rgb = std::array<float, 3>;

/// Neutral pixels: channel spread below this, mean in [NEUTRAL_LO, NEUTRAL_HI).
constexpr float NEUTRAL_SPREAD = 0.15F;
constexpr float NEUTRAL_LO = 0.3F;
constexpr float NEUTRAL_HI = 0.92F;
/// The tint search: its half range, steps, share of the step taken, and the
/// measures below which nothing is changed.
constexpr float TINT_REACH = 40.0F;
constexpr int TINT_BISECTIONS = 12;
constexpr float TINT_DAMPING = 0.8F;
constexpr double MIN_NEUTRAL_FRACTION = 0.03;
constexpr double MIN_CAST = 0.005;
constexpr float TINT_LIMIT = film_core::wb::TINT_SCALE;
constexpr float PICK_FLOOR = 1e-5F;

constexpr auto as_shot_table =
    j::record<AsShotWb>("AsShotWb", j::required("temp", &AsShotWb::temp), j::required("tint", &AsShotWb::tint),
                        j::required("gains", &AsShotWb::gains));

}  // namespace

APP_LIB_JSON_DEFINE(AsShotWb, as_shot_table)

NeutralCast neutral_cast(const Image& finished) {
  double sum = 0.0;
  std::size_t neutral = 0;
  for (const auto& p : finished.pixels) {
    const float mx = std::max({p[0], p[1], p[2]});
    const float mn = std::min({p[0], p[1], p[2]});
    const float m = (p[0] + p[1] + p[2]) / 3.0F;
    if (mx - mn < NEUTRAL_SPREAD && m >= NEUTRAL_LO && m < NEUTRAL_HI) {
      sum += static_cast<double>((p[0] + p[2]) * 0.5F - p[1]);
      ++neutral;
    }
  }
  // Also catches an image with no pixels, so both divisors below are nonzero.
  if (neutral == 0) {
    return {};
  }
  return {sum / static_cast<double>(neutral),
          static_cast<double>(neutral) / static_cast<double>(finished.pixels.size())};
}

float refine_tint_on_neutrals(const develop::InvertParams& params, const TintRenderer& render) {
  const float t0 = params.tint;
  auto measure = [&](float t) {
    develop::InvertParams candidate = params;
    candidate.tint = t;
    return neutral_cast(render(candidate));
  };
  const NeutralCast start = measure(t0);
  // Too few neutrals, or a cast already small, costs one render and leaves the tint as it was.
  if (start.fraction < MIN_NEUTRAL_FRACTION || std::fabs(start.cast) < MIN_CAST) {
    return t0;
  }
  float root = 0.0F;
  // If even the low end is still magenta, or the high end still green, the zero lies out of reach
  // and that end stands in for it.
  if (measure(t0 - TINT_REACH).cast > 0.0) {
    root = t0 - TINT_REACH;
  } else if (measure(t0 + TINT_REACH).cast < 0.0) {
    root = t0 + TINT_REACH;
  } else {
    // Magenta (positive cast) grows with the tint: keep the root between a
    // magenta and a green candidate.
    float pos = t0 + TINT_REACH;
    float neg = t0 - TINT_REACH;
    // Twelve halvings shrink the 80-wide bracket to about 0.02. A cast of exactly zero, which a
    // render without neutrals also gives, moves the lower end up.
    for (int i = 0; i < TINT_BISECTIONS; ++i) {
      const float mid = (pos + neg) * 0.5F;
      if (measure(mid).cast > 0.0) {
        pos = mid;
      } else {
        neg = mid;
      }
    }
    root = (pos + neg) * 0.5F;
  }
  // With t0 = 10 and root = -20 the result is 10 - 30 * 0.8 = -14.
  return std::clamp(t0 + (root - t0) * TINT_DAMPING, -TINT_LIMIT, TINT_LIMIT);
}

AsShotWb gray_point_wb(const develop::InvertParams& params, const Rgb& rgb) {
  using film_core::numeric::max_ignoring_nan;
  const Rgb g = film_core::wb::wb_from_kelvin(params.temp, params.tint / film_core::wb::TINT_SCALE);
  Rgb lin{};
  for (std::size_t c = 0; c < 3; ++c) {
    const float picked = max_ignoring_nan(rgb[c], PICK_FLOOR);
    const float v = params.mode == "d" ? picked : std::pow(picked, 2.2F);
    // Dividing by the current gains takes the record's balance back out, so the new one replaces
    // it instead of adding to it.
    lin[c] = v / max_ignoring_nan(g[c], PICK_FLOOR);
  }
  const float mean = (lin[0] + lin[1] + lin[2]) / 3.0F;
  Rgb gains{};
  for (std::size_t c = 0; c < 3; ++c) {
    // Floored again because the 2.2 power takes a channel at the floor down to about 1e-11. For
    // lin (0.2, 0.4, 0.6) the mean is 0.4 and the gains are 2, 1 and 0.67.
    gains[c] = mean / max_ignoring_nan(lin[c], PICK_FLOOR);
  }
  const auto cct = film_core::wb::gains_to_cct(gains);
  const float tint = cct.tint * film_core::wb::TINT_SCALE;
  // The gains are recomputed from the kelvin and tint returned, so the three fields describe the
  // same balance.
  return {cct.kelvin, tint, film_core::wb::wb_from_kelvin(cct.kelvin, tint / film_core::wb::TINT_SCALE)};
}

}  // namespace app_lib::develop
