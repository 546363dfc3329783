/*
 * Forwards the handle's folder lookups and main-thread posting to the platform layer.
 */
#include "shell/app.hpp"

#include "platform/main_loop.hpp"
#include "platform/paths.hpp"

namespace app_lib::shell {

std::expected<std::filesystem::path, std::string> AppHandle::data_dir() const { return platform::data_dir(); }

std::expected<std::filesystem::path, std::string> AppHandle::cache_dir() const { return platform::cache_dir(); }

std::expected<std::filesystem::path, std::string> AppHandle::resource_dir() const {
  return platform::resource_dir();
}

std::expected<void, std::string> AppHandle::run_on_main(std::function<void()> fn) const {
  // Success means only that the function was accepted for the loop; nothing it does later is
  // reported back here.
  if (!platform::post_main(std::move(fn))) {
    return std::unexpected(std::string("the event loop has ended"));
  }
  return {};
}

}  // namespace app_lib::shell
