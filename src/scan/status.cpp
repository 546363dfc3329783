/*
 * Turns the helper's device list and capabilities into the scanner status. A status request takes
 * the scanner lock, gets the session from the slot or starts one, picks a device, opens it just
 * long enough to read its capabilities, and derives the two offered resolutions from them. A
 * failure at one of these steps ends the request with a message in place of device facts. Scans
 * use the same slot, lock and device choice.
 */
#include "scan/status.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "shell/app.hpp"
#include "record/writer.hpp"
#include "scan/friendly.hpp"
#include "util/try.hpp"

namespace app_lib::scan {

namespace {

namespace types = film_scanner::types;
using film_scanner::scanner::Device;
using film_scanner::scanner::Scanner;

constexpr std::uint32_t ARCHIVE_TARGET = 3600;
constexpr std::uint32_t QUICK_TARGET = 1800;

std::uint32_t distance(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : b - a; }

// The element nearest `target`; between two equally near, the larger.
std::optional<std::uint32_t> nearest(const std::vector<std::uint32_t>& values, std::uint32_t target) {
  std::optional<std::uint32_t> best;
  for (const std::uint32_t v : values) {
    // The tie rule makes the result independent of list order: for a target of 3600, 2400 and 4800
    // are both 1200 away and 4800 wins.
    if (!best || distance(v, target) < distance(*best, target) ||
        (distance(v, target) == distance(*best, target) && v > *best)) {
      best = v;
    }
  }
  return best;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

ScannerStatus ScannerStatus::not_connected(std::string message) {
  ScannerStatus s;
  s.message = std::move(message);
  return s;
}

std::string status_json(const ScannerStatus& status) {
  record::Writer w(false);
  // Absent values are written as null, so a reader finds the same keys whether or not a scanner
  // answered.
  auto optional_u32 = [&w](const std::optional<std::uint32_t>& v) {
    if (v) {
      w.unsigned_integer(*v);
    } else {
      w.null();
    }
  };
  w.begin_object();
  w.key("connected");
  w.boolean(status.connected);
  w.key("vendor");
  w.string(status.vendor);
  w.key("model");
  w.string(status.model);
  w.key("resolutions");
  w.begin_array();
  for (const std::uint32_t r : status.resolutions) {
    w.unsigned_integer(r);
  }
  w.end_array();
  w.key("quick_dpi");
  optional_u32(status.quick_dpi);
  w.key("archive_dpi");
  optional_u32(status.archive_dpi);
  w.key("message");
  if (status.message) {
    w.string(*status.message);
  } else {
    w.null();
  }
  w.end_object();
  return w.take();
}

OfferedDpis offered_dpis(const types::Capabilities& caps) {
  if (caps.resolution_range && !caps.resolutions.empty()) {
    // A range offers every resolution between its bounds, but no more: a
    // 1200 dpi scanner is never asked for 3600.
    const auto [lo, hi] = std::ranges::minmax(caps.resolutions);
    // With bounds 300 and 1200 both targets clamp to 1200, so the two offers can be equal here;
    // the listed case below keeps them apart.
    return {std::clamp(QUICK_TARGET, lo, hi), std::clamp(ARCHIVE_TARGET, lo, hi)};
  }
  OfferedDpis out;
  out.archive = nearest(caps.resolutions, ARCHIVE_TARGET);
  if (out.archive) {
    // Quick is searched only among values strictly below Archive. For 600, 1200, 2400 and 7200,
    // Archive is 2400 (1200 away) and Quick is 1200; a single listed value leaves Quick empty.
    std::vector<std::uint32_t> below;
    std::ranges::copy_if(caps.resolutions, std::back_inserter(below),
                         [&](std::uint32_t v) { return v < *out.archive; });
    out.quick = nearest(below, QUICK_TARGET);
  }
  return out;
}

std::optional<types::DeviceInfo> pick_device(const std::vector<types::DeviceInfo>& devices) {
  for (const auto& d : devices) {
    if (ascii_iequals(d.vendor, "plustek")) {
      return d;
    }
  }
  if (devices.empty()) {
    return std::nullopt;
  }
  return devices.front();
}

std::expected<Scanner*, std::string> scanner(shell::AppHandle& app, std::shared_ptr<Scanner>& slot) {
  // The pointer stays owned by the slot, which release_on_exit empties under the same lock, so it
  // must not be used after the lock is let go.
  if (slot) {
    return slot.get();
  }
  std::optional<std::filesystem::path> resources;
  if (auto r = app.resource_dir()) {
    resources = std::move(*r);
  }
  const auto root = find_helper_root(resources);
  if (!root) {
    return std::unexpected(std::string(HELPER_MISSING));
  }
  APP_TRY(cache, app.cache_dir());
  APP_TRY(state_dir, helper_state_dir(*cache));
  auto started = Scanner::start(*root, *state_dir);
  if (!started) {
    return std::unexpected(friendly(started.error()));
  }
  // Filled only after a successful start, so a failed attempt leaves the slot empty and the next
  // call tries again.
  slot = std::make_shared<Scanner>(std::move(*started));
  return slot.get();
}

ScannerStatus status(shell::AppHandle& app, ScanState& state) {
  // Held to the end of the function, so a status asked for during a scan waits for the scan to
  // finish.
  const std::lock_guard lock(state.scanner_mutex);
  auto s = scanner(app, state.scanner);
  if (!s) {
    return ScannerStatus::not_connected(std::move(s.error()));
  }
  auto devices = (*s)->devices();
  if (!devices) {
    return ScannerStatus::not_connected(friendly(devices.error()));
  }
  const auto chosen = pick_device(*devices);
  if (!chosen) {
    return ScannerStatus::not_connected(friendly(types::ScanError::no_device()));
  }
  // Declared outside the block so the facts outlive the device handle.
  types::Capabilities caps;
  {
    auto device = (*s)->open(chosen->name);
    if (!device) {
      return ScannerStatus::not_connected(friendly(device.error()));
    }
    caps = device->capabilities();
  }  // closes the SANE handle
  ScannerStatus out;
  out.connected = true;
  out.vendor = chosen->vendor;
  out.model = chosen->model;
  out.resolutions = caps.resolutions;
  std::ranges::sort(out.resolutions, std::greater<>());
  const OfferedDpis offered = offered_dpis(caps);
  out.quick_dpi = offered.quick;
  out.archive_dpi = offered.archive;
  return out;
}

std::string debug_list(const std::vector<std::uint32_t>& values) {
  return fmt::format("[{}]", fmt::join(values, ", "));
}

std::string check_line(const ScannerStatus& status) {
  if (status.connected) {
    return fmt::format("check: found {} {} {}", status.vendor, status.model, debug_list(status.resolutions));
  }
  return fmt::format("check: no scanner — {}", status.message.value_or(""));
}

}  // namespace app_lib::scan
