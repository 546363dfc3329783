/*
 * Answers the retouch commands: it reads the call's arguments, hands the work to the model,
 * develop and encode modules, and replies with JSON. An APP_TRY failure ends the body with that
 * error. Both upscale commands differ only in where their picture comes from and then share
 * finish_upscale, which leaves the full-size result in the session and replies with a small
 * preview. Colour match and the reference thumbnail share reference_fit, so both see the reference
 * through the same conversion. The status commands only inspect files in the data folder.
 */
#include "retouch/commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "develop/render_settings.hpp"
#include "develop/resident.hpp"
#include "develop/session.hpp"
#include "encode/encode.hpp"
#include "export/commands.hpp"
#include "export/full_res.hpp"
#include "film_core/decode.hpp"
#include "geometry/arg_records.hpp"
#include "geometry/convert.hpp"
#include "models/autodust_assets.hpp"
#include "record/number_text.hpp"
#include "retouch/color_match.hpp"
#include "retouch/upscale.hpp"
#include "shell/command_error.hpp"
#include "shell/router.hpp"
#include "shell/router_args.hpp"
#include "shell/runtime.hpp"
#include "util/base64.hpp"
#include "util/try.hpp"

namespace app_lib::retouch {

namespace {

using film_core::image::Image;
using shell::BodyResult;
using shell::Call;
using shell::Reply;
namespace assets = models::assets;

constexpr std::uint32_t PREVIEW_EDGE = 1600;
constexpr std::uint8_t PREVIEW_QUALITY = 85;
constexpr std::uint8_t THUMB_QUALITY = 80;

Reply asset_status(bool installed, std::uint64_t download_bytes) {
  // Doubled braces are fmt's escape for literal ones, so the text reads like
  // {"installed":false,"downloadBytes":1234}.
  return Reply::json_text(fmt::format(R"({{"installed":{},"downloadBytes":{}}})", installed, download_bytes));
}

// The file checks read whole model files: they run on a blocking worker,
// never on the main thread.
BodyResult autodust_status_body(Call& call) {
  APP_TRY(data, call.app().data_dir());
  // The lambda borrows `data` from this frame, so it has to finish before the body returns.
  return shell::runtime::run_blocking([&data]() -> BodyResult {
    // Every file is checked on its own; `installed` is all three.
    const bool runtime = assets::runtime_present(*data);
    const bool detector = assets::asset_ok(*data, assets::detector_asset());
    const bool migan = assets::asset_ok(*data, assets::migan_asset());
    // Adds up only what still has to be fetched: with the runtime and detector in place, the
    // answer is the migan size alone, and 0 once everything is there.
    const std::uint64_t missing = (runtime ? 0 : assets::runtime_asset().size) +
                                  (detector ? 0 : assets::detector_asset().size) +
                                  (migan ? 0 : assets::migan_asset().size);
    return asset_status(runtime && detector && migan, missing);
  });
}

BodyResult upscaler_status_body(Call& call) {
  APP_TRY(data, call.app().data_dir());
  return shell::runtime::run_blocking([&data]() -> BodyResult {
    const auto& runtime = assets::runtime_asset();
    const auto& model = assets::upscaler_asset();
    // The model file is not checked when the runtime already fails.
    const bool installed = assets::asset_ok(*data, runtime) && assets::asset_ok(*data, model);
    // Unlike autodust_status, this gives the full size of runtime and model whether or not they
    // are present.
    return asset_status(installed, runtime.size + model.size);
  });
}

// Steps shared by the two upscale commands once the source picture is known.
BodyResult finish_upscale(Call& call, const std::filesystem::path& data, const Image& picture,
                          std::uint32_t target_long, develop::metadata::Metadata metadata) {
  // Looked up before the enlargement, so a missing session fails before the long work starts.
  APP_TRY(session, call.state<develop::Session>());
  auto& events = call.app().events();
  APP_TRY(enlarged, upscale_picture(data, picture, target_long, [&](std::size_t done, std::size_t total) {
             events.emit("upscale://progress", nlohmann::json{{"done", done}, {"total", total}});
           }));
  // The preview and the two sizes are taken while `enlarged` still holds its pixels; the move into
  // the slot below empties it.
  const Image preview = geometry::convert::proxy(*enlarged, PREVIEW_EDGE);
  APP_TRY(jpeg, encode::encode_jpeg_bytes(preview, PREVIEW_QUALITY));
  const auto out_w = static_cast<std::uint32_t>(enlarged->width);
  const auto out_h = static_cast<std::uint32_t>(enlarged->height);
  {
    // The lock covers only the store and is released before the reply is built. The assignment
    // replaces the result of any earlier upscale.
    auto slot = (*session)->pending_upscale.lock();
    *slot = develop::PendingUpscale{std::move(*enlarged), std::move(metadata)};
  }
  nlohmann::json reply = nlohmann::json::object();
  reply["previewDataUrl"] = encode::jpeg_data_url(*jpeg);
  reply["outW"] = out_w;
  reply["outH"] = out_h;
  return Reply::json(reply);
}

// Renders the edited image at full resolution and enlarges that. The arguments are read before the
// render, so a malformed one is reported without paying for it.
BodyResult upscale_image_body(Call& call) {
  APP_TRY(id, call.arg<std::string>("id"));
  APP_TRY(params, call.arg<develop::InvertParams>("params"));
  APP_TRY(geom, export_::geometry_args(call));
  APP_TRY(target_long, call.arg<std::uint32_t>("targetLong"));
  APP_TRY(dust, call.arg<std::vector<geometry::DustStroke>>("dust"));
  APP_TRY(ir_removal, call.arg<geometry::IrRemoval>("irRemoval"));
  APP_TRY(data, call.app().data_dir());
  APP_TRY(session, call.state<develop::Session>());
  APP_TRY(finished, export_::finish_full_res(**session, *id, *params, *geom, *dust, *ir_removal));
  return finish_upscale(call, *data, finished->image, *target_long, std::move(finished->metadata));
}

// Standard base64 after trimming white space at both ends.
std::expected<std::vector<std::uint8_t>, std::string> decode_trimmed(const std::string& text) {
  constexpr std::string_view SPACE = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(SPACE);
  // Blank text has no first character, and substr at npos would throw, hence the empty view. For
  // two spaces, QUJD and a newline, first is 2 and last is 5, so 5 - 2 + 1 = 4 characters remain.
  const std::string_view body =
      first == std::string::npos ? std::string_view{}
                                 : std::string_view(text).substr(first, text.find_last_not_of(SPACE) - first + 1);
  auto bytes = util::base64::decode(body);
  if (!bytes) {
    return std::unexpected(fmt::format("decode base64: {}", bytes.error()));
  }
  return bytes;
}

BodyResult upscale_enhanced_body(Call& call) {
  APP_TRY(image_b64, call.arg<std::string>("imageBase64"));
  APP_TRY(target_long, call.arg<std::uint32_t>("targetLong"));
  APP_TRY(data, call.app().data_dir());
  APP_TRY(bytes, decode_trimmed(*image_b64));
  APP_TRY(picture, export_::image_from_encoded(*bytes));
  // The picture arrives as encoded bytes rather than from the session, so the pending result is
  // stored with empty metadata.
  return finish_upscale(call, *data, *picture, *target_long, develop::metadata::Metadata{});
}

// A reference picture fitted into `box` x `box` (aspect kept, each side
// rounded and at least 1; small pictures are enlarged), display-encoded,
// quantised to 8 bits and read back as 0..1.
std::expected<Image, std::string> reference_fit(const std::string& path, double box) {
  auto decoded = film_core::decode::decode_ldr(path);
  if (!decoded) {
    return std::unexpected(fmt::format("reference decode: {}", decoded.error().to_string()));
  }
  Image img = std::move(*decoded);
  // Only colour is compared or shown here, so the infrared plane is dropped.
  img.ir.reset();
  // The decoder linearised the file: back to its display encoding.
  for (auto& px : img.pixels) {
    for (float& c : px) {
      c = std::clamp(c, 0.0F, 1.0F);
      // The inverse of the curve that compute_stats applies: linear 0.214 returns to about 0.5.
      // The resize below therefore works on display-encoded values.
      c = c <= 0.0031308F ? 12.92F * c : 1.055F * std::pow(c, 1.0F / 2.4F) - 0.055F;
    }
  }
  // The tighter side decides: 4000 x 3000 in a box of 256 has ratios 0.064 and 0.085, and 0.064
  // gives 256 x 192. A 100 x 50 picture in a box of 160 grows to 160 x 80.
  const double ratio = std::min(box / static_cast<double>(img.width), box / static_cast<double>(img.height));
  const auto side = [&](std::size_t s) {
    // A 5000 x 5 strip in a box of 256 would round to a height of 0; the floor keeps one row.
    return static_cast<std::uint32_t>(std::max(1.0, std::round(static_cast<double>(s) * ratio)));
  };
  Image fitted = geometry::convert::resize_to(img, side(img.width), side(img.height));
  for (auto& px : fitted.pixels) {
    for (float& c : px) {
      // Snaps to the 256 levels an 8-bit file can hold: 0.5 becomes 128 / 255, about 0.502.
      c = std::round(std::clamp(c, 0.0F, 1.0F) * 255.0F) / 255.0F;
    }
  }
  return fitted;
}

// Finds settings that bring the image's colour statistics near the reference's and returns them;
// the session's settings are not written here. The search runs inside the resident_developed
// callback, because the loss needs the developed data that it passes in.
BodyResult color_match_params_body(Call& call) {
  APP_TRY(id, call.arg<std::string>("id"));
  APP_TRY(params, call.arg<develop::InvertParams>("params"));
  APP_TRY(ref_path, call.arg<std::string>("refPath"));
  APP_TRY(strength, call.arg<std::uint8_t>("strength"));
  APP_TRY(session, call.state<develop::Session>());
  APP_TRY(found, develop::resident_developed(
                      **session, *id,
                      [&](develop::CachedImage&, develop::Developed& dev) -> std::expected<Candidate, std::string> {
                        // Inside the callback this returns from the lambda only, so a reference
                        // failure becomes the inner error that is unpacked afterwards.
                        APP_TRY(reference, reference_fit(*ref_path, 256.0));
                        // Measured once, since the reference stays the same through the search.
                        const ColorStats target = compute_stats(reference->pixels);
                        // Each call renders the analysis image anew, so the number of trials sets
                        // the cost of the command. The look starts from the caller's params every
                        // time, which keeps one trial from leaking into the next.
                        const auto loss = [&](const Candidate& c) {
                          develop::LookInputs look;
                          look.params = *params;
                          apply_candidate(look.params, c);
                          // Film base and Dmax stay as the develop measured them; trials differ in
                          // the look settings alone.
                          look.base = dev.base;
                          look.d_max = dev.measured.d_max;
                          const Image finished = develop::render_look(dev.analysis, look);
                          return stats_loss(compute_stats(finished.pixels), target);
                        };
                        return optimize(candidate_of(*params), *strength, loss);
                      }));
  // The outer failure is the image's, the inner the reference's.
  APP_TRY(candidate, std::move(*found));
  // Paired by position with the Candidate array: a setting moved there without moving its name
  // here would be returned under the wrong key.
  static constexpr const char* KEYS[] = {"temp",      "tint",      "exposure",  "contrast",
                                         "saturation", "cg_sh_hue", "cg_sh_sat", "cg_sh_lum",
                                         "cg_hi_hue",  "cg_hi_sat", "cg_hi_lum"};
  std::string text = "{";
  for (std::size_t i = 0; i < 11; ++i) {
    text += fmt::format("{}\"{}\":", i == 0 ? "" : ",", KEYS[i]);
    // Written as 32-bit text: a float of 0.1 stays 0.1, where widening it to double for a JSON
    // value would print 0.10000000149011612.
    record::append_f32(text, (*candidate)[i]);
  }
  text += "}";
  return Reply::json_text(std::move(text));
}

BodyResult reference_thumb_body(Call& call) {
  APP_TRY(path, call.arg<std::string>("path"));
  APP_TRY(thumb, reference_fit(*path, 160.0));
  auto jpeg = encode::encode_rgb8_jpeg(encode::to_rgb8(*thumb, false), THUMB_QUALITY, encode::JpegKind::Preview);
  if (!jpeg) {
    return std::unexpected(fmt::format("jpeg encode: {}", jpeg.error()));
  }
  // The reply is a bare JSON string holding the data URL, not an object.
  return Reply::json(nlohmann::json(encode::jpeg_data_url(*jpeg)));
}

}  // namespace

void register_retouch_commands(shell::Router& router) {
  router.add("autodust_status", autodust_status_body);
  router.add("upscaler_status", upscaler_status_body);
  router.add("upscale_image", upscale_image_body);
  router.add("upscale_enhanced", upscale_enhanced_body);
  router.add("color_match_params", color_match_params_body);
  router.add("reference_thumb", reference_thumb_body);
}

}  // namespace app_lib::retouch
