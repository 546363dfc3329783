#pragma once
/// The naming helpers the roll code and its callers share: free names,
/// names made from a user's title, digests and UTC times. Every file a roll
/// gets is written, replaced and moved through the durable-file module
/// ("util/durable.hpp").

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/durable.hpp"

namespace app_lib::roll {

namespace fs = std::filesystem;

/// The first of folder/stem.ext, folder/"stem 2".ext, "stem 3", ... that does
/// not exist (ext empty: no extension). Only a candidate.
[[nodiscard]] fs::path free_path(const fs::path& folder, std::string_view stem, std::string_view ext);

/// A user's title made usable as a file or folder name: "/", ":", "\" and
/// control characters become "-", white space trimmed, leading dots dropped,
/// at most 120 characters; "Photo" when nothing is left.
[[nodiscard]] std::string safe_name(std::string_view title);

/// Whether `text` holds a control character (U+0000 to U+001F, U+007F to
/// U+009F), which no name the user sees should carry.
[[nodiscard]] bool has_control_character(std::string_view text);

/// `text` without Unicode white space at either end.
[[nodiscard]] std::string trim_space(std::string_view text);

/// The SHA-256 of a file's bytes as 64 lower-case hex digits.
[[nodiscard]] std::expected<std::string, std::string> sha256_file(const fs::path& path);

/// The current UTC time as "YYYY-MM-DDTHH:MM:SSZ".
[[nodiscard]] std::string utc_now();
/// The same text for a number of seconds since 1970 (negative counts as 0).
[[nodiscard]] std::string utc_text(std::int64_t seconds);

/// `path` relative to `root` with "/" between components when `root` leads
/// it, else the whole path; invalid UTF-8 replaced.
[[nodiscard]] std::string rel(const fs::path& root, const fs::path& path);

}  // namespace app_lib::roll
