// Option checks and capabilities computed from descriptors.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "film_scanner/scanner.hpp"

namespace {

namespace types = film_scanner::types;
namespace scanner = film_scanner::scanner;
using types::OptValue;

// Builds option descriptors by hand, passes them to the scanner's option functions and compares
// the answers, with no device or connection involved. `desc` fills in the fields these checks
// need, with a size of 4 bytes unless told otherwise. The descriptors at namespace scope are
// constant and shared between tests, so tests can run in any order, but changing a limit there
// shifts expectations in several places. The last test checks error values instead of options.
types::OptionDescriptor desc(std::string name, std::int32_t type, types::Constraint c, std::int32_t size = 4) {
  types::OptionDescriptor d;
  d.name = std::move(name);
  d.type = type;
  d.size = size;
  d.cap = types::CAP_SOFT_SELECT;
  d.constraint = std::move(c);
  return d;
}

// Makes a 16.16 fixed-point word, cutting off what doesn't fit: fx(12.5) is 819200, while 215.9 *
// 65536 = 14149222.4 becomes 14149222. The argument must stay below 32768 in size, or the product
// no longer fits an int32.
constexpr std::int32_t fx(double v) { return static_cast<std::int32_t>(v * 65536.0); }

const types::OptionDescriptor kIntList = desc("resolution", types::TYPE_INT, types::WordListConstraint{{300, 600, 1200, 2400}});
// The limits are fixed-point words like the option's own values; the last member is the step, and
// 0 leaves every value between the limits allowed.
const types::OptionDescriptor kFixedRange = desc("resolution", types::TYPE_FIXED, types::RangeConstraint{fx(50), fx(3600), 0});
const types::OptionDescriptor kStepped = desc("x", types::TYPE_INT, types::RangeConstraint{4, 192, 2});
const types::OptionDescriptor kModes = desc("mode", types::TYPE_STRING, types::StringListConstraint{{"Gray", "Color"}}, 32);

TEST(Options, SupportedValues) {
  EXPECT_EQ(scanner::supported_values(kIntList), (std::vector<std::string>{"300", "600", "1200", "2400"}));
  // A range comes back as one "min-max" text, unlike a list, which gives one text per entry.
  EXPECT_EQ(scanner::supported_values(kFixedRange), std::vector<std::string>{"50-3600"});
  // Both fractions are exact in binary, so the expected texts need no rounding.
  EXPECT_EQ(scanner::supported_values(desc("f", types::TYPE_FIXED, types::WordListConstraint{{fx(12.5), fx(-32.75)}})),
            (std::vector<std::string>{"12.5", "-32.75"}));
  EXPECT_EQ(scanner::supported_values(kModes), (std::vector<std::string>{"Gray", "Color"}));
  EXPECT_TRUE(scanner::supported_values(desc("n", types::TYPE_INT, types::NoConstraint{})).empty());
}

TEST(Options, CheckedValues) {
  struct Case {
    const char* label;
    // A reference, so the descriptor must outlive the table; that is why `boolean` and `button`
    // are named locals, not temporaries inside the rows.
    const types::OptionDescriptor& d;
    OptValue value;
    // nullopt means the value is refused; otherwise this is the value in the option's own type,
    // which can differ from the type passed in.
    std::optional<OptValue> result;
  };
  const types::OptionDescriptor boolean = desc("b", types::TYPE_BOOL, types::NoConstraint{});
  const types::OptionDescriptor button = desc("go", types::TYPE_BUTTON, types::NoConstraint{}, 0);
  const std::vector<Case> cases = {
      {"word in list", kIntList, types::IntValue{{600}}, types::IntValue{{600}}},
      {"word not in list", kIntList, types::IntValue{{4800}}, std::nullopt},
      {"int for a fixed option", kFixedRange, types::IntValue{{1800}}, types::FixedValue{{1800.0}}},
      {"fixed in range", kFixedRange, types::FixedValue{{50.0}}, types::FixedValue{{50.0}}},
      {"above the range", kFixedRange, types::IntValue{{3601}}, std::nullopt},
      {"on the step", kStepped, types::IntValue{{6, 192}}, types::IntValue{{6, 192}}},
      {"off the step", kStepped, types::IntValue{{5}}, std::nullopt},
      {"no words pass a range", kStepped, types::IntValue{}, types::IntValue{}},
      {"listed text", kModes, types::StringValue{"Color"}, types::StringValue{"Color"}},
      {"case differs", kModes, types::StringValue{"color"}, std::nullopt},
      {"wrong type", kModes, types::IntValue{{1}}, std::nullopt},
      {"bool", boolean, types::BoolValue{true}, types::BoolValue{true}},
      {"bool for an int", kStepped, types::BoolValue{true}, std::nullopt},
      {"button takes nothing", button, types::ButtonValue{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(scanner::checked_value(c.d, c.value), c.result);
  }
  // 1800 as an int goes out as the fixed-point word of 1800.0.
  EXPECT_EQ(types::raw_words(*scanner::checked_value(kFixedRange, types::IntValue{{1800}})),
            std::vector<std::int32_t>{1800 << 16});
}

TEST(Options, ReadBackComparison) {
  // Further words in the second value are accepted, but two lines down a second value with too few
  // words is not.
  EXPECT_TRUE(scanner::read_back_matches(types::IntValue{{300}}, types::IntValue{{300, 300}}));
  EXPECT_FALSE(scanner::read_back_matches(types::IntValue{{300}}, types::IntValue{{299}}));
  EXPECT_FALSE(scanner::read_back_matches(types::IntValue{{300, 1}}, types::IntValue{{300}}));
  // Two empty values don't match: with no word to compare, nothing is confirmed.
  EXPECT_FALSE(scanner::read_back_matches(types::IntValue{}, types::IntValue{}));
  EXPECT_TRUE(scanner::read_back_matches(types::FixedValue{{300.0}}, types::FixedValue{{300.0}}));
  EXPECT_TRUE(scanner::read_back_matches(types::BoolValue{false}, types::BoolValue{false}));
  EXPECT_TRUE(scanner::read_back_matches(types::StringValue{"Color"}, types::StringValue{"Color"}));
  EXPECT_FALSE(scanner::read_back_matches(types::StringValue{"Color"}, types::StringValue{"Gray"}));
}

TEST(Options, Capabilities) {
  std::vector<std::optional<types::OptionDescriptor>> opts = {
      std::nullopt,
      desc("resolution", types::TYPE_FIXED, types::RangeConstraint{fx(50), fx(7200), 0}),
      desc("resolution", types::TYPE_INT, types::WordListConstraint{{1, 2}}),  // later slots don't count
      desc("depth", types::TYPE_INT, types::RangeConstraint{8, 16, 4}),
      kModes,
      desc("source", types::TYPE_STRING, types::StringListConstraint{{"Flatbed", "Transparency Unit"}}, 32),
      desc("br-x", types::TYPE_FIXED, types::RangeConstraint{0, fx(215.9), 0}),
      desc("br-y", types::TYPE_INT, types::WordListConstraint{{-5, 100, 30}}),
  };
  types::Capabilities caps = scanner::capabilities_of(opts);
  // A range gives just its two ends, so `resolution_range` is what tells 50 to 7200 apart from a
  // list of two resolutions.
  EXPECT_EQ(caps.resolutions, (std::vector<std::uint32_t>{50, 7200}));
  EXPECT_TRUE(caps.resolution_range);
  // A depth range is spelled out one by one and its step of 4 plays no part: 8 to 16 gives nine
  // values, not 8, 12, 16.
  EXPECT_EQ(caps.depths, (std::vector<std::uint32_t>{8, 9, 10, 11, 12, 13, 14, 15, 16}));
  EXPECT_EQ(caps.modes, (std::vector<std::string>{"Gray", "Color"}));
  EXPECT_EQ(caps.sources, (std::vector<std::string>{"Flatbed", "Transparency Unit"}));
  // Compared with the converted word because fx(215.9) was cut to about 215.899994, too far from
  // 215.9 for this check.
  EXPECT_DOUBLE_EQ(caps.max_x, types::fixed_to_double(fx(215.9)));
  // The largest entry counts, wherever it stands in the list.
  EXPECT_EQ(caps.max_y, 100.0);

  // Word lists: negative resolutions become 0, fixed ones round half away.
  opts = {desc("resolution", types::TYPE_FIXED, types::WordListConstraint{{fx(-3), fx(299.5), fx(600)}}),
          desc("depth", types::TYPE_INT, types::WordListConstraint{{8, 16}}),
          desc("br-x", types::TYPE_INT, types::WordListConstraint{{-5}}),
          desc("mode", types::TYPE_STRING, types::NoConstraint{}, 32)};
  caps = scanner::capabilities_of(opts);
  EXPECT_EQ(caps.resolutions, (std::vector<std::uint32_t>{0, 300, 600}));
  EXPECT_FALSE(caps.resolution_range);
  EXPECT_EQ(caps.depths, (std::vector<std::uint32_t>{8, 16}));
  // The only entry is -5, so the maximum stays at 0 instead of going negative; `max_y` below is 0
  // because there is no such option.
  EXPECT_EQ(caps.max_x, 0.0);
  EXPECT_EQ(caps.max_y, 0.0);
  EXPECT_TRUE(caps.modes.empty());
  EXPECT_TRUE(caps.sources.empty());
  EXPECT_EQ(scanner::capabilities_of({}), types::Capabilities{});
}

TEST(Options, UnavailableForm) {
  EXPECT_EQ(scanner::as_unavailable(types::ScanError::protocol("bad")), types::ScanError::helper_unavailable("bad"));
  // An I/O error has no message of its own here, so its description becomes the text of the new
  // error.
  EXPECT_EQ(scanner::as_unavailable(types::ScanError::io_error(types::IoError::unexpected_eof())),
            types::ScanError::helper_unavailable("failed to fill whole buffer"));
  const auto jammed = types::ScanError::sane(types::SaneStatus::Jammed, "reading scan data");
  // An error carrying a SANE status passes through unchanged, so callers can still tell a jam from
  // a missing helper.
  EXPECT_EQ(scanner::as_unavailable(jammed), jammed);
  EXPECT_TRUE(scanner::recoverable(types::ScanError::sane(types::SaneStatus::Inval, "x")));
  // This IoError is a status reported through SANE, not the `types::IoError` used above.
  EXPECT_TRUE(scanner::recoverable(types::ScanError::sane(types::SaneStatus::IoError, "x")));
  EXPECT_FALSE(scanner::recoverable(types::ScanError::sane(types::SaneStatus::DeviceBusy, "x")));
  EXPECT_FALSE(scanner::recoverable(types::ScanError::auth_rejected()));
}

}  // namespace
