#pragma once
/// The develop session: the one per-process object that holds what the
/// develop side knows while the application runs. Start-up registers it
/// first among the managed states and gives it its cache folder.

#include <filesystem>
#include <mutex>

namespace app_lib::session {

class Session {
 public:
  /// Stores the folder of the developed-image disk cache (set once by the
  /// setup hook, before any command runs).
  void set_cache_dir(std::filesystem::path dir) {
    std::lock_guard lock(m_cache_dir_mutex);
    m_cache_dir = std::move(dir);
  }

  /// The cache folder; empty until start-up has set it.
  [[nodiscard]] std::filesystem::path cache_dir() const {
    std::lock_guard lock(m_cache_dir_mutex);
    return m_cache_dir;
  }

 private:
  mutable std::mutex m_cache_dir_mutex;
  std::filesystem::path m_cache_dir;
};

}  // namespace app_lib::session
