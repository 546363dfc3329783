#include "develop/full_pass.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <expected>
#include <string>
#include <thread>
#include <vector>

#include "develop/render_settings.hpp"
#include "encode/quantise.hpp"
#include "film_core/parallel.hpp"
#include "geometry/convert.hpp"
#include "util/try.hpp"

namespace app_lib::develop {

namespace {

using Rect = film_core::calibrate::SampleRect;

using film_core::image::floats;
float* floats(Image& img) { return floats(img.pixels); }

/// The size of the scan a pass reads.
std::size_t scan_width(const FullPass& pass) { return pass.scan != nullptr ? pass.scan->width : pass.samples->width; }
std::size_t scan_height(const FullPass& pass) {
  return pass.scan != nullptr ? pass.scan->height : pass.samples->height;
}

/// The crop kept inside the scan, as `convert::crop` keeps it.
Rect clamped(const std::optional<Rect>& crop, std::size_t width, std::size_t height) {
  if (!crop) {
    return {0, 0, width, height};
  }
  const std::size_t x = std::min(crop->x, width);
  const std::size_t y = std::min(crop->y, height);
  return {x, y, std::min(crop->w, width - x), std::min(crop->h, height - y)};
}

/// Row `y` of the samples as the floats `ScannerSamples::to_image` gives
/// (code over full scale, looked up in `values`; grey in all three
/// channels), infrared left out.
template <class T, std::size_t Spp>
void sample_row(const film_core::decode::ScannerSamples& s, const float* values, std::size_t y, float* out) {
  const T* in = reinterpret_cast<const T*>(s.data.get()) + y * s.width * Spp;
  if constexpr (Spp == 3) {
    for (std::size_t i = 0; i < 3 * s.width; ++i) {
      out[i] = values[in[i]];
    }
    return;
  }
  for (std::size_t x = 0; x < s.width; ++x) {
    const T* p = in + x * Spp;
    if constexpr (Spp == 1) {
      const float v = values[p[0]];
      out[3 * x] = v;
      out[3 * x + 1] = v;
      out[3 * x + 2] = v;
    } else {
      out[3 * x] = values[p[0]];
      out[3 * x + 1] = values[p[1]];
      out[3 * x + 2] = values[p[2]];
    }
  }
}

template <class T>
geometry::convert::GrainBands::RowReader sample_reader(const film_core::decode::ScannerSamples& s) {
  const float* v = s.values();
  switch (s.channels) {
    case 1: return [&s, v](std::size_t y, float* out) { sample_row<T, 1>(s, v, y, out); };
    case 4: return [&s, v](std::size_t y, float* out) { sample_row<T, 4>(s, v, y, out); };
    default: return [&s, v](std::size_t y, float* out) { sample_row<T, 3>(s, v, y, out); };
  }
}

/// The grain matching over the pass's scan, read from its samples when it
/// has no image.
geometry::convert::GrainBands grain_of(const FullPass& pass) {
  if (pass.scan != nullptr) {
    return {*pass.scan, pass.grain_edge};
  }
  const auto& s = *pass.samples;
  return {s.width, s.height, s.bits == 8 ? sample_reader<std::uint8_t>(s) : sample_reader<std::uint16_t>(s),
          pass.grain_edge};
}

/// The masks `heal_dust` would heal the crop with. The infrared plane is
/// read where it lies: the decoded scan's plane itself when nothing is cut
/// away (else a copy of the rectangle), or the samples' infrared codes under
/// the crop, so that no float plane is made from them (and the mask made
/// from the codes holds only the rows its healing reaches).
HealMasks pass_masks(const FullPass& pass, const Rect& r) {
  if (!pass.ir_removal.enabled) {
    return heal_masks(r.w, r.h, pass.stamps, std::nullopt, pass.ir_removal);  // no mask is made from it
  }
  if (pass.scan == nullptr) {
    HealMasks masks = heal_masks(r.w, r.h, pass.stamps, std::nullopt, pass.ir_removal);
    const auto& s = *pass.samples;
    if (!s.has_ir() || s.data == nullptr) {
      return masks;
    }
    film_core::dust::CodedPlane plane;
    const std::size_t first = ((r.y * s.width) + r.x) * 4 + 3;
    plane.sixteen = s.bits != 8;
    plane.codes = plane.sixteen ? static_cast<const void*>(reinterpret_cast<const std::uint16_t*>(s.data.get()) + first)
                                : static_cast<const void*>(s.data.get() + first);
    plane.pixel_stride = 4;
    plane.row_stride = s.width * 4;
    plane.values = std::span<const float>(s.values(), std::size_t{1} << (plane.sixteen ? 16 : 8));
    // Only the rows the healing reaches: the frame's mask holds nothing
    // beyond them.
    auto mask = film_core::dust::coded_ir_heal_mask(r.w, r.h, plane, pass.ir_removal.sensitivity, HEAL_RADIUS);
    if (mask.any()) {
      masks.ir = std::move(mask);
    }
    return masks;
  }
  const Image& scan = *pass.scan;
  if (!scan.ir || scan.ir->size() != scan.pixel_count()) {
    return heal_masks(r.w, r.h, pass.stamps, std::nullopt, pass.ir_removal);
  }
  if (r.x == 0 && r.y == 0 && r.w == scan.width && r.h == scan.height) {
    return heal_masks(r.w, r.h, pass.stamps, std::span<const float>(*scan.ir), pass.ir_removal);
  }
  std::vector<float> copy(r.w * r.h);
  for (std::size_t y = 0; y < r.h; ++y) {
    std::copy_n(scan.ir->begin() + static_cast<std::ptrdiff_t>((r.y + y) * scan.width + r.x), r.w,
                copy.begin() + static_cast<std::ptrdiff_t>(y * r.w));
  }
  return heal_masks(r.w, r.h, pass.stamps, std::span<const float>(copy), pass.ir_removal);
}

void to_luma(float* px, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    float* p = px + 3 * i;
    const float y = 0.2126F * p[0] + 0.7152F * p[1] + 0.0722F * p[2];
    p[0] = y;
    p[1] = y;
    p[2] = y;
  }
}

/// The mask cut to the picture rows [first, end) and placed in a picture
/// whose row 0 is `first`. The healing works on the set pixels and their
/// reach within the mask's rectangle; when the rows hold all of that, the
/// cut mask heals the same pixels to the same values.
film_core::dust::Mask rows_of(const film_core::dust::Mask& m, std::size_t first, std::size_t end) {
  const std::size_t from = std::max(first, m.y0);
  const std::size_t to = std::min(end, m.y0 + m.h);
  if (m.empty() || from >= to) {
    return {};
  }
  film_core::dust::Mask out;
  out.x0 = m.x0;
  out.w = m.w;
  out.y0 = from - first;
  out.h = to - from;
  const auto at = m.data.begin() + static_cast<std::ptrdiff_t>((from - m.y0) * m.w);
  out.data.assign(at, at + static_cast<std::ptrdiff_t>(out.h * m.w));
  return out;
}

/// Rows of the picture that the healing reads and writes and that no other
/// job's healing reads or writes: they are only inverted in their bands,
/// and healed and finished together once the last of them is in.
struct HealJob {
  std::size_t first = 0;
  std::size_t end = 0;
  /// The masks cut to the rows (row 0 is `first`).
  HealMasks masks;
  /// The rows' inverted values, when the pass keeps no whole picture.
  std::vector<Rgb> pixels;
  /// Rows inverted so far.
  std::atomic<std::size_t> arrived{0};
};

/// The healing split into jobs, and where each row waiting for one is kept.
struct HealJobs {
  std::deque<HealJob> jobs;
  /// Per picture row: its job's index + 1, or 0 for a row nothing heals.
  std::vector<std::uint32_t> of_row;
  /// The whole float picture the rows stay in, or null: each job's rows
  /// are kept in its own pixels.
  Image* whole = nullptr;
  std::size_t width = 0;
  film_core::parallel::BufferPool<Rgb>* pool = nullptr;
  /// Nanoseconds spent healing, summed over the threads.
  std::atomic<std::int64_t> heal_ns{0};

  [[nodiscard]] float* row(HealJob& job, std::size_t y) {
    return whole != nullptr ? floats(*whole) + y * width * 3 : floats(job.pixels) + (y - job.first) * width * 3;
  }
};

/// The jobs healing `masks` (the stamps, then the infrared defects) over a
/// picture of `height` rows of `width`. The healing of each mask reads and
/// writes apart groups of rows (`inpaint_rows`); groups of either mask that
/// share a row make one job, so that a job heals its stamps before the
/// defects they reach, as the whole picture's healing does, and jobs share
/// no row.
void plan_heal_jobs(HealJobs& out, const HealMasks& masks, std::size_t width, std::size_t height) {
  std::vector<film_core::dust::RowRange> ranges;
  for (const auto* m : {masks.stamps ? &*masks.stamps : nullptr, masks.ir ? &*masks.ir : nullptr}) {
    if (m != nullptr) {
      const auto rows = film_core::dust::inpaint_rows(*m, HEAL_RADIUS);
      ranges.insert(ranges.end(), rows.begin(), rows.end());
    }
  }
  std::sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out.width = width;
  out.of_row.assign(height, 0);
  for (std::size_t i = 0; i < ranges.size();) {
    const std::size_t first = std::min(ranges[i].first, height);
    std::size_t end = std::min(ranges[i].end, height);
    for (++i; i < ranges.size() && ranges[i].first < end; ++i) {
      end = std::max(end, std::min(ranges[i].end, height));
    }
    if (first >= end) {
      continue;
    }
    HealJob& job = out.jobs.emplace_back();
    job.first = first;
    job.end = end;
    if (masks.stamps) {
      job.masks.stamps = rows_of(*masks.stamps, first, end);
    }
    if (masks.ir) {
      job.masks.ir = rows_of(*masks.ir, first, end);
    }
    std::fill(out.of_row.begin() + static_cast<std::ptrdiff_t>(first),
              out.of_row.begin() + static_cast<std::ptrdiff_t>(end), static_cast<std::uint32_t>(out.jobs.size()));
  }
  if (out.whole == nullptr) {
    for (HealJob& job : out.jobs) {
      const std::size_t n = width * (job.end - job.first);
      // Every value is written (inverted) before it is read.
      if (out.pool != nullptr) {
        job.pixels = out.pool->take(n);
      } else {
        job.pixels.resize(n);
      }
    }
  }
}

/// What each row of a band goes through once it is blurred and cut.
struct RowSteps {
  const film_core::engine::SpanInverter* invert = nullptr;
  const film_core::finish::SpanFinisher* finish = nullptr;
  bool luma = false;
  /// The healing's jobs, whose rows are only inverted here and finished
  /// after their healing; none: every row goes through.
  HealJobs* heal = nullptr;

  /// Finishes the inverted row `o` of `w` pixels in place, and makes its luma.
  void finish_row(float* o, std::size_t w) const {
    if (finish != nullptr) {
      (*finish)(o, o, w);
    }
    if (luma) {
      to_luma(o, w);
    }
  }
};

/// The float picture as the target: rows finished in place.
struct FloatTarget {
  Image* out = nullptr;
  [[nodiscard]] float* row(std::size_t y, float* /*spare*/) const { return floats(*out) + y * out->width * 3; }
  void done(std::size_t /*y*/, const float* /*row*/) const {}
};

/// An encoder's raster as the target: each finished row quantised into it.
template <class Raster>
struct QuantisedTarget {
  Raster* out = nullptr;
  float scale = 255.0F;
  [[nodiscard]] float* row(std::size_t /*y*/, float* spare) const { return spare; }
  void done(std::size_t y, const float* row) const {
    const std::size_t line = std::size_t{out->width} * 3;
    auto* dst = out->data.data() + y * line;
    if constexpr (sizeof(*dst) == 1) {
      encode::detail::quantise_u8(row, dst, line, scale);
    } else {
      encode::detail::quantise_u16(row, dst, line, scale);
    }
  }
};

/// The photo TIFF's encoder as the target: each finished row handed over.
/// Its strips are written in file order as they are deflated, so its bands
/// are best finished in that order.
struct TiffTarget {
  static constexpr bool in_order = true;
  encode::PhotoTiffRows* out = nullptr;
  [[nodiscard]] float* row(std::size_t /*y*/, float* spare) const { return spare; }
  void done(std::size_t y, const float* row) const { out->put_row(y, row); }
};

/// The photo JPEG's encoder as the target: each finished row handed over.
/// Its strips may be written in file order as they are coded.
struct JpegTarget {
  static constexpr bool in_order = true;
  encode::PhotoJpegRows* out = nullptr;
  [[nodiscard]] float* row(std::size_t /*y*/, float* spare) const { return spare; }
  void done(std::size_t y, const float* row) const { out->put_row(y, row); }
};

/// Work rows of `n` floats (a multiple of 3) for one band: from the pass's
/// pool and back to it, when it has one; else made and freed here.
class Scratch {
 public:
  Scratch(film_core::parallel::BufferPool<Rgb>* pool, std::size_t n) : m_pool(pool) {
    if (pool != nullptr) {
      m_pixels = pool->take(n / 3);
    } else {
      m_pixels.resize(n / 3);
    }
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    if (m_pool != nullptr) {
      m_pool->give_back(std::move(m_pixels));
    }
  }
  [[nodiscard]] float* data() { return floats(m_pixels); }

 private:
  film_core::parallel::BufferPool<Rgb>* m_pool;
  std::vector<Rgb> m_pixels;
};

/// Whether a target takes its rows best in picture order.
template <class Target>
concept in_order_target = Target::in_order;

/// Heals a job whose rows are all in, then finishes them (and makes their
/// luma) and gives them to the target, on the calling thread and any idle
/// one: the other bands go on meanwhile.
template <class Target>
void heal_job(HealJobs& heal, HealJob& job, const RowSteps& steps, const Target& target) {
  const auto start = std::chrono::steady_clock::now();
  const std::size_t w = heal.width;
  const std::size_t rows = job.end - job.first;
  // The thread waits for the job's own work alone, not for a band pass's
  // task it might otherwise take up meanwhile.
  film_core::parallel::isolated([&] {
    heal_with(std::span<Rgb>(reinterpret_cast<Rgb*>(heal.row(job, job.first)), rows * w), w, rows, job.masks);
    heal.heal_ns.fetch_add(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count(),
        std::memory_order_relaxed);
    film_core::parallel::for_rows(rows, w, [&](std::size_t b, std::size_t e) {
      for (std::size_t y = job.first + b; y < job.first + e; ++y) {
        float* o = heal.row(job, y);
        steps.finish_row(o, w);
        target.done(y, o);
      }
    });
  });
  if (heal.whole == nullptr) {
    if (heal.pool != nullptr) {
      heal.pool->give_back(std::move(job.pixels));
    } else {
      job.pixels = {};
    }
  }
}

/// Bands of the cropped picture's rows: each source row blurred (when the
/// grain is matched), cut to the crop and sent through `steps`.
template <class Target>
void blur_cut_rows(const FullPass& pass, const Rect& r, const RowSteps& steps, const Target& target) {
  const geometry::convert::GrainBands grain = grain_of(pass);
  const std::size_t line = scan_width(pass) * 3;
  const std::size_t out_line = r.w * 3;
  constexpr std::size_t BAND = geometry::convert::GrainBands::BAND_ROWS;
  const std::size_t bands = (r.h + BAND - 1) / BAND;
  auto band = [&](std::size_t c) {
    const std::size_t b = c * BAND;
    const std::size_t e = std::min(r.h, b + BAND);
    // A few megabytes at most (the band's rows and the blur's reach beyond
    // them, and one finished row), every value written before it is read.
    const std::size_t n = grain.scratch_floats(e - b) + line + out_line;
    Scratch scratch(pass.buffers, n);
    float* spare = scratch.data() + n - out_line;
    grain.rows(r.y + b, r.y + e, std::span<float>(scratch.data(), n - out_line),
               [&](std::size_t y, const float* row) {
                 const std::size_t oy = y - r.y;
                 const std::uint32_t j = steps.heal != nullptr ? steps.heal->of_row[oy] : 0;
                 if (j != 0) {
                   HealJob& job = steps.heal->jobs[j - 1];
                   (*steps.invert)(row + 3 * r.x, steps.heal->row(job, oy), r.w);
                   // The job's last row in: every other row's values are
                   // seen here, and it is healed at once.
                   if (job.arrived.fetch_add(1, std::memory_order_acq_rel) + 1 == job.end - job.first) {
                     heal_job(*steps.heal, job, steps, target);
                   }
                   return;
                 }
                 float* o = target.row(oy, spare);
                 (*steps.invert)(row + 3 * r.x, o, r.w);
                 steps.finish_row(o, r.w);
                 target.done(oy, o);
               });
  };
  if (r.w * r.h < 65536 || bands == 1) {
    for (std::size_t c = 0; c < bands; ++c) {
      band(c);
    }
  } else if constexpr (in_order_target<Target>) {
    // Each thread takes the next band as it finishes one, so the bands are
    // done from the top down together rather than each thread sweeping a
    // region of its own, and the first rows are not left to one thread.
    std::atomic<std::size_t> next{0};
    const std::size_t groups = std::min<std::size_t>(bands, 2 * std::max(1U, std::thread::hardware_concurrency()));
    film_core::parallel::run_chunks(groups, [&](std::size_t) {
      for (std::size_t c = next.fetch_add(1, std::memory_order_relaxed); c < bands;
           c = next.fetch_add(1, std::memory_order_relaxed)) {
        band(c);
      }
    });
  } else {
    film_core::parallel::run_chunks(bands, band);
  }
}

/// The pass into `target`. `whole` is the float picture when the target is
/// one, so that the rows waiting for the healing stay in it; otherwise each
/// healing job keeps its rows in pixels of its own. Returns false, having
/// done nothing, when the texture pass is on and `whole` is null: that pass
/// needs the whole float picture.
template <class Target>
bool run_pass(const FullPass& pass, const Target& target, Image* whole) {
  PassTimes local;
  PassTimes& t = pass.times != nullptr ? *pass.times : local;
  const Rect r = clamped(pass.crop, scan_width(pass), scan_height(pass));
  const film_core::finish::SpanFinisher finish(pass.finish);
  if (finish.has_texture() && whole == nullptr) {
    return false;
  }
  auto step = std::chrono::steady_clock::now();
  // Shares of a typical pass's time at the end of each step.
  auto lap = [&](double& slot, double share) {
    const auto now = std::chrono::steady_clock::now();
    slot += std::chrono::duration<double>(now - step).count();
    step = now;
    if (pass.step_done) {
      pass.step_done(share);
    }
  };
  HealMasks masks = pass_masks(pass, r);
  const film_core::engine::SpanInverter invert(pass.inversion, true);
  // The luma follows the texture pass when there is one.
  const bool luma_in_rows = pass.luma && !finish.has_texture();
  lap(t.masks, 0.15);

  if (whole != nullptr) {
    whole->width = r.w;
    whole->height = r.h;
    whole->pixels = film_core::parallel::new_pixels(r.w * r.h);
  }
  if (masks.any()) {
    // Only the rows the healing reads or writes wait for it, each group of
    // them until its own last row is in; the others are finished at once,
    // as nothing near them is healed.
    HealJobs heal;
    heal.whole = whole;
    heal.pool = pass.buffers;
    plan_heal_jobs(heal, masks, r.w, r.h);
    masks = {};  // the jobs hold the parts they heal
    blur_cut_rows(pass, r, {&invert, &finish, luma_in_rows, &heal}, target);
    t.heal += static_cast<double>(heal.heal_ns.load()) * 1e-9;
    lap(t.bands, 0.85);
  } else {
    blur_cut_rows(pass, r, {&invert, &finish, luma_in_rows}, target);
    lap(t.bands, 0.85);
  }
  if (finish.has_texture()) {
    finish.texture(*whole);
    if (pass.luma) {
      float* px = floats(*whole);
      film_core::parallel::for_items(whole->pixels.size(),
                                     [&](std::size_t b, std::size_t e) { to_luma(px + 3 * b, e - b); });
    }
  }
  lap(t.finish, 1.0);
  return true;
}

/// The pass into `target`, a row target that keeps no floats.
template <class Target>
void render_into(const FullPass& pass, const Rect& r, const Target& target) {
  if (run_pass(pass, target, nullptr)) {
    return;
  }
  // The texture pass blurs the whole finished picture: handed over after it.
  const Image img = render_full(pass);
  const float* in = reinterpret_cast<const float*>(img.pixels.data());
  film_core::parallel::for_rows(r.h, r.w, [&](std::size_t b, std::size_t e) {
    for (std::size_t y = b; y < e; ++y) {
      target.done(y, in + y * r.w * 3);
    }
  });
}

template <class Raster>
Raster render_quantised(const FullPass& pass, float scale) {
  using Sample = typename decltype(Raster::data)::value_type;
  const Rect r = clamped(pass.crop, scan_width(pass), scan_height(pass));
  Raster out;
  out.width = static_cast<std::uint32_t>(r.w);
  out.height = static_cast<std::uint32_t>(r.h);
  out.data = film_core::parallel::new_buffer<Sample>(r.w * r.h * 3);
  render_into(pass, r, QuantisedTarget<Raster>{&out, scale});
  return out;
}

}  // namespace

Image render_full(const FullPass& pass) {
  Image out;
  const FloatTarget target{&out};
  run_pass(pass, target, &out);
  return out;
}

encode::Rgb8 render_full_rgb8(const FullPass& pass) { return render_quantised<encode::Rgb8>(pass, 255.0F); }

encode::Rgb16 render_full_rgb16(const FullPass& pass, float scale) {
  return render_quantised<encode::Rgb16>(pass, scale);
}

std::expected<void, std::string> stream_full_jpeg(const FullPass& pass, std::uint8_t quality,
                                                  encode::StripSink sink) {
  const Rect r = clamped(pass.crop, scan_width(pass), scan_height(pass));
  APP_TRY(rows, encode::PhotoJpegRows::start(r.w, r.h, quality));
  rows->stream_to(std::move(sink));
  render_into(pass, r, JpegTarget{&*rows});
  return rows->finish_streamed();
}

std::expected<encode::PhotoTiffFile, std::string> render_full_tiff(const FullPass& pass, bool sixteen,
                                                                   encode::StripSink sink) {
  const Rect r = clamped(pass.crop, scan_width(pass), scan_height(pass));
  APP_TRY(rows, encode::PhotoTiffRows::start(r.w, r.h, sixteen));
  if (sink) {
    rows->stream_to(std::move(sink));
  }
  render_into(pass, r, TiffTarget{&*rows});
  return rows->finish_pieces();
}

}  // namespace app_lib::develop
