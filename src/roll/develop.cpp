#include "roll/develop.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <chrono>
#include <cmath>
#include <functional>
#include <latch>
#include <utility>

#include <fmt/format.h>

#include "develop/white_balance.hpp"
#include "geometry/arg_records.hpp"
#include "develop/decoding.hpp"
#include "develop/full_pass.hpp"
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
#include "util/try.hpp"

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

/// Black-and-white detection on the scan's film area, read from its image
/// or its samples.
template <class Pixels>
bool detect_bw(const Pixels& img, const std::optional<film_core::autocrop::CropRect>& area) {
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

/// The pixels a mask lets the healing write (only those can change), kept
/// as they were: `values` holds each row's set bytes in order, from
/// `row_start` of its row of the mask.
struct MaskedBefore {
  const film_core::dust::Mask* mask = nullptr;
  std::vector<std::size_t> row_start;
  std::vector<Rgb> values;
};

MaskedBefore masked_before(const Image& img, const film_core::dust::Mask& mask) {
  MaskedBefore out;
  out.mask = &mask;
  out.row_start.assign(mask.h + 1, 0);
  film_core::parallel::for_rows(mask.h, mask.w, [&](std::size_t b, std::size_t e) {
    for (std::size_t j = b; j < e; ++j) {
      const std::uint8_t* m = mask.data.data() + j * mask.w;
      out.row_start[j + 1] = static_cast<std::size_t>(std::count_if(m, m + mask.w, [](std::uint8_t v) { return v != 0; }));
    }
  });
  for (std::size_t j = 0; j < mask.h; ++j) {
    out.row_start[j + 1] += out.row_start[j];
  }
  out.values.resize(out.row_start[mask.h]);
  film_core::parallel::for_rows(mask.h, mask.w, [&](std::size_t b, std::size_t e) {
    for (std::size_t j = b; j < e; ++j) {
      const std::uint8_t* m = mask.data.data() + j * mask.w;
      const Rgb* row = img.pixels.data() + (mask.y0 + j) * img.width + mask.x0;
      std::size_t k = out.row_start[j];
      for (std::size_t i = 0; i < mask.w; ++i) {
        if (m[i] != 0) {
          out.values[k++] = row[i];
        }
      }
    }
  });
  return out;
}

/// Regions of 8-connected pixels whose colour differs from what they were
/// (`before`; a pixel outside its mask is compared with itself, so that a
/// NaN counts as changed as it would against a copy).
std::uint32_t changed_regions(const Image& img, const MaskedBefore& before) {
  const std::size_t w = img.width;
  const std::size_t h = img.height;
  const std::size_t n = img.pixels.size();
  const film_core::dust::Mask* mask = before.mask;
  std::vector<std::uint8_t> changed(w * h, 0);
  film_core::parallel::for_rows(h, w, [&](std::size_t b, std::size_t e) {
    for (std::size_t y = b; y < e && y * w < n; ++y) {
      const Rgb* row = img.pixels.data() + y * w;
      std::uint8_t* c = changed.data() + y * w;
      const std::size_t end = std::min(w, n - y * w);
      for (std::size_t x = 0; x < end; ++x) {
        c[x] = row[x] != row[x] ? 1 : 0;
      }
      if (mask == nullptr || y < mask->y0 || y - mask->y0 >= mask->h) {
        continue;
      }
      const std::size_t j = y - mask->y0;
      const std::uint8_t* m = mask->data.data() + j * mask->w;
      std::size_t k = before.row_start[j];
      for (std::size_t i = 0; i < mask->w && mask->x0 + i < end; ++i) {
        if (m[i] != 0) {
          c[mask->x0 + i] = row[mask->x0 + i] != before.values[k++] ? 1 : 0;
        }
      }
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

util::Done place_bytes(const Placing& placing, const fs::path& target, const std::vector<std::uint8_t>& bytes) {
  return placing(target, [&](const fs::path& path) { return util::write_new(path, bytes); });
}

/// The scan as decoded (a scanner TIFF as its samples), with the
/// fingerprint and stamp it had then.
struct ReadScan {
  std::optional<std::array<std::int64_t, 6>> stamp;
  std::string sha256;
  Image work;
  std::optional<film_core::decode::ScannerSamples> samples;
  bool tiff = false;
};

/// Opens once, when the scan's file is stamped and ready to be read again
/// (or will never be): the second fingerprint waits on it.
class ReadGate {
 public:
  void open(bool readable) {
    if (!m_opened.exchange(true)) {
      m_readable = readable;
      m_latch.count_down();
    }
  }
  /// Whether the file can be read, once the gate is open.
  [[nodiscard]] bool wait() const {
    m_latch.wait();
    return m_readable;
  }

 private:
  std::atomic<bool> m_opened{false};
  bool m_readable = false;
  std::latch m_latch{1};
};

/// The first fingerprint of a scan on file, read beside its decode (both
/// read the same bytes).
std::expected<void, std::string> fingerprint_file(const fs::path& scan, ReadScan& r) {
  APP_TRY(digest, sha256_file(scan));
  r.sha256 = std::move(*digest);
  return {};
}

/// The stamp and first fingerprint of a held scan's file, once it is stored.
std::expected<void, std::string> fingerprint_stored(const HeldScan& held, ReadScan& r, ReadGate& gate) {
  // The store's exception reaches its owner through its own wait; here it
  // only stops the develop.
  try {
    APP_TRY_VOID(held.stored());
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(util::path_text(held.path) + ": not stored");
  }
  r.stamp = file_stamp(held.path);
  gate.open(true);
  APP_TRY(digest, sha256_file(held.path));
  r.sha256 = std::move(*digest);
  return {};
}

/// The scan between the analysis steps, with the 2560-pixel copy that
/// calibration reuses while the scan is unchanged. A scanner TIFF stays as
/// its samples (half the memory of the image, read without a full-size
/// conversion) until a step changes the scan: `work` is empty while
/// `samples` is set.
struct Scan {
  Image work;
  std::optional<film_core::decode::ScannerSamples> samples;
  std::optional<Image> p2560;
  std::optional<film_core::autocrop::CropRect> area;
  bool tiff = false;
};

/// The scan as an image, for a step that changes it.
Image& image_of(Scan& s) {
  if (s.samples) {
    s.work = s.samples->to_image();
    s.samples.reset();
  }
  return s.work;
}

/// The scan reduced to `edge`: the same copy from its samples or its image.
Image proxy_of(const Scan& s, std::uint32_t edge) {
  return s.samples ? geometry::convert::proxy(*s.samples, edge) : geometry::convert::proxy(s.work, edge);
}

struct FilmKind {
  Film film = Film::Color;
  bool detected = false;
  [[nodiscard]] bool bw() const { return film == Film::Bw; }
};

struct Calibration {
  Rgb base{};
  bool positive = false;
  float d_max = 1.0F;
  Rgb balance{1.0F, 1.0F, 1.0F};
  std::optional<std::array<float, 4>> crop;
};

/// The frame found on the 2560-pixel copy `p`, on its detection copy: what
/// the calibration records, the Dmax is measured in and, for a copy at the
/// working size, `develop::film_area` finds.
std::optional<film_core::autocrop::CropRect> frame_of_copy(const Image& p) {
  return film_core::autocrop::detect_film_frame_crop(geometry::convert::proxy(p, DETECT_EDGE));
}

/// The film area `develop::film_area` finds on the 2560-pixel copy `p`,
/// whose frame is `frame`. A copy at the working size is its own working
/// copy, so its frame is the film area rather than one looked for on a copy
/// of the whole of it (tens of milliseconds on one thread).
std::optional<film_core::autocrop::CropRect> film_area_of_copy(
    const Image& p, const std::optional<film_core::autocrop::CropRect>& frame) {
  const auto working = geometry::convert::proxy_size(p.width, p.height, develop::WORKING_EDGE);
  if (working.width != p.width || working.height != p.height) {
    return develop::film_area(p);
  }
  return frame;
}

/// Film base, kind of original, Dmax, channel balance and the frame, on the
/// 2560-pixel copy `p` whose frame is `frame`. Each reads the copy alone, so
/// they run side by side; the Dmax and the balance once the base is known.
Calibration calibrate_copy(const Image& p, bool bw, const std::optional<film_core::autocrop::CropRect>& bw_crop,
                           const std::optional<film_core::autocrop::CropRect>& frame) {
  Calibration c;
  film_core::parallel::run_chunks(2, [&](std::size_t k) {
    if (k == 1) {
      c.positive = bw ? false : film_core::classify::classify_positive(p).positive;
      return;
    }
    const auto rebate = film_core::calibrate::detect_rebate_base(p);
    c.base = develop::develop_base(p, rebate);
    film_core::parallel::run_chunks(2, [&](std::size_t j) {
      if (j == 0) {
        c.d_max = develop::develop_dmax(p, c.base, frame);
      } else {
        c.balance = film_core::calibrate::sample_channel_balance(p, c.base);
      }
    });
  });
  c.crop = as_array(bw && bw_crop ? bw_crop : frame);
  return c;
}

/// What colour film's calibration and look read from the scan as decoded,
/// made beside the film kind: used only while no later step changes the
/// scan (no linearisation, dust removal or grey), so the answers are those
/// the steps would reach one after another.
struct Early {
  std::optional<Calibration> colour;
  std::optional<Image> look_copy;
};

/// The film area (reduced through the 2560-pixel copy), the film kind, and
/// display-encoded positive TIFFs made linear. The tests on the whole scan
/// and the look's copy run beside the 2560-pixel copy; the film area and
/// kind beside `early`'s calibration, once the copy is made.
FilmKind film_kind(Scan& s, const FrameEdits& edits, Early& early) {
  FilmKind kind;
  bool display_positive = false;
  // Dust removal or black-and-white film change the scan before it is
  // calibrated: nothing to make early then.
  const bool ahead = !edits.dust && !(edits.film && *edits.film == Film::Bw);
  std::optional<film_core::autocrop::CropRect> frame;
  film_core::parallel::run_chunks(ahead ? 3 : 2, [&](std::size_t k) {
    switch (k) {
      case 0:
        s.p2560 = proxy_of(s, CALIBRATION_EDGE);
        frame = frame_of_copy(*s.p2560);
        film_core::parallel::run_chunks(ahead ? 2 : 1, [&](std::size_t j) {
          if (j == 1) {
            early.colour = calibrate_copy(*s.p2560, false, std::nullopt, frame);
            return;
          }
          s.area = film_area_of_copy(*s.p2560, frame);
          if (edits.film) {
            kind.film = *edits.film;
          } else {
            kind.detected = true;
            kind.film = (s.samples ? detect_bw(*s.samples, s.area) : detect_bw(s.work, s.area)) ? Film::Bw : Film::Color;
          }
        });
        break;
      case 1:
        display_positive = s.tiff && (s.samples ? film_core::classify::classify_positive(*s.samples).positive &&
                                                      film_core::decode::looks_display_encoded(*s.samples)
                                                : film_core::classify::classify_positive(s.work).positive &&
                                                      film_core::decode::looks_display_encoded(s.work));
        break;
      default:
        early.look_copy = proxy_of(s, LOOK_EDGE);
        break;
    }
  });
  if (!kind.bw() && display_positive) {
    linearise_srgb(image_of(s));
    s.p2560.reset();
  }
  return kind;
}

struct DustResult {
  std::uint32_t spots = 0;
  std::optional<std::string> method;
};

/// Dust removal on the scan: from the infrared plane for colour film that
/// has one, else the specks found in the picture.
DustResult remove_dust(Scan& s, bool bw) {
  DustResult d;
  image_of(s);
  s.p2560.reset();
  std::optional<std::vector<float>> ir = std::move(s.work.ir);
  s.work.ir.reset();
  if (ir && !bw) {
    // The healing writes only masked pixels: those alone are kept to see
    // which changed, not a copy of the whole scan.
    film_core::dust::Mask mask;
    if (ir->size() == s.work.width * s.work.height) {
      mask = film_core::dust::ir_defect_mask(s.work.width, s.work.height, *ir, 50.0F);
    }
    MaskedBefore before;
    if (mask.any() && mask.x0 + mask.w <= s.work.width && mask.y0 + mask.h <= s.work.height) {
      before = masked_before(s.work, mask);
      film_core::dust::inpaint_masked(s.work, mask, 3);
    }
    d.spots = changed_regions(s.work, before);
    d.method = "infrared";
  } else {
    const auto specks = film_core::specks::find(s.work, s.area);
    film_core::specks::fill(s.work, specks);
    d.spots = static_cast<std::uint32_t>(specks.size());
    d.method = "found in the picture";
  }
  return d;
}

/// Black-and-white film: the frame found on the colour scan, then the
/// channels averaged.
std::optional<film_core::autocrop::CropRect> to_grey(Scan& s) {
  image_of(s);
  if (!s.p2560) {
    s.p2560 = geometry::convert::proxy(s.work, CALIBRATION_EDGE);
  }
  auto crop = frame_of_copy(*s.p2560);
  channel_mean(s.work);
  s.work.ir.reset();
  s.p2560.reset();
  return crop;
}

/// The calibration on the 2560-pixel copy, kept from the film kind while the
/// scan is unchanged (the copy is dropped with every change).
Calibration calibrate(Scan& s, bool bw, const std::optional<film_core::autocrop::CropRect>& bw_crop, Early& early) {
  if (s.p2560 && !bw && early.colour) {
    s.p2560.reset();
    return *early.colour;
  }
  early = {};
  const Image p = s.p2560 ? std::move(*s.p2560) : proxy_of(s, CALIBRATION_EDGE);
  s.p2560.reset();
  return calibrate_copy(p, bw, bw_crop, frame_of_copy(p));
}

/// The automatic look the library's develop seeds: white balance, exposure,
/// white balance again and per-zone balance on the analysis image, then the
/// tint refined on neutrals for colour negatives.
develop::InvertParams automatic_look(const Scan& s, const Calibration& c, bool bw, Early& early) {
  const Image q = early.look_copy ? std::move(*early.look_copy) : proxy_of(s, LOOK_EDGE);
  early = {};
  Image analysis;
  if (c.crop) {
    const auto r = geometry::crop_px({(*c.crop)[0], (*c.crop)[1], (*c.crop)[2], (*c.crop)[3]}, q.width, q.height);
    analysis = geometry::convert::crop(q, r.x, r.y, r.w, r.h);
  } else {
    analysis = q.clone();
  }
  develop::InvertParams params = develop::default_invert_params();
  params.positive = c.positive;
  Rgb b = c.base;
  auto wb = develop::seed_wb(analysis, params, b, c.d_max);
  params.temp = wb.temp;
  params.tint = wb.tint;
  params.wb_baseline = {1.0F, 1.0F, 1.0F};
  b = c.base;
  params.exposure = develop::seed_exposure(analysis, params, b, c.d_max);
  b = c.base;
  wb = develop::seed_wb(analysis, params, b, c.d_max);
  params.temp = wb.temp;
  params.tint = wb.tint;
  params.wb_baseline = {1.0F, 1.0F, 1.0F};
  b = c.base;
  const auto zones = develop::seed_per_zone(analysis, params, b, c.d_max);
  params.pz_sh = zones.sh;
  params.pz_mid = zones.mid;
  params.pz_hi = zones.hi;
  if (!bw && !c.positive) {
    const develop::TintRenderer render = [&](const develop::InvertParams& candidate) {
      develop::LookInputs look{candidate, c.crop, c.base, c.d_max, c.balance};
      return develop::render_look(q, look);
    };
    params.tint = develop::refine_tint_on_neutrals(params, render);
  }
  return params;
}

/// The frame's quick sliders on the automatic look.
void apply_sliders(develop::InvertParams& params, const FrameEdits& e) {
  const float light = std::clamp<float>(e.light, -100.0F, 100.0F);
  const float warmth = std::clamp<float>(e.warmth, -100.0F, 100.0F);
  const float contrast = std::clamp<float>(e.contrast, -100.0F, 100.0F);
  params.exposure = std::clamp(params.exposure + light / 100.0F * 1.25F, -5.0F, 5.0F);
  float mired = 1000000.0F / std::max(params.temp, 1.0F);
  mired = std::max(mired - warmth / 2.0F, 1.0F);
  params.temp = std::clamp(1000000.0F / mired, 2000.0F, 25000.0F);
  params.contrast = std::clamp(params.contrast + contrast / 100.0F * 45.0F, -100.0F, 100.0F);
}

/// The look at full resolution, in one pass over bands of the scan (grain
/// of the working image, the frame cut out, inversion, finishing, luma for
/// black-and-white film), then the frame's orientation and crop.
Image render_photo(const Scan& s, const develop::LookInputs& look, bool bw, const FrameEdits& e) {
  develop::FullPass pass;
  if (s.samples) {
    pass.samples = &*s.samples;
  } else {
    pass.scan = &s.work;
  }
  pass.grain_edge = CALIBRATION_EDGE;
  if (look.crop) {
    const auto& c = *look.crop;
    const std::size_t width = s.samples ? s.samples->width : s.work.width;
    const std::size_t height = s.samples ? s.samples->height : s.work.height;
    pass.crop = geometry::crop_px({c[0], c[1], c[2], c[3]}, width, height);
  }
  pass.inversion = develop::inversion_from(look.params, look.base, look.d_max, look.cam_balance);
  pass.finish = develop::finish_from(look.params);
  pass.luma = bw;
  Image photo = develop::render_full(pass);
  if (e.rot90 % 4 != 0 || e.flip_h) {
    photo = geometry::convert::orient(photo, e.rot90, e.flip_h, false);
  }
  if (e.crop) {
    const auto& c = *e.crop;
    const auto r = geometry::crop_px({c[0], c[1], c[2], c[3]}, photo.width, photo.height);
    photo = geometry::convert::crop(photo, r.x, r.y, r.w, r.h);
  }
  return photo;
}

struct Encoded {
  std::expected<std::vector<std::uint8_t>, std::string> jpeg;
  std::expected<std::vector<std::uint8_t>, std::string> preview;
};

/// Waits for the scan's stamp and first fingerprint, or says why they are
/// missing.
using FirstRead = std::function<std::expected<void, std::string>()>;

/// The second fingerprint of the scan, read beside the render and the
/// first.
using SecondRead = std::function<std::expected<std::string, std::string>()>;

/// The photo TIFF and JPEG placed in that order. The TIFF is encoded on
/// every core first; the JPEG and the preview are then encoded while the
/// first fingerprint (`first`) is still awaited and the TIFF is written,
/// which wait on the disk more than on the cores. The TIFF is encoded while
/// that fingerprint is still read; nothing is placed before it is in, and
/// its error comes before an encoder's. The scan's stamp taken before the first fingerprint must
/// still hold once the JPEG is in place, so a change at any time before the
/// sidecar is caught although the second read (`second`, joined here) came
/// early. (The threads are joined on every return.) The preview, or its
/// encoder's error.
std::expected<Encoded, std::string> place_photos(const Image& photo, const fs::path& scan, const ReadScan& read,
                                                 const fs::path& tiff_path, const fs::path& jpeg_path,
                                                 const Placing& placing, const FirstRead& first,
                                                 const SecondRead& second, RenderTimes& t,
                                                 const std::function<void(double&)>& lap) {
  Encoded encoded;
  std::jthread jpeg_task;
  {
    // Written to its temporary strip by strip as the strips are deflated on
    // every core; the JPEG and the preview are encoded once it is, while the
    // first fingerprint is waited for and the file is linked or renamed into
    // place (only once the fingerprint is in).
    std::optional<util::Done> first_in;
    auto placed = placing(tiff_path, [&](const fs::path& path) {
      return util::write_new(path, [&](util::ByteSink& out) -> util::Done {
        auto file = encode::stream_photo_tiff(
            out, [&](const encode::StripSink& sink) { return encode::encode_photo_tiff_pieces(photo, true, sink); }, "");
        if (file) {
          jpeg_task = std::jthread([&] {
            encoded.jpeg = encode::encode_photo_jpeg(photo, PHOTO_QUALITY);
            encoded.preview =
                encode::encode_jpeg_bytes(geometry::convert::proxy(photo, FRAME_PREVIEW_EDGE), FRAME_PREVIEW_QUALITY);
          });
        }
        first_in = first();
        if (!*first_in) {
          return *first_in;
        }
        if (!file) {
          return std::unexpected(file.error());
        }
        return encode::put_photo_tiff_end(out, *file);
      });
    });
    // A temporary that could not be made never reached the wait.
    if (!first_in) {
      first_in = first();
    }
    if (!*first_in) {
      return std::unexpected(first_in->error());
    }
    if (!placed) {
      return std::unexpected(placed.error());
    }
  }
  lap(t.tiff);
  jpeg_task.join();
  if (!encoded.jpeg) {
    return std::unexpected(encoded.jpeg.error());
  }
  APP_TRY_VOID(place_bytes(placing, jpeg_path, *encoded.jpeg));
  lap(t.jpeg);
  APP_TRY(h2, second());
  if (*h2 != read.sha256 || file_stamp(scan) != read.stamp) {
    return std::unexpected(fmt::format("{} changed while converting", util::path_text(scan)));
  }
  lap(t.hash);
  return encoded;
}

/// The sidecar of a frame but for what its develop measures.
Sidecar frame_sidecar(const Roll& roll, std::uint32_t frame, const Source& source, const FrameEdits& edits,
                      const std::string& created, const std::optional<std::string>& edited) {
  Sidecar sc;
  sc.frame = frame;
  sc.created = created;
  sc.edited = edited;
  sc.source = source;
  sc.photos = {rel(roll.root(), roll.photo_tiff(frame)), rel(roll.root(), roll.photo_jpeg(frame))};
  if (!edits.is_none()) {
    sc.edits = edits;
  }
  return sc;
}

/// What the develop decided and measured, as the sidecar records it.
Conversion conversion_of(const FilmKind& kind, const DustResult& dust, const Calibration& cal,
                         const develop::InvertParams& params) {
  Conversion c;
  c.film = kind.film;
  c.film_detected = kind.detected;
  c.dust_spots = dust.spots;
  c.dust_method = dust.method;
  c.positive_input = cal.positive;
  c.crop = cal.crop;
  c.film_base = cal.base;
  c.d_max = cal.d_max;
  c.channel_balance = cal.balance;
  c.settings = params;
  return c;
}

}  // namespace

Placing place_new() {
  return [](const fs::path& target, const util::Writer& writer) { return writer(target); };
}

Placing place_replace() {
  return [](const fs::path& target, const util::Writer& writer) { return util::replace_file(target, writer); };
}

std::expected<FrameResult, std::string> render_frame(const Roll& roll, std::uint32_t frame, const Source& source,
                                                     const FrameEdits& edits, const std::string& created,
                                                     const std::optional<std::string>& edited, const Placing& placing,
                                                     RenderTimes* times, HeldScan* held) {
  RenderTimes local;
  RenderTimes& t = times != nullptr ? *times : local;
  auto step = Clock::now();
  const std::function<void(double&)> lap = [&](double& slot) {
    const auto now = Clock::now();
    slot += std::chrono::duration<double>(now - step).count();
    step = now;
  };
  const fs::path scan = held != nullptr ? held->path : roll.original_scan(frame);
  const fs::path tiff_path = roll.photo_tiff(frame);
  const fs::path jpeg_path = roll.photo_jpeg(frame);
  const fs::path sidecar_path = roll.sidecar(frame);

  // The stamp and first fingerprint are read on a thread of their own
  // beside the analysis and the render (a held scan's once its file is
  // stored); nothing is placed before they are in.
  Clock::time_point clock;
  ReadScan read;
  std::expected<void, std::string> fingerprinted;
  ReadGate readable;
  std::jthread fingerprint_task;
  if (held != nullptr) {
    read.work = std::move(held->image);
    read.tiff = true;
    clock = Clock::now();
    fingerprint_task = std::jthread([&] {
      fingerprinted = fingerprint_stored(*held, read, readable);
      readable.open(false);  // a scan that was never stored
    });
  } else {
    read.stamp = file_stamp(scan);
    readable.open(true);
    fingerprint_task = std::jthread([&] { fingerprinted = fingerprint_file(scan, read); });
    clock = Clock::now();
    auto decoded = develop::decode_scan_samples_unchecked(scan.string());
    if (!decoded) {
      // A scan that cannot be read says so before it says it cannot be decoded.
      fingerprint_task.join();
      if (!fingerprinted) {
        return std::unexpected(fingerprinted.error());
      }
      return std::unexpected(decoded.error());
    }
    read.work = std::move(decoded->image);
    read.samples = std::move(decoded->samples);
    read.tiff = decoded->tiff;
  }
  Scan s{std::move(read.work), std::move(read.samples), std::nullopt, std::nullopt, read.tiff};
  if (s.samples && s.samples->data == nullptr) {
    image_of(s);  // nothing to read a band from
  }
  lap(t.decode);

  Early early;
  const FilmKind kind = film_kind(s, edits, early);
  const bool bw = kind.bw();
  DustResult dust;
  if (edits.dust) {
    dust = remove_dust(s, bw);
  }
  std::optional<film_core::autocrop::CropRect> bw_crop;
  if (bw) {
    bw_crop = to_grey(s);
  }
  const Calibration cal = calibrate(s, bw, bw_crop, early);
  develop::InvertParams params = automatic_look(s, cal, bw, early);
  apply_sliders(params, edits);
  lap(t.analyse);

  // The second fingerprint is read while the photo is rendered and encoded,
  // beside the first once the file is there.
  std::expected<std::string, std::string> h2;
  std::jthread h2_task([&] {
    if (readable.wait()) {
      h2 = sha256_file(scan);
    }
  });
  const SecondRead second = [&] {
    h2_task.join();
    return h2;
  };

  s.work.ir.reset();  // no later step reads the plane
  const Image photo =
      render_photo(s, develop::LookInputs{params, cal.crop, cal.base, cal.d_max, cal.balance}, bw, edits);
  s.work = Image();
  s.samples.reset();
  const double elapsed = std::chrono::duration<double>(Clock::now() - clock).count();
  const float convert_seconds = elapsed > 0 ? static_cast<float>(elapsed) : 0.0F;
  lap(t.render);

  const FirstRead first = [&]() -> std::expected<void, std::string> {
    fingerprint_task.join();
    return fingerprinted;
  };
  APP_TRY(encoded, place_photos(photo, scan, read, tiff_path, jpeg_path, placing, first, second, t, lap));

  // The sidecar is the last file of the frame.
  Sidecar sc = frame_sidecar(roll, frame, source, edits, created, edited);
  sc.original_scan = {rel(roll.root(), scan), read.sha256};
  sc.photo_size = {photo.width, photo.height};
  sc.conversion = conversion_of(kind, dust, cal, params);
  sc.convert_seconds = convert_seconds;
  const std::string text = sidecar_text(sc);
  APP_TRY_VOID(placing(sidecar_path, [&](const fs::path& path) { return util::write_new(path, std::string_view(text)); }));
  lap(t.sidecar);

  if (!encoded->preview) {
    return std::unexpected(encoded->preview.error());
  }
  lap(t.preview);

  FrameResult out;
  out.frame = frame;
  out.original_scan = scan;
  out.photo_tiff = tiff_path;
  out.photo_jpeg = jpeg_path;
  out.sidecar = sidecar_path;
  out.preview_jpeg = std::move(*encoded->preview);
  out.width = static_cast<std::uint32_t>(photo.width);
  out.height = static_cast<std::uint32_t>(photo.height);
  out.convert_seconds = convert_seconds;
  return out;
}

}  // namespace app_lib::roll
