// The declared records: the edit record, the command argument records, the
// frame edits and roll settings, and the export records, read from command
// arguments and from stored texts, and written back.

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "views/gpu_upload_record.hpp"
#include "util/base64.hpp"
#include "geometry/arg_records.hpp"
#include "export/export_records.hpp"
#include "roll/frame_edits.hpp"
#include "develop/invert_params.hpp"
#include "record/args.hpp"
#include "record/json.hpp"
#include "develop/metadata.hpp"

namespace {

using app_lib::geometry::ClipArg;
using app_lib::geometry::DustStroke;
using app_lib::export_::ExportFinishMeta;
using app_lib::export_::ExportFormat;
using app_lib::geometry::GeomArg;
using app_lib::geometry::IrRemoval;
using app_lib::export_::MetaOverride;
using app_lib::geometry::ThumbView;
using app_lib::geometry::ViewSpec;
using app_lib::views::gpu_upload::BakeSpec;
using app_lib::develop::metadata::Metadata;
using app_lib::roll::Film;
using app_lib::roll::FrameEdits;
using app_lib::roll::RollSettings;
using app_lib::develop::InvertParams;
using nlohmann::json;
namespace rj = app_lib::record;

// Reads the declared records by three routes and compares the outcome, ok or the complete error
// sentence. arg_result goes through Args, value_result through read on a parsed value, text_result
// through read_text on raw text, and run_cases runs lists of such reads. Other tests look at the
// values read, the defaults and the written form directly. The InvertParams tests build their
// objects on the sixteen keys here, which are enough for a read to succeed; the fragment has no
// braces so that with_required can add members.
constexpr const char* required_keys =
    R"("mode":"d","stock":"none","exposure":0,"black":0,"gamma":0.4545,"auto_wb":true,"temp":5500,"tint":0,)"
    R"("contrast":0,"highlights":0,"shadows":0,"whites":0,"blacks":0,"texture":0,"vibrance":0,"saturation":0)";

// The extra members follow the required ones and are passed without a leading comma. A key given
// again there wins once the text is parsed, as nlohmann keeps the last one: exposure 0 followed by
// exposure 2 reads as 2.
std::string with_required(const std::string& extra) {
  return "{" + std::string(required_keys) + (extra.empty() ? "" : "," + extra) + "}";
}

// The argument `key` of command `command` read as T: "ok" or the page's sentence.
template <class T>
std::string arg_result(const std::string& command, const std::string& key, const std::string& payload) {
  const json p = json::parse(payload);
  const auto r = rj::Args(command, p).required<T>(key);
  return r ? std::string("ok") : r.error();
}

// The text must be valid JSON, as json::parse throws otherwise. Parsing also drops line, column
// and repeated keys, so cases about those need text_result.
template <class T>
std::string value_result(const std::string& text) {
  const auto r = rj::read<T>(json::parse(text));
  return r ? std::string("ok") : r.error();
}

template <class T>
std::string text_result(const std::string& text) {
  const auto r = rj::read_text<T>(text);
  return r ? std::string("ok") : r.error();
}

// The read is held as a function rather than a finished string, so that it runs inside run_cases,
// under the trace that carries the case's name.
struct Case {
  std::string name;
  std::function<std::string()> run;
  std::string expected;
};

void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(), c.expected);
  }
}

std::string params_arg(const std::string& params) {
  return arg_result<InvertParams>("render_view", "params", R"({"params":)" + params + "}");
}

// Builds the array form with n elements, each of a type its position accepts, so that only the
// length can be at fault. array_of(6) gives ["d","none",null,null,1,1]. The first four are fixed,
// so an n below 4 still gives four.
std::string array_of(std::size_t n) {
  std::string s = R"(["d","none",null,null)";
  for (std::size_t i = 4; i < n; ++i) {
    // positions 7 (auto_wb) and 11..14 are booleans, 15, 16 texts, 30..33 curves,
    // 72 the samples, 73, 74 texts, 75 a boolean, 77..79 RGBs
    if (i == 7 || (i >= 11 && i <= 14) || i == 75) {
      s += ",true";
    } else if (i == 15 || i == 16 || i == 73 || i == 74) {
      s += ",\"x\"";
    } else if (i == 10 || i >= 77) {
      s += ",[1,1,1]";
    } else if (i >= 30 && i <= 33) {
      s += ",[[0,0],[1,1]]";
    } else if (i == 72) {
      s += ",[]";
    } else {
      s += ",1";
    }
  }
  return s + "]";
}

// Wrong types are found while the given keys are walked, missing keys afterwards, so
// {"exposure":"x"} complains about x although mode is missing too. The parsed object is sorted by
// key, so contrast with null is reported before exposure with true, although it was written
// second.
TEST(InvertParamsRead, ErrorsOfTheEditRecord) {
  // For a short array the sentence gives the position of the first missing value that has no
  // default. ["d","none",null] holds three values, but d_max_override at position 3 takes its
  // default and exposure at position 4 has none, so the length reads 4. With 24 values the gap is
  // saturation at position 24; with 25 the rest is filled in. A surplus is reported by the real
  // length, 81.
  run_cases({
      {"empty object", [] { return params_arg("{}"); },
       "invalid args `params` for command `render_view`: missing field `mode`"},
      {"type error before missing field", [] { return params_arg(R"({"exposure":"x"})"); },
       "invalid args `params` for command `render_view`: invalid type: string \"x\", expected f32"},
      {"first wrong key in byte order", [] { return params_arg(R"({"exposure":true,"contrast":null})"); },
       "invalid args `params` for command `render_view`: invalid type: null, expected f32"},
      {"rgb too short", [] { return params_arg(with_required(R"("base_override":[1,1])")); },
       "invalid args `params` for command `render_view`: invalid length 2, expected an array of length 3"},
      {"rgb too long", [] { return params_arg(with_required(R"("base_override":[1,1,1,1])")); },
       "invalid args `params` for command `render_view`: invalid length 4, expected fewer elements in array"},
      {"bool key", [] { return params_arg(with_required(R"("hdr":1)")); },
       "invalid args `params` for command `render_view`: invalid type: integer `1`, expected a boolean"},
      {"text key", [] { return params_arg(with_required(R"("wb_mode":null)")); },
       "invalid args `params` for command `render_view`: invalid type: null, expected a string"},
      {"curve point", [] { return params_arg(with_required(R"("tc_red":[[0,0],[1]])")); },
       "invalid args `params` for command `render_view`: invalid length 1, expected an array of length 2"},
      {"samples not a list", [] { return params_arg(with_required(R"("pc_samples":{})")); },
       "invalid args `params` for command `render_view`: invalid type: map, expected a sequence"},
      {"sample missing key",
       [] { return params_arg(with_required(R"("pc_samples":[{"hue":1,"sat":1,"lum":1,"hue_shift":1,)"
                                            R"("sat_shift":1,"lum_shift":1,"variance":1}])")); },
       "invalid args `params` for command `render_view`: missing field `range`"},
      {"sample array short", [] { return params_arg(with_required(R"("pc_samples":[[1,2,3,4,5,6,7]])")); },
       "invalid args `params` for command `render_view`: invalid length 7, expected struct PointColorSample with 8 "
       "elements"},
      {"sample of wrong type", [] { return params_arg(with_required(R"("pc_samples":[1])")); },
       "invalid args `params` for command `render_view`: invalid type: integer `1`, expected struct "
       "PointColorSample"},
      {"not a record", [] { return params_arg("\"d\""); },
       "invalid args `params` for command `render_view`: invalid type: string \"d\", expected struct InvertParams"},
      {"absent argument", [] { return arg_result<InvertParams>("render_view", "params", "{}"); },
       "invalid args `params` for command `render_view`: command render_view missing required key params"},
      {"array of 24", [] { return params_arg(array_of(24)); },
       "invalid args `params` for command `render_view`: invalid length 24, expected struct InvertParams with 80 "
       "elements"},
      {"array stopping in the overrides", [] { return params_arg(R"(["d","none",null])"); },
       "invalid args `params` for command `render_view`: invalid length 4, expected struct InvertParams with 80 "
       "elements"},
      {"array of 81", [] { return params_arg(array_of(81)); },
       "invalid args `params` for command `render_view`: invalid length 81, expected fewer elements in array"},
      {"array of 25", [] { return params_arg(array_of(25)); }, "ok"},
      {"array of 80", [] { return params_arg(array_of(80)); }, "ok"},
  });
}

TEST(InvertParamsRead, AbsentKeysTakeTheirValues) {
  const auto fresh = app_lib::develop::default_invert_params();
  const json only_required = json::parse(with_required(""));
  const auto p = rj::read<InvertParams>(only_required);
  ASSERT_TRUE(p.has_value()) << p.error();
  // The whole record is compared, so the values in required_keys must equal those of
  // default_invert_params. The checks after it pin single values, which would otherwise go
  // unnoticed if both sides changed together.
  EXPECT_EQ(*p, fresh);
  EXPECT_EQ(p->gamma, 0.4545F);
  EXPECT_EQ(p->cg_blending, 50.0F);
  EXPECT_TRUE(p->pz_enabled);
  EXPECT_EQ(p->pz_strength, 0.7F);
  EXPECT_EQ(p->tc_curve, app_lib::develop::identity_curve());
  EXPECT_EQ(p->pz_hi, (app_lib::develop::Rgb{1, 1, 1}));
  EXPECT_EQ(p->meter_border, "auto");
  EXPECT_EQ(p->meter_anchor, "highlight");
  EXPECT_EQ(p->wb_mode, "gain");
  EXPECT_EQ(p->tone_mode, "filmic");
  EXPECT_FALSE(p->base_override.has_value());

  // Null counts as no override, the unknown key dMaxOverride is ignored, and an explicit empty
  // curve stays empty instead of becoming the identity curve that an absent key gives. 1.5e300 is
  // past the float range and turns into infinity.
  const auto q = rj::read<InvertParams>(json::parse(with_required(
      R"("exposure":2,"base_override":null,"dMaxOverride":3,"tc_curve":[],"d_max_override":1.5e300)")));
  ASSERT_TRUE(q.has_value()) << q.error();
  EXPECT_EQ(q->exposure, 2.0F);
  EXPECT_FALSE(q->base_override.has_value());
  EXPECT_TRUE(q->tc_curve.empty());
  EXPECT_EQ(q->d_max_override, std::numeric_limits<float>::infinity());

  // The array form fills positions after `saturation` with absent values.
  const auto a = rj::read<InvertParams>(json::parse(array_of(25)));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->cg_blending, 50.0F);
  EXPECT_EQ(a->tone_mode, "filmic");
  // Position 24 was given as 1, so saturation differs from the 0 of a fresh record; the array
  // ended there, and later positions took their defaults.
  EXPECT_EQ(a->saturation, 1.0F);
}

TEST(InvertParamsWrite, PrettySidecarFormRoundTrips) {
  auto p = app_lib::develop::default_invert_params();
  const std::string text = rj::to_pretty(p);
  // All 80 keys in declaration order, nothing left out.
  const auto keys = json::parse(text).size();
  // Counted after parsing, so a key written twice would count once and bring the number below 80.
  EXPECT_EQ(keys, 80U);
  // rfind with start 0 can match only at the beginning, which makes this a prefix test. It fixes
  // the order of the first five keys and shows that empty overrides are written as null rather
  // than left out.
  EXPECT_EQ(text.rfind("{\n  \"mode\": \"d\",\n  \"stock\": \"none\",\n  \"base_override\": null,\n"
                       "  \"d_max_override\": null,\n  \"exposure\": 0.0,\n",
                       0),
            0U);
  EXPECT_NE(text.find("\n  \"gamma\": 0.4545,\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"tc_curve\": [\n    [\n      0.0,\n      0.0\n    ],\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"pc_samples\": [],\n"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 2), "\n}");
  EXPECT_LT(text.find("\"cm_magenta_lum\""), text.find("\"pc_samples\""));

  // These values strain the round trip: 0.1F and minus one third have no exact decimal of a few
  // digits, 1e-7F and 3e38F need an exponent, and the stock text holds quotes and a newline. The
  // record must still compare equal after the pretty and the compact form.
  p.base_override = app_lib::develop::Rgb{0.1F, 1e-7F, 3e38F};
  p.d_max_override = 2.25F;
  p.exposure = -1.0F / 3.0F;
  p.pc_samples = {{10, 0.5F, 0.25F, 1, 2, 3, -4, 50}};
  p.tc_green = {{0, 0.1F}, {0.5F, 0.6F}, {1, 1}};
  p.stock = "K\u00e9 \"400\"\n";
  const auto back = rj::read_text<InvertParams>(rj::to_pretty(p));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, p);
  const auto compact = rj::read<InvertParams>(json::parse(rj::to_text(p)));
  ASSERT_TRUE(compact.has_value());
  EXPECT_EQ(*compact, p);
  EXPECT_NE(rj::to_text(p).find(R"("pc_samples":[{"hue":10.0,"sat":0.5,"lum":0.25,"hue_shift":1.0,)"),
            std::string::npos);
}

TEST(ArgRecordsRead, ViewAndGeometryRecords) {
  // A BakeSpec may leave its crop out of an object but not out of an array: [0,false,false,0]
  // fails at position 4, the crop's place, where null would do. With [] in that place the crop
  // itself is read and refused for having 0 of its 4 numbers, before the wrong value after it is
  // noticed.
  run_cases({
      {"view without crop", [] { return arg_result<ViewSpec>("render_view", "view", R"({"view":{"out_w":1}})"); },
       "invalid args `view` for command `render_view`: missing field `crop`"},
      {"fractional out_w",
       [] { return value_result<ViewSpec>(R"({"crop":[0,0,1,1],"out_w":12.5,"out_h":1,"raw":false})"); },
       "invalid type: floating point `12.5`, expected u32"},
      {"rot90 256",
       [] { return value_result<ViewSpec>(R"({"crop":[0,0,1,1],"out_w":1,"out_h":1,"raw":false,"rot90":256})"); },
       "invalid value: integer `256`, expected u8"},
      {"rot90 -1", [] { return value_result<BakeSpec>(R"([-1])"); }, "invalid value: integer `-1`, expected u8"},
      {"view not a record", [] { return value_result<ViewSpec>("true"); },
       "invalid type: boolean `true`, expected struct ViewSpec"},
      {"view array of 3", [] { return value_result<ViewSpec>("[[0,0,1,1],1,1]"); },
       "invalid length 3, expected struct ViewSpec with 13 elements"},
      {"geometry without orient",
       [] {
         return value_result<GeomArg>(
             R"({"crop_off":[0,0],"crop_scale":[1,1],"view_off":[0,0],"view_scale":[1,1],"angle":0,"aspect":1})");
       },
       "missing field `orient`"},
      {"geometry array of 2", [] { return value_result<GeomArg>("[[0,0],[1,1]]"); },
       "invalid length 2, expected struct GeomArg with 7 elements"},
      {"clip of four", [] { return value_result<ClipArg>("[true,false,true,false]"); },
       "invalid length 4, expected fewer elements in array"},
      {"stroke with spelled-out radius", [] { return value_result<DustStroke>(R"({"points":[[0,0]],"radius":1})"); },
       "missing field `r`"},
      {"stroke array of 1", [] { return value_result<DustStroke>("[[]]"); },
       "invalid length 1, expected struct DustStroke with 2 elements"},
      {"ir removal empty", [] { return value_result<IrRemoval>("[]"); },
       "invalid length 0, expected struct IrRemoval with 2 elements"},
      {"auto dust missing sensitivity",
       [] { return value_result<app_lib::geometry::AutoDust>(R"({"enabled":true})"); },
       "missing field `sensitivity`"},
      {"stroke list not a list",
       [] { return arg_result<std::vector<DustStroke>>("export_image", "dust", R"({"dust":{}})"); },
       "invalid args `dust` for command `export_image`: invalid type: map, expected a sequence"},
      {"bake spec array of 4", [] { return value_result<BakeSpec>("[0,false,false,0]"); },
       "invalid length 4, expected struct BakeSpec with 11 elements"},
      {"bake spec array without crop",
       [] { return value_result<BakeSpec>(R"([0,false,false,0,[],{"enabled":true,"sensitivity":5}])"); },
       "invalid length 0, expected an array of length 4"},
      {"bake spec object without crop",
       [] {
         // A rot90 of 4 reads without error, since the reader checks that the number fits u8, not
         // that it lies between 0 and 3. ir_removal shows that a nested record may be an array
         // inside an object.
         return value_result<BakeSpec>(
             R"({"rot90":4,"flip_h":false,"flip_v":true,"angle":0,"dust":[],"ir_removal":[true,50]})");
       },
       "ok"},
      {"bake spec array with null crop", [] { return value_result<BakeSpec>("[1,false,false,0,null,[],[false,0]]"); },
       "ok"},
      {"thumb view empty object", [] { return value_result<ThumbView>("{}"); }, "ok"},
      {"thumb view empty array", [] { return value_result<ThumbView>("[]"); }, "ok"},
      {"thumb view null edge", [] { return value_result<ThumbView>(R"({"edge":null})"); }, "ok"},
  });
}

TEST(ArgRecordsRead, AbsentValues) {
  const auto v = rj::read<ViewSpec>(json::parse(R"({"crop":[0,1,2,3],"out_w":640,"out_h":480,"raw":false})"));
  ASSERT_TRUE(v.has_value()) << v.error();
  // The expected view starts from the C++ defaults and gets only the given numbers, so the
  // comparison also covers the keys that were absent.
  ViewSpec want;
  want.crop = {0, 1, 2, 3};
  want.out_w = 640;
  want.out_h = 480;
  EXPECT_EQ(*v, want);
  EXPECT_TRUE(v->finish);
  EXPECT_EQ(v->ir_removal, (IrRemoval{false, 0.0F}));

  EXPECT_EQ(rj::read<ThumbView>(json::parse("[]")).value(), ThumbView{});
  EXPECT_EQ(rj::read<ThumbView>(json::parse("{}")).value().edge, std::nullopt);
  EXPECT_EQ(rj::read<ClipArg>(json::parse("{}")).value(), ClipArg{});
  EXPECT_EQ(rj::read<ClipArg>(json::parse("[true]")).value(), (ClipArg{true, false, false}));

  const auto b = rj::read<BakeSpec>(
      json::parse(R"({"rot90":4,"flip_h":false,"flip_v":true,"angle":1.5,"dust":[{"points":[[0.5,0.25]],"r":0.01}],)"
                  R"("ir_removal":[true,50],"auto_dust_exclusions":[[0.1,0.2]]})"));
  ASSERT_TRUE(b.has_value()) << b.error();
  // rot90 stands beside the other keys in the JSON but lands in the nested geometry member. The 4
  // is kept as read, not wrapped to 0.
  EXPECT_EQ(b->geometry.rot90, 4);
  EXPECT_FALSE(b->geometry.image_crop.has_value());
  EXPECT_EQ(b->dust.at(0).points.at(0), (app_lib::geometry::Point{0.5, 0.25}));
  EXPECT_EQ(b->ir_removal, (IrRemoval{true, 50.0F}));
  EXPECT_FALSE(b->auto_dust.enabled);
  EXPECT_FALSE(b->migan);
  EXPECT_EQ(b->auto_dust_exclusions.size(), 1U);

  // A view given whole as an array, nested records as arrays too.
  const auto va = rj::read<ViewSpec>(json::parse(
      R"([[0,0,10,10],8,6,true,false,[0.1,0.1,0.5,0.5],1,true,false,-2.5,[[[[0,0],[1,1]],0.02]],[true,30],[false,0]])"));
  ASSERT_TRUE(va.has_value()) << va.error();
  // In the flat array the image crop is the sixth of thirteen values, the strokes are the eleventh
  // and the angle is the tenth. A field inserted before them would shift their places and change
  // what the same array means.
  EXPECT_EQ(va->geometry.image_crop, (app_lib::geometry::Rect{0.1, 0.1, 0.5, 0.5}));
  EXPECT_EQ(va->dust.at(0).r, 0.02);
  EXPECT_EQ(va->geometry.angle, -2.5F);
}

// The rectangle is x, y, width and height as fractions of the picture. In these cases the result
// stays inside the picture and keeps at least one pixel each way.
TEST(CropPx, NormalisedRectangleToPixels) {
  struct PxCase {
    app_lib::geometry::Rect rect;
    std::size_t w, h;
    film_core::calibrate::SampleRect want;
  };
  // In the first case 0.25 of 101 is 25.25 and gives x 25, half of 101 is 50.5 and gives width 51,
  // and 0.6 of 10 is 6 rows, cut to the 5 that remain from row 5. A start of 1.2 is pulled back to
  // the last column, 99, and a size of 0 becomes 1. NaN ends up as 0 for the start and 1 for the
  // width, and a height of 2 is cut to the full 10.
  const std::vector<PxCase> cases = {
      {{0.25, 0.5, 0.5, 0.6}, 101, 10, {25, 5, 51, 5}},
      {{0, 0, 1, 1}, 640, 480, {0, 0, 640, 480}},
      {{1.2, -0.3, 0, 0}, 100, 50, {99, 0, 1, 1}},
      {{0.999, 0.999, 0.5, 0.5}, 10, 10, {9, 9, 1, 1}},
      {{std::nan(""), 0, std::nan(""), 2}, 10, 10, {0, 0, 1, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rect[0]);
    EXPECT_EQ(app_lib::geometry::crop_px(c.rect, c.w, c.h), c.want);
  }
}

TEST(FrameEditsRecord, ReadNormaliseWrite) {
  const auto e = rj::read_text<FrameEdits>(R"({"rot90": 1})");
  ASSERT_TRUE(e.has_value()) << e.error();
  EXPECT_EQ(*e, (FrameEdits{.rot90 = 1}));
  // rot90, flip_h and crop are written even at their defaults, crop as null. film, dust, light,
  // warmth and contrast are left out until they are set, as they are in the next record, where
  // each key must show up.
  EXPECT_EQ(rj::to_pretty(*e), "{\n  \"rot90\": 1,\n  \"flip_h\": false,\n  \"crop\": null\n}");

  FrameEdits all{3, true, std::array<float, 4>{0.1F, 0.2F, 0.5F, 0.5F}, Film::Bw, true, -5, 3, 100};
  const std::string compact = rj::to_text(all);
  EXPECT_EQ(compact,
            R"({"rot90":3,"flip_h":true,"crop":[0.1,0.2,0.5,0.5],"film":"bw","dust":true,"light":-5,"warmth":3,)"
            R"("contrast":100})");
  EXPECT_EQ(rj::read_text<FrameEdits>(compact).value(), all);
  EXPECT_EQ(rj::read<FrameEdits>(json::parse(compact)).value(), all);
  // A film may come as plain text or as an object with that one key and null, so "bw" and
  // {"bw":null} mean the same; writing uses the plain form. Null for film itself means no film is
  // set.
  EXPECT_EQ(rj::read<FrameEdits>(json::parse(R"({"film":{"color":null}})")).value().film, Film::Color);
  EXPECT_EQ(rj::read_text<FrameEdits>(R"({"film":{"bw":null}})").value().film, Film::Bw);
  EXPECT_EQ(rj::read_text<FrameEdits>(R"({"film":null})").value().film, std::nullopt);
  EXPECT_EQ(rj::read<FrameEdits>(json::parse("[2,true]")).value(), (FrameEdits{.rot90 = 2, .flip_h = true}));

  struct CropCase {
    std::array<float, 4> in;
    std::optional<std::array<float, 4>> out;
  };
  // Crops are x, y, width, height. {0.5,0.5,0.8,0.2} reaches to 1.3, so its width is cut to 0.5.
  // {-0.2,0,0.3,1} has its left edge moved to 0 and keeps the width of 0.3. The whole picture and
  // a crop of zero width both become no crop.
  const std::vector<CropCase> crops = {
      {{0, 0, 1, 1}, std::nullopt},
      {{0, 0, 1, 0.5F}, std::array<float, 4>{0, 0, 1, 0.5F}},
      {{0.5F, 0.5F, 0.8F, 0.2F}, std::array<float, 4>{0.5F, 0.5F, 0.5F, 0.2F}},
      {{-0.2F, 0, 0.3F, 1}, std::array<float, 4>{0, 0, 0.3F, 1}},
      {{0.2F, 0.2F, 0, 0.5F}, std::nullopt},
  };
  for (const auto& c : crops) {
    SCOPED_TRACE(c.in[2]);
    EXPECT_EQ((FrameEdits{.crop = c.in}).normalized().crop, c.out);
  }
  // 120 fits i8 and so passes the read, and normalized brings it down to 100. A light of 200 does
  // not fit and fails in the read itself.
  const auto light = rj::read<FrameEdits>(json::parse(R"({"light":120,"rot90":7})")).value().normalized();
  EXPECT_EQ(light.light, 100);
  EXPECT_EQ(light.rot90, 3);
  // is_none judges the values as they stand: a rot90 of 4 is not 0, so it counts as an edit even
  // though four quarter turns lead back to the start.
  EXPECT_FALSE((FrameEdits{.rot90 = 4}).is_none());
  EXPECT_TRUE(FrameEdits{}.is_none());
  EXPECT_FALSE((FrameEdits{.film = Film::Color}).is_none());
}

TEST(FrameEditsRecord, ReadErrors) {
  // The two readers differ in more than the position. For {"film":1} the parsed value names the
  // integer it holds, while the text reader stops at the 1, byte 9, with expected value. A ninth
  // array element is an invalid length 9 for a value, but trailing characters at byte 32 in text,
  // where reading ends after the eight fields.
  run_cases({
      {"slider out of range", [] { return value_result<FrameEdits>(R"({"light":200})"); },
       "invalid value: integer `200`, expected i8"},
      {"rot90 fractional", [] { return value_result<FrameEdits>(R"({"rot90":1.0})"); },
       "invalid type: floating point `1.0`, expected u8"},
      {"unknown film", [] { return value_result<FrameEdits>(R"({"film":"BW"})"); },
       "unknown variant `BW`, expected `color` or `bw`"},
      {"film content", [] { return value_result<FrameEdits>(R"({"film":{"bw":1}})"); },
       "invalid type: integer `1`, expected unit"},
      {"film of two keys", [] { return value_result<FrameEdits>(R"({"film":{"bw":null,"color":null}})"); },
       "invalid value: map, expected map with a single key"},
      {"film number", [] { return value_result<FrameEdits>(R"({"film":1})"); },
       "invalid type: integer `1`, expected string or map"},
      {"film number in text", [] { return text_result<FrameEdits>(R"({"film":1})"); },
       "expected value at line 1 column 9"},
      {"unknown film in text", [] { return text_result<FrameEdits>(R"({"film":{"sepia":null}})"); },
       "unknown variant `sepia`, expected `color` or `bw` at line 1 column 16"},
      {"crop of three", [] { return value_result<FrameEdits>(R"({"crop":[0,0,1]})"); },
       "invalid length 3, expected an array of length 4"},
      {"dust not a bool", [] { return value_result<FrameEdits>(R"({"dust":"yes"})"); },
       "invalid type: string \"yes\", expected a boolean"},
      {"repeated key in text", [] { return text_result<FrameEdits>(R"({"rot90":1,"rot90":2})"); },
       "duplicate field `rot90` at line 1 column 18"},
      {"garbage after the value", [] { return text_result<FrameEdits>("{\"rot90\":1}\n x"); },
       "trailing characters at line 2 column 2"},
      {"extra array values in text", [] { return text_result<FrameEdits>("[0,false,null,null,false,0,0,0,1]"); },
       "trailing characters at line 1 column 32"},
      {"extra array values", [] { return value_result<FrameEdits>("[0,false,null,null,false,0,0,0,1]"); },
       "invalid length 9, expected fewer elements in array"},
      {"settings without orientation", [] { return text_result<RollSettings>("{\n  \"rot90\": 1\n}"); },
       "missing field `orientation` at line 3 column 1"},
  });
}

TEST(FrameEditsRecord, RollSettingsPrettyForm) {
  const RollSettings s{FrameEdits{.rot90 = 2, .flip_h = true}};
  const std::string text = rj::to_pretty(s);
  // The nested record keeps its own rule of leaving out defaults, so light and the others do not
  // appear one level down either.
  EXPECT_EQ(text, "{\n  \"orientation\": {\n    \"rot90\": 2,\n    \"flip_h\": true,\n    \"crop\": null\n  }\n}");
  EXPECT_EQ(rj::read_text<RollSettings>(text).value(), s);
}

TEST(ExportRecordsRead, FormatOverrideAndFinishHeader) {
  const auto f = rj::read<ExportFormat>(json::parse(R"({"kind":"jpeg"})")).value();
  // Without the other keys the depth is 16, the quality 85 and both limits are unset. The kind is
  // kept as plain text: "JPEG" comes through unchanged, so reading does not check it against a
  // list.
  EXPECT_EQ(f, (ExportFormat{"jpeg", 16, 85, std::nullopt, std::nullopt}));
  EXPECT_EQ(rj::read<ExportFormat>(json::parse(R"({"kind":"JPEG"})")).value().kind, "JPEG");
  EXPECT_EQ(rj::read<ExportFormat>(json::parse(R"({"kind":"png","colour":"x","bitDepth":8})")).value().bitDepth, 8);
  EXPECT_EQ(rj::read<ExportFormat>(json::parse(R"(["tiff"])")).value(), (ExportFormat{"tiff", 16, 85, {}, {}}));
  EXPECT_EQ(rj::read<ExportFormat>(json::parse(R"({"kind":"jpeg","maxBytes":null,"resizeLongEdge":2048})"))
                .value()
                .resizeLongEdge,
            2048U);

  const json payload = json::parse(R"({"metaOverride":null,"camera":{"camera":null,"lens":"50mm"}})");
  const rj::Args args("export_image", payload);
  EXPECT_EQ(args.optional<MetaOverride>("metaOverride").value(), std::nullopt);
  EXPECT_EQ(args.optional<MetaOverride>("absent").value(), std::nullopt);
  // The outer camera is the argument's name, the inner one a field of the override. The inner one
  // is null and stays unset, so only the lens is filled.
  EXPECT_EQ(args.optional<MetaOverride>("camera").value(), (MetaOverride{.lens = "50mm"}));

  const std::string header =
      R"({"id":"a1","outPath":"/tmp/x.jpg","readback":{"w":2,"h":1,"bit16":false},"format":{"kind":"jpeg",)"
      R"("quality":90},"metaOverride":{"note":"hi"}})";
  const auto m = rj::read_text<ExportFinishMeta>(header);
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->readback.w, 2U);
  EXPECT_EQ(m->format.quality, 90);
  EXPECT_EQ(m->metaOverride->note, "hi");
  EXPECT_EQ(rj::read_text<ExportFinishMeta>(rj::to_text(*m)).value(), *m);

  // A broken nested record ends the read at once: with h missing from readback the error comes at
  // the inner brace, byte 55, before the missing format of the outer record is noticed. The array
  // form of the finish record needs its fifth value, though the object form may leave metaOverride
  // out.
  run_cases({
      {"format without kind", [] { return value_result<ExportFormat>(R"({"quality":80})"); },
       "missing field `kind`"},
      {"kind twice", [] { return text_result<ExportFormat>(R"({"kind":"png","kind":"tiff"})"); },
       "duplicate field `kind` at line 1 column 20"},
      {"quality 300", [] { return value_result<ExportFormat>(R"({"kind":"jpeg","quality":300})"); },
       "invalid value: integer `300`, expected u8"},
      {"negative size limit", [] { return value_result<ExportFormat>(R"({"kind":"jpeg","maxBytes":-1})"); },
       "invalid value: integer `-1`, expected u64"},
      {"format of wrong type",
       [] { return arg_result<ExportFormat>("save_enhanced", "format", R"({"format":5})"); },
       "invalid args `format` for command `save_enhanced`: invalid type: integer `5`, expected struct ExportFormat"},
      {"empty format array", [] { return value_result<ExportFormat>("[]"); },
       "invalid length 0, expected struct ExportFormat with 5 elements"},
      {"override of wrong type", [] { return value_result<MetaOverride>("1"); },
       "invalid type: integer `1`, expected struct MetaOverride"},
      {"readback missing h",
       [] { return text_result<ExportFinishMeta>(R"({"id":"a","outPath":"b","readback":{"w":1,"bit16":true}})"); },
       "missing field `h` at line 1 column 55"},
      {"readback array short", [] { return value_result<app_lib::export_::ExportReadback>("[1,1]"); },
       "invalid length 2, expected struct ExportReadback with 3 elements"},
      {"finish meta array short",
       [] { return value_result<ExportFinishMeta>(R"(["a","b",[1,1,true],["png"]])"); },
       "invalid length 4, expected struct ExportFinishMeta with 5 elements"},
      {"finish meta missing format",
       [] { return text_result<ExportFinishMeta>(R"({"id":"a","outPath":"b","readback":[1,1,true]})"); },
       "missing field `format` at line 1 column 46"},
      {"finish meta not an object", [] { return text_result<ExportFinishMeta>("\"x\""); },
       "invalid type: string \"x\", expected struct ExportFinishMeta at line 1 column 3"},
  });
}

TEST(ExportRecordsRead, FinishHeaderCarriage) {
  const std::string text =
      R"({"id":"a1","outPath":"/tmp/x.png","readback":{"w":4,"h":3,"bit16":true},"format":{"kind":"png"}})";
  // The header carries the JSON as base64, so reading it can fail in three stages, checked below
  // in turn: the header as text, the base64, then the record.
  const auto m = app_lib::export_::read_export_finish_meta(app_lib::util::base64::encode(text));
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->outPath, "/tmp/x.png");
  EXPECT_EQ(m->metaOverride, std::nullopt);
  // The control byte would also be invalid base64, yet the sentence is about the header text, so
  // that check comes first.
  EXPECT_EQ(app_lib::export_::read_export_finish_meta("e30\x01").error(), "failed to convert header to a str");
  // e30 is the base64 of {} without its closing =, and the decoder insists on that padding. Only
  // the start of the sentence is compared, which leaves the decoder's own wording open.
  EXPECT_EQ(app_lib::export_::read_export_finish_meta("e30").error().rfind("x-meta base64: ", 0), 0U);
  EXPECT_EQ(app_lib::export_::read_export_finish_meta(app_lib::util::base64::encode(std::string_view("{}"))).error(),
            "missing field `id` at line 1 column 2");
}

TEST(MetadataRecord, CompactFormAndStoredText) {
  Metadata m;
  m.width = 640;
  m.height = 427;
  m.file_size = 512;
  const std::string text = rj::to_text(m);
  EXPECT_EQ(text,
            R"({"camera":null,"lens":null,"iso":null,"shutter":null,"aperture":null,"width":640,"height":427,)"
            R"("file_size":512,"date":null,"note":null})");
  EXPECT_EQ(rj::read_text<Metadata>(text).value(), m);
  const Metadata copy = m;  // a deep copy
  EXPECT_EQ(copy, m);

  const auto sparse = rj::read_text<Metadata>(R"({"width":1,"height":2,"file_size":3,"camera":"X","extra":[1]})");
  ASSERT_TRUE(sparse.has_value()) << sparse.error();
  EXPECT_EQ(sparse->camera, "X");
  EXPECT_EQ(sparse->lens, std::nullopt);
  EXPECT_EQ(rj::read<Metadata>(json::parse(R"([null,"L",null,null,null,1,2,3,null,"n"])")).value().note, "n");

  // An object without note reads, but an array of nine values stops short of note at position 9
  // and is refused.
  run_cases({
      {"no file size", [] { return text_result<Metadata>(R"({"width":1,"height":2})"); },
       "missing field `file_size` at line 1 column 22"},
      {"repeated camera",
       [] { return text_result<Metadata>(R"({"camera":"a","camera":"b","width":1,"height":1,"file_size":1})"); },
       "duplicate field `camera` at line 1 column 22"},
      {"nine values", [] { return value_result<Metadata>("[null,null,null,null,null,1,2,3,null]"); },
       "invalid length 9, expected struct Metadata with 10 elements"},
      {"not json", [] { return text_result<Metadata>("{width:1}"); }, "key must be a string at line 1 column 2"},
      {"not an object", [] { return value_result<Metadata>("\"\""); },
       "invalid type: string \"\", expected struct Metadata"},
  });
}

// Damaged texts of every shape give an error sentence or a record, never a
// crash.
TEST(RecordsRobustness, MangledInputNeverCrashes) {
  auto p = app_lib::develop::default_invert_params();
  p.pc_samples = {{1, 2, 3, 4, 5, 6, 7, 8}};
  p.base_override = app_lib::develop::Rgb{0.5F, 0.5F, 0.5F};
  const std::string good = rj::to_text(p);
  // Most of these bytes mean something in JSON, such as brackets, digits and the letters of true,
  // false and null, so a damaged text can stay nearly valid and get far into the reader. The byte
  // ff never occurs in UTF-8.
  const std::string alphabet = "{}[],:\"\\0123456789.eE-+ntfalsrue\x01\xff x";
  std::mt19937 rng(11);
  for (int i = 0; i < 3000; ++i) {
    std::string t = good;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < edits; ++k) {
      const std::size_t at = rng() % t.size();
      switch (rng() % 3) {
        case 0: t[at] = alphabet[rng() % alphabet.size()]; break;
        // erase stops at the end of the string, so a count reaching past it is no error; only the
        // start has to lie inside, which the modulo gives.
        case 1: t.erase(at, 1 + rng() % 8); break;
        default: t.insert(at, std::string(1 + rng() % 3, alphabet[rng() % alphabet.size()])); break;
      }
      // An emptied text would make the next rng() % t.size() divide by zero.
      if (t.empty()) {
        t = "[";
      }
    }
    const auto from_text = rj::read_text<InvertParams>(t);
    // Damage may leave a readable record, so success is accepted; a refusal must at least name its
    // place.
    if (!from_text) {
      EXPECT_NE(from_text.error().find(" at line "), std::string::npos) << from_text.error();
    }
    // A parsed value has lost repeated keys; otherwise both readers agree.
    const bool repeated = !from_text && from_text.error().starts_with("duplicate field");
    const json parsed = json::parse(t, nullptr, false);
    if (!parsed.is_discarded() && !repeated) {
      const auto from_value = rj::read<InvertParams>(parsed);
      // Only success is compared, not the sentences: the text reader adds a position and takes
      // keys as written, while the parsed object is sorted, so the two can name different faults
      // first.
      EXPECT_EQ(from_value.has_value(), from_text.has_value()) << t;
    }
  }
}

}  // namespace
