// The vector RGBA half packing of the pixel feeds against the single
// conversion it stands for, on every instruction set it is compiled for.
#include <gtest/gtest.h>

#include <hwy/targets.h>

#include <bit>
#include <cstdint>
#include <random>
#include <vector>

#include "util/half_float.hpp"

namespace {

constexpr std::uint16_t ALPHA = 0x3C00;

// Every sign and exponent, each with the mantissas around the rounding
// decisions (the dropped 13 bits just below, at and above a half, odd and
// even kept bits), the quiet and signalling NaN payloads, and random ones.
std::vector<float> awkward_floats() {
  std::vector<float> in;
  std::mt19937 rng(11);
  for (std::uint32_t top = 0; top < 512; ++top) {
    for (const std::uint32_t mant : {0x0U, 0x1U, 0xFFFU, 0x1000U, 0x1001U, 0x1FFFU, 0x2000U, 0x2FFFU, 0x3000U,
                                     0x3001U, 0x400000U, 0x400001U, 0x7FE000U, 0x7FFFFFU}) {
      in.push_back(std::bit_cast<float>((top << 23) | mant));
    }
    for (int k = 0; k < 40; ++k) {
      in.push_back(std::bit_cast<float>((top << 23) | (static_cast<std::uint32_t>(rng()) & 0x7FFFFFU)));
    }
  }
  while (in.size() % 3 != 0) {
    in.push_back(0.5F);
  }
  return in;
}

TEST(HalfFloatPacking, EveryInstructionSetGivesTheSingleConversionsBits) {
  const std::vector<float> in = awkward_floats();
  const std::size_t pixels = in.size() / 3;
  std::vector<std::uint16_t> want(4 * pixels);
  for (std::size_t i = 0; i < pixels; ++i) {
    for (std::size_t c = 0; c < 3; ++c) {
      want[4 * i + c] = app_lib::util::f32_to_f16(in[3 * i + c]);
    }
    want[4 * i + 3] = ALPHA;
  }
  const std::vector<std::int64_t> targets = hwy::SupportedAndGeneratedTargets();
  ASSERT_FALSE(targets.empty());
  for (const std::int64_t t : targets) {
    SCOPED_TRACE(hwy::TargetName(t));
    hwy::SetSupportedTargetsForTest(t);
    std::vector<std::uint16_t> got(4 * pixels, 0xDEAD);
    app_lib::util::rgb_to_rgba_f16(in.data(), got.data(), pixels, ALPHA);
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i], want[i]) << "pixel " << i / 4 << ", channel " << i % 4;
    }
    // Short runs from odd starts take the tail path and write nothing past
    // their last pixel.
    for (std::size_t n = 0; n < 40; ++n) {
      const std::size_t from = (n * 5) % 13;
      std::vector<std::uint16_t> part(4 * (n + 1), 0xDEAD);
      app_lib::util::rgb_to_rgba_f16(in.data() + 3 * from, part.data(), n, ALPHA);
      for (std::size_t i = 0; i < 4 * n; ++i) {
        ASSERT_EQ(part[i], want[4 * from + i]) << n << " pixels from " << from;
      }
      for (std::size_t i = 4 * n; i < part.size(); ++i) {
        ASSERT_EQ(part[i], 0xDEAD) << n << " pixels wrote past their end";
      }
    }
  }
  hwy::SetSupportedTargetsForTest(0);
}

}  // namespace
