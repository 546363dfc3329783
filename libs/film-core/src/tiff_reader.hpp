#pragma once
// The first image of a TIFF file as one buffer of interleaved unsigned
// samples, with every size checked from the header before a sample is read.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>

#include "film_core/decode.hpp"

namespace film_core::decode::detail {

struct TiffHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t samples = 0;  // per pixel
  ColorType color;            // bits are 8 or 16
  bool white_is_zero = false; // grey stored with 0 as white; handed on flipped
};

/// Which colour types a caller takes; the others are UnsupportedColor.
using AcceptColor = bool (*)(ColorType);

/// Receives the image: `begin` once the header has passed every check (before
/// any sample is read), then `rows` for runs of decoded rows, interleaved
/// samples with 16-bit values in native byte order; white-is-zero grey comes
/// flipped to black-is-zero. Runs may come in any
/// order and from several threads at once (never overlapping), and a row may
/// come again with the same samples. After an error the rows received so far
/// are to be thrown away.
struct TiffRowSink {
  std::function<void(const TiffHeader&)> begin;
  std::function<void(const std::uint8_t* data, std::uint32_t first_row, std::uint32_t count)> rows;
  /// Optional, asked for after `begin`: the caller's buffer of the whole
  /// image (height rows of width x samples samples, aligned for 16-bit
  /// samples), into which strips read on several threads are put in place,
  /// then not handed to `rows`. Rows the reader decodes still go to `rows`.
  std::function<std::uint8_t*()> whole;
};

/// Errors are Io (open), Tiff (reader, limits, layout) or UnsupportedColor.
/// The decoded size is compared with `max_decoded_bytes` counting at least
/// `min_counted_samples` samples per pixel (a caller that spreads grey over
/// three channels counts it as three).
[[nodiscard]] std::expected<TiffHeader, DecodeError> read_tiff(const std::filesystem::path& path,
                                                              std::uint64_t max_decoded_bytes, AcceptColor accept,
                                                              const TiffRowSink& sink,
                                                              std::uint16_t min_counted_samples = 1);

}  // namespace film_core::decode::detail
