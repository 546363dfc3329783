#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "util/base64.hpp"

namespace {

using app_lib::util::base64::decode;
using app_lib::util::base64::encode;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, Rfc4648VectorsBothWays) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, coded] : cases) {
    SCOPED_TRACE(std::string(plain));
    EXPECT_EQ(encode(plain), coded);
    auto back = decode(coded);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, bytes_of(plain));
  }
}

TEST(Base64, EveryByteValueRoundTripsThroughTheFullAlphabet) {
  std::vector<std::uint8_t> all(256);
  for (std::size_t i = 0; i < all.size(); ++i) {
    all[i] = static_cast<std::uint8_t>(i);
  }
  for (std::size_t n : {254U, 255U, 256U}) {
    SCOPED_TRACE(n);
    const std::vector<std::uint8_t> part(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
    const std::string text = encode(part);
    EXPECT_EQ(text.size() % 4, 0U);
    auto back = decode(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, part);
  }
  // The two symbols beyond the letters and digits are the standard ones.
  EXPECT_EQ(encode(std::vector<std::uint8_t>{0xFB, 0xFF}), "+/8=");
  // SOI and APP0 of a JPEG, as the payload of a data URL begins.
  EXPECT_EQ(encode(std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF, 0xE0}).substr(0, 5), "/9j/4");
}

TEST(Base64, StrictDecoderNamesTheFault) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Zm9", "invalid length 3"},                    // padding left out
      {"Zg", "invalid length 2"},
      {"Zm9v YmFy", "invalid symbol 32, offset 4"},    // a space
      {"Zm9v\nYmFy", "invalid symbol 10, offset 4"},   // a line break
      {"Zm9-", "invalid symbol 45, offset 3"},         // the URL-safe alphabet
      {"Zg==Zg==", "invalid symbol 61, offset 2"},     // padding inside the text
      {"Z===", "invalid padding"},
      {"Zh==", "invalid last symbol 104, offset 1"},   // unused bits set
      {"Zm9=", "invalid last symbol 57, offset 2"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(std::string(text));
    auto r = decode(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), message);
  }
}

}  // namespace
