#pragma once
/// Rendered pictures of a developed image for the page: a view of any part
/// of the picture at any output size (JPEG quality 88), and the library
/// thumbnail (quality 82, an Ultra HDR JPEG for HDR records). Geometry,
/// crops and the resize run on the working image first, so inversion,
/// dust healing and finishing only touch the output pixels.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "geometry/arg_records.hpp"
#include "film_core/dust.hpp"
#include "film_core/engine.hpp"
#include "film_core/finish.hpp"
#include "film_core/image.hpp"
#include "develop/image_sizes.hpp"
#include "develop/invert_params.hpp"

namespace app_lib::shell {
class Router;
}

namespace app_lib::views {

using film_core::image::Image;

inline constexpr std::uint8_t VIEW_QUALITY = 88;
/// The library thumbnail has the size and quality of the develop preview.
inline constexpr std::uint8_t THUMB_QUALITY = develop::PREVIEW_QUALITY;
inline constexpr std::uint32_t THUMB_EDGE = develop::PREVIEW_EDGE;
/// The error of a view whose visible rectangle holds no pixel.
inline constexpr const char* EMPTY_CROP = "empty crop";

/// The resident state a render reads.
struct RenderSource {
  Image working;
  std::array<float, 3> base{1.0F, 1.0F, 1.0F};
  std::array<float, 3> balance{1.0F, 1.0F, 1.0F};
  float d_max = 1.5F;
};

/// A rendered view before encoding: the finished (or inverted, or raw)
/// pixels, and whether the JPEG applies the 1/2.2 display gamma (raw only).
struct ViewPixels {
  Image image;
  bool gamma = false;
};

/// The pixels of `render_view_compute`. `src_w` x `src_h` is the size of the
/// full-resolution source, in whose pixels the view's `crop` is given.
/// Errors: "empty crop", and "image size {w}x{h} is too large" for an output
/// that cannot be held.
[[nodiscard]] std::expected<ViewPixels, std::string> render_view_pixels(const RenderSource& src,
                                                                        std::uint32_t src_w, std::uint32_t src_h,
                                                                        const develop::InvertParams& params,
                                                                        const geometry::ViewSpec& view);

/// One view as "data:image/jpeg;base64,..." at quality 88.
[[nodiscard]] std::expected<std::string, std::string> render_view_compute(const RenderSource& src,
                                                                          std::uint32_t src_w, std::uint32_t src_h,
                                                                          const develop::InvertParams& params,
                                                                          const geometry::ViewSpec& view);

/// The library thumbnail as a JPEG data URL at quality 82; for an HDR
/// record an Ultra HDR JPEG, falling back to the standard one (with a line
/// on standard error) when the gain-map encoding fails.
[[nodiscard]] std::expected<std::string, std::string> thumbnail_compute(const RenderSource& src,
                                                                        const develop::InvertParams& params,
                                                                        const geometry::ThumbView& view);

/// Inverts, heals and finishes a prepared picture twice (standard and
/// extended range) and encodes the Ultra HDR JPEG at `quality`.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> render_and_encode_hdr(
    const Image& image, const film_core::engine::InversionParams& inversion,
    const film_core::finish::FinishParams& finish, std::span<const film_core::dust::Stamp> stamps,
    const geometry::IrRemoval& ir_removal, std::uint8_t quality);

/// "render_view" and "thumbnail".
void register_view_commands(shell::Router& router);

}  // namespace app_lib::views
