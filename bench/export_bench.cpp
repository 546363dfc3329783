// The export road on a full scan, on 8 threads: a 6000 x 4000 16-bit
// RGB + infrared negative (page-cached TIFF) imported, developed and exported
// as a JPEG at quality 92 through the router, each command's time printed;
// "export_image" alone of the developed image (decode cache cold and warm)
// with its peak memory over the decoded image; the 16-bit TIFF export; the
// steps of one export timed apart; the export's file from the develop's
// samples against the steps it replaced; and the JPEG q92 encode of the finished
// image (float to 8-bit conversion included) side by side with a plain
// single-thread libjpeg-turbo encode of the same 8-bit raster; and the 16-bit
// TIFF's Deflate alone beside the same file streamed to disk and written
// after its encoding.
#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "develop/decoding.hpp"
#include "develop/invert_params.hpp"
#include "develop/render_settings.hpp"
#include "develop/scans.hpp"
#include "develop/session.hpp"
#include "encode/encode.hpp"
#include "export/full_res.hpp"
#include "export/writer.hpp"
#include "film_core/engine.hpp"
#include "film_core/finish.hpp"
#include "record/json.hpp"
#include "shell/router.hpp"
#include "bench_fixture.hpp"
#include "process_memory.hpp"
#include "support/temp_dir.hpp"
#include "support/whole_image_chain.hpp"
#include "util/durable.hpp"

namespace {

using J = nlohmann::json;
using Clock = std::chrono::steady_clock;
using film_core::image::Image;

using bench_fixture::DECODED_BYTES;
using bench_fixture::median;
using bench_fixture::SCAN_H;
using bench_fixture::SCAN_W;
using bench_fixture::seconds_since;
using bench_fixture::THREADS;
using bench_memory::peak_above;
using bench_memory::reset_peak;
using bench_memory::status_bytes;

// The application as start-up assembles it, on a throw-away home, with the
// scan written once and read once so that it sits in the page cache.
struct Road : bench_fixture::App {
  std::string scan;
  std::string id;

  Road() {
    scan = (home.path() / "scan.tif").string();
    bench_fixture::write_cached_scan(scan, develop_test::negative_scan(SCAN_W, SCAN_H));
  }

  std::optional<J> ok(const std::string& name, const J& args) {
    auto a = router->invoke(name, args);
    if (!a.ok()) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), a.text.c_str());
      return std::nullopt;
    }
    return J::parse(a.text);
  }

  app_lib::develop::Session& session() { return *app.states().get<app_lib::develop::Session>(); }
  void forget_decode() { *session().decode_cache->lock() = std::nullopt; }

  [[nodiscard]] J export_args(const std::string& out, J format) const {
    return J{{"id", id},
             {"params", J::parse(app_lib::record::to_text(app_lib::develop::default_invert_params()))},
             {"outPath", (home.path() / out).string()},
             {"imageCrop", nullptr},
             {"rot90", 0},
             {"flipH", false},
             {"flipV", false},
             {"angle", 0.0},
             {"dust", J::array()},
             {"irRemoval", {{"enabled", true}, {"sensitivity", 50}}},
             {"format", std::move(format)},
             {"metaOverride", {{"camera", "Bench"}}}};
  }

  // Imports and develops the scan once; its id.
  const std::string& developed() {
    if (id.empty()) {
      const auto imported = ok("import_image", {{"path", scan}});
      id = imported ? (*imported)["id"].get<std::string>() : "";
      ok("develop_image", {{"id", id}});
    }
    return id;
  }
};

Road& road() {
  static Road r;
  return r;
}

// The finished picture of the developed scan at the default settings, which
// the encoder benchmarks start from; empty, with the benchmark skipped, when
// it cannot be made.
std::optional<Image> finished_picture(benchmark::State& state) {
  Road& r = road();
  r.developed();
  auto finished = app_lib::export_::finish_full_res(r.session(), r.id, app_lib::develop::default_invert_params(), {},
                                                    {}, {});
  if (!finished) {
    state.SkipWithError(finished.error().c_str());
    return std::nullopt;
  }
  return std::move(finished->image);
}

void BM_import_develop_export_jpeg_q92_24mp_rgbi(benchmark::State& state) {
  Road& r = road();
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, THREADS);
  double import_s = 0;
  double develop_s = 0;
  double export_s = 0;
  double export_peak = 0;
  double redecode_s = 0;
  for (auto _ : state) {
    r.forget_decode();
    auto t = Clock::now();
    const auto imported = r.ok("import_image", {{"path", r.scan}});
    import_s += seconds_since(t);
    if (!imported) {
      state.SkipWithError("import failed");
      break;
    }
    r.id = (*imported)["id"].get<std::string>();
    t = Clock::now();
    r.ok("develop_image", {{"id", r.id}});
    develop_s += seconds_since(t);
    // The export takes the scan the develop left in the decode cache.
    reset_peak();
    const std::uint64_t before = status_bytes("VmRSS");
    t = Clock::now();
    if (!r.ok("export_image", r.export_args("road.jpg", {{"kind", "jpeg"}, {"quality", 92}}))) {
      state.SkipWithError("export failed");
      break;
    }
    export_s += seconds_since(t);
    export_peak = std::max(export_peak, peak_above(before) / DECODED_BYTES);
    // The same export decoding the scan again, as it did before the develop
    // kept it: the baseline, in the same run, outside the row's time.
    state.PauseTiming();
    r.forget_decode();
    t = Clock::now();
    if (!r.ok("export_image", r.export_args("road.jpg", {{"kind", "jpeg"}, {"quality", 92}}))) {
      state.SkipWithError("export failed");
      break;
    }
    redecode_s += seconds_since(t);
    state.ResumeTiming();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["import_s"] = import_s / n;
  state.counters["develop_s"] = develop_s / n;
  state.counters["export_s"] = export_s / n;
  state.counters["export_peak_x_decoded"] = export_peak;
  state.counters["export_decoding_again_s"] = redecode_s / n;
  state.counters["target_peak_x"] = 2.0;
  state.counters["target_s"] = 1.0;
}
BENCHMARK(BM_import_develop_export_jpeg_q92_24mp_rgbi)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// "export_image" of the developed image; `cold` empties the decode cache
// first, so the scan is decoded again inside the export.
void export_alone(benchmark::State& state, const J& format, const char* out, bool cold, double target_s) {
  Road& r = road();
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, THREADS);
  r.developed();
  r.ok("export_image", r.export_args(out, format));  // fills the decode cache
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (cold) {
      r.forget_decode();
    }
    reset_peak();
    const std::uint64_t before = status_bytes("VmRSS");
    state.ResumeTiming();
    if (!r.ok("export_image", r.export_args(out, format))) {
      state.SkipWithError("export failed");
      break;
    }
    state.PauseTiming();
    peak = std::max(peak, peak_above(before) / DECODED_BYTES);
    state.ResumeTiming();
  }
  state.counters["peak_x_decoded"] = peak;
  state.counters["target_peak_x"] = 2.0;
  state.counters["target_s"] = target_s;
}

void BM_export_image_jpeg_q92_warm(benchmark::State& state) {
  export_alone(state, {{"kind", "jpeg"}, {"quality", 92}}, "alone.jpg", false, 0.2);
}
BENCHMARK(BM_export_image_jpeg_q92_warm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_export_image_jpeg_q92_cold(benchmark::State& state) {
  export_alone(state, {{"kind", "jpeg"}, {"quality", 92}}, "alone.jpg", true, 0.2);
}
BENCHMARK(BM_export_image_jpeg_q92_cold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_export_image_tiff16_warm(benchmark::State& state) {
  export_alone(state, {{"kind", "tiff"}, {"bitDepth", 16}}, "alone.tif", false, 0.4);
}
BENCHMARK(BM_export_image_tiff16_warm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The steps of one JPEG export, timed apart (decode cache cold), each over
// the whole picture as the export ran them before the band pass; the band
// pass itself is timed against them in the row below.
void BM_export_steps_jpeg_q92(benchmark::State& state) {
  Road& r = road();
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, THREADS);
  r.developed();
  const auto params = app_lib::develop::default_invert_params();
  const app_lib::geometry::IrRemoval ir{true, 50.0F};
  app_lib::export_::ExportFormat format;
  format.kind = "jpeg";
  format.quality = 92;
  double decode_s = 0;
  double grain_s = 0;
  double invert_s = 0;
  double clean_s = 0;
  double finish_s = 0;
  double encode_s = 0;
  double write_s = 0;
  const std::string out = (r.home.path() / "steps.jpg").string();
  for (auto _ : state) {
    r.forget_decode();
    auto source = app_lib::export_::export_source(r.session(), r.id);
    if (!source) {
      state.SkipWithError(source.error().c_str());
      break;
    }
    auto t = Clock::now();
    auto decoded = app_lib::develop::decode_cached(*r.session().decode_cache, source->path);
    decode_s += seconds_since(t);
    t = Clock::now();
    auto picture = app_lib::export_::full_res_picture(r.session(), *source, {});
    grain_s += seconds_since(t);
    std::vector<float> plane = std::move(*picture->ir);
    picture->ir.reset();
    t = Clock::now();
    Image inv = film_core::engine::invert_image_core(*picture, app_lib::export_::export_inversion(params, *source));
    invert_s += seconds_since(t);
    *picture = Image{};
    t = Clock::now();
    app_lib::develop::heal_dust(inv, {}, std::span<const float>(plane), ir);
    clean_s += seconds_since(t);
    t = Clock::now();
    Image fin = film_core::finish::finish_image(std::move(inv), app_lib::develop::finish_from(params));
    finish_s += seconds_since(t);
    t = Clock::now();
    auto bytes = app_lib::encode::encode_photo_jpeg_within(fin, 92, std::nullopt);
    encode_s += seconds_since(t);
    t = Clock::now();
    app_lib::develop::metadata::Metadata m;
    m.camera = "Bench";
    (void)app_lib::export_::place_export(std::move(*bytes), out, &m, "jpeg write: ");
    write_s += seconds_since(t);
    benchmark::DoNotOptimize(decoded);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["decode_s"] = decode_s / n;
  state.counters["grain_geom_s"] = grain_s / n;
  state.counters["invert_s"] = invert_s / n;
  state.counters["dust_ir_s"] = clean_s / n;
  state.counters["finish_s"] = finish_s / n;
  state.counters["jpeg_s"] = encode_s / n;
  state.counters["exif_write_s"] = write_s / n;
}
BENCHMARK(BM_export_steps_jpeg_q92)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The full-resolution render of an export with infrared removal on (decode
// cache warm): the band pass `finish_full_res` runs against the whole-image
// chain it replaced, in alternating order, each with its peak memory over
// the decoded scan; then the JPEG q92 of the result apart (the encoder's own
// share), and the export's part against its share of the 0.2 s target.
void BM_full_res_band_pass_vs_whole_image(benchmark::State& state) {
  Road& r = road();
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, THREADS);
  r.developed();
  const auto params = app_lib::develop::default_invert_params();
  const app_lib::geometry::IrRemoval ir{true, 50.0F};
  std::vector<double> band;
  std::vector<double> whole;
  std::vector<double> ratios;
  std::vector<double> jpeg;
  double band_peak = 0;
  double whole_peak = 0;
  app_lib::develop::PassTimes steps;
  auto timed = [&](auto&& run, double& peak) { return bench_fixture::timed_peak(run, peak); };
  (void)app_lib::export_::finish_full_res(r.session(), r.id, params, {}, {}, ir);  // fills the decode cache
  steps = {};
  benchmark::IterationCount turn = 0;
  for (auto _ : state) {
    auto source = app_lib::export_::export_source(r.session(), r.id);
    if (!source) {
      state.SkipWithError(source.error().c_str());
      break;
    }
    auto band_pass = [&] {
      return std::move(app_lib::export_::finish_full_res(r.session(), r.id, params, {}, {}, ir, {}, &steps)->image);
    };
    auto whole_chain = [&] {
      auto decoded = app_lib::develop::decode_cached(*r.session().decode_cache, source->path);
      return test_support::whole_image_render(**decoded, app_lib::export_::PREVIEW_GRAIN_EDGE, {},
                                              app_lib::export_::export_inversion(params, *source),
                                              app_lib::develop::finish_from(params), {}, ir, false);
    };
    double b = 0;
    double w = 0;
    Image finished;
    bench_fixture::in_turn(
        turn++,
        [&] {
          auto [bs, img] = timed(band_pass, band_peak);
          b = bs;
          finished = std::move(img);
        },
        [&] { w = timed(whole_chain, whole_peak).first; });
    band.push_back(b);
    whole.push_back(w);
    ratios.push_back(b / w);
    const auto t = Clock::now();
    auto bytes = app_lib::encode::encode_photo_jpeg_within(finished, 92, std::nullopt);
    jpeg.push_back(seconds_since(t));
    benchmark::DoNotOptimize(bytes);
  }
  const auto n = static_cast<double>(std::max<std::size_t>(band.size(), 1));
  state.counters["band_masks_s"] = steps.masks / n;
  state.counters["band_blur_invert_s"] = steps.bands / n;
  state.counters["band_heal_s"] = steps.heal / n;
  state.counters["band_finish_s"] = steps.finish / n;
  state.counters["band_pass_s"] = median(band);
  state.counters["whole_image_s"] = median(whole);
  state.counters["ratio"] = median(ratios);
  state.counters["band_peak_x_decoded"] = band_peak;
  state.counters["whole_peak_x_decoded"] = whole_peak;
  state.counters["target_peak_x"] = 2.0;
  state.counters["jpeg_q92_s"] = median(jpeg);
  state.counters["target_export_s"] = 0.2;
}
BENCHMARK(BM_full_res_band_pass_vs_whole_image)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);

// The road's first export after the develop, from the samples the develop
// left in the decode cache, as "export_image" writes it (`export_full_res`:
// the band pass reads the samples and leaves the JPEG's coded strips or the
// TIFF's deflated ones) against
// the steps it replaced, in alternating order in the same run: the samples
// decoded into a full-size image, the float band pass, the long-edge step
// and `write_export`, which quantises the floats as a pass of its own. Each
// with its peak memory over the decoded scan and the band pass's steps.
void export_file(benchmark::State& state, const char* kind, std::uint8_t depth, const char* out, double target_s) {
  Road& r = road();
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, THREADS);
  r.developed();
  r.forget_decode();
  auto source = app_lib::export_::export_source(r.session(), r.id);
  if (!source || !app_lib::develop::decode_cached_scan(*r.session().decode_cache, source->path)) {
    state.SkipWithError("no decoded samples");
    return;
  }
  const auto samples = *r.session().decode_cache->lock();  // the entry the develop leaves
  app_lib::export_::ExportJob job;
  job.id = r.id;
  job.params = app_lib::develop::default_invert_params();
  job.out_path = (r.home.path() / out).string();
  job.ir_removal = {true, 50.0F};
  job.format.kind = kind;
  job.format.bitDepth = depth;
  job.format.quality = 92;
  std::vector<double> fused;
  std::vector<double> before;
  std::vector<double> ratios;
  double fused_peak = 0;
  double before_peak = 0;
  app_lib::develop::PassTimes steps;
  auto timed = [&](auto&& run, double& peak) {
    *r.session().decode_cache->lock() = samples;
    const auto [s, ok] = bench_fixture::timed_peak(run, peak);
    return ok ? s : -1.0;
  };
  auto fused_run = [&] { return app_lib::export_::export_full_res(r.session(), job, {}, &steps).has_value(); };
  auto before_run = [&] {
    if (!app_lib::develop::decode_cached(*r.session().decode_cache, source->path)) {
      return false;
    }
    auto finished = app_lib::export_::finish_full_res(r.session(), job.id, job.params, job.geometry, job.dust,
                                                      job.ir_removal);
    if (!finished) {
      return false;
    }
    const auto exif = app_lib::export_::effective_metadata(finished->metadata, job.meta_override);
    const Image sized = app_lib::export_::downscale_long_edge(std::move(finished->image), job.format.resizeLongEdge);
    return app_lib::export_::write_export(sized, job.out_path, job.format, &exif).has_value();
  };
  benchmark::IterationCount turn = 0;
  for (auto _ : state) {
    double f = 0;
    double b = 0;
    bench_fixture::in_turn(
        turn++, [&] { f = timed(fused_run, fused_peak); }, [&] { b = timed(before_run, before_peak); });
    if (f < 0 || b < 0) {
      state.SkipWithError("export failed");
      break;
    }
    fused.push_back(f);
    before.push_back(b);
    ratios.push_back(f / b);
  }
  *r.session().decode_cache->lock() = samples;
  const auto n = static_cast<double>(std::max<std::size_t>(fused.size(), 1));
  state.counters["export_s"] = median(fused);
  state.counters["before_s"] = median(before);
  state.counters["ratio"] = median(ratios);
  state.counters["target_s"] = target_s;
  state.counters["pass_masks_s"] = steps.masks / n;
  state.counters["pass_bands_s"] = steps.bands / n;
  state.counters["pass_heal_s"] = steps.heal / n;
  state.counters["pass_finish_s"] = steps.finish / n;
  state.counters["peak_x_decoded"] = fused_peak;
  state.counters["before_peak_x_decoded"] = before_peak;
  state.counters["target_peak_x"] = 2.0;
}

void BM_export_file_jpeg_q92_from_samples(benchmark::State& state) {
  export_file(state, "jpeg", 8, "file.jpg", 0.2);
}
BENCHMARK(BM_export_file_jpeg_q92_from_samples)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);

void BM_export_file_tiff16_from_samples(benchmark::State& state) { export_file(state, "tiff", 16, "file.tif", 0.4); }
BENCHMARK(BM_export_file_tiff16_from_samples)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

// The finished image's JPEG at quality 92, conversion included, against a
// plain single-thread libjpeg-turbo encode of the same 8-bit raster.
void BM_jpeg_q92_24mp_vs_plain_libjpeg(benchmark::State& state) {
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, THREADS);
  const auto finished = finished_picture(state);
  if (!finished) {
    return;
  }
  const Image& img = *finished;
  const auto raster = app_lib::encode::to_rgb8(img, false);
  double ours = 0;
  double plain = 0;
  double convert = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    auto a = app_lib::encode::encode_photo_jpeg(img, 92);
    ours += seconds_since(t);
    t = Clock::now();
    auto b = app_lib::encode::encode_rgb8_jpeg(raster, 92, app_lib::encode::JpegKind::Photo);
    plain += seconds_since(t);
    t = Clock::now();
    auto c = app_lib::encode::to_rgb8(img, false);
    convert += seconds_since(t);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    benchmark::DoNotOptimize(c);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["ours_s"] = ours / n;
  state.counters["plain_libjpeg_s"] = plain / n;
  state.counters["to_rgb8_s"] = convert / n;
  state.counters["ratio"] = ours / plain;
  state.counters["target_ratio"] = 1.3;
}
BENCHMARK(BM_jpeg_q92_24mp_vs_plain_libjpeg)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The finished picture's 16-bit photo TIFF on 8 threads, from the float
// picture: `deflate_s` encoded into memory alone (quantised, differenced and
// deflated strips, nothing written), `streamed_s` the same written to its
// temporary strip by strip as the strips are made, then synced and renamed
// over the previous file, and `after_s` the earlier order: the whole file
// encoded first and then written in pieces, synced and renamed. The write's
// cost is what a file adds over `deflate_s`.
void BM_tiff16_24mp_deflate_then_file(benchmark::State& state) {
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, THREADS);
  const auto finished = finished_picture(state);
  if (!finished) {
    return;
  }
  const Image& img = *finished;
  const auto out = road().home.path() / "deflate.tif";
  auto streamed = [&] {
    auto file = app_lib::util::Replacement::start(out);
    if (!file) {
      return false;
    }
    const auto encode = [&](const app_lib::encode::StripSink& sink) {
      return app_lib::encode::encode_photo_tiff_pieces(img, true, sink);
    };
    auto tiff = app_lib::encode::stream_photo_tiff(*file, encode, "");
    return tiff && app_lib::encode::put_photo_tiff_end(*file, *tiff) && file->finish();
  };
  auto after = [&] {
    auto tiff = app_lib::encode::encode_photo_tiff_pieces(img, true);
    if (!tiff) {
      return false;
    }
    const auto pieces = tiff->pieces();
    return app_lib::util::replace_file(out, app_lib::util::Pieces(pieces)).has_value();
  };
  std::vector<double> deflate;
  std::vector<double> stream;
  std::vector<double> whole_first;
  benchmark::IterationCount turn = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    auto tiff = app_lib::encode::encode_photo_tiff_pieces(img, true);
    deflate.push_back(seconds_since(t));
    benchmark::DoNotOptimize(tiff);
    bool ok = true;
    bench_fixture::in_turn(
        turn++,
        [&] {
          t = Clock::now();
          ok = streamed() && ok;
          stream.push_back(seconds_since(t));
        },
        [&] {
          t = Clock::now();
          ok = after() && ok;
          whole_first.push_back(seconds_since(t));
        });
    if (!ok) {
      state.SkipWithError("tiff write failed");
      break;
    }
  }
  state.counters["deflate_s"] = median(deflate);
  state.counters["streamed_s"] = median(stream);
  state.counters["after_s"] = median(whole_first);
  state.counters["file_mb"] = static_cast<double>(std::filesystem::file_size(out)) / 1e6;
}
BENCHMARK(BM_tiff16_24mp_deflate_then_file)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The contact sheet's save ("save_enhanced" as JPEG) of a PNG about the size
// of the High roll strip: the page's PNG decoded and coded as a q92 photo
// JPEG, the file placed. `via_float_s` is the earlier path through the float
// picture (samples / 255, quantised again), `direct_s` the 8-bit samples
// handed to the encoder as decoded; `decode_s` the PNG decode alone.
void BM_sheet_save_jpeg_q92_high_strip(benchmark::State& state) {
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, THREADS);
  constexpr std::uint32_t W = 4900;
  constexpr std::uint32_t H = 4200;
  Image sheet = Image::filled(W, H);
  std::uint32_t noise = 12345;
  for (std::size_t i = 0; i < sheet.pixels.size(); ++i) {
    noise = noise * 1664525U + 1013904223U;
    const float x = static_cast<float>(i % W) / W;
    const float y = static_cast<float>(i / W) / H;
    const float n = static_cast<float>(noise >> 24) / 2550.0F;
    sheet.pixels[i] = {std::min(1.0F, 0.2F + 0.6F * x + n), std::min(1.0F, 0.3F + 0.5F * y + n),
                       std::min(1.0F, 0.1F + 0.4F * x * y + n)};
  }
  const auto png = app_lib::encode::encode_png(sheet, 8);
  if (!png) {
    state.SkipWithError(png.error().c_str());
    return;
  }
  const test_support::TempDir dir;
  const auto out = dir.path() / "sheet.jpg";
  app_lib::export_::ExportFormat format;
  format.kind = "jpeg";
  format.quality = 92;
  double via_float = 0;
  double direct = 0;
  double decode = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    auto img = app_lib::export_::image_from_encoded(*png);
    if (!img || !app_lib::export_::write_export(*img, out, format, nullptr)) {
      state.SkipWithError("float save failed");
      break;
    }
    via_float += seconds_since(t);
    t = Clock::now();
    auto raster = app_lib::export_::raster_from_encoded(*png);
    const auto decoded = seconds_since(t);
    if (!raster || !app_lib::export_::write_export(*raster, out, format, nullptr)) {
      state.SkipWithError("direct save failed");
      break;
    }
    direct += seconds_since(t);
    decode += decoded;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["via_float_s"] = via_float / n;
  state.counters["direct_s"] = direct / n;
  state.counters["decode_s"] = decode / n;
  state.counters["png_mb"] = static_cast<double>(png->size()) / 1e6;
}
BENCHMARK(BM_sheet_save_jpeg_q92_high_strip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
