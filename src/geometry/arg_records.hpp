#pragma once
/// The small records the page sends beside the edit record: which part of
/// an image to show, in which orientation and size, and which dust and
/// infrared cleaning to apply. Read with the record layer from the command
/// argument that carries each (`view`, `geom`, `clip`, `dust`, `irRemoval`).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <film_core/rect.hpp>

#include "geometry/picture_geometry.hpp"
#include "record/fwd.hpp"

namespace app_lib::geometry {

/// Infrared dust removal; both keys required.
struct IrRemoval {
  bool enabled = false;
  float sensitivity = 0.0F;  ///< the page starts at 50
  friend bool operator==(const IrRemoval&, const IrRemoval&) = default;
};

/// Automatic dust detection; both keys required.
struct AutoDust {
  bool enabled = false;
  float sensitivity = 0.0F;  ///< the page starts at 50
  friend bool operator==(const AutoDust&, const AutoDust&) = default;
};

/// One brush stroke of the dust tool; both keys required.
struct DustStroke {
  std::vector<Point> points;  ///< the path, normalised
  double r = 0.0;             ///< brush radius as a fraction of the image width
  friend bool operator==(const DustStroke&, const DustStroke&) = default;
};

/// What to render for a view; `crop`, `out_w`, `out_h` and `raw` required.
struct ViewSpec {
  Rect crop{};              ///< pixels of the full-resolution image
  std::uint32_t out_w = 0;  ///< output width, pixels
  std::uint32_t out_h = 0;  ///< output height, pixels
  bool raw = false;         ///< the scan as scanned: no inversion
  bool finish = true;       ///< apply the finishing stage
  PictureGeometry geometry;  ///< keys "image_crop", "rot90", "flip_h", "flip_v", "angle"; each may be left out
  std::vector<DustStroke> dust;
  IrRemoval ir_removal;
  AutoDust auto_dust;
  friend bool operator==(const ViewSpec&, const ViewSpec&) = default;
};

/// What to render for a thumbnail; nothing required.
struct ThumbView {
  PictureGeometry geometry;  ///< keys as in ViewSpec
  std::vector<DustStroke> dust;
  IrRemoval ir_removal;
  std::optional<std::uint32_t> edge;  ///< long edge in pixels; 320 when none
  friend bool operator==(const ThumbView&, const ThumbView&) = default;
};

/// The sampling geometry of the page's preview; every key required.
struct GeomArg {
  Point crop_off{};                ///< image crop offset, normalised
  Point crop_scale{};              ///< image crop size, normalised
  Point view_off{};                ///< zoomed view offset
  Point view_scale{};              ///< zoomed view scale
  double angle = 0.0;              ///< straightening, radians
  double aspect = 0.0;             ///< height-to-width ratio of the oriented image
  std::array<double, 4> orient{};  ///< 2x2 orientation matrix; [1, 0, 0, 1] is the identity
  friend bool operator==(const GeomArg&, const GeomArg&) = default;
};

/// The clipping display of the HDR surface; each false when absent.
struct ClipArg {
  bool high = false;
  bool low = false;
  bool strict = false;
  friend bool operator==(const ClipArg&, const ClipArg&) = default;
};

APP_LIB_JSON_RECORD(IrRemoval);
APP_LIB_JSON_RECORD(AutoDust);
APP_LIB_JSON_RECORD(DustStroke);
APP_LIB_JSON_RECORD(ViewSpec);
APP_LIB_JSON_RECORD(ThumbView);
APP_LIB_JSON_RECORD(GeomArg);
APP_LIB_JSON_RECORD(ClipArg);

/// The pixel rectangle of a normalised one [x, y, w, h] inside an image of
/// width x height pixels: x0 = round(x * width) kept in 0..width-1, w =
/// round(w * width) kept in 1..width-x0 (rounding halves away from zero),
/// and the same for y and h. At least 1 x 1 for any non-empty image.
[[nodiscard]] film_core::calibrate::SampleRect crop_px(const Rect& rect, std::size_t width, std::size_t height);

}  // namespace app_lib::geometry
