#include "develop/full_pass.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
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

static_assert(sizeof(Rgb) == 3 * sizeof(float), "Rgb must be three packed floats");

float* floats(std::vector<Rgb>& pixels) { return reinterpret_cast<float*>(pixels.data()); }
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
/// the crop, so that no float plane is made from them.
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
    auto mask = film_core::dust::coded_ir_defect_mask(r.w, r.h, plane, pass.ir_removal.sensitivity);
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

/// What each row of a band goes through once it is blurred and cut.
struct RowSteps {
  const film_core::engine::SpanInverter* invert = nullptr;
  const film_core::finish::SpanFinisher* finish = nullptr;
  bool luma = false;
  /// Rows the healing reads or writes (one byte a row, set: held), which are
  /// only inverted here and finished after it; none: every row goes through.
  const std::vector<std::uint8_t>* held = nullptr;
};

/// Where the rows of the cropped picture go. A held row is inverted into
/// `store` (row y at row y - `store_first`), healed there and finished
/// after; every other row is finished in its band, in `Target::row` when the
/// target keeps floats, or in a spare row of the band whose finished values
/// `Target::done` takes.
struct HeldStore {
  Image* store = nullptr;
  std::size_t store_first = 0;
  [[nodiscard]] float* row(std::size_t y) const {
    return floats(*store) + (y - store_first) * store->width * 3;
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
struct JpegTarget {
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

/// Bands of the cropped picture's rows: each source row blurred (when the
/// grain is matched), cut to the crop and sent through `steps`.
template <class Target>
void blur_cut_rows(const FullPass& pass, const Rect& r, const RowSteps& steps, const HeldStore& held,
                   const Target& target) {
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
                 const bool is_held = steps.held != nullptr && (*steps.held)[oy] != 0;
                 float* o = is_held ? held.row(oy) : target.row(oy, spare);
                 (*steps.invert)(row + 3 * r.x, o, r.w);
                 if (is_held) {
                   return;
                 }
                 if (steps.finish != nullptr) {
                   (*steps.finish)(o, o, r.w);
                 }
                 if (steps.luma) {
                   to_luma(o, r.w);
                 }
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

/// The finishing chain (and the luma) in place over the rows that were held
/// back for the healing, each then given to the target.
template <class Target>
void finish_held_rows(std::size_t height, const std::vector<std::uint8_t>& held, const HeldStore& store,
                      const film_core::finish::SpanFinisher& finish, bool luma, const Target& target) {
  const std::size_t w = store.store->width;
  film_core::parallel::for_rows(height, w, [&](std::size_t b, std::size_t e) {
    for (std::size_t y = b; y < e; ++y) {
      if (held[y] == 0) {
        continue;
      }
      float* px = store.row(y);
      finish(px, px, w);
      if (luma) {
        to_luma(px, w);
      }
      target.done(y, px);
    }
  });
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

/// Whether any of the `n` bytes at `p` is set.
bool any_set(const std::uint8_t* p, std::size_t n) {
  std::uint64_t acc = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, p + i, 8);
    acc |= word;
  }
  for (; i < n; ++i) {
    acc |= p[i];
  }
  return acc != 0;
}

/// The rows within the healing's reach of a pixel it heals.
std::vector<std::uint8_t> held_rows(const HealMasks& masks, std::size_t height, unsigned radius) {
  std::vector<std::uint8_t> touched(height, 0);
  // A full-frame mask is tens of megabytes: its rows are read on every
  // core, a word at a time.
  auto mark = [&](const film_core::dust::Mask& m) {
    film_core::parallel::for_rows(m.h, m.w, [&](std::size_t j0, std::size_t j1) {
      for (std::size_t j = j0; j < j1; ++j) {
        if (any_set(m.data.data() + j * m.w, m.w) && m.y0 + j < height) {
          touched[m.y0 + j] = 1;
        }
      }
    });
  };
  if (masks.stamps) {
    mark(*masks.stamps);
  }
  if (masks.ir) {
    mark(*masks.ir);
  }
  const std::size_t reach = film_core::dust::inpaint_reach(radius);
  std::vector<std::uint8_t> held(height, 0);
  std::size_t last = SIZE_MAX;  // the latest touched row seen so far
  for (std::size_t y = 0; y < height; ++y) {
    if (touched[y] != 0) {
      last = y;
    }
    if (last != SIZE_MAX && y - last <= reach) {
      held[y] = 1;
    }
  }
  last = SIZE_MAX;
  for (std::size_t y = height; y-- > 0;) {
    if (touched[y] != 0) {
      last = y;
    }
    if (last != SIZE_MAX && last - y <= reach) {
      held[y] = 1;
    }
  }
  return held;
}

/// The pixels of the picture whose rows [first, end) are those of the cut
/// picture: the held rows get their inverted values in the band pass, the
/// others between them (beyond the healing's reach) are zeros.
std::vector<Rgb> held_store_pixels(film_core::parallel::BufferPool<Rgb>* pool, const std::vector<std::uint8_t>& held,
                                   std::size_t first, std::size_t end, std::size_t width) {
  if (pool == nullptr) {
    return film_core::parallel::new_buffer<Rgb>(width * (end - first), Rgb{0.0F, 0.0F, 0.0F});
  }
  std::vector<Rgb> pixels = pool->take(width * (end - first));
  film_core::parallel::for_rows(end - first, width, [&](std::size_t b, std::size_t e) {
    for (std::size_t y = b; y < e; ++y) {
      if (held[first + y] == 0) {
        std::fill_n(pixels.begin() + static_cast<std::ptrdiff_t>(y * width), width, Rgb{0.0F, 0.0F, 0.0F});
      }
    }
  });
  return pixels;
}

/// The pass into `target`. `whole` is the float picture when the target is
/// one, so that the held rows stay in it; otherwise the held rows get a
/// picture of their own, of the rows from the first to the last the
/// healing reaches. Returns false, having done nothing, when the texture
/// pass is on and `whole` is null: that pass needs the whole float picture.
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
    whole->pixels = film_core::parallel::new_buffer<Rgb>(r.w * r.h, Rgb{0.0F, 0.0F, 0.0F});
  }
  if (masks.any()) {
    // Only the rows the healing reads or writes wait for it; the others are
    // finished in the same pass, as nothing near them is healed.
    const std::vector<std::uint8_t> held = held_rows(masks, r.h, HEAL_RADIUS);
    HeldStore store{whole, 0};
    Image rows;
    if (whole == nullptr) {
      // The held rows alone: every pixel the healing heals, and all it reads
      // (its reach around them), lies in them.
      std::size_t first = r.h;
      std::size_t end = 0;
      for (std::size_t y = 0; y < r.h; ++y) {
        if (held[y] != 0) {
          first = std::min(first, y);
          end = y + 1;
        }
      }
      first = std::min(first, end);
      rows.width = r.w;
      rows.height = end - first;
      rows.pixels = held_store_pixels(pass.buffers, held, first, end, r.w);
      for (auto* m : {masks.stamps ? &*masks.stamps : nullptr, masks.ir ? &*masks.ir : nullptr}) {
        if (m != nullptr) {
          *m = rows_of(*m, first, end);
        }
      }
      store = {&rows, first};
    }
    blur_cut_rows(pass, r, {&invert, &finish, luma_in_rows, &held}, store, target);
    lap(t.bands, 0.7);
    heal_with(*store.store, masks);
    lap(t.heal, 0.85);
    finish_held_rows(r.h, held, store, finish, luma_in_rows, target);
    if (whole == nullptr && pass.buffers != nullptr) {
      pass.buffers->give_back(std::move(rows.pixels));
    }
  } else {
    blur_cut_rows(pass, r, {&invert, &finish, luma_in_rows}, HeldStore{}, target);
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

std::expected<std::vector<std::uint8_t>, std::string> render_full_jpeg(const FullPass& pass, std::uint8_t quality) {
  const Rect r = clamped(pass.crop, scan_width(pass), scan_height(pass));
  APP_TRY(rows, encode::PhotoJpegRows::start(r.w, r.h, quality));
  render_into(pass, r, JpegTarget{&*rows});
  return rows->finish();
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
