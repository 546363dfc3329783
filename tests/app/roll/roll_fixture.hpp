#pragma once
// Roll folders in a temporary folder, synthetic scans written into them, and
// small file helpers for the roll tests.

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

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void spit(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

/// Every entry below `dir`, as paths relative to it, sorted.
inline std::set<std::string> tree(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    out.insert(fs::relative(it->path(), dir).string());
  }
  return out;
}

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

/// Every tag exiftool reads from a file, as "Group:Name" -> value (-n).
inline std::map<std::string, std::string> exiftool_tags(const fs::path& file) {
  std::map<std::string, std::string> tags;
  const std::string cmd = "exiftool -args -G1 -n -a '" + file.string() + "' 2>/dev/null";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    return tags;
  }
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) {
    out.append(buf, n);
  }
  ::pclose(p);
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t end = out.find('\n', pos);
    if (end == std::string::npos) {
      end = out.size();
    }
    const std::string line = out.substr(pos, end - pos);
    pos = end + 1;
    const auto eq = line.find('=');
    if (line.size() > 1 && line[0] == '-' && eq != std::string::npos) {
      tags.emplace(line.substr(1, eq - 1), line.substr(eq + 1));
    }
  }
  return tags;
}

/// A small colour negative with an infrared plane.
inline develop_test::Image small_negative() { return develop_test::negative_scan(240, 160); }

}  // namespace roll_test
