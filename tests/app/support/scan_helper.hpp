#pragma once
// A scanner helper folder for the window runs of the Scan screen: Debian's
// saned (with the test preload when the build has it), its backends, and
// the SANE test backend set to a small colour picture. KESTROVA_HELPER names
// it for the application.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace test_support {

/// Sets an environment variable for the life of the object and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : m_name(name) {
    if (const char* old = std::getenv(name); old != nullptr) {
      m_old = old;
    }
    ::setenv(name, value.c_str(), 1);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (m_old) {
      ::setenv(m_name, m_old->c_str(), 1);
    } else {
      ::unsetenv(m_name);
    }
  }

 private:
  const char* m_name;
  std::optional<std::string> m_old;
};

/// Writes the helper folder at `root` and answers it; `preload` is the
/// library saned runs with (empty: none); the picture is `width_mm` ×
/// `height_mm` (4 × 3 mm: a few hundred pixels a side).
inline std::filesystem::path make_scan_helper(const std::filesystem::path& root, const std::string& preload,
                                              int width_mm = 4, int height_mm = 3) {
  namespace fs = std::filesystem;
  const auto write = [](const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
  };
  fs::create_directories(root / "bin");
  fs::create_directories(root / "lib");
  fs::create_directories(root / "sane.d");
  if (!preload.empty()) {
    write(root / "bin" / "saned", "#!/bin/bash\nexport 'LD_PRELOAD=" + preload + "'\nexec /usr/sbin/saned \"$@\"\n");
    ::chmod((root / "bin" / "saned").c_str(), 0755);
  } else {
    fs::create_symlink("/usr/sbin/saned", root / "bin" / "saned");
  }
  for (const char* dir : {"/usr/lib/x86_64-linux-gnu/sane", "/usr/lib/aarch64-linux-gnu/sane"}) {
    if (fs::exists(dir)) {
      fs::create_symlink(dir, root / "lib" / "sane");
      break;
    }
  }
  write(root / "sane.d" / "dll.conf", "test\n");
  write(root / "sane.d" / "saned.conf", "127.0.0.1\n");
  write(root / "sane.d" / "test.conf",
        "number_of_devices 1\nmode Color\ndepth 16\nresolution_min 1.0\nresolution_max 1200.0\n"
        "resolution_quant 1.0\nresolution 300.0\ntest-picture \"Color pattern\"\nread-delay false\n"
        "geometry_min 0.0\ngeometry_max 200.0\ngeometry_quant 1.0\ntl_x 0.0\ntl_y 0.0\nbr_x " +
            std::to_string(width_mm) + ".0\nbr_y " + std::to_string(height_mm) + ".0\n");
  return root;
}

}  // namespace test_support
