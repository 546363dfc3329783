#pragma once
/// Colour match: CIE Lab statistics of a picture, and the coordinate search
/// that moves four settings of an edit record until a developed image's
/// statistics come closest to a reference's.

#include <array>
#include <functional>
#include <span>

#include "develop/invert_params.hpp"

namespace app_lib::retouch {

/// Statistics of one picture in CIE Lab.
struct ColorStats {
  float mean_a = 0.0F;
  float mean_b = 0.0F;
  float std_l = 0.0F;
  float mean_chroma = 0.0F;
};

/// The statistics of display-encoded RGB triples (each clamped to 0..1 and
/// linearised first); an empty list gives all zeros.
[[nodiscard]] ColorStats compute_stats(std::span<const std::array<float, 3>> pixels);

/// The eleven settings a candidate carries, in this order: temp, tint,
/// exposure, contrast, saturation, cg_sh_hue, cg_sh_sat, cg_sh_lum,
/// cg_hi_hue, cg_hi_sat, cg_hi_lum.
using Candidate = std::array<float, 11>;

[[nodiscard]] Candidate candidate_of(const develop::InvertParams& params);
void apply_candidate(develop::InvertParams& params, const Candidate& c);

/// The loss of a candidate against the reference statistics.
[[nodiscard]] float stats_loss(const ColorStats& got, const ColorStats& reference);

/// Four passes of coordinate search over temp, tint, contrast and saturation
/// from `start` (steps 800, 20, 15, 15, halved after each pass; trials
/// clamped to the bounds; a trial is kept when it lowers the loss by more
/// than 0.0001), then the found values blended with the start by
/// `strength` percent (at most 100). The other seven values stay.
[[nodiscard]] Candidate optimize(const Candidate& start, std::uint8_t strength,
                                 const std::function<float(const Candidate&)>& loss);

}  // namespace app_lib::retouch
