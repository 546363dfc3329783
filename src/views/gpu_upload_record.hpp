#pragma once
/// Geometry and cleaning of the baked pixel feed and of the export
/// (argument `spec`).

#include <cstdint>
#include <optional>
#include <vector>

#include "geometry/arg_records.hpp"
#include "record/fwd.hpp"

namespace app_lib::views::gpu_upload {

/// `rot90`, `flip_h`, `flip_v`, `angle`, `dust` and `ir_removal` required;
/// `image_crop` may be left out of an object but is required (null or a
/// rect) in the array form.
struct BakeSpec {
  geometry::PictureGeometry geometry;  ///< keys "rot90", "flip_h", "flip_v", "angle", then "image_crop"
  std::vector<geometry::DustStroke> dust;
  geometry::IrRemoval ir_removal;
  bool skip_dust_heal = false;  ///< leave brush strokes unhealed
  bool migan = false;           ///< heal strokes with the learned model when installed
  geometry::AutoDust auto_dust;
  std::vector<geometry::Point> auto_dust_exclusions;  ///< normalised points kept out of automatic removal
  friend bool operator==(const BakeSpec&, const BakeSpec&) = default;
};

APP_LIB_JSON_RECORD(BakeSpec);

}  // namespace app_lib::views::gpu_upload
