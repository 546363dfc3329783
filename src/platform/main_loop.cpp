/*
 * Carries closures from any thread to the GLib default main context, where each runs once and is
 * then freed. Two atomics hold the state shared between threads: whether the loop has ended and
 * which thread is the main one.
 */
#include "platform/main_loop.hpp"

#include <glib.h>

#include <atomic>
#include <thread>

namespace app_lib::platform {

namespace {

std::atomic<bool> g_ended{false};
// Starts as the id of no thread, so is_main_thread is false everywhere until mark_main_thread has
// run.
std::atomic<std::thread::id> g_main_id{};

gboolean run_once(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  try {
    (*fn)();
  } catch (...) {
    // Closures posted here catch for themselves; nothing may unwind GLib.
  }
  return G_SOURCE_REMOVE;
}

void destroy(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

bool post_main(std::function<void()> fn) {
  if (g_ended.load()) {
    return false;
  }
  GSource* src = g_idle_source_new();
  // Idle sources start at a lower priority, where busy default-priority sources could keep them
  // waiting.
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
  // The source owns the heap copy of the closure and frees it through destroy.
  g_source_set_callback(src, run_once, new std::function<void()>(std::move(fn)), destroy);
  g_source_attach(src, g_main_context_default());
  // Drops only the local reference; the context keeps its own.
  g_source_unref(src);
  return true;
}

void mark_main_thread() { g_main_id.store(std::this_thread::get_id()); }

bool is_main_thread() { return g_main_id.load() == std::this_thread::get_id(); }

void mark_main_loop_ended() { g_ended.store(true); }

}  // namespace app_lib::platform
