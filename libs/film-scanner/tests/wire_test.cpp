// The primitive encodings, the protocol enumerations and the error texts.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <vector>

#include "film_scanner/net.hpp"
#include "film_scanner/types.hpp"
#include "film_scanner/wire.hpp"

namespace {

namespace types = film_scanner::types;
namespace wire = film_scanner::wire;
using types::IoKind;
using types::ScanError;

// Packs each word most significant byte first, the byte order of the SANE network protocol. For
// example, words({1}) gives 0, 0, 0, 1, because each cast keeps only the low eight bits after the
// shift.
std::vector<std::uint8_t> words(std::initializer_list<std::uint32_t> ws) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t w : ws) {
    out.push_back(static_cast<std::uint8_t>(w >> 24));
    out.push_back(static_cast<std::uint8_t>(w >> 16));
    out.push_back(static_cast<std::uint8_t>(w >> 8));
    out.push_back(static_cast<std::uint8_t>(w));
  }
  return out;
}

// Takes `a` by value so that calls can be nested: each result is a fresh vector which the next
// call extends with raw bytes.
std::vector<std::uint8_t> cat(std::vector<std::uint8_t> a, std::initializer_list<std::uint8_t> b) {
  a.insert(a.end(), b);
  return a;
}

// The length word counts the trailing NUL, which is how null and empty text stay apart: 0 is null
// with nothing after it, 1 is a lone NUL, and "abc" is sent with length 4.
TEST(Wire, StringDecoding) {
  struct Case {
    const char* label;
    std::vector<std::uint8_t> bytes;
    std::optional<std::string> text;  // expected when ok
    std::string error;                // expected error text, empty when ok
    // Read only for rows that expect an error. The short row overrides it, because running out of
    // bytes is an end-of-stream condition and not malformed data.
    IoKind kind = IoKind::InvalidData;
  };
  const std::vector<Case> cases = {
      {"null", words({0}), std::nullopt, ""},
      {"empty text", cat(words({1}), {0}), std::string{}, ""},
      {"text", cat(words({4}), {'a', 'b', 'c', 0}), std::string("abc"), ""},
      {"negative length", words({0x80000000U}), std::nullopt, "negative SANE string length"},
      {"no NUL", cat(words({2}), {'a', 'b'}), std::nullopt, "SANE string has no NUL"},
      {"bad utf-8", cat(words({3}), {'a', 0xFF, 0}), std::nullopt, "invalid utf-8 sequence of 1 bytes from index 1"},
      {"cut utf-8", cat(words({3}), {'a', 0xE2, 0}), std::nullopt, "incomplete utf-8 byte sequence from index 1"},
      {"short", cat(words({5}), {'a'}), std::nullopt, "failed to fill whole buffer", IoKind::UnexpectedEof},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    wire::MemoryReader r(c.bytes);
    auto got = wire::get_string(r);
    // An empty `error` selects the success branch, so a new failing row must carry its exact
    // message or it will be checked as a success.
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text;
      EXPECT_EQ(*got, c.text);
      // A successful decode has to consume the NUL as well, otherwise the next field in a stream
      // would start one byte early.
      EXPECT_EQ(r.remaining(), 0U);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text, c.error);
      EXPECT_EQ(got.error().kind, c.kind);
    }
  }
  // The negative length is refused before anything else is read.
  auto bytes = cat(words({0xFFFFFFF0U}), {'x'});
  // Read as signed, 0xFFFFFFF0 is -16. Five bytes go in and one is left, so only the four length
  // bytes were consumed.
  wire::MemoryReader r(bytes);
  ASSERT_FALSE(wire::get_string(r).has_value());
  EXPECT_EQ(r.remaining(), 1U);
}

// The index is where the bad sequence starts, and the byte count covers the part that was still
// well formed. In E2 82 'x' the first two bytes fit a three-byte character and 'x' breaks it,
// hence 2. ED may not be followed by A0 (a surrogate) and C0 can never start a character, hence 1
// for both. Input that merely stops early is "incomplete" instead.
TEST(Wire, Utf8DecoderMessages) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"h\xC3\xA9llo", ""},
      {"\xF0\x9F\x98\x80", ""},
      {"ab\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xF0\x9F\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& [bytes, message] : cases) {
    SCOPED_TRACE(message);
    auto got = wire::check_utf8(bytes);
    if (message.empty()) {
      EXPECT_TRUE(got.has_value());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), message);
    }
  }
}

TEST(Wire, StringEncodingRoundTrips) {
  wire::Buffer buf;
  ASSERT_TRUE(wire::put_string(buf, std::nullopt));
  ASSERT_TRUE(wire::put_string(buf, std::string_view("")));
  ASSERT_TRUE(wire::put_string(buf, std::string_view("test:0")));
  // In order: length 0 for null, length 1 and a NUL for the empty text, then length 7 for the six
  // characters of "test:0" plus their NUL.
  EXPECT_EQ(buf, cat(cat(cat(words({0, 1}), {0}), {0, 0, 0, 7}), {'t', 'e', 's', 't', ':', '0', 0}));
  wire::MemoryReader r(buf);
  // One reader serves all three calls, so they must follow the order of the writes, and each call
  // must stop exactly at the end of its own string.
  EXPECT_EQ(*wire::get_string(r), std::nullopt);
  EXPECT_EQ(*wire::get_string(r), std::string(""));
  EXPECT_EQ(*wire::get_string(r), std::string("test:0"));
}

// The pointer marker is inverted compared with a boolean: word 0 means a value follows, word 1
// means null, and any other word is an error instead of being taken as null.
TEST(Wire, PointersAndArrays) {
  {
    auto bytes = words({0, 1, 2});
    wire::MemoryReader r(bytes);
    EXPECT_EQ(*wire::get_pointer(r), true);
    EXPECT_EQ(*wire::get_pointer(r), false);
    auto bad = wire::get_pointer(r);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().text, "invalid SANE pointer marker 2");
    EXPECT_EQ(bad.error().kind, IoKind::InvalidData);
  }
  {
    auto bytes = words({3, 10, 20, 30});
    wire::MemoryReader r(bytes);
    // get_array reads the count word itself and calls the lambda for the elements, so the leading
    // 3 does not appear in the result.
    auto arr = wire::get_array(r, [](wire::Reader& rr) { return wire::get_word(rr); });
    EXPECT_EQ(*arr, (std::vector<std::int32_t>{10, 20, 30}));
  }
  {
    auto bytes = words({0x80000001U});
    wire::MemoryReader r(bytes);
    auto arr = wire::get_array(r, [](wire::Reader& rr) { return wire::get_word(rr); });
    ASSERT_FALSE(arr.has_value());
    EXPECT_EQ(arr.error().text, "negative SANE array length");
  }
}

// Lengths and counts from the peer must not size memory before the bytes
// arrive: under a small address-space limit, huge claims followed by the end
// of the stream fail cleanly.
void decode_huge_claims_and_exit() {
  // Sets both the soft and the hard limit to 768 MiB. A process without privileges cannot raise
  // the hard limit again, so this must run only in the child process of a death test.
  rlimit lim{std::size_t{768} << 20, std::size_t{768} << 20};
  ::setrlimit(RLIMIT_AS, &lim);
  // 0x7FFFFFFF is the largest positive length, so it passes the check for negative values and the
  // decoder really has to cope with the claim. Only four bytes follow it.
  auto s = words({0x7FFFFFFFU, 0x41414141U});
  wire::MemoryReader r1(s);
  auto str = wire::get_string(r1);
  auto a = words({0x7FFFFFFFU, 1});
  wire::MemoryReader r2(a);
  auto arr = wire::get_array(r2, [](wire::Reader& rr) { return wire::get_word(rr); });
  // A data record that claims nearly 4 GiB.
  auto rec = words({0x41414141U});
  wire::MemoryReader r3(rec);
  std::vector<std::uint8_t> record;
  auto bytes = wire::read_bytes(r3, 0xFFFFFFF0U, record);
  // The verdict travels in the exit code, since assertion failures recorded in the child would not
  // reach the parent's test result. An allocation failure would end the child differently and fail
  // the test too.
  const bool ok = !str && str.error().kind == IoKind::UnexpectedEof && !arr &&
                  arr.error().kind == IoKind::UnexpectedEof && !bytes && bytes.error().kind == IoKind::UnexpectedEof;
  ::_exit(ok ? 0 : 1);
}

TEST(Wire, HugeClaimsDoNotAllocateAhead) {
#ifdef VANTREL_SANITIZE
  GTEST_SKIP() << "the address sanitizer reserves more address space than the limit this test sets";
#endif
  // EXPECT_EXIT runs the call in a child process, which keeps the address-space limit away from
  // the other tests.
  EXPECT_EXIT(decode_huge_claims_and_exit(), ::testing::ExitedWithCode(0), "");
}

// Fixed values are 16.16: 300 * 65536 = 19660800. Halves round away from zero in both directions,
// 0.49 of a step rounds to 0, and values out of range clamp to the 32-bit limits instead of
// wrapping.
TEST(Wire, FixedPoint) {
  const std::vector<std::pair<double, std::int32_t>> cases = {
      {300.0, 19660800},
      {0.5 / 65536.0, 1},
      {-0.5 / 65536.0, -1},
      {0.49 / 65536.0, 0},
      {1e12, std::numeric_limits<std::int32_t>::max()},
      {-1e12, std::numeric_limits<std::int32_t>::min()},
  };
  for (const auto& [v, w] : cases) {
    SCOPED_TRACE(v);
    EXPECT_EQ(types::fixed_from_double(v), w);
  }
  EXPECT_EQ(types::fixed_to_double(19660800), 300.0);
  EXPECT_EQ(types::fixed_to_double(-32768), -0.5);
  EXPECT_EQ(types::raw_words(types::FixedValue{{300.0, 1.5}}), (std::vector<std::int32_t>{19660800, 98304}));
  EXPECT_EQ(types::raw_words(types::BoolValue{true}), std::vector<std::int32_t>{1});
  // A string has no word form, so it yields no words at all, unlike a false boolean, which is
  // still a word.
  EXPECT_TRUE(types::raw_words(types::StringValue{"x"}).empty());
}

// The size is in bytes, four to a word, so 12 gives three integers and 8 gives two fixed values. A
// negative size gives an empty list, and a group shares the valueless button form.
TEST(Wire, EmptyValues) {
  EXPECT_EQ(types::empty_value(types::TYPE_BOOL, 4), types::OptValue(types::BoolValue{false}));
  EXPECT_EQ(types::empty_value(types::TYPE_INT, 12), types::OptValue(types::IntValue{{0, 0, 0}}));
  EXPECT_EQ(types::empty_value(types::TYPE_FIXED, 8), types::OptValue(types::FixedValue{{0.0, 0.0}}));
  EXPECT_EQ(types::empty_value(types::TYPE_INT, -8), types::OptValue(types::IntValue{}));
  EXPECT_EQ(types::empty_value(types::TYPE_GROUP, 0), types::OptValue(types::ButtonValue{}));
  EXPECT_EQ(types::empty_value(types::TYPE_STRING, 32), types::OptValue(types::StringValue{}));
}

// Words are reinterpreted as signed, so 0xFFFFFFFF becomes -1. Five bytes are not a whole number
// of words, and the whole value is refused instead of dropping the odd byte.
TEST(Wire, WordValues) {
  auto ok = film_scanner::net::word_values(words({1, 0xFFFFFFFFU}));
  EXPECT_EQ(*ok, (std::vector<std::int32_t>{1, -1}));
  const std::vector<std::uint8_t> odd = {0, 0, 0, 1, 2};
  auto bad = film_scanner::net::word_values(odd);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "invalid SANE network protocol: word option value has invalid size");
}

TEST(Types, StatusAndFrameCodes) {
  // Converting back to the number proves that each enumerator keeps its wire code. The calls with
  // 12 and -1 below probe just outside both ends of the range.
  for (std::int32_t code = 0; code <= 11; ++code) {
    auto s = types::sane_status_from(code);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(static_cast<std::int32_t>(*s), code);
  }
  EXPECT_STREQ(types::name(types::SaneStatus::AccessDenied), "AccessDenied");
  EXPECT_STREQ(types::name(types::SaneStatus::IoError), "IoError");
  EXPECT_EQ(types::sane_status_from(12).error(), ScanError::protocol("unknown SANE status 12"));
  EXPECT_EQ(types::sane_status_from(-1).error(), ScanError::protocol("unknown SANE status -1"));
  EXPECT_EQ(*types::frame_from(1), types::Frame::Rgb);
  EXPECT_EQ(types::frame_from(-1).error(), ScanError::protocol("unknown SANE frame -1"));
  EXPECT_EQ(types::frame_from(5).error(), ScanError::protocol("unknown SANE frame 5"));
}

// Compares whole messages, so any change of wording shows up here. The supported values are quoted
// and escaped (quote, backslash, newline), while the requested value is printed bare. The number
// 111 is ECONNREFUSED on Linux.
TEST(Types, ErrorTexts) {
  const std::vector<std::pair<ScanError, std::string>> cases = {
      {ScanError::helper_unavailable("gone"), "scanner helper is unavailable: gone"},
      {ScanError::protocol("bad"), "invalid SANE network protocol: bad"},
      {ScanError::sane(types::SaneStatus::DeviceBusy, "opening scanner"), "SANE DeviceBusy while opening scanner"},
      {ScanError::auth_rejected(), "scanner helper rejected the credentials"},
      {ScanError::no_device(), "no matching scanner was found"},
      {ScanError::unsupported("depth", "12", {"8", "16"}),
       "requested scanner setting depth=12 is unsupported; supported: [\"8\", \"16\"]"},
      {ScanError::unsupported("source", "x", {}), "requested scanner setting source=x is unsupported; supported: []"},
      {ScanError::unsupported("mode", "x", {"a\"b", "c\\d\n"}),
       "requested scanner setting mode=x is unsupported; supported: [\"a\\\"b\", \"c\\\\d\\n\"]"},
      {ScanError::cancelled(), "scan was cancelled"},
      {ScanError::io_error(types::IoError::from_errno(ECONNREFUSED)), "I/O error: Connection refused (os error 111)"},
      {ScanError::io_error(types::IoError::unexpected_eof()), "I/O error: failed to fill whole buffer"},
      {ScanError::tiff("short"), "TIFF error: short"},
  };
  for (const auto& [err, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(err.to_string(), text);
  }
}

TEST(Types, CancelTokenClonesShareOneFlag) {
  types::CancelToken a;
  // The copy is the point of the test: a reference would see the cancellation even if copies did
  // not share the flag.
  const types::CancelToken b = a;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_FALSE(b.is_cancelled());
  a.cancel();
  EXPECT_TRUE(b.is_cancelled());
  // A newly built token starts with a flag of its own, so cancelling `a` must not leak into it.
  EXPECT_FALSE(types::CancelToken{}.is_cancelled());
}

}  // namespace
