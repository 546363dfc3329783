#include "scan/commands.hpp"

#include "router.hpp"
#include "router_args.hpp"
#include "runtime.hpp"
#include "scan/event_log.hpp"
#include "scan/folders.hpp"
#include "scan/report.hpp"
#include "scan/status.hpp"
#include "scan/tether.hpp"
#include "scan/text.hpp"
#include "scan_state.hpp"
#include "tether_state.hpp"

namespace app_lib::scan {

namespace {

using router::BodyResult;
using router::Call;
using router::Reply;

BodyResult scanner_status(Call& call) {
  auto state = call.state<ScanState>("state");
  if (!state) {
    return std::unexpected(std::move(state.error()));
  }
  AppHandle& app = call.app();
  auto answer = runtime::run_blocking([&app, s = *state] {
    ScannerStatus st = status(app, *s);
    // Logged after the scanner lock is released.
    record(app, check_line(st));
    return status_json(st);
  });
  if (!answer) {
    return std::unexpected(std::move(answer.error()));
  }
  return Reply::json_text(std::move(*answer));
}

BodyResult scanner_cancel(Call& call) {
  auto state = call.state<ScanState>("state");
  if (!state) {
    return std::unexpected(std::move(state.error()));
  }
  const std::lock_guard lock((*state)->cancel_mutex);
  if ((*state)->cancel) {
    (*state)->cancel->cancel();
  }
  return Reply::null();
}

BodyResult save_scan_report_body(Call& call) {
  auto path = call.arg<std::string>("path");
  if (!path) {
    return std::unexpected(std::move(path.error()));
  }
  auto state = call.state<ScanState>("state");
  if (!state) {
    return std::unexpected(std::move(state.error()));
  }
  AppHandle& app = call.app();
  auto saved = runtime::run_blocking([&app, s = *state, &path] { return save_scan_report(app, *s, *path); });
  if (!saved) {
    return std::unexpected(std::move(saved.error()));
  }
  return Reply::null();
}

BodyResult tether_start_body(Call& call) {
  auto dir = call.arg<std::string>("dir");
  if (!dir) {
    return std::unexpected(std::move(dir.error()));
  }
  auto state = call.state<tether::TetherState>("state");
  if (!state) {
    return std::unexpected(std::move(state.error()));
  }
  if (auto started = tether::tether_start(call.app(), **state, *dir); !started) {
    return std::unexpected(std::move(started.error()));
  }
  return Reply::null();
}

BodyResult tether_stop_body(Call& call) {
  auto state = call.state<tether::TetherState>("state");
  if (!state) {
    return std::unexpected(std::move(state.error()));
  }
  tether::tether_stop(**state);
  return Reply::null();
}

BodyResult default_rolls_dir_body(Call&) {
  auto dir = default_rolls_dir();
  if (!dir) {
    return std::unexpected(std::move(dir.error()));
  }
  return Reply::json(path_text(*dir));
}

}  // namespace

void register_scan_commands(router::Router& router) {
  router.add("scanner_status", scanner_status);
  router.add("scanner_cancel", scanner_cancel);
  router.add("save_scan_report", save_scan_report_body);
  router.add("tether_start", tether_start_body);
  router.add("tether_stop", tether_stop_body);
  router.add("default_rolls_dir", default_rolls_dir_body);
}

}  // namespace app_lib::scan
