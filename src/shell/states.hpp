#pragma once
/// The managed states: exactly one object of each type for the life of the
/// process, registered at start-up and handed to command bodies by type.

#include <memory>
#include <mutex>
#include <typeindex>
#include <utility>
#include <vector>

namespace app_lib::shell {

class States {
 public:
  /// Registers the one object of type T. A second registration of the same
  /// type is refused (false) and the first object stays.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(m_mutex);
    for (const auto& [type, _] : m_entries) {
      if (type == std::type_index(typeid(T))) {
        return false;
      }
    }
    m_entries.emplace_back(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
    return true;
  }

  /// The registered object of type T, or null while none is registered.
  template <class T>
  [[nodiscard]] std::shared_ptr<T> get() const {
    std::lock_guard lock(m_mutex);
    for (const auto& [type, ptr] : m_entries) {
      if (type == std::type_index(typeid(T))) {
        return std::static_pointer_cast<T>(ptr);
      }
    }
    return nullptr;
  }

  /// The registered types in registration order.
  [[nodiscard]] std::vector<std::type_index> order() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::type_index> out;
    out.reserve(m_entries.size());
    for (const auto& [type, _] : m_entries) {
      out.push_back(type);
    }
    return out;
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> m_entries;
};

}  // namespace app_lib::shell
