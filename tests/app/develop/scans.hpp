#pragma once
// Synthetic scans made in code: an orange-mask colour negative with a bright
// rebate and an infrared plane, a slide in a black mount, a flat grey frame;
// and a 16-bit TIFF writer for them.

#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "film_core/image.hpp"

namespace develop_test {

using film_core::image::Image;

/// The orange mask of the negative, linear transmission.
inline constexpr std::array<float, 3> NEGATIVE_BASE{0.82F, 0.52F, 0.28F};

// A small deterministic noise in -1..1.
inline float noise(std::size_t x, std::size_t y, unsigned salt) {
  std::uint32_t h = static_cast<std::uint32_t>(x) * 73856093U ^ static_cast<std::uint32_t>(y) * 19349663U ^
                    salt * 83492791U;
  h ^= h >> 13;
  h *= 0x5bd1e995U;
  h ^= h >> 15;
  return static_cast<float>(h & 0xFFFFU) / 32767.5F - 1.0F;
}

/// A colour negative: densities of a varied scene above the orange base,
/// framed by bright rebate bands (top and bottom) of bare base, with an
/// infrared plane that shows a few dust specks.
inline Image negative_scan(std::size_t w, std::size_t h) {
  Image img = Image::filled(w, h);
  img.ir.emplace(w * h, 0.92F);
  const std::size_t band = h / 10;
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      auto& px = img.at(x, y);
      if (y < band || y >= h - band) {
        for (int c = 0; c < 3; ++c) {
          px[c] = NEGATIVE_BASE[c] * (1.0F + 0.004F * noise(x, y, c));
        }
        continue;
      }
      const float u = static_cast<float>(x) / static_cast<float>(w);
      const float v = static_cast<float>(y - band) / static_cast<float>(h - 2 * band);
      // A sky-to-ground scene: dense (bright) sky, a warm middle, thin shadows.
      const float scene = 0.25F + 1.3F * (1.0F - v) * (0.6F + 0.4F * std::sin(6.0F * u));
      const float warm = 0.25F * std::sin(9.0F * u + 3.0F * v);
      const std::array<float, 3> d{scene + warm, scene, scene - warm * 0.8F};
      for (int c = 0; c < 3; ++c) {
        const float dc = std::clamp(d[c] + 0.02F * noise(x, y, 7 + c), 0.05F, 2.2F);
        px[c] = NEGATIVE_BASE[c] * std::pow(10.0F, -dc);
      }
    }
  }
  for (std::size_t k = 0; k < 5; ++k) {
    const std::size_t cx = w / 6 * (k + 1);
    const std::size_t cy = h / 2 + (k % 2 == 0 ? h / 8 : 0);
    for (std::size_t y = cy - 2; y <= cy + 2; ++y) {
      for (std::size_t x = cx - 2; x <= cx + 2; ++x) {
        (*img.ir)[y * w + x] = 0.15F;
      }
    }
  }
  return img;
}

/// A slide: a contrasty, neutral-on-average picture inside a black mount.
inline Image slide_scan(std::size_t w, std::size_t h) {
  Image img = Image::filled(w, h, {0.002F, 0.002F, 0.0025F});
  const std::size_t bx = w / 12;
  const std::size_t by = h / 12;
  for (std::size_t y = by; y < h - by; ++y) {
    for (std::size_t x = bx; x < w - bx; ++x) {
      const float u = static_cast<float>(x - bx) / static_cast<float>(w - 2 * bx);
      const float v = static_cast<float>(y - by) / static_cast<float>(h - 2 * by);
      const float l = std::clamp(0.08F + 0.85F * u + 0.03F * noise(x, y, 3), 0.0F, 1.0F);
      const float t = 0.12F * std::sin(8.0F * v);
      img.at(x, y) = {std::clamp(l + t, 0.0F, 1.0F), l, std::clamp(l - t, 0.0F, 1.0F)};
    }
  }
  return img;
}

/// A flat grey frame without border.
inline Image grey_scan(std::size_t w, std::size_t h) { return Image::filled(w, h, {0.5F, 0.5F, 0.5F}); }

/// A black frame.
inline Image black_scan(std::size_t w, std::size_t h) { return Image::filled(w, h, {0.0F, 0.0F, 0.0F}); }

/// How `write_tiff` lays a test TIFF out.
struct TiffLayout {
  std::uint16_t bits = 16;  // 8 or 16
  std::uint16_t compression = COMPRESSION_NONE;
  std::uint32_t rows_per_strip = 64;
  const char* mode = "w8";  // BigTIFF; "w" for a classic TIFF
  bool grey = false;        // one black-is-zero sample: the red channel
};

/// Writes `img` as a TIFF: RGB, or RGBA with the infrared plane as the
/// fourth sample (or grey, see the layout), its values rounded to the full
/// range of the sample depth.
inline bool write_tiff(const std::filesystem::path& path, const Image& img, const TiffLayout& layout) {
  TIFF* tif = TIFFOpen(path.c_str(), layout.mode);
  if (tif == nullptr) {
    return false;
  }
  const std::uint16_t spp = layout.grey ? 1 : img.ir ? 4 : 3;
  const bool eight_bit = layout.bits == 8;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(img.width));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(img.height));
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, eight_bit ? 8 : 16);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, layout.grey ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, layout.compression);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, layout.rows_per_strip);
  if (spp == 4) {
    const std::uint16_t extra = EXTRASAMPLE_UNSPECIFIED;
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  const float full = eight_bit ? 255.0F : 65535.0F;
  std::vector<std::uint8_t> row8(eight_bit ? img.width * spp : 0);
  std::vector<std::uint16_t> row16(eight_bit ? 0 : img.width * spp);
  bool ok = true;
  for (std::size_t y = 0; y < img.height && ok; ++y) {
    for (std::size_t i = 0; i < img.width * spp; ++i) {
      const std::size_t x = i / spp;
      const float v = i % spp == 3 ? (*img.ir)[y * img.width + x] : img.at(x, y)[i % spp];
      const auto q = std::lround(std::clamp(v, 0.0F, 1.0F) * full);
      if (eight_bit) {
        row8[i] = static_cast<std::uint8_t>(q);
      } else {
        row16[i] = static_cast<std::uint16_t>(q);
      }
    }
    void* row = eight_bit ? static_cast<void*>(row8.data()) : static_cast<void*>(row16.data());
    ok = TIFFWriteScanline(tif, row, static_cast<std::uint32_t>(y), 0) == 1;
  }
  TIFFClose(tif);
  return ok;
}

/// Writes `img` as an uncompressed 16-bit TIFF: RGB, or RGBA with the
/// infrared plane as the fourth sample.
inline bool write_tiff16(const std::filesystem::path& path, const Image& img) { return write_tiff(path, img, {}); }

}  // namespace develop_test
