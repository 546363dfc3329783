// A frame scanned from Debian's saned with the SANE test backend, through the
// scanner library, stored and developed into the roll.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "film_scanner/scanner.hpp"
#include "roll/produce.hpp"
#include "roll_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace app_lib::roll;
using roll_test::open_roll;
using roll_test::read_text;

// The stream is a temporary that closes at the end of the statement, so the text is on disk before
// the next step uses the file.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Debian's saned and its test backend set to a small colour picture.
fs::path make_helper_root(const fs::path& root) {
  fs::create_directories(root / "bin");
  fs::create_directories(root / "lib");
  fs::create_directories(root / "sane.d");
#ifdef VANTREL_SANE_PRELOAD
  // The wrapper sets the preload for the daemon alone, not for the test process. `exec` replaces
  // the shell, so the daemon keeps the process id that was started, and `"$@"` hands on its
  // arguments unchanged.
  write(root / "bin" / "saned",
        std::string("#!/bin/bash\nexport 'LD_PRELOAD=") + VANTREL_SANE_PRELOAD + "'\nexec /usr/sbin/saned \"$@\"\n");
  ::chmod((root / "bin" / "saned").c_str(), 0755);
#else
  fs::create_symlink("/usr/sbin/saned", root / "bin" / "saned");
#endif
  // The library folder depends on the architecture. The first one found is linked and the loop
  // stops, because a second link under the same name would throw.
  for (const char* dir : {"/usr/lib/x86_64-linux-gnu/sane", "/usr/lib/aarch64-linux-gnu/sane"}) {
    if (fs::exists(dir)) {
      fs::create_symlink(dir, root / "lib" / "sane");
      break;
    }
  }
  // Only the test backend is named, so a real scanner attached to the machine can't turn up in the
  // device list.
  write(root / "sane.d" / "dll.conf", "test\n");
  write(root / "sane.d" / "saned.conf", "127.0.0.1\n");
  // The area is 20 by 15 mm, about 236 by 177 pixels at 300 dpi, which keeps the picture small
  // even at 16 bits a channel.
  write(root / "sane.d" / "test.conf",
        "number_of_devices 1\nmode Color\ndepth 16\nresolution_min 1.0\nresolution_max 1200.0\n"
        "resolution_quant 1.0\nresolution 300.0\ntest-picture \"Color pattern\"\nread-delay false\n"
        "geometry_min 0.0\ngeometry_max 200.0\ngeometry_quant 1.0\ntl_x 0.0\ntl_y 0.0\nbr_x 20.0\nbr_y 15.0\n");
  return root;
}

TEST(ScanFrame, FromTheTestBackendIntoTheRoll) {
  if (!fs::exists("/usr/sbin/saned")) {
    GTEST_SKIP() << "no saned";
  }
  // Declared first so that it is destroyed last, after the device and the scanner that work in its
  // folders.
  test_support::TempDir dir;
  auto scanner = film_scanner::scanner::Scanner::start(make_helper_root(dir.path() / "helper"),
                                                       dir.path() / "state");
  ASSERT_TRUE(scanner) << scanner.error().to_string();
  auto devices = scanner->devices();
  ASSERT_TRUE(devices && !devices->empty());
  auto device = scanner->open((*devices)[0].name);
  ASSERT_TRUE(device) << device.error().to_string();
  const Roll roll = open_roll(dir.path() / "roll");
  std::vector<float> progress;
  // The 300 and the 16 come back below as the sidecar's `dpi` and `bit_depth`.
  film_scanner::types::ScanSettings settings{std::nullopt, 300, 16, false};
  auto r = scan_frame(roll, *device, (*devices)[0], settings, film_scanner::types::CancelToken(),
                      [&](float f) { progress.push_back(f); });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->frame, 1U);
  // This has to stop the test when it fails, since `back()` on an empty vector is undefined.
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 1.0F);
  const auto sidecar = nlohmann::json::parse(read_text(roll.sidecar(1)));
  EXPECT_EQ(sidecar["source"]["kind"], "scanner");
  EXPECT_EQ(sidecar["source"]["device"], "test:0");
  EXPECT_EQ(sidecar["source"]["vendor"], "Noname");
  EXPECT_EQ(sidecar["source"]["dpi"], 300);
  EXPECT_EQ(sidecar["source"]["mode"], "Color");
  EXPECT_EQ(sidecar["source"]["bit_depth"], 16);
  EXPECT_EQ(frame_files(roll, 1).size(), 4U);
  // Of the frame's four files, the scan is the only one in the originals folder.
  EXPECT_EQ(roll_test::tree(roll.originals_dir()), (std::set<std::string>{"frame-001-scan.tif"}));

  // A cancelled scan stores nothing.
  film_scanner::types::CancelToken cancelled;
  // The token is cancelled before the call, so the scan can't finish first. The roll must then
  // still list frame 1 alone.
  cancelled.cancel();
  EXPECT_FALSE(scan_frame(roll, *device, (*devices)[0], settings, cancelled, [](float) {}));
  EXPECT_EQ(roll_frames(roll).value(), (std::vector<std::uint32_t>{1}));
}

}  // namespace
