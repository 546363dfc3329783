#include "views/gpu_upload_record.hpp"

#include "record/record.hpp"

namespace app_lib::views::gpu_upload {

namespace {

namespace j = record;

constexpr auto bake_spec_table = j::record<BakeSpec>(
    "BakeSpec", j::required("rot90", &BakeSpec::rot90), j::required("flip_h", &BakeSpec::flip_h),
    j::required("flip_v", &BakeSpec::flip_v), j::required("angle", &BakeSpec::angle),
    j::none_in_object("image_crop", &BakeSpec::image_crop), j::required("dust", &BakeSpec::dust),
    j::required("ir_removal", &BakeSpec::ir_removal), j::defaulted("skip_dust_heal", &BakeSpec::skip_dust_heal),
    j::defaulted("migan", &BakeSpec::migan), j::defaulted("auto_dust", &BakeSpec::auto_dust),
    j::defaulted("auto_dust_exclusions", &BakeSpec::auto_dust_exclusions));

}  // namespace

APP_LIB_JSON_DEFINE(BakeSpec, bake_spec_table)

}  // namespace app_lib::views::gpu_upload
