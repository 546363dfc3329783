/*
 * Ties the records the page sends to their JSON keys, and turns normalised crops into pixel
 * rectangles. Each constexpr table pairs keys with members and says which may be left out; the
 * macros near the end join each table to its type. ViewSpec and ThumbView embed the same geometry
 * group, so a key changed there changes in both. crop_px stands apart from the tables and treats
 * its two axes alike through crop_axis.
 */
#include "geometry/arg_records.hpp"

#include <cmath>

#include <film_core/numeric.hpp>

#include "record/record.hpp"

namespace app_lib::geometry {

namespace {

namespace j = record;

// Both keys are required, so the initialisers in the struct do not stand in for a missing key.
constexpr auto ir_removal_table = j::record<IrRemoval>("IrRemoval", j::required("enabled", &IrRemoval::enabled),
                                                       j::required("sensitivity", &IrRemoval::sensitivity));

constexpr auto auto_dust_table = j::record<AutoDust>("AutoDust", j::required("enabled", &AutoDust::enabled),
                                                     j::required("sensitivity", &AutoDust::sensitivity));

constexpr auto dust_stroke_table = j::record<DustStroke>("DustStroke", j::required("points", &DustStroke::points),
                                                         j::required("r", &DustStroke::r));

// The picture geometry as the view records spell it; every key may be left out.
constexpr auto view_geometry = j::group<PictureGeometry>(
    j::defaulted("image_crop", &PictureGeometry::image_crop), j::defaulted("rot90", &PictureGeometry::rot90),
    j::defaulted("flip_h", &PictureGeometry::flip_h), j::defaulted("flip_v", &PictureGeometry::flip_v),
    j::defaulted("angle", &PictureGeometry::angle));

// finish starts as true in the struct; as_initialised keeps that value when the key is absent.
constexpr auto view_spec_table = j::record<ViewSpec>(
    "ViewSpec", j::required("crop", &ViewSpec::crop), j::required("out_w", &ViewSpec::out_w),
    j::required("out_h", &ViewSpec::out_h), j::required("raw", &ViewSpec::raw),
    j::defaulted("finish", &ViewSpec::finish, j::as_initialised), j::embed(&ViewSpec::geometry, view_geometry),
    j::defaulted("dust", &ViewSpec::dust), j::defaulted("ir_removal", &ViewSpec::ir_removal),
    j::defaulted("auto_dust", &ViewSpec::auto_dust));
// Four required keys, finish, five from the geometry group and three cleaning keys make 13. Adding
// a key means changing this count.
static_assert(decltype(view_spec_table)::size == 13);

constexpr auto thumb_view_table = j::record<ThumbView>(
    "ThumbView", j::embed(&ThumbView::geometry, view_geometry), j::defaulted("dust", &ThumbView::dust),
    j::defaulted("ir_removal", &ThumbView::ir_removal), j::defaulted("edge", &ThumbView::edge));
static_assert(decltype(thumb_view_table)::size == 8);

constexpr auto geom_arg_table = j::record<GeomArg>(
    "GeomArg", j::required("crop_off", &GeomArg::crop_off), j::required("crop_scale", &GeomArg::crop_scale),
    j::required("view_off", &GeomArg::view_off), j::required("view_scale", &GeomArg::view_scale),
    j::required("angle", &GeomArg::angle), j::required("aspect", &GeomArg::aspect),
    j::required("orient", &GeomArg::orient));

constexpr auto clip_arg_table =
    j::record<ClipArg>("ClipArg", j::defaulted("high", &ClipArg::high), j::defaulted("low", &ClipArg::low),
                       j::defaulted("strict", &ClipArg::strict));

// One axis of crop_px: the start rounded into 0..size-1, the length rounded
// into 1..size-start. NaN counts as below the range.
std::pair<std::size_t, std::size_t> crop_axis(double start, double length, std::size_t size) {
  // Start 0.25 and length 0.5 on 1001 pixels give 250.25, rounded to 250, and 500.5, rounded to
  // 501.
  const auto n = static_cast<double>(size);
  double s = std::round(start * n);
  // For size 0, n - 1 would be -1, so the limit is held at 0.
  const double s_max = size == 0 ? 0.0 : n - 1.0;
  // Written as a negated comparison so that NaN, which fails every comparison, also becomes 0.
  if (!(s >= 0.0)) {
    s = 0.0;
  }
  if (s > s_max) {
    s = s_max;
  }
  const auto s0 = film_core::numeric::sat_cast<std::size_t>(s);
  // s0 is at most size - 1, or 0 for an empty axis, so this unsigned subtraction cannot wrap.
  const std::size_t room = size - s0;
  double l = std::round(length * n);
  if (!(l >= 1.0)) {
    l = 1.0;
  }
  // The cap comes after the raise to 1, so an empty axis ends with length 0. A start of 1.0 on 100
  // pixels becomes 99, leaving room for one.
  if (l > static_cast<double>(room)) {
    l = static_cast<double>(room);
  }
  return {s0, film_core::numeric::sat_cast<std::size_t>(l)};
}

}  // namespace

APP_LIB_JSON_DEFINE(IrRemoval, ir_removal_table)
APP_LIB_JSON_DEFINE(AutoDust, auto_dust_table)
APP_LIB_JSON_DEFINE(DustStroke, dust_stroke_table)
APP_LIB_JSON_DEFINE(ViewSpec, view_spec_table)
APP_LIB_JSON_DEFINE(ThumbView, thumb_view_table)
APP_LIB_JSON_DEFINE(GeomArg, geom_arg_table)
APP_LIB_JSON_DEFINE(ClipArg, clip_arg_table)

film_core::calibrate::SampleRect crop_px(const Rect& rect, std::size_t width, std::size_t height) {
  // On 400 x 300, [0.5, 0.9, 0.75, 0.2] gives x 200 with width 300 cut to 200, and y 270 with
  // height 60 cut to 30.
  const auto [x, w] = crop_axis(rect[0], rect[2], width);
  const auto [y, h] = crop_axis(rect[1], rect[3], height);
  return {x, y, w, h};
}

}  // namespace app_lib::geometry
