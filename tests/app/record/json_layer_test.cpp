// The record layer's standard types: reading from parsed values and from
// texts, the exact error sentences, and the writers.

#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "record/args.hpp"
#include "record/json.hpp"
#include "record/number_text.hpp"

namespace {

using app_lib::record::read;
using app_lib::record::read_text;
using nlohmann::json;

// Feeds literal JSON to the record readers and compares values and whole error sentences. error_of
// parses first and hands the value to read, so its text must be valid JSON or json::parse throws;
// text_error_of gives the raw text to read_text, which also reports syntax errors with line and
// column. Both return a marker when the read succeeds, so an error that fails to come shows as a
// mismatch. The writers are checked the other way round, and the last test reads single arguments
// through Args.
template <class T>
std::string error_of(const std::string& text) {
  const auto r = read<T>(json::parse(text));
  return r ? std::string("<no error>") : r.error();
}

template <class T>
std::string text_error_of(const std::string& text) {
  const auto r = read_text<T>(text);
  return r ? std::string("<no error>") : r.error();
}

using Floats2 = std::array<float, 2>;
using Doubles4 = std::array<double, 4>;
using TextMap = std::map<std::string, int>;

struct ErrorCase {
  std::string input;
  std::string expected;
};

// The kind of literal is judged before its range: 256 is an integer outside u8 and gives an
// invalid value, while 12.0 is refused as an invalid type although it is whole. The four accepted
// numbers each sit on a limit of their type.
TEST(JsonRead, IntegersTakeOnlyIntegerLiteralsInRange) {
  EXPECT_EQ(read<std::uint8_t>(json::parse("255")).value(), 255);
  EXPECT_EQ(read<std::int8_t>(json::parse("-128")).value(), -128);
  EXPECT_EQ(read<std::uint64_t>(json::parse("18446744073709551615")).value(), UINT64_MAX);
  EXPECT_EQ(read<std::int64_t>(json::parse("-9223372036854775808")).value(), INT64_MIN);
  const std::vector<std::pair<std::string, std::string>> u8_cases = {
      {"256", "invalid value: integer `256`, expected u8"},
      {"-1", "invalid value: integer `-1`, expected u8"},
      {"12.5", "invalid type: floating point `12.5`, expected u8"},
      {"12.0", "invalid type: floating point `12.0`, expected u8"},
      {"1e300", "invalid type: floating point `1e300`, expected u8"},
      {"true", "invalid type: boolean `true`, expected u8"},
      {"null", "invalid type: null, expected u8"},
      {"\"5\"", "invalid type: string \"5\", expected u8"},
      {"[1]", "invalid type: sequence, expected u8"},
      {"{}", "invalid type: map, expected u8"},
  };
  for (const auto& [in, want] : u8_cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(error_of<std::uint8_t>(in), want);
  }
  EXPECT_EQ(error_of<std::uint32_t>("12.5"), "invalid type: floating point `12.5`, expected u32");
  EXPECT_EQ(error_of<std::int8_t>("200"), "invalid value: integer `200`, expected i8");
  // Beyond 64 bits an integer literal is a float.
  EXPECT_EQ(error_of<std::uint64_t>("18446744073709551616"),
            "invalid type: floating point `18446744073709552000.0`, expected u64");
}

TEST(JsonRead, FloatsTakeAnyNumber) {
  EXPECT_EQ(read<float>(json::parse("2")).value(), 2.0F);
  EXPECT_EQ(read<float>(json::parse("-3")).value(), -3.0F);
  EXPECT_EQ(read<float>(json::parse("0.4545")).value(), 0.4545F);
  // 1e300 fits a double but lies past the float maximum of about 3.4e38, so it becomes infinity
  // with its sign, not an error. 1e999 in the text test does not fit a double either and is
  // refused there.
  EXPECT_EQ(read<float>(json::parse("1e300")).value(), std::numeric_limits<float>::infinity());
  EXPECT_EQ(read<float>(json::parse("-1e300")).value(), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(read<double>(json::parse("1e300")).value(), 1e300);
  EXPECT_EQ(error_of<float>("\"1.5\""), "invalid type: string \"1.5\", expected f32");
  EXPECT_EQ(error_of<double>("null"), "invalid type: null, expected f64");
}

TEST(JsonRead, OtherStandardTypes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {error_of<bool>("1"), "invalid type: integer `1`, expected a boolean"},
      {error_of<std::string>("false"), "invalid type: boolean `false`, expected a string"},
      {error_of<std::vector<float>>("{}"), "invalid type: map, expected a sequence"},
      {error_of<std::array<float, 3>>("[1,1]"), "invalid length 2, expected an array of length 3"},
      {error_of<std::array<float, 3>>("[1,1,1,1]"), "invalid length 4, expected fewer elements in array"},
      {error_of<std::array<float, 3>>("1"), "invalid type: integer `1`, expected an array of length 3"},
      {error_of<std::pair<std::string, std::string>>("[\"a\"]"), "invalid length 1, expected a tuple of size 2"},
      {error_of<std::map<std::string, std::string>>("[]"), "invalid type: sequence, expected a map"},
      {error_of<std::vector<std::array<float, 2>>>("[[0,0],[1]]"),
       "invalid length 1, expected an array of length 2"},
      {error_of<std::string>("\"a\\\"b\\nc\""), "invalid type: string \"a\\\"b\\nc\", expected a string"},
  };
  // The last case reads fine; check the quoting of strings in errors apart.
  for (std::size_t i = 0; i + 1 < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].first, cases[i].second);
  }
  // Asking for a boolean makes the reader refuse the string, so its quote and newline appear in
  // the sentence, where they must be escaped again.
  EXPECT_EQ(error_of<bool>("\"a\\\"b\\nc\""), "invalid type: string \"a\\\"b\\nc\", expected a boolean");
  EXPECT_EQ(read<std::optional<float>>(json::parse("null")).value(), std::nullopt);
  EXPECT_EQ(read<std::optional<float>>(json::parse("1.5")).value(), 1.5F);
  EXPECT_EQ(read<json>(json::parse(R"({"a":[1,-2,3.5,null,"x"]})")).value(),
            json::parse(R"({"a":[1,-2,3.5,null,"x"]})"));
}

TEST(JsonReadText, SyntaxAndTypeErrorsCarryTheirPosition) {
  const std::vector<ErrorCase> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[01]", "invalid number at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"[nul]", "expected ident at line 1 column 5"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"[1e999]", "number out of range at line 1 column 6"},
      {"[\"a\nb\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"[\"\\q\"]", "invalid escape at line 1 column 4"},
      {"[\"\\udc00\"]", "lone leading surrogate in hex escape at line 1 column 8"},
      {"[1,\n 2.5]", "invalid type: floating point `2.5`, expected u8 at line 2 column 4"},
      {"[1,\n 300]", "invalid value: integer `300`, expected u8 at line 2 column 4"},
      {"[1, [2]]", "invalid type: sequence, expected u8 at line 1 column 4"},
      {"[NaN]", "expected value at line 1 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(text_error_of<std::vector<std::uint8_t>>(c.input), c.expected);
  }
  // The text reader stops at the third value, byte 6, without knowing how many follow, so it
  // speaks of trailing characters. A parsed array knows its size and reports the same surplus as
  // an invalid length.
  EXPECT_EQ(text_error_of<Floats2>("[1,2,3]"), "trailing characters at line 1 column 6");
  EXPECT_EQ(text_error_of<TextMap>("{\"a\" 1}"), "expected `:` at line 1 column 6");
  EXPECT_EQ(text_error_of<TextMap>("{1:1}"), "key must be a string at line 1 column 2");
  // Tiny magnitudes quietly become zero; "-0" keeps its sign as a float.
  EXPECT_EQ(read_text<double>("1e-999").value(), 0.0);
  // -0.0 and 0.0 compare equal, so only the sign bit can show that the minus was kept.
  EXPECT_TRUE(std::signbit(read_text<double>("-0").value()));
  // The surrogate pair d83d de00 must merge into one code point, the four bytes f0 9f 98 80;
  // encoded apart, the halves would be invalid UTF-8.
  EXPECT_EQ(read_text<std::string>(R"("\u00e9\ud83d\ude00")").value(), "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(text_error_of<std::string>("\"\xff\""), "invalid unicode code point at line 1 column 3");
}

// 127 open lists are allowed and the 128th bracket is refused, so the 100000 brackets are given up
// at column 128 instead of being followed down the call stack. A parsed value has no text
// position, so its sentence ends without one.
TEST(JsonReadText, DeepNestingIsAnErrorNotACrash) {
  const std::string deep(100000, '[');
  EXPECT_EQ(text_error_of<json>(deep), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(error_of<json>(std::string(200, '[') + std::string(200, ']')), "recursion limit exceeded");
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(read_text<json>(ok).has_value());
}

// Plain digits reach from 0.000001 up to 1e20, which is written out with .0 added; 1.5e-7 and 1e21
// lie outside and get an exponent. Shortest means the fewest digits that still give the same
// float, so 0.7F is written as 0.7.
TEST(JsonWrite, FloatsAreShortestWithAPointOrAnExponent) {
  const std::vector<std::pair<float, std::string>> cases = {
      {12.0F, "12.0"},       {0.4545F, "0.4545"},       {-0.0F, "-0.0"},      {0.7F, "0.7"},
      {1e30F, "1e30"},       {1.5e-7F, "1.5e-7"},       {1e-6F, "0.000001"},  {1.234e-5F, "0.00001234"},
      {5500.0F, "5500.0"},   {16777216.0F, "16777216.0"}, {3.4028235e38F, "3.4028235e38"},
      {1e21F, "1e21"},       {1e20F, "100000000000000000000.0"},
  };
  for (const auto& [v, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(app_lib::record::to_text(v), want);
  }
  // JSON has no literal for NaN or infinity, so both become null. That works one way only: null
  // read as a number is an error, which is why the loop below skips such values.
  EXPECT_EQ(app_lib::record::to_text(std::numeric_limits<float>::quiet_NaN()), "null");
  EXPECT_EQ(app_lib::record::to_text(-std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(app_lib::record::to_text(0.1), "0.1");
  EXPECT_EQ(app_lib::record::to_text(1e300), "1e300");

  // Every written float reads back to itself.
  std::mt19937 rng(7);
  // Drawing bit patterns instead of values reaches both signs, subnormals and huge exponents. One
  // pattern in 256 has its exponent bits all set and is NaN or infinite, so about 78 of the 20000
  // draws are skipped.
  std::uniform_int_distribution<std::uint32_t> bits;
  for (int i = 0; i < 20000; ++i) {
    const std::uint32_t b = bits(rng);
    float v = 0;
    std::memcpy(&v, &b, sizeof v);
    if (!std::isfinite(v)) {
      continue;
    }
    const auto text = app_lib::record::to_text(v);
    const auto back = read_text<float>(text);
    ASSERT_TRUE(back.has_value()) << text;
    ASSERT_EQ(std::bit_cast<std::uint32_t>(*back), b) << text;
  }
}

TEST(JsonWrite, CompactAndPrettyForms) {
  const json v = json::parse(R"({"a":[1,[],{}],"b":{"c":"x\"\u0001"},"d":-2.5})");
  EXPECT_EQ(app_lib::record::to_text(v), R"({"a":[1,[],{}],"b":{"c":"x\"\u0001"},"d":-2.5})");
  EXPECT_EQ(app_lib::record::to_pretty(v),
            "{\n  \"a\": [\n    1,\n    [],\n    {}\n  ],\n  \"b\": {\n    \"c\": \"x\\\"\\u0001\"\n  },\n"
            "  \"d\": -2.5\n}");
  // Valid UTF-8 goes out as it is, not as an escape, while the stray byte ff is replaced by
  // U+FFFD, the bytes ef bf bd.
  EXPECT_EQ(app_lib::record::to_text(std::vector<std::optional<std::string>>{"\xc3\xa9", std::nullopt, "\xff"}),
            "[\"\xc3\xa9\",null,\"\xef\xbf\xbd\"]");
}

TEST(JsonArgs, ErrorsAreTheCompletePageSentence) {
  const json payload = json::parse(R"({"frame":"3","rot90":null,"hires":true,"crop":[0,0,1,1]})");
  const app_lib::record::Args args("remove_frame", payload);
  EXPECT_EQ(args.required<std::uint32_t>("frame").error(),
            "invalid args `frame` for command `remove_frame`: invalid type: string \"3\", expected u32");
  EXPECT_EQ(args.required<bool>("missing").error(),
            "invalid args `missing` for command `remove_frame`: command remove_frame missing required key missing");
  // A key holding null counts as present for required, so the complaint comes from u8. The
  // optional reads below turn null and an absent key alike into nullopt.
  EXPECT_EQ(args.required<std::uint8_t>("rot90").error(),
            "invalid args `rot90` for command `remove_frame`: invalid type: null, expected u8");
  EXPECT_EQ(args.optional<std::uint8_t>("rot90").value(), std::nullopt);
  EXPECT_EQ(args.optional<std::uint8_t>("absent").value(), std::nullopt);
  EXPECT_TRUE(args.required<bool>("hires").value());
  EXPECT_EQ(args.optional<Doubles4>("crop").value(), (std::array<double, 4>{0, 0, 1, 1}));

  // A bytes payload has no keys to look up, so even optional gives an error here instead of
  // nullopt.
  const auto bytes = app_lib::record::Args::raw_bytes("working_info");
  const std::string sentence =
      "invalid args `id` for command `working_info`: command working_info expected a value for key id but the "
      "IPC call used a bytes payload";
  EXPECT_EQ(bytes.required<std::string>("id").error(), sentence);
  EXPECT_EQ(bytes.optional<std::string>("id").error(), sentence);

  // A payload that is not an object has no members.
  const json not_object = json::parse("[1]");
  EXPECT_EQ(app_lib::record::Args("load_catalog", not_object).required<int>("x").error(),
            "invalid args `x` for command `load_catalog`: command load_catalog missing required key x");
}

}  // namespace
