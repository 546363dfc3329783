#pragma once
/// Standard-range encoders: a finished `Image` (display-encoded RGB floats,
/// nominally 0..1; the infrared plane is ignored) becomes JPEG, PNG or TIFF
/// bytes, a JPEG data URL for the page, or an 8-bit raster.
///
/// Two JPEG families stay distinct: photo JPEGs (`encode_photo_jpeg`,
/// `write_jpeg`) carry JFIF density 300 x 300 dpi and the photo sRGB
/// profile; preview JPEGs (`encode_jpeg_bytes`, `to_jpeg_b64`) carry no
/// profile and density unit 0 with 1 x 1. Every JPEG is baseline, 4:4:4,
/// with the standard quantisation and Huffman tables. Pictures of a
/// megapixel or more are coded in strips on the data-parallel pool and
/// joined by restart markers (a DRI segment, a restart after every MCU row,
/// RST0..RST7 in turn); they decode to the same pixels as one run without.
///
/// Quantisation: clamp to 0..1, scale by 255 or 65535, round halves away
/// from zero; NaN gives 0.
///
/// The writers put a file in place through a synced temporary beside it and
/// a rename, so that a failed write never damages the file it replaces; the
/// target must be a new name or a regular file. Errors are texts that begin with their step
/// ("jpeg encode: ...", "jpeg write: ...", "tiff write: ...",
/// "png16 write: ...", "png8 write: ...").

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "film_core/image.hpp"
#include "film_scanner/tiff_out.hpp"
#include "util/durable.hpp"

namespace app_lib::encode {

using film_core::image::Image;

/// Width x height x 3 bytes, row-major R, G, B, no row padding.
struct Rgb8 {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> data;
};

/// Width x height x 3 unsigned 16-bit samples, row-major R, G, B.
struct Rgb16 {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint16_t> data;
};

/// Width x height bytes, one grey sample a pixel, row-major, no padding.
struct Gray8 {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> data;
};

/// An application segment a JPEG carries besides its own headers: APPn with
/// `marker` = 0xE0 + n and the payload as given (at most 65533 bytes).
struct AppSegment {
  std::uint8_t marker = 0xE1;
  std::vector<std::uint8_t> payload;
};

enum class JpegKind {
  Preview,  ///< density unit 0, 1 x 1, no profile
  Photo,    ///< 300 x 300 dpi, the photo sRGB profile in APP2
};

/// 8-bit quantisation; with `gamma` every clamped value is first raised to
/// 1/2.2 (0.45454544).
[[nodiscard]] Rgb8 to_rgb8(const Image& img, bool gamma);
/// 16-bit quantisation, no gamma.
[[nodiscard]] Rgb16 to_rgb16(const Image& img);

/// A JPEG of an 8-bit raster at `quality` (as given; the encoder itself
/// keeps it within 1..100). The one JPEG coder every JPEG of the program
/// goes through. `segments` follow the JFIF header (and the profile of a
/// photo JPEG) in the order given.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_rgb8_jpeg(
    const Rgb8& raster, std::uint8_t quality, JpegKind kind, std::span<const AppSegment> segments = {});

/// The same coder for a grey raster: one component (id 1, 1 x 1 sampling)
/// with the luminance tables.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_gray8_jpeg(
    const Gray8& raster, std::uint8_t quality, JpegKind kind, std::span<const AppSegment> segments = {});

/// "data:image/jpeg;base64," followed by the standard Base64 text of `jpeg`.
[[nodiscard]] std::string jpeg_data_url(std::span<const std::uint8_t> jpeg);

/// "data:image/jpeg;base64,..." of a preview JPEG of `to_rgb8(img, gamma)`;
/// the quality goes to the encoder unchanged.
[[nodiscard]] std::expected<std::string, std::string> to_jpeg_b64(const Image& img, bool gamma,
                                                                  std::uint8_t quality);

/// A preview JPEG; quality 0 counts as 1, above 100 as 100.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg_bytes(const Image& img,
                                                                                     std::uint8_t quality);

/// A photo JPEG; quality 0 counts as 1, above 100 as 100.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_photo_jpeg(const Image& img,
                                                                                     std::uint8_t quality);

/// The bytes `write_jpeg` writes: the photo JPEG at `quality`, or with
/// `max_bytes` the one of the highest quality up to it whose size fits
/// (quality 1 when none fits).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_photo_jpeg_within(
    const Image& img, std::uint8_t quality, std::optional<std::uint64_t> max_bytes);

/// The same bytes for a picture already quantised: `encode_photo_jpeg_within`
/// of an image whose `to_rgb8(img, false)` is `raster`.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_photo_jpeg_within(
    const Rgb8& raster, std::uint8_t quality, std::optional<std::uint64_t> max_bytes);

/// Takes a file's pieces in file order as they are made (a photo TIFF's
/// strips, the bytes after its 8-byte header; a photo JPEG's headers and
/// strips); false stops the encoding.
using StripSink = std::function<bool(std::span<const std::uint8_t>)>;

/// The bytes of `encode_photo_jpeg(img, quality)` made from the picture's
/// finished rows as they come, in any order and on any threads: each row
/// quantised as `to_rgb8(img, false)` quantises it, and each strip of a
/// picture large enough to be coded in strips coded on the thread that
/// hands in its last row, so that no full-size raster is held and the
/// coding runs beside whatever finishes the rows. A smaller picture is held
/// whole and coded by `finish`.
class PhotoJpegRows {
 public:
  /// For a picture of `width` x `height` pixels; the size errors of
  /// `encode_photo_jpeg` ("jpeg encode: ...").
  [[nodiscard]] static std::expected<PhotoJpegRows, std::string> start(std::size_t width, std::size_t height,
                                                                     std::uint8_t quality);
  PhotoJpegRows(PhotoJpegRows&&) noexcept;
  PhotoJpegRows& operator=(PhotoJpegRows&&) noexcept;
  PhotoJpegRows(const PhotoJpegRows&) = delete;
  PhotoJpegRows& operator=(const PhotoJpegRows&) = delete;
  ~PhotoJpegRows();

  /// Hands the file on as it is coded instead of keeping it for `finish`:
  /// first its headers up to and with the scan's (the frame header giving
  /// the picture's height), then each strip's coded data with the marker
  /// that ends it, each piece in file order as soon as it and every strip
  /// before it are coded, on the thread that completes that run (one call
  /// at a time). The pieces back to back are the bytes `finish` gives. A
  /// picture too small for strips goes to `put` from `finish_streamed`. A
  /// `put` returning false stops the streaming. Before the first row.
  void stream_to(StripSink put);
  /// Row `y` (0 .. height - 1) as its 3 x width floats; each row once.
  void put_row(std::size_t y, const float* row);
  /// The file, once every row is in ("jpeg encode: ..." errors).
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> finish();
  /// Once every row is in, when streamed: nothing once the whole file went
  /// to the sink ("jpeg encode: ..." errors, also when a `put` failed).
  [[nodiscard]] std::expected<void, std::string> finish_streamed();

 private:
  struct State;
  explicit PhotoJpegRows(std::unique_ptr<State> state);
  std::unique_ptr<State> m_state;
};

/// `encode_photo_jpeg_within` written to `path`. Nothing is written when an
/// encoding fails.
[[nodiscard]] std::expected<void, std::string> write_jpeg(const Image& img, const std::filesystem::path& path,
                                                          std::uint8_t quality,
                                                          std::optional<std::uint64_t> max_bytes);

/// A photo TIFF (Deflate, the photo profile, 300 dpi) with 16-bit samples,
/// or 8-bit samples when `sixteen` is off.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_photo_tiff(const Image& img,
                                                                                     bool sixteen);

/// The same file of samples already quantised: by 65535 for 16-bit
/// samples, by 255 (kept in the 16-bit values) when `sixteen` is off.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_photo_tiff(Rgb16 raster, bool sixteen);

/// A photo TIFF in pieces: its header, its strips and its tail.
using PhotoTiffFile = film_scanner::tiff_out::PhotoFile;


/// The bytes of `encode_photo_tiff` made from the picture's finished rows as
/// they come, in any order and on any threads: each row quantised as that
/// encoder quantises it, each strip of rows differenced and deflated on the
/// thread that hands in its last row, so that no full-size raster is held
/// and the encoding runs beside whatever finishes the rows.
class PhotoTiffRows {
 public:
  /// For a picture of `width` x `height` pixels; the layout errors of
  /// `encode_photo_tiff` ("tiff write: ...").
  [[nodiscard]] static std::expected<PhotoTiffRows, std::string> start(std::size_t width, std::size_t height,
                                                                     bool sixteen);
  PhotoTiffRows(PhotoTiffRows&&) noexcept;
  PhotoTiffRows& operator=(PhotoTiffRows&&) noexcept;
  PhotoTiffRows(const PhotoTiffRows&) = delete;
  PhotoTiffRows& operator=(const PhotoTiffRows&) = delete;
  ~PhotoTiffRows();

  /// Rows a strip holds (the last strip may hold fewer).
  [[nodiscard]] std::size_t strip_rows() const;
  /// Hands each strip's stream on in file order as soon as it can be
  /// written, instead of keeping it for the file (see
  /// `film_scanner::tiff_out::PhotoStrips::stream_to`); before the first row.
  void stream_to(StripSink put);
  /// Row `y` (0 .. height - 1) as its 3 x width floats; each row once.
  void put_row(std::size_t y, const float* row);
  /// The file, once every row is in ("tiff write: ..." errors).
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> finish();
  /// The same file in pieces, to be written without joining them.
  [[nodiscard]] std::expected<PhotoTiffFile, std::string> finish_pieces();

 private:
  struct State;
  explicit PhotoTiffRows(std::unique_ptr<State> state);
  std::unique_ptr<State> m_state;
};

/// The same file as `encode_photo_tiff(img, sixteen)` in pieces, to be
/// written without joining them; with `sink`, its strips go to the sink as
/// they are made (`PhotoTiffRows::stream_to`).
[[nodiscard]] std::expected<PhotoTiffFile, std::string> encode_photo_tiff_pieces(const Image& img, bool sixteen,
                                                                                StripSink sink = {});

/// Encodes a photo TIFF, handing its strips to the sink it is given in file
/// order as they are made: the file (strips streamed), or the encoder's
/// error.
using StreamedTiff = std::function<std::expected<PhotoTiffFile, std::string>(const StripSink&)>;

/// The photo TIFF `encode` makes, written into `out` as it is made: room
/// for the header, then each strip as `encode` hands it on. The file, whose
/// tail and header are left to `put_photo_tiff_end` (so that EXIF may join
/// them first); the sink's error after `write_step` when a write failed,
/// else the encoder's.
[[nodiscard]] std::expected<PhotoTiffFile, std::string> stream_photo_tiff(util::ByteSink& out,
                                                                         const StreamedTiff& encode,
                                                                         std::string_view write_step);

/// The tail and then the header of a file `stream_photo_tiff` wrote.
[[nodiscard]] util::Done put_photo_tiff_end(util::ByteSink& out, const PhotoTiffFile& file);

/// `encode_photo_tiff` written to `path`.
[[nodiscard]] std::expected<void, std::string> write_photo_tiff(const Image& img, const std::filesystem::path& path,
                                                                bool sixteen);

/// PNG bytes without colour, gamma or size chunks: 16-bit RGB for
/// `bit_depth` 16, 8-bit RGB for any other value. Errors "png16 write: {}"
/// or "png8 write: {}".
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_png(const Image& img,
                                                                              std::uint8_t bit_depth);

/// The step that begins the PNG errors of `bit_depth`: "png16 write: " or
/// "png8 write: ".
[[nodiscard]] std::string png_step(std::uint8_t bit_depth);

/// `encode_png` written to `path`. The file is PNG whatever the path's
/// extension.
[[nodiscard]] std::expected<void, std::string> write_png(const Image& img, const std::filesystem::path& path,
                                                         std::uint8_t bit_depth);

/// PNG bytes of an 8-bit raster: 8-bit RGB, not interlaced, no optional
/// chunks, deflated at zlib's fastest level with libpng's adaptive per-row
/// filters (the import's thumbnail). The error is libpng's own message (a raster of zero width or
/// height is refused).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_png_rgb8(const Rgb8& raster);

}  // namespace app_lib::encode
