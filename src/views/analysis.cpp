/*
 * Answers the measuring commands with JSON. The bodies for exposure, white balance, zones and
 * neutral tint go through `measured_input`, which reads the arguments, copies the analysis image
 * with its calibration out of the session and cuts it to the crop. The two Dmax commands measure
 * the working image instead, and the grey point needs no image, only the parameters and the colour
 * in the call. A step that fails ends its body at once through APP_TRY, and its error becomes the
 * command's answer.
 */
#include "views/analysis.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "geometry/arg_records.hpp"
#include "shell/command_error.hpp"
#include "geometry/picture.hpp"
#include "develop/metering.hpp"
#include "develop/render_settings.hpp"
#include "develop/resident.hpp"
#include "develop/seeds.hpp"
#include "geometry/convert.hpp"
#include "film_core/calibrate.hpp"
#include "film_core/engine.hpp"
#include "film_core/finish.hpp"
#include "film_core/numeric.hpp"
#include "film_core/wb.hpp"
#include "record/record.hpp"
#include "shell/router.hpp"
#include "shell/arg_group.hpp"
#include "shell/router_args.hpp"
#include "util/try.hpp"

namespace app_lib::views {

namespace {

namespace j = record;
using Rgb = std::array<float, 3>;

constexpr auto analysis_table = j::record<Analysis>("Analysis", j::required("d_max", &Analysis::d_max));
constexpr auto auto_brightness_table =
    j::record<AutoBrightness>("AutoBrightness", j::required("exposure", &AutoBrightness::exposure));
constexpr auto per_zone_table =
    j::record<PerZoneWbResult>("PerZoneWbResult", j::required("sh", &PerZoneWbResult::sh),
                               j::required("mid", &PerZoneWbResult::mid), j::required("hi", &PerZoneWbResult::hi));

/// Spread below which a sampled Dmax is not trusted.
constexpr float MIN_DMAX_SPREAD = 0.35F;
}  // namespace

// These stand outside the unnamed namespace because the header declares the same three records in
// `app_lib::views`.
APP_LIB_JSON_DEFINE(Analysis, analysis_table)
APP_LIB_JSON_DEFINE(AutoBrightness, auto_brightness_table)
APP_LIB_JSON_DEFINE(PerZoneWbResult, per_zone_table)

namespace {

using shell::BodyResult;
using shell::Call;
using shell::Reply;

// The picture geometry as the analyses take it: "crop" is the picture's
// crop, and every key may be left out.
constexpr auto analysis_geometry = j::group<geometry::PictureGeometry>(
    j::defaulted("crop", &geometry::PictureGeometry::image_crop),
    j::defaulted("rot90", &geometry::PictureGeometry::rot90), j::defaulted("flipH", &geometry::PictureGeometry::flip_h),
    j::defaulted("flipV", &geometry::PictureGeometry::flip_v),
    j::defaulted("angle", &geometry::PictureGeometry::angle));

/// The argument set the analyses share.
struct AnalysisArgs {
  std::string id;
  develop::InvertParams params;
  /// Without a crop the image is measured as stored.
  geometry::PictureGeometry geometry;
};

// Reads the arguments in a fixed order, so with several bad ones the error is that of the first:
// id, then params, then the geometry keys.
shell::Result<AnalysisArgs> analysis_args(Call& call) {
  AnalysisArgs a;
  APP_TRY(id, call.arg<std::string>("id"));
  APP_TRY(params, call.arg<develop::InvertParams>("params"));
  APP_TRY(geometry, shell::group_args(call, analysis_geometry));
  a.id = std::move(*id);
  a.params = std::move(*params);
  a.geometry = *geometry;
  return a;
}

/// The analysis image and calibration an analysis copies out of the session.
struct AnalysisCopy {
  Image analysis;
  Rgb base{};
  float d_max = 1.0F;
  Rgb balance{1.0F, 1.0F, 1.0F};
};

// The pixels are cloned inside the callback, so the caller owns its image and may move or cut it
// while the session's own stays as it was.
std::expected<AnalysisCopy, std::string> copy_analysis(develop::Session& session, const std::string& id) {
  return resident_developed(session, id, [](develop::CachedImage&, develop::Developed& d) {
    return AnalysisCopy{d.analysis.clone(), d.base, d.measured.d_max, d.measured.balance};
  });
}

/// With a crop: the analysis image oriented, straightened and cut to it.
/// Without one the image is measured as stored: the geometry only serves to
/// place the crop.
Image measured_image(Image analysis, const AnalysisArgs& a) {
  // A rotation or flip sent without a crop therefore changes nothing in the measurement.
  if (!a.geometry.image_crop) {
    return analysis;
  }
  return geometry::picture_of(analysis, a.geometry).take();
}

template <class T>
BodyResult record_answer(const T& value) {
  return Reply::json_text(record::to_text(value));
}

shell::Result<std::shared_ptr<develop::Session>> session_of(Call& call) {
  return call.state<develop::Session>();
}

// Measures Dmax from the oriented working image, within the crop if there is one. The metering
// mask is preferred; plain sampling is the way out when no mask can be made.
BodyResult analyze_body(Call& call) {
  APP_TRY(a, analysis_args(call));
  APP_TRY(session, session_of(call));
  APP_TRY_VOID(ensure_resident(**session, a->id));
  // Measured on the working image itself, by its reference.
  struct Source {
    develop::SharedImage working;
    Rgb base;
    float fallback;
  };
  // The overrides in the parameters win over the stored calibration, both for the base and for the
  // value answered when the sample is too flat.
  APP_TRY(src, with_developed(**session, a->id, [&](develop::CachedImage&, develop::Developed& d) {
             return Source{d.working, a->params.base_override.value_or(d.base),
                           a->params.d_max_override.value_or(d.measured.d_max)};
           }));
  const Rgb& base = src->base;
  const geometry::MaybeOwned g = geometry::geom_base(*src->working, a->geometry);
  std::optional<film_core::calibrate::SampleRect> rect;
  std::optional<develop::MeterMask> mask;
  if (const auto& crop = a->geometry.image_crop) {
    // The crop is placed by the size of the picture after its geometry, not by that of the stored
    // image, since a quarter turn swaps width and height.
    rect = geometry::crop_px(*crop, g.get().width, g.get().height);
    const Image c = geometry::convert::crop(g.get(), rect->x, rect->y, rect->w, rect->h);
    mask = develop::meter_mask(c, base, a->params.positive, a->params.meter_border);
  } else {
    mask = develop::meter_mask(g.get(), base, a->params.positive, a->params.meter_border);
  }
  // The mask was built from pixels already cut to the crop, so no rectangle goes with it. Without
  // a mask the whole picture is passed, and the rectangle limits the sampling.
  const auto ds = mask ? film_core::calibrate::sample_dmax_spread(mask->copy, base, std::nullopt, mask->mask)
                       : film_core::calibrate::sample_dmax_spread(g.get(), base, rect);
  // A spread of 0.2 is under the 0.35 limit and answers the fallback; a spread of exactly 0.35
  // already answers the sampled Dmax.
  return record_answer(Analysis{ds.spread < MIN_DMAX_SPREAD ? src->fallback : ds.dmax});
}

// The analyses of the analysis image: their arguments, and the image with
// its calibration copied out of the session and placed as they ask.
struct Measured {
  AnalysisArgs args;
  Image image;
  Rgb base{};
  float d_max = 1.0F;
  Rgb balance{1.0F, 1.0F, 1.0F};
};

shell::Result<Measured> measured_input(Call& call) {
  APP_TRY(a, analysis_args(call));
  APP_TRY(session, session_of(call));
  APP_TRY(copy, copy_analysis(**session, a->id));
  // The image must be placed before the return line moves the arguments away, because
  // `measured_image` reads the crop from them.
  Image img = measured_image(std::move(copy->analysis), *a);
  return Measured{std::move(*a), std::move(img), copy->base, copy->d_max, copy->balance};
}

BodyResult auto_brightness_body(Call& call) {
  APP_TRY(m, measured_input(call));
  return record_answer(AutoBrightness{seed_exposure(m->image, m->args.params, m->base, m->d_max)});
}

// Takes the Dmax from a rectangle picked as the white point. No picture geometry is read here: the
// rectangle is placed on the working image as it is stored.
BodyResult analyze_white_point_body(Call& call) {
  APP_TRY(id, call.arg<std::string>("id"));
  APP_TRY(params, call.arg<develop::InvertParams>("params"));
  APP_TRY(rect, call.arg<geometry::Rect>("rect"));
  APP_TRY(session, session_of(call));
  // The pair holds its own reference to the working image, so the pixels can be read after the
  // callback has ended.
  APP_TRY(src, resident_developed(**session, *id, [&](develop::CachedImage&, develop::Developed& d) {
             return std::pair(d.working, params->base_override.value_or(d.base));
           }));
  const Image& working = *src->first;
  const auto r = geometry::crop_px(*rect, working.width, working.height);
  return record_answer(Analysis{film_core::calibrate::dmax_from_white_point(working, src->second, r)});
}

BodyResult as_shot_wb_body(Call& call) {
  APP_TRY(m, measured_input(call));
  const develop::TempTint wb = seed_wb(m->image, m->args.params, m->base, m->d_max);
  // The answer carries the tint on its own scale, while the gains are computed from the tint
  // divided by TINT_SCALE.
  return record_answer(develop::AsShotWb{wb.temp, wb.tint, film_core::wb::wb_from_kelvin(wb.temp, wb.tint / film_core::wb::TINT_SCALE)});
}

BodyResult per_zone_wb_body(Call& call) {
  APP_TRY(m, measured_input(call));
  const auto zones = seed_per_zone(m->image, m->args.params, m->base, m->d_max);
  return record_answer(PerZoneWbResult{zones.sh, zones.mid, zones.hi});
}

BodyResult neutral_tint_body(Call& call) {
  APP_TRY(m, measured_input(call));
  const develop::InvertParams& params = m->args.params;
  // A positive has no inversion to refine, so its present tint goes back unchanged.
  if (params.positive) {
    return Reply::json_text(record::to_text(params.tint));
  }
  const Rgb base = params.base_override.value_or(m->base);
  // Renders one candidate: the measured image is inverted with the candidate's settings and then
  // finished, so that neutrals are judged on the final colours. The base and Dmax stay fixed from
  // one candidate to the next. The lambda refers to locals of this body and must not outlive it.
  const develop::TintRenderer render = [&](const develop::InvertParams& candidate) {
    auto settings = analysis_inversion(candidate, base, m->d_max);
    // Set after `analysis_inversion`, so that the image's measured balance is the one in force.
    settings.cam_balance = m->balance;
    return film_core::finish::finish_image(film_core::engine::invert_image_core(m->image, settings),
                                           finish_from(candidate));
  };
  return Reply::json_text(record::to_text(develop::refine_tint_on_neutrals(params, render)));
}

BodyResult gray_point_wb_body(Call& call) {
  APP_TRY(params, call.arg<develop::InvertParams>("params"));
  APP_TRY(rgb, call.arg<Rgb>("rgb"));
  return record_answer(develop::gray_point_wb(*params, *rgb));
}

}  // namespace

void register_analysis_commands(shell::Router& router) {
  router.add("analyze", analyze_body);
  router.add("auto_brightness", auto_brightness_body);
  router.add("analyze_white_point", analyze_white_point_body);
  router.add("as_shot_wb", as_shot_wb_body);
  router.add("per_zone_wb", per_zone_wb_body);
  router.add("neutral_tint", neutral_tint_body);
  router.add("gray_point_wb", gray_point_wb_body);
}

}  // namespace app_lib::views
