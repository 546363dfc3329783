// A full-page 1200 dpi 16-bit colour scan from saned's test backend through
// our client, beside scanimage doing the same scan in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "../libs/film-scanner/tests/sane_support.hpp"
#include "sane_runs.hpp"
#include "film_scanner/helper.hpp"
#include "film_scanner/net.hpp"
#include "film_scanner/scanner.hpp"

namespace {

namespace net = film_scanner::net;
namespace types = film_scanner::types;
using sane_runs::Clock;
using sane_runs::NamespacedScanimage;
using sane_runs::time_run;

const std::vector<std::string> kScanArgs = {"--mode", "Color", "--depth", "16", "--resolution", "1200", "-x", "200",
                                            "-y", "200", "--test-picture", "Color pattern", "--format=pnm"};

struct Session {
  std::unique_ptr<net::NetClient> client;
  std::int32_t handle = 0;
  std::string error;
};

std::string set_option(net::NetClient& c, std::int32_t h, std::vector<std::optional<types::OptionDescriptor>>& descs,
                       const std::string& name, const types::OptValue& v) {
  for (std::size_t i = 0; i < descs.size(); ++i) {
    if (descs[i] && descs[i]->name == name) {
      auto r = c.control_option(h, static_cast<std::int32_t>(i), types::ACTION_SET_VALUE, v, descs[i]->size);
      if (!r) {
        return name + ": " + r.error().to_string();
      }
      if ((r->second & types::INFO_RELOAD_OPTIONS) != 0) {
        auto d = c.get_option_descriptors(h);
        if (!d) {
          return d.error().to_string();
        }
        descs = std::move(*d);
      }
      return {};
    }
  }
  return "no option " + name;
}

Session open_full_page(const sane_test::Saned& daemon) {
  Session s;
  auto c = net::NetClient::connect(daemon.addr(), daemon.user(), daemon.password());
  if (!c) {
    s.error = c.error().to_string();
    return s;
  }
  s.client = std::make_unique<net::NetClient>(std::move(*c));
  auto opened = s.client->open("test:0");
  if (!opened) {
    s.error = opened.error().to_string();
    return s;
  }
  s.handle = opened->handle;
  auto descs = s.client->get_option_descriptors(s.handle);
  if (!descs) {
    s.error = descs.error().to_string();
    return s;
  }
  const std::vector<std::pair<std::string, types::OptValue>> settings = {
      {"mode", types::StringValue{"Color"}},
      {"depth", types::IntValue{{16}}},
      {"resolution", types::FixedValue{{1200.0}}},
      {"test-picture", types::StringValue{"Color pattern"}},
      {"br-x", types::FixedValue{{200.0}}},
      {"br-y", types::FixedValue{{200.0}}},
  };
  for (const auto& [name, value] : settings) {
    if (auto err = set_option(*s.client, s.handle, *descs, name, value); !err.empty()) {
      s.error = err;
      return s;
    }
  }
  return s;
}

// One whole session as scanimage runs it: connect, open, set the options,
// scan, close. Fills `scan_s` with the part from GET_PARAMETERS to the
// assembled image, `bytes` with the image bytes received and `image` with
// the image (freed by the caller, after its clock has stopped).
std::string scan_session(const sane_test::Saned& daemon, double& scan_s, std::size_t& bytes,
                         types::ScanImage& image) {
  Session s = open_full_page(daemon);
  if (!s.error.empty()) {
    return s.error;
  }
  const auto t0 = Clock::now();
  auto params = s.client->get_parameters(s.handle);
  if (!params) {
    return params.error().to_string();
  }
  auto layout = film_scanner::scanner::Layout::from_params(*params);
  if (!layout) {
    return layout.error().to_string();
  }
  auto started = s.client->start(s.handle);
  if (!started) {
    return started.error().to_string();
  }
  film_scanner::scanner::Receiver rx(*params);
  auto read = s.client->read_data_stream(s.handle, started->port, types::CancelToken{},
                                         [&](std::span<const std::uint8_t> rec) { (void)rx.append(rec); });
  (void)s.client->simple_handle(net::PROC_CANCEL, s.handle);
  if (!read) {
    return read.error().to_string();
  }
  auto img = layout->assemble(rx.bytes(), started->big_endian, 1200U);
  if (!img) {
    return img.error().to_string();
  }
  benchmark::DoNotOptimize(img->samples.data());
  scan_s = std::chrono::duration<double>(Clock::now() - t0).count();
  bytes = rx.bytes().size();
  image = std::move(*img);
  (void)s.client->simple_handle(net::PROC_CLOSE, s.handle);
  s.client.reset();  // the connection closes, as scanimage's does when it exits
  return {};
}

void BM_scan_1200dpi_16bit_full_page(benchmark::State& state) {
  sane_test::Saned daemon;
  std::vector<std::string> direct = {"/usr/bin/scanimage", "-d", "test:0"};
  direct.insert(direct.end(), kScanArgs.begin(), kScanArgs.end());
  const std::vector<std::string> env = {"SANE_CONFIG_DIR=" + daemon.config().string(), "PATH=/usr/bin:/bin"};
  const NamespacedScanimage via_saned(daemon, kScanArgs);
  double ours = 0.0;
  double ours_scan = 0.0;
  double theirs_direct = 0.0;
  double theirs_saned = 0.0;
  std::size_t bytes = 0;
  std::vector<double> ratios;  // per iteration, against scanimage through saned
  for (auto _ : state) {
    // Our side pays for what a scanimage run pays for too: a new connection
    // (saned forks a child that loads the backend), the open with its
    // authorisation, the options, the scan and the close.
    const auto t0 = Clock::now();
    double scan_s = 0.0;
    std::size_t got = 0;
    auto image = std::make_unique<types::ScanImage>();
    if (auto err = scan_session(daemon, scan_s, got, *image); !err.empty()) {
      state.SkipWithError(err.c_str());
      return;
    }
    const double t = std::chrono::duration<double>(Clock::now() - t0).count();
    image.reset();
    state.SetIterationTime(t);
    ours += t;
    ours_scan += scan_s;
    bytes += got;
    const double ref = time_run(direct, env);
    if (ref < 0) {
      state.SkipWithError("scanimage failed");
      return;
    }
    theirs_direct += ref;
    if (via_saned.ready()) {
      const double t_saned = via_saned.time_scan();
      if (t_saned < 0) {
        state.SkipWithError("scanimage through saned failed");
        return;
      }
      theirs_saned += t_saned;
      ratios.push_back(t / t_saned);
    }
  }
  const auto n = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  // The data rate of the scan itself (GET_PARAMETERS to the assembled image).
  state.counters["client_MBps"] = static_cast<double>(bytes) / ours_scan / 1e6;
  state.counters["session_s"] = ours / n;
  // scanimage reading the test backend in its own process, no daemon.
  state.counters["scanimage_direct_s"] = theirs_direct / n;
  state.counters["ratio_to_direct"] = ours / theirs_direct;
  // scanimage through a saned like ours: the same data path and the same
  // session steps, whole session against whole run.
  if (via_saned.ready()) {
    state.counters["scanimage_saned_s"] = theirs_saned / n;
    state.counters["ratio_to_scanimage"] = ours / theirs_saned;
    // The runs alternate, so the median of the pairs holds up best when
    // other work on the machine slows one run of a pair.
    std::sort(ratios.begin(), ratios.end());
    state.counters["ratio_median"] = ratios[ratios.size() / 2];
  }
}
BENCHMARK(BM_scan_1200dpi_16bit_full_page)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// From nothing to a ready daemon with test:0 open, then the stop of a daemon
// that ends on SIGTERM (targets: 1.5 s and 100 ms).
void BM_helper_start_open_stop(benchmark::State& state) {
  sane_test::TempDir dir;
  const auto root = sane_test::make_helper_root(dir.path() / "root");
  double start_open = 0.0;
  double stop = 0.0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto s = film_scanner::scanner::Scanner::start(root, dir.path() / "state");
    if (!s) {
      state.SkipWithError(s.error().to_string().c_str());
      return;
    }
    std::optional<film_scanner::scanner::Scanner> held(std::move(*s));
    {
      auto d = held->open("test:0");
      if (!d) {
        state.SkipWithError(d.error().to_string().c_str());
        return;
      }
    }
    const auto t1 = Clock::now();
    held.reset();  // dropping the scanner stops the helper
    const auto t2 = Clock::now();
    start_open += std::chrono::duration<double>(t1 - t0).count();
    stop += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["start_to_open_ms"] = start_open / n * 1e3;
  state.counters["stop_ms"] = stop / n * 1e3;
}
BENCHMARK(BM_helper_start_open_stop)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

// The worst stop: a daemon that ignores SIGTERM (target: 2.1 s).
void BM_helper_stop_ignoring_sigterm(benchmark::State& state) {
  sane_test::TempDir dir;
  const auto root = sane_test::make_helper_root(
      dir.path() / "root", "trap '' TERM\n/usr/sbin/saned \"$@\" &\nwhile :; do sleep 0.2; done");
  for (auto _ : state) {
    auto h = film_scanner::helper::HelperProcess::start(root, dir.path() / "state");
    if (!h) {
      state.SkipWithError(h.error().to_string().c_str());
      return;
    }
    const auto t0 = Clock::now();
    h->stop();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}
BENCHMARK(BM_helper_stop_ignoring_sigterm)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

}  // namespace
