#include "views/view.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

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

namespace app_lib::views {

std::expected<ViewPixels, std::string> render_view_pixels(const RenderSource& src, std::uint32_t src_w,
                                                          std::uint32_t src_h, const develop::InvertParams& params,
                                                          const geometry::ViewSpec& view) {
  const Image& working = *src.working;
  const geometry::MaybeOwned picture = geometry::picture_of(working, view.geometry);
  const Image& j = picture.get();
  const auto rect = geometry::view_rect(working, src_w, src_h, view);
  const geometry::MaybeOwned visible = geometry::cut_to(j, rect);
  const Image& c = visible.get();
  if (c.empty()) {
    return std::unexpected(std::string(EMPTY_CROP));
  }

  const std::uint32_t ow = std::max<std::uint32_t>(view.out_w, 1);
  const std::uint32_t oh = std::max<std::uint32_t>(view.out_h, 1);
  if (auto ok = views::gpu_upload::check_page_size(ow, oh); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  const bool same_size = c.width == ow && c.height == oh;
  geometry::MaybeOwned sized = same_size ? geometry::MaybeOwned::borrow(c) : geometry::MaybeOwned::own(geometry::convert::resize_to(c, ow, oh));
  if (view.raw) {
    return ViewPixels{std::move(sized).take(), true};
  }
  const Image& z = sized.get();

  Image inverted = film_core::engine::invert_image_core(z, inversion_from(params, src.base, src.d_max, src.balance));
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

std::expected<std::string, std::string> thumbnail_compute(const RenderSource& src,
                                                          const develop::InvertParams& params,
                                                          const geometry::ThumbView& view) {
  const geometry::MaybeOwned picture = geometry::picture_of(*src.working, view.geometry);
  const Image& j = picture.get();
  const std::uint32_t edge = view.edge.value_or(THUMB_EDGE);
  const bool fits = std::uint64_t{edge} >= std::max(j.width, j.height);
  const geometry::MaybeOwned small = fits ? geometry::MaybeOwned::borrow(j) : geometry::MaybeOwned::own(geometry::convert::proxy(j, edge));
  const Image& p = small.get();

  Image inverted = film_core::engine::invert_image_core(p, inversion_from(params, src.base, src.d_max, src.balance));
  const auto stamps = develop::view_stamps(view.dust, j.width, j.height, 0.0, 0.0, static_cast<double>(j.width),
                                  static_cast<double>(j.height), static_cast<std::uint32_t>(p.width),
                                  static_cast<std::uint32_t>(p.height));
  develop::heal_dust(inverted, stamps, geometry::ir_plane(p), view.ir_removal);

  const auto fin = finish_from(params);
  if (!params.hdr) {
    return encode::to_jpeg_b64(film_core::finish::finish_image(std::move(inverted), fin), false, THUMB_QUALITY);
  }
  const Image sdr = film_core::finish::finish_image(inverted, fin);
  const Image hdr = film_core::finish::finish_image_hdr(std::move(inverted), fin);
  auto bytes = encode::hdr::encode_gain_map_jpeg(sdr, hdr, THUMB_QUALITY);
  if (bytes) {
    return encode::jpeg_data_url(*bytes);
  }
  fmt::print(stderr, "encode_thumb: gain-map encode failed, falling back to SDR: {}\n", bytes.error());
  return encode::to_jpeg_b64(sdr, false, THUMB_QUALITY);
}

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
    return ViewSource{RenderSource{d.working, d.base, d.balance, d.d_max}, entry.metadata.width,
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
  auto url = shell::runtime::run_blocking(std::forward<F>(render));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  log.write("BE", "PERF", fmt::format("{} {}ms", operation, ms.count()));
  if (!url) {
    return std::unexpected(std::move(url.error()));
  }
  return Reply::json_text(record::to_text(*url));
}

BodyResult render_view_body(Call& call) {
  APP_TRY(id, call.arg<std::string>("id"));
  APP_TRY(params, call.arg<develop::InvertParams>("params"));
  APP_TRY(view, call.arg<geometry::ViewSpec>("view"));
  APP_TRY(session, call.state<develop::Session>());
  APP_TRY(log, call.state<shell::debug_log::DebugLog>());
  APP_TRY(source, view_source(**session, *id));
  return timed_render(**log, "render_view", [&] {
    return render_view_compute(source->source, source->src_w, source->src_h, *params, *view);
  });
}

BodyResult thumbnail_body(Call& call) {
  APP_TRY(id, call.arg<std::string>("id"));
  APP_TRY(params, call.arg<develop::InvertParams>("params"));
  APP_TRY(view, call.arg<geometry::ThumbView>("view"));
  APP_TRY(session, call.state<develop::Session>());
  APP_TRY(log, call.state<shell::debug_log::DebugLog>());
  APP_TRY(source, view_source(**session, *id));
  return timed_render(**log, "thumbnail", [&] { return thumbnail_compute(source->source, *params, *view); });
}

}  // namespace

void register_view_commands(shell::Router& router) {
  router.add("render_view", render_view_body);
  router.add("thumbnail", thumbnail_body);
}

}  // namespace app_lib::views
