// The developed-image cache file: round trip, the flag byte, the strict
// reader's exact texts on damaged files, clearing and measuring.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zstd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <thread>

#include "develop/cache.hpp"
#include "support/temp_dir.hpp"

namespace {

using app_lib::develop::cache::Image;
using Bytes = std::vector<std::uint8_t>;

// Every value follows from its index alone, so a test can call this again with the same arguments
// to get the expected image instead of keeping a copy. The channels leave the 0 to 1 range: blue
// starts at -0.25 and grows by one per pixel, and green falls below zero after index 15000, so
// clamping or reordering of pixels would show.
Image ramp(std::size_t w, std::size_t h, bool ir) {
  Image img = Image::filled(w, h);
  for (std::size_t i = 0; i < img.pixels.size(); ++i) {
    const auto f = static_cast<float>(i);
    img.pixels[i] = {f * 0.001F, 1.5F - f * 1e-4F, -0.25F + f};
  }
  if (ir) {
    img.ir.emplace(w * h);
    for (std::size_t i = 0; i < w * h; ++i) {
      (*img.ir)[i] = 0.5F + static_cast<float>(i) * 1e-3F;
    }
  }
  return img;
}

// A file that cannot be opened gives an empty vector, not an error, so callers check the size
// before they index into the result.
Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Appends the value low byte first, whatever the host's byte order: 100000 (0x186A0) becomes A0 86
// 01 00.
void put_u32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
}

// A cache file around an arbitrary payload.
Bytes cache_file(const Bytes& payload, std::uint8_t flag = 0) {
  // The buffer starts at the worst-case compressed size, then shrinks to the count ZSTD_compress
  // returns, so no slack bytes follow the frame.
  Bytes z(ZSTD_compressBound(payload.size()));
  z.resize(ZSTD_compress(z.data(), z.size(), payload.data(), payload.size(), 3));
  // Four magic bytes and the flag byte stay uncompressed ahead of the frame, which therefore
  // begins at offset 5.
  Bytes f{'Q', 'X', 'C', '2', flag};
  f.insert(f.end(), z.begin(), z.end());
  return f;
}

// The payload opens with the three base floats, 12 bytes in all; zero bytes decode as 0.0 for
// each.
Bytes base_bytes() { return Bytes(12, 0); }

// Pixels are compared as raw bytes, 12 per pixel, so even a changed sign of zero counts as a
// difference. The size check has to come before memcmp, which would otherwise read past the
// shorter vector, and the has_ir check before b.ir is dereferenced. A failed ASSERT leaves only
// this helper; the calling test goes on.
void expect_same(const Image& a, const Image& b) {
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  ASSERT_EQ(a.pixels.size(), b.pixels.size());
  EXPECT_EQ(std::memcmp(a.pixels.data(), b.pixels.data(), a.pixels.size() * 12), 0);
  ASSERT_EQ(a.has_ir(), b.has_ir());
  if (a.ir) {
    EXPECT_EQ(*a.ir, *b.ir);
  }
}

// A new fixture object, and with it a new folder, is made for each test. The tests that count or
// list directory entries rely on starting from an empty one.
class CacheFile : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  std::filesystem::path path(const std::string& name) const { return dir.path() / name; }
};

TEST_F(CacheFile, RoundTripIsBitExactAndFlagFollowsTheWorkingImage) {
  // A payload that fills the reader's first buffer exactly, and a large one
  // compressed by several worker threads; each is written as one frame.
  for (const auto& [w, h, ir] : {std::tuple{300, 200, true}, {300, 200, false}, {700, 500, true}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h << " ir " << ir);
    const Image working = ramp(static_cast<std::size_t>(w), static_cast<std::size_t>(h), ir);
    // The analysis image gets the opposite plane setting, so a flag byte taken from the wrong
    // image would fail. For 700 x 500 with a plane the payload is 12 + (9 + 350000 * 16) + (9 + 15
    // * 12) = 5600210 bytes.
    const Image analysis = ramp(5, 3, !ir);
    // The smallest subnormal float would be lost by flushing to zero or by rounding through short
    // decimal text; the memcmp on the base below would catch either.
    const app_lib::develop::cache::Rgb base{0.8F, 0.45F, std::numeric_limits<float>::denorm_min()};
    const auto target = path("sub/folder/a.qxcache");  // parents are created
    ASSERT_TRUE(app_lib::develop::cache::write(target, base, working, analysis));

    const Bytes raw = read_file(target);
    ASSERT_GE(raw.size(), 5U);
    EXPECT_EQ(std::string(raw.begin(), raw.begin() + 4), "QXC2");
    EXPECT_EQ(raw[4], ir ? 1 : 0);
    // The call measures the first frame only, so equality with all the bytes after the header
    // rules out both a second frame and trailing data.
    EXPECT_EQ(ZSTD_findFrameCompressedSize(raw.data() + 5, raw.size() - 5), raw.size() - 5)
        << "the payload is one Zstandard frame";

    auto back = app_lib::develop::cache::read(target);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(std::memcmp(back->base.data(), base.data(), 12), 0);
    expect_same(back->working, working);
    expect_same(back->analysis, analysis);
    // Nothing but the target is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(target.parent_path()),
                            std::filesystem::directory_iterator()),
              1);
  }
}

// One frame that states its size, as the writer makes it, read whole: the
// bytes after the second record are ignored but still decoded, so a
// checksum that does not match fails the file.
TEST_F(CacheFile, OneSizedFrameIsCheckedToItsEnd) {
  Bytes payload = base_bytes();
  app_lib::develop::cache::encode_image(ramp(30, 20, true), payload);
  app_lib::develop::cache::encode_image(ramp(3, 2, false), payload);
  payload.insert(payload.end(), 70000, 7);  // more than one block of trailing bytes

  // The context API is needed because plain ZSTD_compress, as used in cache_file, writes no
  // checksum. ZSTD_compress2 gets the whole input in one call and so can record its size in the
  // frame header.
  ZSTD_CCtx* z = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(z, ZSTD_c_checksumFlag, 1);
  Bytes frame(ZSTD_compressBound(payload.size()));
  frame.resize(ZSTD_compress2(z, frame.data(), frame.size(), payload.data(), payload.size()));
  ZSTD_freeCCtx(z);
  ASSERT_NE(ZSTD_getFrameContentSize(frame.data(), frame.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  Bytes file{'Q', 'X', 'C', '2', 1};
  file.insert(file.end(), frame.begin(), frame.end());

  write_file(path("s.qxcache"), file);
  auto r = app_lib::develop::cache::read(path("s.qxcache"));
  ASSERT_TRUE(r) << r.error();
  expect_same(r->working, ramp(30, 20, true));
  expect_same(r->analysis, ramp(3, 2, false));

  // XOR with 0xFF changes every bit of that byte, so the stored checksum is sure to differ while
  // the compressed image data stays intact. Only a reader that decodes to the end of the frame can
  // notice.
  file.back() ^= 0xFF;  // the last byte is the checksum's
  write_file(path("s.qxcache"), file);
  r = app_lib::develop::cache::read(path("s.qxcache"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cache read: Restored data doesn't match checksum");
}

TEST_F(CacheFile, EncodedRecordLayout) {
  Bytes payload;
  app_lib::develop::cache::encode_image(ramp(2, 1, true), payload);
  // A record is width and height in four bytes each, one marker byte, then 12 bytes per pixel and
  // 4 more per pixel for the plane: 9 + 2 * 16 = 41. The three checks below look at the low byte
  // of the width, the low byte of the height and the marker.
  ASSERT_EQ(payload.size(), 9U + 2 * 16);
  EXPECT_EQ(payload[0], 2);
  EXPECT_EQ(payload[4], 1);
  EXPECT_EQ(payload[8], 1);
  app_lib::develop::cache::PayloadReader reader{payload, 0};
  auto img = app_lib::develop::cache::decode_image(reader);
  ASSERT_TRUE(img);
  // Decoding moves pos past exactly what it used, which is how a second record can be read
  // straight after the first.
  EXPECT_EQ(reader.pos, payload.size());
  expect_same(*img, ramp(2, 1, true));
}

TEST_F(CacheFile, DamagedFilesGiveTheirExactTexts) {
  // Builds the nine-byte record header only, so a case can claim any dimensions without supplying
  // the pixels.
  auto record = [](std::uint32_t w, std::uint32_t h, std::uint8_t marker) {
    Bytes b;
    put_u32(b, w);
    put_u32(b, h);
    b.push_back(marker);
    return b;
  };
  // Holds the base and one complete record, 12 + 9 + 4 * 12 = 69 bytes, and no analysis record.
  // Used alone it is the "second record missing" case.
  Bytes good_working = base_bytes();
  app_lib::develop::cache::encode_image(ramp(2, 2, false), good_working);

  // The claim is 10^10 pixels, 1.2 * 10^11 bytes, which fits in 64 bits but is far more than the
  // 64 bytes that follow. This must fail as truncated, not as an overflow.
  Bytes huge = base_bytes();
  {
    Bytes r = record(100000, 100000, 0);
    huge.insert(huge.end(), r.begin(), r.end());
    huge.resize(huge.size() + 64);
  }
  // The pixel count (2^32 - 1)^2 still just fits in 64 bits; it is the multiplication by the bytes
  // per pixel that overflows.
  Bytes overflow = base_bytes();
  {
    Bytes r = record(0xFFFFFFFFU, 0xFFFFFFFFU, 1);
    overflow.insert(overflow.end(), r.begin(), r.end());
  }
  // Eight zero bytes after the base cover width and height but not the marker, one byte short of a
  // record header.
  Bytes short_record = base_bytes();
  short_record.resize(short_record.size() + 8);
  Bytes complete = cache_file(good_working);
  complete.insert(complete.end(), {0, 0});  // not even a record header for the analysis image

  // The cut falls at the end of the frame, so its header still parses and the decoder runs out of
  // input before the frame is finished.
  Bytes truncated_frame = cache_file(good_working);
  truncated_frame.resize(truncated_frame.size() - 3);

  const struct {
    const char* name;
    Bytes file;
    const char* text;
  } cases[] = {
      {"four bytes", {'Q', 'X', 'C', '2'}, "cache read: cache empty or stale format"},
      {"older magic", {'Q', 'X', 'C', '1', 0, 1, 2, 3}, "cache read: cache empty or stale format"},
      {"eleven byte payload", cache_file(Bytes(11, 0)), "cache read: failed to fill whole buffer"},
      {"claims 100000 x 100000", cache_file(huge), "cache read: cache truncated/corrupt"},
      {"size overflows 64 bits", cache_file(overflow), "cache read: cache size overflow"},
      {"record header cut short", cache_file(short_record), "cache read: failed to fill whole buffer"},
      {"second record missing", cache_file(good_working), "cache read: failed to fill whole buffer"},
      {"frame cut short", truncated_frame, "cache read: incomplete frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = path("x.qxcache");
    write_file(p, c.file);
    auto r = app_lib::develop::cache::read(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
  }

  // A damaged large frame is named by the decoder.
  ASSERT_TRUE(app_lib::develop::cache::write(path("big.qxcache"), {1, 1, 1}, ramp(700, 500, true), ramp(4, 4, false)));
  // The whole file is kept in memory so that it can be damaged twice independently: first cut
  // short, then at full length with one byte changed.
  Bytes big = read_file(path("big.qxcache"));
  Bytes cut(big.begin(), big.end() - 100);
  write_file(path("big.qxcache"), cut);
  auto r = app_lib::develop::cache::read(path("big.qxcache"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cache read: incomplete frame");
  big[big.size() - 50] ^= 0xFF;
  write_file(path("big.qxcache"), big);
  r = app_lib::develop::cache::read(path("big.qxcache"));
  ASSERT_FALSE(r);
  // Only the prefix is checked, since the decoder's message depends on what the changed byte
  // happens to encode.
  EXPECT_TRUE(r.error().starts_with("cache read: ")) << r.error();

  // A frame header that claims a petabyte for a few bytes of content gets
  // the decoder's own message; the claim is never reserved (that would fail
  // outright).
  {
    Bytes f{'Q', 'X', 'C', '2', 0, 0x28, 0xB5, 0x2F, 0xFD, 0xE0};  // frame magic, single segment, 8-byte size
    // The size goes in low byte first. 2^50 has a single bit set, so the seventh byte is 0x04 and
    // the others are zero.
    for (int i = 0; i < 8; ++i) {
      f.push_back(static_cast<std::uint8_t>((std::uint64_t{1} << 50) >> (8 * i)));
    }
    const Bytes content = good_working;
    // A block header is three bytes, low byte first: bit 0 marks the last block, bits 1 and 2 the
    // type (0 is raw), and the size sits above them. For 69 bytes this gives 69 * 8 + 1 = 553,
    // written as 29 02 00.
    const std::uint32_t block = (static_cast<std::uint32_t>(content.size()) << 3) | 1U;  // last, raw
    f.insert(f.end(), {static_cast<std::uint8_t>(block), static_cast<std::uint8_t>(block >> 8),
                       static_cast<std::uint8_t>(block >> 16)});
    f.insert(f.end(), content.begin(), content.end());
    write_file(path("claim.qxcache"), f);
    r = app_lib::develop::cache::read(path("claim.qxcache"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cache read: Frame requires too much memory for decoding");
  }

  auto missing = app_lib::develop::cache::read(path("none.qxcache"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "cache read: No such file or directory (os error 2)");
}

TEST_F(CacheFile, MarkerOtherThanOneMeansNoPlaneAndTrailingBytesAreIgnored) {
  Bytes payload = base_bytes();
  for (int k = 0; k < 2; ++k) {
    put_u32(payload, 1);
    put_u32(payload, 1);
    // If a plane were read here, its four bytes would come out of the next record's header and
    // shift everything after it.
    payload.push_back(2);  // not 1: no plane follows
    const float px[3] = {0.25F, 0.5F, 0.75F};
    const auto* b = reinterpret_cast<const std::uint8_t*>(px);
    payload.insert(payload.end(), b, b + 12);
  }
  payload.insert(payload.end(), {9, 9, 9});
  // Two frames one after the other read as one payload.
  const std::size_t half = payload.size() / 2;
  // The payload is 12 + 2 * 21 + 3 = 57 bytes, so the split at 28 falls inside the second float of
  // the first pixel. The reader has to join the two frames' output without a gap to get that
  // value.
  Bytes first = cache_file(Bytes(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(half)));
  Bytes second = cache_file(Bytes(payload.begin() + static_cast<std::ptrdiff_t>(half), payload.end()));
  // Skipping five bytes drops the second file's magic and flag, so its frame directly follows the
  // first one.
  first.insert(first.end(), second.begin() + 5, second.end());
  // A frame that does not state its size reads as well.
  {
    ZSTD_CStream* z = ZSTD_createCStream();
    ZSTD_initCStream(z, 3);
    Bytes out(ZSTD_compressBound(payload.size()) + 64);
    ZSTD_inBuffer in{payload.data(), payload.size(), 0};
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    ZSTD_compressStream2(z, &o, &in, ZSTD_e_end);
    ZSTD_freeCStream(z);
    out.resize(o.pos);
    first.insert(first.end(), out.begin(), out.end());  // trailing bytes: ignored
  }
  write_file(path("m.qxcache"), first);
  auto r = app_lib::develop::cache::read(path("m.qxcache"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->working.has_ir());
  EXPECT_FALSE(r->analysis.has_ir());
  // This is the last float of the second record, so it comes out right only if both records were
  // read at the correct offsets.
  EXPECT_EQ(r->analysis.pixels.at(0)[2], 0.75F);
}

TEST_F(CacheFile, FailedRenameLeavesNoTemporaryAndNoChangedTarget) {
  // The target is a non-empty folder: the rename onto it fails.
  const auto target = path("t.qxcache");
  // Creating the inner folder also creates the target itself, and makes it non-empty.
  std::filesystem::create_directories(target / "inside");
  auto r = app_lib::develop::cache::write(target, {1, 1, 1}, ramp(3, 3, false), ramp(1, 1, false));
  EXPECT_FALSE(r);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(e.path().filename().string());
  }
  // The listing covers the whole folder, so a temporary file left under any name would fail the
  // comparison.
  EXPECT_EQ(names, std::vector<std::string>{"t.qxcache"});
  EXPECT_TRUE(std::filesystem::is_directory(target / "inside"));
}

TEST_F(CacheFile, ConcurrentWritersOfOneIdLeaveOneCompleteFile) {
  const auto target = path("same.qxcache");
  std::vector<std::thread> writers;
  for (int t = 0; t < 6; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        // Each writer ties its base value to its plane setting, an even t having a plane. A file
        // pieced together from two writers of different parity would break that pairing, which is
        // checked after the join.
        EXPECT_TRUE(app_lib::develop::cache::write(target, {static_cast<float>(t), 0, 0}, ramp(64, 48, t % 2 == 0),
                                          ramp(4, 3, false)));
      }
    });
  }
  for (auto& w : writers) {
    w.join();
  }
  auto r = app_lib::develop::cache::read(target);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->working.has_ir(), static_cast<int>(r->base[0]) % 2 == 0);
  // After all 24 writes the target must be the only entry, so no writer may leave a temporary
  // behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

TEST_F(CacheFile, ClearAndMeasureTouchOnlyQxcacheFiles) {
  write_file(path("a.qxcache"), Bytes(100, 1));
  write_file(path("a.qxcache.tmp"), Bytes(7, 1));
  write_file(path("notes.txt"), Bytes(3, 1));
  write_file(path(".qxcache"), Bytes(5, 1));  // a leading dot is no extension
  std::filesystem::create_symlink(path("notes.txt"), path("link.qxcache"));
  // lstat describes the link itself, whose size is the length of the path it stores, and not the
  // three bytes of notes.txt.
  struct stat st {};
  ASSERT_EQ(::lstat(path("link.qxcache").c_str(), &st), 0);
  const auto link_size = static_cast<std::uint64_t>(st.st_size);

  EXPECT_EQ(app_lib::develop::cache::qxcache_bytes(dir.path()), 100 + link_size);
  // The return value is the number of bytes removed, so it matches the measurement just taken. The
  // link is deleted but not followed: notes.txt must still exist below.
  EXPECT_EQ(app_lib::develop::cache::clear_qxcache(dir.path()), 100 + link_size);
  EXPECT_FALSE(std::filesystem::exists(path("a.qxcache")));
  EXPECT_TRUE(std::filesystem::exists(path("a.qxcache.tmp")));
  EXPECT_TRUE(std::filesystem::exists(path("notes.txt")));
  EXPECT_TRUE(std::filesystem::exists(path(".qxcache")));
  EXPECT_EQ(app_lib::develop::cache::qxcache_bytes(dir.path()), 0U);

  // A folder that does not exist counts as empty for both calls, not as an error.
  EXPECT_EQ(app_lib::develop::cache::clear_qxcache(path("missing")), 0U);
  EXPECT_EQ(app_lib::develop::cache::qxcache_bytes(path("missing")), 0U);
}

}  // namespace
