// Scanning one frame into a roll: the cancel token, the scanner lock, the
// device, progress events and the event-log line.
#include <chrono>

#include <fmt/format.h>

#include "shell/app.hpp"
#include "record/writer.hpp"
#include "roll/produce.hpp"
#include "scan/event_log.hpp"
#include "scan/frames.hpp"
#include "scan/friendly.hpp"
#include "scan/status.hpp"
#include "scan/text.hpp"
#include "util/try.hpp"

namespace app_lib::scan {

namespace types = film_scanner::types;

namespace {

std::string progress_payload(float fraction) {
  record::Writer w(false);
  w.begin_object();
  w.key("fraction");
  w.f32(fraction);
  w.end_object();
  return w.take();
}

}  // namespace

std::expected<ScannedFrame, std::string> scan_blocking(shell::AppHandle& app, ScanState& state, std::string_view roll_arg,
                                                         std::uint32_t dpi, bool gray) {
  auto folder = folder_arg(roll_arg);
  auto roll = folder ? roll::Roll::open_or_create(*folder) : std::unexpected(folder.error());
  if (!roll) {
    return std::unexpected(fmt::format("Couldn't use the folder {}: {}", lossy_utf8(roll_arg), roll.error()));
  }
  // Installed before the scanner lock is taken, so a cancel pressed while
  // this scan still waits for the lock reaches it.
  const types::CancelToken token;
  {
    const std::lock_guard lock(state.cancel_mutex);
    state.cancel = token;
  }
  const std::lock_guard scanner_lock(state.scanner_mutex);
  APP_TRY(s, scanner(app, state.scanner));
  auto devices = (*s)->devices();
  if (!devices) {
    return std::unexpected(friendly(devices.error()));
  }
  const auto chosen = pick_device(*devices);
  if (!chosen) {
    return std::unexpected(friendly(types::ScanError::no_device()));
  }
  auto device = (*s)->open(chosen->name);
  if (!device) {
    return std::unexpected(friendly(device.error()));
  }
  const types::ScanSettings settings{std::nullopt, dpi, 16, gray};
  auto frame = roll::scan_frame(*roll, *device, *chosen, settings, token, [&app](float fraction) {
    try {
      app.events().emit_text("scan://progress", progress_payload(fraction));
    } catch (...) {
      // A lost progress event never stops the scan.
    }
  });
  {
    const std::lock_guard lock(state.cancel_mutex);
    state.cancel.reset();
  }
  // A cancelled scan fails with the cancellation's sentence, whatever the
  // scanner answered.
  if (!frame && token.is_cancelled()) {
    return std::unexpected(std::string(SCAN_CANCELLED));
  }
  APP_TRY(scanned, std::move(frame));
  return ScannedFrame{scan_result(*roll, *scanned, roll->orientation()), scanned->frame, scanned->width,
                      scanned->height};
}

std::expected<ScanResultJson, std::string> scan_command(shell::AppHandle& app, ScanState& state, std::string_view roll,
                                                        std::uint32_t dpi, bool gray) {
  const auto start = std::chrono::steady_clock::now();
  auto result = scan_blocking(app, state, roll, dpi, gray);
  const float secs = std::chrono::duration<float>(std::chrono::steady_clock::now() - start).count();
  if (!result) {
    record(app, fmt::format("scan: FAILED at {} dpi after {:.0f}s — {}", dpi, secs, result.error()));
    return std::unexpected(std::move(result.error()));
  }
  record(app, fmt::format("scan: ok frame {} at {} dpi, {}x{}, {:.0f}s", result->frame, dpi, result->width,
                          result->height, secs));
  return std::move(result->json);
}

}  // namespace app_lib::scan
