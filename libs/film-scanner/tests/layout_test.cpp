// From scan parameters and received bytes to an image, and the progress of
// a scan in flight.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "film_scanner/scanner.hpp"

namespace {

using film_scanner::net::ScanParameters;
using film_scanner::scanner::Layout;
using film_scanner::scanner::Receiver;
using film_scanner::types::Frame;
using film_scanner::types::ScanError;

// Puts the last-frame flag at the end so that it can default to true. The numbers are bytes per
// line, pixels per line, lines and depth, in that order.
ScanParameters params(Frame f, std::int32_t bpl, std::int32_t ppl, std::int32_t lines, std::int32_t depth,
                      bool last = true) {
  return ScanParameters{f, last, bpl, ppl, lines, depth};
}

// The cases also fix the order of the checks. The Blue case has the last-frame flag cleared as
// well, yet must report three-pass scanning and not a multi-frame scan.
TEST(Layout, RefusesWhatItCannotAssemble) {
  struct Case {
    ScanParameters p;
    ScanError error;
  };
  // Apart from the fault under test the values are mostly consistent. 300 bytes fit 100 RGB pixels
  // exactly, 13 bytes hold 100 one-bit pixels, and 5999 is one byte short of 1000 x 3 x 2.
  const std::vector<Case> cases = {
      {params(Frame::Red, 100, 100, 10, 8),
       ScanError::protocol("three-pass scanning (Red frames) is not supported")},
      {params(Frame::Blue, 100, 100, 10, 8, false),
       ScanError::protocol("three-pass scanning (Blue frames) is not supported")},
      {params(Frame::Rgb, 300, 100, 10, 8, false), ScanError::protocol("multi-frame scans are not supported")},
      {params(Frame::Gray, 13, 100, 10, 1), ScanError::unsupported("depth", "1", {"8", "16"})},
      {params(Frame::Gray, 0, 100, 10, 8), ScanError::protocol("invalid scan geometry: 100 pixels, 0 bytes per line")},
      {params(Frame::Gray, 100, -5, 10, 8), ScanError::protocol("invalid scan geometry: -5 pixels, 100 bytes per line")},
      {params(Frame::Rgb, 5999, 1000, 10, 16), ScanError::protocol("bytes per line is smaller than the pixel data")},
      // 3 x 2^30 pixels x 2 bytes overflows 32 bits: the check must not.
      {params(Frame::Rgb, 0x7FFFFFFF, 0x40000000, 1, 16),
       ScanError::protocol("bytes per line is smaller than the pixel data")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.to_string());
    auto got = Layout::from_params(c.p);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error);
  }
  // Two bytes more than the 6000 of pixel data is padding, which is accepted and kept in the line
  // length.
  auto ok = Layout::from_params(params(Frame::Rgb, 6002, 1000, 10, 16));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->channels, 3);
  EXPECT_EQ(ok->bytes_per_line, 6002U);
}

TEST(Layout, AssemblesCompleteLinesInEitherByteOrder) {
  // Two RGB 16-bit pixels a line with 2 bytes of padding, 2.5 lines received.
  const Layout layout = *Layout::from_params(params(Frame::Rgb, 14, 2, 3, 16));
  // Each sample is the byte pair (line, index in line), so its value tells where it came from: the
  // first sample of the second line is 0x0100 in big-endian order.
  std::vector<std::uint8_t> bytes;
  for (int line = 0; line < 2; ++line) {
    for (int s = 0; s < 6; ++s) {
      bytes.push_back(static_cast<std::uint8_t>(line));
      bytes.push_back(static_cast<std::uint8_t>(s));
    }
    bytes.push_back(0xEE);  // padding
    bytes.push_back(0xEE);
  }
  bytes.insert(bytes.end(), 7, 0x55);  // a partial last line
  auto big = layout.assemble(bytes, true, 300U);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->width, 2U);
  // The height follows the complete lines received, not the 3 lines announced in the parameters.
  EXPECT_EQ(big->height, 2U);
  EXPECT_EQ(big->channels, 3);
  EXPECT_EQ(big->depth, 16);
  EXPECT_EQ(big->dpi, 300U);
  ASSERT_EQ(big->samples.size(), 12U);
  EXPECT_EQ(big->samples[0], 0x0000);
  EXPECT_EQ(big->samples[5], 0x0005);
  EXPECT_EQ(big->samples[6], 0x0100);
  EXPECT_EQ(big->samples[11], 0x0105);
  auto little = layout.assemble(bytes, false, std::nullopt);
  ASSERT_TRUE(little.has_value());
  EXPECT_EQ(little->samples[5], 0x0500);
  EXPECT_EQ(little->samples[6], 0x0001);
  EXPECT_FALSE(little->dpi.has_value());
}

TEST(Layout, WidensEightBitSamplesAndDropsPartialRows) {
  // A line is 2999 pixels and one padding byte, and the height is unknown (-1). 10000 bytes
  // therefore give 3 full lines, and the last 1000 bytes are dropped.
  const Layout layout = *Layout::from_params(params(Frame::Gray, 3000, 2999, -1, 8));
  std::vector<std::uint8_t> bytes(10000);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(i);
  }
  auto img = layout.assemble(bytes, false, std::nullopt);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->height, 3U);
  EXPECT_EQ(img->samples.size(), 3U * 2999U);
  // Widening keeps the value: 255 stays 255 and is not scaled to 65535.
  EXPECT_EQ(img->samples[255], 255);
  EXPECT_EQ(img->samples[2999], bytes[3000]);  // the line padding byte is skipped
  // Enough bytes for the pixels of a line but not for its padding, so no line is complete and the
  // result is an error instead of an empty image.
  const std::vector<std::uint8_t> short_bytes(2999);
  EXPECT_EQ(layout.assemble(short_bytes, false, std::nullopt).error(),
            ScanError::protocol("scan returned no image data"));
}

// With no height to divide by, the expected values fit 0.99 * n / (n + 500000) for n bytes: 500000
// bytes give 0.495 and 1500000 give 0.7425. The fraction keeps rising but stays under 0.99.
TEST(Receiver, ProgressWithUnknownHeight) {
  Receiver rx(params(Frame::Gray, 1000, 1000, -1, 8));
  std::vector<float> reported;
  const std::vector<std::uint8_t> record(100000);
  for (int i = 0; i < 15; ++i) {
    if (auto f = rx.append(record)) {
      reported.push_back(*f);
    }
    if (i == 4) {
      EXPECT_FLOAT_EQ(reported.back(), 0.495F);
    }
  }
  EXPECT_FLOAT_EQ(reported.back(), 0.7425F);
  const std::vector<std::uint8_t> big(1 << 20);
  for (int i = 0; i < 60; ++i) {
    if (auto f = rx.append(big)) {
      reported.push_back(*f);
    }
  }
  // Smaller advances are held back, so consecutive reports differ by at least 0.005 even when the
  // curve flattens.
  for (std::size_t i = 1; i < reported.size(); ++i) {
    EXPECT_GE(reported[i] - reported[i - 1], 0.005F);
  }
  EXPECT_LT(reported.back(), 0.99F);
}

TEST(Receiver, ProgressWithKnownHeightStopsAt99) {
  Receiver rx(params(Frame::Gray, 100, 100, 100, 8));
  // A known height lets the receiver reserve 100 x 100 bytes up front.
  EXPECT_GE(rx.bytes().capacity(), 10000U);
  EXPECT_FALSE(rx.append({}).has_value());  // an empty record changes nothing
  EXPECT_TRUE(rx.bytes().empty());
  const std::vector<std::uint8_t> small(40);
  EXPECT_FALSE(rx.append(small).has_value());  // 0.004 is below the step
  // The step is measured from the last reported value, so the unreported 40 bytes count too: 80 /
  // 10000 is 0.008.
  EXPECT_FLOAT_EQ(*rx.append(small), 0.008F);
  // Brings the total to exactly 10000 bytes, where the fraction is capped at 0.99 instead of
  // reaching 1.
  const std::vector<std::uint8_t> rest(9920);
  EXPECT_FLOAT_EQ(*rx.append(rest), 0.99F);
  // Data beyond the announced size is still stored, but progress is already at the cap and nothing
  // more is reported.
  const std::vector<std::uint8_t> extra(5000);
  EXPECT_FALSE(rx.append(extra).has_value());
  EXPECT_EQ(rx.bytes().size(), 15000U);
}

}  // namespace
