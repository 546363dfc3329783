/*
 * Keeps listeners in registration order under a mutex and calls them from a copy made under it, so
 * a listener may itself listen, unlisten or emit without deadlock.
 */
#include "shell/events.hpp"

#include <nlohmann/json.hpp>

namespace app_lib::shell::events {

std::uint64_t Events::listen(std::string name, Listener listener) {
  std::lock_guard lock(m_mutex);
  const std::uint64_t id = m_next++;
  m_listeners.push_back({id, std::move(name), std::move(listener)});
  return id;
}

void Events::unlisten(std::uint64_t id) {
  std::lock_guard lock(m_mutex);
  std::erase_if(m_listeners, [id](const Entry& e) { return e.id == id; });
}

void Events::emit(std::string_view name, const nlohmann::json& payload) {
  // Invalid UTF-8 is replaced, where a strict dump would throw.
  emit_text(name, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Events::emit_text(std::string_view name, std::string payload) {
  // A listener removed while an emit is under way may still be called from this copy.
  std::vector<Listener> targets;
  {
    std::lock_guard lock(m_mutex);
    for (const auto& e : m_listeners) {
      if (e.name.empty() || e.name == name) {
        targets.push_back(e.listener);
      }
    }
  }
  for (const auto& l : targets) {
    try {
      l(name, payload);
    } catch (...) {
      // A listener's failure is not the emitter's.
    }
  }
}

}  // namespace app_lib::shell::events
