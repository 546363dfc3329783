#pragma once
/// Pixels for the page's GPU preview and export: the raw linear scan packed
/// as RGBA half floats, the geometry (and cleaning) baked on the native side,
/// and the page's rendered pixels read back into an `Image`.
///
/// RGBA16F layout: no header; rows from the top, pixels left to right, 8
/// bytes a pixel: red, green, blue as little-endian IEEE half floats, then
/// alpha 0x3C00 (1.0). The infrared plane is never sent.
///
/// Pure functions: they return new values and change nothing they are given.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "views/gpu_upload_record.hpp"
#include "film_core/dust.hpp"
#include "film_core/image.hpp"

namespace app_lib::views::gpu_upload {

using film_core::image::Image;

/// Long edge of every image the pixel feeds send.
inline constexpr std::uint32_t FEED_MAX_DIM = 8192;

/// Most pixels of an image whose size the page chooses (268 million, e.g.
/// 16384 x 16384): larger ones cannot be held and are refused.
inline constexpr std::uint64_t MAX_PAGE_PIXELS = std::uint64_t{1} << 28;

/// The half floats of one image.
struct PackedRgba16f {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> bytes;  ///< width * height * 8
};

/// The size a feed delivers for an image of width x height: unchanged up to
/// a long edge of `max_dim`, else the size `geometry::convert::proxy` reduces it to.
struct FeedSize {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  friend bool operator==(const FeedSize&, const FeedSize&) = default;
};
[[nodiscard]] FeedSize feed_size(std::size_t width, std::size_t height, std::uint32_t max_dim = FEED_MAX_DIM);

/// The image as RGBA16F, reduced first (infrared included) when its long
/// edge passes `max_dim`.
[[nodiscard]] PackedRgba16f pack_rgba16f(const Image& image, std::uint32_t max_dim);

/// Orientation (mirrors, then quarter turns), straightening and the image
/// crop of `spec`; the infrared plane follows. Its other fields take no
/// part.
[[nodiscard]] Image bake_geometry(const Image& image, const BakeSpec& spec);
/// The same on an image the caller gives away (no copy when nothing applies).
[[nodiscard]] Image bake_geometry(Image&& image, const BakeSpec& spec);

/// The brush discs of the strokes of `spec` on a baked image of width x height:
/// centre (x * width, y * height), radius max(r * width, 0.5).
[[nodiscard]] std::vector<film_core::dust::Stamp> bake_stamps(const BakeSpec& spec, std::size_t width,
                                                              std::size_t height);

/// The full-resolution bake of the export: `bake_geometry`, then the brush
/// strokes healed by inpainting, then infrared removal when `spec` asks
/// for it and the image has a plane of its size.
[[nodiscard]] Image bake_working(const Image& image, const BakeSpec& spec);

/// An image of width x height from 8-bit RGBA groups (alpha ignored, each
/// channel / 255). Short input leaves the remaining pixels black; bytes past
/// the last whole group, or past width x height groups, are ignored. A size
/// above MAX_PAGE_PIXELS is refused with "image size {w}x{h} is too large".
[[nodiscard]] std::expected<Image, std::string> image_from_rgba8(std::uint32_t width, std::uint32_t height,
                                                                 std::span<const std::uint8_t> bytes);

/// As `image_from_rgba8` with 16-byte groups of little-endian 32-bit floats
/// taken bit for bit.
[[nodiscard]] std::expected<Image, std::string> image_from_rgba_f32_le(std::uint32_t width, std::uint32_t height,
                                                                       std::span<const std::uint8_t> bytes);

/// The error of a page-chosen size whose pixel count, computed in 64 bits,
/// passes MAX_PAGE_PIXELS; none for a size that can be held.
[[nodiscard]] std::expected<void, std::string> check_page_size(std::uint64_t width, std::uint64_t height);

}  // namespace app_lib::views::gpu_upload
