// The film core's heavy paths on realistic sizes: inversion plus finishing
// of a 2560-pixel working image and of a 24 MP scan, and decoding of a
// 24 MP 16-bit RGB + infrared scanner TIFF.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <tiffio.h>
#include <time.h>
#include <x86intrin.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <tbb/global_control.h>

#include "film_core/decode.hpp"
#include "film_core/dust.hpp"
#include "film_core/engine.hpp"
#include "film_core/finish.hpp"
#include "scan_fixtures.hpp"

namespace {

using film_core::image::Image;

// CPU seconds of every thread of the process so far: reported beside the
// wall time, so that a run on a busy machine still shows the work done.
double process_cpu_seconds() {
  // RUSAGE_SELF sums user and system time over all threads of the process, so work handed to pool
  // threads counts too. Seconds and microseconds are added separately and then joined: 2.5 s user
  // plus 1.25 s system gives 3.75.
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// Runs `body` for every iteration and adds the all-threads CPU time per
// iteration as the counter "cpu_ms".
template <class Body>
void timed(benchmark::State& state, Body&& body) {
  // The clock is read here, so whatever a caller prepares before calling timed stays out of
  // cpu_ms. Keep setup out of the body, or it is charged to each iteration.
  const double start = process_cpu_seconds();
  for (auto _ : state) {
    body();
  }
  const auto n = static_cast<double>(state.iterations());
  // The counter is a plain value, so the division by iterations is done here: 3.2 s of CPU over 10
  // iterations reads 320 ms. A cpu_ms above the reported wall time means several threads worked at
  // once. With no iterations the counter is 0 instead of a division by zero.
  state.counters["cpu_ms"] = n > 0 ? (process_cpu_seconds() - start) * 1e3 / n : 0.0;
}

// A colour negative: orange base, densities varying smoothly with grain.
Image negative(std::size_t w, std::size_t h) { return scan_fixtures::smooth_negative(w, h); }

film_core::engine::InversionParams inversion() { return scan_fixtures::colour_negative(); }

// The finishing of a typical edit: tone sliders, vibrance and saturation,
// one mixer band, no texture (texture is measured on its own).
film_core::finish::FinishParams typical_finish() {
  film_core::finish::FinishParams f;
  f.contrast = 0.15F;
  f.highlights = 0.2F;
  f.shadows = 0.1F;
  f.vibrance = 0.2F;
  f.saturation = 0.1F;
  f.cm_sat[1] = 0.2F;
  return f;
}

// The negative and the inversion parameters are built once, outside the timing, and each iteration
// starts again from the same unchanged scan.
void run_pipeline(benchmark::State& state, std::size_t w, std::size_t h, const film_core::finish::FinishParams& f) {
  const Image scan = negative(w, h);
  const auto inv = inversion();
  timed(state, [&] {
    // The inverted image is a temporary handed straight to the finisher, and the result dies at
    // the end of the body, so allocating and freeing the images is part of the measured time.
    Image out = film_core::finish::finish_image(film_core::engine::invert_image_core(scan, inv), f);
    benchmark::DoNotOptimize(out.pixels.data());
  });
  // Decimal megapixels: 2560 x 1707 gives about 4.37, and 6000 x 4000 gives 24.
  state.counters["MP"] = static_cast<double>(w * h) / 1e6;
}

void BM_invert_finish_2560x1707_neutral(benchmark::State& s) { run_pipeline(s, 2560, 1707, {}); }
void BM_invert_finish_2560x1707_typical(benchmark::State& s) { run_pipeline(s, 2560, 1707, typical_finish()); }
void BM_invert_finish_2560x1707_texture(benchmark::State& s) {
  // Only texture differs from the typical run, so the gap between the two results is the cost of
  // texture.
  auto f = typical_finish();
  f.texture = 0.3F;
  run_pipeline(s, 2560, 1707, f);
}
void BM_invert_finish_24mp_neutral(benchmark::State& s) { run_pipeline(s, 6000, 4000, {}); }
void BM_invert_finish_24mp_typical(benchmark::State& s) { run_pipeline(s, 6000, 4000, typical_finish()); }
void BM_invert_finish_24mp_texture(benchmark::State& s) {
  auto f = typical_finish();
  f.texture = 0.3F;
  run_pipeline(s, 6000, 4000, f);
}

// By default the library paces a benchmark by the main thread's CPU time, which leaves out work
// done on other threads. UseRealTime makes wall time decide the iteration count instead.
BENCHMARK(BM_invert_finish_2560x1707_neutral)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_invert_finish_2560x1707_typical)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_invert_finish_2560x1707_texture)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_invert_finish_24mp_neutral)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_invert_finish_24mp_typical)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_invert_finish_24mp_texture)->Unit(benchmark::kMillisecond)->UseRealTime();

// The per-pixel kernels alone on one core, a 1024 x 256 band that stays in
// cache: cycles per pixel from the time-stamp counter and thread CPU
// nanoseconds per pixel, for the inversion (the body the full-size pass
// runs, and the display inversion) and the finishing chain after the body.
double thread_cpu_ns() {
  // This clock counts the calling thread only, so it suits kernels that run entirely on the
  // benchmark's own thread. Work passed to another thread would be missing from it.
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// Expects interleaved input with three floats per pixel: 786432 floats make n = 262144 pixels for
// a 1024 x 256 band. The output buffer is allocated and zero-filled before the loop, so no pass
// pays for its first touch.
template <class Kernel>
void per_pixel(benchmark::State& state, const std::vector<float>& in, Kernel&& kernel) {
  const std::size_t n = in.size() / 3;
  std::vector<float> out(in.size());
  std::uint64_t cycles = 0;
  double ns = 0;
  for (auto _ : state) {
    const double t = thread_cpu_ns();
    // The counter reads sit inside the CPU clock reads, so the cost of the clock calls does not
    // enter the cycles. The time-stamp counter keeps running while the thread is descheduled and
    // the thread clock does not, so on a busy machine cycles can grow while ns stays steady.
    const std::uint64_t c = __rdtsc();
    kernel(in.data(), out.data(), n);
    cycles += __rdtsc() - c;
    ns += thread_cpu_ns() - t;
    benchmark::DoNotOptimize(out.data());
  }
  const auto px = static_cast<double>(state.iterations()) * static_cast<double>(n);
  state.counters["cycles_per_px"] = static_cast<double>(cycles) / px;
  state.counters["ns_per_px"] = ns / px;
}

std::vector<float> band_of(const Image& img) {
  // Relies on a pixel being exactly three packed floats; a fourth channel or padding would break
  // the cast and the factor 3. The braces pick the vector's pointer-range constructor, which
  // copies the samples, so callers may pass a temporary image.
  const auto* f = reinterpret_cast<const float*>(img.pixels.data());
  return {f, f + 3 * img.pixels.size()};
}

void BM_invert_span_one_core(benchmark::State& state, bool body) {
  const std::vector<float> in = band_of(negative(1024, 256));
  // Built once before the loop, so the constructor's work is not counted per pixel.
  const film_core::engine::SpanInverter inv(inversion(), body);
  per_pixel(state, in, [&](const float* a, float* b, std::size_t n) { inv(a, b, n); });
}
void BM_invert_span_one_core_body(benchmark::State& s) { BM_invert_span_one_core(s, true); }
void BM_invert_span_one_core_display(benchmark::State& s) { BM_invert_span_one_core(s, false); }

void BM_finish_span_one_core(benchmark::State& state, film_core::finish::FinishParams f) {
  // The finisher is fed real inverted data, prepared outside the measurement.
  const Image body = film_core::engine::invert_image_core(negative(1024, 256), inversion());
  const std::vector<float> in = band_of(body);
  // The parameters were taken by value, so switching this on does not alter the caller's set.
  f.finalize_body = true;
  const film_core::finish::SpanFinisher fin(f);
  per_pixel(state, in, [&](const float* a, float* b, std::size_t n) { fin(a, b, n); });
}
void BM_finish_span_one_core_neutral(benchmark::State& s) { BM_finish_span_one_core(s, {}); }
void BM_finish_span_one_core_typical(benchmark::State& s) { BM_finish_span_one_core(s, typical_finish()); }

// There is no UseRealTime here: the kernel is called directly on the benchmark thread, whose CPU
// time is the figure wanted.
BENCHMARK(BM_invert_span_one_core_body)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_invert_span_one_core_display)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_finish_span_one_core_neutral)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_finish_span_one_core_typical)->Unit(benchmark::kMicrosecond);

// A 6000 x 4000 16-bit RGB + infrared scan written once per process, in
// strips of 64 rows or in square tiles, optionally with horizontal
// differencing before compression (predictor 2).
class ScanFile {
 public:
  // mkdtemp replaces the X characters in place, which is why it needs the string's writable
  // buffer. If it fails, both paths stay empty and nothing is written; run_decode notices through
  // its trial decode.
  explicit ScanFile(std::uint16_t compression, std::uint32_t tile = 0, std::uint16_t predictor = PREDICTOR_NONE) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "film-core-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) {
      m_dir = tmpl;
      m_path = m_dir / "scan.tif";
      write(compression, tile, predictor);
    }
  }
  ~ScanFile() {
    // The error_code overload reports failure without throwing, which matters in a destructor. An
    // empty m_dir matches nothing, so nothing is removed.
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }
  // The object owns its directory; a copy would delete it while the other still used the file.
  ScanFile(const ScanFile&) = delete;
  ScanFile& operator=(const ScanFile&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

 private:
  void write(std::uint16_t compression, std::uint32_t tile, std::uint16_t predictor) {
    constexpr std::uint32_t w = 6000;
    constexpr std::uint32_t h = 4000;
    // One band is one strip or one row of tiles, so its height is the tile size or 64.
    const std::uint32_t rows = tile != 0 ? tile : 64;
    // The "l" asks for a little-endian file, which matches the x86 host, so the samples need no
    // byte swapping.
    TIFF* t = TIFFOpen(m_path.c_str(), "wl");
    if (t == nullptr) {
      return;
    }
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 4);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
    // The predictor tag belongs to the codecs that support it, so it has to be set after the
    // compression tag and is left alone when no predictor is wanted.
    if (predictor != PREDICTOR_NONE) {
      TIFFSetField(t, TIFFTAG_PREDICTOR, predictor);
    }
    // RGB accounts for three of the four samples; the fourth has to be declared as extra.
    // Unspecified keeps it from being taken for alpha.
    const std::uint16_t extra = EXTRASAMPLE_UNSPECIFIED;
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
    if (tile != 0) {
      TIFFSetField(t, TIFFTAG_TILEWIDTH, tile);
      TIFFSetField(t, TIFFTAG_TILELENGTH, tile);
    } else {
      TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows);
    }
    // The fixed seed gives the same pixels on every run, so file sizes and timings stay
    // comparable.
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> noise(0, 255);
    std::vector<std::uint16_t> band(std::size_t{w} * rows * 4);
    std::vector<std::uint16_t> piece(std::size_t{tile} * tile * 4);
    // Rounds up to cover the height: 64-row strips take 63 passes, the last starting at row 3968,
    // and 256-pixel tiles take 16, the last starting at row 3840. The band is always filled to its
    // full height, even past the last image row.
    for (std::uint32_t s = 0; s * rows < h; ++s) {
      for (std::uint32_t y = 0; y < rows; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
          const std::size_t i = (std::size_t{y} * w + x) * 4;
          // A diagonal ramp that repeats every 4000 steps and runs on across bands, because s *
          // rows + y is the image row. Its peak is 20000 + 3999 * 8 = 51992, or 52247 with noise,
          // so 16 bits never overflow.
          const auto base = static_cast<std::uint16_t>(20000 + ((x + s * rows + y) % 4000) * 8);
          band[i] = static_cast<std::uint16_t>(base + noise(rng));
          band[i + 1] = static_cast<std::uint16_t>(base / 2 + noise(rng));
          band[i + 2] = static_cast<std::uint16_t>(base / 3 + noise(rng));
          band[i + 3] = static_cast<std::uint16_t>(60000 + noise(rng));
        }
      }
      if (tile == 0) {
        // The last strip holds only the rows that remain: 4000 - 3968 = 32. The byte count is rows
        // times width times 4 samples times 2 bytes.
        const std::uint32_t n = std::min(rows, h - s * rows);
        TIFFWriteEncodedStrip(t, s, band.data(), static_cast<tmsize_t>(std::size_t{n} * w * 4 * 2));
        continue;
      }
      for (std::uint32_t x0 = 0; x0 < w; x0 += tile) {
        for (std::uint32_t y = 0; y < tile; ++y) {
          for (std::uint32_t x = 0; x < tile; ++x) {
            for (std::size_t c = 0; c < 4; ++c) {
              // Tiles are stored at full size, so columns past the right edge are zeros. The last
              // tile starts at x0 = 5888 and has 112 real columns; without the test, the index
              // would run into the next row of the band.
              piece[(std::size_t{y} * tile + x) * 4 + c] =
                  x0 + x < w ? band[(std::size_t{y} * w + x0 + x) * 4 + c] : std::uint16_t{0};
            }
          }
        }
        // The tile is addressed by the pixel position of its corner, not by a tile number.
        TIFFWriteTile(t, piece.data(), x0, s * rows, 0, 0);
      }
    }
    // Closing writes out the directory, without which the file could not be read back.
    TIFFClose(t);
  }

  std::filesystem::path m_dir;
  std::filesystem::path m_path;
};

void run_decode(benchmark::State& state, std::uint16_t compression, std::uint32_t tile = 0,
                std::uint16_t predictor = PREDICTOR_NONE) {
  const ScanFile file(compression, tile, predictor);
  // The timed body dereferences its result without a check, so this trial decode must succeed
  // first. It also turns a failed directory or file creation into a reported error.
  if (!film_core::decode::decode_tiff(file.path())) {
    state.SkipWithError("the benchmark file does not decode");
    return;
  }
  timed(state, [&] {
    auto img = film_core::decode::decode_tiff(file.path());
    benchmark::DoNotOptimize(img->pixels.data());
  });
  // Decimal megabytes on disk; the uncompressed strips come to about 192, from 24 million pixels
  // of 8 bytes.
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(file.path())) / 1e6;
}

void BM_decode_tiff_24mp_rgbi16_uncompressed(benchmark::State& s) { run_decode(s, COMPRESSION_NONE); }
void BM_decode_tiff_24mp_rgbi16_deflate(benchmark::State& s) { run_decode(s, COMPRESSION_ADOBE_DEFLATE); }
void BM_decode_tiff_24mp_rgbi16_deflate_predictor(benchmark::State& s) {
  run_decode(s, COMPRESSION_ADOBE_DEFLATE, 0, PREDICTOR_HORIZONTAL);
}
void BM_decode_tiff_24mp_rgbi16_tiled256_uncompressed(benchmark::State& s) { run_decode(s, COMPRESSION_NONE, 256); }
void BM_decode_tiff_24mp_rgbi16_tiled256_deflate(benchmark::State& s) {
  run_decode(s, COMPRESSION_ADOBE_DEFLATE, 256);
}
void BM_decode_tiff_24mp_rgbi16_tiled256_deflate_predictor(benchmark::State& s) {
  run_decode(s, COMPRESSION_ADOBE_DEFLATE, 256, PREDICTOR_HORIZONTAL);
}

BENCHMARK(BM_decode_tiff_24mp_rgbi16_uncompressed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_decode_tiff_24mp_rgbi16_deflate)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_decode_tiff_24mp_rgbi16_deflate_predictor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_decode_tiff_24mp_rgbi16_tiled256_uncompressed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_decode_tiff_24mp_rgbi16_tiled256_deflate)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_decode_tiff_24mp_rgbi16_tiled256_deflate_predictor)->Unit(benchmark::kMillisecond)->UseRealTime();


// The infrared defect mask of a 24 MP scan read as its interleaved 16-bit
// samples (the export's masks step), on 8 threads: an infrared plane of
// noisy readings with a few dust specks, through a rising curve of values.
void BM_ir_defect_mask_24mp_rgbi16_codes(benchmark::State& state) {
  constexpr std::size_t w = 6000;
  constexpr std::size_t h = 4000;
  // The vector starts zeroed and only every fourth sample, the infrared one, is filled; the colour
  // samples stay 0.
  std::vector<std::uint16_t> samples(w * h * 4);
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> noise(0, 2000);
  for (std::size_t i = 0; i < w * h; ++i) {
    samples[4 * i + 3] = static_cast<std::uint16_t>(52000 + noise(rng));
  }
  for (std::size_t k = 0; k < 5; ++k) {
    // The specks are 5 x 5 pixels, centred at x = 1000, 2000, up to 5000, with y alternating
    // between 2500 and 2000. All lie well inside the frame, so cx - 2 and cy - 2 cannot wrap below
    // zero.
    const std::size_t cx = w / 6 * (k + 1);
    const std::size_t cy = h / 2 + (k % 2 == 0 ? h / 8 : 0);
    for (std::size_t y = cy - 2; y <= cy + 2; ++y) {
      for (std::size_t x = cx - 2; x <= cx + 2; ++x) {
        samples[(y * w + x) * 4 + 3] = 9000;
      }
    }
  }
  // One entry for each possible 16-bit code, rising linearly from 0 to 1: the specks' 9000 maps to
  // about 0.137 and the background's 52000 to about 0.793.
  std::vector<float> values(65536);
  for (std::size_t c = 0; c < values.size(); ++c) {
    values[c] = static_cast<float>(c) / 65535.0F;
  }
  film_core::dust::CodedPlane plane;
  // The plane starts at the first pixel's infrared sample, and both strides count samples, not
  // bytes. The last pixel lands on index 95999999, the final element. The pointer does not own the
  // data, so samples must outlive the plane.
  plane.codes = samples.data() + 3;
  plane.pixel_stride = 4;
  plane.row_stride = w * 4;
  plane.values = values;
  // The limit holds only while this object lives, so it must stay a named local until the timing
  // is over. It caps the parallelism at 8 and does not force that many threads.
  const tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 8);
  std::size_t set = 0;
  timed(state, [&] {
    const auto mask = film_core::dust::coded_ir_defect_mask(w, h, plane, 50.0F);
    // Keeps the outcome of the latest iteration so that mask_any can show, after the timing,
    // whether the mask marked anything.
    set = mask.any() ? mask.data.size() : 0;
    benchmark::DoNotOptimize(mask.data.data());
  });
  state.counters["mask_any"] = set != 0 ? 1.0 : 0.0;
}
BENCHMARK(BM_ir_defect_mask_24mp_rgbi16_codes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
