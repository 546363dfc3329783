#include "develop/develop.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "develop/cache.hpp"
#include "catalog/catalog.hpp"
#include "develop/decoding.hpp"
#include "develop/render_settings.hpp"
#include "develop/resident.hpp"
#include "develop/seeds.hpp"
#include "geometry/convert.hpp"
#include "shell/debug_log.hpp"
#include "encode/encode.hpp"
#include "film_core/autocrop.hpp"
#include "film_core/classify.hpp"
#include "film_core/engine.hpp"
#include "film_core/finish.hpp"
#include "film_core/parallel.hpp"
#include "develop/invert_params.hpp"
#include "shell/router.hpp"
#include "shell/router_args.hpp"
#include "shell/runtime.hpp"
#include "shell/command_error.hpp"
#include "util/try.hpp"

namespace app_lib::develop {

namespace {

using Rgb = std::array<float, 3>;
namespace calibrate = film_core::calibrate;

// The calibration a develop keeps beside the film base; a reload recomputes
// it from the stored working image.
struct Calibration {
  calibrate::RebateBase rebate;
  develop::Measurements measured;
};

void take_verdict(develop::Measurements& m, const film_core::classify::Positive& verdict) {
  m.positive = verdict.positive;
  m.positive_score = verdict.confidence;
}

// The four measurements are independent; run them side by side.
Calibration calibrate_working(const Image& working, const std::optional<Rgb>& known_base) {
  Calibration c;
  if (known_base) {
    film_core::parallel::run_chunks(4, [&](std::size_t k) {
      switch (k) {
        case 0: c.rebate = calibrate::detect_rebate_base(working); break;
        case 1: take_verdict(c.measured, film_core::classify::classify_positive(working)); break;
        case 2: c.measured.d_max = develop_dmax(working, *known_base); break;
        default: c.measured.balance = calibrate::sample_channel_balance(working, *known_base); break;
      }
    });
  } else {
    film_core::parallel::run_chunks(2, [&](std::size_t k) {
      if (k == 0) {
        c.rebate = calibrate::detect_rebate_base(working);
      } else {
        take_verdict(c.measured, film_core::classify::classify_positive(working));
      }
    });
  }
  c.measured.base_confidence = c.rebate.score;
  return c;
}

develop::Developed developed_from(Image working, Image analysis, const Rgb& base, const Calibration& c) {
  develop::Developed d;
  d.working = std::make_shared<const Image>(std::move(working));
  d.analysis = std::move(analysis);
  d.base = base;
  d.measured = c.measured;
  return d;
}

// The answer does not wait for the cache file (compressing and syncing it
// takes longer than the rest of a develop's bookkeeping); it is written next
// on the cache writer, and reported there as it was here.
// The develop's own measurements are kept for the file once it is in place,
// so that reloading it after an eviction or a library load measures nothing.
// The session outlives the write: it waits for every file before it goes.
void write_cache_later(develop::Session& session, const std::string& id, develop::KeptCalibration kept,
                       develop::SharedImage working, Image analysis) {
  auto path = session.cache_path(id);
  if (!path) {
    return;
  }
  auto written = [&session, id, target = *path, kept]() mutable {
    if (const auto file = develop::cache::identity_of(target)) {
      kept.file = *file;
      session.keep_calibration(id, kept);
    }
  };
  session.cache_writes->submit(id, std::move(*path), kept.base, std::move(working), std::move(analysis),
                               std::move(written));
}

}  // namespace

namespace {

// What a cache file that passed its checksum can still get wrong: a film
// base that is no finite positive number, empty images, or a working image
// whose shape is not the scan's the catalog knows (it would show another
// picture). The message, or empty when the file is plausible.
std::string implausible_cache(const develop::cache::CacheContents& c, std::optional<std::uint32_t> width,
                              std::optional<std::uint32_t> height) {
  for (const float v : c.base) {
    if (!std::isfinite(v) || v <= 0.0F) {
      return "cache film base is not a finite positive number";
    }
  }
  if (c.working.pixel_count() == 0 || c.analysis.pixel_count() == 0) {
    return "cache image is empty";
  }
  if (width && height && *width > 0 && *height > 0) {
    // The same shape within the rounding of one pixel, and never larger.
    const auto w = static_cast<std::uint64_t>(c.working.width);
    const auto h = static_cast<std::uint64_t>(c.working.height);
    const std::uint64_t cross_a = w * *height;
    const std::uint64_t cross_b = h * *width;
    const std::uint64_t slack = std::max<std::uint64_t>(*width, *height);
    const std::uint64_t diff = cross_a > cross_b ? cross_a - cross_b : cross_b - cross_a;
    if (w > *width || h > *height || diff > slack) {
      return fmt::format("cache working size {}x{} does not fit the scan's {}x{}", w, h, *width, *height);
    }
  }
  return {};
}

}  // namespace

bool rebate_base_wins(const calibrate::RebateBase& rebate, const Rgb& coherent) {
  const Rgb& r = rebate.base;
  const float mean = (r[0] + r[1] + r[2]) / 3.0F;
  return mean > 0.06F && r[0] > r[2] && coherent[2] >= coherent[0];
}

Rgb develop_base(const Image& working, const calibrate::RebateBase& rebate) {
  if (rebate.score >= REBATE_CONFIDENT) {
    return rebate.base;
  }
  const Rgb coherent = calibrate::sample_base_coherent(working, std::nullopt, 0.9F, 0.99F);
  return rebate_base_wins(rebate, coherent) ? rebate.base : coherent;
}

std::expected<DevelopComputed, std::string> develop_compute(const std::string& path, DecodeCacheSlot* keep) {
  DevelopComputed out;
  APP_TRY(scan, decode_working(path, WORKING_EDGE, keep));
  out.orig_width = scan->width;
  out.orig_height = scan->height;
  out.working = std::move(scan->working);
  ScanSource source = std::move(scan->source);
  out.has_ir = out.working.has_ir();

  // The analysis copy is first needed by the seeding below. It is made from
  // the scan beside the measurements of the working image, which keep only a
  // few cores busy, and the scan is let go once it is made.
  //
  // The preview's copy of the working image is also the copy the frame is
  // found on (the same size): made once, beside the calibration, which does
  // not need it.
  static_assert(PREVIEW_EDGE == FRAME_DETECT_EDGE, "the preview's copy stands for the frame detection's");
  Image preview_src;
  film_core::parallel::run_chunks(2, [&](std::size_t part) {
    if (part == 0) {
      out.analysis = source.reduced(ANALYSIS_EDGE);
      source = {};
      return;
    }
    Calibration first;
    std::optional<film_core::autocrop::CropRect> frame;
    film_core::parallel::run_chunks(2, [&](std::size_t k) {
      if (k == 0) {
        first = calibrate_working(out.working, std::nullopt);
      } else {
        preview_src = geometry::convert::proxy(out.working, PREVIEW_EDGE);
        frame = film_core::autocrop::detect_film_frame_crop(preview_src);
      }
    });
    out.base = develop_base(out.working, first.rebate);
    // The rebate and the verdict as measured; the density range and the
    // balance with the base just chosen.
    out.measured = first.measured;
    film_core::parallel::run_chunks(2, [&](std::size_t k) {
      if (k == 0) {
        out.measured.d_max = develop_dmax(out.working, out.base, frame);
      } else {
        out.measured.balance = calibrate::sample_channel_balance(out.working, out.base);
      }
    });
  });

  // Seed a default record the way the page would start editing it.
  develop::InvertParams record = default_invert_params();
  record.positive = out.measured.positive;
  Rgb seed_base = out.base;
  const TempTint wb = auto_seed_wb(out.analysis, record, seed_base, std::nullopt, out.measured.d_max);
  record.temp = wb.temp;
  record.tint = wb.tint;

  auto settings = inversion_from(record, out.base, out.measured.d_max, {1.0F, 1.0F, 1.0F});
  settings.base = out.base;
  settings.d_max = out.measured.d_max;
  const Image seeded = film_core::engine::invert_image(out.analysis, settings);
  const auto zones = calibrate::per_zone_wb_gains(seeded, {}, record.pz_strength);
  record.pz_sh = zones.sh;
  record.pz_mid = zones.mid;
  record.pz_hi = zones.hi;

  settings.cam_balance = out.measured.balance;
  const Image body = film_core::engine::invert_image_core(preview_src, settings);
  const Image finished = film_core::finish::finish_image(body, finish_from(record));
  APP_TRY(preview, encode::to_jpeg_b64(finished, false, PREVIEW_QUALITY));
  out.preview = std::move(*preview);
  return out;
}

std::expected<develop::ImageEntry, std::string> develop_heavy(develop::Session& session, catalog::Catalog& catalog,
                                                              const std::string& id) {
  std::string path;
  {
    auto map = session.images.lock();
    const auto it = map->find(id);
    if (it == map->end() || !develop::valid_image_id(id)) {
      return std::unexpected(std::string(UNKNOWN_IMAGE_ID));
    }
    path = it->second.path;
  }

  // The export of this image reads the scan from the decode cache.
  APP_TRY(computed, shell::runtime::run_blocking(
                        [&path, slot = session.decode_cache] { return develop_compute(path, slot.get()); }));

  // The session and the cache file share the working image; the small
  // analysis image stays here for the cache file and the session gets a copy.
  const develop::SharedImage working = std::make_shared<const Image>(std::move(computed->working));
  develop::ImageEntry entry;
  std::string metadata_json;
  std::optional<develop::Developed> replaced;  // freed after the lock
  {
    auto map = session.images.lock();
    const auto it = map->find(id);
    if (it == map->end()) {
      return std::unexpected(std::string(UNKNOWN_IMAGE_ID));
    }
    develop::CachedImage& image = it->second;
    image.metadata.width = computed->orig_width;
    image.metadata.height = computed->orig_height;
    image.thumbnail = computed->preview;
    replaced = std::move(image.developed);
    image.developed = develop::Developed{working, computed->analysis.clone(), computed->base, computed->measured};
    session.touch(image);
    metadata_json = metadata_to_json(image.metadata).value_or("null");
    entry.id = id;
    entry.path = image.path;
    entry.file_name = image.file_name;
    entry.thumbnail = computed->preview;
    entry.metadata = image.metadata;
    entry.developed = true;
    entry.has_ir = computed->has_ir;
    entry.positive = computed->measured.positive;
  }
  replaced.reset();
  // A zoom source made from the previous develop no longer matches.
  {
    auto zoom = session.zoom_src.lock();
    if (*zoom && (*zoom)->id == id) {
      zoom->reset();
    }
  }
  (void)session.evict_lru(id);

  if (auto rows = catalog.update_image_render(id, computed->preview, metadata_json); !rows) {
    fmt::print(stderr, "[catalog] update_image_render failed for {}: {}\n", id, rows.error().message);
  }
  write_cache_later(session, id, {{}, computed->base, computed->measured}, working, std::move(computed->analysis));
  return entry;
}

std::expected<void, std::string> ensure_resident(develop::Session& session, const std::string& id) {
  std::optional<std::uint32_t> known_width;
  std::optional<std::uint32_t> known_height;
  {
    auto map = session.images.lock();
    const auto it = map->find(id);
    if (it == map->end() || !develop::valid_image_id(id)) {
      return std::unexpected(std::string(UNKNOWN_IMAGE_ID));
    }
    if (it->second.developed) {
      session.touch(it->second);
      return {};
    }
    known_width = it->second.metadata.width;
    known_height = it->second.metadata.height;
  }

  // A develop that has answered may still be writing this file.
  session.cache_writes->settle(id);
  const auto path = session.cache_path(id);
  struct stat st {};
  if (!path || ::stat(path->c_str(), &st) != 0) {
    return std::unexpected(std::string(NOT_DEVELOPED));
  }
  develop::cache::FileIdentity file;
  APP_TRY(contents, develop::cache::read(*path, &file));
  if (std::string wrong = implausible_cache(*contents, known_width, known_height); !wrong.empty()) {
    return std::unexpected("cache read: " + wrong);
  }
  Image working = std::move(contents->working);
  if (std::max(working.width, working.height) > WORKING_EDGE) {
    working = geometry::convert::proxy(working, WORKING_EDGE);
  }
  // The calibration is a function of the file's contents alone: kept for
  // this very file, it is taken as it is.
  const std::optional<develop::KeptCalibration> kept = session.kept_calibration(id);
  Calibration c;
  if (kept && kept->file == file && kept->base == contents->base) {
    c.measured = kept->measured;
  } else {
    c = calibrate_working(working, contents->base);
    session.keep_calibration(id, {file, contents->base, c.measured});
  }
  if (!std::isfinite(c.measured.d_max)) {
    return std::unexpected(std::string("cache read: the film base gives no Dmax"));
  }
  develop::Developed developed =
      developed_from(std::move(working), std::move(contents->analysis), contents->base, c);

  {
    auto map = session.images.lock();
    const auto it = map->find(id);
    if (it != map->end() && !it->second.developed) {
      it->second.developed = std::move(developed);
      session.touch(it->second);
    }
  }
  (void)session.evict_lru(id);
  return {};
}

std::expected<develop::Developed, std::string> resident_copy(develop::Session& session, const std::string& id) {
  return resident_developed(session, id, [](develop::CachedImage&, develop::Developed& d) { return d; });
}

namespace {

using shell::BodyResult;
using shell::Call;
using shell::Reply;

BodyResult entry_answer(std::expected<develop::ImageEntry, std::string> r) {
  APP_TRY(entry, std::move(r));
  return Reply::json_text(develop::to_json_text(*entry));
}

// What both develop commands read before they start: the image id, the
// session and the catalog.
struct DevelopCall {
  std::string id;
  std::shared_ptr<develop::Session> session;
  std::shared_ptr<catalog::Catalog> catalog;
};

shell::Result<DevelopCall> develop_call(Call& call) {
  APP_TRY(id, call.arg<std::string>("id"));
  APP_TRY(session, call.state<develop::Session>());
  APP_TRY(catalog, call.state<catalog::Catalog>());
  return DevelopCall{std::move(*id), std::move(*session), std::move(*catalog)};
}

BodyResult develop_image_body(Call& call) {
  APP_TRY(c, develop_call(call));
  APP_TRY(log, call.state<shell::debug_log::DebugLog>());
  const auto start = std::chrono::steady_clock::now();
  auto entry = develop_heavy(*c->session, *c->catalog, c->id);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  (*log)->write("BE", "PERF", fmt::format("develop_image {}ms", ms.count()));
  return entry_answer(std::move(entry));
}

BodyResult ensure_developed_body(Call& call) {
  APP_TRY(c, develop_call(call));
  (void)ensure_resident(*c->session, c->id);
  {
    auto map = c->session->images.lock();
    const auto it = map->find(c->id);
    if (it == map->end()) {
      return std::unexpected(std::string(UNKNOWN_IMAGE_ID));
    }
    if (it->second.developed) {
      return Reply::json_text(develop::to_json_text(develop::entry_of(c->id, it->second)));
    }
  }
  // No usable cache file: develop again from the source.
  return entry_answer(develop_heavy(*c->session, *c->catalog, c->id));
}

}  // namespace

void register_develop_commands(shell::Router& router) {
  router.add("develop_image", develop_image_body);
  router.add("ensure_developed", ensure_developed_body);
}

}  // namespace app_lib::develop
