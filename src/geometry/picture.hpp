#pragma once
/// The picture of an image as the page sees it: quarter turns and mirrors,
/// the straightening angle, then the image's own crop. Steps that change
/// nothing are skipped without copying, so a caller that asks for no
/// geometry measures or renders the image it already holds.

#include <optional>
#include <span>
#include <utility>

#include "geometry/arg_records.hpp"
#include "geometry/picture_geometry.hpp"
#include "film_core/image.hpp"
#include "film_core/rect.hpp"

namespace app_lib::geometry {

using film_core::image::Image;

/// An image borrowed from the caller (who keeps it alive) or owned.
class MaybeOwned {
 public:
  /// Refers to `image`, which must outlive this.
  [[nodiscard]] static MaybeOwned borrow(const Image& image) {
    MaybeOwned m;
    m.m_borrowed = &image;
    return m;
  }
  [[nodiscard]] static MaybeOwned own(Image image) {
    MaybeOwned m;
    m.m_owned = std::move(image);
    return m;
  }

  [[nodiscard]] const Image& get() const noexcept { return m_owned ? *m_owned : *m_borrowed; }
  [[nodiscard]] bool owned() const noexcept { return m_owned.has_value(); }
  /// The image itself: moved out when owned, else a deep copy.
  [[nodiscard]] Image take() && { return m_owned ? std::move(*m_owned) : m_borrowed->clone(); }

 private:
  MaybeOwned() = default;
  std::optional<Image> m_owned;
  const Image* m_borrowed = nullptr;
};

/// Mirrors and quarter turns (`geometry::convert::orient`) when rot90 mod 4
/// is not 0 or a mirror is set, then `geometry::convert::rotate` when
/// |angle| >= MIN_ANGLE degrees; `image` itself when neither applies. The
/// crop is not applied.
[[nodiscard]] MaybeOwned geom_base(const Image& image, const PictureGeometry& geometry);

/// `geom_base`, then the normalised `image_crop` cut out through `crop_px`.
[[nodiscard]] MaybeOwned picture_of(const Image& image, const PictureGeometry& geometry);

/// The infrared plane of `img` for the healing steps, or none.
[[nodiscard]] inline std::optional<std::span<const float>> ir_plane(const Image& img) {
  if (!img.ir) {
    return std::nullopt;
  }
  return std::span<const float>(*img.ir);
}

/// Where a view's rectangle falls on the picture of a working image.
/// `view.crop` is in pixels of the full-resolution picture (the scan is
/// `src_w` x `src_h` before any turn); it is scaled by the oriented working
/// width over the matching source side. The origin is at least 0 (NaN counts
/// as 0) and the size at least 1 by 1, both in pixels of the picture.
[[nodiscard]] film_core::calibrate::SampleRect view_rect(const Image& working, std::uint32_t src_w,
                                                         std::uint32_t src_h, const ViewSpec& view);

/// `picture` cut to `rect` (clamped to its bounds by `geometry::convert::crop`),
/// or `picture` itself, borrowed, when `rect` starts at its origin and covers it.
[[nodiscard]] MaybeOwned cut_to(const Image& picture, const film_core::calibrate::SampleRect& rect);

/// `geometry::convert::crop` to the pixel rectangle of a normalised one.
[[nodiscard]] Image crop_normalised(const Image& image, const Rect& rect);

}  // namespace app_lib::geometry
