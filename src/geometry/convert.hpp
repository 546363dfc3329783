#pragma once
/// Geometry on the shared `Image`: downscaling to a long edge, resampling to
/// an exact size, crops, lossless mirrors and quarter turns, free rotation,
/// and the grain-matching blur. Every operation takes its image by reference
/// and returns a new one, and keeps the infrared plane in step (only
/// `match_proxy_noise` leaves the plane as it is). None of them fails.
///
/// Resampling clamps every colour and infrared sample to 0..1, while a call
/// that changes nothing returns an exact copy, values above 1 included.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "film_core/decode.hpp"
#include "film_core/image.hpp"

namespace app_lib::geometry::convert {

using film_core::image::Image;

/// A plain interleaved RGB float raster: R, G, B per pixel, row-major.
struct Rgb32f {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<float> samples;  ///< width * height * 3
};

/// The image reduced so that its long edge is at most `long_edge` pixels,
/// aspect kept (each side rounded, at least 1). A copy when it already fits.
[[nodiscard]] Image proxy(const Image& img, std::uint32_t long_edge);
/// `proxy` of the image the samples decode to, bit for bit, read straight
/// from the samples (colour and infrared in one pass).
[[nodiscard]] Image proxy(const film_core::decode::ScannerSamples& samples, std::uint32_t long_edge);

/// The width and height `proxy` gives an image of width x height pixels.
struct Size {
  std::size_t width = 0;
  std::size_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};
[[nodiscard]] Size proxy_size(std::size_t width, std::size_t height, std::uint32_t long_edge);

/// The image resampled to exactly max(width, 1) x max(height, 1) pixels; a
/// copy when the size already matches.
[[nodiscard]] Image resize_to(const Image& img, std::uint32_t width, std::uint32_t height);

/// An infrared plane of src_w x src_h samples resampled to the target size
/// (a target of 0 counts as 1), clamped to 0..1. A plane shorter than
/// src_w * src_h breaks the image invariant and resamples as zeros.
[[nodiscard]] std::vector<float> resize_ir(std::span<const float> ir, std::size_t src_w, std::size_t src_h,
                                           std::uint32_t width, std::uint32_t height);

/// The rectangle (x, y, w, h) in pixels, clipped to the image; the result may
/// have zero width or height. An infrared plane shorter than the image's
/// pixel count breaks the image invariant and crops as zeros.
[[nodiscard]] Image crop(const Image& img, std::size_t x, std::size_t y, std::size_t w, std::size_t h);

/// Mirror left-right when asked, then top-bottom when asked, then turn
/// clockwise by `rot90` mod 4 quarter turns. Exact pixel moves.
[[nodiscard]] Image orient(const Image& img, std::uint8_t rot90, bool flip_h, bool flip_v);

/// The image turned about its centre by `degrees` (positive: clockwise on
/// screen), bilinear, same size; uncovered corners are black (infrared 0).
/// A copy below MIN_ANGLE degrees in magnitude.
[[nodiscard]] Image rotate(const Image& img, float degrees);

/// A box blur that gives a full-resolution image the grain of a preview
/// whose long edge is `proxy_long_edge`; a copy when the image is at most
/// 1.5 times that size. The infrared plane is copied, never blurred.
[[nodiscard]] Image match_proxy_noise(const Image& img, std::uint32_t proxy_long_edge);

/// The blur of `match_proxy_noise` one band of rows at a time, for passes
/// that use each blurred row while it is still in cache instead of holding a
/// blurred copy of the whole picture. The rows are exactly those of
/// `match_proxy_noise` however the picture is split into bands.
class GrainBands {
 public:
  /// Rows per band that keep the rows blurred twice (the radius beyond each
  /// edge) a small share of the work.
  static constexpr std::size_t BAND_ROWS = 32;

  /// Writes row `y` of a picture (width * 3 floats) into `out`.
  using RowReader = std::function<void(std::size_t y, float* out)>;

  /// `img` is read, never copied; it must outlive this.
  GrainBands(const Image& img, std::uint32_t proxy_long_edge);
  /// The same blur of a width x height picture that exists only as what
  /// `read` writes, one row at a time (each row read once by every band whose
  /// reach covers it), as for samples decoded while the band is made.
  GrainBands(std::size_t width, std::size_t height, RowReader read, std::uint32_t proxy_long_edge);

  /// Whether the picture is blurred at all (above 1.5 times the preview edge).
  [[nodiscard]] bool blurs() const noexcept { return m_radius != 0; }
  /// Floats of scratch `rows` needs for a band of `rows` rows.
  [[nodiscard]] std::size_t scratch_floats(std::size_t rows) const;
  /// Calls `row(y, samples)` for y in [b, e), in order, with the blurred row
  /// (width * 3 floats, valid during the call); without blur, the picture's
  /// own row. `scratch` holds scratch_floats(e - b) plus one row (width * 3)
  /// floats.
  void rows(std::size_t b, std::size_t e, std::span<float> scratch,
            const std::function<void(std::size_t, const float*)>& row) const;

 private:
  /// Row `y` of the picture: the image's own, or read into `spare`.
  const float* source_row(std::size_t y, float* spare) const;

  const Image* m_img = nullptr;
  RowReader m_read;
  std::size_t m_width = 0;
  std::size_t m_height = 0;
  std::size_t m_radius = 0;
};

/// The colour pixels as an interleaved raster (infrared dropped).
[[nodiscard]] Rgb32f to_rgb32f(const Image& img);
/// An image of the raster's pixels, without infrared plane.
[[nodiscard]] Image from_rgb32f(const Rgb32f& raster);

}  // namespace app_lib::geometry::convert
