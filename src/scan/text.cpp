/*
 * Turns paths into text for display and vets the path arguments of scan commands with a stat call,
 * giving back either the path or the reason for refusing it.
 */
#include "scan/text.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "util/os_error.hpp"
#include "util/path_parts.hpp"
#include "roll/files.hpp"
#include "util/durable.hpp"
#include "util/utf8.hpp"

namespace app_lib::scan {

std::string lossy_utf8(std::string_view bytes) { return util::utf8::lossy(bytes); }

std::string path_text(const std::filesystem::path& path) { return util::path_text(path); }

std::string file_name_text(std::string_view path) {
  if (auto name = util::path_parts::file_name(path)) {
    return lossy_utf8(*name);
  }
  return lossy_utf8(path);
}

std::expected<std::filesystem::path, std::string> folder_arg(std::string_view text) {
  auto path = roll::roll_folder_path(text);
  if (!path) {
    return path;
  }
  struct stat st {};
  // A failed stat passes, because the folder may not exist yet. ENOTDIR is named outright, since a
  // stat that succeeded leaves no error in errno.
  if (::stat(path->c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    return std::unexpected(util::os_error::text(ENOTDIR));
  }
  return path;
}

std::expected<std::filesystem::path, std::string> regular_file_arg(std::string_view text) {
  // Comes before c_str() is used, which would end at the NUL and check another, shorter path.
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string(NUL_IN_PATH));
  }
  std::filesystem::path path{std::string(text)};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(util::os_error::text(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(std::string("not a regular file"));
  }
  return path;
}

}  // namespace app_lib::scan
