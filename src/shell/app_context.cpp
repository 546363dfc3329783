/*
 * Supplies the application's constant identity and window settings, and draws the default icon
 * pixel by pixel. Each pixel's colour is chosen in layers, tile, strip, holes, then picture, a
 * later layer replacing the earlier one.
 */
#include "shell/app_context.hpp"

#include <algorithm>
#include <cmath>

namespace app_lib::shell {

const AppContext& app_context() {
  static const AppContext ctx{
      .product_name = "Vantrel",
      .version = "1.0.0",
      .identifier = "com.vantrel.app",
      .description = "Vantrel: scan film into finished photos",
      .main_window = {.label = "main",
                      .page = "index.html",
                      .title = "Vantrel",
                      .width = 800,
                      .height = 600,
                      .visible = false,
                      .background = {0x11, 0x11, 0x11, 0xFF}},
  };
  return ctx;
}

std::vector<std::uint8_t> window_icon_rgba() {
  constexpr int n = 32;
  // Starts as all zeros, so pixels skipped outside the tile stay fully transparent.
  std::vector<std::uint8_t> px(static_cast<std::size_t>(n * n * 4), 0);
  // Rounded tile: a square of side 30 with corner radius 7, centred.
  auto inside_tile = [](double x, double y) {
    const double lo = 1.0;
    const double hi = 31.0;
    const double r = 7.0;
    // The nearest point of the inner square 8..24; the distance to it rounds the corners. Pixel
    // centre (1.5, 1.5) is about 9.2 from (8, 8) and falls outside, while (3.5, 3.5) is about 6.4
    // away and falls inside.
    const double cx = std::clamp(x, lo + r, hi - r);
    const double cy = std::clamp(y, lo + r, hi - r);
    return x >= lo && x <= hi && y >= lo && y <= hi && std::hypot(x - cx, y - cy) <= r;
  };
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      const double fx = x + 0.5;
      const double fy = y + 0.5;
      std::uint8_t* p = &px[static_cast<std::size_t>((y * n + x) * 4)];
      if (!inside_tile(fx, fy)) {
        continue;
      }
      // Tile blue, the film strip dark with light sprocket holes, the frame
      // a light landscape.
      std::uint8_t r = 0x2F, g = 0x6F, b = 0xE0;
      const bool strip = fx >= 6 && fx <= 26 && fy >= 8 && fy <= 24;
      if (strip) {
        r = 0x18, g = 0x1C, b = 0x24;
        const bool holes_row = (fy >= 9 && fy <= 11) || (fy >= 21 && fy <= 23);
        if (holes_row && (x % 4 == 1)) {
          r = 0xE8, g = 0xEC, b = 0xF2;
        }
        // y grows downwards, so the hill's edge climbs from about 17 at the sides to 15 in the
        // middle.
        if (fx >= 9 && fx <= 23 && fy >= 12.5 && fy <= 19.5) {
          // Sky above a hill line.
          const bool hill = fy > 17.0 - 2.0 * std::sin((fx - 9.0) / 14.0 * 3.14159);
          r = hill ? 0x6C : 0xBF, g = hill ? 0xC0 : 0xDD, b = hill ? 0x7A : 0xF7;
        }
      }
      p[0] = r;
      p[1] = g;
      p[2] = b;
      p[3] = 0xFF;
    }
  }
  return px;
}

}  // namespace app_lib::shell
