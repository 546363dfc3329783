/*
 * Checks a TIFF writer down to single bytes and then through readers that share no code with it.
 * Small files are spelled out in full with Le and compared whole; for larger ones directory()
 * parses the result and the offsets are recomputed from the strip lengths found in it. Images take
 * one of three ways: raw to disk, compressed as a photo into memory, or strip by strip through a
 * sink, which must give the same bytes as the photo in memory. The closing tests cover refused
 * images, names already taken and a write that breaks off halfway.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include <tiffio.h>
#include <zlib.h>

#include "film_scanner/icc.hpp"
#include "film_scanner/tiff_out.hpp"
#include "test_support.hpp"

namespace {

namespace to = film_scanner::tiff_out;
using film_scanner::types::IoKind;
using film_scanner::types::ScanErrorKind;
using film_scanner::types::ScanImage;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

/// Little-endian bytes, written out by hand in the expectations below.
struct Le {
  Bytes b;
  // Low byte first: 0x1234 becomes 34 12. Returning the object lets a whole directory be written
  // as one chain.
  Le& u16(std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    return *this;
  }
  // Low half first, so 83334, which is 0x00014586, becomes 86 45 01 00.
  Le& u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v));
    return u16(static_cast<std::uint16_t>(v >> 16));
  }
  Le& raw(const Bytes& more) {
    b.insert(b.end(), more.begin(), more.end());
    return *this;
  }
  // One 12-byte directory entry. Type 3 is a 16-bit SHORT, 4 a 32-bit LONG, 5 a RATIONAL of two
  // LONGs and 7 untyped bytes. A value of more than four bytes does not fit, and the last word is
  // then its offset in the file.
  Le& entry(std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
    return u16(tag).u16(type).u32(count).u32(value);
  }
  // A SHORT held in its entry: the value, then two zero bytes.
  Le& short_entry(std::uint16_t tag, std::uint16_t value) { return u16(tag).u16(3).u32(1).u16(value).u16(0); }
};

std::uint32_t le32(const Bytes& b, std::size_t at) {
  // Each byte is widened to unsigned before its shift; as a plain int, a top byte of 0x80 or more
  // would be shifted into the sign bit. All four bytes must lie inside b.
  return b[at] | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) | (std::uint32_t{b[at + 3]} << 24);
}
std::uint16_t le16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); }

/// The directory of a TIFF as tag -> (type, count, value-or-offset word).
struct Dir {
  std::uint32_t offset = 0;
  struct E {
    std::uint16_t type;
    std::uint32_t count;
    // The value itself if it fits in four bytes, otherwise its offset. A lone SHORT reads
    // correctly as a 32-bit word because the two bytes after it are zero.
    std::uint32_t value;
  };
  std::map<std::uint16_t, E> entries;
  // Tags as they stand in the file. The map sorts its keys and would hide a directory that is out
  // of order.
  std::vector<std::uint16_t> order;
  // Starts as something other than 0, so that a 0 found later was really read from the file.
  std::uint32_t next = 1;
};

// Follows the offset at byte 4 to the entry count, the 12-byte entries and the link to the next
// directory. With the directory at 48 and 13 entries, that link sits at 48 + 2 + 156 = 206.
Dir directory(const Bytes& f) {
  Dir d;
  d.offset = le32(f, 4);
  const std::uint16_t n = le16(f, d.offset);
  for (std::uint16_t i = 0; i < n; ++i) {
    const std::size_t at = d.offset + 2 + 12 * std::size_t{i};
    d.order.push_back(le16(f, at));
    d.entries[le16(f, at)] = {le16(f, at + 2), le32(f, at + 4), le32(f, at + 8)};
  }
  d.next = le32(f, d.offset + 2 + 12 * std::size_t{n});
  return d;
}

Bytes inflate_all(const std::uint8_t* data, std::size_t n, std::size_t expected) {
  // The 16 spare bytes let a stream that is slightly too long decode fully, so it shows up as a
  // wrong length in the caller's comparison instead of a bare zlib error.
  Bytes out(expected + 16);
  uLongf size = static_cast<uLongf>(out.size());
  EXPECT_EQ(uncompress(out.data(), &size, data, static_cast<uLong>(n)), Z_OK);
  out.resize(size);
  return out;
}

// The smallest image that still shows the interesting cases: 0x1234 reveals the byte order, 0xFFFF
// is the largest sample, 256 has a zero low byte, and a second pixel gives the predictor something
// to subtract.
ScanImage rgb16_2x1(std::optional<std::uint32_t> dpi = 300) {
  ScanImage img;
  img.samples = {1, 2, 3, 0x1234, 0xFFFF, 256};
  img.width = 2;
  img.height = 1;
  img.channels = 3;
  img.depth = 16;
  img.dpi = dpi;
  return img;
}

ScanImage filled(std::uint32_t w, std::uint32_t h, std::uint8_t channels, std::uint8_t depth) {
  ScanImage img;
  img.width = w;
  img.height = h;
  img.channels = channels;
  img.depth = depth;
  img.samples.resize(std::size_t{w} * h * channels);
  for (std::size_t i = 0; i < img.samples.size(); ++i) {
    // 7919 is odd, so the values run through the full range of the depth before they repeat, and a
    // swapped or shifted sample is noticed. At 8 bits, sample 1 is 7919 % 256 = 239.
    img.samples[i] = static_cast<std::uint16_t>((i * 7919) % (depth == 16 ? 65536 : 256));
  }
  return img;
}

/// Every sample as libtiff decodes it, rows in order.
std::vector<std::uint16_t> libtiff_samples(const fs::path& file, std::uint16_t& bits, std::uint16_t& spp) {
  // Silences warnings only; errors from libtiff are still printed.
  TIFFSetWarningHandler(nullptr);
  std::vector<std::uint16_t> out;
  TIFF* t = TIFFOpen(file.c_str(), "r");
  if (t == nullptr) {
    ADD_FAILURE() << "libtiff cannot open " << file;
    // Returns no samples and leaves bits and spp as the caller set them, so the comparisons there
    // fail too.
    return out;
  }
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  Bytes line(TIFFScanlineSize(t));
  for (std::uint32_t y = 0; y < h; ++y) {
    // Decompresses the row and undoes the predictor, so the result compares directly with the
    // samples that went in. Compressed strips have to be read row by row from the top.
    if (TIFFReadScanline(t, line.data(), y, 0) < 0) {
      ADD_FAILURE() << "row " << y;
      break;
    }
    for (std::size_t i = 0; i < std::size_t{w} * spp; ++i) {
      // libtiff hands out 16-bit samples in the byte order of the host, which on a little-endian
      // machine is what le16 reads.
      out.push_back(bits == 16 ? le16(line, 2 * i) : line[i]);
    }
  }
  TIFFClose(t);
  return out;
}

// Uncompressed output can be predicted completely, so the whole file is compared and no field goes
// unchecked.
TEST(TiffOut, RawScanIsExactlyTheLayout) {
  test_support::TempDir dir;
  const auto path = dir / "scan.tif";
  ASSERT_TRUE(to::write_tiff16(rgb16_2x1(), path).has_value());

  // Row bytes 12: 83,334 rows a strip, one strip of 12 bytes at 8; long
  // values from 20; the directory at 48 with 13 entries.
  Le want;
  want.raw({'I', 'I', 42, 0}).u32(48);
  want.u16(1).u16(2).u16(3).u16(0x1234).u16(0xFFFF).u16(256);  // strip 0
  // The values that do not fit in their entries follow the strip in tag order: 20 + 6 = 26, + 8 =
  // 34, + 8 = 42, + 6 = 48, where the directory begins.
  want.u16(16).u16(16).u16(16);                                 // 20: BitsPerSample
  want.u32(300).u32(1);                                         // 26: XResolution
  want.u32(300).u32(1);                                         // 34: YResolution
  want.u16(1).u16(1).u16(1);                                    // 42: SampleFormat
  want.u16(13);
  want.entry(256, 4, 1, 2).entry(257, 4, 1, 1).entry(258, 3, 3, 20);
  want.short_entry(259, 1).short_entry(262, 2);
  // Rows per strip is one million bytes divided by the row size, rounded up: 1,000,000 / 12 gives
  // 83,334. It is written like that even though the image has a single row.
  want.entry(273, 4, 1, 8).short_entry(277, 3).entry(278, 4, 1, 83334).entry(279, 4, 1, 12);
  want.entry(282, 5, 1, 26).entry(283, 5, 1, 34).short_entry(296, 2).entry(339, 3, 3, 42);
  want.u32(0);
  EXPECT_EQ(test_support::read_file(path), want.b);
  // The temporary name must be gone once the write has succeeded.
  EXPECT_FALSE(fs::exists(dir / "scan.tif.partial"));
}

TEST(TiffOut, PhotoIsExactlyTheLayoutAroundItsDeflateStrip) {
  Bytes f;
  ASSERT_TRUE(to::encode_photo_tiff(f, rgb16_2x1()).has_value());
  ASSERT_GT(f.size(), 8U);
  const Dir d = directory(f);
  // The compressed length cannot be worked out by hand, so it is taken from the file and every
  // offset below is built on it.
  const std::uint32_t strip_len = d.entries.at(279).value;

  // The strip: one zlib stream at the fastest level of the differenced
  // samples (second pixel minus the first, wrapping).
  EXPECT_EQ(f[8], 0x78);
  EXPECT_EQ(f[9], 0x01);
  Le diff;
  // 0x1234 - 1 = 0x1233, 0xFFFF - 2 = 0xFFFD and 256 - 3 = 0x00FD; the first pixel is stored as it
  // is.
  diff.u16(1).u16(2).u16(3).u16(0x1233).u16(0xFFFD).u16(0x00FD);
  EXPECT_EQ(inflate_all(f.data() + 8, strip_len, 12), diff.b);

  const std::uint32_t a = 8 + strip_len;  // long values start right after
  const auto profile = film_scanner::icc::photo_profile();
  Le want;
  // The directory follows bits per sample (6), two resolutions (8 each), the sample format (6) and
  // the 2512 bytes of the colour profile.
  want.raw({'I', 'I', 42, 0}).u32(a + 6 + 8 + 8 + 6 + 2512);
  // The strip is copied from the result, having been checked by inflating it above; everything
  // around it is expected independently.
  want.raw(Bytes(f.begin() + 8, f.begin() + a));
  want.u16(16).u16(16).u16(16).u32(300).u32(1).u32(300).u32(1).u16(1).u16(1).u16(1);
  want.raw(Bytes(profile.begin(), profile.end()));
  // The 13 entries of the raw file plus the predictor (317) and the ICC profile (34675).
  want.u16(15);
  want.entry(256, 4, 1, 2).entry(257, 4, 1, 1).entry(258, 3, 3, a);
  want.short_entry(259, 8).short_entry(262, 2);
  want.entry(273, 4, 1, 8).short_entry(277, 3).entry(278, 4, 1, 83334).entry(279, 4, 1, strip_len);
  want.entry(282, 5, 1, a + 6).entry(283, 5, 1, a + 14).short_entry(296, 2).short_entry(317, 2);
  // The profile starts after 6 + 8 + 8 + 6 = 28 bytes of other values.
  want.entry(339, 3, 3, a + 22).entry(34675, 7, 2512, a + 28);
  want.u32(0);
  EXPECT_EQ(f, want.b);
}

TEST(TiffOut, StripsAndLongValuesForLargeRows) {
  test_support::TempDir dir;
  struct Case {
    const char* name;
    std::uint32_t w, h;
    std::uint8_t channels, depth;
    std::uint32_t rows_per_strip, strips;
  };
  // The last two columns follow from the row size. Rows of 600,000 bytes go two to a strip, so
  // five rows make strips of 2, 2 and 1. Rows of 9 bytes go 111,112 to a strip, which cuts 400,000
  // rows into four. A row larger than a million bytes still gets a strip to itself.
  const Case cases[] = {
      {"rgb16 1000x1", 1000, 1, 3, 16, 167, 1},
      {"rgb16 100000x5", 100000, 5, 3, 16, 2, 3},   // row bytes 600,000
      {"gray8 2000000x2", 2000000, 2, 1, 8, 1, 2},  // a row above one million bytes
      {"rgb8 3x400000", 3, 400000, 3, 8, 111112, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScanImage img = filled(c.w, c.h, c.channels, c.depth);
    for (bool photo : {false, true}) {
      SCOPED_TRACE(photo ? "photo" : "raw");
      // Every round gets its own name, since the raw writer refuses a path that already exists.
      const auto path = dir / (std::string(photo ? "photo-" : "raw-") + std::to_string(c.w) + ".tif");
      Bytes f;
      if (photo) {
        ASSERT_TRUE(to::encode_photo_tiff(f, img).has_value());
        test_support::write_file(path, f);
      } else {
        ASSERT_TRUE(to::write_tiff16(img, path).has_value());
        f = test_support::read_file(path);
      }
      const Dir d = directory(f);
      EXPECT_EQ(d.entries.size(), photo ? 15U : 13U);
      // TIFF requires the entries in ascending order of tag.
      EXPECT_TRUE(std::is_sorted(d.order.begin(), d.order.end()));
      EXPECT_EQ(d.next, 0U);
      EXPECT_EQ(d.entries.at(278).value, c.rows_per_strip);
      const auto& offs = d.entries.at(273);
      const auto& counts = d.entries.at(279);
      ASSERT_EQ(offs.count, c.strips);
      ASSERT_EQ(counts.count, c.strips);
      // 1 means gray with zero as black, 2 means RGB.
      EXPECT_EQ(d.entries.at(262).value, c.channels == 1 ? 1U : 2U);

      // Strips back to back from offset 8, then the long values in tag
      // order, then the directory.
      std::vector<std::uint32_t> strip_at;
      std::vector<std::uint32_t> strip_len;
      // One offset or length is four bytes and sits in the entry itself; several are stored
      // elsewhere as an array that the entry points to.
      if (c.strips == 1) {
        strip_at = {offs.value};
        strip_len = {counts.value};
      } else {
        for (std::uint32_t i = 0; i < c.strips; ++i) {
          strip_at.push_back(le32(f, offs.value + 4 * i));
          strip_len.push_back(le32(f, counts.value + 4 * i));
        }
      }
      std::uint32_t at = 8;
      for (std::uint32_t i = 0; i < c.strips; ++i) {
        EXPECT_EQ(strip_at[i], at) << i;
        if (!photo) {
          // The last strip may be shorter: with 5 rows and 2 to a strip, strip 2 has min(2, 5 - 4)
          // = 1 row.
          const std::uint64_t rows = std::min<std::uint64_t>(c.rows_per_strip, c.h - std::uint64_t{i} * c.rows_per_strip);
          EXPECT_EQ(strip_len[i], rows * c.w * c.channels * (c.depth / 8)) << i;
        }
        at += strip_len[i];
      }
      std::uint32_t values = at;
      // Each call checks one offset and moves the expected position on by that value's size, so
      // the calls below must stay in ascending tag order. Values of up to four bytes take no room
      // here: for gray, the 2 bytes of tag 258 are skipped.
      auto expect_long_value = [&](std::uint16_t tag, std::uint32_t size) {
        if (size <= 4) {
          return;
        }
        EXPECT_EQ(d.entries.at(tag).value, values) << tag;
        values += size;
      };
      expect_long_value(258, 2 * c.channels);
      expect_long_value(273, 4 * c.strips);
      expect_long_value(279, 4 * c.strips);
      expect_long_value(282, 8);
      expect_long_value(283, 8);
      expect_long_value(339, 2 * c.channels);
      if (photo) {
        expect_long_value(34675, 2512);
      }
      EXPECT_EQ(d.offset, values);
      // The count, the entries and the four-byte link end the file, with nothing after them.
      EXPECT_EQ(f.size(), values + 2 + 12 * d.entries.size() + 4);

      std::uint16_t bits = 0;
      std::uint16_t spp = 0;
      std::vector<std::uint16_t> want = img.samples;
      EXPECT_EQ(libtiff_samples(path, bits, spp), want);
      EXPECT_EQ(bits, c.depth);
      EXPECT_EQ(spp, c.channels);
    }
  }
}

// The strips are compressed in parallel and laid out afterwards; however the
// work is spread over the threads, the file must come out byte for byte the
// same. The digest was taken from the writer before its strips were spread.
TEST(TiffOut, PhotoOfManyStripsKeepsItsBytes) {
  // The digests below were taken from exactly these pixels, so any change to the seed, the
  // constants or the size makes them useless.
  const auto photo_of = [](std::uint8_t depth) {
    ScanImage img;
    img.width = 3001;
    img.height = 2300;
    img.channels = 3;
    img.depth = depth;
    img.dpi = 300;
    img.samples.resize(std::size_t{img.width} * img.height * 3);
    // A smooth gradient with a little noise, as a photo's rows are.
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < img.samples.size(); ++i) {
      // Unsigned arithmetic wraps at 32 bits, which gives the same sequence on every platform.
      // Only the top five bits are used, as noise from 0 to 31.
      state = state * 1664525U + 1013904223U;
      const std::size_t x = (i / 3) % img.width;
      const std::size_t y = (i / 3) / img.width;
      const std::uint32_t v = static_cast<std::uint32_t>(x * 13 + y * 29 + (i % 3) * 4000) + (state >> 27);
      // The sum can exceed 16 bits, as 3000 * 13 + 2299 * 29 alone is 105,671; the cast then wraps
      // it, which puts sharp steps into the gradient.
      img.samples[i] = static_cast<std::uint16_t>(depth == 16 ? v : v & 0xFF);
    }
    return img;
  };
  // The 64-bit FNV-1a hash: each byte is mixed in by XOR before the multiplication, so the
  // position of a byte counts as well as its value.
  const auto fnv1a = [](const Bytes& b) {
    std::uint64_t h = 14695981039346656037ULL;
    for (const std::uint8_t c : b) {
      h = (h ^ c) * 1099511628211ULL;
    }
    return h;
  };
  test_support::TempDir dir;
  // The digests cover the compressed bytes too, so a Deflate encoder that packs the same samples
  // differently also changes them.
  const std::pair<std::uint8_t, std::uint64_t> cases[] = {{16, 0x34d213abf289b510ULL}, {8, 0xd60160d2c6168894ULL}};
  for (const auto& [depth, digest] : cases) {
    SCOPED_TRACE(static_cast<int>(depth));
    const ScanImage img = photo_of(depth);
    Bytes f;
    ASSERT_TRUE(to::encode_photo_tiff(f, img).has_value());
    // Makes sure there is enough work to spread. At 16 bits a row has 18,006 bytes, so 56 rows go
    // to a strip and 2300 rows make 42 strips; at 8 bits there are 21.
    EXPECT_GT(directory(f).entries.at(273).count, 16U);
    EXPECT_EQ(fnv1a(f), digest) << std::hex << fnv1a(f);
    const auto path = dir / "many-strips.tif";
    test_support::write_file(path, f);
    std::uint16_t bits = 0;
    std::uint16_t spp = 0;
    // A digest only shows that the bytes are unchanged; decoding shows that they are the right
    // picture.
    EXPECT_EQ(libtiff_samples(path, bits, spp), img.samples);
  }
}

// Streamed strips make the same file, whatever order the strips are
// encoded in: handed on in strip order, each once, and the header and tail
// left to write.
TEST(TiffOut, StreamedStripsMakeTheSameFile) {
  struct Case {
    std::uint32_t width;
    std::uint32_t height;
    std::uint8_t depth;
  };
  // These give 4, 2, 1 and 2 strips. In the last case a row has 1,200,000 bytes, so every strip is
  // a single row.
  const Case cases[] = {{700, 900, 16}, {700, 900, 8}, {5, 3, 16}, {200000, 2, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " at " << int{c.depth});
    ScanImage img;
    img.width = c.width;
    img.height = c.height;
    img.channels = 3;
    img.depth = c.depth;
    img.dpi = 300;
    img.samples.resize(std::size_t{img.width} * img.height * 3);
    std::uint32_t state = 99;
    for (std::size_t i = 0; i < img.samples.size(); ++i) {
      state = state * 1664525U + 1013904223U;
      const auto v = static_cast<std::uint16_t>((i / 3) % img.width * 7 + (state >> 28));
      img.samples[i] = c.depth == 16 ? v : static_cast<std::uint16_t>(v & 0xFF);
    }
    Bytes joined;
    ASSERT_TRUE(to::encode_photo_tiff(joined, img).has_value());

    auto strips = to::PhotoStrips::start(img);
    ASSERT_TRUE(strips.has_value());
    // Keeps the first eight bytes free. The header holds the offset of the directory, which is
    // known only when all strips have their final length.
    Bytes streamed(8, 0);
    std::size_t calls = 0;
    // The sink receives finished strips and returns true to go on. It is set before the first
    // encode, so no strip is ready ahead of it.
    strips->stream_to([&](std::span<const std::uint8_t> b) {
      streamed.insert(streamed.end(), b.begin(), b.end());
      ++calls;
      return true;
    });
    // Counted in samples, not bytes, because it steps through img.samples.
    const std::size_t row = std::size_t{img.width} * 3;
    // Runs from the last strip to the first, the worst order for streaming: all strips have to be
    // held back until strip 0 arrives, and then go out in one go.
    for (std::size_t s = strips->strips(); s-- > 0;) {
      ASSERT_TRUE(strips->encode(s, img.samples.data() + strips->first_row(s) * row));
      // Nothing goes before the first strip is in.
      EXPECT_EQ(calls, s == 0 ? strips->strips() : 0U);
    }
    auto file = strips->file();
    ASSERT_TRUE(file.has_value());
    // The strips have already gone to the sink, so the result carries none of them.
    EXPECT_TRUE(file->streams.empty());
    // The tail belongs right behind the last strip. Its offsets count from the start of the file,
    // including the eight header bytes.
    EXPECT_EQ(file->tail_at, streamed.size());
    std::copy(file->header.begin(), file->header.end(), streamed.begin());
    streamed.insert(streamed.end(), file->tail.begin(), file->tail.end());
    EXPECT_EQ(streamed, joined);
  }
}

// A sink that refuses a strip stops the streaming: nothing more is handed
// on and the file fails.
TEST(TiffOut, ARefusedStripFailsTheStreamedFile) {
  ScanImage img;
  img.width = 1000;
  img.height = 1000;
  img.channels = 3;
  img.depth = 16;
  img.samples.assign(std::size_t{img.width} * img.height * 3, 1234);
  auto strips = to::PhotoStrips::start(img);
  ASSERT_TRUE(strips.has_value());
  // Rows of 6000 bytes go 167 to a strip, so 1000 rows make 6 strips and several remain after the
  // refusal.
  ASSERT_GT(strips->strips(), 3U);
  std::size_t calls = 0;
  // Accepts the first strip and refuses the second, so a third call would show up in the count.
  strips->stream_to([&](std::span<const std::uint8_t>) { return ++calls < 2; });
  for (std::size_t s = 0; s < strips->strips(); ++s) {
    (void)strips->encode(s, img.samples.data() + strips->first_row(s) * std::size_t{img.width} * 3);
  }
  EXPECT_EQ(calls, 2U);
  const auto file = strips->file();
  ASSERT_FALSE(file.has_value());
  // A refused strip is reported with the same text as a failed compression.
  EXPECT_EQ(file.error().to_string(), "TIFF error: Deflate compression failed");
}

TEST(TiffOut, PredictDifferencesEachChannelFromTheRight) {
  // 7 - 10 wraps to 253 and 200 - 7 is 193. Working from the right means that each sample is
  // subtracted from a neighbour that still has its original value.
  EXPECT_EQ(to::predict(std::vector<std::uint8_t>{10, 7, 200}, 3, 1), (Bytes{10, 253, 193}));
  // With three channels the neighbour is three samples back: 1 - 5 wraps to 65532, 2 - 9 to 65529,
  // and 3 - 3 is 0.
  EXPECT_EQ(to::predict(std::vector<std::uint16_t>{5, 9, 3, 1, 2, 3}, 2, 3),
            (std::vector<std::uint16_t>{5, 9, 3, 65532, 65529, 0}));
  // Rows start afresh.
  EXPECT_EQ(to::predict(std::vector<std::uint8_t>{1, 2, 5, 9}, 2, 1), (Bytes{1, 1, 5, 4}));

  // The same differences inside an 8-bit photo strip.
  ScanImage img;
  img.samples = {10, 7, 200};
  img.width = 3;
  img.height = 1;
  img.channels = 1;
  img.depth = 8;
  Bytes f;
  ASSERT_TRUE(to::encode_photo_tiff(f, img).has_value());
  const Dir d = directory(f);
  EXPECT_EQ(inflate_all(f.data() + 8, d.entries.at(279).value, 3), (Bytes{10, 253, 193}));
}

TEST(TiffOut, EightBitRawKeepsTheLowByte) {
  test_support::TempDir dir;
  ScanImage img;
  img.samples = {256, 255, 0x1FF};
  img.width = 3;
  img.height = 1;
  img.channels = 1;
  img.depth = 8;
  const auto path = dir / "gray.tif";
  ASSERT_TRUE(to::write_tiff16(img, path).has_value());
  const Bytes f = test_support::read_file(path);
  // Samples above 255 are cut to their low byte, not clamped: 256 becomes 0 and 0x1FF becomes 255.
  EXPECT_EQ((Bytes(f.begin() + 8, f.begin() + 11)), (Bytes{0, 255, 255}));
}

TEST(TiffOut, ResolutionFollowsTheDpi) {
  struct Case {
    std::optional<std::uint32_t> dpi;
    std::uint32_t num;
    std::uint16_t unit;
  };
  // Without a dpi the resolution is 1/1 with unit 1, meaning no absolute unit; otherwise it is
  // dpi/1 with unit 2, per inch.
  for (const Case c : {Case{std::nullopt, 1, 1}, Case{1200, 1200, 2}, Case{300, 300, 2}}) {
    SCOPED_TRACE(c.num);
    Bytes f;
    ASSERT_TRUE(to::encode_photo_tiff(f, rgb16_2x1(c.dpi)).has_value());
    const Dir d = directory(f);
    for (std::uint16_t tag : {282, 283}) {
      // A RATIONAL takes eight bytes, so the entry holds an offset: the numerator is there and the
      // denominator four bytes on.
      EXPECT_EQ(le32(f, d.entries.at(tag).value), c.num);
      EXPECT_EQ(le32(f, d.entries.at(tag).value + 4), 1U);
    }
    EXPECT_EQ(d.entries.at(296).value, c.unit);
  }
}

TEST(TiffOut, IndependentReadersSeeThePhoto) {
  test_support::TempDir dir;
  const auto path = dir / "photo.tif";
  ScanImage img = filled(64, 40, 3, 16);
  // filled() sets no dpi, and the resolution tags checked below need one.
  img.dpi = 300;
  Bytes f;
  ASSERT_TRUE(to::encode_photo_tiff(f, img).has_value());
  test_support::write_file(path, f);

  auto t = test_support::exiftool_tags(path);
  EXPECT_EQ(t["IFD0:Compression"], "8");
  EXPECT_EQ(t["IFD0:Predictor"], "2");
  EXPECT_EQ(t["IFD0:BitsPerSample"], "16 16 16");
  EXPECT_EQ(t["IFD0:PhotometricInterpretation"], "2");
  EXPECT_EQ(t["IFD0:XResolution"], "300");
  EXPECT_EQ(t["IFD0:ResolutionUnit"], "2");
  EXPECT_EQ(t["IFD0:SampleFormat"], "1 1 1");
  EXPECT_EQ(t["ICC_Profile:ProfileDescription"], "sRGB");

  TIFF* tif = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(tif, nullptr);
  std::uint32_t len = 0;
  void* data = nullptr;
  ASSERT_EQ(TIFFGetField(tif, TIFFTAG_ICCPROFILE, &len, &data), 1);
  const auto profile = film_scanner::icc::photo_profile();
  ASSERT_EQ(len, profile.size());
  // libtiff owns the memory behind data and frees it on closing, so the comparison comes before
  // TIFFClose.
  EXPECT_EQ(std::memcmp(data, profile.data(), len), 0);
  TIFFClose(tif);
}

TEST(TiffOut, LayoutAndSizeErrors) {
  test_support::TempDir dir;
  // The sample count is given separately from the dimensions, so a case can make the two disagree.
  auto with = [](std::uint32_t w, std::uint32_t h, std::uint8_t ch, std::uint8_t depth, std::size_t samples) {
    ScanImage img;
    img.width = w;
    img.height = h;
    img.channels = ch;
    img.depth = depth;
    img.samples.assign(samples, 1);
    return img;
  };
  struct Case {
    const char* name;
    ScanImage img;
    std::string raw_error;
    std::string photo_error;
    // Bytes found in the buffer after the failure: 8 if the header was already written, 0 if the
    // size check refused the image before that.
    std::size_t photo_bytes_left;
  };
  // The layout cases have as many samples as their dimensions ask for, 8 and 12, so only the
  // layout can be at fault. For short data and zero channels the two writers give different texts,
  // as the photo encoder reports a size mismatch for both.
  const Case cases[] = {
      {"width 0", with(0, 4, 3, 16, 0), "TIFF error: Format error: Invalid dimensions: 0x4.",
       "TIFF error: Format error: Invalid dimensions: 0x4.", 8},
      {"two channels", with(2, 2, 2, 16, 8), "TIFF error: unsupported image layout: 2 channels at 16 bits",
       "TIFF error: unsupported image layout: 2 channels at 16 bits", 8},
      {"depth 12", with(2, 2, 3, 12, 12), "TIFF error: unsupported image layout: 3 channels at 12 bits",
       "TIFF error: unsupported image layout: 3 channels at 12 bits", 8},
      {"short data", with(2, 1, 3, 16, 5), "TIFF error: image has 5 samples, expected 6",
       "TIFF error: image size doesn't match its data", 0},
      {"zero channels", with(2, 1, 0, 16, 0), "TIFF error: unsupported image layout: 0 channels at 16 bits",
       "TIFF error: image size doesn't match its data", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "bad.tif";
    auto raw = to::write_tiff16(c.img, path);
    ASSERT_FALSE(raw.has_value());
    EXPECT_EQ(raw.error().kind, ScanErrorKind::Tiff);
    EXPECT_EQ(raw.error().to_string(), c.raw_error);
    // A refused image must leave neither the final nor the temporary file behind.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(dir / "bad.tif.partial"));

    Bytes f;
    auto photo = to::encode_photo_tiff(f, c.img);
    ASSERT_FALSE(photo.has_value());
    EXPECT_EQ(photo.error().to_string(), c.photo_error);
    EXPECT_EQ(f.size(), c.photo_bytes_left);
  }

  // A missing parent folder is not created; the system's error comes back as an I/O error.
  auto nowhere = to::write_tiff16(rgb16_2x1(), dir / "missing" / "scan.tif");
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_EQ(nowhere.error().to_string(), "I/O error: No such file or directory (os error 2)");
}

TEST(TiffOut, RawWriteNeverReplacesAFile) {
  test_support::TempDir dir;
  const auto path = dir / "frame.tif";
  test_support::write_file(path, Bytes{'k', 'e', 'e', 'p'});
  auto r = to::write_tiff16(rgb16_2x1(), path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ScanErrorKind::Io);
  EXPECT_EQ(r.error().io.kind, IoKind::AlreadyExists);
  EXPECT_EQ(r.error().to_string(), "I/O error: " + path.string() + " already exists; refusing to overwrite");
  // The old content has to survive, not just the name.
  EXPECT_EQ(test_support::read_file(path), (Bytes{'k', 'e', 'e', 'p'}));
  EXPECT_FALSE(fs::exists(dir / "frame.tif.partial"));

  // A symbolic link to an existing file counts as existing.
  fs::create_symlink(path, dir / "link.tif");
  EXPECT_FALSE(to::write_tiff16(rgb16_2x1(), dir / "link.tif").has_value());
  EXPECT_EQ(test_support::read_file(path), (Bytes{'k', 'e', 'e', 'p'}));
}

TEST(TiffOut, StaleTemporaryFromACrashIsReplaced) {
  test_support::TempDir dir;
  const auto path = dir / "frame.tif";
  test_support::write_file(dir / "frame.tif.partial", Bytes(100, 0xAB));
  ASSERT_TRUE(to::write_tiff16(rgb16_2x1(), path).has_value());
  EXPECT_FALSE(fs::exists(dir / "frame.tif.partial"));
  // The directory at 48, then 2 + 13 * 12 + 4 bytes, gives 210, so nothing of the 100 old bytes
  // was kept.
  EXPECT_EQ(test_support::read_file(path).size(), 210U);
  // A count of 2 would mean that the file is still linked under another name as well.
  EXPECT_EQ(fs::hard_link_count(path), 1U);
}

TEST(TiffOut, WriteFailingHalfwayLeavesNothingUnderTheFinalName) {
  test_support::TempDir dir;
  const auto path = dir / "big.tif";
  const ScanImage img = filled(1000, 200, 3, 16);  // 1.2 MB of samples

  // A child process whose file-size limit stops the write after 64 KiB.
  int fds[2];
  // The child reports its result through this pipe, because a gtest failure recorded there would
  // be lost with the process.
  ASSERT_EQ(::pipe(fds), 0);
  // The limit applies to the whole process and its hard part cannot be raised again without
  // privilege, so it is set in a child and leaves the other tests alone.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, so no destructors run in it, TempDir's included, and the
  // folder stays the parent's to examine.
  if (pid == 0) {
    ::close(fds[0]);
    ::signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG
    const rlimit lim{64 * 1024, 64 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto r = to::write_tiff16(img, path);
    const std::string msg = r ? std::string("ok") : r.error().to_string();
    (void)!::write(fds[1], msg.data(), msg.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string msg;
  char buf[256];
  ssize_t n = 0;
  // Ends when the last write end is closed, which is why the parent closed its own copy first;
  // otherwise this read would wait forever.
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
    msg.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal is caught here instead of being judged by an incomplete message.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(msg, "TIFF error: File too large (os error 27)");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(dir / "big.tif.partial"));

  // Without the limit the same write succeeds.
  ASSERT_TRUE(to::write_tiff16(img, path).has_value());
  std::uint16_t bits = 0;
  std::uint16_t spp = 0;
  EXPECT_EQ(libtiff_samples(path, bits, spp), img.samples);
}

}  // namespace
