#include "shell/router.hpp"

#include <glib.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "shell/runtime.hpp"

namespace app_lib::shell {

namespace {

using enum Runs;

// The complete protocol between the page and the native side.
constexpr CommandInfo kCommands[] = {
    // develop session and view rendering
    {"analyze", main},
    {"analyze_white_point", main},
    {"auto_brightness", main},
    {"as_shot_wb", main},
    {"per_zone_wb", main},
    {"neutral_tint", main},
    {"gray_point_wb", main},
    {"roll_base", main},
    {"auto_base_info", main},
    {"sample_base_at", main},
    {"resolved_inversion", main},
    {"working_info", task},
    {"working_pixels", task},
    {"working_baked_info", task},
    {"working_baked_pixels", task},
    {"render_view", task},
    {"thumbnail", task},
    {"ensure_developed", task},
    {"develop_image", task},
    // catalog and library
    {"load_catalog", main},
    {"import_image", task},
    {"unique_path", main},
    {"paths_exist", main},
    {"list_dir_files", main},
    {"invalidate_thumbnails", main},
    {"save_thumbnail", main},
    {"delete_image", main},
    {"library_follow_moves", main},
    {"library_ids_for_paths", main},
    {"reset_all_data", main},
    {"clear_image_cache", main},
    {"cache_size", main},
    {"save_edits", main},
    {"save_crop", main},
    {"save_dust", main},
    {"save_meta", main},
    {"save_pref", main},
    {"save_app_state", main},
    // application shell
    {"save_log", main},
    {"debug_set", main},
    {"debug_clear", main},
    {"debug_log_append", main},
    {"telemetry_event", main},
    {"set_telemetry", main},
    // export and encoding
    {"export_begin", task},
    {"export_pixels", main},
    {"export_finish", task},
    {"export_image", task},
    {"export_image_hdr", task},
    {"encode_hdr", main},
    {"encode_hdr_raw", main},
    {"save_enhanced", main},
    {"save_upscaled", task},
    // scan workflow and tether
    {"scanner_status", task},
    {"scanner_scan", task},
    {"scanner_cancel", main},
    {"scanner_edit_frame", task},
    {"working_roll_start", main},
    {"unsaved_rolls", main},
    {"default_rolls_dir", main},
    {"create_roll", main},
    {"roll_photos", task},
    {"import_into_roll", task},
    {"remove_frame", main},
    {"adopt_advanced_photo", task},
    {"save_roll", task},
    {"save_scan_report", task},
    {"tether_start", main},
    {"tether_stop", main},
    // learned-model retouch and colour match
    {"autodust_status", main},
    {"upscaler_status", main},
    {"download_autodust", task},
    {"download_upscaler", task},
    {"ai_enhance_image", task},
    {"upscale_image", task},
    {"upscale_enhanced", task},
    {"color_match_params", main},
    {"reference_thumb", main},
    // HDR preview surface
    {"hdr_surface_set_source", task},
    {"hdr_surface_set_uniforms", main},
    {"hdr_surface_render_show", main},
    {"hdr_surface_show", main},
    {"hdr_surface_hide", main},
    {"hdr_surface_set_rect", main},
};
static_assert(std::size(kCommands) == 84);

constexpr std::size_t kShortestName = 7;
constexpr std::size_t kLongestName = 24;

const std::unordered_map<std::string_view, std::size_t>& index() {
  static const auto* map = [] {
    auto* m = new std::unordered_map<std::string_view, std::size_t>();
    for (std::size_t i = 0; i < std::size(kCommands); ++i) {
      m->emplace(kCommands[i].name, i);
    }
    return m;
  }();
  return *map;
}

std::size_t position(const CommandInfo* info) { return static_cast<std::size_t>(info - kCommands); }

}  // namespace

Reply Reply::json(const nlohmann::json& value) {
  return Reply(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string Answer::error_json() const {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::span<const CommandInfo> command_table() { return kCommands; }

const CommandInfo* find_command(std::string_view name) {
  if (name.size() < kShortestName || name.size() > kLongestName) {
    return nullptr;
  }
  const auto& m = index();
  const auto it = m.find(name);
  return it == m.end() ? nullptr : &kCommands[it->second];
}

std::optional<std::string_view> Call::header(std::string_view lower_name) const {
  for (const auto& [k, v] : m_request.headers) {
    if (k == lower_name) {
      return std::string_view(v);
    }
  }
  return std::nullopt;
}

Router::Router(AppHandle& app) : m_app(app) {}

bool Router::add(std::string_view name, Body body) {
  const CommandInfo* info = find_command(name);
  if (info == nullptr || !body) {
    std::fprintf(stderr, "[router] no command %.*s in the table\n", static_cast<int>(name.size()), name.data());
    return false;
  }
  auto& slot = m_bodies[position(info)];
  if (slot) {
    std::fprintf(stderr, "[router] a second body for %.*s was refused\n", static_cast<int>(name.size()),
                 name.data());
    return false;
  }
  slot = std::move(body);
  return true;
}

bool Router::has_body(std::string_view name) const {
  const CommandInfo* info = find_command(name);
  return info != nullptr && static_cast<bool>(m_bodies[position(info)]);
}

Answer Router::run(const CommandInfo& info, const Body& body, const Request& request) {
  Call call(request, m_app);
  BodyResult result = std::unexpected(std::string());
  try {
    result = body(call);
  } catch (...) {
    result = std::unexpected(shell::runtime::describe_current_exception(fmt::format("command {}", info.name)));
  }
  if (!result) {
    return call.argument_failed() ? Answer::routing_error(std::move(result.error()))
                                  : Answer::body_error(std::move(result.error()));
  }
  Answer a;
  if (result->is_raw()) {
    a.kind = Answer::Kind::raw;
    a.bytes = std::move(result->bytes());
  } else {
    a.kind = Answer::Kind::json;
    a.text = result->text();
  }
  return a;
}

bool Router::dispatch(Request request, Resolver resolve) {
  const CommandInfo* info = find_command(request.name);
  if (info == nullptr) {
    resolve(Answer::routing_error(fmt::format("Command {} not found", request.name)));
    return false;
  }
  const Body& body = m_bodies[position(info)];
  if (!body) {
    resolve(Answer::body_error(fmt::format("{} is not available in this build yet.", info->name)));
    return true;
  }
  if (info->runs == Runs::main) {
    resolve(run(*info, body, request));
    return true;
  }
  // A task decodes its own arguments; the router returns at once.
  auto shared = std::make_shared<Request>(std::move(request));
  shell::runtime::global().spawn([this, info, &body, shared, resolve = std::move(resolve)] {
    Answer a;
    try {
      a = run(*info, body, *shared);
    } catch (...) {
      a = Answer::body_error(shell::runtime::describe_current_exception("task"));
    }
    resolve(std::move(a));
  });
  return true;
}

Answer Router::invoke(Request request) {
  struct Slot {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Answer> answer;
  };
  auto slot = std::make_shared<Slot>();
  dispatch(std::move(request), [slot](Answer a) {
    {
      std::lock_guard lock(slot->mutex);
      slot->answer = std::move(a);
    }
    slot->cv.notify_all();
    g_main_context_wakeup(g_main_context_default());
  });
  GMainContext* ctx = g_main_context_default();
  if (g_main_context_acquire(ctx)) {
    // Nobody else runs the main loop: run it here so that work posted to
    // the main thread gets done while we wait.
    for (;;) {
      {
        std::lock_guard lock(slot->mutex);
        if (slot->answer) {
          break;
        }
      }
      g_main_context_iteration(ctx, TRUE);
    }
    g_main_context_release(ctx);
  } else {
    std::unique_lock lock(slot->mutex);
    slot->cv.wait(lock, [&] { return slot->answer.has_value(); });
  }
  std::lock_guard lock(slot->mutex);
  return std::move(*slot->answer);
}

Answer Router::invoke(std::string name, nlohmann::json args) {
  return invoke(Request{std::move(name), std::move(args), {}});
}

Answer Router::invoke_raw(std::string name, Bytes body, Headers headers) {
  return invoke(Request{std::move(name), std::move(body), std::move(headers)});
}

}  // namespace app_lib::shell
