/*
 * Finds the print exposure at which a test render reaches a target brightness, and picks the
 * pixels that count while measuring. auto_brightness_value hands a BrightnessMeasure to search,
 * which calls it with trial EVs, and a call inverts and finishes the whole image again. The
 * inversion comes from the image's own record, but the finish comes from the default record, so
 * contrast or curve edits do not shift the metered exposure. A mask is matched to pixels by index,
 * so it has to belong to the very image being measured, which is why meter_mask returns its mask
 * together with the reduced copy.
 */
#include "develop/metering.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "develop/render_settings.hpp"
#include "film_core/calibrate.hpp"
#include "film_core/finish.hpp"
#include "film_core/numeric.hpp"
#include "film_core/parallel.hpp"
#include "film_core/wb.hpp"

namespace app_lib::develop {

namespace {

using film_core::image::Image;

constexpr float SEARCH_LO = -5.0F;
constexpr float SEARCH_HI = 5.0F;
// Fourteen halvings shrink the 10 EV span to about 0.0006 EV, finer than the 0.01 steps the result
// is rounded to.
constexpr int SEARCH_STEPS = 14;
// Measured in finished luma, not in EV.
constexpr float SEARCH_TOLERANCE = 0.01F;
constexpr float BLACK_LEVEL = 1e-4F;

// Finished brightness of one image under the analysis inversion at a given
// EV: the luma at a percentile of the counted pixels.
class BrightnessMeasure {
 public:
  // Keeps a reference to `img`, which must outlive this object. The finishing settings are built
  // once here because building them computes the tone tables.
  BrightnessMeasure(const Image& img, const develop::InvertParams& params, const std::array<float, 3>& base,
                    std::optional<std::span<const std::uint8_t>> mask, float fallback_d_max)
      : m_img(img),
        m_settings(analysis_inversion(params, base, fallback_d_max)),
        m_finish(finish_from(default_invert_params())),
        m_mask(mask) {}

  // Overwrites m_settings and refills m_lumas, so one instance must not be called from two threads
  // at once.
  float operator()(float ev, float p) {
    m_settings.print_exposure = std::pow(2.0F, ev);
    const Image finished = film_core::finish::finish_image(film_core::engine::invert_image_core(m_img, m_settings),
                                                           m_finish);
    m_lumas.clear();
    m_lumas.reserve(finished.pixels.size());
    std::size_t nans = 0;
    for (std::size_t i = 0; i < finished.pixels.size(); ++i) {
      if (m_mask && i < m_mask->size() && ((*m_mask)[i] & 1U) == 0) {
        continue;
      }
      const auto& px = finished.pixels[i];
      const float l = film_core::numeric::luma709(px[0], px[1], px[2]);
      // NaN has no place in the ordering nth_element relies on, so such pixels are only counted.
      if (std::isnan(l)) {
        ++nans;
        continue;
      }
      m_lumas.push_back(l);
    }
    const std::size_t n = m_lumas.size() + nans;
    if (n == 0) {
      return 0.0F;
    }
    const float clamped = std::clamp(p, 0.0F, 1.0F);
    // With n = 101 and p = 0.9 the index is 90. The outer min covers large counts, where the float
    // product can round up past the last index.
    const std::size_t idx =
        std::min(film_core::numeric::sat_round<std::size_t>(clamped * static_cast<float>(n - 1)), n - 1);
    // Non-numbers rank after every number.
    if (idx >= m_lumas.size()) {
      return std::numeric_limits<float>::quiet_NaN();
    }
    std::nth_element(m_lumas.begin(), m_lumas.begin() + static_cast<std::ptrdiff_t>(idx), m_lumas.end());
    return m_lumas[idx];
  }

 private:
  const Image& m_img;
  film_core::engine::InversionParams m_settings;
  film_core::finish::FinishParams m_finish;
  std::optional<std::span<const std::uint8_t>> m_mask;
  std::vector<float> m_lumas;
};

// Bisection that relies on brightness not falling as EV rises; targets out of reach return the
// nearer end of the range.
float search(BrightnessMeasure& m, float p, float target) {
  if (m(SEARCH_LO, p) >= target) {
    return SEARCH_LO;
  }
  float y = m(SEARCH_HI, p);
  // Has to come before the next test, which would otherwise send a black image to +5 EV.
  if (y < BLACK_LEVEL) {
    return 0.0F;
  }
  if (y <= target) {
    return SEARCH_HI;
  }
  float lo = SEARCH_LO;
  float hi = SEARCH_HI;
  float mid = 0.0F;
  for (int i = 0; i < SEARCH_STEPS; ++i) {
    mid = (lo + hi) * 0.5F;
    y = m(mid, p);
    if (std::fabs(y - target) <= SEARCH_TOLERANCE) {
      return mid;
    }
    // A NaN reading fails this test too and is handled as too bright.
    if (y < target) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return mid;
}

}  // namespace

film_core::engine::InversionParams analysis_inversion(const develop::InvertParams& params,
                                                      const std::array<float, 3>& base, float fallback_d_max) {
  film_core::engine::InversionParams s = inversion_from(params, base, fallback_d_max, {1.0F, 1.0F, 1.0F});
  // inversion_from prefers the record's base override; this makes the argument win.
  s.base = base;
  return s;
}

std::optional<MeterMask> meter_mask(const Image& img, const std::array<float, 3>& base, bool positive,
                                    std::string_view meter_border) {
  if (meter_border == "include") {
    return std::nullopt;
  }
  auto pm = film_core::calibrate::detect_photo_mask(img, base, positive);
  // A mask without picture pixels would leave nothing to measure, so the caller gets no mask
  // instead.
  if (std::none_of(pm.mask.begin(), pm.mask.end(), [](std::uint8_t b) { return b != 0; })) {
    return std::nullopt;
  }
  // A border covering 1% of the frame is accepted for "exclude" but refused in the automatic case,
  // whatever its confidence.
  const bool accept = meter_border == "exclude"
                          ? pm.border_fraction > 0.0F
                          : pm.confidence >= 0.45F && pm.border_fraction >= 0.02F && pm.border_fraction <= 0.6F;
  if (!accept) {
    return std::nullopt;
  }
  return MeterMask{film_core::calibrate::downscale_for_detect(img), std::move(pm.mask)};
}

float auto_brightness_value(const Image& img, const develop::InvertParams& params, const std::array<float, 3>& base,
                            std::optional<std::span<const std::uint8_t>> mask, float fallback_d_max) {
  float ev = 0.0F;
  if (params.meter_anchor == "midgray") {
    BrightnessMeasure m(img, params, base, mask, fallback_d_max);
    ev = search(m, 0.5F, 0.46F);
  } else {
    // The two searches are independent: run them side by side.
    float ev_hi = 0.0F;
    float ev_mid = 0.0F;
    // Each chunk builds its own measure because calls change its state, and writes its own result
    // variable.
    film_core::parallel::run_chunks(2, [&](std::size_t k) {
      BrightnessMeasure m(img, params, base, mask, fallback_d_max);
      if (k == 0) {
        ev_hi = search(m, 0.9F, 0.8F);
      } else {
        ev_mid = search(m, 0.5F, 0.46F);
      }
    });
    // Gaps up to 0.25 EV add nothing, and the cap is reached at a gap of 1 EV. With ev_hi 1 and
    // ev_mid 1.75 the lift is 1, giving 2 EV; 4 and 5 give the maximum, 5.5.
    const float lift = std::min(std::max((ev_mid - ev_hi - 0.25F) * 2.0F, 0.0F), 1.5F);
    ev = ev_hi + lift;
  }
  return std::round(ev * 100.0F) / 100.0F;
}

}  // namespace app_lib::develop
