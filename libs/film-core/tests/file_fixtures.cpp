/*
 * Builds TIFF, JPEG and PNG files on disk from sample values held in memory, plus a folder to keep
 * them in that lives only as long as its object. The TIFF writer turns a spec into values,
 * regroups them into strips or tiles, packs each group into bytes and hands it to libtiff. The
 * hand-built TIFF goes around libtiff, so its header can state a data size that differs from the
 * data present. The writers share no state, and those that cannot create their file through a
 * codec library throw std::runtime_error.
 */
#include "file_fixtures.hpp"

#include <jpeglib.h>
#include <png.h>
#include <stdlib.h>
#include <tiffio.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace fixtures {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "film-core-test-XXXXXX").string();
  // mkdtemp overwrites the six X characters in place, so it needs the string's own writable
  // buffer, and tmpl holds the real folder name only after this call.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  m_path = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload reports failure without throwing, because an exception leaving a
  // destructor would end the test process.
  std::error_code ec;
  std::filesystem::remove_all(m_path, ec);
}

std::vector<std::uint64_t> pattern(const TiffSpec& spec) {
  // Shifting a 64-bit value by 64 is undefined, so that depth gets its all-ones maximum directly.
  // For 16 bits this gives 65535.
  const std::uint64_t max = spec.bits >= 64 ? ~0ULL : ((1ULL << spec.bits) - 1);
  const std::size_t n = std::size_t{spec.width} * spec.height * spec.samples;
  std::vector<std::uint64_t> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t px = i / spec.samples;
    const std::size_t c = i % spec.samples;
    if (px == 0) {
      v[i] = max;
    } else if (px == 1) {
      v[i] = 0;
    } else {
      // The two multipliers make neighbouring pixels and channels differ, so swapped or shifted
      // samples show up. At 16 bits, pixel 2 channel 1 gives 15838 + 104729 = 120567, which is
      // reduced to 55031.
      const std::uint64_t x = px * 7919 + c * 104729;
      // At 64 bits max + 1 would wrap to 0 and the modulo would divide by zero, so x is used as it
      // is.
      v[i] = max == ~0ULL ? x : x % (max + 1);
    }
  }
  return v;
}

namespace {

// Appends the low `bytes` bytes of v, lowest first, whatever the host's byte order: 258 in two
// bytes becomes 2, 1.
void put(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
}

// Packs `count` samples starting at `first` (step `step`) in native order.
template <class Values>
std::vector<std::uint8_t> pack(const Values& v, std::size_t first, std::size_t count, std::size_t step, int bits) {
  std::vector<std::uint8_t> out;
  out.reserve(count * static_cast<std::size_t>(bits / 8));
  for (std::size_t i = 0; i < count; ++i) {
    // v is called with a sample index rather than subscripted, so values can be computed on
    // demand. With first 1 and step 3 the indices are 1, 4, 7, which is the second channel of
    // interleaved RGB.
    const std::uint64_t x = v(first + i * step);
    std::uint8_t b[8];
    // Narrowing before the memcpy picks the low bits on a host of either byte order. Native order
    // is what libtiff expects, since it swaps the samples itself when the file's order differs.
    switch (bits) {
      case 8: b[0] = static_cast<std::uint8_t>(x); break;
      case 16: { const auto s = static_cast<std::uint16_t>(x); std::memcpy(b, &s, 2); break; }
      case 32: { const auto s = static_cast<std::uint32_t>(x); std::memcpy(b, &s, 4); break; }
      default: std::memcpy(b, &x, 8); break;
    }
    out.insert(out.end(), b, b + bits / 8);
  }
  return out;
}

}  // namespace

void write_tiff(const std::filesystem::path& path, const std::vector<TiffSpec>& dirs) {
  std::string mode = "w";
  // BigTIFF layout and byte order belong to the whole file, so only the first spec decides them
  // and the flags of later specs have no effect.
  if (!dirs.empty() && dirs[0].bigtiff) {
    mode += "8";
  }
  mode += (!dirs.empty() && dirs[0].big_endian) ? "b" : "l";
  TIFF* t = TIFFOpen(path.c_str(), mode.c_str());
  if (t == nullptr) {
    throw std::runtime_error("TIFFOpen for writing failed");
  }
  for (const TiffSpec& s : dirs) {
    // Explicit values win over `zeros`. With `zeros` and no values the vector stays empty, and the
    // lambda below supplies the samples without allocating a full-size picture.
    const std::vector<std::uint64_t> given = s.values.empty() && !s.zeros ? pattern(s) : s.values;
    const std::uint64_t full = (1ULL << (s.bits >= 64 ? 63 : s.bits)) - 1;
    auto v = [&](std::size_t i) -> std::uint64_t { return given.empty() ? (i == 0 ? full : 0) : given[i]; };
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, s.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, s.height);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, s.samples);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, s.bits);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, s.photometric);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, s.sample_format);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, s.planar);
    TIFFSetField(t, TIFFTAG_COMPRESSION, s.compression);
    // The predictor tag belongs to the compression codec, so it can be set only after the
    // compression tag has selected one.
    if (s.predictor != 1) {
      TIFFSetField(t, TIFFTAG_PREDICTOR, s.predictor);
    }
    // RGB accounts for three samples, so the fourth has to be declared as an extra one.
    if (s.samples == 4 && s.photometric == PHOTOMETRIC_RGB) {
      const std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
      TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    if (s.samples == 2) {
      const std::uint16_t extra = EXTRASAMPLE_ASSOCALPHA;
      TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    if (s.photometric == PHOTOMETRIC_PALETTE) {
      // The map needs one entry per possible index. The factor 257 stretches 8-bit indices over
      // the 16-bit range, 255 becoming 65535, and using one array for red, green and blue makes a
      // grey ramp.
      const std::size_t entries = std::size_t{1} << s.bits;
      std::vector<std::uint16_t> map(entries);
      for (std::size_t i = 0; i < entries; ++i) {
        map[i] = static_cast<std::uint16_t>(i * 257);
      }
      TIFFSetField(t, TIFFTAG_COLORMAP, map.data(), map.data(), map.data());
    }
    if (s.photometric == PHOTOMETRIC_YCBCR) {
      // The TIFF default is 2 by 2 chroma subsampling. Setting 1 by 1 keeps a full set of samples
      // for each pixel, which is the layout packed below.
      TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, 1, 1);
    }
    if (!s.description.empty()) {
      TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, s.description.c_str());
    }
    const std::size_t spp = s.samples;
    const std::size_t planes = s.planar == PLANARCONFIG_SEPARATE ? spp : 1;
    const std::size_t per_pixel = s.planar == PLANARCONFIG_SEPARATE ? 1 : spp;
    if (s.tile != 0) {
      TIFFSetField(t, TIFFTAG_TILEWIDTH, s.tile);
      TIFFSetField(t, TIFFTAG_TILELENGTH, s.tile);
      std::vector<std::uint64_t> tile(std::size_t{s.tile} * s.tile * spp, 0);
      for (std::uint32_t ty = 0; ty < s.height; ty += s.tile) {
        for (std::uint32_t tx = 0; tx < s.width; tx += s.tile) {
          for (std::uint32_t y = 0; y < s.tile; ++y) {
            for (std::uint32_t x = 0; x < s.tile; ++x) {
              for (std::size_t c = 0; c < spp; ++c) {
                // Tiles have full size even where they overhang the picture. Writing 0 outside it
                // also clears what the previous tile left in the shared buffer.
                const bool inside = ty + y < s.height && tx + x < s.width;
                tile[(std::size_t{y} * s.tile + x) * spp + c] =
                    inside ? v(((std::size_t{ty} + y) * s.width + tx + x) * spp + c) : 0;
              }
            }
          }
          const auto bytes = pack([&](std::size_t i) { return tile[i]; }, 0, tile.size(), 1, s.bits);
          TIFFWriteTile(t, const_cast<std::uint8_t*>(bytes.data()), tx, ty, 0, 0);
        }
      }
    } else {
      TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, s.rows_per_strip);
      // Rounds up so that a short last strip is counted: 3 rows at 2 per strip give 2 strips, the
      // second with one row. rows_per_strip must not be 0.
      const std::uint32_t strips = (s.height + s.rows_per_strip - 1) / s.rows_per_strip;
      for (std::size_t plane = 0; plane < planes; ++plane) {
        for (std::uint32_t st = 0; st < strips; ++st) {
          const std::uint32_t y0 = st * s.rows_per_strip;
          const std::uint32_t rows = std::min(s.rows_per_strip, s.height - y0);
          const std::size_t count = std::size_t{rows} * s.width * per_pixel;
          // Index of the strip's first sample in the interleaved input. For width 4, 3 samples,
          // row 2 and plane 2 it is 2 * 4 * 3 + 2 = 26; a separate plane then advances by spp to
          // stay on its channel.
          const std::size_t first = std::size_t{y0} * s.width * spp + plane;
          const auto bytes = pack(v, first, count, planes == 1 ? 1 : spp, s.bits);
          // Separate planes number their strips one plane after another, so with 2 strips per
          // plane, strip 1 of plane 2 is strip 5.
          TIFFWriteEncodedStrip(t, static_cast<std::uint32_t>(plane * strips + st),
                                const_cast<std::uint8_t*>(bytes.data()), static_cast<tmsize_t>(bytes.size()));
        }
      }
    }
    // Ends this directory and starts an empty one, which is why each spec sets all its tags again.
    TIFFWriteDirectory(t);
  }
  TIFFClose(t);
}

void write_raw_rgb16_tiff(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                          std::uint64_t declared_bytes, std::uint64_t present_bytes, std::uint16_t compression,
                          std::uint32_t tile_width, std::uint32_t tile_length) {
  std::vector<std::uint8_t> f{'I', 'I', 42, 0};
  put(f, 8, 4);
  struct Entry {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    std::uint32_t value;
  };
  const bool tiled = tile_width != 0;
  // Must equal the number of entries listed below, 5 common ones plus 6 for a tile or 5 for a
  // strip, because the offsets are computed from it.
  const std::uint32_t n = tiled ? 11 : 10;
  // Skips the 8-byte header, the entry count, 12 bytes per entry and the next-directory offset.
  // With 10 entries this is 134, and the pixel data starts at 140 after three 2-byte depths.
  const std::uint32_t bps_at = 8 + 2 + n * 12 + 4;
  const std::uint32_t data_at = bps_at + 6;
  // A classic TIFF entry has a 32-bit value field, so only the low 32 bits of the declared size
  // are kept.
  const auto bytes = static_cast<std::uint32_t>(declared_bytes);
  std::vector<Entry> entries = {{256, 4, 1, width}, {257, 4, 1, height}, {258, 3, 3, bps_at},
                                {259, 3, 1, compression}, {262, 3, 1, 2}};
  // TIFF requires entries in ascending tag order, so an added tag must go in its sorted place.
  if (tiled) {
    entries.insert(entries.end(), {{277, 3, 1, 3}, {284, 3, 1, 1}, {322, 4, 1, tile_width}, {323, 4, 1, tile_length},
                                   {324, 4, 1, data_at}, {325, 4, 1, bytes}});
  } else {
    entries.insert(entries.end(),
                   {{273, 4, 1, data_at}, {277, 3, 1, 3}, {278, 4, 1, height}, {279, 4, 1, bytes}, {284, 3, 1, 1}});
  }
  put(f, n, 2);
  for (const Entry& e : entries) {
    put(f, e.tag, 2);
    put(f, e.type, 2);
    put(f, e.count, 4);
    // Writing a 16-bit value as four little-endian bytes puts it in the first two, where a reader
    // looks for it, so both entry types share this path.
    put(f, e.value, 4);
  }
  put(f, 0, 4);
  for (int i = 0; i < 3; ++i) {
    put(f, 16, 2);
  }
  // The data length comes from present_bytes alone and is not tied to the size declared in the
  // entry.
  f.resize(f.size() + present_bytes, 0x80);
  write_bytes(path, f);
}

void write_jpeg(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height, int components,
                const std::vector<std::uint8_t>& samples, int exif_orientation) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    throw std::runtime_error("cannot write the JPEG fixture");
  }
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  // The error manager must be attached before jpeg_create_compress, which may already report
  // through it.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, f);
  c.image_width = width;
  c.image_height = height;
  c.input_components = components;
  c.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // The defaults depend on in_color_space, so it is set first. They also reset the quantisation
  // tables, so the quality has to follow.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 98, TRUE);
  jpeg_start_compress(&c, TRUE);
  if (exif_orientation != 0) {
    // "Exif\0\0", a little-endian TIFF header and one IFD entry: Orientation.
    const std::uint8_t app1[] = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0,
                                 0x12, 0x01, 3, 0, 1, 0, 0, 0,
                                 static_cast<std::uint8_t>(exif_orientation), 0, 0, 0, 0, 0, 0, 0};
    // Extra markers are accepted only between jpeg_start_compress and the first scanline.
    jpeg_write_marker(&c, JPEG_APP0 + 1, app1, sizeof app1);
  }
  const std::size_t stride = std::size_t{width} * static_cast<std::size_t>(components);
  while (c.next_scanline < c.image_height) {
    // libjpeg advances next_scanline with each row written, which moves this pointer and ends the
    // loop. samples must hold height * stride bytes.
    JSAMPROW row = const_cast<std::uint8_t*>(samples.data()) + std::size_t{c.next_scanline} * stride;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::fclose(f);
}

void write_png(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height, int color_type,
               int depth, const std::vector<std::uint16_t>& samples, const std::vector<std::uint8_t>& palette) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    throw std::runtime_error("cannot write the PNG fixture");
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  png_set_IHDR(png, info, width, height, depth, color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (color_type == PNG_COLOR_TYPE_PALETTE) {
    std::vector<png_color> pal;
    // Takes whole triples only, so 7 bytes give two colours and the last byte is ignored.
    for (std::size_t i = 0; i + 2 < palette.size(); i += 3) {
      pal.push_back({palette[i], palette[i + 1], palette[i + 2]});
    }
    png_set_PLTE(png, info, pal.data(), static_cast<int>(pal.size()));
  }
  png_write_info(png, info);
  int channels = 1;
  switch (color_type) {
    case PNG_COLOR_TYPE_GRAY_ALPHA: channels = 2; break;
    case PNG_COLOR_TYPE_RGB: channels = 3; break;
    case PNG_COLOR_TYPE_RGB_ALPHA: channels = 4; break;
    default: break;
  }
  const std::size_t per_row = std::size_t{width} * static_cast<std::size_t>(channels);
  std::vector<std::uint8_t> row;
  for (std::uint32_t y = 0; y < height; ++y) {
    row.clear();
    for (std::size_t i = 0; i < per_row; ++i) {
      const std::uint16_t v = samples[y * per_row + i];
      if (depth == 16) {
        // PNG stores 16-bit samples high byte first, so 0x1234 goes out as 0x12, 0x34 on any host.
        row.push_back(static_cast<std::uint8_t>(v >> 8));
        row.push_back(static_cast<std::uint8_t>(v));
      } else {
        row.push_back(static_cast<std::uint8_t>(v));
      }
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  // Everything is written by png_write_end, so the structures can go before the stream they point
  // to is closed.
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Stream buffer iterators deliver raw bytes without skipping whitespace. A file that cannot be
  // opened gives an empty vector, the same as an empty file.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace fixtures
