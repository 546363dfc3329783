/*
 * Produces the pixels of one image with its geometry applied and its dust healed, packed as bytes
 * for the page. The command body copies what the bake needs out of the session, lets `bake_pixels`
 * work on that copy through `run_blocking`, and then stores the new results. The bake applies the
 * geometry, finds and heals dust automatically if asked, then heals the brush strokes and the
 * infrared defects. Detector maps and healed images are kept per image id, and each carries a
 * source key that tells whether it still fits the request.
 */
#include "views/baked_pixels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "models/autodust_assets.hpp"
#include "shell/command_error.hpp"
#include "geometry/picture.hpp"
#include "views/pixel_feeds.hpp"
#include "develop/render_settings.hpp"
#include "develop/resident.hpp"
#include "geometry/convert.hpp"
#include "film_core/numeric.hpp"
#include "views/gpu_upload.hpp"
#include "record/record.hpp"
#include "shell/router.hpp"
#include "shell/router_args.hpp"
#include "shell/runtime.hpp"
#include "util/try.hpp"

namespace app_lib::views {

namespace {

using film_core::dust::Mask;
using film_core::numeric::sat_round;

/// Rings searched around an exclusion point for the blob it removes.
constexpr std::int64_t EXCLUSION_RINGS = 6;
/// The detector sees the image with its short side at most this long.
constexpr std::size_t DETECTOR_SHORT_SIDE = 512;
// Without this floor a side of 1 to 7 pixels would round down to 0.
constexpr std::uint32_t DETECTOR_MIN_SIDE = 16;

/// The event payload, keys in member order.
struct AutodustResult {
  std::uint64_t count = 0;
  std::string id;
  std::vector<Spot> spots;
};

namespace j = record;
constexpr auto autodust_result_table =
    j::record<AutodustResult>("AutodustResult", j::required("count", &AutodustResult::count),
                              j::required("id", &AutodustResult::id), j::required("spots", &AutodustResult::spots));

APP_LIB_JSON_RECORD(AutodustResult);
APP_LIB_JSON_DEFINE(AutodustResult, autodust_result_table)

// Clears the 4-connected blob of set bytes that contains index `start`,
// calling `visit(x, y)` for each of its pixels.
template <class Visit>
void flood_clear(std::vector<std::uint8_t>& data, std::size_t w, std::size_t h, std::size_t start, Visit&& visit) {
  // Bytes are cleared when pushed, not when popped, so a pixel enters the stack at most once and
  // the loop must end. The caller passes a set byte as `start` and a width above 0. An explicit
  // stack keeps large blobs from deepening the call stack.
  std::vector<std::size_t> stack{start};
  data[start] = 0;
  while (!stack.empty()) {
    const std::size_t i = stack.back();
    stack.pop_back();
    const std::size_t x = i % w;
    const std::size_t y = i / w;
    visit(x, y);
    auto push = [&](std::size_t k) {
      if (data[k] != 0) {
        data[k] = 0;
        stack.push_back(k);
      }
    };
    // The edge tests keep the fill from wrapping between rows: at width 4, index 3 ends row 0 and
    // index 4 starts row 1, so they are no neighbours.
    if (x > 0) {
      push(i - 1);
    }
    if (x + 1 < w) {
      push(i + 1);
    }
    if (y > 0) {
      push(i - w);
    }
    if (y + 1 < h) {
      push(i + w);
    }
  }
}

// Needs n of at least 1, as n - 1 would wrap at 0. A point on the far edge stays inside: 1.0 times
// a width of 100 gives 100, which becomes index 99.
std::size_t nearest_index(double v, std::size_t n) {
  return std::min(sat_round<std::size_t>(v), n - 1);
}

// Runs the detector on a reduced grey copy and spreads its output back over the full size of
// `positive`, giving one probability per pixel.
std::expected<std::vector<float>, std::string> run_detector(const std::filesystem::path& data_dir,
                                                            const Image& positive) {
  const auto model = data_dir / "autodust" / models::assets::DETECTOR_FILE;
  APP_TRY(out, models::engine::run_model(data_dir, model,
                                         detector_input(positive, detector_input_size(positive.width, positive.height))));
  return probs_from_output(*out, positive.width, positive.height);
}

}  // namespace

// Identifies the healing by sensitivity and exclusion points, for instance "0.50|0.1000,0.2000".
// The points are written in the order given, so the same points in another order make another key.
std::string autodust_heal_key(std::span<const geometry::Point> points, float sensitivity) {
  std::string key = fmt::format("{:.2f}", sensitivity);
  for (const auto& p : points) {
    key += fmt::format("|{:.4f},{:.4f}", p[0], p[1]);
  }
  return key;
}

// Describes the pixels that the detector saw. Turns count modulo 4, so 5 quarter turns and 1 give
// the same key. Strokes and infrared removal are left out because they are applied after the map
// and the healed image have been taken.
std::string bake_source_key(bool hires, std::size_t src_w, std::size_t src_h, const views::gpu_upload::BakeSpec& spec) {
  // Angles too small to straighten bake like 0.
  const geometry::PictureGeometry& g = spec.geometry;
  const float angle = std::fabs(g.angle) < geometry::MIN_ANGLE ? 0.0F : g.angle;
  std::string key = fmt::format("{} {}x{} r{} h{:d} v{:d} a{}", hires ? "zoom" : "working", src_w, src_h,
                                g.rot90 % 4, g.flip_h, g.flip_v, angle);
  if (g.image_crop) {
    const auto& c = *g.image_crop;
    key += fmt::format(" c{},{},{},{}", c[0], c[1], c[2], c[3]);
  }
  return key;
}

std::size_t dust_max_area(std::size_t width, std::size_t height) {
  // The limit grows with the long side, not with the area: 2000 pixels allow 600, 4000 allow 1200,
  // and very small images still allow 1.
  return std::max<std::size_t>(1, std::max(width, height) * 600 / 2000);
}

DetectorSize detector_input_size(std::size_t width, std::size_t height) {
  if (width == 0 || height == 0) {
    return {};
  }
  const std::size_t short_side = std::min(width, height);
  // The scale is at most 1, so small images are not enlarged by it. A 3000x2000 image gets 512 /
  // 2000 = 0.256.
  const double s = static_cast<double>(std::min(short_side, DETECTOR_SHORT_SIDE)) / static_cast<double>(short_side);
  auto side = [s](std::size_t n) {
    const auto v = sat_round<std::uint32_t>(static_cast<double>(n) * s);
    // Rounds to the nearest multiple of 16, halves upward: 300 becomes 304 and 200 becomes 208,
    // while 768 stays.
    const std::uint32_t multiple = (v + 8U) & ~15U;
    return std::max(multiple, DETECTOR_MIN_SIDE);
  };
  return {side(width), side(height)};
}

// One grey channel in row order, with the shape given as batch, channel, height, width.
models::engine::Tensor detector_input(const Image& positive, DetectorSize size) {
  const Image small = geometry::convert::resize_to(positive, size.w, size.h);
  models::engine::Tensor t;
  t.shape = {1, 1, static_cast<std::int64_t>(small.height), static_cast<std::int64_t>(small.width)};
  t.values.resize(small.pixels.size());
  for (std::size_t i = 0; i < small.pixels.size(); ++i) {
    const auto& p = small.pixels[i];
    const float luma = (0.2126F * p[0] + 0.7152F * p[1]) + 0.0722F * p[2];
    // Maps 0..1 to -1..1, so a luma of 0.75 becomes 0.5; values outside 0..1 are cut first.
    t.values[i] = 2.0F * std::clamp(luma, 0.0F, 1.0F) - 1.0F;
  }
  return t;
}

std::expected<std::vector<float>, std::string> probs_from_output(const models::engine::Tensor& out,
                                                                 std::size_t width, std::size_t height) {
  const auto& shape = out.shape;
  // Refusing sizes of 0 and below here makes the unsigned casts and the `oh - 1` and `ow - 1`
  // further down valid.
  const bool has_zero = std::any_of(shape.begin(), shape.end(), [](std::int64_t d) { return d <= 0; });
  if (shape.size() < 2 || has_zero) {
    return std::unexpected(fmt::format("unexpected detector output shape: [{}]", fmt::join(shape, ", ")));
  }
  std::uint64_t count = 1;
  bool overflow = false;
  for (const std::int64_t d : shape) {
    overflow = overflow || __builtin_mul_overflow(count, static_cast<std::uint64_t>(d), &count);
  }
  // The product of the sizes must match the number of values, or the indexing below could read
  // past the end. An overflowing product is refused too, since its wrapped value could match by
  // chance.
  if (!out.contiguous || overflow || count != out.values.size()) {
    return std::unexpected(std::string("detector output not contiguous"));
  }
  const auto oh = static_cast<std::uint64_t>(shape[shape.size() - 2]);
  const auto ow = static_cast<std::uint64_t>(shape[shape.size() - 1]);
  std::vector<float> probs(width * height);
  for (std::size_t y = 0; y < height; ++y) {
    // Nearest sampling in whole numbers: with 1000 rows and 512 output rows, row 999 reads 999 *
    // 512 / 1000 = 511. Only the first plane is read if the output has several.
    const std::uint64_t sy = std::min<std::uint64_t>(std::uint64_t{y} * oh / height, oh - 1);
    for (std::size_t x = 0; x < width; ++x) {
      const std::uint64_t sx = std::min<std::uint64_t>(std::uint64_t{x} * ow / width, ow - 1);
      // The outputs are logits, and the logistic function turns them into probabilities: 0 becomes
      // 0.5.
      probs[y * width + x] = 1.0F / (1.0F + std::exp(-out.values[sy * ow + sx]));
    }
  }
  return probs;
}

// Removes at most one blob for each point, the one found nearest to it. The mask changes as the
// points are worked through, so a later point no longer sees a blob that an earlier one removed.
void erase_excluded(Mask& mask, std::span<const geometry::Point> points) {
  const std::size_t w = mask.w;
  const std::size_t h = mask.h;
  // An empty mask, or one whose data does not fit its size, is left as it is; the index arithmetic
  // below relies on both.
  if (w == 0 || h == 0 || mask.data.size() != w * h) {
    return;
  }
  const auto iw = static_cast<std::int64_t>(w);
  const auto ih = static_cast<std::int64_t>(h);
  for (const auto& p : points) {
    const auto px = static_cast<std::int64_t>(nearest_index(p[0] * static_cast<double>(w), w));
    const auto py = static_cast<std::int64_t>(nearest_index(p[1] * static_cast<double>(h), h));
    std::optional<std::size_t> hit;
    auto probe = [&](std::int64_t x, std::int64_t y) {
      // The test of `hit` keeps the first find, as the two probes of a middle row run one after
      // the other.
      if (!hit && x >= 0 && y >= 0 && x < iw && y < ih) {
        const auto i = static_cast<std::size_t>(y * iw + x);
        if (mask.data[i] != 0) {
          hit = i;
        }
      }
    };
    // Ring d is the square outline at distance d: its top and bottom rows are walked in full, the
    // rows between only at their two ends. Ring 0 is the point itself, and 6 rings cover 13x13
    // pixels. Growing outward makes the nearest ring win.
    for (std::int64_t d = 0; d <= EXCLUSION_RINGS && !hit; ++d) {
      for (std::int64_t y = py - d; y <= py + d && !hit; ++y) {
        if (y == py - d || y == py + d) {
          for (std::int64_t x = px - d; x <= px + d && !hit; ++x) {
            probe(x, y);
          }
        } else {
          probe(px - d, y);
          probe(px + d, y);
        }
      }
    }
    if (hit) {
      flood_clear(mask.data, w, h, *hit, [](std::size_t, std::size_t) {});
    }
  }
}

std::vector<Spot> blob_centroids(const Mask& mask) {
  std::vector<Spot> spots;
  const std::size_t w = mask.w;
  const std::size_t h = mask.h;
  if (w == 0 || h == 0 || mask.data.size() != w * h) {
    return spots;
  }
  // Works on a copy, because the fill erases each blob as it is counted and the caller still needs
  // the mask for healing.
  std::vector<std::uint8_t> left = mask.data;
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (left[i] == 0) {
      continue;
    }
    double sum_x = 0.0;
    double sum_y = 0.0;
    double count = 0.0;
    flood_clear(left, w, h, i, [&](std::size_t x, std::size_t y) {
      sum_x += static_cast<double>(x);
      sum_y += static_cast<double>(y);
      count += 1.0;
    });
    // Centres are fractions of the width and height, as the exclusion points are: a single pixel
    // at x = 10 of 100 gives 0.1, which `erase_excluded` maps back to index 10.
    spots.push_back({sum_x / count / static_cast<double>(w), sum_y / count / static_cast<double>(h)});
  }
  return spots;
}

// Builds the dust mask from the cached probabilities when they fit the image in size, otherwise
// from a new detector run. `fresh` is filled only by such a run, which tells the caller that there
// is something to store.
DustMask auto_dust_mask(const std::filesystem::path& data_dir, const Image& baked,
                        const film_core::engine::InversionParams& inv, std::span<const geometry::Point> exclusions,
                        const develop::DustProbs* cached, float sensitivity) {
  const std::size_t w = baked.width;
  const std::size_t h = baked.height;
  DustMask out;
  std::span<const float> probs;
  if (cached != nullptr && cached->width == w && cached->height == h && cached->probs.size() == w * h) {
    probs = cached->probs;
  } else {
    // The detector sees the inverted picture, as the user does.
    auto detected = run_detector(data_dir, film_core::engine::invert_image(baked, inv));
    // The mask stays empty and the flag is raised, so the caller can go on without healing and
    // knows not to keep the result.
    if (!detected) {
      out.detector_failed = true;
      return out;
    }
    out.fresh = develop::DustProbs{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                                   std::move(*detected), {}};
    // `probs` only views the vector inside `out.fresh`, which must stay in place until the mask is
    // made.
    probs = out.fresh->probs;
  }
  out.mask = film_core::dust::prob_defect_mask(w, h, probs, dust_max_area(w, h), sensitivity);
  if (!exclusions.empty()) {
    erase_excluded(out.mask, exclusions);
  }
  return out;
}

// Heals the strokes by one of two routes. With the inpainter asked for and installed, they become
// a mask for the model, and `heal_dust` then gets no strokes, only the infrared plane. Otherwise
// `heal_dust` takes both. `skip_dust_heal` drops the strokes on either route but leaves infrared
// removal on.
Image bake_for_view_from_baked(const std::filesystem::path& data_dir, Image image, const views::gpu_upload::BakeSpec& spec,
                               const Rgb& normaliser) {
  const std::size_t w = image.width;
  const std::size_t h = image.height;
  const auto stamps = views::gpu_upload::bake_stamps(spec, w, h);
  const std::vector<film_core::dust::Stamp> none;
  if (spec.migan && models::assets::installed(data_dir)) {
    if (!spec.skip_dust_heal) {
      const Mask brush = film_core::dust::rasterize(w, h, stamps, 0, 1.5F);
      // The inpainter takes a mask over the whole frame.
      Mask full{std::vector<std::uint8_t>(w * h, 0), 0, 0, w, h};
      for (std::size_t y = 0; y < brush.h; ++y) {
        // The brush mask covers only a window with its own origin. In a frame 100 wide, row 2 of a
        // window at x0 = 10, y0 = 5 lands at (5 + 2) * 100 + 10 = 710.
        std::copy_n(brush.data.begin() + static_cast<std::ptrdiff_t>(y * brush.w), brush.w,
                    full.data.begin() + static_cast<std::ptrdiff_t>((brush.y0 + y) * w + brush.x0));
      }
      if (full.any()) {
        // A failed pass keeps what it did; the strokes are not healed twice.
        (void)models::engine::inpaint(data_dir, image, full, normaliser);
      }
    }
    develop::heal_dust(image, none, geometry::ir_plane(image), spec.ir_removal);
    return image;
  }
  develop::heal_dust(image, spec.skip_dust_heal ? std::span<const film_core::dust::Stamp>(none) : stamps, geometry::ir_plane(image),
            spec.ir_removal);
  return image;
}

// The pointer leads into `cached`, so it is valid only while that optional lives unchanged.
const develop::DustProbs* usable_probs(const std::optional<develop::DustProbs>& cached,
                                       std::string_view source_key) {
  // A map made from another source or geometry describes other pixels.
  return cached && cached->source == source_key ? &*cached : nullptr;
}

bool healed_reusable(const develop::HealedImage& healed, std::string_view key, std::string_view source_key,
                     const DustMask& dust, const Image& baked) {
  // A fresh map rules out reuse even if the keys match, since the stored image was healed from an
  // earlier map. After a failed detector run the mask says nothing about the dust.
  return healed.key == key && healed.source == source_key && !dust.fresh && !dust.detector_failed &&
         healed.image.width == baked.width && healed.image.height == baked.height;
}

BakeOutcome bake_pixels(BakeJob job) {
  BakeOutcome out;
  Image baked = views::gpu_upload::bake_geometry(std::move(job.source), job.spec);
  if (job.auto_dust && models::assets::installed(job.data_dir, job.models)) {
    const auto& exclusions = job.spec.auto_dust_exclusions;
    const float sensitivity = job.spec.auto_dust.sensitivity;
    DustMask dust = auto_dust_mask(job.data_dir, baked, job.inv, exclusions,
                                   usable_probs(job.cached_probs, job.source_key), sensitivity);
    // Taken after the exclusions and before any healing, so the spots are reported even when the
    // stored image is used. A failed detector gives an empty list, not a missing one.
    out.spots = blob_centroids(dust.mask);
    const std::string key = autodust_heal_key(exclusions, sensitivity);
    if (job.use_healed && job.cached_healed &&
        healed_reusable(*job.cached_healed, key, job.source_key, dust, baked)) {
      baked = std::move(job.cached_healed->image);
    } else {
      // An empty mask needs no inpainting and counts as complete, so a picture without dust is
      // stored as well.
      bool healed_fully = true;
      if (dust.mask.any()) {
        healed_fully = models::assets::installed(job.data_dir, job.models) &&
                       models::engine::inpaint(job.data_dir, baked, dust.mask, job.base).has_value();
      }
      // Only a complete healing is worth keeping: a failed pass is tried
      // again by the next request.
      if (job.use_healed && !dust.detector_failed && healed_fully) {
        // A clone, because `baked` goes on to the stroke and infrared healing, which must not end
        // up in the stored image.
        out.healed = develop::HealedImage{key, baked.clone(), job.source_key};
      }
    }
    if (dust.fresh) {
      // Without this tag `usable_probs` would not match the map to the next request for the same
      // source.
      dust.fresh->source = job.source_key;
      out.probs = std::move(dust.fresh);
    }
  }
  const Image image = bake_for_view_from_baked(job.data_dir, std::move(baked), job.spec, job.base);
  out.bytes = std::move(views::gpu_upload::pack_rgba16f(image, views::gpu_upload::FEED_MAX_DIM).bytes);
  return out;
}

std::string autodust_event_text(const std::string& id, std::span<const Spot> spots) {
  return record::to_text(AutodustResult{spots.size(), id, std::vector<Spot>(spots.begin(), spots.end())});
}

namespace {

using shell::BodyResult;
using shell::Call;
using shell::Reply;

// Gathers everything under short session accesses, bakes on its own copies, then writes back and
// answers. The image must be made resident before `with_developed` reads it.
BodyResult working_baked_pixels_body(Call& call) {
  APP_TRY(id, call.arg<std::string>("id"));
  APP_TRY(params, call.arg<develop::InvertParams>("params"));
  APP_TRY(spec, call.arg<views::gpu_upload::BakeSpec>("spec"));
  APP_TRY(hires, call.arg<bool>("hires"));
  APP_TRY(session_ptr, call.state<develop::Session>());
  develop::Session& session = **session_ptr;
  APP_TRY(data_dir, call.app().data_dir());
  APP_TRY_VOID(ensure_resident(session, *id));

  struct Settings {
    Rgb base;
    film_core::engine::InversionParams inv;
  };
  APP_TRY(settings, with_developed(session, *id, [&](develop::CachedImage&, develop::Developed& d) {
             const Rgb base = params->base_override.value_or(d.base);
             auto inv = resolve_params(*params, base);
             // Set after `resolve_params`, so an override, or else the measured Dmax, has the last
             // word.
             inv.d_max = params->d_max_override.value_or(d.measured.d_max);
             return Settings{base, inv};
           }));

  const auto pick_source = [&]() -> std::expected<Image, std::string> {
    if (*hires) {
      return zoom_src_clone(session, *id);
    }
    // Copied with no lock held: the bake changes its source.
    APP_TRY(working,
            with_developed(session, *id, [](develop::CachedImage&, develop::Developed& d) { return d.working; }));
    return (*working)->clone();
  };
  APP_TRY(source, pick_source());

  BakeJob job;
  // The key needs the source's size and the spec, so it is made before the next two lines move
  // them away.
  job.source_key = bake_source_key(*hires, source->width, source->height, *spec);
  job.source = std::move(*source);
  job.spec = std::move(*spec);
  job.inv = settings->inv;
  job.base = settings->base;
  job.data_dir = std::move(*data_dir);
  job.auto_dust = job.spec.auto_dust.enabled;
  // Healed images are kept only for the working size; zoom requests heal anew each time. Detector
  // maps are looked up for both, and the "zoom" or "working" at the head of the key keeps them
  // apart.
  job.use_healed = job.auto_dust && !*hires;
  if (job.auto_dust) {
    // The lock ends with this block, so it is not held during the long bake.
    auto probs = session.dust_probs.lock();
    if (const auto it = probs->find(*id); it != probs->end()) {
      job.cached_probs = it->second;
    }
  }
  if (job.use_healed) {
    auto healed = session.healed.lock();
    if (const auto it = healed->find(*id); it != healed->end()) {
      // The pixels are cloned because the bake moves the cached image into its result, while the
      // session's entry must stay whole.
      job.cached_healed = develop::HealedImage{it->second.key, it->second.image.clone(), it->second.source};
    }
  }

  // `job` is captured by reference and moved from inside the call, so nothing below may read it.
  APP_TRY(outcome, shell::runtime::run_blocking([&job] { return bake_pixels(std::move(job)); }));
  if (outcome->probs) {
    // Replaces the earlier map of this id, so one map is kept per image, whichever source it came
    // from.
    session.dust_probs.lock()->insert_or_assign(*id, std::move(*outcome->probs));
  }
  if (outcome->healed) {
    session.healed.lock()->insert_or_assign(*id, std::move(*outcome->healed));
  }
  if (outcome->spots) {
    // Sent whenever the dust stage ran, also with a count of 0, and before the pixels are
    // returned.
    call.app().events().emit_text("autodust://result", autodust_event_text(*id, *outcome->spots));
  }
  return Reply::raw(std::move(outcome->bytes));
}

}  // namespace

void register_baked_pixel_commands(shell::Router& router) {
  router.add("working_baked_pixels", working_baked_pixels_body);
}

}  // namespace app_lib::views
