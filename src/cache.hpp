#pragma once
/// The developed-image disk cache: files "<id>.qxcache" in the cache folder.

#include <cstdint>
#include <filesystem>

namespace app_lib::cache {

/// Total size in bytes of the entries directly in `folder` whose extension is
/// exactly "qxcache", each measured without following symbolic links. An
/// unreadable folder, entry or size counts 0; never fails.
std::uint64_t qxcache_bytes(const std::filesystem::path& folder);

}  // namespace app_lib::cache
