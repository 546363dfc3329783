#include "film_scanner/icc.hpp"

#include <array>
#include <cmath>
#include <string_view>

namespace film_scanner::icc {

namespace {

using Profile = std::array<std::uint8_t, PHOTO_PROFILE_SIZE>;

class Writer {
 public:
  explicit Writer(Profile& p) : m_p(p) {}
  void at(std::size_t offset) { m_at = offset; }
  void u8(std::uint8_t v) { m_p[m_at++] = v; }
  void u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v >> 8));
    u8(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void text(std::string_view s) {
    for (char c : s) {
      u8(static_cast<std::uint8_t>(c));
    }
  }
  /// A tag body of type XYZ: signature, reserved word, three s15Fixed16 raws.
  void xyz(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    text("XYZ ");
    u32(0);
    u32(x);
    u32(y);
    u32(z);
  }

 private:
  Profile& m_p;
  std::size_t m_at = 0;
};

// D50, the connection space's white, as s15Fixed16 raw values.
constexpr std::uint32_t D50_X = 63190;
constexpr std::uint32_t D50_Y = 65536;
constexpr std::uint32_t D50_Z = 54061;

constexpr std::size_t CURVE_OFFSET = 452;
constexpr std::size_t CURVE_SIZE = 2060;
constexpr std::uint32_t CURVE_ENTRIES = 1024;

// The sRGB decoding curve at x in 0..1.
double srgb_to_linear(double x) { return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4); }

Profile build() {
  Profile p{};
  Writer w(p);

  // Header (all zero where not written).
  w.u32(PHOTO_PROFILE_SIZE);
  w.u32(0);
  w.u32(0x02100000);  // version 2.1.0
  w.text("mntr");
  w.text("RGB ");
  w.text("XYZ ");
  for (std::uint16_t v : {2026, 1, 1, 0, 0, 0}) {
    w.u16(v);
  }
  w.text("acsp");
  w.at(68);
  w.u32(D50_X);
  w.u32(D50_Y);
  w.u32(D50_Z);

  // Tag table: the three TRC tags share one curve.
  struct Tag {
    std::string_view sig;
    std::uint32_t offset;
    std::uint32_t size;
  };
  constexpr Tag tags[] = {
      {"desc", 240, 95},  {"cprt", 336, 33},  {"wtpt", 372, 20},
      {"rXYZ", 392, 20},  {"gXYZ", 412, 20},  {"bXYZ", 432, 20},
      {"rTRC", CURVE_OFFSET, CURVE_SIZE}, {"gTRC", CURVE_OFFSET, CURVE_SIZE}, {"bTRC", CURVE_OFFSET, CURVE_SIZE},
  };
  w.at(128);
  w.u32(std::size(tags));
  for (const Tag& t : tags) {
    w.text(t.sig);
    w.u32(t.offset);
    w.u32(t.size);
  }

  // Text description: ASCII "sRGB" with its NUL; the Unicode and ScriptCode
  // parts are empty and the 67-byte ScriptCode field stays zero.
  w.at(240);
  w.text("desc");
  w.u32(0);
  w.u32(5);
  w.text("sRGB");
  w.u8(0);

  w.at(336);
  w.text("text");
  w.u32(0);
  w.text("No copyright, use freely");
  w.u8(0);

  w.at(372);
  w.xyz(D50_X, D50_Y, D50_Z);
  w.at(392);
  w.xyz(28578, 14581, 912);
  w.at(412);
  w.xyz(25241, 46981, 6362);
  w.at(432);
  w.xyz(9376, 3972, 46799);

  w.at(CURVE_OFFSET);
  w.text("curv");
  w.u32(0);
  w.u32(CURVE_ENTRIES);
  for (std::uint32_t i = 0; i < CURVE_ENTRIES; ++i) {
    const double v = 65535.0 * srgb_to_linear(static_cast<double>(i) / 1023.0);
    w.u16(static_cast<std::uint16_t>(std::floor(v + 0.5)));
  }
  return p;
}

}  // namespace

std::span<const std::uint8_t, PHOTO_PROFILE_SIZE> photo_profile() noexcept {
  static const Profile profile = build();
  return profile;
}

}  // namespace film_scanner::icc
