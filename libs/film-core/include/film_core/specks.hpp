#pragma once
/// Dust specks found in the picture itself, for scans without an infrared
/// plane: small, compact regions much darker than their smoothed
/// surroundings, darker than anything in the picture's background, and not
/// lines. `find` lists them, `fill` heals them.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "film_core/image.hpp"
#include "film_core/rect.hpp"

namespace film_core::specks {

/// The specks in the order they were found; each is a non-empty list of pixel
/// indices (y * width + x) in ascending order without duplicates, referring to
/// the image `find` was given.
using Specks = std::vector<std::vector<std::size_t>>;

/// Side of the square window of the background closing for an image of this
/// size: 7 below a 2,000-pixel long edge, then growing with it, always odd
/// (9 at 2,000, 11 at 2,560, 17 at 4,000).
[[nodiscard]] std::size_t window_side(std::size_t width, std::size_t height) noexcept;

/// Finds the specks inside `area` (whole image when absent), never within one
/// filter window of the area's edge. Images under 16 pixels on a side, pixel
/// lists that do not fill the size and areas too narrow to search give none.
[[nodiscard]] Specks find(const image::Image& img, std::optional<autocrop::CropRect> area);

/// Heals every speck in list order, each on its own rectangle (its bounding
/// box grown by 6 pixels), inpainting radius 4. Specks must come from an
/// image of the same size; one that reaches past this image is skipped.
void fill(image::Image& img, const Specks& specks);

/// The maximum (`take_max`) or minimum of `values` over the square of side
/// 2 * radius + 1 centred on each pixel, clipped at the edges: rows first, then
/// columns of the row result. `values` must hold width * height entries; a
/// plane of another size gives an empty result.
[[nodiscard]] std::vector<float> square_filter(std::span<const float> values, std::size_t width, std::size_t height,
                                               std::size_t radius, bool take_max);

/// One line of `square_filter`: for the `count` samples at start, start +
/// stride, ..., writes to the same positions of `target` the extremum of the
/// source samples within +-radius positions along the line (clipped at its
/// ends), in time independent of the radius. Both spans must hold the line.
void slide(std::span<const float> source, std::span<float> target, std::size_t start, std::size_t stride,
           std::size_t count, std::size_t radius, bool take_max);

}  // namespace film_core::specks
