/*
 * Unpacks requests from the router and hands them to the scan and tether functions. A body first
 * reads its arguments and shared state, and APP_TRY ends it with the error of the first one that
 * fails, so the work starts only with complete input. Bodies that use run_blocking wait for its
 * result, which lets their lambdas refer to local variables. Text that is already JSON is answered
 * through Reply::json_text, plain values go through Reply::json, and commands without a result
 * answer null.
 */
#include "scan/commands.hpp"

#include <nlohmann/json.hpp>


#include "shell/command_error.hpp"
#include "shell/router.hpp"
#include "shell/router_args.hpp"
#include "shell/runtime.hpp"
#include "scan/event_log.hpp"
#include "scan/folders.hpp"
#include "scan/frames.hpp"
#include "scan/report.hpp"
#include "scan/status.hpp"
#include "scan/tether.hpp"
#include "scan/text.hpp"
#include "scan/scan_state.hpp"
#include "scan/tether_state.hpp"
#include "util/try.hpp"

namespace app_lib::scan {

namespace {

using shell::BodyResult;
using shell::Call;
using shell::Reply;

BodyResult scanner_status(Call& call) {
  APP_TRY(state, call.state<ScanState>());
  shell::AppHandle& app = call.app();
  // The lambda holds its own shared pointer, so the scanner state lives at least as long as the
  // work on it.
  APP_TRY(answer, shell::runtime::run_blocking([&app, s = *state] {
    ScannerStatus st = status(app, *s);
    // Logged after the scanner lock is released.
    record(app, check_line(st));
    return status_json(st);
  }));
  return Reply::json_text(std::move(*answer));
}

BodyResult scanner_cancel(Call& call) {
  APP_TRY(state, call.state<ScanState>());
  // The lock covers both the test and the call, so code that swaps cancel under the same mutex
  // can't do so in between. With no cancel set, the command still succeeds and answers null.
  const std::lock_guard lock((*state)->cancel_mutex);
  if ((*state)->cancel) {
    (*state)->cancel->cancel();
  }
  return Reply::null();
}

BodyResult save_scan_report_body(Call& call) {
  APP_TRY(path, call.arg<std::string>("path"));
  APP_TRY(state, call.state<ScanState>());
  shell::AppHandle& app = call.app();
  APP_TRY_VOID(shell::runtime::run_blocking([&app, s = *state, &path] { return save_scan_report(app, *s, *path); }));
  return Reply::null();
}

BodyResult tether_start_body(Call& call) {
  APP_TRY(dir, call.arg<std::string>("dir"));
  APP_TRY(state, call.state<tether::TetherState>());
  APP_TRY_VOID(tether::tether_start(call.app(), **state, *dir));
  return Reply::null();
}

BodyResult tether_stop_body(Call& call) {
  APP_TRY(state, call.state<tether::TetherState>());
  tether::tether_stop(**state);
  return Reply::null();
}

BodyResult default_rolls_dir_body(Call&) {
  APP_TRY(dir, default_rolls_dir());
  return Reply::json(path_text(*dir));
}

shell::Result<std::shared_ptr<ScanState>> scan_state(Call& call) { return call.state<ScanState>(); }

// Expects text that is already JSON and sends it on unchanged; an error becomes the body's error.
// A plain string such as a path would arrive unquoted, so working_roll_start_body uses Reply::json
// instead.
BodyResult json_answer(std::expected<std::string, std::string> r) {
  APP_TRY(text, std::move(r));
  return Reply::json_text(std::move(*text));
}

BodyResult scanner_scan(Call& call) {
  APP_TRY(roll, call.arg<std::string>("roll"));
  APP_TRY(dpi, call.arg<std::uint32_t>("dpi"));
  APP_TRY(gray, call.arg<bool>("gray"));
  APP_TRY(state, scan_state(call));
  shell::AppHandle& app = call.app();
  // The scan works on the same ScanState that scanner_cancel looks up, so a cancel has to come in
  // on another call while this one waits.
  return json_answer(shell::runtime::run_blocking([&] { return scan_command(app, **state, *roll, *dpi, *gray); }));
}

BodyResult working_roll_start_body(Call&) {
  APP_TRY(roll, working_roll_start());
  return Reply::json(*roll);
}

BodyResult unsaved_rolls_body(Call&) { return json_answer(unsaved_rolls()); }

BodyResult roll_photos_body(Call& call) {
  APP_TRY(roll, call.arg<std::string>("roll"));
  shell::AppHandle& app = call.app();
  return json_answer(shell::runtime::run_blocking([&] { return roll_photos(app, *roll); }));
}

BodyResult import_into_roll_body(Call& call) {
  APP_TRY(roll, call.arg<std::string>("roll"));
  APP_TRY(path, call.arg<std::string>("path"));
  shell::AppHandle& app = call.app();
  return json_answer(shell::runtime::run_blocking([&] { return import_into_roll(app, *roll, *path); }));
}

BodyResult scanner_edit_frame(Call& call) {
  APP_TRY(roll, call.arg<std::string>("roll"));
  APP_TRY(frame, call.arg<std::uint32_t>("frame"));
  APP_TRY(edits, call.arg<roll::FrameEdits>("edits"));
  return json_answer(shell::runtime::run_blocking([&] { return edit_blocking(*roll, *frame, *edits); }));
}

BodyResult remove_frame_body(Call& call) {
  APP_TRY(roll, call.arg<std::string>("roll"));
  APP_TRY(frame, call.arg<std::uint32_t>("frame"));
  // Removing a frame that has no files is a success as well, so a repeated command gets the same
  // answer.
  APP_TRY_VOID(remove_frame(*roll, *frame));
  return Reply::null();
}

BodyResult adopt_advanced_photo_body(Call& call) {
  APP_TRY(roll, call.arg<std::string>("roll"));
  APP_TRY(frame, call.arg<std::uint32_t>("frame"));
  APP_TRY(jpeg, call.arg<std::string>("jpeg"));
  APP_TRY(tiff, call.arg<std::string>("tiff"));
  // The key is spelled as the caller sends it, in camel case, unlike the local name;
  // save_roll_body does the same for rollName and keepOriginals.
  APP_TRY(library_id, call.arg<std::string>("libraryId"));
  return json_answer(
      shell::runtime::run_blocking([&] { return adopt_advanced_photo(*roll, *frame, *jpeg, *tiff, *library_id); }));
}

BodyResult save_roll_body(Call& call) {
  APP_TRY(roll, call.arg<std::string>("roll"));
  APP_TRY(parent, call.arg<std::string>("parent"));
  APP_TRY(roll_name, call.arg<std::string>("rollName"));
  APP_TRY(names, call.arg<std::vector<PhotoName>>("names"));
  APP_TRY(format, call.arg<roll::PhotoFormat>("format"));
  APP_TRY(keep, call.arg<bool>("keepOriginals"));
  // Found before any file moves: without a home folder the save is refused here, and the working
  // roll stays as it was.
  APP_TRY(unsaved, unsaved_dir());
  shell::AppHandle& app = call.app();
  return json_answer(shell::runtime::run_blocking(
      [&] { return save_roll_blocking(app, *unsaved, *roll, *parent, *roll_name, *names, *format, *keep); }));
}


}  // namespace

// The strings are the names callers use, so a function can be renamed freely, but changing a
// string breaks its callers.
void register_scan_commands(shell::Router& router) {
  router.add("scanner_status", scanner_status);
  router.add("scanner_cancel", scanner_cancel);
  router.add("save_scan_report", save_scan_report_body);
  router.add("tether_start", tether_start_body);
  router.add("tether_stop", tether_stop_body);
  router.add("default_rolls_dir", default_rolls_dir_body);
  router.add("scanner_scan", scanner_scan);
  router.add("working_roll_start", working_roll_start_body);
  router.add("unsaved_rolls", unsaved_rolls_body);
  router.add("roll_photos", roll_photos_body);
  router.add("import_into_roll", import_into_roll_body);
  router.add("scanner_edit_frame", scanner_edit_frame);
  router.add("remove_frame", remove_frame_body);
  router.add("adopt_advanced_photo", adopt_advanced_photo_body);
  router.add("save_roll", save_roll_body);
}

}  // namespace app_lib::scan
