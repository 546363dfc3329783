/*
 * Splits and joins paths purely as text, without asking the disk. `file_name` and `parent` both
 * cut the tail with `trim_tail` first, so "a/b/./" and "a/b" give the same answers. The views they
 * return point into the caller's text, which must outlive them.
 */
#include "util/path_parts.hpp"

namespace app_lib::util::path_parts {

namespace {

// The path with trailing separators and trailing "." components removed; a
// root keeps its separator.
std::string_view trim_tail(std::string_view path) {
  for (;;) {
    if (path.size() > 1 && path.back() == '/') {
      path.remove_suffix(1);
    } else if (path.size() > 1 && path.ends_with("/.")) {
      path.remove_suffix(2);
    } else {
      return path;
    }
  }
}

}  // namespace

std::optional<std::string_view> file_name(std::string_view path) {
  path = trim_tail(path);
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") {
    return std::nullopt;
  }
  return last;
}

std::optional<std::string_view> parent(std::string_view path) {
  path = trim_tail(path);
  if (path.empty() || path == "/") {
    return std::nullopt;
  }
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    return std::string_view();
  }
  // The slash stays on for the trim, so that "/a" gives "/" and not an empty text, while "a//b"
  // gives "a".
  std::string_view head = trim_tail(path.substr(0, slash + 1));
  return head;
}

StemAndExtension split_extension(std::string_view name) {
  if (name == "..") {
    return {name, std::nullopt};
  }
  const std::size_t dot = name.rfind('.');
  // ".profile" stays whole, while "a.tar.gz" splits into "a.tar" and "gz".
  if (dot == std::string_view::npos || dot == 0) {
    return {name, std::nullopt};
  }
  return {name.substr(0, dot), name.substr(dot + 1)};
}

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') {
    out.push_back('/');
  }
  out.append(name);
  return out;
}

}  // namespace app_lib::util::path_parts
