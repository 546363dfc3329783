#pragma once
/// The extended-range render of a view on the CPU: what "encode_hdr",
/// "encode_hdr_raw" and the HDR preview surface's ready frames draw.
///
/// `view_picture` is the geometry of the view on the developed working
/// image (orientation, straightening, the image's crop, the view's pixel
/// crop, the resize to the output size); `render_hdr_buffer` adds the
/// inversion, dust healing, infrared removal, HDR finishing and the
/// conversion to linear half floats.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "geometry/arg_records.hpp"
#include "film_core/dust.hpp"
#include "film_core/image.hpp"
#include "develop/invert_params.hpp"
#include "develop/session.hpp"
#include "views/view.hpp"

namespace app_lib::export_ {

using film_core::image::Image;

/// A view's picture at its output size, not yet inverted, with the frame
/// the view's dust strokes are given in.
struct ViewPicture {
  Image image;
  /// The oriented, straightened and cropped frame, and the part of it the
  /// view shows (pixels of that frame).
  std::size_t frame_w = 0;
  std::size_t frame_h = 0;
  double cut_x = 0.0;
  double cut_y = 0.0;
  double cut_w = 0.0;
  double cut_h = 0.0;

  /// The view's dust strokes in output pixels.
  [[nodiscard]] std::vector<film_core::dust::Stamp> stamps(const geometry::ViewSpec& view) const;
};

/// The view's geometry on `working`, whose source is src_w x src_h pixels at
/// full resolution (the view's `crop` is in those pixels; the scale uses the
/// oriented width over the matching source side). Errors: "empty crop",
/// "image size {w}x{h} is too large".
[[nodiscard]] std::expected<ViewPicture, std::string> view_picture(const Image& working, std::uint32_t src_w,
                                                                   std::uint32_t src_h,
                                                                   const geometry::ViewSpec& view);

/// RGBA half floats of an extended-range rendering, four a pixel, row-major,
/// alpha 1.0 (0x3C00).
struct HdrBuffer {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint16_t> rgba16f;
};

/// Inverts, heals and finishes a view picture in extended range and turns
/// every sample into the half float of its extended sRGB decoding.
[[nodiscard]] HdrBuffer hdr_buffer_of(const ViewPicture& picture, const develop::InvertParams& params,
                                      const views::RenderSource& source, const geometry::ViewSpec& view);

/// The whole render of image `id`: `views::view_source` (the image map is
/// locked only to take it), then `view_picture` and `hdr_buffer_of`.
/// Errors: the residency texts, "unknown image id", "not developed" and
/// those of `view_picture`.
[[nodiscard]] std::expected<HdrBuffer, std::string> render_hdr_buffer(develop::Session& session,
                                                                      const std::string& id,
                                                                      const develop::InvertParams& params,
                                                                      const geometry::ViewSpec& view);

}  // namespace app_lib::export_
