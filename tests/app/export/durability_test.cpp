// A failed or interrupted export never damages the file it replaces: the
// disk filling up during the write, and the process killed in the middle of
// one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <atomic>
#include <regex>
#include <thread>

#include "util/durable.hpp"
#include "export_fixture.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

namespace {

using export_test::ExportApp;
using export_test::J;
namespace fs = std::filesystem;

std::vector<fs::path> temporaries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().ends_with(".tmp")) {
      out.push_back(e.path());
    }
  }
  return out;
}

// A small file system that fills up: a tmpfs where the test may mount one,
// else a file-size limit on this process (writes past it fail as well).
class FullDisk {
 public:
  explicit FullDisk(const fs::path& dir) : m_dir(dir) {
    fs::create_directories(dir);
    m_mounted = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") == 0;
  }
  ~FullDisk() {
    limit(false);
    if (m_mounted) {
      ::umount2(m_dir.c_str(), MNT_DETACH);
    }
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  // Without a mount, file writes beyond 64 KiB fail while the limit is on.
  void limit(bool on) {
    if (m_mounted) {
      return;
    }
    static rlimit saved{};
    if (on) {
      ::signal(SIGXFSZ, SIG_IGN);
      ::getrlimit(RLIMIT_FSIZE, &saved);
      rlimit small = saved;
      small.rlim_cur = 64 * 1024;
      ::setrlimit(RLIMIT_FSIZE, &small);
    } else if (saved.rlim_max != 0) {
      ::setrlimit(RLIMIT_FSIZE, &saved);
    }
  }
  [[nodiscard]] bool mounted() const { return m_mounted; }

 private:
  fs::path m_dir;
  bool m_mounted = false;
};

TEST(ExportDurability, AFullDiskLeavesThePreviousFileIntact) {
  const test_support::TempDir home;
  ExportApp app(home.path());
  // Large enough for a JPEG coded in strips, each written as it is coded.
  const std::string id = app.developed("neg.tif", develop_test::negative_scan(1280, 900));
  FullDisk disk(home.path() / "small");
  for (const std::string kind : {"tiff", "jpeg"}) {
    SCOPED_TRACE(kind);
    const fs::path target = home.path() / "small" / (kind == "tiff" ? "photo.tif" : "photo.jpg");
    const std::string earlier = "the photo exported yesterday";
    test_support::write_file(target, std::string_view(earlier));

    disk.limit(true);
    const auto a = app.call("export_image", export_test::export_args(id, target, J{{"kind", kind}}));
    disk.limit(false);
    ASSERT_FALSE(a.ok());
    EXPECT_TRUE(a.text == kind + " write: No space left on device (os error 28)" ||
                a.text == kind + " write: File too large (os error 27)")
        << a.text << (disk.mounted() ? " (tmpfs)" : " (file-size limit)");
    EXPECT_EQ(develop_test::read_text(target), earlier);
    EXPECT_TRUE(temporaries(target.parent_path()).empty());
  }
}

TEST(ExportDurability, AKilledExportLeavesThePreviousFileIntact) {
  const test_support::TempDir home;
  const fs::path scan = home.path() / "big.tif";
  ASSERT_TRUE(develop_test::write_tiff16(scan, develop_test::negative_scan(3000, 2000)));
  test_support::ChildProcess proc({test_support::vantrel_executable(), "--serve"},
                                  {"XDG_DATA_HOME=" + (home.path() / "data").string(),
                                   "XDG_CACHE_HOME=" + (home.path() / "cache").string(),
                                   "HOME=" + home.path().string()});
  const auto line = proc.read_line(std::chrono::seconds(20));
  ASSERT_TRUE(line);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(*line, m, std::regex(R"(serving http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{32}))")));
  const auto port = static_cast<std::uint16_t>(std::stoi(m[1].str()));
  const std::string token = m[2].str();
  auto cmd = [&](test_support::HttpClient& http, const std::string& name, const J& args) {
    return http.request("POST", "/__cmd/" + name, args.dump(),
                        {"x-vantrel-token: " + token, "Content-Type: application/json"});
  };
  test_support::HttpClient http(port);
  const auto imported = cmd(http, "import_image", {{"path", scan.string()}});
  ASSERT_TRUE(imported && imported->status == 200);
  const std::string id = J::parse(imported->body)["id"];
  const auto developed = cmd(http, "develop_image", {{"id", id}});
  ASSERT_TRUE(developed && developed->status == 200) << (developed ? developed->body : "");

  const fs::path out = home.path() / "out";
  fs::create_directory(out);
  const fs::path target = out / "photo.tif";
  const auto first = cmd(http, "export_image", export_test::export_args(id, target, J{{"kind", "tiff"}}));
  ASSERT_TRUE(first && first->status == 200) << (first ? first->body : "");
  const auto earlier = test_support::read_file(target);
  ASSERT_FALSE(earlier.empty());

  // Watch for the temporary of the second export and kill the process the
  // moment it appears.
  const int ino = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(ino, 0);
  ASSERT_GE(::inotify_add_watch(ino, out.c_str(), IN_CREATE), 0);
  J args = export_test::export_args(id, target, J{{"kind", "tiff"}});
  args["params"]["exposure"] = 0.7;
  std::thread second([&] {
    test_support::HttpClient other(port);
    (void)cmd(other, "export_image", args);
  });
  bool killed = false;
  alignas(inotify_event) char buf[4096];
  while (!killed) {
    pollfd p{ino, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) {
      break;
    }
    const ssize_t n = ::read(ino, buf, sizeof buf);
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      if (ev->len > 0 && std::string(ev->name).ends_with(".tmp")) {
        ::kill(proc.pid(), SIGKILL);
        killed = true;
      }
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  ::close(ino);
  second.join();
  ASSERT_TRUE(killed) << "the second export never started its file";
  proc.stop();

  // The export died before its rename: the old file is there byte for byte,
  // and only a hidden temporary is left beside it.
  ASSERT_FALSE(temporaries(out).empty());
  EXPECT_EQ(test_support::read_file(target), earlier);
  EXPECT_TRUE(export_test::read_tiff(target));
}

TEST(ExportDurability, TargetsMustBeNewNamesOrRegularFiles) {
  const test_support::TempDir home;
  const std::string nul("a\0b", 3);
  const fs::path dangling = home.path() / "dangling.jpg";
  fs::create_symlink(home.path() / "nowhere" / "x.jpg", dangling);
  struct Case {
    fs::path path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {home.path(), "Is a directory (os error 21)"},
      {"/dev/null", "not a regular file"},
      {home.path() / nul, "file name contained an unexpected NUL byte"},
      {dangling, "not a regular file"},
  };
  const std::vector<std::uint8_t> bytes = {1, 2, 3};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    const auto r = app_lib::util::replace_file(c.path, bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_FALSE(fs::exists(home.path() / "a"));
  EXPECT_FALSE(fs::exists(home.path() / "nowhere"));
  ASSERT_TRUE(app_lib::util::replace_file(home.path() / "new.bin", bytes));
  EXPECT_EQ(test_support::read_file(home.path() / "new.bin"), bytes);
}

}  // namespace

namespace {

// A writable file in a folder that takes no new files can still be
// replaced: it is rewritten where it is. (Root may add to any folder, so
// the case only exists for other users.)
TEST(ExportDurability, AFileInAReadOnlyFolderIsRewrittenInPlace) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root may write into any folder";
  }
  const test_support::TempDir home;
  const fs::path dir = home.path() / "locked";
  fs::create_directory(dir);
  const fs::path target = dir / "photo.jpg";
  test_support::write_file(target, std::string_view("earlier"));
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  const std::vector<std::uint8_t> bytes = {4, 5, 6};
  ASSERT_TRUE(app_lib::util::replace_file(target, bytes));
  EXPECT_EQ(test_support::read_file(target), bytes);
  const auto refused = app_lib::util::replace_file(dir / "new.jpg", bytes);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Permission denied (os error 13)");
}

// The TIFF and the JPEG an export writes strip by strip take the same way:
// the file in a locked folder gets the bytes a free folder gets.
TEST(ExportDurability, AStreamedExportIntoAReadOnlyFolderRewritesItsFile) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root may write into any folder";
  }
  const test_support::TempDir home;
  ExportApp app(home.path());
  // Large enough for a JPEG coded in strips.
  const std::string id = app.developed("neg.tif", develop_test::negative_scan(1280, 900));
  const fs::path dir = home.path() / "locked";
  fs::create_directory(dir);
  for (const std::string ext : {"tif", "jpg"}) {
    SCOPED_TRACE(ext);
    const J format{{"kind", ext == "tif" ? "tiff" : "jpeg"}};
    const fs::path free_target = home.path() / ("free." + ext);
    ASSERT_TRUE(app.call("export_image", export_test::export_args(id, free_target, format)).ok());
    const fs::path target = dir / ("photo." + ext);
    test_support::write_file(target, std::string_view("earlier"));
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    const auto a = app.call("export_image", export_test::export_args(id, target, format));
    fs::permissions(dir, fs::perms::owner_all);
    ASSERT_TRUE(a.ok()) << a.text;
    EXPECT_EQ(test_support::read_file(target), test_support::read_file(free_target));
  }
}

}  // namespace
