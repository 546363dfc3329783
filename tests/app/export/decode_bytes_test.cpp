// A picture handed over by the page as PNG decodes to the samples libpng
// reads from it (palettes and grey expanded, 16-bit scaled, alpha dropped),
// whatever filters, chunking, bit depth or interlacing its writer chose, and
// a damaged file fails with libpng's own words.
#include <gtest/gtest.h>
#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "export/full_res.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The layout table fills this struct by position, so a change in field order changes what every
// row means.
struct PngLayout {
  const char* name;
  int color_type;
  int bit_depth;
  int interlace;
  int filters;         // PNG_FILTER_* mask the writer may choose from
  int level;           // zlib level
  std::size_t buffer;  // bytes per IDAT chunk
};

// libpng calls this for each run of output bytes. The io pointer is the `Bytes` that `write_png`
// registered, so the file grows in memory.
extern "C" void write_to_bytes(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}
// A vector has nothing to flush. Passing null instead would make libpng fall back to its own
// flush, which takes the io pointer for a `FILE*`.
extern "C" void flush_nothing(png_structp) {}

// Samples that make every filter type earn its keep: smooth ramps, hard
// edges and noise, with alpha that varies.
std::uint16_t sample(std::uint32_t x, std::uint32_t y, int c, int max) {
  // The products wrap in unsigned arithmetic, so the value depends only on x, y and c and every
  // run writes the same picture.
  std::uint32_t h = (x * 73856093U) ^ (y * 19349663U) ^ (static_cast<std::uint32_t>(c) * 83492791U);
  h ^= h >> 13;
  // Every seventh row is pure hash noise. The others are a ramp with 0 to 8 of jitter: x=2, y=1,
  // c=1 gives 10 + 3 + 40 = 53 plus the jitter.
  const std::uint32_t v = (y % 7 == 0) ? h : (x * 5 + y * 3 + static_cast<std::uint32_t>(c) * 40) + (h % 9);
  // The remainder keeps the value in 0..max. It also makes the hard edges, since with max 255 a
  // ramp reaching 256 drops back to 0.
  return static_cast<std::uint16_t>(v % (static_cast<std::uint32_t>(max) + 1));
}

// Returns an empty vector when libpng reports an error, because its longjmp lands in the setjmp
// branch below. Callers check for empty before they use the file.
Bytes write_png(const PngLayout& l, std::uint32_t w, std::uint32_t h) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, write_to_bytes, flush_nothing);
  png_set_IHDR(png, info, w, h, l.bit_depth, l.color_type, l.interlace, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> palette(16);
  if (l.color_type == PNG_COLOR_TYPE_PALETTE) {
    for (int i = 0; i < 16; ++i) {
      // The sixteen colours all differ and fit a byte; entry 15 is (240, 120, 225). A wrong index
      // therefore shows up as a wrong colour.
      palette[static_cast<std::size_t>(i)] = {static_cast<png_byte>(i * 16), static_cast<png_byte>(255 - i * 9),
                                              static_cast<png_byte>(i * i)};
    }
    png_set_PLTE(png, info, palette.data(), 16);
  }
  png_set_filter(png, PNG_FILTER_TYPE_BASE, l.filters);
  png_set_compression_level(png, l.level);
  // libpng emits an IDAT chunk each time this buffer fills, so a size of 512 spreads the picture
  // over many chunks. It has to be set before the first row is written.
  png_set_compression_buffer_size(png, l.buffer);
  png_write_info(png, info);
  if (l.bit_depth == 16) {
    // PNG stores 16-bit samples high byte first, while the rows below hold them as they lie in
    // memory. The swap tells libpng that they are little-endian.
    png_set_swap(png);
  }
  const int channels = png_get_channels(png, info);
  // A palette sample is an index, so its maximum is the last of the 16 entries. Otherwise it is
  // the largest value of the depth: 255 for 8 bits, 65535 for 16.
  const int max = l.color_type == PNG_COLOR_TYPE_PALETTE ? 15 : (1 << l.bit_depth) - 1;
  const std::size_t bytes_per_sample = l.bit_depth == 16 ? 2 : 1;
  std::vector<Bytes> rows(h, Bytes(std::size_t{w} * static_cast<std::size_t>(channels) * bytes_per_sample));
  std::vector<png_bytep> pointers(h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      for (int c = 0; c < channels; ++c) {
        const std::uint16_t v = sample(x, y, c, max);
        // Byte offset of one interleaved sample. In 16-bit RGBA, x=2 and c=1 give (2 * 4 + 1) * 2
        // = 18.
        const std::size_t at = (std::size_t{x} * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)) *
                               bytes_per_sample;
        if (bytes_per_sample == 2) {
          std::memcpy(rows[y].data() + at, &v, 2);
        } else {
          rows[y][at] = static_cast<std::uint8_t>(v);
        }
      }
    }
    pointers[y] = rows[y].data();
  }
  // The whole image goes in at once because an interlaced file needs several passes over the rows,
  // and this call makes them itself.
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// A read cursor over bytes it does not own. The file must outlive it, and `pos` never passes the
// end.
struct Reader {
  const Bytes* in;
  std::size_t pos = 0;
};
extern "C" void read_from_bytes(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<Reader*>(png_get_io_ptr(png));
  // Comparing with what is left, rather than adding n to `pos`, cannot overflow. `png_error` does
  // not return; it jumps to the setjmp in `libpng_rgb`.
  if (n > r->in->size() - r->pos) {
    png_error(png, "short");
  }
  std::memcpy(out, r->in->data() + r->pos, n);
  r->pos += n;
}

// libpng's reading of the file with the transforms the page's pictures get.
Bytes libpng_rgb(const Bytes& file) {
  Reader r{&file};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  Bytes rgb;
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_read_struct(&png, &info, nullptr);
    return {};
  }
  png_set_read_fn(png, &r, read_from_bytes);
  png_read_info(png, info);
  png_set_expand(png);
  // This scales with rounding where dropping the low byte would truncate: a sample of 255 out of
  // 65535 becomes 1, not 0.
  png_set_scale_16(png);
  png_set_gray_to_rgb(png);
  png_set_strip_alpha(png);
  png_set_interlace_handling(png);
  // The transforms above must be requested before this call, which works out the row layout they
  // lead to. From here on a pixel is three bytes.
  png_read_update_info(png, info);
  const std::size_t w = png_get_image_width(png, info);
  const std::size_t h = png_get_image_height(png, info);
  rgb.assign(w * h * 3, 0);
  std::vector<png_bytep> rows(h);
  for (std::size_t y = 0; y < h; ++y) {
    rows[y] = rgb.data() + y * w * 3;
  }
  png_read_image(png, rows.data());
  png_destroy_read_struct(&png, &info, nullptr);
  return rgb;
}

TEST(DecodeBytes, PngSamplesAreLibpngsForEveryLayout) {
  // Neither side is a multiple of 8 (67 = 64 + 3, 45 = 40 + 5), so the interlaced layout also has
  // incomplete 8x8 blocks at its right and bottom edges.
  constexpr std::uint32_t W = 67;
  constexpr std::uint32_t H = 45;
  const PngLayout layouts[] = {
      {"rgba, all filters, many IDATs", PNG_COLOR_TYPE_RGBA, 8, PNG_INTERLACE_NONE, PNG_ALL_FILTERS, 6, 512},
      {"rgba, none", PNG_COLOR_TYPE_RGBA, 8, PNG_INTERLACE_NONE, PNG_FILTER_NONE, 6, 8192},
      {"rgba, sub", PNG_COLOR_TYPE_RGBA, 8, PNG_INTERLACE_NONE, PNG_FILTER_SUB, 6, 8192},
      {"rgba, up", PNG_COLOR_TYPE_RGBA, 8, PNG_INTERLACE_NONE, PNG_FILTER_UP, 6, 8192},
      {"rgba, average", PNG_COLOR_TYPE_RGBA, 8, PNG_INTERLACE_NONE, PNG_FILTER_AVG, 6, 8192},
      {"rgba, paeth", PNG_COLOR_TYPE_RGBA, 8, PNG_INTERLACE_NONE, PNG_FILTER_PAETH, 6, 8192},
      {"rgba, stored", PNG_COLOR_TYPE_RGBA, 8, PNG_INTERLACE_NONE, PNG_ALL_FILTERS, 0, 8192},
      {"rgb, all filters", PNG_COLOR_TYPE_RGB, 8, PNG_INTERLACE_NONE, PNG_ALL_FILTERS, 9, 1000},
      {"rgb, paeth", PNG_COLOR_TYPE_RGB, 8, PNG_INTERLACE_NONE, PNG_FILTER_PAETH, 1, 8192},
      {"rgb, interlaced", PNG_COLOR_TYPE_RGB, 8, PNG_INTERLACE_ADAM7, PNG_ALL_FILTERS, 6, 8192},
      {"rgb 16-bit", PNG_COLOR_TYPE_RGB, 16, PNG_INTERLACE_NONE, PNG_ALL_FILTERS, 6, 8192},
      {"rgba 16-bit", PNG_COLOR_TYPE_RGBA, 16, PNG_INTERLACE_NONE, PNG_ALL_FILTERS, 6, 8192},
      {"grey", PNG_COLOR_TYPE_GRAY, 8, PNG_INTERLACE_NONE, PNG_ALL_FILTERS, 6, 8192},
      {"grey and alpha", PNG_COLOR_TYPE_GRAY_ALPHA, 8, PNG_INTERLACE_NONE, PNG_ALL_FILTERS, 6, 8192},
      {"palette", PNG_COLOR_TYPE_PALETTE, 4, PNG_INTERLACE_NONE, PNG_ALL_FILTERS, 6, 8192},
  };
  for (const auto& l : layouts) {
    SCOPED_TRACE(l.name);
    const Bytes file = write_png(l, W, H);
    ASSERT_FALSE(file.empty());
    const Bytes want = libpng_rgb(file);
    ASSERT_EQ(want.size(), std::size_t{W} * H * 3);
    const auto got = app_lib::export_::raster_from_encoded(file);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->width, W);
    EXPECT_EQ(got->height, H);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both 9045-byte buffers.
    EXPECT_TRUE(got->data == want);
  }
}

// Where the first IDAT chunk's data starts in a file `write_png` made.
std::size_t first_idat(const Bytes& file) {
  // Starts after the 8-byte signature. The bound covers the length and type fields read in the
  // body, so a file that ends early stops the loop.
  for (std::size_t at = 8; at + 8 <= file.size();) {
    const std::uint32_t n = (std::uint32_t{file[at]} << 24) | (std::uint32_t{file[at + 1]} << 16) |
                            (std::uint32_t{file[at + 2]} << 8) | file[at + 3];
    if (std::memcmp(file.data() + at + 4, "IDAT", 4) == 0) {
      return at + 8;
    }
    // A chunk is 4 bytes of length, 4 of type, the data and 4 of CRC, hence 12 more than n. The
    // 13-byte IHDR at 8 leads to the next chunk at 33.
    at += std::size_t{n} + 12;
  }
  // Zero cannot be a real position, as the signature is there, so it stands for "no IDAT".
  return 0;
}

TEST(DecodeBytes, ADamagedPngFailsWithLibpngsWords) {
  // Level 0 and no filter put the samples into the stream unchanged. Byte 40 of the data then lies
  // past the zlib and block headers, and changing it alters a sample without breaking the deflate
  // structure.
  const PngLayout rgba{"", PNG_COLOR_TYPE_RGBA, 8, PNG_INTERLACE_NONE, PNG_FILTER_NONE, 0, 8192};
  const Bytes good = write_png(rgba, 40, 30);
  const std::size_t idat = first_idat(good);
  ASSERT_GT(idat, 0U);
  const struct {
    const char* name;
    Bytes file;
    std::string error;
  } cases[] = {
      // A changed sample: neither the chunk CRC nor the stream check matches.
      {"crc", [&] { Bytes b = good; b[idat + 40] ^= 0x55; return b; }(), "decode image: IDAT: incorrect data check"},
      {"cut short", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(idat + 100)),
       "decode image: unexpected end of data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = app_lib::export_::raster_from_encoded(c.file);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
  }
}

}  // namespace
