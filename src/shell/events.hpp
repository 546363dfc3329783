#pragma once
/// Named events with a JSON payload, sent from any thread to every listener:
/// the page (through the window or the test bridge) and native listeners.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace app_lib::shell::events {

class Events {
 public:
  /// Called on the emitting thread with the event's name and its payload as
  /// compact JSON text.
  using Listener = std::function<void(std::string_view name, const std::string& payload)>;

  /// Listens to the event `name`, or to every event when `name` is empty.
  std::uint64_t listen(std::string name, Listener listener);
  void unlisten(std::uint64_t id);

  /// Sends an event; delivery failures are not reported.
  void emit(std::string_view name, const nlohmann::json& payload);
  /// The same with a payload already written as compact JSON text.
  void emit_text(std::string_view name, std::string payload);

 private:
  struct Entry {
    std::uint64_t id;
    std::string name;
    Listener listener;
  };
  std::mutex m_mutex;
  std::uint64_t m_next = 1;
  std::vector<Entry> m_listeners;
};

}  // namespace app_lib::shell::events
