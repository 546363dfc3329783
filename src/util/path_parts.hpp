#pragma once
/// The parts of a path given as text: its last component, its parent, and
/// the stem and extension of a file name, by the usual rules of the file
/// system (trailing separators and "." components do not count, ".." is no
/// file name, a leading dot starts no extension).

#include <optional>
#include <string>
#include <string_view>

namespace app_lib::util::path_parts {

/// The last component when it is an ordinary name; none for a root, ".",
/// "..", or an empty path.
[[nodiscard]] std::optional<std::string_view> file_name(std::string_view path);

/// The path without its last component, or none for a root or an empty path.
/// A single relative name has the empty parent.
[[nodiscard]] std::optional<std::string_view> parent(std::string_view path);

/// A file name up to its last dot, and the text after it. A name without a
/// dot, or whose only dot is its first character, is all stem and has no
/// extension; a name ending in a dot has an empty extension.
struct StemAndExtension {
  std::string_view stem;
  std::optional<std::string_view> extension;
};
[[nodiscard]] StemAndExtension split_extension(std::string_view name);

/// `dir` joined with `name`: the name alone when `dir` is empty, no second
/// separator when `dir` ends in one.
[[nodiscard]] std::string join(std::string_view dir, std::string_view name);

}  // namespace app_lib::util::path_parts
