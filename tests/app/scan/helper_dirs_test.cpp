/*
 * Checks how the scanner helper's folder is found and how its state folder is made. Each lookup
 * test builds candidate folders in a temporary directory, sets `KESTROVA_HELPER` through a scoped
 * guard, and compares the answer of `find_helper_root` with the expected path. The variable
 * belongs to the whole process, so the guard has to put the earlier value back before another case
 * or test reads it. The state folder test needs no guard, as it passes its base path directly.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "scan/scan_state.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

namespace {

// Sets or clears KESTROVA_HELPER for one test and restores it afterwards.
class HelperEnv {
 public:
  // The old value is copied before the change, because `setenv` and `unsetenv` may invalidate the
  // pointer that `getenv` returned.
  explicit HelperEnv(const std::optional<std::string>& value) {
    if (const char* old = std::getenv("KESTROVA_HELPER"); old != nullptr) {
      m_old = old;
    }
    if (value) {
      ::setenv("KESTROVA_HELPER", value->c_str(), 1);
    } else {
      ::unsetenv("KESTROVA_HELPER");
    }
  }
  // A copy would restore the variable a second time, possibly over a later value.
  HelperEnv(const HelperEnv&) = delete;
  HelperEnv& operator=(const HelperEnv&) = delete;
  ~HelperEnv() {
    if (m_old) {
      ::setenv("KESTROVA_HELPER", m_old->c_str(), 1);
    } else {
      ::unsetenv("KESTROVA_HELPER");
    }
  }

 private:
  // Empty when the variable was not set at all, which is different from being set to an empty
  // text.
  std::optional<std::string> m_old;
};

void make_saned_file(const fs::path& root) {
  fs::create_directories(root / "bin");
  test_support::write_file(root / "bin" / "saned", "#!/bin/sh\n");
}

TEST(HelperRoot, EnvironmentFirstThenResources) {
  test_support::TempDir tmp;
  const fs::path resources = tmp.path() / "share";
  make_saned_file(resources / "scanner-helper");
  const fs::path custom = tmp.path() / "custom";
  make_saned_file(custom);
  const fs::path without = tmp.path() / "without";
  fs::create_directories(without);
  const fs::path folder_saned = tmp.path() / "folder";
  // Makes `saned` itself a directory, so a check for mere existence would wrongly accept this
  // root.
  fs::create_directories(folder_saned / "bin" / "saned");

  struct Case {
    const char* name;
    std::optional<std::string> env;
    std::optional<fs::path> resources;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {"env wins", custom.string(), resources, custom},
      {"env without saned falls back", without.string(), resources, resources / "scanner-helper"},
      {"a folder named saned does not qualify", folder_saned.string(), resources, resources / "scanner-helper"},
      {"no env", std::nullopt, resources, resources / "scanner-helper"},
      {"no resources folder", without.string(), std::nullopt, std::nullopt},
      {"nothing qualifies", std::nullopt, tmp.path() / "nowhere", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built inside the loop, so each case's value is undone before the next case sets its own.
    HelperEnv env(c.env);
    EXPECT_EQ(app_lib::scan::find_helper_root(c.resources), c.expected);
  }
}

TEST(HelperRoot, LinkToSanedQualifies) {
  test_support::TempDir tmp;
  const fs::path root = tmp.path() / "linked";
  fs::create_directories(root / "bin");
  test_support::write_file(tmp.path() / "real_saned", "x");
  // The link points to a regular file, so the lookup has to follow links rather than reject them.
  fs::create_symlink(tmp.path() / "real_saned", root / "bin" / "saned");
  HelperEnv env(root.string());
  EXPECT_EQ(app_lib::scan::find_helper_root(std::nullopt), root);
}

TEST(HelperStateDir, CreatedWithParents) {
  test_support::TempDir tmp;
  const auto dir = app_lib::scan::helper_state_dir(tmp.path() / "a" / "b");
  ASSERT_TRUE(dir.has_value()) << dir.error();
  EXPECT_EQ(*dir, tmp.path() / "a" / "b" / "scanner-helper");
  EXPECT_TRUE(fs::is_directory(*dir));

  // A file where the folder should be is reported, not ignored.
  test_support::write_file(tmp.path() / "file", "x");
  EXPECT_FALSE(app_lib::scan::helper_state_dir(tmp.path() / "file").has_value());
}

}  // namespace
