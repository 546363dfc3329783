#pragma once
/// One film base for a whole roll from the bases develop found for its
/// frames.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "record/fwd.hpp"

namespace app_lib::develop {

using Rgb = std::array<float, 3>;

/// Answer of "roll_base" when a frame qualifies.
struct RollBase {
  Rgb base{};
  std::uint32_t frames_used = 0;
};
APP_LIB_JSON_RECORD(RollBase);

/// The median step of "roll_base": of the (base, confidence) pairs, those
/// with confidence at least 0.12 (NaN does not qualify), their per-channel
/// median (mean of the two middle values for an even count) and their
/// number; none when no pair qualifies.
[[nodiscard]] std::optional<RollBase> aggregate_roll_base(std::span<const std::pair<Rgb, float>> frames);

}  // namespace app_lib::develop
