#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "film_core/numeric.hpp"
#include "film_core/parallel.hpp"

namespace {

using film_core::numeric::sat_cast;
using film_core::numeric::sat_round;

TEST(Parallel, ForRowsCoversEveryRowOnce) {
  for (std::size_t rows : {0U, 1U, 7U, 4000U}) {
    SCOPED_TRACE(rows);
    std::vector<int> hits(rows, 0);
    film_core::parallel::for_rows(rows, 3000, [&](std::size_t b, std::size_t e) {
      for (std::size_t r = b; r < e; ++r) {
        ++hits[r];
      }
    });
    EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), static_cast<std::ptrdiff_t>(rows));
  }
}

TEST(Parallel, ReductionRepeatsBitForBit) {
  // Float sums depend on order; the chunked merge must give one answer.
  const std::size_t rows = 3000;
  const std::size_t width = 1000;
  auto run = [&] {
    return film_core::parallel::reduce_rows(
        rows, width, 0.0F,
        [&](std::size_t b, std::size_t e) {
          float s = 0.0F;
          for (std::size_t r = b; r < e; ++r) {
            s += 1.0F / static_cast<float>(r + 1);
          }
          return s;
        },
        [](float a, float p) { return a + p; });
  };
  const float first = run();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(run(), first);
  }
}

TEST(Parallel, ExceptionsReachTheCaller) {
  EXPECT_THROW(film_core::parallel::for_rows(100000, 1000,
                                             [](std::size_t b, std::size_t) {
                                               if (b > 0) {
                                                 throw std::runtime_error("boom");
                                               }
                                             }),
               std::runtime_error);
}

TEST(Numeric, SaturatingCast) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(sat_cast<std::uint8_t>(nan), 0);
  EXPECT_EQ(sat_cast<std::uint8_t>(300.0), 255);
  EXPECT_EQ(sat_cast<std::uint8_t>(-3.0), 0);
  EXPECT_EQ(sat_cast<std::uint8_t>(254.9), 254);
  EXPECT_EQ(sat_cast<std::int32_t>(-2.7F), -2);
  EXPECT_EQ(sat_cast<std::uint64_t>(inf), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(sat_cast<std::int64_t>(-inf), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(sat_cast<std::size_t>(1e300), std::numeric_limits<std::size_t>::max());
  EXPECT_EQ(sat_round<std::uint16_t>(0.5), 1);
  EXPECT_EQ(sat_round<std::int32_t>(-0.5), -1);
  EXPECT_EQ(sat_round<std::uint16_t>(70000.0), 65535);
}

}  // namespace
