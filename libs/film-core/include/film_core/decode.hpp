#pragma once
/// Files on disk into images. Scanner TIFF (and linear DNG) files are read as
/// linear data with the fourth sample as infrared; display-referred JPEG, PNG
/// and TIFF files are linearised with the sRGB decoding function.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "film_core/image.hpp"

namespace film_core::decode {

/// The colour kinds a TIFF file can declare.
enum class ColorKind : std::uint8_t { Gray, RGB, Palette, GrayA, RGBA, CMYK, YCbCr };

/// A TIFF colour type: kind and bits per sample, shown as "RGB(16)".
struct ColorType {
  ColorKind kind = ColorKind::RGB;
  std::uint16_t bits = 8;
  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const ColorType&, const ColorType&) = default;
};

enum class DecodeErrorKind : std::uint8_t {
  Image,             ///< the image codec library failed ("image decode error: ...")
  Tiff,              ///< the TIFF reader failed ("tiff error: ...")
  Io,                ///< the file could not be opened ("io error: ...")
  UnsupportedColor,  ///< a TIFF colour type other than 8/16-bit grey, RGB or RGBA
  Raw,               ///< a RAW file that cannot be read ("raw decode error: ...")
};

/// Why a decode failed. `to_string()` is the text callers show as it is.
struct DecodeError {
  DecodeErrorKind kind = DecodeErrorKind::Image;
  std::string message;  ///< the library's, the system's or our sentence
  ColorType color;      ///< for UnsupportedColor

  [[nodiscard]] std::string to_string() const;

  [[nodiscard]] static DecodeError image(std::string m) { return {DecodeErrorKind::Image, std::move(m), {}}; }
  [[nodiscard]] static DecodeError tiff(std::string m) { return {DecodeErrorKind::Tiff, std::move(m), {}}; }
  [[nodiscard]] static DecodeError io(std::string m) { return {DecodeErrorKind::Io, std::move(m), {}}; }
  [[nodiscard]] static DecodeError raw(std::string m) { return {DecodeErrorKind::Raw, std::move(m), {}}; }
  [[nodiscard]] static DecodeError unsupported(ColorType c) { return {DecodeErrorKind::UnsupportedColor, {}, c}; }
};

using DecodeResult = std::expected<image::Image, DecodeError>;

/// Largest decoded sample buffer decode_tiff accepts (checked from the
/// header): a 35 mm frame at 7200 dpi with infrared, a 6x7 frame at 4000 dpi.
/// A grey file counts as the three channels it is decoded into.
inline constexpr std::uint64_t TIFF_MAX_DECODED_BYTES = 1'073'741'824;
/// Largest compressed strip decode_tiff accepts.
inline constexpr std::uint64_t TIFF_MAX_STRIP_BYTES = 134'217'728;
/// Largest value list of one tag decode_tiff accepts.
inline constexpr std::uint64_t TIFF_MAX_TAG_BYTES = 1'048'576;
/// Largest decoded image decode_ldr accepts.
inline constexpr std::uint64_t LDR_MAX_DECODED_BYTES = 536'870'912;

/// A scanner TIFF (first image only): 8- or 16-bit grey, RGB or RGBA, samples
/// divided by 255 or 65535, the fourth sample as the infrared plane. A grey
/// file (black-is-zero or white-is-zero) gives its grey in all three
/// channels. No transfer function, orientation or profile is applied.
[[nodiscard]] DecodeResult decode_tiff(const std::filesystem::path& path);

/// The samples of a scanner TIFF as the file holds them: interleaved, one
/// (grey, black-is-zero), three (RGB) or four (RGB + infrared) per pixel, 8
/// or 16 bits each in native byte order. Half the size of the decoded image or less, and never filled
/// before the decoder writes it; a reader that reduces the scan at once can
/// skip the full-size image.
struct ScannerSamples {
  std::size_t width = 0;
  std::size_t height = 0;
  std::size_t channels = 3;  ///< 1, 3 or 4
  std::uint16_t bits = 16;   ///< 8 or 16
  std::unique_ptr<std::uint8_t[]> data;

  [[nodiscard]] std::size_t pixel_count() const { return width * height; }
  [[nodiscard]] bool has_ir() const { return channels == 4; }
  /// The value of every sample code of this depth (1 << bits entries): code
  /// divided by the full scale, as `decode_tiff` computes it.
  [[nodiscard]] const float* values() const;
  /// The image `decode_tiff` gives for the same file, bit for bit.
  [[nodiscard]] image::Image to_image() const;
};

/// The same file as `decode_tiff`, with the same checks and errors, as its
/// samples.
[[nodiscard]] std::expected<ScannerSamples, DecodeError> decode_tiff_samples(const std::filesystem::path& path);

/// RAW files: a ".dng" (any case) is read by decode_tiff; every other file is
/// refused with a sentence for the user.
[[nodiscard]] DecodeResult decode_raw(const std::filesystem::path& path);

/// A display-referred JPEG, PNG or TIFF (chosen by the extension alone),
/// decoded to RGB, alpha dropped, then linearised with the sRGB decoding
/// function. Every failure is an Image error.
[[nodiscard]] DecodeResult decode_ldr(const std::filesystem::path& path);

/// True when the median luma of a sample of at most 39,999 pixels is above
/// 0.25: the image most likely still carries a display transfer function.
[[nodiscard]] bool looks_display_encoded(const image::Image& img);
/// The same test on the samples of a scan: the answer of the image they
/// decode to.
[[nodiscard]] bool looks_display_encoded(const ScannerSamples& samples);

}  // namespace film_core::decode
