#pragma once
/// The application context: who the application is and how its one window
/// looks when it is created. A constant record, built once at start-up.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace app_lib::shell {

struct WindowConfig {
  std::string_view label;
  std::string_view page;   ///< embedded entry document
  std::string_view title;
  int width;               ///< logical pixels when created
  int height;
  bool visible;            ///< shown by the setup hook, not at creation
  std::array<std::uint8_t, 4> background;  ///< RGBA
};

struct AppContext {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
  std::string_view description;
  WindowConfig main_window;
};

/// The application's context.
const AppContext& app_context();

/// The default window icon: 32 x 32 RGBA, rows top-down (4096 bytes): the
/// blue rounded tile with a film frame.
std::vector<std::uint8_t> window_icon_rgba();

}  // namespace app_lib::shell
