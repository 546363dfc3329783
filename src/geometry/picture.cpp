#include "geometry/picture.hpp"

#include <cmath>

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
  return MaybeOwned::own(geometry::convert::rotate(geometry::convert::orient(image, rot90, flip_h, flip_v), angle));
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
  return MaybeOwned::own(crop_normalised(g.get(), *geometry.image_crop));
}

}  // namespace app_lib::geometry
