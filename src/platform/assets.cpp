/*
 * Serves page files by looking a request path up in the packed table and decoding its brotli
 * stream into memory. A load strips the query, maps the root to the index page, searches the
 * table, picks the content type from the stored path and then decodes. Each load decodes afresh,
 * since nothing is cached here.
 */
#include "platform/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>

namespace app_lib::platform::assets {

namespace {

// Cuts at whichever of ? or # comes first, so "/a.js?v=1#x" becomes "/a.js" and "?x" becomes
// empty, which load then treats as the index page.
std::string_view strip_query(std::string_view p) {
  const auto cut = p.find_first_of("?#");
  return cut == std::string_view::npos ? p : p.substr(0, cut);
}

// Binary search, so the table must be sorted by path in the byte order that string_view compares
// with.
const PackedEntry* find(std::string_view path) {
  const auto entries = packed_entries();
  const auto it = std::lower_bound(entries.begin(), entries.end(), path,
                                   [](const PackedEntry& e, std::string_view p) { return std::string_view(e.path) < p; });
  // lower_bound gives the first entry not less than the path, which may be a different file or the
  // end.
  if (it == entries.end() || std::string_view(it->path) != path) {
    return nullptr;
  }
  return &*it;
}

}  // namespace

std::vector<std::string> list() {
  std::vector<std::string> out;
  for (const auto& e : packed_entries()) {
    out.emplace_back(e.path);
  }
  return out;
}

std::string_view content_type_for(std::string_view path) {
  const auto dot = path.rfind('.');
  const auto slash = path.rfind('/');
  // A dot before the last slash belongs to a folder: in "/v1.2/readme" the dot is at 3 and the
  // slash at 5, so there is no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  const std::string_view ext = path.substr(dot + 1);
  struct Pair {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Pair kTypes[] = {
      {"html", "text/html"},   {"js", "text/javascript"}, {"mjs", "text/javascript"}, {"css", "text/css"},
      {"json", "application/json"}, {"png", "image/png"}, {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},
      {"svg", "image/svg+xml"}, {"ttf", "font/ttf"},      {"woff2", "font/woff2"},    {"txt", "text/plain"},
      {"wasm", "application/wasm"}, {"ico", "image/x-icon"},
  };
  for (const auto& p : kTypes) {
    // The comparison is case-sensitive, so "PNG" falls through to the generic type.
    if (p.ext == ext) {
      return p.type;
    }
  }
  return "application/octet-stream";
}

std::expected<Asset, std::string> load(std::string_view request_path) {
  std::string_view path = strip_query(request_path);
  if (path.empty() || path == "/") {
    path = "/index.html";
  }
  const PackedEntry* e = find(path);
  if (e == nullptr) {
    return std::unexpected(std::string("not found"));
  }
  Asset a;
  a.path = e->path;
  a.content_type = std::string(content_type_for(a.path));
  // An empty file is complete without decoding; its bytes stay empty.
  if (e->size == 0) {
    return a;
  }
  a.bytes.resize(e->size);
  // Holds the buffer's capacity going in and the number of bytes written coming out, so a stream
  // that decodes to fewer bytes than the table states is also refused.
  std::size_t decoded = e->size;
  if (BrotliDecoderDecompress(e->packed_size, packed_blob() + e->offset, &decoded, a.bytes.data()) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != e->size) {
    return std::unexpected(std::string("damaged page file ") + a.path);
  }
  return a;
}

}  // namespace app_lib::platform::assets
