#pragma once
/// The two translations every render starts from — the edit record into the
/// inversion settings and into the finishing settings — and the small steps
/// the renders share: one look rendered under one record, the user's dust
/// strokes mapped into a view, and the dust healing of a view.
///
/// All are pure computations over their arguments and cannot fail.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "geometry/arg_records.hpp"
#include "film_core/dust.hpp"
#include "film_core/engine.hpp"
#include "film_core/finish.hpp"
#include "film_core/image.hpp"
#include "develop/invert_params.hpp"

namespace app_lib::develop {

using film_core::image::Image;
using Rgb = std::array<float, 3>;

/// Gamma the inversion settings carry: 1 / 2.2 divided in single precision.
inline constexpr float DISPLAY_GAMMA = 1.0F / 2.2F;
/// Dmax of `resolve_params` when the record has no override.
inline constexpr float RESOLVE_D_MAX = 1.5F;

/// The inversion settings of a render: the record's base override or
/// `base`, its Dmax override or `d_max`, the given channel balance, its
/// white balance (temperature and tint through `wb_from_kelvin`, times the
/// baseline), 2^exposure as print exposure, Faithful tone, subtractive
/// white balance only for the exact text "subtractive". Exposure, black and
/// gamma are always 1, 0 and 1/2.2.
[[nodiscard]] film_core::engine::InversionParams inversion_from(const develop::InvertParams& params, const Rgb& base,
                                                                float d_max, const Rgb& cam_balance);

/// As `inversion_from` with `base` used as given (the caller has applied any
/// override), Dmax from the override or 1.5, and neutral channel balance.
[[nodiscard]] film_core::engine::InversionParams resolve_params(const develop::InvertParams& params,
                                                                const Rgb& base);

/// The finishing settings of the record: sliders divided by 100 (negative
/// highlights and shadows have no effect; texture is off for HDR records),
/// the channel tables, colour grading, mixer, point colours and per-zone
/// white balance. Builds the tables on every call: build once per render.
[[nodiscard]] film_core::finish::FinishParams finish_from(const develop::InvertParams& params);

/// What `render_look` renders.
struct LookInputs {
  develop::InvertParams params;
  /// Picture area as fractions (x, y, w, h) of the image, or the whole image.
  std::optional<std::array<float, 4>> crop;
  Rgb base{1.0F, 1.0F, 1.0F};
  float d_max = 1.5F;
  Rgb cam_balance{1.0F, 1.0F, 1.0F};
};

/// Crops (when asked), inverts and finishes one image under one record. No
/// orientation, rotation or dust step; `img` is never changed.
[[nodiscard]] Image render_look(const Image& img, const LookInputs& look);

/// Brush discs in the pixels of an output image of out_w x out_h that shows
/// the rectangle (cx, cy, cw, ch) of a picture of pic_w x pic_h pixels. Stroke
/// points are fractions of the picture; a stroke's radius is a fraction of
/// the picture width, scaled by the horizontal factor only and at least 0.5.
/// An empty view rectangle gives no stamps.
[[nodiscard]] std::vector<film_core::dust::Stamp> view_stamps(std::span<const geometry::DustStroke> strokes, std::size_t pic_w,
                                                              std::size_t pic_h, double cx, double cy, double cw,
                                                              double ch, std::uint32_t out_w, std::uint32_t out_h);

/// The inpainting radius of the dust step.
inline constexpr unsigned HEAL_RADIUS = 3;

/// The masks of the dust step, which depend only on the stamps and the
/// infrared plane, never on the pixels: worked out before the picture they
/// heal exists.
struct HealMasks {
  std::optional<film_core::dust::Mask> stamps;  ///< set when there are stamps
  std::optional<film_core::dust::Mask> ir;      ///< set when it has a defect
  [[nodiscard]] bool any() const noexcept { return stamps || ir; }
};

/// The masks `heal_dust` would heal with on a picture of width x height.
[[nodiscard]] HealMasks heal_masks(std::size_t width, std::size_t height,
                                   std::span<const film_core::dust::Stamp> stamps,
                                   std::optional<std::span<const float>> ir, const geometry::IrRemoval& removal);

/// `heal_dust` with masks worked out before: the stamps first, then the
/// infrared defects.
void heal_with(Image& img, const HealMasks& masks);

/// The same over `width` x `height` pixels held row by row in `pixels` (rows
/// of a larger picture, say), which the masks' rectangles address.
void heal_with(std::span<film_core::image::Rgb> pixels, std::size_t width, std::size_t height,
               const HealMasks& masks);

/// The dust step of a view, in place: heals the stamps first, then, when the
/// removal is on and `ir` has one value per pixel, the infrared defects.
void heal_dust(Image& img, std::span<const film_core::dust::Stamp> stamps, std::optional<std::span<const float>> ir,
               const geometry::IrRemoval& removal);

}  // namespace app_lib::develop
