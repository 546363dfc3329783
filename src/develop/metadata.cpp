#include "develop/metadata.hpp"

#include "record/record.hpp"

namespace app_lib::develop::metadata {

namespace {

namespace j = record;
using M = Metadata;

// The texts may be missing from an object; the array form gives all ten.
constexpr auto metadata_table = j::record<M>(
    "Metadata", j::none_in_object("camera", &M::camera), j::none_in_object("lens", &M::lens),
    j::none_in_object("iso", &M::iso), j::none_in_object("shutter", &M::shutter),
    j::none_in_object("aperture", &M::aperture), j::required("width", &M::width),
    j::required("height", &M::height), j::required("file_size", &M::file_size),
    j::none_in_object("date", &M::date), j::none_in_object("note", &M::note));

}  // namespace

APP_LIB_JSON_DEFINE(Metadata, metadata_table)

}  // namespace app_lib::develop::metadata
