#include "film_core/decode.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include <fmt/format.h>

#include "film_core/numeric.hpp"
#include "film_core/parallel.hpp"
#include "ldr_codecs.hpp"
#include "tiff_reader.hpp"

namespace film_core::decode {
namespace {

const char* kind_name(ColorKind k) {
  switch (k) {
    case ColorKind::Gray:
      return "Gray";
    case ColorKind::RGB:
      return "RGB";
    case ColorKind::Palette:
      return "Palette";
    case ColorKind::GrayA:
      return "GrayA";
    case ColorKind::RGBA:
      return "RGBA";
    case ColorKind::CMYK:
      return "CMYK";
    case ColorKind::YCbCr:
      return "YCbCr";
  }
  return "Unknown";
}

bool scanner_colour(ColorType c) {
  return (c.kind == ColorKind::RGB || c.kind == ColorKind::RGBA) && (c.bits == 8 || c.bits == 16);
}

bool display_colour(ColorType c) {
  return (c.kind == ColorKind::Gray || c.kind == ColorKind::GrayA || c.kind == ColorKind::RGB ||
          c.kind == ColorKind::RGBA) &&
         (c.bits == 8 || c.bits == 16);
}

// The extension of the last path component: the text after its last dot,
// unless that dot starts the name. Empty when there is none.
std::string extension_of(const std::filesystem::path& path) {
  std::string s = path.native();
  while (s.size() > 1 && s.back() == '/') {
    s.pop_back();
  }
  const std::size_t slash = s.rfind('/');
  const std::string name = slash == std::string::npos ? s : s.substr(slash + 1);
  if (name == ".." || name == ".") {
    return {};
  }
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    return {};
  }
  return name.substr(dot + 1);
}

std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return s;
}

// Samples of one row range into RGB floats (and infrared), dividing by the
// full scale of the bit depth.
template <class T>
void scanner_rows(const T* src, std::size_t spp, std::size_t width, std::size_t b, std::size_t e, float scale,
                  image::Image& out) {
  for (std::size_t i = b * width; i < e * width; ++i) {
    const T* s = src + i * spp;
    out.pixels[i] = {static_cast<float>(s[0]) / scale, static_cast<float>(s[1]) / scale,
                     static_cast<float>(s[2]) / scale};
    if (spp == 4) {
      (*out.ir)[i] = static_cast<float>(s[3]) / scale;
    }
  }
}

DecodeResult to_scanner_image(const detail::TiffSamples& t) {
  image::Image img;
  img.width = t.width;
  img.height = t.height;
  const std::size_t n = std::size_t{t.width} * t.height;
  img.pixels.resize(n);
  if (t.samples == 4) {
    img.ir.emplace(n);
  }
  parallel::for_rows(t.height, t.width, [&](std::size_t b, std::size_t e) {
    if (t.color.bits == 8) {
      scanner_rows(t.data.get(), t.samples, t.width, b, e, 255.0F, img);
    } else {
      scanner_rows(reinterpret_cast<const std::uint16_t*>(t.data.get()), t.samples, t.width, b, e, 65535.0F, img);
    }
  });
  return img;
}

float srgb_decode(float v) { return v <= 0.04045F ? v / 12.92F : std::pow((v + 0.055F) / 1.055F, 2.4F); }

// Linear light of every 8- and 16-bit code: the same numbers as evaluating
// the sRGB decoding per sample, at a table lookup each.
const std::vector<float>& srgb_table(int bits) {
  static const std::vector<float> t8 = [] {
    std::vector<float> t(256);
    for (std::size_t i = 0; i < t.size(); ++i) {
      t[i] = srgb_decode(static_cast<float>(i) / 255.0F);
    }
    return t;
  }();
  static const std::vector<float> t16 = [] {
    std::vector<float> t(65536);
    for (std::size_t i = 0; i < t.size(); ++i) {
      t[i] = srgb_decode(static_cast<float>(i) / 65535.0F);
    }
    return t;
  }();
  return bits == 8 ? t8 : t16;
}

template <class T>
void display_rows(const T* src, std::size_t channels, std::size_t width, std::size_t b, std::size_t e,
                  const std::vector<float>& lut, image::Image& out) {
  for (std::size_t i = b * width; i < e * width; ++i) {
    const T* s = src + i * channels;
    if (channels < 3) {
      const float v = lut[s[0]];
      out.pixels[i] = {v, v, v};
    } else {
      out.pixels[i] = {lut[s[0]], lut[s[1]], lut[s[2]]};
    }
  }
}

image::Image to_display_image(std::uint32_t width, std::uint32_t height, std::uint16_t channels, std::uint16_t bits,
                              const std::uint8_t* data) {
  image::Image img;
  img.width = width;
  img.height = height;
  img.pixels.resize(std::size_t{width} * height);
  const std::vector<float>& lut = srgb_table(bits);
  parallel::for_rows(height, width, [&](std::size_t b, std::size_t e) {
    if (bits == 8) {
      display_rows(data, channels, width, b, e, lut, img);
    } else {
      display_rows(reinterpret_cast<const std::uint16_t*>(data), channels, width, b, e, lut, img);
    }
  });
  return img;
}

// PNG stores 16-bit samples big-endian; the converters want native order.
void png_to_native(detail::LdrPixels& px) {
  if (px.bits != 16 || std::endian::native == std::endian::big) {
    return;
  }
  for (std::size_t i = 0; i + 1 < px.data.size(); i += 2) {
    std::swap(px.data[i], px.data[i + 1]);
  }
}

DecodeResult decode_ldr_inner(const std::filesystem::path& path) {
  const std::string ext = ascii_lower(extension_of(path));
  if (ext == "tif" || ext == "tiff") {
    auto t = detail::read_tiff(path, LDR_MAX_DECODED_BYTES, display_colour);
    if (!t) {
      const DecodeError& e = t.error();
      return std::unexpected(DecodeError::image(
          e.kind == DecodeErrorKind::UnsupportedColor ? "unsupported color type: " + e.color.to_string() : e.message));
    }
    return to_display_image(t->width, t->height, t->samples, t->color.bits, t->data.get());
  }
  std::expected<detail::LdrPixels, std::string> px;
  if (ext == "jpg" || ext == "jpeg") {
    px = detail::read_jpeg(path, LDR_MAX_DECODED_BYTES);
  } else if (ext == "png") {
    px = detail::read_png(path, LDR_MAX_DECODED_BYTES);
    if (px) {
      png_to_native(*px);
    }
  } else if (ext.empty()) {
    return std::unexpected(DecodeError::image("the image format could not be determined from the file name"));
  } else {
    return std::unexpected(DecodeError::image(fmt::format("the image format \"{}\" is not supported", ext)));
  }
  if (!px) {
    return std::unexpected(DecodeError::image(px.error()));
  }
  return to_display_image(px->width, px->height, px->channels, px->bits, px->data.data());
}

// IEEE total order as an integer key: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
std::int32_t total_order_key(float v) {
  auto bits = std::bit_cast<std::int32_t>(v);
  bits ^= static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
  return bits;
}

}  // namespace

std::string ColorType::to_string() const { return fmt::format("{}({})", kind_name(kind), bits); }

std::string DecodeError::to_string() const {
  switch (kind) {
    case DecodeErrorKind::Image:
      return "image decode error: " + message;
    case DecodeErrorKind::Tiff:
      return "tiff error: " + message;
    case DecodeErrorKind::Io:
      return "io error: " + message;
    case DecodeErrorKind::UnsupportedColor:
      return "unsupported color type: " + color.to_string();
    case DecodeErrorKind::Raw:
      return "raw decode error: " + message;
  }
  return message;
}

DecodeResult decode_tiff(const std::filesystem::path& path) {
  try {
    auto t = detail::read_tiff(path, TIFF_MAX_DECODED_BYTES, scanner_colour);
    if (!t) {
      return std::unexpected(t.error());
    }
    return to_scanner_image(*t);
  } catch (const std::bad_alloc&) {
    return std::unexpected(DecodeError::tiff("out of memory"));
  }
}

DecodeResult decode_raw(const std::filesystem::path& path) {
  if (ascii_lower(extension_of(path)) == "dng") {
    auto img = decode_tiff(path);
    if (!img) {
      return std::unexpected(DecodeError::raw(fmt::format(
          "This DNG couldn't be read ({}). Vantrel reads linear scanner DNGs and TIFFs, not camera RAW DNGs.",
          img.error().to_string())));
    }
    return img;
  }
  return std::unexpected(DecodeError::raw(
      "Camera RAW files aren't supported in Vantrel. Scan to TIFF (or export a TIFF) and open that instead."));
}

DecodeResult decode_ldr(const std::filesystem::path& path) {
  try {
    return decode_ldr_inner(path);
  } catch (const std::bad_alloc&) {
    return std::unexpected(DecodeError::image("out of memory"));
  }
}

bool looks_display_encoded(const image::Image& img) {
  const std::size_t n = img.pixels.size();
  if (n == 0) {
    return false;
  }
  const std::size_t stride = std::max<std::size_t>(n / 20000, 1);
  std::vector<float> y;
  y.reserve(n / stride + 1);
  for (std::size_t i = 0; i < n; i += stride) {
    const auto& p = img.pixels[i];
    y.push_back(numeric::luma709(p[0], p[1], p[2]));
  }
  const auto mid = y.begin() + static_cast<std::ptrdiff_t>(y.size() / 2);
  std::nth_element(y.begin(), mid, y.end(),
                   [](float a, float b) { return total_order_key(a) < total_order_key(b); });
  return *mid > 0.25F;
}

}  // namespace film_core::decode
