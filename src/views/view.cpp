/*
 * Turns a resident working image into a JPEG data URL for the page. A command body reads its
 * arguments, takes the source from the session and runs the render on the blocking pool, where
 * pixels pass through geometry, resize, inversion, dust healing and finishing in that order.
 * Thumbnails have a shorter way: the reduced picture is kept in the session's image entry and used
 * again while its key and working image still match. The session's image map is locked only to
 * look up or store that picture, not during a render.
 */
#include "views/view.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "shell/command_error.hpp"
#include "geometry/picture.hpp"
#include "develop/render_settings.hpp"
#include "develop/resident.hpp"
#include "geometry/convert.hpp"
#include "shell/debug_log.hpp"
#include "encode/encode.hpp"
#include "views/gpu_upload.hpp"
#include "encode/hdr.hpp"
#include "record/json.hpp"
#include "shell/router.hpp"
#include "shell/router_args.hpp"
#include "shell/runtime.hpp"
#include "util/try.hpp"

namespace app_lib::views {

std::expected<ViewPixels, std::string> render_view_pixels(const RenderSource& src, std::uint32_t src_w,
                                                          std::uint32_t src_h, const develop::InvertParams& params,
                                                          const geometry::ViewSpec& view) {
  const Image& working = *src.working;
  // The picture may be borrowed from the working image and the cut from the picture, so these
  // holders stay named locals: the references `j` and `c` point into them until the end.
  const geometry::MaybeOwned picture = geometry::picture_of(working, view.geometry);
  const Image& j = picture.get();
  const auto rect = geometry::view_rect(working, src_w, src_h, view);
  const geometry::MaybeOwned visible = geometry::cut_to(j, rect);
  const Image& c = visible.get();
  // Tested before the resize, which would otherwise get a picture without pixels to sample.
  if (c.empty()) {
    return std::unexpected(std::string(EMPTY_CROP));
  }

  // A zero edge becomes one pixel, so 0 x 600 renders as 1 x 600. The size check follows the clamp
  // and precedes the resize, so a size it refuses costs no output buffer.
  const std::uint32_t ow = std::max<std::uint32_t>(view.out_w, 1);
  const std::uint32_t oh = std::max<std::uint32_t>(view.out_h, 1);
  APP_TRY_VOID(views::gpu_upload::check_page_size(ow, oh));
  const bool same_size = c.width == ow && c.height == oh;
  // A cut that already has the output size is borrowed, which spares a resampling pass.
  geometry::MaybeOwned sized = same_size ? geometry::MaybeOwned::borrow(c) : geometry::MaybeOwned::own(geometry::convert::resize_to(c, ow, oh));
  // Raw views leave before the inversion and are the one case that asks the encoder for the
  // display gamma.
  if (view.raw) {
    return ViewPixels{std::move(sized).take(), true};
  }
  const Image& z = sized.get();

  // The inversion goes to a new image because `z` is still needed: the healing below reads its
  // infrared plane.
  Image inverted = film_core::engine::invert_image_core(z, inversion_from(params, src.base, src.d_max, src.balance));
  // Places the dust stamps in output pixels, from the whole picture's size, the cut's place and
  // size in it, and the output size. With a 3000 x 2000 cut at (1500, 1000) shown at 1500 x 1000,
  // picture point (3000, 2000) lies at output (750, 500).
  const auto stamps = develop::view_stamps(view.dust, j.width, j.height, static_cast<double>(rect.x), static_cast<double>(rect.y),
                                  static_cast<double>(c.width), static_cast<double>(c.height), ow, oh);
  develop::heal_dust(inverted, stamps, geometry::ir_plane(z), view.ir_removal);
  if (!view.finish) {
    return ViewPixels{std::move(inverted), false};
  }
  return ViewPixels{film_core::finish::finish_image(std::move(inverted), finish_from(params)), false};
}

std::expected<std::string, std::string> render_view_compute(const RenderSource& src, std::uint32_t src_w,
                                                            std::uint32_t src_h, const develop::InvertParams& params,
                                                            const geometry::ViewSpec& view) {
  APP_TRY(pixels, render_view_pixels(src, src_w, src_h, params, view));
  return encode::to_jpeg_b64(pixels->image, pixels->gamma, VIEW_QUALITY);
}

namespace {

// The thumbnail of the reduced picture `p` of a picture_w x picture_h one.
std::expected<std::string, std::string> thumbnail_of(const Image& p, std::size_t picture_w, std::size_t picture_h,
                                                     const film_core::engine::InversionParams& inversion,
                                                     const develop::InvertParams& params,
                                                     const geometry::ThumbView& view) {
  Image inverted = film_core::engine::invert_image_core(p, inversion);
  // A thumbnail shows the whole picture, so the visible part starts at 0, 0 and has the picture's
  // full size. That size is passed in because `p` is already reduced and no longer tells it.
  const auto stamps = develop::view_stamps(view.dust, picture_w, picture_h, 0.0, 0.0, static_cast<double>(picture_w),
                                  static_cast<double>(picture_h), static_cast<std::uint32_t>(p.width),
                                  static_cast<std::uint32_t>(p.height));
  develop::heal_dust(inverted, stamps, geometry::ir_plane(p), view.ir_removal);

  const auto fin = finish_from(params);
  if (!params.hdr) {
    return encode::to_jpeg_b64(film_core::finish::finish_image(std::move(inverted), fin), false, THUMB_QUALITY);
  }
  // The standard version is finished first, from an `inverted` that is left intact; the extended
  // one is its last user and may consume it.
  const Image sdr = film_core::finish::finish_image(inverted, fin);
  const Image hdr = film_core::finish::finish_image_hdr(std::move(inverted), fin);
  auto bytes = encode::hdr::encode_gain_map_jpeg(sdr, hdr, THUMB_QUALITY);
  if (bytes) {
    return encode::jpeg_data_url(*bytes);
  }
  // A failed gain map does not fail the thumbnail: the standard picture is already finished, so
  // only its encoding is left to do.
  fmt::print(stderr, "encode_thumb: gain-map encode failed, falling back to SDR: {}\n", bytes.error());
  return encode::to_jpeg_b64(sdr, false, THUMB_QUALITY);
}

}  // namespace

std::expected<std::string, std::string> thumbnail_compute(const RenderSource& src,
                                                          const develop::InvertParams& params,
                                                          const geometry::ThumbView& view) {
  // Holds both the full picture, whose size places the stamps, and the small one that is rendered.
  // Nothing is kept for later here; `thumbnail_body` does that.
  const develop::ThumbReduction r(*src.working, view);
  return thumbnail_of(r.small.get(), r.picture.get().width, r.picture.get().height,
                      inversion_from(params, src.base, src.d_max, src.balance), params, view);
}

// Runs the same steps as the HDR branch of `thumbnail_of`, but the caller supplies the stamps,
// which must already be in the pixels of `image`, and an encoding error is returned instead of
// falling back to the standard JPEG.
std::expected<std::vector<std::uint8_t>, std::string> render_and_encode_hdr(
    const Image& image, const film_core::engine::InversionParams& inversion,
    const film_core::finish::FinishParams& finish, std::span<const film_core::dust::Stamp> stamps,
    const geometry::IrRemoval& ir_removal, std::uint8_t quality) {
  Image inverted = film_core::engine::invert_image_core(image, inversion);
  develop::heal_dust(inverted, stamps, geometry::ir_plane(image), ir_removal);
  const Image sdr = film_core::finish::finish_image(inverted, finish);
  const Image hdr = film_core::finish::finish_image_hdr(std::move(inverted), finish);
  return encode::hdr::encode_gain_map_jpeg(sdr, hdr, quality);
}

std::expected<ViewSource, std::string> view_source(develop::Session& session, const std::string& id) {
  // The working image is taken by its reference: a re-develop meanwhile
  // leaves the render the picture it started with.
  return resident_developed(session, id, [](develop::CachedImage& entry, develop::Developed& d) {
    // The values are matched by position: base and balance have the same type, so swapping them
    // would compile and give wrong colours. The metadata size is the full-resolution one in which
    // crops are given.
    return ViewSource{RenderSource{d.working, d.base, d.measured.balance, d.measured.d_max}, entry.metadata.width,
                      entry.metadata.height};
  });
}

namespace {

using shell::BodyResult;
using shell::Call;
using shell::Reply;

// Runs one render on the blocking pool and writes its timing line, whatever
// the outcome.
template <class F>
BodyResult timed_render(shell::debug_log::DebugLog& log, const char* operation, F&& render) {
  const auto start = std::chrono::steady_clock::now();
  // The callers' lambdas capture their locals by reference, which holds because this waits for the
  // result. It is unpacked only after the log line, since an error returns at that point.
  auto url = shell::runtime::run_blocking(std::forward<F>(render));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  log.write("BE", "PERF", fmt::format("{} {}ms", operation, ms.count()));
  APP_TRY(rendered, std::move(url));
  return Reply::json_text(record::to_text(*rendered));
}

BodyResult render_view_body(Call& call) {
  APP_TRY(id, call.arg<std::string>("id"));
  APP_TRY(params, call.arg<develop::InvertParams>("params"));
  APP_TRY(view, call.arg<geometry::ViewSpec>("view"));
  APP_TRY(session, call.state<develop::Session>());
  APP_TRY(log, call.state<shell::debug_log::DebugLog>());
  // Fetched before the timer starts, so the logged time covers the render and encoding but not the
  // wait for the source.
  APP_TRY(source, view_source(**session, *id));
  return timed_render(**log, "render_view", [&] {
    return render_view_compute(source->source, source->src_w, source->src_h, *params, *view);
  });
}

// The kept thumbnail source of `id` for `key`, with the develop values to
// invert it with: the resident ones, or those it was kept with while the
// image is not resident. None when there is none current.
std::optional<develop::ThumbSource> kept_thumb_source(develop::Session& session, const std::string& id,
                                                      const std::string& key) {
  auto map = session.images.lock();
  const auto it = map->find(id);
  if (it == map->end() || !it->second.thumb_source || it->second.thumb_source->key != key) {
    return std::nullopt;
  }
  const develop::CachedImage& image = it->second;
  // A copy is returned, so the caller renders from it after the lock has been released.
  develop::ThumbSource source = *image.thumb_source;
  if (image.developed) {
    // A source reduced from an earlier working image is turned down, and the caller then builds a
    // new one.
    if (!develop::made_from(source, image.developed->working)) {
      return std::nullopt;
    }
    // The reduced pixels stay valid while the working image is the same, but the values measured
    // for it are taken fresh from the resident state.
    source.base = image.developed->base;
    source.d_max = image.developed->measured.d_max;
    source.balance = image.developed->measured.balance;
  }
  return source;
}

BodyResult thumbnail_body(Call& call) {
  APP_TRY(id, call.arg<std::string>("id"));
  APP_TRY(params, call.arg<develop::InvertParams>("params"));
  APP_TRY(view, call.arg<geometry::ThumbView>("view"));
  APP_TRY(session, call.state<develop::Session>());
  APP_TRY(log, call.state<shell::debug_log::DebugLog>());
  const std::string key = develop::thumb_source_key(*view);
  // This way skips `view_source`, so a kept thumbnail is rendered even while the image is not
  // resident.
  if (auto kept = kept_thumb_source(**session, *id, key)) {
    return timed_render(**log, "thumbnail", [&] {
      return thumbnail_of(*kept->image, kept->picture_w, kept->picture_h,
                          inversion_from(*params, kept->base, kept->d_max, kept->balance), *params, *view);
    });
  }
  APP_TRY(source, view_source(**session, *id));
  develop::Session& s = **session;
  return timed_render(**log, "thumbnail", [&] {
    const RenderSource& src = source->source;
    develop::ThumbReduction r(*src.working, *view);
    // Rendered before the reduction is moved into the kept source below; a failed render keeps
    // nothing.
    auto url = thumbnail_of(r.small.get(), r.picture.get().width, r.picture.get().height,
                            inversion_from(*params, src.base, src.d_max, src.balance), *params, *view);
    if (!url) {
      return url;
    }
    if (auto kept = develop::thumb_source_of(src.working, std::move(r), key)) {
      auto map = s.images.lock();
      const auto it = map->find(*id);
      // The map was unlocked during the render, so the image may be gone or developed again by
      // now. The reduction is stored only if the entry still has the working image it was made
      // from; the finished thumbnail is returned either way.
      if (it != map->end() && it->second.developed && it->second.developed->working == src.working) {
        it->second.thumb_source = std::move(kept);
      }
    }
    return url;
  });
}

}  // namespace

void register_view_commands(shell::Router& router) {
  router.add("render_view", render_view_body);
  router.add("thumbnail", thumbnail_body);
}

}  // namespace app_lib::views
