// The command surface: all 84 names, how each runs, and the routing and
// argument errors, through the in-process router.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "shell/router.hpp"
#include "shell/router_args.hpp"
#include "router_fixture.hpp"
#include "shell/runtime.hpp"
#include "startup/register_all.hpp"

namespace {

using app_lib::shell::Answer;
using app_lib::shell::Runs;
using enum app_lib::shell::Runs;

// One expected row, written out by hand so that it does not follow changes in the native table. A
// null `first_key` differs from an empty one: null marks the command that takes raw bytes, empty
// one without required arguments.
struct Row {
  const char* name;
  Runs runs;
  const char* first_key;  // first required argument; "" for none
};

// The command table as the page knows it.
const Row kRows[] = {
    {"analyze", main, "id"},
    {"analyze_white_point", main, "id"},
    {"auto_brightness", main, "id"},
    {"as_shot_wb", main, "id"},
    {"per_zone_wb", main, "id"},
    {"neutral_tint", main, "id"},
    {"gray_point_wb", main, "params"},
    {"roll_base", main, "ids"},
    {"auto_base_info", main, "id"},
    {"sample_base_at", main, "id"},
    {"resolved_inversion", main, "id"},
    {"working_info", task, "id"},
    {"working_pixels", task, "id"},
    {"working_baked_info", task, "id"},
    {"working_baked_pixels", task, "id"},
    {"render_view", task, "id"},
    {"thumbnail", task, "id"},
    {"ensure_developed", task, "id"},
    {"develop_image", task, "id"},
    {"load_catalog", main, ""},
    {"import_image", task, "path"},
    {"unique_path", main, "path"},
    {"paths_exist", main, "paths"},
    {"list_dir_files", main, "dir"},
    {"invalidate_thumbnails", main, "ids"},
    {"save_thumbnail", main, "id"},
    {"delete_image", main, "id"},
    {"library_follow_moves", main, "moves"},
    {"library_ids_for_paths", main, "paths"},
    {"reset_all_data", main, ""},
    {"clear_image_cache", main, ""},
    {"cache_size", main, ""},
    {"save_edits", main, "id"},
    {"save_crop", main, "id"},
    {"save_dust", main, "id"},
    {"save_meta", main, "id"},
    {"save_pref", main, "key"},
    {"save_app_state", main, "key"},
    {"save_log", main, "outPath"},
    {"debug_set", main, "enabled"},
    {"debug_clear", main, ""},
    {"debug_log_append", main, "lines"},
    {"telemetry_event", main, "name"},
    {"set_telemetry", main, "enabled"},
    {"export_begin", task, "id"},
    {"export_pixels", main, "id"},
    {"export_finish", task, nullptr},  // takes a raw body
    {"export_image", task, "id"},
    {"export_image_hdr", task, "id"},
    {"encode_hdr", main, "id"},
    {"encode_hdr_raw", main, "id"},
    {"save_enhanced", main, "outPath"},
    {"save_upscaled", task, "outPath"},
    {"scanner_status", task, ""},
    {"scanner_scan", task, "roll"},
    {"scanner_cancel", main, ""},
    {"scanner_edit_frame", task, "roll"},
    {"working_roll_start", main, ""},
    {"unsaved_rolls", main, ""},
    {"default_rolls_dir", main, ""},
    {"create_roll", main, "parent"},
    {"roll_photos", task, "roll"},
    {"import_into_roll", task, "roll"},
    {"remove_frame", main, "roll"},
    {"adopt_advanced_photo", task, "roll"},
    {"save_roll", task, "roll"},
    {"save_scan_report", task, "path"},
    {"tether_start", main, "dir"},
    {"tether_stop", main, ""},
    {"autodust_status", task, ""},
    {"upscaler_status", task, ""},
    {"download_autodust", task, ""},
    {"download_upscaler", task, ""},
    {"ai_enhance_image", task, "imageBase64"},
    {"upscale_image", task, "id"},
    {"upscale_enhanced", task, "imageBase64"},
    {"color_match_params", main, "id"},
    {"reference_thumb", main, "path"},
    {"hdr_surface_set_source", task, "id"},
    {"hdr_surface_set_uniforms", main, "id"},
    {"hdr_surface_render_show", main, "id"},
    {"hdr_surface_show", main, "rgba16f"},
    {"hdr_surface_hide", main, "epoch"},
    {"hdr_surface_set_rect", main, "rect"},
};

// No-argument commands that touch hardware or outside folders are not run
// with arbitrary payloads here.
const std::set<std::string> kNotRunBlindly = {"scanner_status", "working_roll_start"};

// Sends every row through the real bodies and checks the answer for a bad payload. Which check
// applies depends on the row: no body registered, raw bytes expected, no required argument, or a
// first required key.
TEST(RouterTable, EveryCommandIsRoutedWithItsArgumentErrors) {
  // The two sizes together with the look-up of each row catch a command that was added to or
  // removed from one side only.
  ASSERT_EQ(std::size(kRows), 84U);
  ASSERT_EQ(app_lib::shell::command_table().size(), 84U);
  // One fixture serves all rows, so commands such as `reset_all_data` really run here, on the
  // temporary folders, before later rows are tried.
  test_support::AppFixture fx;
  ASSERT_TRUE(fx.setup_result()) << fx.setup_result().error();
  auto& router = fx.router();
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    const auto* info = app_lib::shell::find_command(row.name);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->runs, row.runs);

    // A name in the table may have no body registered. It then answers with status 500 and its own
    // sentence, and the argument checks below do not apply.
    if (!router.has_body(row.name)) {
      const Answer a = router.invoke(row.name);
      EXPECT_EQ(a.kind, Answer::Kind::error);
      EXPECT_EQ(a.status, 500);
      EXPECT_EQ(a.text, std::string(row.name) + " is not available in this build yet.");
      continue;
    }
    const std::string name = row.name;
    // This has to come before `first_key` is turned into a string, because building a std::string
    // from a null pointer is undefined.
    if (row.first_key == nullptr) {
      const Answer a = router.invoke(name, nlohmann::json::object());
      EXPECT_EQ(a.text, name + " expects a raw byte body");
      continue;
    }
    const std::string key = row.first_key;
    if (key.empty()) {
      if (kNotRunBlindly.contains(name)) {
        continue;
      }
      // Runs normally whatever the payload holds, a raw body included.
      const Answer a = router.invoke_raw(name, {1, 2, 3});
      // The command may still fail for a reason of its own; only a complaint about arguments
      // counts as a failure here.
      EXPECT_TRUE(a.ok() || a.text.find("invalid args") == std::string::npos) << a.text;
      continue;
    }
    // An empty object lacks every required key, and the answer names just the first. For
    // `import_image` it reads: invalid args `path` for command `import_image`: command
    // import_image missing required key path.
    const Answer missing = router.invoke(name, nlohmann::json::object());
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.text, "invalid args `" + key + "` for command `" + name + "`: command " + name +
                                " missing required key " + key);
    // Bytes have no keys at all, so the same key is reported with a different reason, still as
    // status 400.
    const Answer raw = router.invoke_raw(name, {1, 2, 3});
    EXPECT_EQ(raw.status, 400);
    EXPECT_EQ(raw.text, "invalid args `" + key + "` for command `" + name + "`: command " + name +
                            " expected a value for key " + key + " but the IPC call used a bytes payload");
  }
}

TEST(RouterTable, NamesMatchExactly) {
  test_support::AppFixture fx;
  // Near misses in case, length and trailing space, plus the empty name. The last one is built
  // with length 12, ten letters, the NUL and the `x`, because a comparison that stopped at the NUL
  // would take it for `save_edits`.
  const std::string names[] = {"Analyze",      "analyz", "analyze ",
                               "analyzer",     "",       "render_views",
                               "hdr_surface_set_uniformsX", "a", std::string("save_edits\0x", 12)};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const Answer a = fx.router().invoke(name);
    EXPECT_EQ(a.status, 400);
    // The name is echoed whole, so for the last entry the expected text contains the NUL too.
    EXPECT_EQ(a.text, "Command " + name + " not found");
  }
}

// Two task bodies are tied together so that the first can finish only after the second has
// started. If tasks ran one after another, or on the calling thread, this test would hang instead
// of failing.
TEST(RouterDispatch, MainCommandsRunOnTheCallerAndTasksElsewhereInAnyOrder) {
  app_lib::shell::AppHandle app;
  app_lib::shell::Router router(app);
  std::promise<void> release;
  auto released = release.get_future().share();
  // Atomic because a task thread writes it while the test thread reads it later; `main_thread` is
  // written by a body that runs on the caller.
  std::atomic<std::thread::id> task_thread{};
  std::thread::id main_thread{};
  router.add("analyze", [&](app_lib::shell::Call&) -> app_lib::shell::BodyResult {
    main_thread = std::this_thread::get_id();
    return app_lib::shell::Reply::json(1);
  });
  router.add("render_view", [&](app_lib::shell::Call&) -> app_lib::shell::BodyResult {
    task_thread = std::this_thread::get_id();
    released.wait();  // the first task waits for the second
    return app_lib::shell::Reply::json("first");
  });
  // Runs once only: a second `set_value` on the same promise would throw.
  router.add("thumbnail", [&](app_lib::shell::Call&) -> app_lib::shell::BodyResult {
    release.set_value();
    return app_lib::shell::Reply::json("second");
  });

  EXPECT_EQ(router.invoke("analyze").text, "1");
  EXPECT_EQ(main_thread, std::this_thread::get_id());

  std::vector<std::string> order;
  std::mutex m;
  // Called with the answer from outside the test's thread, hence the lock. It refers to `order`
  // and `m` by reference, so both must still exist when the answer arrives.
  auto record = [&](Answer a) {
    std::lock_guard lock(m);
    order.push_back(a.text);
  };
  // `dispatch` returns without waiting for the answer, which goes to `record`. It must come before
  // the `thumbnail` call, as `invoke` blocks until its own answer is there.
  router.dispatch({"render_view", nlohmann::json::object(), {}}, record);
  // Replies are JSON text, so a string comes back with its quotes.
  EXPECT_EQ(router.invoke("thumbnail").text, "\"second\"");
  // Polls for the first answer, at most 500 times with 2 ms between, so about one second. The lock
  // is released before each sleep; otherwise `record` could hardly get in.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(m);
      if (order.size() == 1) {
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::lock_guard lock(m);
  // Only the dispatched command reports through `record`; the answer of `thumbnail` was returned
  // by `invoke`.
  EXPECT_EQ(order, std::vector<std::string>{"\"first\""});
  EXPECT_NE(task_thread.load(), std::this_thread::get_id());
}

// Covers two levels of failure: an exception that leaves a body, and one thrown inside
// `run_blocking`, which comes back to the body as an error value.
TEST(RouterDispatch, FailuresBecomeAnswers) {
  app_lib::shell::AppHandle app;
  app_lib::shell::Router router(app);
  // The router catches what a body throws and answers with status 500 and the command's name
  // before the exception's text.
  router.add("render_view", [](app_lib::shell::Call&) -> app_lib::shell::BodyResult {
    throw std::runtime_error("boom");
  });
  // The inner exception never reaches the router as an exception. The body passes the error on, so
  // the text starts with `blocking task panicked` and does not name the command.
  router.add("analyze", [](app_lib::shell::Call&) -> app_lib::shell::BodyResult {
    auto r = app_lib::shell::runtime::run_blocking([]() -> int { throw std::logic_error("deep"); });
    if (!r) {
      return std::unexpected(r.error());
    }
    return app_lib::shell::Reply::null();
  });
  // The success path: the value of the blocking call, 6 * 7, comes back to the body and is sent as
  // the text 42.
  router.add("thumbnail", [](app_lib::shell::Call&) -> app_lib::shell::BodyResult {
    auto r = app_lib::shell::runtime::run_blocking([] { return 6 * 7; });
    return app_lib::shell::Reply::json(*r);
  });
  const Answer thrown = router.invoke("render_view");
  EXPECT_EQ(thrown.status, 500);
  EXPECT_EQ(thrown.text, "command render_view panicked: boom");
  EXPECT_EQ(router.invoke("analyze").text, "blocking task panicked: deep");
  EXPECT_EQ(router.invoke("thumbnail").text, "42");
  // A second body for one name and names outside the table are refused.
  EXPECT_FALSE(router.add("thumbnail", [](app_lib::shell::Call&) { return app_lib::shell::BodyResult(app_lib::shell::Reply::null()); }));
  EXPECT_FALSE(router.add("no_such_command", [](app_lib::shell::Call&) { return app_lib::shell::BodyResult(app_lib::shell::Reply::null()); }));
}

TEST(RouterDispatch, BodiesWithoutTheirStateAnswerTheRoutersSentence) {
  app_lib::shell::AppHandle app;  // nothing managed
  app_lib::shell::Router router(app);
  // Registering needs no states, since a body's state is looked up when the command is invoked.
  app_lib::startup::register_all_commands(router);
  // The argument is valid, so the missing state is the only thing left to complain about.
  const Answer a = router.invoke("debug_set", {{"enabled", true}});
  EXPECT_EQ(a.text,
            "state not managed for field `log` on command `debug_set`. You must call `.manage()` before using this "
            "command");
}

}  // namespace
