#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "film_core/image.hpp"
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

// A pool hands a kept buffer back to the next use (the smallest that holds
// it, so a small request does not take the large one) and never keeps more
// than its bounds: the smallest kept buffers go first.
// A chunk of a parallel loop that waits, isolated, for a loop of its own
// never takes up another chunk of the outer loop meanwhile, and the inner
// work is all done.
TEST(Parallel, AnIsolatedWaitTakesNoOuterChunk) {
  constexpr std::size_t outer = 64;
  constexpr std::size_t inner = 64;
  std::atomic<std::size_t> nested{0};
  std::atomic<std::size_t> done{0};
  thread_local bool waiting = false;
  film_core::parallel::run_chunks(outer, [&](std::size_t) {
    if (waiting) {
      nested.fetch_add(1);
    }
    film_core::parallel::isolated([&] {
      waiting = true;
      film_core::parallel::run_chunks(inner, [&](std::size_t) {
        std::uint64_t x = 1;
        for (int i = 0; i < 20000; ++i) {
          x = x * 6364136223846793005ULL + 1;
        }
        done.fetch_add(x != 0 ? 1 : 0);
      });
      waiting = false;
    });
  });
  EXPECT_EQ(nested.load(), 0U);
  EXPECT_EQ(done.load(), outer * inner);
}

TEST(Parallel, BufferPoolReusesTheSmallestFittingBufferWithinItsBounds) {
  film_core::parallel::BufferPool<float> pool(1000 * sizeof(float), 3);
  std::vector<float> large = pool.take(600);
  std::vector<float> small = pool.take(100);
  ASSERT_EQ(large.size(), 600U);
  ASSERT_EQ(small.size(), 100U);
  const float* large_at = large.data();
  const float* small_at = small.data();
  pool.give_back(std::move(large));
  pool.give_back(std::move(small));
  EXPECT_EQ(pool.kept_bytes(), 700 * sizeof(float));

  std::vector<float> again = pool.take(80);
  EXPECT_EQ(again.data(), small_at);
  EXPECT_EQ(again.size(), 80U);
  std::vector<float> bigger = pool.take(500);
  EXPECT_EQ(bigger.data(), large_at);
  EXPECT_EQ(pool.kept_bytes(), 0U);
  // Nothing kept is large enough: a new buffer.
  std::vector<float> fresh = pool.take(900);
  EXPECT_NE(fresh.data(), large_at);
  EXPECT_EQ(fresh.size(), 900U);

  pool.give_back(std::move(again));
  pool.give_back(std::move(bigger));
  // 900 more would pass 1000 floats: both smaller ones are freed for it.
  pool.give_back(std::move(fresh));
  EXPECT_EQ(pool.kept_bytes(), 900 * sizeof(float));
  // A buffer beyond the bound alone is not kept.
  pool.give_back(std::vector<float>(2000));
  EXPECT_EQ(pool.kept_bytes(), 900 * sizeof(float));

  film_core::parallel::BufferPool<float> two(1000 * sizeof(float), 2);
  for (std::size_t n : {10U, 20U, 30U}) {
    two.give_back(std::vector<float>(n));
  }
  // The count bound keeps the two largest.
  EXPECT_EQ(two.kept_bytes(), 50 * sizeof(float));
}

// Pixel planes are made without a fill: each must still start black, also
// on storage a freed plane leaves behind (small planes come from the heap,
// large ones from fresh pages), and a copy must keep every value.
TEST(Parallel, PixelPlanesStartBlackOnReusedStorageAndCopyWhole) {
  using film_core::image::Pixels;
  using film_core::image::Rgb;
  const auto black = [](const Pixels& p) {
    return std::all_of(p.begin(), p.end(), [](const Rgb& v) { return v[0] == 0.0F && v[1] == 0.0F && v[2] == 0.0F; });
  };
  for (const std::size_t n : {std::size_t{1000}, std::size_t{1} << 20, std::size_t{5} << 20}) {
    for (int round = 0; round < 2; ++round) {
      Pixels made = film_core::parallel::new_pixels(n);
      Pixels sized(n);
      Pixels grown;
      grown.resize(n);
      ASSERT_EQ(made.size(), n);
      EXPECT_TRUE(black(made)) << n;
      EXPECT_TRUE(black(sized)) << n;
      EXPECT_TRUE(black(grown)) << n;
      for (Pixels* p : {&made, &sized, &grown}) {
        std::fill(p->begin(), p->end(), Rgb{0.5F, -1.0F, 7.0F});
      }
      made[n / 2] = {1.0F, 2.0F, 3.0F};
      const Pixels copy = made;
      EXPECT_TRUE(std::equal(copy.begin(), copy.end(), made.begin(), made.end())) << n;
    }
  }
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
  // The edges of the range, where a float or double meets the type's limits.
  EXPECT_EQ(sat_cast<std::int64_t>(9.2233720368547758e18), std::numeric_limits<std::int64_t>::max());  // 2^63
  EXPECT_EQ(sat_cast<std::int64_t>(-9.2233720368547758e18), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(sat_cast<std::int64_t>(9.2233715e18F), 9223371487098961920LL);  // largest float below 2^63
  EXPECT_EQ(sat_cast<std::uint32_t>(4294967295.9), 4294967295U);
  EXPECT_EQ(sat_cast<std::uint32_t>(4294967296.0), 4294967295U);
  EXPECT_EQ(sat_cast<std::int8_t>(-128.9F), -128);
  EXPECT_EQ(sat_cast<std::int8_t>(-129.0F), -128);
  EXPECT_EQ(sat_cast<std::int8_t>(127.99F), 127);
  EXPECT_EQ(sat_cast<std::uint8_t>(-0.99F), 0);
  EXPECT_EQ(sat_cast<std::int32_t>(-0.99F), 0);
  EXPECT_EQ(sat_round<std::uint8_t>(254.5F), 255);
  EXPECT_EQ(sat_round<std::uint8_t>(0.49999997F), 0);
}

// sat_round must agree with rounding by the library and then saturating,
// around every half and at the limits of each target type.
template <class To, class From>
void expect_rounds_like_the_library(From v) {
  const From r = std::round(v);
  To want;
  if (std::isnan(v)) {
    want = 0;
  } else if (r >= static_cast<From>(std::numeric_limits<To>::max())) {
    want = std::numeric_limits<To>::max();
  } else if (r <= static_cast<From>(std::numeric_limits<To>::min())) {
    want = std::numeric_limits<To>::min();
  } else {
    want = static_cast<To>(r);
  }
  ASSERT_EQ(sat_round<To>(v), want) << std::hexfloat << v;
}

TEST(Numeric, SatRoundMatchesLibraryRounding) {
  for (int k = -300; k <= 70000; ++k) {
    for (float base : {static_cast<float>(k), static_cast<float>(k) + 0.5F}) {
      float v = base;
      for (int step = 0; step < 3; ++step) {
        v = std::nextafter(v, -1e30F);
      }
      for (int step = 0; step < 7; ++step, v = std::nextafter(v, 1e30F)) {
        expect_rounds_like_the_library<std::uint8_t>(v);
        expect_rounds_like_the_library<std::int8_t>(v);
        expect_rounds_like_the_library<std::uint16_t>(v);
        expect_rounds_like_the_library<std::int32_t>(v);
        expect_rounds_like_the_library<std::int32_t>(static_cast<double>(v));
      }
    }
  }
  for (double v : {9.2233720368547758e18, -9.2233720368547758e18, 1.8446744073709552e19, 4294967295.5, 4294967294.5,
                   -2147483648.5, -2147483648.4, 2147483647.5, 1e300, -1e300}) {
    expect_rounds_like_the_library<std::int64_t>(v);
    expect_rounds_like_the_library<std::uint64_t>(v);
    expect_rounds_like_the_library<std::uint32_t>(v);
    expect_rounds_like_the_library<std::int32_t>(v);
    expect_rounds_like_the_library<std::int64_t>(static_cast<float>(v));
    expect_rounds_like_the_library<std::uint64_t>(static_cast<float>(v));
  }
}

}  // namespace
