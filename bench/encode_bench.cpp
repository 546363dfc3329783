// The output paths every scan goes through, at full frame size (24 MP): the
// photo JPEG at quality 92, the 2560-pixel working proxy of a scan with
// infrared, the 16-bit photo TIFF, and the Ultra HDR JPEG of a standard and
// an extended rendering.
#include <benchmark/benchmark.h>

#include <tbb/global_control.h>

#include <jpeglib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "geometry/convert.hpp"
#include "encode/encode.hpp"
#include "film_core/image.hpp"
#include "encode/hdr.hpp"

namespace {

using film_core::image::Image;

constexpr std::size_t W = 6000;
constexpr std::size_t H = 4000;

// A finished photo: smooth tones with fine grain, so that the encoders see
// realistic detail rather than flat colour.
Image photo(bool with_ir) {
  Image img = Image::filled(W, H);
  std::uint32_t s = 1;
  for (std::size_t y = 0; y < H; ++y) {
    for (std::size_t x = 0; x < W; ++x) {
      s = s * 1664525U + 1013904223U;
      const float grain = 0.04F * (static_cast<float>(s >> 8) / 16777216.0F - 0.5F);
      const float t = 0.5F + 0.35F * std::sin(static_cast<float>(x) * 0.004F) * std::cos(static_cast<float>(y) * 0.005F);
      img.at(x, y) = {t + grain, 0.8F * t + grain, 0.6F * t + 0.1F + grain};
    }
  }
  if (with_ir) {
    img.ir = std::vector<float>(W * H, 0.9F);
  }
  return img;
}

void BM_photo_jpeg_q92_24mp(benchmark::State& state) {
  const Image img = photo(false);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto jpeg = app_lib::encode::encode_photo_jpeg(img, 92);
    bytes = jpeg ? jpeg->size() : 0;
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["target_s"] = 0.35;
}
BENCHMARK(BM_photo_jpeg_q92_24mp)->Unit(benchmark::kMillisecond)->UseRealTime();

// One libjpeg run over the whole raster with the photo JPEG's settings: the
// single-threaded coder the strips are measured against.
std::size_t one_libjpeg_run(const app_lib::encode::Rgb8& raster) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = raster.width;
  c.image_height = raster.height;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 92, TRUE);
  c.optimize_coding = FALSE;
  c.dct_method = JDCT_ISLOW;
  for (int i = 0; i < 3; ++i) {
    c.comp_info[i].h_samp_factor = 1;
    c.comp_info[i].v_samp_factor = 1;
  }
  jpeg_start_compress(&c, TRUE);
  const std::size_t stride = std::size_t{raster.width} * 3;
  while (c.next_scanline < c.image_height) {
    auto* row = const_cast<JSAMPLE*>(raster.data.data() + std::size_t{c.next_scanline} * stride);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::free(out);
  return size;
}

// The photo JPEG (quantisation included) coded in strips on 8 threads,
// against one libjpeg run over the already quantised raster, in turn.
void BM_photo_jpeg_q92_24mp_on_8_cores(benchmark::State& state) {
  const tbb::global_control cores(tbb::global_control::max_allowed_parallelism, 8);
  const Image img = photo(false);
  const auto raster = app_lib::encode::to_rgb8(img, false);
  using Clock = std::chrono::steady_clock;
  std::vector<double> ours;
  std::vector<double> single;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    auto jpeg = app_lib::encode::encode_photo_jpeg(img, 92);
    ours.push_back(std::chrono::duration<double>(Clock::now() - t).count());
    bytes = jpeg ? jpeg->size() : 0;
    t = Clock::now();
    benchmark::DoNotOptimize(one_libjpeg_run(raster));
    single.push_back(std::chrono::duration<double>(Clock::now() - t).count());
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["strips_s"] = median(ours);
  state.counters["one_libjpeg_run_s"] = median(single);
  state.counters["ratio"] = median(single) > 0 ? median(ours) / median(single) : 0;
  state.counters["target_s"] = 0.035;
}
BENCHMARK(BM_photo_jpeg_q92_24mp_on_8_cores)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(7);

void BM_proxy_24mp_scan_to_2560_on_8_cores(benchmark::State& state) {
  const tbb::global_control cores(tbb::global_control::max_allowed_parallelism, 8);
  const Image img = photo(true);
  for (auto _ : state) {
    Image out = app_lib::geometry::convert::proxy(img, 2560);
    benchmark::DoNotOptimize(out.pixels.data());
  }
  state.counters["target_ms"] = 60;
}
BENCHMARK(BM_proxy_24mp_scan_to_2560_on_8_cores)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_photo_tiff16_24mp(benchmark::State& state) {
  const Image img = photo(false);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto tiff = app_lib::encode::encode_photo_tiff(img, true);
    bytes = tiff ? tiff->size() : 0;
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["target_s"] = 1.0;
}
BENCHMARK(BM_photo_tiff16_24mp)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ultra_hdr_jpeg_q92_24mp(benchmark::State& state) {
  const Image sdr = photo(false);
  Image hdr = sdr.clone();
  for (auto& p : hdr.pixels) {
    for (auto& v : p) {
      v = v > 0.6F ? 0.6F + (v - 0.6F) * 3.0F : v;  // highlights beyond white
    }
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto jpeg = app_lib::encode::hdr::encode_gain_map_jpeg(sdr, hdr, 92);
    bytes = jpeg ? jpeg->size() : 0;
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_ultra_hdr_jpeg_q92_24mp)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
