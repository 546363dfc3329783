#pragma once
/// The film-base commands: the base develop found for an image and the
/// confidence of its rebate detector, a base sampled where the user points,
/// and one base for a whole roll. They change nothing on the native side.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "record/fwd.hpp"

namespace app_lib::shell {
class Router;
}

namespace app_lib::views {

using Rgb = std::array<float, 3>;

/// Answer of "auto_base_info".
struct AutoBaseInfo {
  Rgb base{};
  float confidence = 0.0F;
};

/// Answer of "roll_base" when a frame qualifies.
struct RollBase {
  Rgb base{};
  std::uint32_t frames_used = 0;
};

APP_LIB_JSON_RECORD(AutoBaseInfo);
APP_LIB_JSON_RECORD(RollBase);

/// The median step of "roll_base": of the (base, confidence) pairs, those
/// with confidence at least 0.12 (NaN does not qualify), their per-channel
/// median (mean of the two middle values for an even count) and their
/// number; none when no pair qualifies.
[[nodiscard]] std::optional<RollBase> aggregate_roll_base(std::span<const std::pair<Rgb, float>> frames);

/// "auto_base_info", "sample_base_at" and "roll_base".
void register_film_base_commands(shell::Router& router);

}  // namespace app_lib::views
