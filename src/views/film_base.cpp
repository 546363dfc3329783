/*
 * Answers page requests for the film base by reading developed images through `resident_developed`
 * and replying in JSON. Two bodies use the base and confidence that develop stored with each
 * image; `sample_base_at_body` instead measures pixels of the working image. In each body a
 * missing argument or session ends the call before an image is touched.
 */
#include "views/film_base.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "geometry/arg_records.hpp"
#include "shell/command_error.hpp"
#include "develop/develop.hpp"
#include "develop/resident.hpp"
#include "film_core/calibrate.hpp"
#include "record/record.hpp"
#include "shell/router.hpp"
#include "shell/router_args.hpp"

namespace app_lib::views {

namespace {

namespace j = record;

constexpr auto auto_base_info_table = j::record<AutoBaseInfo>(
    "AutoBaseInfo", j::required("base", &AutoBaseInfo::base), j::required("confidence", &AutoBaseInfo::confidence));

/// Quantile bounds of the picker's coherent sample.
constexpr float PICK_LO = 0.1F;
constexpr float PICK_HI = 0.9F;

}  // namespace

APP_LIB_JSON_DEFINE(AutoBaseInfo, auto_base_info_table)

namespace {

using shell::BodyResult;
using shell::Call;
using shell::Reply;

BodyResult auto_base_info_body(Call& call) {
  APP_TRY(id, call.arg<std::string>("id"));
  APP_TRY(session, call.state<develop::Session>());
  APP_TRY(info, resident_developed(**session, *id, [](develop::CachedImage&, develop::Developed& d) {
             return AutoBaseInfo{d.base, d.measured.base_confidence};
           }));
  return Reply::json_text(record::to_text(*info));
}

BodyResult sample_base_at_body(Call& call) {
  APP_TRY(id, call.arg<std::string>("id"));
  APP_TRY(rect, call.arg<geometry::Rect>("rect"));
  APP_TRY(session, call.state<develop::Session>());
  // Only the shared reference leaves the callback, so sampling runs afterwards, and `working`
  // keeps the pixels alive until the reply is built.
  APP_TRY(working, resident_developed(**session, *id,
                                      [](develop::CachedImage&, develop::Developed& d) { return d.working; }));
  const film_core::image::Image& w = **working;
  // The rectangle is resolved against the size of the very image that is sampled, not that of the
  // original scan.
  const auto r = geometry::crop_px(*rect, w.width, w.height);
  return Reply::json_text(record::to_text(film_core::calibrate::sample_base_coherent_fullres(w, r, PICK_LO, PICK_HI)));
}

BodyResult roll_base_body(Call& call) {
  APP_TRY(ids, call.arg<std::vector<std::string>>("ids"));
  APP_TRY(session, call.state<develop::Session>());
  // An id listed twice is entered twice, and so counts twice in the aggregate.
  std::vector<std::pair<develop::Rgb, float>> frames;
  for (const std::string& id : *ids) {
    // A frame that cannot be made resident, or has left, is skipped.
    auto pair = resident_developed(**session, id, [](develop::CachedImage&, develop::Developed& d) {
      return std::pair<develop::Rgb, float>(d.base, d.measured.base_confidence);
    });
    if (pair) {
      frames.push_back(*pair);
    }
  }
  const auto roll = develop::aggregate_roll_base(frames);
  // No common base is an ordinary answer, sent as null; the page must tell it apart from a failed
  // command.
  return roll ? Reply::json_text(record::to_text(*roll)) : Reply::null();
}

}  // namespace

void register_film_base_commands(shell::Router& router) {
  router.add("auto_base_info", auto_base_info_body);
  router.add("sample_base_at", sample_base_at_body);
  router.add("roll_base", roll_base_body);
}

}  // namespace app_lib::views
