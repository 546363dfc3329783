/*
 * Converts between images and the raw byte layouts exchanged with the page. Outgoing images are
 * baked (turned, cropped, healed) and then packed into half floats, reduced first if they are too
 * long. Incoming bytes pass a size check, then are read group by group into a black image. Row and
 * pixel loops run in parallel, each block writing only its own range.
 */
#include "views/gpu_upload.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "geometry/picture.hpp"
#include "develop/render_settings.hpp"
#include "geometry/convert.hpp"
#include "film_core/parallel.hpp"
#include "util/checked_size.hpp"
#include "util/half_float.hpp"
#include "util/try.hpp"

namespace app_lib::views::gpu_upload {

// Lets a caller know the size before any packing: a 6000 x 4000 image under the default limit
// stays as it is, so its packed form takes 6000 * 4000 * 8 = 192,000,000 bytes.
FeedSize feed_size(std::size_t width, std::size_t height, std::uint32_t max_dim) {
  const auto s = geometry::convert::proxy_size(width, height, max_dim);
  return {static_cast<std::uint32_t>(s.width), static_cast<std::uint32_t>(s.height)};
}

namespace {

// `pack_as_is` steps through the pixels as one flat run of floats; padding inside `Rgb` would
// shift every pixel after the first.
static_assert(sizeof(film_core::image::Rgb) == 3 * sizeof(float), "Rgb must be three packed floats");
// The halves are stored as the machine's 16-bit words, which is the feed's
// little-endian layout only on a little-endian machine.
static_assert(std::endian::native == std::endian::little, "the feed layout assumes a little-endian machine");

constexpr std::uint16_t ALPHA_ONE = 0x3C00;

PackedRgba16f pack_as_is(const Image& img) {
  PackedRgba16f out;
  out.width = static_cast<std::uint32_t>(img.width);
  out.height = static_cast<std::uint32_t>(img.height);
  out.bytes = film_core::parallel::new_buffer<std::uint8_t>(img.pixels.size() * 8);
  // `front()` on an empty vector is undefined, so an image with no pixels leaves here with an
  // empty buffer.
  if (img.pixels.empty()) {
    return out;
  }
  auto* dst = reinterpret_cast<std::uint16_t*>(out.bytes.data());
  const float* src = img.pixels.front().data();
  film_core::parallel::for_rows(img.height, img.width, [&](std::size_t y0, std::size_t y1) {
    // The buffer is sized by the pixels stored, so both ends are clamped to that count. With width
    // 4, rows 2 to 5 mean pixels 8 to 20; if only 18 are stored, the block reads floats 24 to 54
    // and writes halves 32 to 72.
    const std::size_t begin = std::min(y0 * img.width, img.pixels.size());
    const std::size_t end = std::min(y1 * img.width, img.pixels.size());
    util::rgb_to_rgba_f16(src + 3 * begin, dst + 4 * begin, end - begin, ALPHA_ONE);
  });
  return out;
}

}  // namespace

PackedRgba16f pack_rgba16f(const Image& image, std::uint32_t max_dim) {
  const std::size_t longest = std::max(image.width, image.height);
  // An image exactly at the limit is packed directly, without an intermediate reduced copy.
  if (std::uint64_t{max_dim} >= longest) {
    return pack_as_is(image);
  }
  return pack_as_is(geometry::convert::proxy(image, max_dim));
}

Image bake_geometry(const Image& image, const BakeSpec& spec) {
  return geometry::picture_of(image, spec.geometry).take();
}

Image bake_geometry(Image&& image, const BakeSpec& spec) {
  geometry::MaybeOwned p = geometry::picture_of(image, spec.geometry);
  // Not owned means that no step applied and `p` merely refers to `image`, so the caller's pixels
  // can be moved out instead of copied.
  if (!p.owned()) {
    return std::move(image);
  }
  return std::move(p).take();
}

std::vector<film_core::dust::Stamp> bake_stamps(const BakeSpec& spec, std::size_t width, std::size_t height) {
  // A view of the whole baked image at its own size: no offset, scale 1.
  return develop::view_stamps(spec.dust, width, height, 0.0, 0.0, static_cast<double>(width),
                               static_cast<double>(height), static_cast<std::uint32_t>(width),
                               static_cast<std::uint32_t>(height));
}

Image bake_working(const Image& image, const BakeSpec& spec) {
  // Geometry has to come first because the stamps are placed by the baked size: a 6000 x 4000 scan
  // after a quarter turn is 4000 wide, so a stroke at x = 0.5 centres on 2000, not 3000.
  Image img = bake_geometry(image, spec);
  const auto stamps = bake_stamps(spec, img.width, img.height);
  develop::heal_dust(img, stamps, geometry::ir_plane(img), spec.ir_removal);
  return img;
}

// A product that overflows 64 bits has no value and is refused like one over the limit. The limit
// itself is allowed: 16384 x 16384 passes, 16384 x 16385 does not.
std::expected<void, std::string> check_page_size(std::uint64_t width, std::uint64_t height) {
  const auto pixels = util::checked_product(width, height);
  if (!pixels || *pixels > MAX_PAGE_PIXELS) {
    return std::unexpected(fmt::format("image size {}x{} is too large", width, height));
  }
  return {};
}

namespace {

template <std::size_t GROUP, class Read>
std::expected<Image, std::string> from_groups(std::uint32_t width, std::uint32_t height,
                                              std::span<const std::uint8_t> bytes, Read read) {
  // Must stay ahead of `Image::filled`, which would otherwise allocate whatever size the page
  // named.
  APP_TRY_VOID(check_page_size(width, height));
  const std::size_t n = std::size_t{width} * height;
  Image img = Image::filled(width, height);
  // For a 2 x 2 image in 4-byte groups, 11 bytes give two pixels and the other two stay black; 20
  // bytes hold five groups, capped at four.
  const std::size_t groups = std::min(bytes.size() / GROUP, n);
  const std::uint8_t* src = bytes.data();
  film_core::parallel::for_items(groups, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      img.pixels[i] = read(src + i * GROUP);
    }
  });
  return img;
}

// Built byte by byte, so `p` needs no alignment: 00 00 80 3F becomes 0x3F800000, which is 1.0.
float f32_le(const std::uint8_t* p) {
  const std::uint32_t bits = std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
                             (std::uint32_t{p[3]} << 24);
  return std::bit_cast<float>(bits);
}

}  // namespace

std::expected<Image, std::string> image_from_rgba8(std::uint32_t width, std::uint32_t height,
                                                   std::span<const std::uint8_t> bytes) {
  return from_groups<4>(width, height, bytes, [](const std::uint8_t* p) {
    return film_core::image::Rgb{static_cast<float>(p[0]) / 255.0F, static_cast<float>(p[1]) / 255.0F,
                                 static_cast<float>(p[2]) / 255.0F};
  });
}

std::expected<Image, std::string> image_from_rgba_f32_le(std::uint32_t width, std::uint32_t height,
                                                         std::span<const std::uint8_t> bytes) {
  // Nothing is clamped here: negative values, values above 1 and NaN reach the image unchanged.
  // The last four bytes of each group, the alpha, are skipped.
  return from_groups<16>(width, height, bytes, [](const std::uint8_t* p) {
    return film_core::image::Rgb{f32_le(p), f32_le(p + 4), f32_le(p + 8)};
  });
}

}  // namespace app_lib::views::gpu_upload
