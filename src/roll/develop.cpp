#include "roll/develop.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <thread>
#include <chrono>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "views/analysis.hpp"
#include "geometry/arg_records.hpp"
#include "develop/decoding.hpp"
#include "develop/develop.hpp"
#include "develop/render_settings.hpp"
#include "develop/seeds.hpp"
#include "geometry/convert.hpp"
#include "encode/encode.hpp"
#include "film_core/autocrop.hpp"
#include "film_core/calibrate.hpp"
#include "film_core/classify.hpp"
#include "film_core/decode.hpp"
#include "film_core/dust.hpp"
#include "film_core/engine.hpp"
#include "film_core/finish.hpp"
#include "film_core/parallel.hpp"
#include "film_core/specks.hpp"
#include "develop/image_sizes.hpp"
#include "develop/invert_params.hpp"

namespace app_lib::roll {

namespace {

using film_core::image::Image;
using Rgb = std::array<float, 3>;
using Clock = std::chrono::steady_clock;

// The copies the library's develop makes: calibration and the grain on the
// working size, the frame found and the look measured as it does.
constexpr std::uint32_t CALIBRATION_EDGE = develop::WORKING_EDGE;
constexpr std::uint32_t DETECT_EDGE = develop::FRAME_DETECT_EDGE;
constexpr std::uint32_t LOOK_EDGE = develop::ANALYSIS_EDGE;
constexpr std::uint8_t PHOTO_QUALITY = 92;

std::optional<std::array<float, 4>> as_array(const std::optional<film_core::autocrop::CropRect>& c) {
  if (!c) {
    return std::nullopt;
  }
  return std::array<float, 4>{c->x, c->y, c->w, c->h};
}

/// Black-and-white detection on the scan's film area.
bool detect_bw(const Image& img, const std::optional<film_core::autocrop::CropRect>& area) {
  if (img.width == 0) {
    return false;
  }
  const float s = film_core::classify::spread_with_gains(img, area, {1.0F, 1.0F, 1.0F});
  if (s < 0.12F) {
    return true;
  }
  if (s < 0.45F) {
    return film_core::classify::tint_free_spread(img, area) < 0.25F;
  }
  return false;
}

void linearise_srgb(Image& img) {
  film_core::parallel::for_items(img.pixels.size(), [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      for (float& v : img.pixels[i]) {
        v = v <= 0.04045F ? v / 12.92F : std::pow((v + 0.055F) / 1.055F, 2.4F);
      }
    }
  });
}

/// Regions of 8-connected pixels whose colour differs from `before`.
std::uint32_t changed_regions(const Image& img, const std::vector<Rgb>& before) {
  const std::size_t w = img.width;
  const std::size_t h = img.height;
  const std::size_t n = std::min(img.pixels.size(), before.size());
  std::vector<std::uint8_t> changed(w * h, 0);
  film_core::parallel::for_items(n, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      changed[i] = img.pixels[i] != before[i] ? 1 : 0;
    }
  });
  std::uint32_t regions = 0;
  std::vector<std::size_t> stack;
  for (std::size_t start = 0; start < n; ++start) {
    if (changed[start] != 1) {
      continue;
    }
    ++regions;
    changed[start] = 2;
    stack.push_back(start);
    while (!stack.empty()) {
      const std::size_t i = stack.back();
      stack.pop_back();
      const std::size_t x = i % w;
      const std::size_t y = i / w;
      for (std::size_t ny = y == 0 ? 0 : y - 1; ny <= std::min(y + 1, h - 1); ++ny) {
        for (std::size_t nx = x == 0 ? 0 : x - 1; nx <= std::min(x + 1, w - 1); ++nx) {
          const std::size_t k = ny * w + nx;
          if (k < n && changed[k] == 1) {
            changed[k] = 2;
            stack.push_back(k);
          }
        }
      }
    }
  }
  return regions;
}

void channel_mean(Image& img) {
  film_core::parallel::for_items(img.pixels.size(), [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      auto& p = img.pixels[i];
      const float m = (p[0] + p[1] + p[2]) / 3.0F;
      p = {m, m, m};
    }
  });
}

void luma(Image& img) {
  film_core::parallel::for_items(img.pixels.size(), [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      auto& p = img.pixels[i];
      const float y = 0.2126F * p[0] + 0.7152F * p[1] + 0.0722F * p[2];
      p = {y, y, y};
    }
  });
}

/// `render_look` of an image the caller gives up, so that no full-size copy
/// is made when there is nothing to crop: same steps, same numbers.
Image render_owned(Image img, const develop::LookInputs& look) {
  if (look.crop) {
    const auto& c = *look.crop;
    const auto r = geometry::crop_px({c[0], c[1], c[2], c[3]}, img.width, img.height);
    if (r.x != 0 || r.y != 0 || r.w != img.width || r.h != img.height) {
      img = geometry::convert::crop(img, r.x, r.y, r.w, r.h);
    }
  }
  const auto s = develop::inversion_from(look.params, look.base, look.d_max, look.cam_balance);
  Image inverted = film_core::engine::invert_image_core(img, s);
  img = Image();
  return film_core::finish::finish_image(inverted, develop::finish_from(look.params));
}

/// What changes when a file is written: size, modification and change
/// times, inode; none when it cannot be read.
std::optional<std::array<std::int64_t, 6>> file_stamp(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) {
    return std::nullopt;
  }
  return std::array<std::int64_t, 6>{static_cast<std::int64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                                     st.st_ctim.tv_sec, st.st_ctim.tv_nsec, static_cast<std::int64_t>(st.st_ino)};
}

Done place_bytes(const Placing& placing, const fs::path& target, const std::vector<std::uint8_t>& bytes) {
  return placing(target, [&](const fs::path& path) { return write_new(path, bytes); });
}

}  // namespace

Placing place_new() {
  return [](const fs::path& target, const Writer& writer) { return writer(target); };
}

Placing place_replace() {
  return [](const fs::path& target, const Writer& writer) { return replace_file(target, writer); };
}

std::expected<FrameResult, std::string> render_frame(const Roll& roll, std::uint32_t frame, const Source& source,
                                                     const FrameEdits& edits, const std::string& created,
                                                     const std::optional<std::string>& edited, const Placing& placing,
                                                     RenderTimes* times) {
  RenderTimes local;
  RenderTimes& t = times != nullptr ? *times : local;
  auto step = Clock::now();
  auto lap = [&](double& slot) {
    const auto now = Clock::now();
    slot += std::chrono::duration<double>(now - step).count();
    step = now;
  };

  // 1. Paths.
  const fs::path scan = roll.original_scan(frame);
  const fs::path tiff_path = roll.photo_tiff(frame);
  const fs::path jpeg_path = roll.photo_jpeg(frame);
  const fs::path sidecar_path = roll.sidecar(frame);

  // 2-4. The first fingerprint, taken while the scan is decoded (both read
  // the same bytes; the clock covers the decode only).
  const auto stat0 = file_stamp(scan);
  std::expected<std::string, std::string> h1;
  std::jthread h1_task([&] { h1 = sha256_file(scan); });
  const auto clock = Clock::now();
  auto decoded = develop::decode_scan_unchecked(scan.string());
  h1_task.join();
  if (!h1) {
    return std::unexpected(h1.error());
  }
  if (!decoded) {
    return std::unexpected(decoded.error());
  }
  Image work = std::move(decoded->image);
  const bool tiff_decoded = decoded->tiff;
  lap(t.decode);

  // 5. Film area, on the 2560-pixel copy that calibration reuses while the
  // scan is unchanged (the film area reduces through that same copy).
  std::optional<Image> p2560 = geometry::convert::proxy(work, CALIBRATION_EDGE);
  const auto area = develop::film_area(*p2560);

  // 6. Film kind.
  Film film = Film::Color;
  bool film_detected = false;
  if (edits.film) {
    film = *edits.film;
  } else {
    film_detected = true;
    film = detect_bw(work, area) ? Film::Bw : Film::Color;
  }
  const bool bw = film == Film::Bw;

  // 7. Display-encoded positive TIFFs.
  if (!bw && tiff_decoded && film_core::classify::classify_positive(work).positive &&
      film_core::decode::looks_display_encoded(work)) {
    linearise_srgb(work);
    p2560.reset();
  }

  // 8. Dust.
  std::uint32_t dust_spots = 0;
  std::optional<std::string> dust_method;
  if (edits.dust) {
    p2560.reset();
    std::optional<std::vector<float>> ir = std::move(work.ir);
    work.ir.reset();
    if (ir && !bw) {
      const std::vector<Rgb> before = work.pixels;
      if (ir->size() == work.width * work.height) {
        const auto mask = film_core::dust::ir_defect_mask(work.width, work.height, *ir, 50.0F);
        if (mask.any()) {
          film_core::dust::inpaint_masked(work, mask, 3);
        }
      }
      dust_spots = changed_regions(work, before);
      dust_method = "infrared";
    } else {
      const auto specks = film_core::specks::find(work, area);
      film_core::specks::fill(work, specks);
      dust_spots = static_cast<std::uint32_t>(specks.size());
      dust_method = "found in the picture";
    }
  }

  // 9. Black-and-white conversion.
  std::optional<film_core::autocrop::CropRect> bw_crop;
  if (bw) {
    if (!p2560) {
      p2560 = geometry::convert::proxy(work, CALIBRATION_EDGE);
    }
    bw_crop = film_core::autocrop::detect_film_frame_crop(geometry::convert::proxy(*p2560, DETECT_EDGE));
    channel_mean(work);
    work.ir.reset();
    p2560.reset();
  }

  // 10. Calibration on the 2560-pixel copy.
  Rgb base{};
  bool positive = false;
  float d_max = 1.0F;
  Rgb balance{1.0F, 1.0F, 1.0F};
  std::optional<film_core::autocrop::CropRect> frame_crop;
  {
    const Image p = p2560 ? std::move(*p2560) : geometry::convert::proxy(work, CALIBRATION_EDGE);
    p2560.reset();
    const auto rebate = film_core::calibrate::detect_rebate_base(p);
    base = develop::develop_base(p, rebate);
    positive = bw ? false : film_core::classify::classify_positive(p).positive;
    d_max = develop::develop_dmax(p, base);
    balance = film_core::calibrate::sample_channel_balance(p, base);
    frame_crop = bw && bw_crop ? bw_crop : film_core::autocrop::detect_film_frame_crop(geometry::convert::proxy(p, DETECT_EDGE));
  }
  const auto crop = as_array(frame_crop);

  // 11. Analysis image.
  const Image q = geometry::convert::proxy(work, LOOK_EDGE);
  Image analysis;
  if (crop) {
    const auto r = geometry::crop_px({(*crop)[0], (*crop)[1], (*crop)[2], (*crop)[3]}, q.width, q.height);
    analysis = geometry::convert::crop(q, r.x, r.y, r.w, r.h);
  } else {
    analysis = q.clone();
  }

  // 12. Automatic look.
  develop::InvertParams params = develop::default_invert_params();
  params.positive = positive;
  {
    Rgb b = base;
    auto wb = develop::seed_wb(analysis, params, b, d_max);
    params.temp = wb.temp;
    params.tint = wb.tint;
    params.wb_baseline = {1.0F, 1.0F, 1.0F};
    b = base;
    params.exposure = develop::seed_exposure(analysis, params, b, d_max);
    b = base;
    wb = develop::seed_wb(analysis, params, b, d_max);
    params.temp = wb.temp;
    params.tint = wb.tint;
    params.wb_baseline = {1.0F, 1.0F, 1.0F};
    b = base;
    const auto zones = develop::seed_per_zone(analysis, params, b, d_max);
    params.pz_sh = zones.sh;
    params.pz_mid = zones.mid;
    params.pz_hi = zones.hi;
  }

  // 13. Tint refinement for colour negatives.
  if (!bw && !positive) {
    const views::TintRenderer render = [&](const develop::InvertParams& candidate) {
      develop::LookInputs look{candidate, crop, base, d_max, balance};
      return develop::render_look(q, look);
    };
    params.tint = views::refine_tint_on_neutrals(params, render);
  }

  // 15. Quick sliders.
  const FrameEdits e = edits;
  const float light = std::clamp<float>(e.light, -100.0F, 100.0F);
  const float warmth = std::clamp<float>(e.warmth, -100.0F, 100.0F);
  const float contrast = std::clamp<float>(e.contrast, -100.0F, 100.0F);
  params.exposure = std::clamp(params.exposure + light / 100.0F * 1.25F, -5.0F, 5.0F);
  {
    float mired = 1000000.0F / std::max(params.temp, 1.0F);
    mired = std::max(mired - warmth / 2.0F, 1.0F);
    params.temp = std::clamp(1000000.0F / mired, 2000.0F, 25000.0F);
  }
  params.contrast = std::clamp(params.contrast + contrast / 100.0F * 45.0F, -100.0F, 100.0F);
  lap(t.analyse);

  // 14, 16. The look, rendered at full resolution.
  const develop::LookInputs look{params, crop, base, d_max, balance};
  Image photo;
  {
    work.ir.reset();  // no later step reads the plane
    Image matched = geometry::convert::match_proxy_noise(work, CALIBRATION_EDGE);
    work = Image();
    photo = render_owned(std::move(matched), look);
  }
  // 17. Luma for black-and-white film.
  if (bw) {
    luma(photo);
  }
  // 18. Orientation and the user's crop.
  if (e.rot90 % 4 != 0 || e.flip_h) {
    photo = geometry::convert::orient(photo, e.rot90, e.flip_h, false);
  }
  if (e.crop) {
    const auto& c = *e.crop;
    const auto r = geometry::crop_px({c[0], c[1], c[2], c[3]}, photo.width, photo.height);
    photo = geometry::convert::crop(photo, r.x, r.y, r.w, r.h);
  }
  // 19. Stop the clock.
  const double elapsed = std::chrono::duration<double>(Clock::now() - clock).count();
  const float convert_seconds = elapsed > 0 ? static_cast<float>(elapsed) : 0.0F;
  lap(t.render);

  // 20-22. The JPEG and the preview are encoded, and the second fingerprint
  // read, while the TIFF is encoded and placed; the files are placed in their
  // order, TIFF first. The scan's stamp (size, modification and change
  // times, inode) taken before the first fingerprint must still hold once
  // the JPEG is in place, so a change at any time before the sidecar is
  // caught even when the second read came early. (The threads are joined
  // on every return.)
  using Bytes = std::expected<std::vector<std::uint8_t>, std::string>;
  struct Encoded {
    Bytes jpeg;
    Bytes preview;
  };
  std::expected<std::string, std::string> h2;
  std::jthread h2_task([&] { h2 = sha256_file(scan); });
  Encoded encoded;
  std::jthread jpeg_task([&] {
    encoded.jpeg = encode::encode_photo_jpeg(photo, PHOTO_QUALITY);
    encoded.preview = encode::encode_jpeg_bytes(geometry::convert::proxy(photo, FRAME_PREVIEW_EDGE), FRAME_PREVIEW_QUALITY);
  });
  {
    auto bytes = encode::encode_photo_tiff(photo, true);
    if (!bytes) {
      return std::unexpected(bytes.error());
    }
    if (auto placed = place_bytes(placing, tiff_path, *bytes); !placed) {
      return std::unexpected(placed.error());
    }
  }
  lap(t.tiff);
  jpeg_task.join();
  if (!encoded.jpeg) {
    return std::unexpected(encoded.jpeg.error());
  }
  if (auto placed = place_bytes(placing, jpeg_path, *encoded.jpeg); !placed) {
    return std::unexpected(placed.error());
  }
  lap(t.jpeg);
  h2_task.join();
  if (!h2) {
    return std::unexpected(h2.error());
  }
  if (*h2 != *h1 || file_stamp(scan) != stat0) {
    return std::unexpected(fmt::format("{} changed while converting", path_text(scan)));
  }
  lap(t.hash);

  // 23. Sidecar, the last file of the frame.
  Sidecar sc;
  sc.frame = frame;
  sc.created = created;
  sc.edited = edited;
  sc.source = source;
  sc.original_scan = {rel(roll.root(), scan), *h1};
  sc.photos = {rel(roll.root(), tiff_path), rel(roll.root(), jpeg_path)};
  sc.photo_size = {photo.width, photo.height};
  if (!edits.is_none()) {
    sc.edits = edits;
  }
  sc.conversion.film = film;
  sc.conversion.film_detected = film_detected;
  sc.conversion.dust_spots = dust_spots;
  sc.conversion.dust_method = dust_method;
  sc.conversion.positive_input = positive;
  sc.conversion.crop = crop;
  sc.conversion.film_base = base;
  sc.conversion.d_max = d_max;
  sc.conversion.channel_balance = balance;
  sc.conversion.settings = params;
  sc.convert_seconds = convert_seconds;
  const std::string text = sidecar_text(sc);
  if (auto placed =
          placing(sidecar_path, [&](const fs::path& path) { return write_new(path, std::string_view(text)); });
      !placed) {
    return std::unexpected(placed.error());
  }
  lap(t.sidecar);

  // 24. Preview.
  if (!encoded.preview) {
    return std::unexpected(encoded.preview.error());
  }
  lap(t.preview);

  FrameResult out;
  out.frame = frame;
  out.original_scan = scan;
  out.photo_tiff = tiff_path;
  out.photo_jpeg = jpeg_path;
  out.sidecar = sidecar_path;
  out.preview_jpeg = std::move(*encoded.preview);
  out.width = static_cast<std::uint32_t>(photo.width);
  out.height = static_cast<std::uint32_t>(photo.height);
  out.convert_seconds = convert_seconds;
  return out;
}

}  // namespace app_lib::roll
