#pragma once
/// A text as error sentences quote it: in double quotes, with quotes,
/// backslashes and control characters (C0, DEL and the C1 range
/// U+0080..U+009F) escaped, so that a sentence stays on one printable line.

#include <string>
#include <string_view>

namespace film_core::debug_text {

/// `text` in double quotes, escaped: "a\"b\n" for a"b and a line break.
[[nodiscard]] std::string quoted(std::string_view text);

}  // namespace film_core::debug_text
