/*
 * Merges the film bases of several frames into one by dropping low-confidence frames and taking
 * the median of each colour channel separately, so the result can mix channels from different
 * frames and equal no single input.
 */
#include "develop/roll_base.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "develop/develop.hpp"
#include "record/record.hpp"

namespace app_lib::develop {

namespace {

namespace j = record;

constexpr auto roll_base_table = j::record<RollBase>("RollBase", j::required("base", &RollBase::base),
                                                     j::required("frames_used", &RollBase::frames_used));

// Ascending with every NaN last, so that the middle of a list of numbers
// stays where it would be without them.
bool nan_last_less(float a, float b) {
  // A NaN on the left is never less, not even than another NaN, which gives `std::sort` the strict
  // weak ordering it requires.
  if (std::isnan(a)) {
    return false;
  }
  return std::isnan(b) || a < b;
}

}  // namespace

APP_LIB_JSON_DEFINE(RollBase, roll_base_table)

std::optional<RollBase> aggregate_roll_base(std::span<const std::pair<Rgb, float>> frames) {
  std::vector<Rgb> kept;
  for (const auto& [base, confidence] : frames) {
    if (confidence >= develop::REBATE_CONFIDENT) {
      kept.push_back(base);
    }
  }
  if (kept.empty()) {
    return std::nullopt;
  }
  RollBase out;
  out.frames_used = static_cast<std::uint32_t>(kept.size());
  std::vector<float> channel(kept.size());
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t i = 0; i < kept.size(); ++i) {
      channel[i] = kept[i][c];
    }
    std::sort(channel.begin(), channel.end(), nan_last_less);
    const std::size_t n = channel.size();
    // The early return keeps n at least 1. Sorted values 0.1, 0.2, 0.4, 0.9 give n / 2 = 2, so the
    // result is (0.2 + 0.4) * 0.5 = 0.3.
    out.base[c] = n % 2 == 1 ? channel[n / 2] : (channel[n / 2 - 1] + channel[n / 2]) * 0.5F;
  }
  return out;
}

}  // namespace app_lib::develop
