/*
 * Decodes the HDR surface commands and hands their work to the main thread. A handler reads its
 * arguments, does any costly part (resolving uniforms, packing or rendering pixels) before
 * posting, then moves the finished data into a closure that runs one of the bodies in
 * `bodies.hpp`. The null reply means only that the closure was queued: the body compares the
 * epoch, where there is one, when it runs, and its failures do not come back through the reply.
 */
#include "hdr_surface/commands.hpp"

#include <fmt/format.h>

#include "develop/resident.hpp"
#include "develop/session.hpp"
#include "export/hdr_render.hpp"
#include "hdr_surface/bodies.hpp"
#include "platform/main_loop.hpp"
#include "record/record.hpp"
#include "shell/command_error.hpp"
#include "util/try.hpp"
#include "shell/router.hpp"
#include "shell/router_args.hpp"
#include "shell/runtime.hpp"
#include "views/gpu_upload.hpp"

namespace app_lib::hdr_surface {

namespace {

namespace j = record;
// All five keys are marked required, `dpr` included.
constexpr auto viewport_rect_table =
    j::record<ViewportRect>("ViewportRect", j::required("x", &ViewportRect::x), j::required("y", &ViewportRect::y),
                            j::required("w", &ViewportRect::w), j::required("h", &ViewportRect::h),
                            j::required("dpr", &ViewportRect::dpr));

}  // namespace

APP_LIB_JSON_DEFINE(ViewportRect, viewport_rect_table)

namespace {

using shell::BodyResult;
using shell::Call;
using shell::Reply;

// The source's long edge at most this many pixels.
constexpr std::uint32_t SOURCE_MAX_DIM = 8192;

// Hands a main-thread body to the event loop with its own reference to the
// shared state.
template <class F>
BodyResult post(const std::shared_ptr<HdrSurfaceState>& state, F&& body) {
  // The closure holds a copy of the shared pointer, so the state lives until the body has run,
  // even if its other owners let go first. When the loop refuses the closure, the caller gets an
  // error instead of the null reply.
  if (!platform::post_main([state, body = std::forward<F>(body)]() mutable { body(*state); })) {
    return std::unexpected(std::string("with_webview failed: the main loop has ended"));
  }
  return Reply::null();
}

BodyResult set_source_body_cmd(Call& call) {
  APP_TRY(id, call.arg<std::string>("id"));
  APP_TRY(params, call.arg<develop::InvertParams>("params"));
  APP_TRY(view, call.arg<geometry::ViewSpec>("view"));
  APP_TRY(geom, call.arg<geometry::GeomArg>("geom"));
  APP_TRY(rect, call.arg<ViewportRect>("rect"));
  APP_TRY(epoch, call.arg<std::uint64_t>("epoch"));
  APP_TRY(session, call.state<develop::Session>());
  APP_TRY(state, call.state<HdrSurfaceState>());
  // Clip is passed as 0 here; of these commands only the uniforms one reads a clip argument.
  APP_TRY(resolved, resolve_surface_uniforms(**session, *id, *params, *view, 0, *geom));
  // Only a handle to the working image is taken out of the session call, so the packing below runs
  // after that call has returned.
  APP_TRY(working, develop::with_developed(**session, *id,
                                           [](develop::CachedImage&, develop::Developed& d) { return d.working; }));
  // `working` is captured by reference, so it must stay in scope until `run_blocking` returns with
  // the packed bytes.
  APP_TRY(packed, shell::runtime::run_blocking(
                       [&working] { return views::gpu_upload::pack_rgba16f(**working, SOURCE_MAX_DIM); }));
  // Filled by position, in the field order of `SourceRequest`. Width and height come from the
  // packed result because they must match its bytes, and packing to SOURCE_MAX_DIM may shrink the
  // image.
  SourceRequest request{resolved->block, std::move(resolved->lut), *rect, *epoch, std::move(packed->bytes),
                        packed->width, packed->height};
  return post(*state, [request = std::move(request)](HdrSurfaceState& s) { set_source_body(s, request); });
}

BodyResult set_uniforms_body_cmd(Call& call) {
  APP_TRY(id, call.arg<std::string>("id"));
  APP_TRY(params, call.arg<develop::InvertParams>("params"));
  APP_TRY(view, call.arg<geometry::ViewSpec>("view"));
  APP_TRY(clip, call.arg<geometry::ClipArg>("clip"));
  APP_TRY(geom, call.arg<geometry::GeomArg>("geom"));
  APP_TRY(rect, call.arg<ViewportRect>("rect"));
  APP_TRY(epoch, call.arg<std::uint64_t>("epoch"));
  APP_TRY(session, call.state<develop::Session>());
  APP_TRY(state, call.state<HdrSurfaceState>());
  // No pixels are sent: the body draws with the source that an earlier source request uploaded.
  APP_TRY(resolved, resolve_surface_uniforms(**session, *id, *params, *view, pack_clip(*clip), *geom));
  UniformsRequest request{resolved->block, std::move(resolved->lut), *rect, *epoch};
  return post(*state, [request = std::move(request)](HdrSurfaceState& s) { set_uniforms_body(s, request); });
}

BodyResult render_show_cmd(Call& call) {
  APP_TRY(id, call.arg<std::string>("id"));
  APP_TRY(params, call.arg<develop::InvertParams>("params"));
  APP_TRY(view, call.arg<geometry::ViewSpec>("view"));
  APP_TRY(rect, call.arg<ViewportRect>("rect"));
  APP_TRY(session, call.state<develop::Session>());
  APP_TRY(state, call.state<HdrSurfaceState>());
  APP_TRY(buffer, export_::render_hdr_buffer(**session, *id, *params, *view));
  ShowRequest request{std::move(buffer->rgba16f), buffer->width, buffer->height, *rect};
  return post(*state, [request = std::move(request)](HdrSurfaceState& s) { show_body(s, request); });
}

BodyResult show_cmd(Call& call) {
  APP_TRY(samples, call.arg<std::vector<std::uint16_t>>("rgba16f"));
  APP_TRY(width, call.arg<std::uint32_t>("width"));
  APP_TRY(height, call.arg<std::uint32_t>("height"));
  APP_TRY(rect, call.arg<ViewportRect>("rect"));
  APP_TRY(state, call.state<HdrSurfaceState>());
  // `width` and `height` have the same type and are filled by position, so swapping them would
  // still compile.
  ShowRequest request{std::move(*samples), *width, *height, *rect};
  return post(*state, [request = std::move(request)](HdrSurfaceState& s) { show_body(s, request); });
}

BodyResult hide_cmd(Call& call) {
  APP_TRY(epoch, call.arg<std::uint64_t>("epoch"));
  APP_TRY(state, call.state<HdrSurfaceState>());
  return post(*state, [e = *epoch](HdrSurfaceState& s) { hide_body(s, e); });
}

BodyResult set_rect_cmd(Call& call) {
  APP_TRY(rect, call.arg<ViewportRect>("rect"));
  APP_TRY(state, call.state<HdrSurfaceState>());
  return post(*state, [r = *rect](HdrSurfaceState& s) { set_rect_body(s, r); });
}

}  // namespace

void register_hdr_surface_commands(shell::Router& router) {
  // Callers reach the handlers by these strings, so a handler can be renamed freely while a
  // changed string breaks its callers.
  router.add("hdr_surface_set_source", set_source_body_cmd);
  router.add("hdr_surface_set_uniforms", set_uniforms_body_cmd);
  router.add("hdr_surface_render_show", render_show_cmd);
  router.add("hdr_surface_show", show_cmd);
  router.add("hdr_surface_hide", hide_cmd);
  router.add("hdr_surface_set_rect", set_rect_cmd);
}

}  // namespace app_lib::hdr_surface
