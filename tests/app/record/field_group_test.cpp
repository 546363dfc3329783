// Field groups embedded in records: one struct carried by two records under
// different keys, absences and orders, read from objects, arrays and texts
// and written back, with the record layer's exact sentences.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "record/json.hpp"
#include "record/record.hpp"

namespace field_group_test {

namespace rj = app_lib::record;

/// The group: an optional point, quarter turns, a mirror, and a scale whose
/// default is its initialiser.
struct Turn {
  std::optional<std::array<double, 2>> at;
  std::uint8_t quarter = 0;
  bool mirror = false;
  float scale = 1.5F;
  friend bool operator==(const Turn&, const Turn&) = default;
};

/// The group between two required fields, every group key defaulted.
struct Loose {
  std::string name;
  Turn turn;
  std::uint32_t size = 0;
  friend bool operator==(const Loose&, const Loose&) = default;
};

/// The group first, with other keys, required turns, the point last, and
/// the scale left out of written text while it is its default.
struct Strict {
  Turn turn;
  bool keep = false;
  friend bool operator==(const Strict&, const Strict&) = default;
};

APP_LIB_JSON_RECORD(Loose);
APP_LIB_JSON_RECORD(Strict);

namespace {

constexpr auto loose_turn =
    rj::group<Turn>(rj::defaulted("at_point", &Turn::at), rj::defaulted("quarter", &Turn::quarter),
                    rj::defaulted("mirror", &Turn::mirror), rj::defaulted("scale", &Turn::scale, rj::as_initialised));
constexpr auto loose_table = rj::record<Loose>("Loose", rj::required("name", &Loose::name),
                                               rj::embed(&Loose::turn, loose_turn), rj::required("size", &Loose::size));
static_assert(decltype(loose_table)::size == 6);

constexpr auto strict_turn = rj::group<Turn>(
    rj::required("quarterTurns", &Turn::quarter), rj::required("mirrorH", &Turn::mirror),
    rj::defaulted("scale", &Turn::scale, rj::as_initialised).omit_when_default(),
    rj::none_in_object("atPoint", &Turn::at));
constexpr auto strict_table =
    rj::record<Strict>("Strict", rj::embed(&Strict::turn, strict_turn), rj::defaulted("keep", &Strict::keep));
static_assert(decltype(strict_table)::size == 5);

}  // namespace

APP_LIB_JSON_DEFINE(Loose, loose_table)
APP_LIB_JSON_DEFINE(Strict, strict_table)

namespace {

using nlohmann::json;

template <class T>
std::string value_result(const std::string& text) {
  const auto r = rj::read<T>(json::parse(text));
  return r ? "ok " + rj::to_text(*r) : r.error();
}

template <class T>
std::string text_result(const std::string& text) {
  const auto r = rj::read_text<T>(text);
  return r ? "ok " + rj::to_text(*r) : r.error();
}

struct Case {
  const char* name;
  std::string got;
  std::string expected;
};

TEST(FieldGroup, ReadsAndWritesAsTheRecordsOwnFields) {
  const std::vector<Case> cases = {
      // Object form: group keys among the record's, defaults from the
      // value-initialised member or the initialiser, absent required keys in
      // declaration order across the group.
      {"loose, group absent", value_result<Loose>(R"({"size":3,"name":"a"})"),
       R"(ok {"name":"a","at_point":null,"quarter":0,"mirror":false,"scale":1.5,"size":3})"},
      {"loose, group given", value_result<Loose>(R"({"name":"a","at_point":[0.25,0.5],"quarter":3,"size":1})"),
       R"(ok {"name":"a","at_point":[0.25,0.5],"quarter":3,"mirror":false,"scale":1.5,"size":1})"},
      {"loose, nothing", value_result<Loose>("{}"), "missing field `name`"},
      {"loose, no size", value_result<Loose>(R"({"name":"a","mirror":true})"), "missing field `size`"},
      {"loose, bad group value", value_result<Loose>(R"({"name":"a","quarter":256,"size":1})"),
       "invalid value: integer `256`, expected u8"},
      {"loose, other record's key", value_result<Loose>(R"({"name":"a","quarterTurns":2,"size":1})"),
       R"(ok {"name":"a","at_point":null,"quarter":0,"mirror":false,"scale":1.5,"size":1})"},
      {"strict, nothing", value_result<Strict>("{}"), "missing field `quarterTurns`"},
      {"strict, no mirror", value_result<Strict>(R"({"quarterTurns":1,"keep":true})"), "missing field `mirrorH`"},
      {"strict, point left out", value_result<Strict>(R"({"quarterTurns":1,"mirrorH":true})"),
       R"(ok {"quarterTurns":1,"mirrorH":true,"atPoint":null,"keep":false})"},
      {"strict, scale given", value_result<Strict>(R"({"quarterTurns":1,"mirrorH":true,"scale":2,"atPoint":[1,0]})"),
       R"(ok {"quarterTurns":1,"mirrorH":true,"scale":2.0,"atPoint":[1.0,0.0],"keep":false})"},
      // Array form: the group's values at its place, in the group's order.
      {"loose array", value_result<Loose>(R"(["a",null,2,true,0.5,9])"),
       R"(ok {"name":"a","at_point":null,"quarter":2,"mirror":true,"scale":0.5,"size":9})"},
      {"loose array stops in the group", value_result<Loose>(R"(["a",[0,1]])"),
       "invalid length 5, expected struct Loose with 6 elements"},
      {"strict array", value_result<Strict>("[1,false,1.5,null]"),
       R"(ok {"quarterTurns":1,"mirrorH":false,"atPoint":null,"keep":false})"},
      {"strict array without the point", value_result<Strict>("[1,false,1.5]"),
       "invalid length 3, expected struct Strict with 5 elements"},
      {"strict array stops at the mirror", value_result<Strict>("[1]"),
       "invalid length 1, expected struct Strict with 5 elements"},
      {"strict array too long", value_result<Strict>("[1,false,1.5,null,true,0]"),
       "invalid length 6, expected fewer elements in array"},
      {"strict, not a record", value_result<Strict>("7"), "invalid type: integer `7`, expected struct Strict"},
      // Texts: positions, and a group key given twice.
      {"strict text", text_result<Strict>(R"({"mirrorH":false,"quarterTurns":2})"),
       R"(ok {"quarterTurns":2,"mirrorH":false,"atPoint":null,"keep":false})"},
      {"strict text, repeated group key", text_result<Strict>(R"({"quarterTurns":1,"quarterTurns":2})"),
       "duplicate field `quarterTurns` at line 1 column 32"},
      {"loose text, bad group value", text_result<Loose>(R"({"name":"a","mirror":1})"),
       "invalid type: integer `1`, expected a boolean at line 1 column 22"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.expected);
  }
}

TEST(FieldGroup, OneGroupValueInEveryRecordThatCarriesIt) {
  const Turn turn{std::array<double, 2>{0.5, 0.25}, 3, true, 1.5F};
  const Loose loose{"x", turn, 4};
  const Strict strict{turn, true};
  // Each record writes the group under its own keys and reads it back whole.
  EXPECT_EQ(rj::read_text<Loose>(rj::to_text(loose)).value(), loose);
  EXPECT_EQ(rj::read_text<Strict>(rj::to_text(strict)).value(), strict);
  EXPECT_EQ(rj::to_text(strict), R"({"quarterTurns":3,"mirrorH":true,"atPoint":[0.5,0.25],"keep":true})");
  EXPECT_EQ(rj::read<Strict>(json::parse(rj::to_text(loose))).error(), "missing field `quarterTurns`");
}

}  // namespace

}  // namespace field_group_test
