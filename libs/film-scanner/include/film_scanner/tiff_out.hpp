#pragma once
/// Baseline little-endian TIFF writers for a `ScanImage`, in two flavours
/// that share one file layout (header, strips from offset 8, the long tag
/// values in tag order, one directory):
///
/// - `write_tiff16`, the raw-scan writer: uncompressed samples as received,
///   no profile, written to "<path>.partial", synced and linked into place
///   so that it never replaces a file and a failed write leaves nothing
///   under the final name.
/// - `encode_photo_tiff`, the photo writer: Deflate strips with horizontal
///   differencing, the photo sRGB profile and the resolution tags, into a
///   growing in-memory buffer.
///
/// Strips hold about one million bytes of samples (one row when a row alone
/// is larger). Errors: `ScanError::Io` for the file system, `ScanError::Tiff`
/// for everything the encoding reports.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "film_scanner/types.hpp"

namespace film_scanner::tiff_out {

using types::ScanError;
using types::ScanImage;

/// Writes a raw scan to `path`, refusing to replace anything there ("{path}
/// already exists; refusing to overwrite"). Writes depth 8 as well as 16.
[[nodiscard]] std::expected<void, ScanError> write_tiff16(const ScanImage& image, const std::filesystem::path& path);

/// Creates `path` exclusively (mode 0666 before the umask), writes the raw
/// TIFF into it through an 8 KiB buffer and syncs it. Used by `write_tiff16`.
[[nodiscard]] std::expected<void, ScanError> write_to(const ScanImage& image, const std::filesystem::path& path);

/// Appends the photo TIFF to `out`, which the caller hands over empty.
[[nodiscard]] std::expected<void, ScanError> encode_photo_tiff(std::vector<std::uint8_t>& out,
                                                               const ScanImage& image);

/// A photo TIFF held in pieces, to be written one after the other without
/// joining them first: the header, each strip's stream in strip order, and
/// the tail of long values and the directory, which starts at `tail_at`.
/// When the strips were streamed (`PhotoStrips::stream_to`) `streams` is
/// empty: the header, the tail and `stream_sizes` are what is left to write.
struct PhotoFile {
  std::array<std::uint8_t, 8> header{};
  std::vector<std::unique_ptr<std::uint8_t[]>> streams;
  std::vector<std::size_t> stream_sizes;
  std::vector<std::uint8_t> tail;
  std::uint64_t tail_at = 0;

  /// The pieces in file order; valid while this file lives unchanged.
  [[nodiscard]] std::vector<std::span<const std::uint8_t>> pieces() const;
  /// The file's bytes joined, appended to `out`.
  void join_into(std::vector<std::uint8_t>& out) const;
};

/// The photo writer's strips made one at a time, as their rows become
/// ready, and laid out afterwards as `encode_photo_tiff` lays them out: each
/// strip's stream depends on its samples alone, so the file is the same
/// whichever thread made a strip and when.
class PhotoStrips {
 public:
  /// Strips for an image of `shape`'s width, height, channels, depth and
  /// dpi (its samples are not read), or the layout error
  /// `encode_photo_tiff` gives.
  [[nodiscard]] static std::expected<PhotoStrips, ScanError> start(const ScanImage& shape);

  PhotoStrips(PhotoStrips&&) noexcept;
  PhotoStrips& operator=(PhotoStrips&&) noexcept;
  PhotoStrips(const PhotoStrips&) = delete;
  PhotoStrips& operator=(const PhotoStrips&) = delete;
  ~PhotoStrips();

  [[nodiscard]] std::size_t strips() const;
  /// Image rows a strip holds (the last strip may hold fewer).
  [[nodiscard]] std::size_t rows_per_strip() const;
  /// The first row of strip `s` and the row after its last.
  [[nodiscard]] std::size_t first_row(std::size_t s) const;
  [[nodiscard]] std::size_t end_row(std::size_t s) const;

  /// Where the strips' streams go as they are made, instead of into the
  /// file: each handed to `put` in strip order, as soon as it and every
  /// strip before it are deflated, on the thread that completes that run
  /// (one call at a time), and its buffer used again afterwards. The bytes
  /// `put` is given follow the 8-byte header, back to back, as in the file.
  /// A `put` returning false stops the streaming, and `file` then fails.
  /// Set before the first `encode`.
  void stream_to(std::function<bool(std::span<const std::uint8_t>)> put);

  /// Differences and deflates strip `s` from `rows`, the interleaved
  /// samples of its rows one after another (narrowed to 8 bits at depth 8).
  /// Distinct strips may be encoded at the same time on different threads;
  /// each strip once. False when the compressor failed.
  bool encode(std::size_t s, const std::uint16_t* rows);

  /// The file: the header, the strips in order, the long values and the
  /// directory. Every strip must have been encoded; the strips' streams
  /// move into the file.
  [[nodiscard]] std::expected<PhotoFile, ScanError> file();

 private:
  struct State;
  explicit PhotoStrips(std::unique_ptr<State> state);
  std::unique_ptr<State> m_state;
};

/// Horizontal differencing (TIFF predictor 2) of interleaved samples: each
/// sample minus the same channel of the pixel to its left, wrapping; the
/// first pixel of each row unchanged.
[[nodiscard]] std::vector<std::uint16_t> predict(std::span<const std::uint16_t> samples, std::size_t width,
                                                 std::size_t channels);
[[nodiscard]] std::vector<std::uint8_t> predict(std::span<const std::uint8_t> samples, std::size_t width,
                                                std::size_t channels);

/// The scanner library's error for a failure of the TIFF encoding.
[[nodiscard]] ScanError tiff_err(std::string text);

}  // namespace film_scanner::tiff_out
