/*
 * Turns float images into little-endian RGBA half-float bytes, and raw RGBA bytes back into
 * images. Packing shrinks the image first when its long edge exceeds the limit, then converts rows
 * in parallel with alpha fixed at 1. Baking applies the geometry of a spec, places the dust stamps
 * by the resulting size and heals. The two decoders share one template that checks the pixel count
 * before it allocates, and neither keeps alpha.
 */
#include "gpu_upload.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "commands/geometry.hpp"
#include "commands/render_settings.hpp"
#include "convert.hpp"
#include "film_core/parallel.hpp"

namespace app_lib::gpu_upload {

std::uint16_t f32_to_f16(float v) noexcept {
  // Rebias the exponent and round the dropped 13 mantissa bits to nearest,
  // ties to even; subnormal halves come from one float addition that lines
  // the value up with the half's last mantissa bit.
  constexpr std::uint32_t F32_INF = 255U << 23;
  constexpr std::uint32_t F16_OVERFLOW = (127U + 16U) << 23;  // 65536
  constexpr std::uint32_t F16_MIN_NORMAL = 113U << 23;        // 2^-14
  constexpr std::uint32_t DENORM_MAGIC = ((127U - 15U) + (23U - 10U) + 1U) << 23;
  std::uint32_t x = std::bit_cast<std::uint32_t>(v);
  const std::uint32_t sign = x & 0x80000000U;
  x ^= sign;
  std::uint32_t out = 0;
  // Values of 65536 and above become infinity, and a NaN becomes the half NaN 0x7E00. Values from
  // 65520 up to 65536 also end as infinity, through the rounding carry of the last branch.
  if (x >= F16_OVERFLOW) {
    out = x > F32_INF ? 0x7E00U : 0x7C00U;
  } else if (x < F16_MIN_NORMAL) {
    // DENORM_MAGIC is the float 0.5, whose last mantissa bit is worth 2^-24, the smallest
    // subnormal half. The addition does the rounding: 2^-24 leaves 1 after the subtraction, and a
    // value that rounds up to 2^-14 leaves 0x400, the smallest normal half.
    const float aligned = std::bit_cast<float>(x) + std::bit_cast<float>(DENORM_MAGIC);
    out = std::bit_cast<std::uint32_t>(aligned) - DENORM_MAGIC;
  } else {
    const std::uint32_t odd = (x >> 13) & 1U;
    // Adding 0xFFF carries only when the dropped bits exceed half a step; the extra 1 for an odd
    // mantissa makes an exact tie carry too, so it lands on even. 1.0 (0x3F800000) becomes
    // 0x07800FFF here and 0x3C00 after the shift.
    x += (static_cast<std::uint32_t>(15 - 127) << 23) + 0xFFFU + odd;  // wraps: unsigned rebias
    out = x >> 13;
  }
  return static_cast<std::uint16_t>(out | (sign >> 16));
}

FeedSize feed_size(std::size_t width, std::size_t height, std::uint32_t max_dim) {
  const auto s = convert::proxy_size(width, height, max_dim);
  return {static_cast<std::uint32_t>(s.width), static_cast<std::uint32_t>(s.height)};
}

namespace {

constexpr std::uint8_t ALPHA_ONE_LO = 0x00;
constexpr std::uint8_t ALPHA_ONE_HI = 0x3C;

void put16(std::uint8_t* out, std::uint16_t h) {
  out[0] = static_cast<std::uint8_t>(h & 0xFFU);
  out[1] = static_cast<std::uint8_t>(h >> 8);
}

PackedRgba16f pack_as_is(const Image& img) {
  PackedRgba16f out;
  out.width = static_cast<std::uint32_t>(img.width);
  out.height = static_cast<std::uint32_t>(img.height);
  out.bytes = film_core::parallel::new_buffer<std::uint8_t>(img.pixels.size() * 8);
  std::uint8_t* dst = out.bytes.data();
  const auto* src = img.pixels.data();
  film_core::parallel::for_rows(img.height, img.width, [&](std::size_t y0, std::size_t y1) {
    // Pixel i has the 8 bytes at i * 8 to itself, so workers on different rows never write the
    // same place. The min stops the loop at the end of the pixel buffer.
    const std::size_t end = std::min(y1 * img.width, img.pixels.size());
    for (std::size_t i = y0 * img.width; i < end; ++i) {
      std::uint8_t* p = dst + i * 8;
      put16(p, f32_to_f16(src[i][0]));
      put16(p + 2, f32_to_f16(src[i][1]));
      put16(p + 4, f32_to_f16(src[i][2]));
      p[6] = ALPHA_ONE_LO;
      p[7] = ALPHA_ONE_HI;
    }
  });
  return out;
}

}  // namespace

PackedRgba16f pack_rgba16f(const Image& image, std::uint32_t max_dim) {
  const std::size_t longest = std::max(image.width, image.height);
  if (std::uint64_t{max_dim} >= longest) {
    return pack_as_is(image);
  }
  return pack_as_is(convert::proxy(image, max_dim));
}

Image bake_geometry(const Image& image, const BakeSpec& spec) {
  return commands::picture_of(image, spec.rot90, spec.flip_h, spec.flip_v, spec.angle, spec.image_crop).take();
}

Image bake_geometry(Image&& image, const BakeSpec& spec) {
  commands::MaybeOwned p =
      commands::picture_of(image, spec.rot90, spec.flip_h, spec.flip_v, spec.angle, spec.image_crop);
  // No step built a new image, so the result still refers to `image`, which can be moved out
  // whole.
  if (!p.owned()) {
    return std::move(image);
  }
  return std::move(p).take();
}

std::vector<film_core::dust::Stamp> bake_stamps(const BakeSpec& spec, std::size_t width, std::size_t height) {
  // A view of the whole baked image at its own size: no offset, scale 1.
  return commands::view_stamps(spec.dust, width, height, 0.0, 0.0, static_cast<double>(width),
                               static_cast<double>(height), static_cast<std::uint32_t>(width),
                               static_cast<std::uint32_t>(height));
}

Image bake_working(const Image& image, const BakeSpec& spec) {
  Image img = bake_geometry(image, spec);
  // The stamps are laid out for the baked size, so the geometry has to be applied before this.
  const auto stamps = bake_stamps(spec, img.width, img.height);
  commands::heal_dust(img, stamps, commands::ir_plane(img), spec.ir_removal);
  return img;
}

std::expected<void, std::string> check_page_size(std::uint64_t width, std::uint64_t height) {
  // Both factors are below 2^32, so the product cannot wrap in 64 bits.
  if (width * height > MAX_PAGE_PIXELS) {
    return std::unexpected(fmt::format("image size {}x{} is too large", width, height));
  }
  return {};
}

namespace {

template <std::size_t GROUP, class Read>
std::expected<Image, std::string> from_groups(std::uint32_t width, std::uint32_t height,
                                              std::span<const std::uint8_t> bytes, Read read) {
  if (auto ok = check_page_size(width, height); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  const std::size_t n = std::size_t{width} * height;
  Image img = Image::filled(width, height);
  // Counts whole groups only: 10 bytes for a 2 x 2 RGBA8 image give 2 groups, the 2 spare bytes
  // are dropped and the last 2 pixels keep the value from `filled`. Bytes beyond n groups are
  // ignored.
  const std::size_t groups = std::min(bytes.size() / GROUP, n);
  const std::uint8_t* src = bytes.data();
  film_core::parallel::for_items(groups, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      img.pixels[i] = read(src + i * GROUP);
    }
  });
  return img;
}

float f32_le(const std::uint8_t* p) {
  // Built byte by byte, so the input needs no alignment and the host's byte order does not matter.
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
  return from_groups<16>(width, height, bytes, [](const std::uint8_t* p) {
    return film_core::image::Rgb{f32_le(p), f32_le(p + 4), f32_le(p + 8)};
  });
}

}  // namespace app_lib::gpu_upload
