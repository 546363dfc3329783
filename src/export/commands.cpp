/*
 * Serves the page's commands for exporting, showing HDR views and saving pictures. A GPU export
 * takes three calls in order: export_begin bakes the source and keeps its packed pixels in the
 * session under the image id, export_pixels hands those bytes over once, and export_finish turns
 * the rendered readback into a file. The CPU exports do the whole chain, from source to written
 * file, within one call. The handlers share the session, whose prepared exports, images and
 * pending upscale are reached under their own locks, and the first step that fails ends the
 * command with its error.
 */
#include "export/commands.hpp"

#include <chrono>
#include <charconv>
#include <cstdio>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/base64.hpp"
#include "shell/command_error.hpp"
#include "develop/decoding.hpp"
#include "encode/encode.hpp"
#include "export/export_records.hpp"
#include "views/pixel_feeds.hpp"
#include "develop/render_settings.hpp"
#include "develop/resident.hpp"
#include "views/view.hpp"
#include "geometry/convert.hpp"
#include "shell/debug_log.hpp"
#include "export/exif.hpp"
#include "util/checked_size.hpp"
#include "util/durable.hpp"
#include "export/full_res.hpp"
#include "export/hdr_render.hpp"
#include "export/writer.hpp"
#include "views/gpu_upload.hpp"
#include "views/gpu_upload_record.hpp"
#include "record/json.hpp"
#include "shell/router.hpp"
#include "shell/arg_group.hpp"
#include "shell/router_args.hpp"
#include "shell/runtime.hpp"
#include "util/try.hpp"

namespace app_lib::export_ {

namespace {

namespace j = record;

// The picture geometry as the CPU exports and the upscale take it: only the
// crop may be left out.
constexpr auto export_geometry = j::group<geometry::PictureGeometry>(
    j::defaulted("imageCrop", &geometry::PictureGeometry::image_crop),
    j::required("rot90", &geometry::PictureGeometry::rot90), j::required("flipH", &geometry::PictureGeometry::flip_h),
    j::required("flipV", &geometry::PictureGeometry::flip_v), j::required("angle", &geometry::PictureGeometry::angle));

}  // namespace

// Kept outside the unnamed namespace, so other sources can link to it; here both CPU exports reach
// it through read_export_args.
shell::Result<geometry::PictureGeometry> geometry_args(shell::Call& call) {
  return shell::group_args(call, export_geometry);
}

namespace {

using shell::BodyResult;
using shell::Call;
using shell::Reply;
using Clock = std::chrono::steady_clock;

// The steady clock keeps the result from going negative when the system time is changed. Part
// milliseconds are dropped: 1999 microseconds give 1.
long long elapsed_ms(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The geometry and cleaning arguments shared by "export_image" and
// "export_image_hdr", in the order the page sends them.
using ExportArgs = ExportJob;

// The arguments are read one after another, so with several bad ones the error names the first in
// this order. The job is filled only once all have been read. metaOverride is the one read as
// optional here.
shell::Result<ExportArgs> read_export_args(Call& call) {
  ExportArgs a;
  APP_TRY(id, call.arg<std::string>("id"));
  APP_TRY(params, call.arg<develop::InvertParams>("params"));
  APP_TRY(out_path, call.arg<std::string>("outPath"));
  APP_TRY(picture_geometry, geometry_args(call));
  APP_TRY(dust, call.arg<std::vector<geometry::DustStroke>>("dust"));
  APP_TRY(ir_removal, call.arg<geometry::IrRemoval>("irRemoval"));
  APP_TRY(format, call.arg<export_::ExportFormat>("format"));
  APP_TRY(meta_override, call.opt_arg<export_::MetaOverride>("metaOverride"));
  a.id = std::move(*id);
  a.params = std::move(*params);
  a.out_path = std::move(*out_path);
  a.geometry = *picture_geometry;
  a.dust = std::move(*dust);
  a.ir_removal = *ir_removal;
  a.format = std::move(*format);
  a.meta_override = std::move(*meta_override);
  return a;
}

// ---- the GPU export sequence ----------------------------------------------

struct Prepared {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  // Empty when the long edge exceeds the page's maxEdge; w and h are filled in either case.
  std::optional<views::gpu_upload::PackedRgba16f> packed;
};

// Prepares a GPU export. The inversion parameters are not applied to the pixels here: they go back
// in the reply as uniforms, while the baked pixels wait in the session for export_pixels.
BodyResult export_begin_body(Call& call) {
  APP_TRY(id, call.arg<std::string>("id"));
  APP_TRY(params, call.arg<develop::InvertParams>("params"));
  APP_TRY(spec, call.arg<views::gpu_upload::BakeSpec>("spec"));
  APP_TRY(max_edge, call.arg<std::uint32_t>("maxEdge"));
  APP_TRY(session, call.state<develop::Session>());
  APP_TRY(source, export_source(**session, *id));
  // The lambda borrows the arguments and the source by reference, which holds because its result
  // is needed before this function can go on.
  APP_TRY(prepared, shell::runtime::run_blocking([&]() -> std::expected<Prepared, std::string> {
    Image baked;
    {
      // The inner block ends before the packing, so the noise-matched picture is freed by then and
      // only the baked one is held beside the packed bytes.
      APP_TRY(decoded, develop::decode_cached(*(*session)->decode_cache, source->path));
      const Image matched = geometry::convert::match_proxy_noise(**decoded, PREVIEW_GRAIN_EDGE);
      baked = views::gpu_upload::bake_working(matched, *spec);
    }
    Prepared p;
    p.w = static_cast<std::uint32_t>(baked.width);
    p.h = static_cast<std::uint32_t>(baked.height);
    // With maxEdge 8192 a 6000 x 4000 picture is packed, while a 9000 x 6000 one is not: its reply
    // still carries the size and uniforms, but no pixels are stored for it.
    if (*max_edge >= std::max(p.w, p.h)) {
      p.packed = views::gpu_upload::pack_rgba16f(baked, std::numeric_limits<std::uint32_t>::max());
    }
    return p;
  }));
  const auto uniforms = views::resolved_from(export_inversion(*params, *source));
  if (prepared->packed) {
    auto exports = (*session)->exports.lock();
    // A repeated export_begin for the same id replaces pixels that were not fetched. The bytes are
    // moved in, so the lock is held only briefly.
    exports->insert_or_assign(*id, develop::PreparedExport{prepared->w, prepared->h,
                                                           std::move(prepared->packed->bytes)});
  }
  // Doubled braces are fmt's way of writing literal ones. The uniforms are JSON text already and
  // go in without quotes.
  return Reply::json_text(
      fmt::format(R"({{"w":{},"h":{},"uniforms":{}}})", prepared->w, prepared->h, record::to_text(uniforms)));
}

BodyResult export_pixels_body(Call& call) {
  APP_TRY(id, call.arg<std::string>("id"));
  APP_TRY(session, call.state<develop::Session>());
  std::optional<develop::PreparedExport> taken;
  {
    // The entry is moved out and erased under one lock, so of two requests for the same id only
    // one gets the pixels, and the session does not keep the large buffer.
    auto exports = (*session)->exports.lock();
    if (const auto it = exports->find(*id); it != exports->end()) {
      taken = std::move(it->second);
      exports->erase(it);
    }
  }
  if (!taken) {
    return std::unexpected(std::string("no prepared export"));
  }
  return Reply::raw(std::move(taken->bytes));
}

// The body length a readback of w x h pixels needs. The pixel count must fit
// in 32 bits; every product is checked, so that no size the header may name
// can wrap around into a short length.
std::expected<std::uint64_t, std::string> readback_length(const export_::ExportReadback& rb,
                                                          std::size_t body_size) {
  const auto pixels = util::checked_product(rb.w, rb.h);
  // Four channels of 4 bytes for float samples, or of 1 byte for 8-bit ones: 6000 x 4000 pixels
  // need 384,000,000 or 96,000,000 bytes. The 0 standing in for an overflowed pixel count never
  // gets through, since the test below looks at pixels first.
  const auto need = util::checked_product(pixels.value_or(0), rb.bit16 ? 16U : 4U);
  if (!pixels || *pixels > std::numeric_limits<std::uint32_t>::max() || !need) {
    return std::unexpected(fmt::format("export_finish: readback of {}x{} pixels is too large", rb.w, rb.h));
  }
  // Only a body that is too short is refused; a longer one passes, and the caller reads just the
  // returned length.
  if (*need > body_size) {
    return std::unexpected(fmt::format("export_finish: truncated {} readback ({} < {} bytes)",
                                       rb.bit16 ? "f32" : "rgba8", body_size, *need));
  }
  return *need;
}

// Ends a GPU export. The raw body holds the rendered pixels, so everything that describes them,
// such as size, sample type, target path and format, has to come in the x-meta header.
BodyResult export_finish_body(Call& call) {
  const shell::Bytes* body = call.raw_body();
  if (body == nullptr) {
    return std::unexpected(std::string("export_finish expects a raw byte body"));
  }
  APP_TRY(header, call.header("x-meta"));
  if (!*header) {
    return std::unexpected(std::string("export_finish missing x-meta header"));
  }
  APP_TRY(meta, export_::read_export_finish_meta(**header));
  APP_TRY(session, call.state<develop::Session>());
  std::optional<develop::metadata::Metadata> stored;
  {
    // The metadata is copied so that the images are not locked during the conversion and the
    // write. An unknown id is no error: stored just stays empty.
    auto images = (*session)->images.lock();
    if (const auto it = images->find(meta->id); it != images->end()) {
      stored = it->second.metadata;
    }
  }
  APP_TRY(written, shell::runtime::run_blocking([&]() -> std::expected<void, std::string> {
    const auto& rb = meta->readback;
    APP_TRY(need, readback_length(rb, body->size()));
    // A view into the request body, not a copy, cut to the exact length that the size in the
    // header calls for.
    const std::span<const std::uint8_t> pixels(body->data(), static_cast<std::size_t>(*need));
    APP_TRY(img, rb.bit16 ? views::gpu_upload::image_from_rgba_f32_le(rb.w, rb.h, pixels)
                          : views::gpu_upload::image_from_rgba8(rb.w, rb.h, pixels));
    const Image sized = downscale_long_edge(std::move(*img), meta->format.resizeLongEdge);
    std::optional<develop::metadata::Metadata> exif;
    // The override only amends stored metadata; without any, write_export is given a null pointer.
    if (stored) {
      exif = effective_metadata(*stored, meta->metaOverride);
    }
    return write_export(sized, meta->outPath, meta->format, exif ? &*exif : nullptr);
  }));
  (void)written;
  return Reply::null();
}

// ---- CPU exports --------------------------------------------------------------

BodyResult export_image_body(Call& call) {
  const auto start = Clock::now();
  APP_TRY(a, read_export_args(call));
  APP_TRY(session, call.state<develop::Session>());
  APP_TRY(log, call.state<shell::debug_log::DebugLog>());
  // Progress within the image, for the page's run of long exports: the
  // render is most of the work, the encode and write the rest.
  auto& events = call.app().events();
  const auto progress = [&](double fraction) {
    events.emit("export://progress", nlohmann::json{{"id", a->id}, {"fraction", fraction}});
  };
  // The render's share is scaled to the first 0.8 of the bar, so a share of 0.5 is sent as 0.4. No
  // event follows for the encode and write; the reply marks their end.
  APP_TRY(written, export_full_res(**session, *a, [&](double share) { progress(0.8 * share); }));
  (void)written;
  (*log)->write("BE", "PERF", fmt::format("export_image {}ms", elapsed_ms(start)));
  return Reply::null();
}

BodyResult export_image_hdr_body(Call& call) {
  const auto start = Clock::now();
  APP_TRY(a, read_export_args(call));
  APP_TRY(session, call.state<develop::Session>());
  APP_TRY(log, call.state<shell::debug_log::DebugLog>());
  const std::string step = fmt::format("write {}: ", a->out_path);
  // Tested before the source is decoded, so that an unusable path fails at once and not after a
  // long render. The error carries the same "write ...: " prefix that place_export is given later.
  if (auto t = util::checked_target(a->out_path); !t) {
    return std::unexpected(step + t.error());
  }
  APP_TRY(source, export_source(**session, a->id));
  APP_TRY(picture, full_res_picture(**session, *source, a->geometry));
  // Reduced before the inversion, so the render works at the output size.
  const Image sized = downscale_long_edge(std::move(*picture), a->format.resizeLongEdge);
  // Made from the reduced width and height, since the stamps are applied in a render that works at
  // that size.
  const auto stamps = export_stamps(a->dust, sized.width, sized.height);
  APP_TRY(bytes, views::render_and_encode_hdr(sized, export_inversion(a->params, *source),
                                                  develop::finish_from(a->params), stamps, a->ir_removal,
                                                  a->format.quality));
  const develop::metadata::Metadata exif = effective_metadata(source->metadata, a->meta_override);
  // The encoded bytes are already a finished file, so they are moved to place_export with the
  // metadata and not coded again.
  APP_TRY(written, place_export(std::move(*bytes), a->out_path, &exif, step));
  (void)written;
  (*log)->write("BE", "PERF", fmt::format("export_image_hdr {}ms", elapsed_ms(start)));
  return Reply::null();
}

// ---- HDR views -------------------------------------------------------------------

BodyResult encode_hdr_body(Call& call) {
  APP_TRY(id, call.arg<std::string>("id"));
  APP_TRY(params, call.arg<develop::InvertParams>("params"));
  APP_TRY(view, call.arg<geometry::ViewSpec>("view"));
  APP_TRY(session, call.state<develop::Session>());
  APP_TRY(source, views::view_source(**session, *id));
  const views::RenderSource& s = source->source;
  // Builds the picture for the requested view from the working image; the dust stamps below come
  // from this same picture, so both follow one view.
  APP_TRY(picture, view_picture(*s.working, source->src_w, source->src_h, *view));
  APP_TRY(bytes, views::render_and_encode_hdr(picture->image,
                                              develop::inversion_from(*params, s.base, s.d_max, s.balance),
                                              develop::finish_from(*params), picture->stamps(*view), view->ir_removal,
                                              views::VIEW_QUALITY));
  // to_text turns the data URL into a quoted JSON string, which makes the reply valid JSON by
  // itself.
  return Reply::json_text(record::to_text(encode::jpeg_data_url(*bytes)));
}

BodyResult encode_hdr_raw_body(Call& call) {
  APP_TRY(id, call.arg<std::string>("id"));
  APP_TRY(params, call.arg<develop::InvertParams>("params"));
  APP_TRY(view, call.arg<geometry::ViewSpec>("view"));
  APP_TRY(session, call.state<develop::Session>());
  APP_TRY(buffer, render_hdr_buffer(**session, *id, *params, *view));
  std::string text = fmt::format(R"({{"width":{},"height":{},"rgba16f":[)", buffer->width, buffer->height);
  // Room for five digits and a comma per sample, as in "15360,", and for the closing "]}". It is
  // an estimate and not a limit, as the string grows if needed.
  text.reserve(text.size() + buffer->rgba16f.size() * 6 + 2);
  char digits[8];
  for (std::size_t i = 0; i < buffer->rgba16f.size(); ++i) {
    if (i != 0) {
      text.push_back(',');
    }
    // to_chars writes no terminating zero, so the end of the digits is taken from r.ptr.
    const auto r = std::to_chars(digits, digits + sizeof digits, buffer->rgba16f[i]);
    text.append(digits, r.ptr);
  }
  text += "]}";
  return Reply::json_text(std::move(text));
}

// ---- saves -------------------------------------------------------------------------

BodyResult save_enhanced_body(Call& call) {
  APP_TRY(out_path, call.arg<std::string>("outPath"));
  APP_TRY(image_base64, call.arg<std::string>("imageBase64"));
  APP_TRY(format, call.arg<export_::ExportFormat>("format"));
  // White space around the text is trimmed first, so a trailing line break does not reach the
  // decoder.
  auto bytes = util::base64::decode(trim_white_space(*image_base64));
  if (!bytes) {
    return std::unexpected("decode base64: " + bytes.error());
  }
  // A JPEG is coded from the decoded 8-bit samples as they are: the same
  // bytes as from the picture divided by 255, without the float picture.
  if (format->kind == "jpeg") {
    APP_TRY(raster, raster_from_encoded(*bytes));
    // The null pointer means that no metadata is passed on: this command has no image id from
    // which to look any up.
    APP_TRY(written, write_export(*raster, *out_path, *format, nullptr));
    (void)written;
    return Reply::null();
  }
  APP_TRY(img, image_from_encoded(*bytes));
  APP_TRY(written, write_export(*img, *out_path, *format, nullptr));
  (void)written;
  return Reply::null();
}

BodyResult save_upscaled_body(Call& call) {
  APP_TRY(out_path, call.arg<std::string>("outPath"));
  APP_TRY(format, call.arg<export_::ExportFormat>("format"));
  APP_TRY(meta_override, call.opt_arg<export_::MetaOverride>("metaOverride"));
  APP_TRY(session, call.state<develop::Session>());
  // Held while the file is written: an upscale finishing meanwhile waits.
  auto pending = (*session)->pending_upscale.lock();
  // The upscale is not cleared after the write, so the same result can be saved again, for example
  // in another format.
  if (!pending->has_value()) {
    return std::unexpected(std::string("no upscaled image to save"));
  }
  // Taken from the metadata kept with the upscale itself, so the save needs no image id or lookup
  // in the session's images.
  const develop::metadata::Metadata exif = effective_metadata((*pending)->metadata, *meta_override);
  APP_TRY(written, write_export((*pending)->image, *out_path, *format, &exif));
  (void)written;
  return Reply::null();
}

}  // namespace

// The strings are the names by which the router finds each handler, so changing one here also
// means changing its callers.
void register_export_commands(shell::Router& router) {
  router.add("export_begin", export_begin_body);
  router.add("export_pixels", export_pixels_body);
  router.add("export_finish", export_finish_body);
  router.add("export_image", export_image_body);
  router.add("export_image_hdr", export_image_hdr_body);
  router.add("encode_hdr", encode_hdr_body);
  router.add("encode_hdr_raw", encode_hdr_raw_body);
  router.add("save_enhanced", save_enhanced_body);
  router.add("save_upscaled", save_upscaled_body);
}

}  // namespace app_lib::export_
