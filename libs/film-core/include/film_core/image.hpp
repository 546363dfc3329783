#pragma once
/// The one picture type of the film image core.

#include <array>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace film_core::image {

/// One pixel: red, green, blue as 32-bit floats. Linear light for decoded
/// images, display-referred after inversion and finishing. Nominally 0..1;
/// values outside are legal and carried through unchanged.
using Rgb = std::array<float, 3>;

/// The allocator of the pixel plane. Its storage comes zeroed (a large plane
/// as fresh pages from the kernel, which stay untouched until the picture's
/// own loops first write them), and an element made without a value keeps
/// the storage's bits instead of being filled again: so a plane of n
/// pixels starts black, and its memory is first written where its values
/// are computed, on every core, not zeroed on one thread before that.
/// A plane shrunk and grown again within its capacity keeps what the
/// regrown pixels last held; code that shrinks a plane assigns what it grows.
template <class T>
struct PlaneAllocator {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>, "planes hold plain samples");
  using value_type = T;

  PlaneAllocator() noexcept = default;
  template <class U>
  PlaneAllocator(const PlaneAllocator<U>& /*other*/) noexcept {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] T* allocate(std::size_t n) {
    void* p = std::calloc(n, sizeof(T));
    if (p == nullptr) {
      throw std::bad_alloc();
    }
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t /*n*/) noexcept { std::free(p); }

  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  friend bool operator==(const PlaneAllocator& /*a*/, const PlaneAllocator& /*b*/) noexcept { return true; }
};

/// The pixels of a picture, row by row.
using Pixels = std::vector<Rgb, PlaneAllocator<Rgb>>;

static_assert(sizeof(Rgb) == 3 * sizeof(float), "Rgb must be three packed floats");

/// A plane of pixels (a picture's, or rows kept apart) as its samples, three
/// floats a pixel, for the loops that run over samples.
template <class Plane>
  requires std::is_same_v<std::remove_cv_t<typename Plane::value_type>, Rgb>
[[nodiscard]] auto floats(Plane& plane) noexcept {
  using Sample = std::conditional_t<std::is_const_v<Plane>, const float, float>;
  return reinterpret_cast<Sample*>(plane.data());
}

/// A picture: row-major RGB triples (pixel (x, y) is entry y * width + x) and
/// an optional infrared plane with one value per pixel in the same order.
/// Invariant: pixels.size() == width * height, and ir->size() the same when
/// present. A value type: operations take it by reference and return a new one.
struct Image {
  Pixels pixels;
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
