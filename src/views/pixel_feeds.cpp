/*
 * Serves the page the pixels of an image and the size they will have, from either the working
 * image or a larger zoom source, and the inversion values resolved for it. A request first makes
 * the image resident; with `hires` it then goes through `with_zoom_src`, which fills the session's
 * single zoom slot if needed and reads it under its lock. Sizes are calculated without touching
 * pixels, so they must follow the same steps as the baking and packing they announce.
 */
#include "views/pixel_feeds.hpp"

#include <utility>

#include "views/gpu_upload_record.hpp"
#include "geometry/arg_records.hpp"
#include "shell/command_error.hpp"
#include "develop/decoding.hpp"
#include "develop/render_settings.hpp"
#include "develop/resident.hpp"
#include "geometry/convert.hpp"
#include "views/gpu_upload.hpp"
#include "record/record.hpp"
#include "shell/router.hpp"
#include "shell/router_args.hpp"
#include "shell/runtime.hpp"
#include "util/try.hpp"

namespace app_lib::views {

namespace {

namespace j = record;
using film_core::image::Image;

constexpr const char* NO_ZOOM_SOURCE = "no zoom source";
/// The zoom source is matched in grain to a working image of this long edge.
constexpr std::uint32_t ZOOM_NOISE_TARGET = develop::WORKING_EDGE;

constexpr auto working_info_table =
    j::record<WorkingInfo>("WorkingInfo", j::required("w", &WorkingInfo::w), j::required("h", &WorkingInfo::h));

constexpr auto resolved_inversion_table = j::record<ResolvedInversion>(
    "ResolvedInversion", j::required("base", &ResolvedInversion::base), j::required("wb", &ResolvedInversion::wb),
    j::required("m_pre", &ResolvedInversion::m_pre), j::required("m_post", &ResolvedInversion::m_post),
    j::required("exposure", &ResolvedInversion::exposure), j::required("black", &ResolvedInversion::black),
    j::required("gamma", &ResolvedInversion::gamma), j::required("d_max", &ResolvedInversion::d_max),
    j::required("print_exposure", &ResolvedInversion::print_exposure), j::required("mode", &ResolvedInversion::mode),
    j::required("positive", &ResolvedInversion::positive), j::required("wb_mode", &ResolvedInversion::wb_mode),
    j::required("tone_mode", &ResolvedInversion::tone_mode),
    j::required("hi_recovery", &ResolvedInversion::hi_recovery),
    j::required("lo_recovery", &ResolvedInversion::lo_recovery),
    j::required("channel_balance", &ResolvedInversion::channel_balance));

}  // namespace

APP_LIB_JSON_DEFINE(WorkingInfo, working_info_table)
APP_LIB_JSON_DEFINE(ResolvedInversion, resolved_inversion_table)

ResolvedInversion resolved_from(const film_core::engine::InversionParams& s) {
  ResolvedInversion r;
  r.base = s.base;
  r.wb = s.wb;
  r.m_pre = s.m_pre;
  r.m_post = s.m_post;
  r.exposure = s.exposure;
  r.black = s.black;
  r.gamma = s.gamma;
  r.d_max = s.d_max;
  r.print_exposure = s.print_exposure;
  // The one field not taken from `s`: the record always reports this constant.
  r.mode = DENSITY_MODE;
  r.positive = s.positive;
  // The enums travel as their numeric values, so renumbering an enumerator changes what the page
  // receives.
  r.wb_mode = static_cast<std::uint8_t>(s.wb_mode);
  r.tone_mode = static_cast<std::uint8_t>(s.tone_mode);
  r.hi_recovery = s.hi_recovery;
  r.lo_recovery = s.lo_recovery;
  r.channel_balance = s.cam_balance;
  return r;
}

// Fills the one-image zoom slot for `id`, or returns at once when it already holds it. The two
// locks are taken one after the other, never together. Any failure returns before the slot is
// written, so the previous image stays. Success does not promise that the slot still holds `id`
// afterwards, since another request may replace it as soon as the lock is released.
std::expected<void, std::string> ensure_zoom_src(develop::Session& session, const std::string& id) {
  {
    auto zoom = session.zoom_src.lock();
    if (*zoom && (*zoom)->id == id) {
      return {};
    }
  }
  // Copied out because the map entry may change or vanish once the lock is released.
  std::string path;
  {
    auto map = session.images.lock();
    const auto it = map->find(id);
    if (it == map->end()) {
      return std::unexpected(std::string(develop::UNKNOWN_IMAGE_ID));
    }
    path = it->second.path;
  }
  // Decoded without any session lock: two ids may decode at once, and the
  // one that finishes last stays.
  APP_TRY(built, shell::runtime::run_blocking([&path]() -> std::expected<Image, std::string> {
    APP_TRY(decoded, develop::decode_any(path));
    // Reducing to the feed's limit here means `pack_rgba16f`, called with the same limit, later
    // packs this image without reducing it again.
    return geometry::convert::match_proxy_noise(geometry::convert::proxy(*decoded, views::gpu_upload::FEED_MAX_DIM), ZOOM_NOISE_TARGET);
  }));
  auto zoom = session.zoom_src.lock();
  *zoom = develop::ZoomSource{id, std::move(*built)};
  return {};
}

namespace {

// Reads the zoom source after `ensure_zoom_src`, when it still holds `id`.
template <class F>
auto with_zoom_src(develop::Session& session, const std::string& id, F&& read)
    -> std::expected<std::invoke_result_t<F&, const Image&>, std::string> {
  // `read` runs while the slot is locked, so it must not call back into anything that locks the
  // slot, and its result must not point into the image, which the next zoom request may replace.
  APP_TRY_VOID(ensure_zoom_src(session, id));
  auto zoom = session.zoom_src.lock();
  // The lock was free between filling and reading, so a request for another id may have taken the
  // slot; its pixels must not be served under this id.
  if (!*zoom || (*zoom)->id != id) {
    return std::unexpected(std::string(NO_ZOOM_SOURCE));
  }
  return read((*zoom)->image);
}

}  // namespace

// Copies the pixels under the lock, leaving the caller an image that outlives the slot's content
// and can be worked on without holding up other zoom requests.
std::expected<Image, std::string> zoom_src_clone(develop::Session& session, const std::string& id) {
  return with_zoom_src(session, id, [](const Image& img) { return img.clone(); });
}

namespace {

using shell::BodyResult;
using shell::Call;
using shell::Reply;

struct SourceSize {
  std::size_t width = 0;
  std::size_t height = 0;
};

// The size of the source a feed serves: the working image or the zoom source.
std::expected<SourceSize, std::string> source_size(develop::Session& session, const std::string& id, bool hires) {
  // Needed for `hires` too: the zoom source is found through the image's entry in the session.
  APP_TRY_VOID(ensure_resident(session, id));
  if (hires) {
    return with_zoom_src(session, id, [](const Image& img) { return SourceSize{img.width, img.height}; });
  }
  return with_developed(session, id, [](develop::CachedImage&, develop::Developed& d) {
    return SourceSize{d.working->width, d.working->height};
  });
}

// The size `bake_geometry` gives a source of width x height: quarter turns
// swap the sides, straightening keeps them, the crop takes its rectangle.
SourceSize baked_size(SourceSize s, const views::gpu_upload::BakeSpec& spec) {
  // The swap comes before the crop because the crop is measured on the turned picture: a 6000 x
  // 4000 source whose sides swap hands 4000 x 6000 to `crop_px`.
  if (spec.geometry.swaps_sides()) {
    std::swap(s.width, s.height);
  }
  if (spec.geometry.image_crop) {
    const auto r = geometry::crop_px(*spec.geometry.image_crop, s.width, s.height);
    s = {r.w, r.h};
  }
  return s;
}

// Reports the size after the feed's reduction, not the source size, so that the page can lay out
// the bytes it will receive.
BodyResult info_answer(SourceSize s) {
  const auto f = views::gpu_upload::feed_size(s.width, s.height);
  return Reply::json_text(record::to_text(WorkingInfo{f.w, f.h}));
}

BodyResult working_info_body(Call& call) {
  APP_TRY(id, call.arg<std::string>("id"));
  APP_TRY(hires, call.arg<bool>("hires"));
  APP_TRY(session, call.state<develop::Session>());
  APP_TRY(size, source_size(**session, *id, *hires));
  return info_answer(*size);
}

BodyResult working_pixels_body(Call& call) {
  APP_TRY(id, call.arg<std::string>("id"));
  APP_TRY(hires, call.arg<bool>("hires"));
  APP_TRY(session, call.state<develop::Session>());
  APP_TRY_VOID(ensure_resident(**session, *id));
  // Packed where it lies rather than copied first: packing reads it once.
  // The zoom source is packed with its slot locked; the working image by
  // its shared reference, with no lock held.
  auto pack = [](const Image& img) {
    // `img` is captured by reference, which holds because the result is awaited here, while the
    // caller still has the slot locked or holds the shared reference.
    return shell::runtime::run_blocking(
        [&img] { return std::move(views::gpu_upload::pack_rgba16f(img, views::gpu_upload::FEED_MAX_DIM).bytes); });
  };
  std::expected<std::expected<std::vector<std::uint8_t>, std::string>, std::string> bytes;
  if (*hires) {
    bytes = with_zoom_src(**session, *id, pack);
  } else {
    // `working` keeps the image alive through the packing even if the session drops it meanwhile.
    APP_TRY(working,
            with_developed(**session, *id, [](develop::CachedImage&, develop::Developed& d) { return d.working; }));
    bytes = pack(**working);
  }
  // The outer failure is the image's, the inner the packing's.
  APP_TRY(packed, std::move(bytes));
  APP_TRY(raw, std::move(*packed));
  return Reply::raw(std::move(*raw));
}

BodyResult working_baked_info_body(Call& call) {
  APP_TRY(id, call.arg<std::string>("id"));
  APP_TRY(spec, call.arg<views::gpu_upload::BakeSpec>("spec"));
  APP_TRY(hires, call.arg<bool>("hires"));
  APP_TRY(session, call.state<develop::Session>());
  APP_TRY(size, source_size(**session, *id, *hires));
  // Only the size is worked out and no pixel is baked; a change to how `bake_geometry` sizes its
  // result has to be repeated in `baked_size`.
  return info_answer(baked_size(*size, *spec));
}

BodyResult resolved_inversion_body(Call& call) {
  APP_TRY(id, call.arg<std::string>("id"));
  APP_TRY(params, call.arg<develop::InvertParams>("params"));
  APP_TRY(session, call.state<develop::Session>());
  // The measured values are copied out of the developed image, so the inversion is resolved after
  // the callback has returned.
  struct Calibration {
    develop::Rgb base;
    float d_max;
    develop::Rgb balance;
  };
  APP_TRY(cal, resident_developed(**session, *id, [](develop::CachedImage&, develop::Developed& d) {
             return Calibration{d.base, d.measured.d_max, d.measured.balance};
           }));
  // Combines the page's settings with this image's own calibration, so the same `params` can
  // resolve differently for two images.
  const auto record = resolved_from(inversion_from(*params, cal->base, cal->d_max, cal->balance));
  return Reply::json_text(record::to_text(record));
}

}  // namespace

void register_pixel_feed_commands(shell::Router& router) {
  router.add("working_info", working_info_body);
  router.add("working_pixels", working_pixels_body);
  router.add("working_baked_info", working_baked_info_body);
  router.add("resolved_inversion", resolved_inversion_body);
}

}  // namespace app_lib::views
