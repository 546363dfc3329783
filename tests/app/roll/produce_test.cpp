// Producing frames: storing scans, importing files (HEIC decoded
// in-process), recovery, producers running in parallel, re-developing with
// new edits and adopting photos finished elsewhere.
#include <gtest/gtest.h>
#include <libheif/heif.h>
#include <sys/statvfs.h>
#include <tiffio.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "encode/encode.hpp"
#include "film_scanner/tiff_out.hpp"
#include "roll/files.hpp"
#include "roll/produce.hpp"
#include "roll/records.hpp"
#include "roll_fixture.hpp"
#include "util/durable.hpp"

namespace {

namespace fs = std::filesystem;
using namespace app_lib::roll;
using J = nlohmann::ordered_json;
using roll_test::open_roll;
using roll_test::put_scan;
using roll_test::read_text;
using roll_test::write_file;
using roll_test::tree;

// Turns the synthetic float picture into what a scanner delivers: interleaved 16-bit colour
// samples, without the infrared plane.
film_scanner::types::ScanImage scan_image(const develop_test::Image& img) {
  film_scanner::types::ScanImage s;
  s.width = static_cast<std::uint32_t>(img.width);
  s.height = static_cast<std::uint32_t>(img.height);
  s.channels = 3;
  s.depth = 16;
  for (const auto& p : img.pixels) {
    for (float v : p) {
      // Clamped before scaling because a value outside 0 to 1 would wrap in the cast to 16 bits.
      // With rounding, 0.5 becomes 32767.5 and then 32768.
      s.samples.push_back(static_cast<std::uint16_t>(std::lround(std::clamp(v, 0.0F, 1.0F) * 65535.0F)));
    }
  }
  return s;
}

// The values reappear in the sidecar's "source". 2.5 seconds is exact in binary, so the float
// compares equal to the parsed JSON number.
ScannerSource scanner_source() { return {"test:0", "Noname", "frontend-tester", 1200, "Color", 16, 2.5F}; }

/// A HEIC photo of a soft gradient, encoded by libheif.
bool write_heic(const fs::path& path, int w, int h) {
  heif_context* ctx = heif_context_alloc();
  heif_encoder* enc = nullptr;
  // Builds of libheif may lack an HEVC encoder. The false result lets the calling test skip itself
  // instead of failing.
  if (heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &enc).code != heif_error_Ok) {
    heif_context_free(ctx);
    return false;
  }
  heif_image* img = nullptr;
  heif_image_create(w, h, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &img);
  heif_image_add_plane(img, heif_channel_interleaved, w, h, 8);
  int stride = 0;
  std::uint8_t* data = heif_image_get_plane(img, heif_channel_interleaved, &stride);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // A row may take more than 3 * w bytes, so rows are found through the stride that libheif
      // reports.
      std::uint8_t* p = data + y * stride + x * 3;
      // The ramps stay inside a byte: at w = 128 red runs from 40 to 218, and at h = 96 green runs
      // from 60 to 208.
      p[0] = static_cast<std::uint8_t>(40 + x * 180 / w);
      p[1] = static_cast<std::uint8_t>(60 + y * 150 / h);
      p[2] = 120;
    }
  }
  heif_encoder_set_lossy_quality(enc, 90);
  // The file is written only if encoding succeeded. Both outcomes pass through the releases below,
  // so a failure leaks nothing.
  const bool ok = heif_context_encode_image(ctx, img, enc, nullptr, nullptr).code == heif_error_Ok &&
                  heif_context_write_to_file(ctx, path.c_str()).code == heif_error_Ok;
  heif_encoder_release(enc);
  heif_image_release(img);
  heif_context_free(ctx);
  return ok;
}

// Encodes a synthetic slide with the app's own encoder, writes it and returns the path, so that a
// call can stand directly as an argument.
fs::path write_jpeg_file(const fs::path& path) {
  auto bytes = app_lib::encode::encode_photo_jpeg(develop_test::slide_scan(160, 120), 90);
  EXPECT_TRUE(bytes);
  write_file(path, std::string(bytes->begin(), bytes->end()));
  return path;
}

TEST(IsHeic, ByExtension) {
  for (const char* yes : {"IMG_1.HEIC", "a.heif", "/x/y/b.HeIc"}) {
    EXPECT_TRUE(is_heic(yes)) << yes;
  }
  // ".heic" is a hidden file without an extension, and "a.heic.jpg" goes by its last extension
  // only.
  for (const char* no : {".heic", "heic", "a.heic.jpg", "a.", ".."}) {
    EXPECT_FALSE(is_heic(no)) << no;
  }
}

TEST(ScanFrames, StoreDevelopAndClearStaleTemporaries) {
  test_support::TempDir dir;
  const Roll roll = open_roll(dir.path() / "roll");
  // Set on the roll before the scan arrives; the new frame takes it over as its own edit, which
  // the sidecar shows as rot90 1.
  ASSERT_TRUE(roll.set_orientation(FrameEdits{.rot90 = 1}));
  // A crash left a half-written raw scan of frame 1 behind.
  write_file(roll.originals_dir() / ".frame-001-scan.partial.tif", "partial");
  write_file(roll.originals_dir() / ".import-999-frame-001.tif", "a HEIC import of an earlier run");
  auto r = add_scanned_frame(roll, scan_image(roll_test::small_negative()), scanner_source());
  ASSERT_TRUE(r) << r.error();
  // The leftover temporaries carry the number 001 but do not use it up: only a finished scan takes
  // a number.
  EXPECT_EQ(r->frame, 1U);
  EXPECT_GT(r->height, r->width);  // the roll's quarter turn
  EXPECT_FALSE(fs::exists(roll.originals_dir() / ".frame-001-scan.partial.tif"));
  const J sc = J::parse(read_text(roll.sidecar(1)));
  EXPECT_EQ(sc["source"], J::parse(R"({"kind": "scanner", "device": "test:0", "vendor": "Noname",
      "model": "frontend-tester", "dpi": 1200, "mode": "Color", "bit_depth": 16, "scan_seconds": 2.5})"));
  EXPECT_EQ(sc["edits"]["rot90"], 1);
  // Both leftovers are gone, the half-written scan and the import, and the new scan has left no
  // temporary of its own.
  EXPECT_EQ(tree(roll.originals_dir()), (std::set<std::string>{"frame-001-scan.tif"}));
}

// A scan is developed from its samples in memory while its file is stored:
// the frame must come out as the develop of the stored file gives it, for
// every layout the scanner delivers.
TEST(ScanFrames, TheDevelopInMemoryGivesWhatTheStoredFileGives) {
  // One 8-bit channel held in 16-bit samples: a bright edge of 235 on the left and top, and inside
  // it a pattern from 60 to 209. At x = 20, y = 16 the value is 60 + 188 % 150 = 98.
  const auto grey8 = [] {
    film_scanner::types::ScanImage s;
    s.width = 300;
    s.height = 200;
    s.channels = 1;
    s.depth = 8;
    for (std::uint32_t y = 0; y < s.height; ++y) {
      for (std::uint32_t x = 0; x < s.width; ++x) {
        s.samples.push_back(static_cast<std::uint16_t>(x < 20 || y < 16 ? 235 : 60 + (x * 7 + y * 3) % 150));
      }
    }
    return s;
  };
  const std::vector<std::pair<const char*, film_scanner::types::ScanImage>> cases = {
      {"16-bit colour", scan_image(develop_test::negative_scan(600, 400))},
      {"8-bit grey", grey8()},
  };
  for (const auto& [name, image] : cases) {
    SCOPED_TRACE(name);
    test_support::TempDir dir;
    // Two rolls rather than two frames of one roll, so both pictures are frame 1 and the relative
    // paths in the sidecars can be equal.
    const Roll scanned = open_roll(dir.path() / "scanned");
    const Roll stored = open_roll(dir.path() / "stored");
    auto a = add_scanned_frame(scanned, image, scanner_source());
    ASSERT_TRUE(a) << a.error();
    // Writes the scan file directly, so the develop below has to decode it from disk, while the
    // other roll works from the samples in memory.
    ASSERT_TRUE(film_scanner::tiff_out::write_to(image, stored.new_original(1, "tif")));
    auto b = develop_frame(stored, 1, Source{scanner_source()});
    ASSERT_TRUE(b) << b.error();
    // Compared byte for byte, beginning with the scan files: if those differed, differences in the
    // photos would say nothing about the two ways of developing.
    EXPECT_EQ(read_text(scanned.original_scan(1)), read_text(stored.original_scan(1)));
    EXPECT_EQ(read_text(scanned.photo_tiff(1)), read_text(stored.photo_tiff(1)));
    EXPECT_EQ(read_text(scanned.photo_jpeg(1)), read_text(stored.photo_jpeg(1)));
    EXPECT_EQ(a->preview_jpeg, b->preview_jpeg);
    const J sa = J::parse(read_text(scanned.sidecar(1)));
    const J sb = J::parse(read_text(stored.sidecar(1)));
    // Only these two parts are compared, as the creation time and the conversion time belong to
    // each run.
    EXPECT_EQ(sa["conversion"], sb["conversion"]);
    EXPECT_EQ(sa["original_scan"], sb["original_scan"]);
  }
}

// The photos wait for the original scan: a scan that cannot be stored is
// the answer, and leaves neither photos, a sidecar nor a temporary.
TEST(ScanFrames, AScanThatCannotBeStoredLeavesNothing) {
  test_support::TempDir dir;
  const Roll roll = open_roll(dir.path() / "roll");
  // A non-zero return is the errno with which the step fails. Only the link to the scan's final
  // name fails, so the earlier steps of storing it succeed and there is something to clean up.
  app_lib::util::set_fault_hook([&](app_lib::util::Step s, const fs::path& p) {
    return s == app_lib::util::Step::link && p == roll.new_original(1, "tif") ? ENOSPC : 0;
  });
  auto r = add_scanned_frame(roll, scan_image(roll_test::small_negative()), scanner_source());
  // Cleared before the first assertion that can leave the test, because the hook refers to locals
  // and would otherwise outlive them.
  app_lib::util::set_fault_hook(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), roll.new_original(1, "tif").string() + ": No space left on device (os error 28)");
  EXPECT_TRUE(tree(roll.originals_dir()).empty());
  EXPECT_TRUE(tree(roll.photos_dir()).empty());
  EXPECT_FALSE(fs::exists(roll.sidecar(1)));
}

TEST(ImportScan, ExtensionsFromNameAndSignature) {
  test_support::TempDir dir;
  const Roll roll = open_roll(dir.path() / "roll");
  auto a = import_scan(roll, write_jpeg_file(dir.path() / "photo.JPEG"));
  ASSERT_TRUE(a) << a.error();
  // The extension is put in lower case but not otherwise changed: "JPEG" gives "jpeg" and not
  // "jpg".
  EXPECT_EQ(a->original_scan, roll.new_original(1, "jpeg"));
  // PNG bytes under a TIFF name keep the PNG extension.
  ASSERT_TRUE(app_lib::encode::write_png(develop_test::slide_scan(120, 90), dir.path() / "x.tif", 16));
  auto b = import_scan(roll, dir.path() / "x.tif");
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->original_scan, roll.new_original(2, "png"));
  const J sc = J::parse(read_text(roll.sidecar(2)));
  EXPECT_EQ(sc["source"]["kind"], "imported");
  EXPECT_EQ(sc["source"]["from"], (dir.path() / "x.tif").string());
  // The import stores the bytes as they are; only the name under which they are kept changes.
  EXPECT_EQ(read_text(roll.new_original(2, "png")), read_text(dir.path() / "x.tif"));

  // An unreadable file gets "tif", fails to develop and leaves nothing.
  write_file(dir.path() / "x.bmp", "BM not an image at all");
  // Taken after two successful imports, so the comparison also shows that a failed one leaves the
  // frames before it alone.
  const auto before = tree(roll.root());
  auto c = import_scan(roll, dir.path() / "x.bmp");
  ASSERT_FALSE(c);
  EXPECT_EQ(tree(roll.root()), before);
  auto missing = import_scan(roll, dir.path() / "gone.jpg");
  EXPECT_EQ(missing.error(), (dir.path() / "gone.jpg").string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(tree(roll.root()), before);
}

TEST(ImportScan, HeicPhotosAreDecodedInProcess) {
  test_support::TempDir dir;
  const Roll roll = open_roll(dir.path() / "roll");
  // The extension is in upper case, as phones write it, so the import has to recognise HEIC
  // whatever the case.
  const fs::path heic = dir.path() / "IMG_0001.HEIC";
  if (!write_heic(heic, 128, 96)) {
    GTEST_SKIP() << "libheif has no HEVC encoder here";
  }
  auto r = import_scan(roll, heic);
  ASSERT_TRUE(r) << r.error();
  // The frame's scan is a TIFF, although the import itself is a HEIC file.
  EXPECT_EQ(r->original_scan, roll.new_original(1, "tif"));
  // The stored scan is the decoded picture, read back by libtiff.
  TIFFSetWarningHandler(nullptr);
  TIFF* t = TIFFOpen(r->original_scan.c_str(), "r");
  ASSERT_NE(t, nullptr);
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  std::uint16_t spp = 0;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFClose(t);
  EXPECT_EQ(w, 128U);
  EXPECT_EQ(h, 96U);
  EXPECT_EQ(spp, 3);
  // The decoded picture passes through a temporary in this folder, and nothing but the final scan
  // may remain of it.
  EXPECT_EQ(tree(roll.originals_dir()), (std::set<std::string>{"frame-001-scan.tif"}));

  write_file(dir.path() / "broken.heic", "not a heif file");
  const auto before = tree(roll.root());
  EXPECT_EQ(import_scan(roll, dir.path() / "broken.heic").error(),
            "Couldn't read the iPhone photo (HEIC). Try exporting it as JPEG.");
  // A missing file is told apart from an unreadable one: it is named by its path, without the
  // advice to export the photo again.
  EXPECT_EQ(import_scan(roll, dir.path() / "none.heic").error(),
            (dir.path() / "none.heic").string() + ": file not found");
  EXPECT_EQ(tree(roll.root()), before);
}

TEST(RecoverFrames, DevelopsUnfinishedFramesThatNoOneProduces) {
  test_support::TempDir dir;
  const Roll roll = open_roll(dir.path() / "roll");
  put_scan(roll, 1, roll_test::small_negative());
  put_scan(roll, 2, roll_test::small_negative());
  // Photos without a sidecar are what a crash leaves. A plain develop refuses to overwrite
  // existing photos, so recovery has to get past them by itself.
  write_file(roll.photo_jpeg(1), "stale photo of a crashed develop");
  write_file(roll.photo_tiff(1), "stale");
  write_file(roll.new_original(3, "tif"), "not a tiff");
  std::vector<std::pair<std::uint32_t, std::string>> failed;
  {
    // While this claim lives, frame 2 counts as being produced elsewhere. Recovery passes over it
    // without listing it as failed; the end of the block gives the frame back.
    auto busy = Busy::claim(roll.root(), 2);
    failed = recover_frames(roll);
    EXPECT_FALSE(fs::exists(roll.sidecar(2)));
  }
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_EQ(failed[0].first, 3U);
  const J sc = J::parse(read_text(roll.sidecar(1)));
  EXPECT_EQ(sc["source"], J::parse(R"({"kind": "recovered"})"));
  // The stale text is only 32 bytes long, so a larger file shows that the photo was replaced.
  EXPECT_TRUE(fs::file_size(roll.photo_jpeg(1)) > 100U);
  // Frame 3's scan is refused by the decoder, which nothing but another scan
  // can change: it is noted and not tried again.
  const fs::path note = roll.sidecar_dir() / ".frame-003.failed.json";
  const J noted = J::parse(read_text(note));
  EXPECT_EQ(noted["scan"], "Original Scans/frame-003-scan.tif");
  // The length of "not a tiff". The note describes the scan it was made for, so a different scan
  // can be recognised later.
  EXPECT_EQ(noted["size"], 10);
  EXPECT_EQ(noted["error"], failed[0].second);
  EXPECT_TRUE(failed[0].second.starts_with("tiff error: ")) << failed[0].second;
  // Frame 3 is neither tried nor reported again, while frame 2, now free, is developed in this
  // same pass.
  EXPECT_TRUE(recover_frames(roll).empty());
  EXPECT_TRUE(fs::exists(roll.sidecar(2)));
  // The failed scan still holds number 3, so the next frame is 4 and the frame stays in the list
  // of unfinished ones.
  EXPECT_EQ(roll.next_frame().value(), 4U);
  EXPECT_EQ(unfinished_frames(roll).value(), (std::vector<std::uint32_t>{3}));

  // Another scan under the same name is tried; once it develops the note goes.
  fs::remove(roll.new_original(3, "tif"));
  put_scan(roll, 3, roll_test::small_negative());
  EXPECT_TRUE(recover_frames(roll).empty());
  EXPECT_TRUE(fs::exists(roll.sidecar(3)));
  EXPECT_FALSE(fs::exists(note));
}

// A failure that may pass (here a full photo folder's place taken by a
// file) is tried again at the next recovery, and leaves no note.
TEST(RecoverFrames, RetriesFailuresThatMayPass) {
  test_support::TempDir dir;
  const Roll roll = open_roll(dir.path() / "roll");
  put_scan(roll, 1, roll_test::small_negative());
  fs::remove_all(roll.photos_dir());
  write_file(roll.photos_dir(), "a file where the folder belongs");
  // The second round is the real check: had the first failure been remembered in any way, this
  // pass would report nothing.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto failed = recover_frames(roll);
    ASSERT_EQ(failed.size(), 1U) << attempt;
    EXPECT_FALSE(fs::exists(roll.sidecar_dir() / ".frame-001.failed.json"));
  }
  // The file has to go first, since a directory cannot be created under a name already in use.
  fs::remove(roll.photos_dir());
  fs::create_directories(roll.photos_dir());
  EXPECT_TRUE(recover_frames(roll).empty());
  EXPECT_TRUE(fs::exists(roll.sidecar(1)));
}

TEST(Producers, ParallelProducersNeverShareANumberOrEachOthersFiles) {
  test_support::TempDir dir;
  const Roll roll = open_roll(dir.path() / "roll");
  const auto image = scan_image(develop_test::negative_scan(120, 80));
  write_file(dir.path() / "bad.bmp", "not an image");
  std::vector<std::uint32_t> frames;
  // Guards only the list of frame numbers. It is not held during the develop, so the producers do
  // overlap.
  std::mutex m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 3; ++k) {
        // Two threads store three scans each. The other two import a bad file three times each, so
        // failing producers clean up while the others write.
        if (t < 2) {
          auto r = add_scanned_frame(roll, image, scanner_source());
          ASSERT_TRUE(r) << r.error();
          std::lock_guard lock(m);
          frames.push_back(r->frame);
        } else {
          EXPECT_FALSE(import_scan(roll, dir.path() / "bad.bmp"));
        }
      }
    });
  }
  for (auto& th : threads) {
    // All threads have to end before the list is read without the lock.
    th.join();
  }
  // Threads finish in any order, and unique finds only neighbouring duplicates, so the list is
  // sorted first.
  std::ranges::sort(frames);
  ASSERT_EQ(frames.size(), 6U);
  // unique returns the tail left over after removing repeats; a tail that starts at the end means
  // there were none.
  EXPECT_EQ(std::ranges::unique(frames).begin(), frames.end());
  for (const std::uint32_t f : frames) {
    // The scan, the two photos and the sidecar. Fewer would mean that the clean-up of a failed
    // import took a file of another producer.
    EXPECT_EQ(frame_files(roll, f).size(), 4U) << f;
  }
  // Only the successful frames remain. The numbers need not run from 1 to 6, as a failing import
  // may hold one for a while.
  EXPECT_EQ(roll_frames(roll).value(), frames);
  EXPECT_TRUE(unfinished_frames(roll).value().empty());
}

TEST(DiskFull, DevelopLeavesNothingPartialAndRecovers) {
  test_support::TempDir dir;
  const test_support::SmallDisk disk(dir.path() / "small", "4m");
  if (!disk.mounted()) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  const fs::path& mnt = disk.path();
  const Roll roll = open_roll(mnt / "roll");
  put_scan(roll, 1, roll_test::small_negative());
  // Leave about 16 KiB: less than the photo TIFF needs.
  struct statvfs vfs{};
  ASSERT_EQ(::statvfs(mnt.c_str(), &vfs), 0);
  // f_bavail counts blocks of f_frsize bytes, so the product is the space in bytes open to
  // ordinary users.
  const std::size_t free_bytes = static_cast<std::size_t>(vfs.f_bavail) * vfs.f_frsize;
  // Also keeps the unsigned subtraction below from wrapping. With 3 MiB free, the filler takes
  // 3145728 - 16384 = 3129344 bytes.
  ASSERT_GT(free_bytes, std::size_t{64} << 10);
  write_file(mnt / "filler", std::string(free_bytes - (16 << 10), 'f'));
  auto r = develop_frame(roll, 1, Source{RecoveredSource{}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), roll.photo_tiff(1).string() + ": No space left on device (os error 28)");
  // The half-written TIFF is removed although the disk is full, and the JPEG and the sidecar are
  // never left behind.
  EXPECT_TRUE(tree(roll.photos_dir()).empty());
  EXPECT_TRUE(tree(roll.sidecar_dir()).empty());
  // The scan was stored before the failure, so the frame is kept as unfinished, and recovery can
  // complete it once the filler is gone.
  EXPECT_EQ(unfinished_frames(roll).value(), (std::vector<std::uint32_t>{1}));
  fs::remove(mnt / "filler");
  EXPECT_TRUE(recover_frames(roll).empty());
  EXPECT_EQ(frame_files(roll, 1).size(), 4U);
}

TEST(EditFrame, KeepsHistoryAndReplacesFiles) {
  test_support::TempDir dir;
  const Roll roll = open_roll(dir.path() / "roll");
  put_scan(roll, 1, roll_test::small_negative());
  auto first = develop_frame(roll, 1, Source{RecoveredSource{}});
  ASSERT_TRUE(first);
  const std::string created = J::parse(read_text(roll.sidecar(1)))["created"];
  FrameEdits e;
  // Five quarter turns equal one, and the sidecar further down holds the reduced value 1. The
  // first develop had no turn, so the new width is the old height.
  e.rot90 = 5;
  e.light = 50;
  auto r = edit_frame(roll, 1, e);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->width, first->height);
  const J sc = J::parse(read_text(roll.sidecar(1)));
  // An edit rewrites the sidecar but carries over the creation time and the source, and adds
  // "edited".
  EXPECT_EQ(sc["created"], created);
  EXPECT_TRUE(sc.contains("edited"));
  EXPECT_EQ(sc["source"]["kind"], "recovered");
  EXPECT_EQ(sc["edits"]["rot90"], 1);
  EXPECT_EQ(frame_edits(roll, 1).light, 50);
  // The photos are replaced under their old names, with no temporary left beside them.
  EXPECT_TRUE(tree(roll.photos_dir()) == (std::set<std::string>{"frame-001.jpg", "frame-001.tif"}));

  // Without "created" the edit takes the current time.
  J stripped = sc;
  stripped.erase("created");
  fs::remove(roll.sidecar(1));
  write_file(roll.sidecar(1), stripped.dump(2));
  ASSERT_TRUE(edit_frame(roll, 1, e));
  EXPECT_EQ(J::parse(read_text(roll.sidecar(1)))["created"].get<std::string>().size(), 20U);

  // Errors leave every file as it was.
  const std::string jpeg = read_text(roll.photo_jpeg(1));
  // Moved out of the roll so that the edit fails at the scan; the JPEG is then compared with the
  // copy read just before.
  fs::rename(roll.new_original(1, "tif"), dir.path() / "away.tif");
  EXPECT_EQ(edit_frame(roll, 1, e).error(),
            roll.new_original(1, "tif").string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(read_text(roll.photo_jpeg(1)), jpeg);
  fs::remove(roll.sidecar(1));
  write_file(roll.sidecar(1), R"({"source": {"kind": "elsewhere"}})");
  // Only the beginning is compared, as the rest describes the parse failure. The scan is still
  // away here, so this message also shows that the source is read from the sidecar before the scan
  // is opened.
  EXPECT_EQ(edit_frame(roll, 1, e).error().rfind(roll.sidecar(1).string() + ": unreadable source: ", 0), 0U);
  EXPECT_EQ(edit_frame(roll, 2, e).error(), roll.sidecar(2).string() + ": No such file or directory (os error 2)");
}

TEST(AdoptPhotos, MarksTheSidecarAdvanced) {
  test_support::TempDir dir;
  const Roll roll = open_roll(dir.path() / "roll");
  put_scan(roll, 1, roll_test::small_negative());
  ASSERT_TRUE(develop_frame(roll, 1, Source{RecoveredSource{}}));
  const J before = J::parse(read_text(roll.sidecar(1)));
  // Photos finished elsewhere: a real JPEG and TIFF, told apart per round.
  const auto finished = [&](const char* id) {
    write_jpeg_file(dir.path() / "fine.jpg");
    write_file(dir.path() / "fine.jpg", read_text(dir.path() / "fine.jpg") + id);  // bytes after the end are ignored
    EXPECT_TRUE(develop_test::write_tiff16(dir.path() / "fine.tif", roll_test::small_negative()));
  };
  // The second round adopts over a frame that is already advanced: its photos and library id have
  // to replace those of the first.
  for (const char* id : {"lib-1", "lib-2"}) {
    finished(id);
    ASSERT_TRUE(adopt_photos(roll, 1, dir.path() / "fine.jpg", dir.path() / "fine.tif", id));
  }
  EXPECT_TRUE(read_text(roll.photo_jpeg(1)).ends_with("lib-2"));
  const J after = J::parse(read_text(roll.sidecar(1)));
  EXPECT_EQ(after.begin().key(), "advanced");
  EXPECT_EQ(after["advanced"]["library_id"], "lib-2");
  EXPECT_EQ(after["advanced"].begin().key(), "edited");
  for (const char* key : {"conversion", "source", "photos", "original_scan"}) {
    // Parsed again as plain JSON, which sorts its keys. Ordered JSON would also demand the same
    // key order, and only the contents matter here.
    EXPECT_EQ(nlohmann::json::parse(after[key].dump()), nlohmann::json::parse(before[key].dump())) << key;
  }
  EXPECT_TRUE(frame_is_advanced(roll, 1));

  // A sidecar that is JSON but not an object: its members count as missing.
  fs::remove(roll.sidecar(1));
  // An array parses as JSON but has no members to carry over, so the adopt writes its own entry
  // into a new object.
  write_file(roll.sidecar(1), "[1, 2]");
  finished("lib-3");
  ASSERT_TRUE(adopt_photos(roll, 1, dir.path() / "fine.jpg", dir.path() / "fine.tif", "lib-3"));
  EXPECT_EQ(J::parse(read_text(roll.sidecar(1)))["advanced"]["library_id"], "lib-3");

  // Neither source exists, yet the error names the sidecar, so the sidecar is looked at before the
  // photos.
  EXPECT_EQ(adopt_photos(roll, 2, "a", "b", "x").error(), roll.sidecar(2).string() + ": unreadable");
}

// An adopt refused for either source changes nothing: the frame's photos,
// its sidecar and both sources stay as they were.
TEST(AdoptPhotos, RefusedSourcesChangeNothing) {
  test_support::TempDir dir;
  const Roll roll = open_roll(dir.path() / "roll");
  put_scan(roll, 1, roll_test::small_negative());
  ASSERT_TRUE(develop_frame(roll, 1, Source{RecoveredSource{}}));
  const fs::path good_jpeg = write_jpeg_file(dir.path() / "good.jpg");
  const fs::path good_tiff = dir.path() / "good.tif";
  ASSERT_TRUE(develop_test::write_tiff16(good_tiff, roll_test::small_negative()));
  const fs::path text = dir.path() / "notes.txt";
  write_file(text, "not a picture at all");
  const fs::path empty = dir.path() / "empty.jpg";
  write_file(empty, "");
  const fs::path cut = dir.path() / "cut.tif";
  // The first 300 bytes open like a TIFF, but the rest of the file is missing, unlike the text
  // file, which fails at its signature.
  write_file(cut, read_text(good_tiff).substr(0, 300));
  const fs::path folder = dir.path() / "folder.jpg";
  fs::create_directories(folder);
  struct Case {
    const char* name;
    fs::path jpeg;
    fs::path tiff;
    // Only the start is fixed, because the end of the message may come from the library that
    // refused the file.
    std::string error;  // its beginning
  };
  // Each case pairs one bad source with one good one, so the error has to name the bad one, and
  // the good one must not be adopted on its own.
  const Case cases[] = {
      {"text as the JPEG", text, good_tiff, text.string() + ": Not a JPEG file"},
      {"empty JPEG", empty, good_tiff, empty.string() + ": "},
      {"text as the TIFF", good_jpeg, text, text.string() + ": tiff error: "},
      {"TIFF cut short", good_jpeg, cut, cut.string() + ": tiff error: "},
      {"a folder as the JPEG", folder, good_tiff, "not a regular file: " + folder.string()},
      {"missing TIFF", good_jpeg, dir.path() / "gone.tif",
       (dir.path() / "gone.tif").string() + ": io error: No such file or directory"},
  };
  // Reads whole files for a comparison before and after. A folder or a missing file gives a fixed
  // text instead, so the bad sources can be listed like the others.
  const auto contents = [](std::initializer_list<fs::path> files) {
    std::vector<std::string> out;
    for (const fs::path& f : files) {
      out.push_back(fs::is_regular_file(f) ? read_text(f) : "(no file)");
    }
    return out;
  };
  // All cases run against the same frame, which each refusal has to leave fit for the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = contents({roll.photo_jpeg(1), roll.photo_tiff(1), roll.sidecar(1), c.jpeg, c.tiff});
    const auto adopted = adopt_photos(roll, 1, c.jpeg, c.tiff, "lib-9");
    ASSERT_FALSE(adopted);
    EXPECT_TRUE(adopted.error().starts_with(c.error)) << adopted.error();
    EXPECT_EQ(contents({roll.photo_jpeg(1), roll.photo_tiff(1), roll.sidecar(1), c.jpeg, c.tiff}), before);
  }
  // After six refusals the sidecar still carries no mark of an adopted photo.
  EXPECT_FALSE(frame_is_advanced(roll, 1));
}

}  // namespace
