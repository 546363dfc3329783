// The check of a model file against its trusted digest: the size comes
// first, a missing digest reads nothing, and a digest once computed holds
// for the file's inode, size and modification time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "models/autodust_assets.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace assets = app_lib::models::assets;

// SHA-256 of "abc" and of "abd".
constexpr const char* ABC = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* ABD = "a52d159f262b2c6ddb724a61840befc36eb30c88877a4030b65cbe86298449c9";

void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

struct timespec mtime_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mtim;
}

void set_mtime(const fs::path& p, struct timespec t) {
  const struct timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(ModelAssets, ChecksFollowSizeDigestAndTheFileItself) {
  test_support::TempDir dir;
  const fs::path model = dir.path() / "model.onnx";
  write_text(model, "abc");
  ASSERT_EQ(assets::sha256_hex({reinterpret_cast<const std::uint8_t*>("abd"), 3}), ABD);
  struct Case {
    const char* what;
    const char* digest;
    std::uint64_t bytes;
    bool ok;
  };
  const Case cases[] = {
      {"no digest configured", "", 0, false},
      {"the digest, size not known", ABC, 0, true},
      {"the digest and its size", ABC, 3, true},
      {"the digest of a file of another size", ABC, 4, false},
      {"another digest", ABD, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(assets::file_ok(model, c.digest, c.bytes), c.ok);
  }
  EXPECT_FALSE(assets::file_ok(dir.path() / "missing.onnx", ABC));
  EXPECT_FALSE(assets::file_ok(dir.path(), ABC));  // a folder

  // Rewritten in place with its size and modification time kept, the file
  // is not read again: the digest it had is remembered.
  const struct timespec was = mtime_of(model);
  write_text(model, "abd");
  set_mtime(model, was);
  EXPECT_TRUE(assets::file_ok(model, ABC, 3));
  // Another modification time: read again.
  set_mtime(model, {was.tv_sec + 5, was.tv_nsec});
  EXPECT_FALSE(assets::file_ok(model, ABC, 3));
  EXPECT_TRUE(assets::file_ok(model, ABD, 3));
  // Another file put in its place (another inode), same size and time.
  const fs::path other = dir.path() / "other.onnx";
  write_text(other, "abc");
  set_mtime(other, {was.tv_sec + 5, was.tv_nsec});
  fs::rename(other, model);
  EXPECT_TRUE(assets::file_ok(model, ABC, 3));
}

}  // namespace
