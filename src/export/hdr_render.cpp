/*
 * Renders one view on the CPU into linear half floats of extended range. render_hdr_buffer takes
 * the source from the session, view_picture cuts and resizes the working image, and hdr_buffer_of
 * inverts, heals, finishes and packs the result. ViewPicture carries the frame and cut measured
 * before the resize, because stamps needs them to place strokes in output pixels. The first two
 * steps can return an error; hdr_buffer_of has none to return.
 */
#include "export/hdr_render.hpp"

#include <algorithm>

#include "geometry/picture.hpp"
#include "develop/render_settings.hpp"
#include "develop/resident.hpp"
#include "geometry/convert.hpp"
#include "film_core/engine.hpp"
#include "film_core/finish.hpp"
#include "film_core/parallel.hpp"
#include "util/half_float.hpp"
#include "views/gpu_upload.hpp"
#include "views/view.hpp"
#include "util/try.hpp"
#include "encode/hdr.hpp"

namespace app_lib::export_ {

namespace {

// Exponent field 15, the bias, over a zero mantissa: 15 << 10 = 0x3C00, which is 1.0.
constexpr std::uint16_t HALF_ONE = 0x3C00;

}  // namespace

std::vector<film_core::dust::Stamp> ViewPicture::stamps(const geometry::ViewSpec& view) const {
  return develop::view_stamps(view.dust, frame_w, frame_h, cut_x, cut_y, cut_w, cut_h,
                               static_cast<std::uint32_t>(image.width), static_cast<std::uint32_t>(image.height));
}

std::expected<ViewPicture, std::string> view_picture(const Image& working, std::uint32_t src_w, std::uint32_t src_h,
                                                     const geometry::ViewSpec& view) {
  // picture and visible stay named locals because j and c are references got from them; both must
  // live until resize_to has read c.
  const geometry::MaybeOwned picture = geometry::picture_of(working, view.geometry);
  const Image& j = picture.get();
  const auto rect = geometry::view_rect(working, src_w, src_h, view);
  const geometry::MaybeOwned visible = geometry::cut_to(j, rect);
  const Image& c = visible.get();
  if (c.empty()) {
    return std::unexpected(std::string(views::EMPTY_CROP));
  }
  // A zero side becomes 1, so 0 x 600 is checked and rendered as 1 x 600.
  const std::uint32_t ow = std::max<std::uint32_t>(view.out_w, 1);
  const std::uint32_t oh = std::max<std::uint32_t>(view.out_h, 1);
  if (auto ok = views::gpu_upload::check_page_size(ow, oh); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  ViewPicture out;
  out.image = geometry::convert::resize_to(c, ow, oh);
  // Frame and cut are taken before scaling. The cut's size comes from c, so it matches the pixels
  // that were resized.
  out.frame_w = j.width;
  out.frame_h = j.height;
  out.cut_x = static_cast<double>(rect.x);
  out.cut_y = static_cast<double>(rect.y);
  out.cut_w = static_cast<double>(c.width);
  out.cut_h = static_cast<double>(c.height);
  return out;
}

HdrBuffer hdr_buffer_of(const ViewPicture& picture, const develop::InvertParams& params,
                        const views::RenderSource& source, const geometry::ViewSpec& view) {
  const Image& z = picture.image;
  Image inverted = film_core::engine::invert_image_core(
      z, develop::inversion_from(params, source.base, source.d_max, source.balance));
  // The infrared plane is read from z, the picture before inversion, and healing comes before
  // finishing consumes the inverted image.
  develop::heal_dust(inverted, picture.stamps(view), geometry::ir_plane(z), view.ir_removal);
  const Image finished = film_core::finish::finish_image_hdr(std::move(inverted), develop::finish_from(params));

  HdrBuffer out;
  out.width = static_cast<std::uint32_t>(finished.width);
  out.height = static_cast<std::uint32_t>(finished.height);
  out.rgba16f = film_core::parallel::new_buffer<std::uint16_t>(finished.pixels.size() * 4);
  std::uint16_t* dst = out.rgba16f.data();
  // Pixel i fills only values 4i to 4i+3 (pixel 2 fills 8 to 11), so parallel ranges never write
  // the same element.
  film_core::parallel::for_items(finished.pixels.size(), [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const auto& p = finished.pixels[i];
      for (std::size_t c = 0; c < 3; ++c) {
        dst[4 * i + c] = util::f32_to_f16(encode::hdr::extended_linear(p[c]));
      }
      dst[4 * i + 3] = HALF_ONE;
    }
  });
  return out;
}

std::expected<HdrBuffer, std::string> render_hdr_buffer(develop::Session& session, const std::string& id,
                                                        const develop::InvertParams& params,
                                                        const geometry::ViewSpec& view) {
  APP_TRY(source, views::view_source(session, id));
  APP_TRY(picture, view_picture(*source->source.working, source->src_w, source->src_h, view));
  return hdr_buffer_of(*picture, params, source->source, view);
}

}  // namespace app_lib::export_
