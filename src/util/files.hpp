#pragma once
// File-system questions the command bodies share.

#include <sys/stat.h>

#include <string>

namespace app_lib::util {

/// True when the file system reports metadata for `path`, following
/// symbolic links; missing files, broken links and refused access are false.
[[nodiscard]] inline bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace app_lib::util
