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

/// The refusal of a path that names something other than a regular file (a
/// folder, a named pipe, a device, a socket), following symbolic links:
/// "not a regular file: {path}", or empty for a regular file and for a path
/// that names nothing (whose own open then fails). Checking the metadata
/// never blocks, so it comes before any open: a named pipe would hold the
/// opening thread until a writer came.
[[nodiscard]] inline std::string not_regular_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) {
    return {};
  }
  return "not a regular file: " + path;
}

}  // namespace app_lib::util
