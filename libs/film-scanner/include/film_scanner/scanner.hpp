#pragma once
/// The scanner library's face to the application: turning received scan
/// bytes into an image.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "film_scanner/net.hpp"
#include "film_scanner/types.hpp"

namespace film_scanner::scanner {

using types::ScanError;

/// How the bytes of one scan are laid out, from its parameters.
struct Layout {
  std::uint32_t bytes_per_line = 0;   ///< bytes of one line on the wire, positive
  std::uint32_t pixels_per_line = 0;  ///< the image width, positive
  std::uint8_t channels = 3;          ///< 1 gray, 3 RGB
  std::uint8_t depth = 16;            ///< 8 or 16

  /// Single-pass gray or RGB frames of depth 8 or 16 with a consistent line
  /// size; anything else is refused.
  [[nodiscard]] static std::expected<Layout, ScanError> from_params(const net::ScanParameters& p);

  /// Complete lines of `bytes` as samples; a trailing partial line is
  /// dropped and padding at the end of each line skipped.
  [[nodiscard]] std::expected<types::ScanImage, ScanError> assemble(std::span<const std::uint8_t> bytes,
                                                                    bool big_endian,
                                                                    std::optional<std::uint32_t> dpi) const;
};

/// The receive buffer of one scan with its progress fraction.
class Receiver {
 public:
  /// Reserves lines x bytes per line (at most 1 GiB) when the height is known.
  explicit Receiver(const net::ScanParameters& p);

  /// Appends one record; returns the fraction to report when it rose by at
  /// least 0.005 since the last report. Stays at or below 0.99.
  std::optional<float> append(std::span<const std::uint8_t> record);

  [[nodiscard]] const std::vector<std::uint8_t>& bytes() const { return m_bytes; }
  /// Hands the bytes over and leaves the buffer empty.
  [[nodiscard]] std::vector<std::uint8_t> take() { return std::move(m_bytes); }

 private:
  std::vector<std::uint8_t> m_bytes;
  std::uint64_t m_expected = 0;  ///< lines x bytes per line, 0 when unknown
  std::uint64_t m_bytes_per_line = 0;
  float m_last = 0.0F;
};

}  // namespace film_scanner::scanner
