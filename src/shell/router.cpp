/*
 * Carries a request from its command name to one answer. dispatch finds the command's table row,
 * takes the body from the slot with the same index, and runs it on the calling thread or as a
 * runtime task; run turns the body's reply, error or exception into an Answer. While a body reads
 * its arguments, the Call checks compare each read with the table row. invoke makes a blocking
 * call out of dispatch and keeps the main loop turning if it can. The slots have no lock, so
 * bodies must be added before requests are dispatched.
 */
#include "shell/router.hpp"

#include <glib.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shell/request.hpp"
#include "shell/runtime.hpp"

namespace app_lib::shell {

namespace {

// Valid only for a pointer into the table's own storage; a pointer to a copied row would give a
// meaningless index.
std::size_t position(const CommandInfo* info) { return static_cast<std::size_t>(info - command_table().data()); }

}  // namespace

Reply Reply::json(const nlohmann::json& value) {
  // Invalid UTF-8 in a string is replaced, where a strict dump would throw.
  return Reply(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string Answer::error_json() const {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string_view Call::name() const noexcept { return m_request.name; }

const nlohmann::json* Call::args_json() const noexcept { return std::get_if<nlohmann::json>(&m_request.payload); }

const Bytes* Call::raw_body() const noexcept { return std::get_if<Bytes>(&m_request.payload); }

std::string Call::not_managed(std::string_view field) const {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", field,
      m_request.name);
}

Result<std::optional<std::string_view>> Call::header(std::string_view lower_name) const {
  // A header row is required: its body answers its own sentence when the
  // request lacks it.
  const auto is_header = [](const ArgInfo& a) { return a.type == ArgType::header; };
  // Checked before the lookup, so a body that disagrees with its row fails even when the request
  // carries the header.
  if (std::string wrong = misread("header", lower_name, is_header, false); !wrong.empty()) {
    return std::unexpected(std::move(wrong));
  }
  for (const auto& [k, v] : m_request.headers) {
    // The comparison is exact: a header is found only if the request stores its name in lower
    // case. The returned view points into the request.
    if (k == lower_name) {
      return std::string_view(v);
    }
  }
  return std::nullopt;
}

// Returns an empty string when the read agrees with the row, else a sentence that is also printed
// to standard error. Reading an argument as required when its row says optional counts as a
// mismatch, and so does the reverse. Without a row nothing is checked.
std::string Call::misread(std::string_view what, std::string_view key, bool (*reads)(const ArgInfo&),
                          bool optional) const {
  if (m_info == nullptr) {
    return {};
  }
  const ArgInfo* declared = m_info->arg(key);
  if (declared == nullptr) {
    std::fprintf(stderr, "[router] %.*s reads the undeclared %.*s %.*s\n", static_cast<int>(name().size()),
                 name().data(), static_cast<int>(what.size()), what.data(), static_cast<int>(key.size()), key.data());
    return fmt::format("{} reads the {} `{}`, which its table row does not declare", name(), what, key);
  }
  std::string wrong;
  if (!reads(*declared)) {
    wrong = fmt::format("{} reads the {} `{}` as a type its table row's {} does not give", name(), what, key,
                        type_name(*declared));
  } else if (declared->optional != optional) {
    wrong = fmt::format("{} reads the {} `{}` as {}, which its table row declares {}", name(), what, key,
                        optional ? "optional" : "required", declared->optional ? "optional" : "required");
  } else {
    return {};
  }
  std::fprintf(stderr, "[router] %s\n", wrong.c_str());
  return wrong;
}

namespace {

// Descends into nested arrays, so a list of path pairs is covered as well as a single path or a
// plain list.
bool holds_nul(const nlohmann::json& v) {
  if (v.is_string()) {
    return v.get_ref<const std::string&>().find('\0') != std::string::npos;
  }
  if (v.is_array()) {
    for (const auto& e : v) {
      if (holds_nul(e)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

// C file functions stop at the first NUL, so "a\0b" would silently name the file "a". An empty
// result means no objection, which includes a missing key and a raw body.
std::string Call::nul_in_path(std::string_view key) const {
  const nlohmann::json* args = args_json();
  if (m_info == nullptr || args == nullptr || !m_info->names_paths(key) || !args->is_object()) {
    return {};
  }
  const auto it = args->find(key);
  if (it == args->end() || !holds_nul(*it)) {
    return {};
  }
  return fmt::format("invalid args `{}` for command `{}`: a path may not contain a NUL character", key, name());
}

// One slot per table row, sized once and never resized here, so references to slots held by
// running tasks stay valid.
Router::Router(AppHandle& app) : m_app(app), m_bodies(command_table().size()) {}

bool Router::add(std::string_view name, Body body) {
  const CommandInfo* info = find_command(name);
  if (info == nullptr || !body) {
    std::fprintf(stderr, "[router] no command %.*s in the table\n", static_cast<int>(name.size()), name.data());
    return false;
  }
  auto& slot = m_bodies[position(info)];
  // The first body stays; a second one is refused rather than replacing it.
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
  Call call(request, m_app, &info);
  // Only a placeholder: either the body's result or the catch block overwrites it.
  BodyResult result = std::unexpected(std::string());
  try {
    result = body(call);
  } catch (...) {
    result = std::unexpected(shell::runtime::describe_current_exception(fmt::format("command {}", info.name)));
  }
  if (!result) {
    CommandError& e = result.error();
    // Argument errors leave as routing errors, like an unknown command; other errors count as the
    // body's own.
    return e.kind == CommandError::Kind::argument ? Answer::routing_error(std::move(e.sentence))
                                                  : Answer::body_error(std::move(e.sentence));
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

// Returns false only for a name outside the table; a known command without a body still returns
// true, with an error answer.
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
    // The resolver runs here before dispatch returns, so the caller must not hold a lock the
    // resolver takes.
    resolve(run(*info, body, request));
    return true;
  }
  // A task decodes its own arguments; the router returns at once.
  auto shared = std::make_shared<Request>(std::move(request));
  // The task owns the request through `shared` but only refers to the router and its slot, so the
  // router must outlive its tasks.
  shell::runtime::global().spawn([this, info, &body, shared, resolve = std::move(resolve)] {
    Answer a;
    // run already catches what the body throws. This covers a failure in run itself, since without
    // an answer invoke would wait forever.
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
  // Shared with the resolver, which still touches the condition variable after the waiter may have
  // seen the answer and returned.
  auto slot = std::make_shared<Slot>();
  dispatch(std::move(request), [slot](Answer a) {
    {
      std::lock_guard lock(slot->mutex);
      slot->answer = std::move(a);
    }
    slot->cv.notify_all();
    // The condition variable cannot wake a waiter blocked inside the main loop. A wakeup sent
    // before the waiter blocks is not lost: the next iteration then returns at once.
    g_main_context_wakeup(g_main_context_default());
  });
  GMainContext* ctx = g_main_context_default();
  // Also succeeds when this thread already owns the context, so a body on the main thread can
  // invoke another command.
  if (g_main_context_acquire(ctx)) {
    // Nobody else runs the main loop: run it here so that work posted to
    // the main thread gets done while we wait.
    for (;;) {
      {
        // Released before the iteration below, because the resolver needs this mutex to store the
        // answer.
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
    // Another thread runs the loop, so plain waiting is enough. The predicate covers an answer
    // stored before the wait began.
    slot->cv.wait(lock, [&] { return slot->answer.has_value(); });
  }
  std::lock_guard lock(slot->mutex);
  return std::move(*slot->answer);
}

Answer Router::invoke(std::string name) { return invoke(std::move(name), nlohmann::json::object()); }

Answer Router::invoke(std::string name, nlohmann::json args) {
  return invoke(Request{std::move(name), std::move(args), {}});
}

Answer Router::invoke_raw(std::string name, Bytes body, Headers headers) {
  return invoke(Request{std::move(name), std::move(body), std::move(headers)});
}

}  // namespace app_lib::shell
