/*
 * Supports tests that take a picture from a synthetic scan to an exported file and back to
 * numbers. A scan goes to disk and through the app's import and develop commands, giving an id
 * that the export arguments then carry. A file written by an export can be handed to the
 * byte-sniffing reader, which picks a decoder and returns interleaved samples at the file's own
 * depth. Two such results can then be compared by their worst sample difference, while an
 * unreadable file comes back as an empty optional.
 */
#pragma once
// Library images imported and developed through the router from scans made
// in code, the arguments the page sends to the export commands, and
// independent readers (libpng, libjpeg, libtiff, exiftool) for the files.

#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "develop/develop_fixture.hpp"
#include "develop/scans.hpp"
#include "develop/invert_params.hpp"
#include "jpeg_read.hpp"
#include "record/json.hpp"
#include "test_support.hpp"

namespace export_test {

using J = nlohmann::json;
using film_core::image::Image;

class ExportApp : public develop_test::DevelopApp {
 public:
  explicit ExportApp(const std::filesystem::path& home) : DevelopApp(home), m_dir(home) {}

  /// Writes `scan` as a 16-bit TIFF, imports and develops it; its id.
  std::string developed(const std::string& name, const Image& scan) {
    const auto path = m_dir / name;
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a void function and this
    // one returns the id.
    EXPECT_TRUE(develop_test::write_tiff16(path, scan));
    const J imported = ok("import_image", {{"path", path.string()}});
    const std::string id = imported["id"].get<std::string>();
    // Develops under the id that the import returned, so the import has to come first.
    ok("develop_image", {{"id", id}});
    return id;
  }

 private:
  std::filesystem::path m_dir;
};

/// The edit record of an untouched image, as the page sends it.
inline J params_json(const app_lib::develop::InvertParams& p = app_lib::develop::default_invert_params()) {
  // Goes through the app's own record writer, so the field names and number formats are those it
  // produces itself.
  return J::parse(app_lib::record::to_text(p));
}

/// "export_image" arguments with the page's defaults.
inline J export_args(const std::string& id, const std::filesystem::path& out, J format) {
  return J{{"id", id},
           {"params", params_json()},
           {"outPath", out.string()},
           {"imageCrop", nullptr},
           {"rot90", 0},
           {"flipH", false},
           {"flipV", false},
           {"angle", 0.0},
           {"dust", J::array()},
           {"irRemoval", {{"enabled", false}, {"sensitivity", 50}}},
           {"format", std::move(format)},
           {"metaOverride", nullptr}};
}

/// 8-bit RGB samples of a decoded file.
struct Raster {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Bits per sample as stored; samples aren't rescaled, so they reach 255 at depth 8 and 65535 at
  // depth 16.
  int depth = 8;
  std::vector<std::uint16_t> samples;  // width * height * 3
};

inline std::optional<Raster> read_png(const std::filesystem::path& p) {
  FILE* f = std::fopen(p.c_str(), "rb");
  if (f == nullptr) {
    return std::nullopt;
  }
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  Raster r;
  // libpng reports errors by jumping back here, so a failure in the calls below still frees its
  // structs and closes the file.
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return std::nullopt;
  }
  png_init_io(png, f);
  png_read_info(png, info);
  r.width = png_get_image_width(png, info);
  r.height = png_get_image_height(png, info);
  r.depth = png_get_bit_depth(png, info);
  if (r.depth == 16) {
    // PNG stores 16-bit samples high byte first. Swapped, 0x1234 arrives as 34 12, and the loop's
    // low | high << 8 gives 0x1234 again.
    png_set_swap(png);
  }
  // Must follow the swap request and precede the row size query, which reports the layout after
  // transformations.
  png_read_update_info(png, info);
  const std::size_t rb = png_get_rowbytes(png, info);
  std::vector<std::uint8_t> row(rb);
  for (std::uint32_t y = 0; y < r.height; ++y) {
    png_read_row(png, row.data(), nullptr);
    // Counts samples, not bytes, and takes three channels per pixel.
    for (std::size_t i = 0; i < std::size_t{r.width} * 3; ++i) {
      r.samples.push_back(r.depth == 16 ? static_cast<std::uint16_t>(row[2 * i] | (row[2 * i + 1] << 8)) : row[i]);
    }
  }
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  return r;
}

inline std::optional<Raster> read_tiff(const std::filesystem::path& p) {
  TIFF* tif = TIFFOpen(p.c_str(), "r");
  if (tif == nullptr) {
    return std::nullopt;
  }
  Raster r;
  std::uint16_t bits = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &r.width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &r.height);
  TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  r.depth = bits;
  std::vector<std::uint8_t> row(TIFFScanlineSize(tif));
  for (std::uint32_t y = 0; y < r.height; ++y) {
    TIFFReadScanline(tif, row.data(), y);
    for (std::size_t i = 0; i < std::size_t{r.width} * 3; ++i) {
      // libtiff returns 16-bit samples in host byte order, read here as low byte first.
      r.samples.push_back(bits == 16 ? static_cast<std::uint16_t>(row[2 * i] | (row[2 * i + 1] << 8)) : row[i]);
    }
  }
  TIFFClose(tif);
  return r;
}

inline std::optional<Raster> read_jpeg(const std::filesystem::path& p) {
  auto d = test_support::decode_jpeg(test_support::read_file(p));
  if (!d) {
    return std::nullopt;
  }
  Raster r{d->width, d->height, 8, {}};
  r.samples.assign(d->samples.begin(), d->samples.end());
  return r;
}

/// Any of the three by the file's first bytes.
inline std::optional<Raster> read_any(const std::filesystem::path& p) {
  const auto b = test_support::read_file(p);
  // The size test comes first, so an empty or tiny file falls through to nullopt without being
  // indexed.
  if (b.size() > 4 && b[0] == 0xFF && b[1] == 0xD8) {
    return read_jpeg(p);
  }
  if (b.size() > 4 && b[0] == 0x89 && b[1] == 'P') {
    return read_png(p);
  }
  // "II" marks a little-endian TIFF; a big-endian "MM" file gets nullopt.
  if (b.size() > 4 && b[0] == 'I' && b[1] == 'I') {
    return read_tiff(p);
  }
  return std::nullopt;
}

/// The largest difference between two rasters' samples (256 when their
/// sizes differ).
inline int max_diff(const Raster& a, const Raster& b) {
  // Also keeps the loop from indexing past the end of b. The 256 lies just above the largest
  // possible 8-bit difference, 255.
  if (a.width != b.width || a.height != b.height || a.samples.size() != b.samples.size()) {
    return 256;
  }
  int worst = 0;
  for (std::size_t i = 0; i < a.samples.size(); ++i) {
    // Widened to int before subtracting, so 10 against 13 gives 3 in either order.
    worst = std::max(worst, std::abs(int{a.samples[i]} - int{b.samples[i]}));
  }
  return worst;
}

}  // namespace export_test
