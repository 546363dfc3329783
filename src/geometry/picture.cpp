/*
 * Works out the picture a page shows from an image, copying pixels only when a step changes
 * something. `picture_of` runs the turns, mirrors and straightening of `geom_base`, then the
 * optional normalised crop. `view_rect` scales a view's pixel rectangle to the working image, in
 * the form that `cut_to` takes. A borrowed result points at the caller's image, so that image must
 * outlive it.
 */
#include "geometry/picture.hpp"

#include <algorithm>
#include <cmath>

#include "film_core/numeric.hpp"
#include "geometry/convert.hpp"

namespace app_lib::geometry {

MaybeOwned geom_base(const Image& image, const PictureGeometry& geometry) {
  const auto& [image_crop, rot90, flip_h, flip_v, angle] = geometry;
  const bool turn = rot90 % 4 != 0 || flip_h || flip_v;
  const bool straighten = !(std::fabs(angle) < MIN_ANGLE);
  if (!turn && !straighten) {
    return MaybeOwned::borrow(image);
  }
  if (!straighten) {
    return MaybeOwned::own(geometry::convert::orient(image, rot90, flip_h, flip_v));
  }
  if (!turn) {
    return MaybeOwned::own(geometry::convert::rotate(image, angle));
  }
  // Orienting comes first: the angle is applied to the frame that is already turned and mirrored.
  return MaybeOwned::own(geometry::convert::rotate(geometry::convert::orient(image, rot90, flip_h, flip_v), angle));
}

film_core::calibrate::SampleRect view_rect(const Image& working, std::uint32_t src_w, std::uint32_t src_h,
                                           const ViewSpec& view) {
  using film_core::numeric::max_ignoring_nan;
  using film_core::numeric::sat_round;
  // The oriented width is the working image's before rotation and crop.
  const bool odd_turn = view.geometry.swaps_sides();
  const std::size_t oriented_w = odd_turn ? working.height : working.width;
  const std::uint32_t m = odd_turn ? src_h : src_w;
  // A 4000 pixel wide scan with a 1000 pixel working width gives s = 0.25, so a crop of [400, 200,
  // 800, 600] becomes x 100, y 50, w 200, h 150. The floor of 1 on m avoids a division by zero.
  const double s = static_cast<double>(oriented_w) / static_cast<double>(std::max<std::uint32_t>(m, 1));
  const auto& r = view.crop;
  return {
      .x = sat_round<std::size_t>(max_ignoring_nan(r[0] * s, 0.0)),
      .y = sat_round<std::size_t>(max_ignoring_nan(r[1] * s, 0.0)),
      .w = std::max<std::size_t>(sat_round<std::size_t>(r[2] * s), 1),
      .h = std::max<std::size_t>(sat_round<std::size_t>(r[3] * s), 1),
  };
}

MaybeOwned cut_to(const Image& picture, const film_core::calibrate::SampleRect& rect) {
  const bool cut = rect.x != 0 || rect.y != 0 || rect.w < picture.width || rect.h < picture.height;
  if (!cut) {
    return MaybeOwned::borrow(picture);
  }
  return MaybeOwned::own(geometry::convert::crop(picture, rect.x, rect.y, rect.w, rect.h));
}

Image crop_normalised(const Image& image, const Rect& rect) {
  const auto r = crop_px(rect, image.width, image.height);
  return geometry::convert::crop(image, r.x, r.y, r.w, r.h);
}

MaybeOwned picture_of(const Image& image, const PictureGeometry& geometry) {
  MaybeOwned g = geom_base(image, geometry);
  if (!geometry.image_crop) {
    return g;
  }
  // `g` may own the turned image and dies here, so the cut has to be an image of its own.
  return MaybeOwned::own(crop_normalised(g.get(), *geometry.image_crop));
}

}  // namespace app_lib::geometry
