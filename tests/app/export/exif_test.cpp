// EXIF of exported files: the texts the user typed turned into tag values,
// and the tags embedded into each container as exiftool and libtiff read
// them back.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "encode/encode.hpp"
#include "export/exif.hpp"
#include "film_core/image.hpp"
#include "encode/hdr.hpp"
#include "develop/metadata.hpp"
#include "test_support.hpp"

namespace {

using app_lib::export_::exif_tags;
using app_lib::export_::ExifTags;
using app_lib::develop::metadata::Metadata;
using film_core::image::Image;
using Frac = std::pair<std::uint32_t, std::uint32_t>;

// Red grows with x and green with y, so swapped or shifted pixels would show. Both stay below 1:
// at width 40 the last column is 39 / 40 = 0.975.
Image gradient(std::size_t w, std::size_t h) {
  Image img = Image::filled(w, h);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      img.at(x, y) = {static_cast<float>(x) / static_cast<float>(w), static_cast<float>(y) / static_cast<float>(h),
                      0.4F};
    }
  }
  return img;
}

// Every text field is filled, and some need work before they become tags: the camera has blanks to
// trim, the date has no seconds and the note is not ASCII. `expect_all_tags` holds the results, so
// the two must change together.
Metadata full_metadata() {
  Metadata m;
  m.camera = "  Kestrel 67\t";
  m.lens = "80mm f/2.8";
  m.iso = "400";
  m.shutter = "1/125";
  m.aperture = "f/2.8";
  m.date = "2024-05-01T14:30";
  m.note = "Harbour, morning — ünïcödé";
  m.width = 9;
  m.height = 9;
  m.file_size = 99;
  return m;
}

TEST(ExifTags, TextsBecomeTagValuesOrNoTag) {
  struct Case {
    const char* what;
    // A pointer to member lets one table cover all the text fields; each case fills just the field
    // it names.
    std::optional<std::string> Metadata::*field;
    std::string text;
    ExifTags want;
  };
  // Each builder sets one tag and leaves the rest at their defaults. Comparing whole `ExifTags`
  // values then also proves that no other tag appeared.
  auto iso = [](std::uint16_t v) { ExifTags t; t.iso = v; return t; };
  auto shutter = [](Frac v) { ExifTags t; t.exposure_time = v; return t; };
  auto fnum = [](Frac v) { ExifTags t; t.f_number = v; return t; };
  auto date = [](std::string v) { ExifTags t; t.date_time_original = std::move(v); return t; };
  auto model = [](std::string v) { ExifTags t; t.model = std::move(v); return t; };
  const ExifTags none;
  // Fractions keep their terms as typed, so 2/250 is not reduced, while decimals are put over 100:
  // 0.5 becomes 50/100 and 0.004 falls to 0/100. An ISO must be a plain whole number that fits 16
  // bits, so 70000 gives no tag. A date is not checked: "yesterday" goes through with a midnight
  // time added.
  const std::vector<Case> cases = {
      {"iso", &Metadata::iso, "400", iso(400)},
      {"iso plus", &Metadata::iso, "+400", iso(400)},
      {"iso letters", &Metadata::iso, "ISO 400", none},
      {"iso fraction", &Metadata::iso, "400.0", none},
      {"iso negative", &Metadata::iso, "-1", none},
      {"iso too big", &Metadata::iso, "70000", none},
      {"shutter fraction", &Metadata::shutter, "1/125", shutter({1, 125})},
      {"shutter blanks", &Metadata::shutter, " 1 / 125 ", shutter({1, 125})},
      {"shutter unreduced", &Metadata::shutter, "2/250", shutter({2, 250})},
      {"shutter zero den", &Metadata::shutter, "1/0", none},
      {"shutter slash only", &Metadata::shutter, "1/", none},
      {"shutter decimal", &Metadata::shutter, "0.5", shutter({50, 100})},
      {"shutter whole", &Metadata::shutter, "2", shutter({200, 100})},
      {"shutter tiny", &Metadata::shutter, "0.004", shutter({0, 100})},
      {"shutter unit", &Metadata::shutter, "1/125s", none},
      {"shutter negative", &Metadata::shutter, "-1", none},
      {"aperture f/", &Metadata::aperture, "f/2.8", fnum({280, 100})},
      {"aperture F", &Metadata::aperture, "F2.8", fnum({280, 100})},
      {"aperture slash", &Metadata::aperture, "/2.8", fnum({280, 100})},
      {"aperture bare", &Metadata::aperture, "2.8", fnum({280, 100})},
      {"aperture f/ alone", &Metadata::aperture, "f/", none},
      {"aperture hooked f", &Metadata::aperture, "\xC6\x92" "2.8", none},
      {"date and minutes", &Metadata::date, "2024-05-01T14:30", date("2024:05:01 14:30:00")},
      {"date and seconds", &Metadata::date, "2024-05-01 14:30:15", date("2024:05:01 14:30:15")},
      {"date alone", &Metadata::date, "2024-05-01", date("2024:05:01 00:00:00")},
      {"date word", &Metadata::date, "yesterday", date("yesterday 00:00:00")},
      {"camera blanks only", &Metadata::camera, "   ", none},
      {"camera trimmed", &Metadata::camera, "\xE2\x80\x83 Kestrel 67 \t\xE3\x80\x80", model("Kestrel 67")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Metadata m;
    m.*c.field = c.text;
    EXPECT_EQ(exif_tags(m), c.want);
  }
}

// Embeds the full metadata into `file` (encoded for `name`), writes it and
// returns what exiftool reads.
std::map<std::string, std::string> embed_and_read(const test_support::TempDir& dir, const std::string& name,
                                                  std::vector<std::uint8_t> file, const Metadata& m) {
  const auto path = dir.path() / name;
  // The path supplies the extension that selects the container, and `file` is changed in place.
  // Nothing is on disk until the write below.
  auto r = app_lib::export_::embed_exif(file, path, m);
  // ASSERT_TRUE would not compile here, since it needs a function returning void. After a failure
  // the helper goes on, and the missing tags are reported as well.
  EXPECT_TRUE(r) << (r ? "" : r.error());
  test_support::write_file(path, file);
  return test_support::exiftool_tags(path);
}

// The expected values are those of `full_metadata` after conversion: 1/125 s reads as 0.008 and
// the date gains ":00". `at` throws for a missing tag, which fails the test instead of comparing
// with an empty string.
void expect_all_tags(const std::map<std::string, std::string>& t) {
  EXPECT_EQ(t.at("IFD0:Model"), "Kestrel 67");
  EXPECT_EQ(t.at("ExifIFD:LensModel"), "80mm f/2.8");
  EXPECT_EQ(t.at("ExifIFD:ISO"), "400");
  EXPECT_EQ(t.at("ExifIFD:ExposureTime"), "0.008");
  EXPECT_EQ(t.at("ExifIFD:FNumber"), "2.8");
  EXPECT_EQ(t.at("ExifIFD:DateTimeOriginal"), "2024:05:01 14:30:00");
  EXPECT_EQ(t.at("IFD0:ImageDescription"), "Harbour, morning — ünïcödé");
  // `Metadata` is given no orientation here, so a tag for it would be an invention that could make
  // viewers turn the picture.
  EXPECT_EQ(t.count("IFD0:Orientation"), 0U);
}

TEST(ExifEmbed, ExiftoolReadsEveryTagInEachContainer) {
  const test_support::TempDir dir;
  const Image img = gradient(40, 30);
  const Metadata m = full_metadata();
  {
    SCOPED_TRACE("jpeg");
    auto t = embed_and_read(dir, "a.jpg", *app_lib::encode::encode_photo_jpeg(img, 92), m);
    expect_all_tags(t);
    EXPECT_EQ(t.at("ICC-header:ColorSpaceData"), "RGB");
    EXPECT_EQ(t.at("JFIF:XResolution"), "300");
  }
  {
    SCOPED_TRACE("png");
    // The capital extension checks that the container is chosen without regard to case.
    auto t = embed_and_read(dir, "a.PNG", *app_lib::encode::encode_png(img, 16), m);
    expect_all_tags(t);
    EXPECT_EQ(t.at("PNG:BitDepth"), "16");
  }
  {
    SCOPED_TRACE("tiff");
    auto t = embed_and_read(dir, "a.tiff", *app_lib::encode::encode_photo_tiff(img, true), m);
    expect_all_tags(t);
    // Compression 8 is deflate and predictor 2 is horizontal differencing. Both describe how the
    // strips are coded, so embedding has to carry them over unchanged.
    EXPECT_EQ(t.at("IFD0:Compression"), "8");
    EXPECT_EQ(t.at("IFD0:Predictor"), "2");
    EXPECT_EQ(t.count("ICC-header:ColorSpaceData"), 1U);
  }
}

// A photo TIFF held in pieces (the strips apart from the tail) gets the
// bytes and the errors the joined file gets, whatever the path's extension.
TEST(ExifEmbed, PiecesOfAPhotoTiffGetTheJoinedFilesBytes) {
  const Image img = gradient(1500, 400);  // several strips
  // The cases cover full and empty metadata, and names whose extension does not match the TIFF
  // bytes, so that refusals are compared too.
  const struct {
    const char* name;
    Metadata meta;
  } cases[] = {{"x.tif", full_metadata()}, {"x.TIFF", Metadata{}}, {"x.jpg", full_metadata()},
               {"x.png", full_metadata()}, {"x.webp", full_metadata()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = app_lib::encode::PhotoTiffRows::start(img.width, img.height, true);
    ASSERT_TRUE(rows) << rows.error();
    for (std::size_t y = 0; y < img.height; ++y) {
      // Passes a pointer to the first float of the row, so `put_row` relies on the pixels of a row
      // lying next to each other.
      rows->put_row(y, &img.at(0, y)[0]);
    }
    auto pieces = rows->finish_pieces();
    ASSERT_TRUE(pieces) << pieces.error();
    // With a single stream the pieces would hardly differ from a joined file, and the comparison
    // would prove little.
    ASSERT_GT(pieces->streams.size(), 1U);
    std::vector<std::uint8_t> joined;
    pieces->join_into(joined);
    // Fixes the starting point: before any EXIF is added, the file built row by row already equals
    // the one encoded in one call. A difference further down therefore comes from the embedding.
    ASSERT_EQ(joined, *app_lib::encode::encode_photo_tiff(img, true));

    // Both calls change their argument in place, one the joined bytes and the other the pieces.
    const auto whole = app_lib::export_::embed_exif(joined, c.name, c.meta);
    const auto apart = app_lib::export_::embed_exif(*pieces, c.name, c.meta);
    ASSERT_EQ(apart.has_value(), whole.has_value());
    if (!whole) {
      EXPECT_EQ(apart.error(), whole.error());
    }
    std::vector<std::uint8_t> got;
    pieces->join_into(got);
    // This also runs after a refusal, where both forms must still hold equal bytes.
    EXPECT_TRUE(got == joined) << got.size() << " bytes against " << joined.size();
  }
}

TEST(ExifEmbed, TiffStillDecodesExactlyAndKeepsItsTagsForLibtiff) {
  const test_support::TempDir dir;
  const Image img = gradient(37, 23);
  auto plain = *app_lib::encode::encode_photo_tiff(img, true);
  // A copy is taken so that the untouched file stays available as the reference.
  auto with = plain;
  ASSERT_TRUE(app_lib::export_::embed_exif(with, dir.path() / "x.tif", full_metadata()));
  test_support::write_file(dir.path() / "plain.tif", plain);
  test_support::write_file(dir.path() / "x.tif", with);

  // Returns all samples of a file and collects the tags of interest in `tags`. A tag that is
  // absent gets no entry, or keeps the zero it was initialised with.
  auto pixels = [](const std::filesystem::path& p, std::map<std::string, std::string>& tags) {
    TIFF* tif = TIFFOpen(p.c_str(), "r");
    EXPECT_NE(tif, nullptr);
    std::vector<std::uint16_t> all;
    // The EXPECT above does not stop the lambda, so a file that failed to open has to leave here
    // before libtiff is handed a null pointer.
    if (tif == nullptr) {
      return all;
    }
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    std::uint16_t pred = 0;
    std::uint16_t comp = 0;
    std::uint32_t icc_len = 0;
    void* icc = nullptr;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetField(tif, TIFFTAG_PREDICTOR, &pred);
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &comp);
    TIFFGetField(tif, TIFFTAG_ICCPROFILE, &icc_len, &icc);
    char* model = nullptr;
    // `TIFFGetField` returns 1 only when the tag is present. The string belongs to libtiff, so it
    // is copied into `tags` before the file is closed.
    if (TIFFGetField(tif, TIFFTAG_MODEL, &model) == 1) {
      tags["model"] = model;
    }
    toff_t exif_off = 0;
    if (TIFFGetField(tif, TIFFTAG_EXIFIFD, &exif_off) == 1) {
      tags["exif"] = "yes";
    }
    tags["size"] = std::to_string(w) + "x" + std::to_string(h);
    tags["predictor"] = std::to_string(pred);
    tags["compression"] = std::to_string(comp);
    tags["icc"] = std::to_string(icc_len);
    // The scanline size is in bytes and the samples are 16-bit, hence the half: 37 pixels * 3
    // channels * 2 bytes = 222 bytes, or 111 samples.
    std::vector<std::uint16_t> row(TIFFScanlineSize(tif) / 2);
    // Rows are read from top to bottom, because compressed strips do not allow free access to
    // single scanlines.
    for (std::uint32_t y = 0; y < h; ++y) {
      TIFFReadScanline(tif, row.data(), y);
      all.insert(all.end(), row.begin(), row.end());
    }
    // Reading the EXIF directory makes it libtiff's current one. It therefore comes last, after
    // the image tags and the scanlines, which need the main directory.
    if (exif_off != 0 && TIFFReadEXIFDirectory(tif, exif_off) == 1) {
      char* lens = nullptr;
      if (TIFFGetField(tif, EXIFTAG_LENSMODEL, &lens) == 1) {
        tags["lens"] = lens;
      }
    }
    TIFFClose(tif);
    return all;
  };
  std::map<std::string, std::string> a;
  std::map<std::string, std::string> b;
  const auto pa = pixels(dir.path() / "plain.tif", a);
  const auto pb = pixels(dir.path() / "x.tif", b);
  EXPECT_EQ(pa, pb);
  // Two files that both failed to open would compare equal as empty vectors; the count of 2553
  // samples rules that out.
  EXPECT_EQ(pa.size(), 37U * 23U * 3U);
  for (const char* k : {"size", "predictor", "compression", "icc"}) {
    EXPECT_EQ(a[k], b[k]) << k;
  }
  // The loop above only shows that the two profile lengths agree, which two missing profiles would
  // do as well. The fixed length proves that a profile is there.
  EXPECT_EQ(b["icc"], "2512");
  EXPECT_EQ(b["model"], "Kestrel 67");
  EXPECT_EQ(b["lens"], "80mm f/2.8");
  // `count` is used because `a["model"]` would insert an empty entry.
  EXPECT_EQ(a.count("model"), 0U);
}

TEST(ExifEmbed, EmbeddingTwiceLeavesOneBlockWithTheSecondValues) {
  const test_support::TempDir dir;
  const Image img = gradient(16, 16);
  for (const std::string name : {"twice.jpg", "twice.png", "twice.tif"}) {
    SCOPED_TRACE(name);
    std::vector<std::uint8_t> file = name.ends_with("jpg")   ? *app_lib::encode::encode_photo_jpeg(img, 90)
                                     : name.ends_with("png") ? *app_lib::encode::encode_png(img, 8)
                                                             : *app_lib::encode::encode_photo_tiff(img, false);
    Metadata first = full_metadata();
    ASSERT_TRUE(app_lib::export_::embed_exif(file, dir.path() / name, first));
    // Only camera and ISO are set, so a lens tag found afterwards can only come from the first
    // embedding.
    Metadata second;
    second.camera = "Second";
    second.iso = "800";
    ASSERT_TRUE(app_lib::export_::embed_exif(file, dir.path() / name, second));
    test_support::write_file(dir.path() / name, file);
    const auto t = test_support::exiftool_tags(dir.path() / name);
    EXPECT_EQ(t.at("IFD0:Model"), "Second");
    EXPECT_EQ(t.at("ExifIFD:ISO"), "800");
    if (!name.ends_with("tif")) {
      // A fresh block each time: nothing of the first survives.
      EXPECT_EQ(t.count("ExifIFD:LensModel"), 0U);
      // `-a` makes exiftool list duplicate tags too, one per line, so a single newline means a
      // single Model tag in the whole file.
      const auto all = test_support::run({"exiftool", "-a", "-G1", "-s", "-Model", (dir.path() / name).string()});
      EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 1) << all.out;
    } else {
      // A TIFF starts from its own directory.
      EXPECT_EQ(t.at("ExifIFD:LensModel"), "80mm f/2.8");
    }
  }
}

TEST(ExifEmbed, UltraHdrKeepsItsIndexAndGainMap) {
  const test_support::TempDir dir;
  const Image sdr = gradient(64, 48);
  Image hdr = sdr.clone();
  // Doubling red takes it up to 2 * 63 / 64 = 1.97, above SDR white, so the gain map has something
  // to record.
  for (auto& p : hdr.pixels) {
    p[0] *= 2.0F;
  }
  auto file = *app_lib::encode::hdr::encode_gain_map_jpeg(sdr, hdr, 90);
  const auto before = file.size();
  ASSERT_TRUE(app_lib::export_::embed_exif(file, dir.path() / "u.jpg", full_metadata()));
  test_support::write_file(dir.path() / "u.jpg", file);
  const auto t = test_support::exiftool_tags(dir.path() / "u.jpg");
  expect_all_tags(t);
  EXPECT_EQ(t.at("XMP-hdrgm:Version"), "1.0");
  EXPECT_EQ(t.at("MPF0:NumberOfImages"), "2");
  // The index still names the primary image with its new length and finds
  // the gain map where it is.
  const auto size1 = std::stoul(t.at("MPImage1:MPImageLength"));
  const auto size2 = std::stoul(t.at("MPImage2:MPImageLength"));
  // The two images fill the file without a gap, so the gain map starts exactly `size1` bytes in.
  // The last check of this test relies on that.
  EXPECT_EQ(size1 + size2, file.size());
  EXPECT_GT(file.size(), before);
  const auto map = test_support::run({"exiftool", "-b", "-MPImage2", (dir.path() / "u.jpg").string()});
  ASSERT_GE(map.out.size(), 4U);
  // FF D8 opens every JPEG, so exiftool found a real image through the index. The casts matter
  // because plain char may be signed, and 0xFF would then compare as -1.
  EXPECT_EQ(static_cast<unsigned char>(map.out[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(map.out[1]), 0xD8);
  EXPECT_EQ(map.out.size(), size2);
  // Looks at the position in our own bytes, without relying on how exiftool follows the index.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.data()) + size1, 2), std::string("\xFF\xD8"));
}

TEST(ExifEmbed, RefusesWhatItCannotCarryAndLeavesTheBytes) {
  const test_support::TempDir dir;
  const Image img = gradient(8, 8);
  const auto png = *app_lib::encode::encode_png(img, 8);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* error;
  };
  // ".png" counts as a name without an extension, since its only dot comes first. The other names
  // have a known extension but the wrong content, or too few bytes for a PNG signature. The
  // messages quote the file name alone, never the temporary folder.
  const std::vector<Case> cases = {
      {"noext", png, "exif write: unsupported file extension for EXIF: noext"},
      {".png", png, "exif write: unsupported file extension for EXIF: .png"},
      {"wrong.jpg", png, "exif write: not a JPEG file"},
      {"wrong.tif", png, "exif write: not a TIFF file"},
      {"short.png", {0x89, 'P'}, "exif write: not a PNG file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Embedding works in place, so each case runs on a copy and the original remains to show that
    // a refusal changed nothing.
    auto bytes = c.bytes;
    const auto r = app_lib::export_::embed_exif(bytes, dir.path() / c.name, full_metadata());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(bytes, c.bytes);
  }
}

}  // namespace
