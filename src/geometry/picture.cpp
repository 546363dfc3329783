#include "geometry/picture.hpp"

#include <cmath>

#include "geometry/convert.hpp"

namespace app_lib::geometry {

MaybeOwned geom_base(const Image& image, std::uint8_t rot90, bool flip_h, bool flip_v, float angle) {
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

MaybeOwned picture_of(const Image& image, std::uint8_t rot90, bool flip_h, bool flip_v, float angle,
                      const std::optional<Rect>& image_crop) {
  MaybeOwned g = geom_base(image, rot90, flip_h, flip_v, angle);
  if (!image_crop) {
    return g;
  }
  return MaybeOwned::own(crop_normalised(g.get(), *image_crop));
}

}  // namespace app_lib::geometry
