#pragma once
/// Dust evidence turned into one heal-mask type, and healing under a mask.
/// Masks come from the scanner's infrared plane, from a per-pixel dust
/// probability map, or from brush discs; healing cuts the mask's rectangle
/// out of the image and fills it with fast-marching inpainting. Nothing here
/// fails: mismatched sizes and empty inputs give the empty mask or no change.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "film_core/image.hpp"

namespace film_core::dust {

/// A heal mask over the rectangle (x0, y0, w, h) of an image: `data` holds
/// w x h bytes, row-major, 1 = heal, 0 = keep. Infrared and probability masks
/// cover the whole frame; brush masks the padded bounding box of their discs.
/// The empty mask (no data, all four numbers 0) heals nothing.
struct Mask {
  std::vector<std::uint8_t> data;
  std::size_t x0 = 0;
  std::size_t y0 = 0;
  std::size_t w = 0;
  std::size_t h = 0;

  [[nodiscard]] bool empty() const { return w == 0 || h == 0; }
  /// True when at least one byte is set.
  [[nodiscard]] bool any() const;
  friend bool operator==(const Mask&, const Mask&) = default;
};

/// A brush disc: centre (x, y) in image pixel coordinates (pixel (i, j) spans
/// i..i+1 and j..j+1, its centre at (i + 0.5, j + 0.5)) and radius r, pixels.
struct Stamp {
  float x = 0.0F;
  float y = 0.0F;
  float r = 0.0F;
};

/// Dust and scratches block infrared light: flags pixels whose infrared value
/// is positive and below a threshold between 0.5 (sensitivity 0) and 0.95
/// (sensitivity 100) of the 95th percentile of the positive values, grown by
/// one pixel in all eight directions. Sensitivity is clamped to 0..100.
[[nodiscard]] Mask ir_defect_mask(std::size_t width, std::size_t height, std::span<const float> ir,
                                  float sensitivity);

/// An infrared plane held as sample codes where they lie (interleaved with
/// the colour samples, under a crop), each read through a table of values:
/// the code of pixel (x, y) is `codes[y * row_stride + x * pixel_stride]`.
struct CodedPlane {
  const void* codes = nullptr;    ///< the code of pixel (0, 0), 8- or 16-bit
  bool sixteen = true;            ///< 16-bit codes, else 8-bit
  std::size_t pixel_stride = 1;   ///< codes from one pixel to the next
  std::size_t row_stride = 0;     ///< codes from one row to the next
  std::span<const float> values;  ///< the value of every code (256 or 65536 entries)
};

/// The same mask as `ir_defect_mask` of the plane's values, counted and
/// tested code by code, so that no float plane is made.
[[nodiscard]] Mask coded_ir_defect_mask(std::size_t width, std::size_t height, const CodedPlane& plane,
                                        float sensitivity);

/// The rows of `coded_ir_defect_mask` that healing it with `radius` reads
/// and writes: the frame's width, from `inpaint_reach(radius)` rows above its
/// first set row to as far below its last, kept inside the frame (the empty
/// mask when nothing is set). Outside them the frame's mask holds nothing,
/// and `inpaint_masked` heals the same pixels to the same values with
/// either; no frame-sized mask is made.
[[nodiscard]] Mask coded_ir_heal_mask(std::size_t width, std::size_t height, const CodedPlane& plane,
                                      float sensitivity, unsigned radius);

/// Flags pixels whose dust probability (0..1) reaches 0.85 (sensitivity 0)
/// down to 0.25 (sensitivity 100), drops 4-connected detections of more than
/// `max_area` pixels (large detections are not dust) and grows the rest by
/// one pixel.
[[nodiscard]] Mask prob_defect_mask(std::size_t width, std::size_t height, std::span<const float> prob,
                                    std::size_t max_area, float sensitivity);

/// The pixels whose centres lie within r + extra of a stamp, over the stamps'
/// bounding box grown by `pad` pixels and clipped to the image.
[[nodiscard]] Mask rasterize(std::size_t width, std::size_t height, std::span<const Stamp> stamps, std::size_t pad,
                             float extra);

/// Heals the set pixels of `mask` in place (inpainting radius `radius`); every
/// other pixel and the infrared plane stay as they were. An empty mask, or one
/// that does not fit inside the image, changes nothing. The healed values
/// depend only on the pixels within `inpaint_reach(radius)` pixels (across
/// and down) of a set one.
void inpaint_masked(image::Image& img, const Mask& mask, unsigned radius);

/// The same over `width` x `height` pixels held row by row in `pixels`
/// (rows of a larger picture, say), which the mask's rectangle addresses.
void inpaint_masked(std::span<image::Rgb> pixels, std::size_t width, std::size_t height, const Mask& mask,
                    unsigned radius);

/// Image rows [first, end).
struct RowRange {
  std::size_t first = 0;
  std::size_t end = 0;
  friend bool operator==(const RowRange&, const RowRange&) = default;
};

/// The image rows `inpaint_masked(img, mask, radius)` reads and writes, in
/// rising order and apart: no range reads a pixel another one writes. Each
/// is a group of the mask's set rows (as the healing groups them) grown by
/// the reach and kept inside the mask's rectangle. The pixels healed in a
/// range depend on that range alone, so the mask cut to rows holding whole
/// ranges (its rectangle placed in those rows) heals them to the same values.
[[nodiscard]] std::vector<RowRange> inpaint_rows(const Mask& mask, unsigned radius);

/// How far from a set pixel `inpaint_masked` reads: the disc of `radius`, the
/// neighbours of its rim for the gradients, and one pixel more.
[[nodiscard]] constexpr std::size_t inpaint_reach(unsigned radius) { return std::size_t{radius > 1 ? radius : 1} + 3; }

/// Infrared dust removal in one call: the infrared mask at `sensitivity`,
/// healed with radius 3. A plane of another size than the image changes
/// nothing.
void apply_ir(image::Image& img, std::span<const float> ir, float sensitivity);

}  // namespace film_core::dust
