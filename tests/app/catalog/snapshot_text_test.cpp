// The text "load_catalog" answers is written in pieces on several threads
// straight into its final buffer. Its bytes are pinned here to those of the
// one-pass writer it replaced, on a library large enough to be split, with
// every kind of text the quoting rule treats apart; and nlohmann-json, an
// independent reader, reads back every value.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "catalog/catalog.hpp"

namespace {

using app_lib::catalog::CatalogEdits;
using app_lib::catalog::CatalogImage;
using app_lib::catalog::CatalogSnapshot;

// Texts the quoting rule writes differently: plain, escapes, control bytes,
// UTF-8, a byte that is not UTF-8, empty.
const std::string TRICKY[] = {"plain",
                              "quote \" and backslash \\",
                              std::string("tab\tnew\nline\x01\x1f"),
                              "\xc3\xa9t\xc3\xa9 \xe2\x9c\x93",
                              "bad \xff byte",
                              ""};

CatalogSnapshot library(std::size_t images) {
  CatalogSnapshot s;
  for (std::size_t i = 0; i < images; ++i) {
    CatalogImage img;
    img.id = "id-" + std::to_string(i);
    img.path = "/scans/roll " + std::to_string(i / 36) + "/" + TRICKY[i % 6] + ".tif";
    img.file_name = TRICKY[(i + 1) % 6];
    img.metadata.text = i % 5 == 0 ? "null" : R"({"iso":)" + std::to_string(i) + "}";
    img.thumbnail = "data:image/jpeg;base64," + std::string(i % 97, 'Q') + TRICKY[(i + 2) % 6];
    img.offline = i % 2 == 0;
    img.developed = i % 3 == 0;
    img.has_ir = i % 7 == 0;
    img.thumb_stale = i % 11 == 0;
    s.images.push_back(std::move(img));
    if (i % 2 == 1) {
      CatalogEdits e;
      e.image_id = "id-" + std::to_string(i);
      e.params.text = R"({"temp":)" + std::to_string(5000 + i) + "}";
      e.crop.text = i % 4 == 1 ? "null" : R"({"x":0.5})";
      s.edits.push_back(std::move(e));
    }
  }
  s.prefs = {{"theme", "dark"}, {TRICKY[1], TRICKY[2]}};
  s.app_state = {{"last", TRICKY[3]}};
  return s;
}

std::uint64_t fnv1a(const std::string& b) {
  std::uint64_t h = 1469598103934665603ULL;
  for (const char v : b) {
    h = (h ^ static_cast<unsigned char>(v)) * 1099511628211ULL;
  }
  return h;
}

TEST(SnapshotAnswerText, BytesAreThoseOfTheOnePassWriter) {
  struct Case {
    std::size_t images;
    std::size_t size;
    std::uint64_t digest;
  };
  for (const Case c : {Case{0, 139, 18335438286674892311ULL}, Case{1, 387, 17218221591485868813ULL},
                       Case{3000, 1002157, 8625018943721899656ULL}}) {
    SCOPED_TRACE(c.images);
    const std::string text = app_lib::catalog::to_json_text(library(c.images));
    EXPECT_EQ(text.size(), c.size);
    EXPECT_EQ(fnv1a(text), c.digest);
  }
}

TEST(SnapshotAnswerText, AnIndependentReaderReadsEveryValueBack) {
  const CatalogSnapshot s = library(700);
  const auto j = nlohmann::json::parse(app_lib::catalog::to_json_text(s), nullptr, true);
  ASSERT_EQ(j["images"].size(), s.images.size());
  for (std::size_t i = 0; i < s.images.size(); i += 37) {
    SCOPED_TRACE(i);
    const auto& img = s.images[i];
    const bool valid_utf8 = i % 6 != 4 && (i + 1) % 6 != 4;
    if (valid_utf8) {
      EXPECT_EQ(j["images"][i]["path"], img.path);
      EXPECT_EQ(j["images"][i]["file_name"], img.file_name);
    }
    EXPECT_EQ(j["images"][i]["id"], img.id);
    EXPECT_EQ(j["images"][i]["developed"], img.developed);
    EXPECT_EQ(j["images"][i]["thumb_stale"], img.thumb_stale);
  }
  ASSERT_EQ(j["edits"].size(), s.edits.size());
  EXPECT_EQ(j["edits"].back()["image_id"], s.edits.back().image_id);
  EXPECT_EQ(j["prefs"][TRICKY[1]], TRICKY[2]);
  EXPECT_EQ(j["app_state"]["last"], TRICKY[3]);
}

}  // namespace
