#pragma once
/// The one picture type of the film image core.

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

namespace film_core::image {

/// One pixel: red, green, blue as 32-bit floats. Linear light for decoded
/// images, display-referred after inversion and finishing. Nominally 0..1;
/// values outside are legal and carried through unchanged.
using Rgb = std::array<float, 3>;

/// A picture: row-major RGB triples (pixel (x, y) is entry y * width + x) and
/// an optional infrared plane with one value per pixel in the same order.
/// Invariant: pixels.size() == width * height, and ir->size() the same when
/// present. A value type: operations take it by reference and return a new one.
struct Image {
  std::vector<Rgb> pixels;
  std::optional<std::vector<float>> ir;
  std::size_t width = 0;
  std::size_t height = 0;

  /// An image of the given size with every pixel set to `fill`, no infrared.
  static Image filled(std::size_t w, std::size_t h, Rgb fill = {0.0F, 0.0F, 0.0F});

  /// A deep copy of both planes and both sizes.
  [[nodiscard]] Image clone() const { return *this; }

  [[nodiscard]] std::size_t pixel_count() const { return width * height; }
  [[nodiscard]] bool empty() const { return pixels.empty(); }
  [[nodiscard]] bool has_ir() const { return ir.has_value(); }
  /// True when the plane sizes agree with width and height.
  [[nodiscard]] bool consistent() const;

  [[nodiscard]] Rgb& at(std::size_t x, std::size_t y) { return pixels[y * width + x]; }
  [[nodiscard]] const Rgb& at(std::size_t x, std::size_t y) const { return pixels[y * width + x]; }
};

}  // namespace film_core::image
