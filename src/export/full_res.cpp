/*
 * Renders a photo at full size and hands it to the file writer. An upright picture, cropped or
 * not, goes through one pass over bands of the scan, while a turned, flipped or straightened one
 * is resampled whole and then inverted, cleaned of dust and finished step by step. JPEG and TIFF
 * exports that need neither turning nor resizing go further and let the pass deliver the encoder's
 * samples directly. Both routes share the same inversion parameters and stamp scaling, and both
 * report progress as a share from 0 to 1.
 */
#include "export/full_res.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "develop/decoding.hpp"
#include "develop/full_pass.hpp"
#include "geometry/picture.hpp"
#include "develop/render_settings.hpp"
#include "develop/resident.hpp"
#include "geometry/convert.hpp"
#include "export/exif.hpp"
#include "film_core/finish.hpp"
#include "film_core/numeric.hpp"
#include "export/writer.hpp"
#include "util/try.hpp"

namespace app_lib::export_ {

// Collects everything the later steps need from the session's entry in one visit: path and
// metadata from the entry, base, d_max and balance from its developed state.
std::expected<ExportSource, std::string> export_source(develop::Session& session, const std::string& id) {
  return develop::resident_developed(session, id, [](develop::CachedImage& entry, develop::Developed& d) {
    return ExportSource{entry.path, entry.metadata, d.base, d.measured.d_max, d.measured.balance};
  });
}

film_core::engine::InversionParams export_inversion(const develop::InvertParams& params, const ExportSource& source) {
  return develop::inversion_from(params, source.base, source.d_max, source.balance);
}

// Works on the full decoded scan: its noise is first matched to the preview's grain edge, then the
// geometry is applied. The matched image is what later steps read, not the cached scan.
std::expected<Image, std::string> full_res_picture(develop::Session& session, const ExportSource& source,
                                                   const geometry::PictureGeometry& geometry) {
  Image matched;
  {
    APP_TRY(decoded, develop::decode_cached(*session.decode_cache, source.path));
    matched = geometry::convert::match_proxy_noise(**decoded, PREVIEW_GRAIN_EDGE);
  }
  // The result may merely refer to `matched` when the geometry changes nothing, so it is taken
  // only if it owns its pixels; otherwise `matched` itself is returned.
  geometry::MaybeOwned picture = geometry::picture_of(matched, geometry);
  if (picture.owned()) {
    return std::move(picture).take();
  }
  return matched;
}

namespace {

// Decides between the two routes. Quarter turns count modulo 4, so 4 is upright and 5 is one turn.
// The negated comparison makes a NaN angle count as turned, which a plain ">=" would not.
bool turned(const geometry::PictureGeometry& geometry) {
  return geometry.rot90 % 4 != 0 || geometry.flip_h || geometry.flip_v ||
         !(std::fabs(geometry.angle) < geometry::MIN_ANGLE);
}

/// The scan as the decode cache holds it, and the band pass over it of an
/// export with only a crop. `scan` must outlive the pass.
develop::FullPass crop_pass(develop::Session& session, const develop::CachedScan& scan, const ExportSource& source,
                            const develop::InvertParams& params, const geometry::PictureGeometry& geometry,
                            const geometry::IrRemoval& ir_removal, std::vector<film_core::dust::Stamp>& stamps,
                            std::span<const geometry::DustStroke> dust) {
  // The scan arrives either as an image or as samples; exactly one pointer is set, the image
  // winning, and without an image the samples must be present because their size is read below.
  develop::FullPass pass;
  pass.scan = scan.image.get();
  pass.samples = scan.image ? nullptr : scan.samples.get();
  const std::size_t sw = scan.image ? scan.image->width : scan.samples->width;
  const std::size_t sh = scan.image ? scan.image->height : scan.samples->height;
  pass.grain_edge = PREVIEW_GRAIN_EDGE;
  if (geometry.image_crop) {
    pass.crop = geometry::crop_px(*geometry.image_crop, sw, sh);
  }
  // Stamps are scaled to the cropped size, since stroke points are fractions of the picture after
  // the crop: with a 3000 pixel wide crop of a 6000 pixel scan, x = 0.5 lands at 1500 within the
  // crop. The caller owns the vector and declares it before the pass, so it outlives it.
  const std::size_t w = pass.crop ? pass.crop->w : sw;
  const std::size_t h = pass.crop ? pass.crop->h : sh;
  stamps = export_stamps(dust, w, h);
  pass.inversion = export_inversion(params, source);
  pass.finish = develop::finish_from(params);
  pass.stamps = stamps;
  pass.ir_removal = ir_removal;
  pass.buffers = session.pass_buffers.get();
  return pass;
}

}  // namespace

std::expected<FinishedExport, std::string> finish_full_res(develop::Session& session, const std::string& id,
                                                           const develop::InvertParams& params,
                                                           const geometry::PictureGeometry& geometry,
                                                           std::span<const geometry::DustStroke> dust,
                                                           const geometry::IrRemoval& ir_removal,
                                                           const std::function<void(double)>& step_done,
                                                           develop::PassTimes* times) {
  // Shares of a typical render's time at the end of each step (decode and
  // geometry, inversion, cleaning, finishing).
  const auto reached = [&](double share) {
    if (step_done) {
      step_done(share);
    }
  };
  APP_TRY(source, export_source(session, id));
  // `times` is handed only to the band pass; the route for turned pictures does not touch it.
  if (!turned(geometry)) {
    // Only a crop: one pass over bands of the decoded scan (or of the samples
    // the develop left), no full-size copy between the steps.
    APP_TRY(decoded, develop::decode_cached_scan(*session.decode_cache, source->path));
    reached(0.4);
    std::vector<film_core::dust::Stamp> stamps;
    develop::FullPass pass = crop_pass(session, *decoded, *source, params, geometry, ir_removal, stamps, dust);
    pass.times = times;
    // The pass takes the rest of the render's share after the decode.
    pass.step_done = [&](double share) { reached(0.4 + 0.6 * share); };
    Image finished = develop::render_full(pass);
    return FinishedExport{std::move(finished), std::move(source->metadata)};
  }
  // Turns and straightening resample the whole picture first.
  APP_TRY(picture, full_res_picture(session, *source, geometry));
  // The plane is only needed for the defect mask; taken out, it is not
  // copied by the inversion.
  const bool has_ir = picture->ir.has_value();
  std::vector<float> ir = has_ir ? std::move(*picture->ir) : std::vector<float>{};
  // Moving the vector out leaves the optional engaged with a moved-from vector, so it is cleared
  // to let the inversion see a picture without a plane.
  picture->ir.reset();
  reached(0.4);
  Image inverted = film_core::engine::invert_image_core(std::move(*picture), export_inversion(params, *source));
  reached(0.6);
  // Sized from the inverted picture, whose geometry is already applied, so the strokes fall on the
  // turned and cropped result. Healing comes before finishing and works on inverted values.
  const auto stamps = export_stamps(dust, inverted.width, inverted.height);
  // The span borrows `ir`, which therefore has to keep its contents until heal_dust returns.
  const std::optional<std::span<const float>> plane =
      has_ir ? std::optional<std::span<const float>>(std::span<const float>(ir)) : std::nullopt;
  develop::heal_dust(inverted, stamps, plane, ir_removal);
  ir = {};
  reached(0.7);
  Image finished = film_core::finish::finish_image(std::move(inverted), develop::finish_from(params));
  reached(1.0);
  return FinishedExport{std::move(finished), std::move(source->metadata)};
}

std::expected<void, std::string> export_full_res(develop::Session& session, const ExportJob& job,
                                                 const std::function<void(double)>& step_done,
                                                 develop::PassTimes* times) {
  // Resizing needs the whole raster, so any non-zero long edge takes the general route, even one
  // larger than the picture that would change nothing. PNG and turned pictures take it too.
  const bool quantised_in_pass = (job.format.kind == "jpeg" || job.format.kind == "tiff") &&
                                 (!job.format.resizeLongEdge || *job.format.resizeLongEdge == 0) &&
                                 !turned(job.geometry);
  if (!quantised_in_pass) {
    APP_TRY(finished, finish_full_res(session, job.id, job.params, job.geometry, job.dust, job.ir_removal, step_done,
                                      times));
    const Image sized = downscale_long_edge(std::move(finished->image), job.format.resizeLongEdge);
    // The override is applied to the metadata only here, after the render, and does not influence
    // the pixels.
    const develop::metadata::Metadata exif = effective_metadata(finished->metadata, job.meta_override);
    return write_export(sized, job.out_path, job.format, &exif);
  }
  // The same render, each band leaving the pass as the encoder's samples.
  const auto reached = [&](double share) {
    if (step_done) {
      step_done(share);
    }
  };
  APP_TRY(source, export_source(session, job.id));
  APP_TRY(decoded, develop::decode_cached_scan(*session.decode_cache, source->path));
  reached(0.4);
  std::vector<film_core::dust::Stamp> stamps;
  develop::FullPass pass =
      crop_pass(session, *decoded, *source, job.params, job.geometry, job.ir_removal, stamps, job.dust);
  pass.times = times;
  // Maps the pass's own share onto what is left after decoding: halfway through the pass reports
  // 0.4 + 0.6 * 0.5 = 0.7.
  pass.step_done = [&](double share) { reached(0.4 + 0.6 * share); };
  const develop::metadata::Metadata exif = effective_metadata(source->metadata, job.meta_override);
  if (job.format.kind == "jpeg") {
    if (!job.format.maxBytes) {
      // One quality: each strip is coded as soon as its rows are finished,
      // and written as soon as the strips before it are.
      const JpegRender render = [&](const encode::StripSink& sink) {
        return develop::stream_full_jpeg(pass, job.format.quality, sink);
      };
      return write_export(render, job.out_path, job.format, &exif);
    }
    // A size to stay within takes several codings of the one raster.
    return write_export(develop::render_full_rgb8(pass), job.out_path, job.format, &exif);
  }
  // Any depth other than 16 selects the smaller samples. The lambda refers to `pass` and `sink`,
  // so it may run only while this call is active; wrapping it in TiffRender picks the TIFF form of
  // write_export.
  const bool sixteen = job.format.bitDepth == 16;
  const auto render = [&](const encode::StripSink& sink) { return develop::render_full_tiff(pass, sixteen, sink); };
  return write_export(TiffRender(render), job.out_path, job.format, &exif);
}

// Turns strokes given in fractions into stamps in pixels, one per point, in stroke order.
std::vector<film_core::dust::Stamp> export_stamps(std::span<const geometry::DustStroke> dust, std::size_t width,
                                                  std::size_t height) {
  std::vector<film_core::dust::Stamp> stamps;
  const auto w = static_cast<double>(width);
  const auto h = static_cast<double>(height);
  for (const auto& stroke : dust) {
    if (stroke.points.empty()) {
      continue;
    }
    // The radius is a fraction of the width alone, so stamps stay round on pictures that are not
    // square. At a width of 6000, r = 0.002 gives 12 pixels, while r = 0.00005 would give 0.3 and
    // is raised to 0.5.
    const auto r = static_cast<float>(std::max(stroke.r * w, 0.5));
    for (const auto& p : stroke.points) {
      stamps.push_back(film_core::dust::Stamp{static_cast<float>(p[0] * w), static_cast<float>(p[1] * h), r});
    }
  }
  return stamps;
}

Image downscale_long_edge(Image image, std::optional<std::uint32_t> long_edge) {
  const std::size_t l = std::max(image.width, image.height);
  // Never enlarges. An empty picture has l = 0 and always returns here, so the division below
  // cannot be by zero.
  if (!long_edge || *long_edge == 0 || *long_edge >= l) {
    return image;
  }
  const double s = static_cast<double>(*long_edge) / static_cast<double>(l);
  // Both sides use one factor: 6000 x 4000 with a long edge of 2048 becomes 2048 x 1365. The
  // minimum of 1 keeps a very narrow side from rounding to 0.
  const auto side = [s](std::size_t v) {
    return std::max<std::uint32_t>(film_core::numeric::sat_round<std::uint32_t>(s * static_cast<double>(v)), 1);
  };
  return geometry::convert::resize_to(image, side(image.width), side(image.height));
}

// Lays the user's texts over the stored ones field by field. A blank text counts as not given: an
// override of "   " keeps the stored value, and " Roll 3 " is stored as "Roll 3", so a stored text
// can be replaced but not erased.
develop::metadata::Metadata effective_metadata(const develop::metadata::Metadata& stored,
                                      const std::optional<export_::MetaOverride>& override_) {
  develop::metadata::Metadata m = stored;
  if (!override_) {
    return m;
  }
  const auto take = [](std::optional<std::string>& field, const std::optional<std::string>& text) {
    if (!text) {
      return;
    }
    const std::string_view t = trim_white_space(*text);
    if (!t.empty()) {
      field = std::string(t);
    }
  };
  take(m.camera, override_->camera);
  take(m.lens, override_->lens);
  take(m.iso, override_->iso);
  take(m.shutter, override_->shutter);
  take(m.aperture, override_->aperture);
  take(m.date, override_->date);
  take(m.note, override_->note);
  return m;
}

}  // namespace app_lib::export_
