#include "views/gpu_upload_record.hpp"

#include "record/record.hpp"

namespace app_lib::views::gpu_upload {

namespace {

namespace j = record;

// The picture geometry as the bake record spells it: the crop last, and
// only the crop may be left out.
constexpr auto bake_geometry = j::group<geometry::PictureGeometry>(
    j::required("rot90", &geometry::PictureGeometry::rot90), j::required("flip_h", &geometry::PictureGeometry::flip_h),
    j::required("flip_v", &geometry::PictureGeometry::flip_v), j::required("angle", &geometry::PictureGeometry::angle),
    j::none_in_object("image_crop", &geometry::PictureGeometry::image_crop));

constexpr auto bake_spec_table = j::record<BakeSpec>(
    "BakeSpec", j::embed(&BakeSpec::geometry, bake_geometry), j::required("dust", &BakeSpec::dust),
    j::required("ir_removal", &BakeSpec::ir_removal), j::defaulted("skip_dust_heal", &BakeSpec::skip_dust_heal),
    j::defaulted("migan", &BakeSpec::migan), j::defaulted("auto_dust", &BakeSpec::auto_dust),
    j::defaulted("auto_dust_exclusions", &BakeSpec::auto_dust_exclusions));
static_assert(decltype(bake_spec_table)::size == 11);

}  // namespace

APP_LIB_JSON_DEFINE(BakeSpec, bake_spec_table)

}  // namespace app_lib::views::gpu_upload
