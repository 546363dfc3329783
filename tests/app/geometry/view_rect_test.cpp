#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "geometry/picture.hpp"

namespace {

using app_lib::geometry::Image;
using app_lib::geometry::Rect;
using film_core::calibrate::SampleRect;
namespace geometry = app_lib::geometry;

struct ViewRectCase {
  const char* name;
  std::uint8_t rot90;
  Rect crop;
  SampleRect expected;
};

// A 100 x 50 working image of a 1000 x 500 scan: one working pixel is ten
// scan pixels on either side; a quarter turn scales by the working height
// over the scan's height, which is the same tenth.
TEST(ViewRect, ScalesTheFullResolutionRectangleToThePictureOfTheWorkingImage) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<ViewRectCase> cases = {
      {"upright", 0, {100.0, 50.0, 500.0, 250.0}, {10, 5, 50, 25}},
      {"quarter turn", 1, {100.0, 200.0, 300.0, 500.0}, {10, 20, 30, 50}},
      {"half turn keeps the sides", 2, {0.0, 0.0, 1000.0, 500.0}, {0, 0, 100, 50}},
      {"NaN and negative origins count as zero", 0, {nan, -40.0, 200.0, 100.0}, {0, 0, 20, 10}},
      {"an empty rectangle is one pixel", 0, {30.0, 30.0, 0.0, 2.0}, {3, 3, 1, 1}},
  };
  const Image working = Image::filled(100, 50);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    geometry::ViewSpec view;
    view.geometry.rot90 = c.rot90;
    view.crop = c.crop;
    EXPECT_EQ(geometry::view_rect(working, 1000, 500, view), c.expected);
  }
}

TEST(ViewRect, CutToBorrowsAPictureItCoversAndCutsOneItDoesNot) {
  const Image picture = Image::filled(40, 30);
  const auto whole = geometry::cut_to(picture, {0, 0, 40, 30});
  EXPECT_FALSE(whole.owned());
  EXPECT_EQ(&whole.get(), &picture);
  // Larger than the picture from its origin is still all of it.
  EXPECT_FALSE(geometry::cut_to(picture, {0, 0, 90, 90}).owned());

  const auto part = geometry::cut_to(picture, {30, 20, 20, 20});
  ASSERT_TRUE(part.owned());
  EXPECT_EQ(part.get().width, 10U);
  EXPECT_EQ(part.get().height, 10U);
}

}  // namespace
