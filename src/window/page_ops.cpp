/*
 * Carries out the page's platform requests, from opening links to restarting. `run_page_op` picks
 * a branch by the operation's name, reads the JSON arguments through small helpers that turn
 * malformed input into none or a default, and gives the outcome to the resolver as an Answer. Most
 * operations resolve before it returns; the dialogs copy the resolver into their callback and
 * answer when the user does.
 */
#include "window/page_ops.hpp"

#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "window/dialogs.hpp"
#include "platform/opener.hpp"
#include "window/web_renderer.hpp"
#include "window/window.hpp"

namespace app_lib::window {

namespace {

// The replace handler puts U+FFFD in place of invalid UTF-8, where the default one would throw.
// Linux file names may hold any bytes, and chosen paths pass through here.
shell::Answer ok_json(const nlohmann::json& v) {
  shell::Answer a;
  a.text = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return a;
}

shell::Answer bad_args(std::string sentence) { return shell::Answer::routing_error(std::move(sentence)); }

// A missing key, a value of another type and arguments that are no object all give none, so the
// caller picks between an error and a default.
std::optional<std::string> text(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) {
    return std::nullopt;
  }
  const auto it = args.find(key);
  if (it == args.end() || !it->is_string()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

// Only a JSON true counts; 1 or "true" reads as false.
bool flag(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) {
    return false;
  }
  const auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// Malformed parts are skipped without an error: ["x", {"name": "Raw", "extensions": ["dng", 3]}]
// gives one filter, Raw with dng.
std::vector<FileFilter> filters_of(const nlohmann::json& args) {
  std::vector<FileFilter> out;
  if (!args.is_object() || !args.contains("filters") || !args["filters"].is_array()) {
    return out;
  }
  for (const auto& f : args["filters"]) {
    if (!f.is_object()) {
      continue;
    }
    FileFilter ff;
    if (f.contains("name") && f["name"].is_string()) {
      ff.name = f["name"].get<std::string>();
    }
    if (f.contains("extensions") && f["extensions"].is_array()) {
      for (const auto& e : f["extensions"]) {
        if (e.is_string()) {
          ff.extensions.push_back(e.get<std::string>());
        }
      }
    }
    out.push_back(std::move(ff));
  }
  return out;
}

}  // namespace

void run_page_op(shell::AppHandle& app, MainWindow* window, const std::string& op, nlohmann::json args,
                 shell::Resolver resolve) {
  if (op == "app_info") {
    const auto& ctx = app.context();
    const auto gl = gl_renderer_name();
    resolve(ok_json({{"name", ctx.product_name},
                     {"version", ctx.version},
                     {"identifier", ctx.identifier},
                     {"os", "linux"},
                     {"gl_renderer", gl ? nlohmann::json(*gl) : nlohmann::json(nullptr)}}));
    return;
  }
  static const char* kKnown[] = {"open_url", "reveal", "open_dialog", "save_dialog", "message", "restart"};
  // Checked before the window, so a misspelt name gets a routing error even without one. A new
  // operation needs an entry here as well as a branch below.
  if (std::find(std::begin(kKnown), std::end(kKnown), op) == std::end(kKnown)) {
    resolve(bad_args(fmt::format("no platform operation {}", op)));
    return;
  }
  if (window == nullptr) {
    resolve(shell::Answer::body_error(fmt::format("{} needs the application window", op)));
    return;
  }
  if (op == "open_url") {
    const auto url = text(args, "url");
    if (!url) {
      resolve(bad_args("open_url needs a text url"));
      return;
    }
    auto r = platform::open_url(*url);
    resolve(r ? ok_json(nullptr) : shell::Answer::body_error(r.error()));
  } else if (op == "reveal") {
    const auto path = text(args, "path");
    if (!path) {
      resolve(bad_args("reveal needs a text path"));
      return;
    }
    auto r = platform::reveal(*path);
    resolve(r ? ok_json(nullptr) : shell::Answer::body_error(r.error()));
  } else if (op == "open_dialog" || op == "save_dialog") {
    FileDialogRequest req;
    req.save = op == "save_dialog";
    req.title = text(args, "title").value_or("");
    req.default_path = text(args, "defaultPath").value_or("");
    req.directory = flag(args, "directory");
    req.multiple = flag(args, "multiple");
    req.filters = filters_of(args);
    // `multiple`, not the number of paths, sets the answer's shape: one chosen file gives a list
    // of one when it is true and a plain string when it is false.
    show_file_dialog(window->gtk_window(), req, [resolve, multiple = req.multiple](std::vector<std::string> paths) {
      if (paths.empty()) {
        resolve(ok_json(nullptr));
      } else if (multiple) {
        resolve(ok_json(paths));
      } else {
        resolve(ok_json(paths.front()));
      }
    });
  } else if (op == "message") {
    MessageRequest req;
    req.message = text(args, "message").value_or("");
    req.title = text(args, "title").value_or(std::string(app.context().product_name));
    req.kind = text(args, "kind").value_or("info");
    req.ok_cancel = text(args, "buttons").value_or("ok") == "ok_cancel";
    show_message(window->gtk_window(), req, [resolve](bool ok) { resolve(ok_json(ok)); });
  } else if (op == "restart") {
    // Answered first, so the page has its answer before the restart is asked for.
    resolve(ok_json(nullptr));
    window->request_restart();
  }
}

}  // namespace app_lib::window
