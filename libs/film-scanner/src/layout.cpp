// Received scan bytes to an image, and the progress of a scan in flight.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "film_core/parallel.hpp"
#include "film_scanner/scanner.hpp"

namespace film_scanner::scanner {

using types::Frame;

// Checks run before the narrowing casts at the end, so a returned Layout has positive sizes, one
// or three channels, and lines long enough for assemble to index without further bounds checks.
std::expected<Layout, ScanError> Layout::from_params(const net::ScanParameters& p) {
  if (p.format != Frame::Gray && p.format != Frame::Rgb) {
    return std::unexpected(ScanError::protocol(
        fmt::format("three-pass scanning ({} frames) is not supported", types::name(p.format))));
  }
  const std::uint8_t channels = p.format == Frame::Gray ? 1 : 3;
  if (!p.last_frame) {
    return std::unexpected(ScanError::protocol("multi-frame scans are not supported"));
  }
  // assemble tests only for 16 and treats everything else as one byte per sample, so no other
  // depth may pass here.
  if (p.depth != 8 && p.depth != 16) {
    return std::unexpected(ScanError::unsupported("depth", std::to_string(p.depth), {"8", "16"}));
  }
  if (p.pixels_per_line <= 0 || p.bytes_per_line <= 0) {
    return std::unexpected(ScanError::protocol(fmt::format("invalid scan geometry: {} pixels, {} bytes per line",
                                                           p.pixels_per_line, p.bytes_per_line)));
  }
  // The product is widened to 64 bits before multiplying. Three channels of 1000 pixels at depth
  // 16 need 6000 bytes; a longer line is accepted as padded, a shorter one would make assemble
  // read into the next row.
  const std::int64_t pixel_bytes = std::int64_t{channels} * p.pixels_per_line * p.depth / 8;
  if (std::int64_t{p.bytes_per_line} < pixel_bytes) {
    return std::unexpected(ScanError::protocol("bytes per line is smaller than the pixel data"));
  }
  return Layout{static_cast<std::uint32_t>(p.bytes_per_line), static_cast<std::uint32_t>(p.pixels_per_line),
                channels, static_cast<std::uint8_t>(p.depth)};
}

std::expected<types::ScanImage, ScanError> Layout::assemble(std::span<const std::uint8_t> bytes, bool big_endian,
                                                            std::optional<std::uint32_t> dpi) const {
  // The zero test also protects the division below.
  if (bytes_per_line == 0 || bytes.size() < bytes_per_line) {
    return std::unexpected(ScanError::protocol("scan returned no image data"));
  }
  // Height comes from the data, not from an announced line count. Division drops a trailing
  // partial line: 2500 bytes at 1000 per line give 2 rows.
  const std::size_t rows = bytes.size() / bytes_per_line;
  const std::size_t samples_per_row = std::size_t{channels} * pixels_per_line;
  types::ScanImage img;
  // Sized by the bytes that arrived, so the pages can be faulted in up front.
  img.samples = film_core::parallel::new_buffer<std::uint16_t>(rows * samples_per_row);
  img.width = pixels_per_line;
  img.height = static_cast<std::uint32_t>(rows);
  img.channels = channels;
  img.depth = depth;
  img.dpi = dpi;
  const std::uint8_t* src = bytes.data();
  std::uint16_t* dst = img.samples.data();
  const std::size_t line = bytes_per_line;
  const bool wide = depth == 16;
  // Each row writes only its own slice of the output, so row ranges can be handled independently.
  film_core::parallel::for_rows(rows, samples_per_row, [&](std::size_t r0, std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r) {
      // Input advances by the full line, output by samples, which skips any padding.
      const std::uint8_t* in = src + r * line;
      std::uint16_t* out = dst + r * samples_per_row;
      if (!wide) {
        for (std::size_t i = 0; i < samples_per_row; ++i) {
          // Values stay in 0..255 rather than being stretched to 16 bits; img.depth tells them
          // apart.
          out[i] = in[i];
        }
      } else if (big_endian) {
        for (std::size_t i = 0; i < samples_per_row; ++i) {
          // Bytes 0x12, 0x34 become 0x1234 here and 0x3412 in the branch below.
          out[i] = static_cast<std::uint16_t>((in[2 * i] << 8) | in[2 * i + 1]);
        }
      } else {
        for (std::size_t i = 0; i < samples_per_row; ++i) {
          out[i] = static_cast<std::uint16_t>(in[2 * i] | (in[2 * i + 1] << 8));
        }
      }
    }
  });
  return img;
}

Receiver::Receiver(const net::ScanParameters& p)
    : m_bytes_per_line(p.bytes_per_line > 0 ? static_cast<std::uint64_t>(p.bytes_per_line) : 0) {
  if (p.lines > 0 && p.bytes_per_line != 0) {
    m_expected = static_cast<std::uint64_t>(p.lines) * static_cast<std::uint64_t>(std::max(p.bytes_per_line, 0));
    // Reserve the whole image once so that appending never reallocates,
    // but never more than 1 GiB on the peer's word alone.
    m_bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(m_expected, std::uint64_t{1} << 30)));
  }
}

std::optional<float> Receiver::append(std::span<const std::uint8_t> record) {
  m_bytes.insert(m_bytes.end(), record.begin(), record.end());
  const double received = static_cast<double>(m_bytes.size());
  double fraction = 0.0;
  if (m_expected != 0) {
    // Capped at 0.99, even when more bytes arrive than were announced.
    fraction = std::min(received / static_cast<double>(m_expected), 0.99);
  } else {
    // With no expected size, progress approaches 0.99 without a known end: 500 lines received give
    // 0.495, 1500 give about 0.74.
    fraction = (1.0 - 1.0 / (received / (static_cast<double>(m_bytes_per_line) * 500.0) + 1.0)) * 0.99;
  }
  const auto f = static_cast<float>(fraction);
  // Compared with the last reported value, so small records add up: after 0.300, 0.303 stays
  // silent and 0.306 is reported.
  if (f - m_last >= 0.005F) {
    m_last = f;
    return f;
  }
  return std::nullopt;
}

}  // namespace film_scanner::scanner
