#pragma once
/// The page files carried inside the executable: a table of brotli streams
/// generated at build time from the page's output folder.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::platform::assets {

/// One packed file, as the generated table lists it (sorted by path).
struct PackedEntry {
  const char* path;            ///< "/index.html"
  std::uint32_t offset;        ///< start of its brotli stream in the blob
  std::uint32_t packed_size;   ///< bytes of the stream
  std::uint32_t size;          ///< bytes once decoded
};

/// The generated table and blob (defined in the build folder).
std::span<const PackedEntry> packed_entries();
const unsigned char* packed_blob();

/// A page file ready to serve.
struct Asset {
  std::string path;
  std::string content_type;
  std::vector<std::uint8_t> bytes;
};

/// The paths of every embedded file, in table order.
std::vector<std::string> list();

/// Looks up a request path ("/" and "" mean "/index.html"; a query or
/// fragment is ignored) and decodes the file. Fails with "not found" for a
/// path outside the table, or the decoder's complaint for a damaged entry.
std::expected<Asset, std::string> load(std::string_view request_path);

/// The content type served for a path, chosen by its extension.
std::string_view content_type_for(std::string_view path);

}  // namespace app_lib::platform::assets
