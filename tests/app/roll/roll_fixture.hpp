#pragma once
// Roll folders in a temporary folder and synthetic scans written into them,
// for the roll tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cstdio>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "develop/scans.hpp"
#include "roll/roll.hpp"
#include "support/temp_dir.hpp"

namespace roll_test {

namespace fs = std::filesystem;
using app_lib::roll::Roll;

// The shared file helpers, under the names the roll tests use.
using test_support::exiftool_tags;
using test_support::read_text;
using test_support::tree;
using test_support::write_file;

inline Roll open_roll(const fs::path& root) {
  auto r = Roll::open_or_create(root);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return std::move(*r);
}

/// Writes a synthetic scan as the original scan of `frame`.
inline fs::path put_scan(const Roll& roll, std::uint32_t frame, const develop_test::Image& img) {
  const fs::path p = roll.new_original(frame, "tif");
  EXPECT_TRUE(develop_test::write_tiff16(p, img));
  return p;
}

/// A small colour negative with an infrared plane.
inline develop_test::Image small_negative() { return develop_test::negative_scan(240, 160); }

}  // namespace roll_test
