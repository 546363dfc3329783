#pragma once
/// The developed-image disk cache: one file "<id>.qxcache" per developed
/// image in the session's cache folder, so that a developed image survives
/// eviction from memory and a restart.
///
/// File layout (little-endian, 32-bit IEEE floats): the magic "QXC2", one
/// infrared flag byte (1 when the working image carries an infrared plane),
/// then the payload as consecutive Zstandard frames (level 3; one standard
/// decoder reads them as one stream): the film base as three floats, the
/// image record of the working image, the image record of the analysis
/// image. An image record is width and height (unsigned 32-bit),
/// an infrared marker byte (1 = plane follows), the RGB triples in row order,
/// then the infrared plane when marked.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "film_core/image.hpp"

namespace app_lib::develop::cache {

using film_core::image::Image;
using Rgb = std::array<float, 3>;

/// The four bytes every cache file starts with.
inline constexpr std::string_view MAGIC = "QXC2";
/// Magic plus the infrared flag byte.
inline constexpr std::size_t HEADER_BYTES = 5;
/// Zstandard level of the payload.
inline constexpr int ZSTD_LEVEL = 3;

/// Which file a path named when it was read or written: device, inode, size
/// and modification time in nanoseconds. A file put in place of another (as
/// `write` does) or changed gives another identity.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

/// The identity of the file at `path`, following links; none when it cannot
/// be stated.
[[nodiscard]] std::optional<FileIdentity> identity_of(const std::filesystem::path& path);

/// Everything a cache file holds.
struct CacheContents {
  Rgb base{0.0F, 0.0F, 0.0F};
  Image working;
  Image analysis;
};

/// Writes the cache file `target` crash-safely: the payload is compressed in
/// memory first (one Zstandard frame, compressed by a few worker threads), then
/// put in place by `util::replace_file`: a new hidden temporary beside the
/// target (created exclusively under a random name ending in ".tmp"), synced
/// to disk, renamed over the target, and the folder synced. Two writers of
/// one id never share a temporary file, and a reader sees the old complete
/// file or the new one.
/// Missing parent folders are created. The error is the system's message
/// ("failed to write whole buffer" when a write accepts no bytes); on any
/// failure the temporary file is removed and the target is untouched.
[[nodiscard]] std::expected<void, std::string> write(const std::filesystem::path& target, const Rgb& base,
                                                     const Image& working, const Image& analysis);

/// Appends one image record of `img` to `payload`.
void encode_image(const Image& img, std::vector<std::uint8_t>& payload);

/// A read position in a decompressed payload.
struct PayloadReader {
  std::span<const std::uint8_t> bytes;
  std::size_t pos = 0;

  [[nodiscard]] std::size_t left() const noexcept { return bytes.size() - pos; }
};

/// Reads one image record at the reader's position and moves past it. The
/// sizes are checked against the bytes left before any pixel memory is
/// reserved. Errors: "failed to fill whole buffer", "cache size overflow",
/// "cache truncated/corrupt".
[[nodiscard]] std::expected<Image, std::string> decode_image(PayloadReader& reader);

/// Reads a whole cache file strictly; frames that state their sizes are
/// decoded side by side, any other valid stream one frame after the other.
/// Every error text begins with
/// "cache read: " (the system's message, "cache empty or stale format",
/// the decompressor's message such as "incomplete frame", or one of
/// `decode_image`'s). Bytes after the second image record are ignored.
/// `opened`, when given, receives the identity of the file that was read.
[[nodiscard]] std::expected<CacheContents, std::string> read(const std::filesystem::path& path,
                                                             FileIdentity* opened = nullptr);

/// Removes every entry directly in `folder` whose extension is exactly
/// "qxcache" and returns the bytes the removed entries held (sizes taken
/// without following links). Temporary files and other files stay. An
/// unreadable folder gives 0; never fails.
std::uint64_t clear_qxcache(const std::filesystem::path& folder);

/// Total size in bytes of the entries directly in `folder` whose extension is
/// exactly "qxcache", each measured without following symbolic links. An
/// unreadable folder, entry or size counts 0; never fails.
std::uint64_t qxcache_bytes(const std::filesystem::path& folder);

}  // namespace app_lib::develop::cache
