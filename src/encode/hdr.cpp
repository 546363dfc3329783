#include "encode/hdr.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "encode/encode.hpp"
#include "film_core/numeric.hpp"
#include "film_core/parallel.hpp"
#include "util/half_float.hpp"

namespace app_lib::encode::hdr {

namespace {

using film_core::image::Image;
using Bytes = std::vector<std::uint8_t>;

// ---- error texts ------------------------------------------------------------

// "Error { code: NAME, detail: Some(\"...\") }", or "detail: None" without
// a message; quotes and backslashes of the message are escaped.
std::string codec_error(std::string_view code, std::string_view detail) {
  if (detail.empty()) {
    return fmt::format("Error {{ code: {}, detail: None }}", code);
  }
  std::string quoted;
  quoted.reserve(detail.size() + 2);
  for (const char c : detail) {
    if (c == '"' || c == '\\') {
      quoted.push_back('\\');
    }
    quoted.push_back(c);
  }
  return fmt::format("Error {{ code: {}, detail: Some(\"{}\") }}", code, quoted);
}

std::optional<std::size_t> checked_mul(std::size_t a, std::size_t b) {
  std::size_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) {
    return std::nullopt;
  }
  return r;
}

// ---- sample rules -------------------------------------------------------------

// Standard-range bytes round halves up: trunc(clamp(v, 0, 1) x 255 + 0.5),
// NaN giving 0.
std::uint8_t sdr_byte(float v) {
  const float c = v > 0.0F ? (v < 1.0F ? v : 1.0F) : 0.0F;
  return film_core::numeric::sat_cast<std::uint8_t>(c * 255.0F + 0.5F);
}


// The largest finite half float: brighter values saturate there instead of
// becoming infinite, which no gain range could describe.
constexpr float HALF_MAX = 65504.0F;

// Exact widening of a non-negative finite half float.
float half_to_float(std::uint16_t h) {
  const std::uint32_t exp = (h >> 10) & 0x1FU;
  const std::uint32_t mant = h & 0x3FFU;
  if (exp == 0) {
    return static_cast<float>(mant) * 0x1p-24F;
  }
  return std::bit_cast<float>(((exp + 112U) << 23) | (mant << 13));
}

// The extended value as the gain map sees it: linear, then held as a half
// float (nearest, ties to even).
float hdr_sample(float v) {
  return half_to_float(util::f32_to_f16(std::min(extended_linear(v), HALF_MAX)));
}

// Linear light of every standard-range byte.
const std::array<float, 256>& sdr_linear_table() {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (std::size_t i = 0; i < t.size(); ++i) {
      t[i] = extended_linear(static_cast<float>(i) / 255.0F);
    }
    return t;
  }();
  return table;
}

// ---- gain map ----------------------------------------------------------------
//
// One channel at a quarter of the picture's width and height: each map pixel
// holds the mean, over its 4 x 4 block, of log2 of the extended over the
// standard rendering's BT.709 luminance, both offset by 1/64 so that black
// stays finite; mapped linearly (gamma 1) from the range of those means onto
// 0..255. Viewers scale the map back up to the picture.

constexpr std::size_t MAP_SCALE = 4;
constexpr float GAIN_OFFSET = 1.0F / 64.0F;
constexpr float GAIN_GAMMA = 1.0F;
constexpr std::uint8_t GAIN_MAP_QUALITY = 95;
// The least headroom a file declares: viewers weigh the map by the display's
// headroom over this one, so it must not be 0 even when the renderings agree.
constexpr float MIN_HEADROOM_LOG2 = 1.0F / 64.0F;

float luminance(float r, float g, float b) { return 0.2126F * r + 0.7152F * g + 0.0722F * b; }

struct GainMeta {
  float min_log2 = 0.0F;  ///< log2 of the least boost the map holds
  float max_log2 = 0.0F;  ///< log2 of the largest boost, also the full headroom
};

struct Range {
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
};

std::size_t map_size(std::size_t n) { return (n + MAP_SCALE - 1) / MAP_SCALE; }

// One pass over the picture: packs the standard bytes into `rgb` and the
// block means of the log2 gains into `means` (map_size(width) a row,
// zeroed); returns the means' range.
Range pack_and_measure(const Image& sdr, const Image& hdr, std::uint8_t* rgb, float* means) {
  const auto& lin = sdr_linear_table();
  const std::size_t width = sdr.width;
  const std::size_t height = sdr.height;
  const std::size_t map_w = map_size(width);
  return film_core::parallel::reduce_rows(
      map_size(height), width * MAP_SCALE, Range{},
      [&](std::size_t m0, std::size_t m1) {
        Range r;
        for (std::size_t my = m0; my < m1; ++my) {
          float* row = means + my * map_w;
          const std::size_t y0 = my * MAP_SCALE;
          const std::size_t y1 = std::min(height, y0 + MAP_SCALE);
          for (std::size_t y = y0; y < y1; ++y) {
            for (std::size_t x = 0; x < width; ++x) {
              const std::size_t i = y * width + x;
              const auto& s = sdr.pixels[i];
              const auto& h = hdr.pixels[i];
              std::uint8_t* out = rgb + 3 * i;
              out[0] = sdr_byte(s[0]);
              out[1] = sdr_byte(s[1]);
              out[2] = sdr_byte(s[2]);
              const float y_sdr = luminance(lin[out[0]], lin[out[1]], lin[out[2]]);
              const float y_hdr = luminance(hdr_sample(h[0]), hdr_sample(h[1]), hdr_sample(h[2]));
              row[x / MAP_SCALE] += std::log2((y_hdr + GAIN_OFFSET) / (y_sdr + GAIN_OFFSET));
            }
          }
          for (std::size_t mx = 0; mx < map_w; ++mx) {
            const std::size_t cols = std::min(width, (mx + 1) * MAP_SCALE) - mx * MAP_SCALE;
            row[mx] /= static_cast<float>(cols * (y1 - y0));
            r.lo = std::min(r.lo, row[mx]);
            r.hi = std::max(r.hi, row[mx]);
          }
        }
        return r;
      },
      [](Range a, Range b) { return Range{std::min(a.lo, b.lo), std::max(a.hi, b.hi)}; });
}

// The map's range always holds boost 1 (log2 0) and some headroom.
GainMeta meta_of(Range content) {
  GainMeta m;
  m.min_log2 = std::min(content.lo, 0.0F);
  m.max_log2 = std::max(content.hi, MIN_HEADROOM_LOG2);
  return m;
}

encode::Gray8 quantise_means(const std::vector<float>& means, std::size_t width, std::size_t height, GainMeta m) {
  encode::Gray8 map;
  map.width = static_cast<std::uint32_t>(width);
  map.height = static_cast<std::uint32_t>(height);
  map.data.assign(means.size(), 0);
  const float* in = means.data();
  std::uint8_t* out = map.data.data();
  const float span = m.max_log2 - m.min_log2;
  film_core::parallel::for_items(map.data.size(), [=](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const float t = std::clamp((in[i] - m.min_log2) / span, 0.0F, 1.0F);
      out[i] = film_core::numeric::sat_cast<std::uint8_t>(t * 255.0F + 0.5F);
    }
  });
  return map;
}

// ---- metadata segments -------------------------------------------------------

constexpr std::string_view XMP_SIGNATURE{"http://ns.adobe.com/xap/1.0/\0", 29};
constexpr std::string_view ISO_SIGNATURE{"urn:iso:std:iso:ts:21496:-1\0", 28};
constexpr std::string_view MPF_SIGNATURE{"MPF\0", 4};
constexpr std::uint8_t APP1 = 0xE1;
constexpr std::uint8_t APP2 = 0xE2;

void put(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
void put16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes& b, std::uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xFFFFU);
}

encode::AppSegment segment(std::uint8_t marker, std::string_view signature, std::span<const std::uint8_t> body) {
  encode::AppSegment s;
  s.marker = marker;
  put(s.payload, signature);
  s.payload.insert(s.payload.end(), body.begin(), body.end());
  return s;
}

encode::AppSegment xmp_segment(std::string_view packet) {
  return segment(APP1, XMP_SIGNATURE,
                 std::span(reinterpret_cast<const std::uint8_t*>(packet.data()), packet.size()));
}

// The primary image's description: the gain-map namespace's version and the
// directory of the two images, the second with its length in bytes.
std::string primary_xmp(std::size_t gain_map_length) {
  return fmt::format(
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
      " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
      "  <rdf:Description rdf:about=\"\"\n"
      "    xmlns:Container=\"http://ns.google.com/photos/1.0/container/\"\n"
      "    xmlns:Item=\"http://ns.google.com/photos/1.0/container/item/\"\n"
      "    xmlns:hdrgm=\"http://ns.adobe.com/hdr-gain-map/1.0/\"\n"
      "    hdrgm:Version=\"1.0\">\n"
      "   <Container:Directory>\n"
      "    <rdf:Seq>\n"
      "     <rdf:li rdf:parseType=\"Resource\">\n"
      "      <Container:Item Item:Semantic=\"Primary\" Item:Mime=\"image/jpeg\"/>\n"
      "     </rdf:li>\n"
      "     <rdf:li rdf:parseType=\"Resource\">\n"
      "      <Container:Item Item:Semantic=\"GainMap\" Item:Mime=\"image/jpeg\" Item:Length=\"{}\"/>\n"
      "     </rdf:li>\n"
      "    </rdf:Seq>\n"
      "   </Container:Directory>\n"
      "  </rdf:Description>\n"
      " </rdf:RDF>\n"
      "</x:xmpmeta>\n",
      gain_map_length);
}

// The gain map's own description. Floats in their shortest exact form.
std::string gain_map_xmp(GainMeta m) {
  return fmt::format(
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
      " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
      "  <rdf:Description rdf:about=\"\"\n"
      "    xmlns:hdrgm=\"http://ns.adobe.com/hdr-gain-map/1.0/\"\n"
      "    hdrgm:Version=\"1.0\"\n"
      "    hdrgm:GainMapMin=\"{}\"\n"
      "    hdrgm:GainMapMax=\"{}\"\n"
      "    hdrgm:Gamma=\"{}\"\n"
      "    hdrgm:OffsetSDR=\"{}\"\n"
      "    hdrgm:OffsetHDR=\"{}\"\n"
      "    hdrgm:HDRCapacityMin=\"0\"\n"
      "    hdrgm:HDRCapacityMax=\"{}\"\n"
      "    hdrgm:BaseRenditionIsHDR=\"False\"/>\n"
      " </rdf:RDF>\n"
      "</x:xmpmeta>\n",
      m.min_log2, m.max_log2, GAIN_GAMMA, GAIN_OFFSET, GAIN_OFFSET, m.max_log2);
}

// v as n / 2^k with the largest k (up to 30) whose numerator still fits a
// signed 32-bit field, reduced; exact for every value the map produces.
std::pair<std::int32_t, std::uint32_t> fraction(float v) {
  const double d = v;
  int k = 30;
  while (k > 0 && std::fabs(std::ldexp(d, k)) >= 2147483647.0) {
    --k;
  }
  std::int64_t n = film_core::numeric::sat_round<std::int32_t>(std::ldexp(d, k));
  std::uint32_t den = std::uint32_t{1} << k;
  while (den > 1 && n % 2 == 0) {
    n /= 2;
    den /= 2;
  }
  return {static_cast<std::int32_t>(n), den};
}

void put_fraction(Bytes& b, float v) {
  const auto [n, d] = fraction(v);
  put32(b, static_cast<std::uint32_t>(n));
  put32(b, d);
}

// Binary gain-map metadata, big-endian: versions, flags (one channel, in the
// base image's colour space), both headrooms, then the channel's minimum,
// maximum, gamma and the two offsets, each a numerator and a denominator.
Bytes iso_gain_map_body(GainMeta m) {
  Bytes b;
  put16(b, 0);           // minimum version a reader must know
  put16(b, 0);           // version written
  b.push_back(0x40);     // single channel; base colour space
  put_fraction(b, 0.0F);  // base rendition's headroom
  put_fraction(b, m.max_log2);
  put_fraction(b, m.min_log2);
  put_fraction(b, m.max_log2);
  put_fraction(b, GAIN_GAMMA);
  put_fraction(b, GAIN_OFFSET);
  put_fraction(b, GAIN_OFFSET);
  return b;
}

// The primary image says only which metadata versions follow.
Bytes iso_version_body() {
  Bytes b;
  put16(b, 0);
  put16(b, 0);
  return b;
}

// Multi-picture index, big-endian, offsets counted from its byte-order mark:
// the version, the number of images and one 16-byte entry per image
// (attributes, size, offset, two dependent-image numbers).
constexpr std::uint32_t MP_PRIMARY = 0x20030000;  // representative, baseline primary, JPEG
constexpr std::uint32_t MP_UNDEFINED = 0x00000000;
constexpr std::size_t MPF_HEADER = 4;  // "MPF\0" before the byte-order mark

Bytes mpf_payload(std::uint32_t primary_size, std::uint32_t map_size, std::uint32_t map_offset) {
  Bytes b;
  put(b, MPF_SIGNATURE);
  put(b, std::string_view("MM\0\x2A", 4));
  put32(b, 8);  // first index field
  put16(b, 3);
  put16(b, 0xB000);  // version
  put16(b, 7);
  put32(b, 4);
  put(b, "0100");
  put16(b, 0xB001);  // number of images
  put16(b, 4);
  put32(b, 1);
  put32(b, 2);
  put16(b, 0xB002);  // entries
  put16(b, 7);
  put32(b, 32);
  put32(b, 8 + 2 + 3 * 12 + 4);
  put32(b, 0);  // no further index
  put32(b, MP_PRIMARY);
  put32(b, primary_size);
  put32(b, 0);  // the primary image's offset is 0 by definition
  put32(b, 0);
  put32(b, MP_UNDEFINED);
  put32(b, map_size);
  put32(b, map_offset);
  put32(b, 0);
  return b;
}

// Where the APP segment `marker` whose payload begins with `signature`
// starts (its 0xFF byte), searching the headers before the first scan.
std::optional<std::size_t> find_segment(const Bytes& jpeg, std::uint8_t marker, std::string_view signature) {
  std::size_t i = 2;  // after SOI
  while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF) {
    const std::uint8_t m = jpeg[i + 1];
    if (m == 0xDA || m == 0xD9) {
      break;
    }
    const std::size_t len = (std::size_t{jpeg[i + 2]} << 8) | jpeg[i + 3];
    if (m == marker && len >= 2 + signature.size() && i + 2 + len <= jpeg.size() &&
        std::equal(signature.begin(), signature.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(i + 4))) {
      return i;
    }
    i += 2 + len;
  }
  return std::nullopt;
}

std::string encode_failure(std::string_view message) {
  return "encode: " + codec_error("UHDR_CODEC_ERROR", message);
}

}  // namespace

float extended_linear(float v) {
  if (!(v > 0.0F)) {  // also NaN
    return 0.0F;
  }
  float lin = 0.0F;
  if (v <= 0.04045F) {
    lin = v / 12.92F;
  } else if (v <= 1.0F) {
    lin = std::pow((v + 0.055F) / 1.055F, 2.4F);
  } else {
    lin = 1.0F + (v - 1.0F) * 2.2748816F;
  }
  return std::max(lin, 0.0F);
}

std::expected<std::vector<std::uint8_t>, std::string> encode_gain_map_jpeg(const Image& sdr, const Image& hdr,
                                                                          std::uint8_t quality) {
  if (sdr.width == 0 || sdr.height == 0) {
    return std::unexpected(std::string("sdr image has zero dimension"));
  }
  if (sdr.width != hdr.width || sdr.height != hdr.height) {
    return std::unexpected(fmt::format("sdr/hdr dimension mismatch: {}x{} vs {}x{}", sdr.width, sdr.height,
                                       hdr.width, hdr.height));
  }
  const auto count = checked_mul(sdr.width, sdr.height);
  if (!count || sdr.pixels.size() < *count || hdr.pixels.size() < *count) {
    return std::unexpected(std::string("pixel buffer shorter than width*height"));
  }
  if (!checked_mul(*count, 4)) {
    return std::unexpected("alloc sdr image: " + codec_error("UHDR_CODEC_INVALID_PARAM", "buffer size overflow"));
  }
  if (!checked_mul(*count, 8)) {
    return std::unexpected("alloc hdr image: " + codec_error("UHDR_CODEC_INVALID_PARAM", "buffer size overflow"));
  }

  encode::Rgb8 base;
  base.width = static_cast<std::uint32_t>(std::min<std::size_t>(sdr.width, UINT32_MAX));
  base.height = static_cast<std::uint32_t>(std::min<std::size_t>(sdr.height, UINT32_MAX));
  base.data.assign(*count * 3, 0);
  const std::size_t map_w = map_size(sdr.width);
  const std::size_t map_h = map_size(sdr.height);
  std::vector<float> means(map_w * map_h, 0.0F);
  const GainMeta meta = meta_of(pack_and_measure(sdr, hdr, base.data.data(), means.data()));
  const encode::Gray8 map = quantise_means(means, map_w, map_h, meta);

  const std::array map_segments{xmp_segment(gain_map_xmp(meta)),
                                segment(APP2, ISO_SIGNATURE, iso_gain_map_body(meta))};
  auto map_jpeg = encode::encode_gray8_jpeg(map, GAIN_MAP_QUALITY, encode::JpegKind::Preview, map_segments);
  if (!map_jpeg) {
    return std::unexpected(encode_failure(map_jpeg.error()));
  }

  // The index is written with zero sizes first and filled in once the
  // primary image's length is known; its own length never changes.
  const std::array base_segments{xmp_segment(primary_xmp(map_jpeg->size())),
                                 segment(APP2, ISO_SIGNATURE, iso_version_body()),
                                 encode::AppSegment{APP2, mpf_payload(0, 0, 0)}};
  auto jpeg = encode::encode_rgb8_jpeg(base, std::min<std::uint8_t>(quality, 100), encode::JpegKind::Preview,
                                       base_segments);
  if (!jpeg) {
    return std::unexpected(encode_failure(jpeg.error()));
  }
  const auto mpf_at = find_segment(*jpeg, APP2, MPF_SIGNATURE);
  if (!mpf_at || jpeg->size() > UINT32_MAX || map_jpeg->size() > UINT32_MAX - jpeg->size()) {
    return std::unexpected(encode_failure("multi-picture index not writable"));
  }
  const std::size_t index_base = *mpf_at + 4 + MPF_HEADER;  // marker, length, "MPF\0"
  const Bytes index = mpf_payload(static_cast<std::uint32_t>(jpeg->size()),
                                  static_cast<std::uint32_t>(map_jpeg->size()),
                                  static_cast<std::uint32_t>(jpeg->size() - index_base));
  std::copy(index.begin(), index.end(), jpeg->begin() + static_cast<std::ptrdiff_t>(*mpf_at + 4));

  jpeg->insert(jpeg->end(), map_jpeg->begin(), map_jpeg->end());
  return std::move(*jpeg);
}

}  // namespace app_lib::encode::hdr
