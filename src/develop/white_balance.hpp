#pragma once
/// White-balance maths of the analyses: the cast of a finished render's
/// neutral pixels, the tint that removes it, and the balance that makes a
/// picked colour neutral.

#include <array>
#include <functional>

#include "develop/invert_params.hpp"
#include "film_core/image.hpp"
#include "record/fwd.hpp"

namespace app_lib::develop {

using film_core::image::Image;

/// Answer of "as_shot_wb" and "gray_point_wb": kelvin, tint (-150..150) and
/// the gains of that white balance (without the record's baseline).
struct AsShotWb {
  float temp = 5500.0F;
  float tint = 0.0F;
  std::array<float, 3> gains{1.0F, 1.0F, 1.0F};
};
APP_LIB_JSON_RECORD(AsShotWb);

/// The green-magenta cast of a finished render's near-neutral pixels (spread
/// below 0.15, mean 0.3..0.92): mean of (R + B) / 2 - G over them (positive
/// is magenta), and their share of all pixels; (0, 0) without any.
struct NeutralCast {
  double cast = 0.0;
  double fraction = 0.0;
};
[[nodiscard]] NeutralCast neutral_cast(const Image& finished);

/// Renders the record with its tint replaced by a candidate, finished.
using TintRenderer = std::function<Image(const develop::InvertParams&)>;

/// The tint (-150..150) that brings the neutral cast of the render to zero,
/// searched within 40 of the record's tint and moved 0.8 of the way there;
/// the record's tint when too few pixels are neutral or the cast is already
/// below 0.005. At most 15 renders.
[[nodiscard]] float refine_tint_on_neutrals(const develop::InvertParams& params, const TintRenderer& render);

/// The white balance that makes the picked colour `rgb` neutral, replacing
/// the record's current one.
[[nodiscard]] AsShotWb gray_point_wb(const develop::InvertParams& params, const std::array<float, 3>& rgb);

}  // namespace app_lib::develop
