/*
 * Reads scans and display pictures from disk into float RGB images and returns failures as error
 * values. The TIFF paths hand the reader a sink of callbacks: `begin` sizes the destination from
 * the header and `rows` converts runs of rows into it in parallel, so `begin` has to come first.
 * Scanner samples are merely divided by their full scale, either at once or later from kept
 * integer codes, whereas display pictures go through the sRGB decoding into linear light. The
 * public decoders near the end wrap the internal readers and turn a failed allocation into an
 * error.
 */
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
#include "film_core/try.hpp"
#include "ldr_codecs.hpp"
#include "order.hpp"
#include "pixel_buffer.hpp"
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

// The colour filter handed to the TIFF reader for scans. The depth test matters beyond this point:
// the converters treat any sample that is not one byte wide as a 16-bit one, so another depth let
// through here would be misread.
bool scanner_colour(ColorType c) {
  return (c.kind == ColorKind::Gray || c.kind == ColorKind::RGB || c.kind == ColorKind::RGBA) &&
         (c.bits == 8 || c.bits == 16);
}

// A grey scan is decoded into three channels, so its limit counts three.
constexpr std::uint16_t SCANNER_COUNTED_SAMPLES = 3;

// Unlike the scanner filter this lets GrayA through, because `display_pixels` can skip an alpha
// sample, while a scan's fourth sample is kept as infrared.
bool display_colour(ColorType c) {
  return (c.kind == ColorKind::Gray || c.kind == ColorKind::GrayA || c.kind == ColorKind::RGB ||
          c.kind == ColorKind::RGBA) &&
         (c.bits == 8 || c.bits == 16);
}

// The extension of the last path component: the text after its last dot,
// unless that dot starts the name. Empty when there is none.
std::string extension_of(const std::filesystem::path& path) {
  std::string s = path.native();
  // Trailing slashes go first, so that "a/b.tif/" still yields "tif"; the size test keeps a bare
  // "/" from becoming empty.
  while (s.size() > 1 && s.back() == '/') {
    s.pop_back();
  }
  const std::size_t slash = s.rfind('/');
  const std::string name = slash == std::string::npos ? s : s.substr(slash + 1);
  if (name == ".." || name == ".") {
    return {};
  }
  // "scan.v2.TIF" gives "TIF", while ".dng" gives nothing because its only dot starts the name.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    return {};
  }
  return name.substr(dot + 1);
}

// Works on ASCII letters alone, independent of the locale, so the bytes of a UTF-8 name outside
// that range stay as they are.
std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return s;
}

// Samples into RGB floats (grey into all three channels, infrared from a
// fourth sample), each divided by the full scale of the bit depth.
template <class T, int Spp>
void scanner_pixels(const T* src, std::size_t n, float scale, image::Rgb* px, float* ir) {
  for (std::size_t i = 0; i < n; ++i) {
    const T* s = src + i * Spp;
    // The sample count is a template argument, so this choice is settled at compile time and costs
    // nothing per pixel.
    if constexpr (Spp == 1) {
      const float v = static_cast<float>(s[0]) / scale;
      px[i] = {v, v, v};
    } else {
      px[i] = {static_cast<float>(s[0]) / scale, static_cast<float>(s[1]) / scale, static_cast<float>(s[2]) / scale};
    }
    // `ir` is touched only in the four-sample form, which is why the other forms may be passed a
    // null pointer.
    if constexpr (Spp == 4) {
      ir[i] = static_cast<float>(s[3]) / scale;
    }
  }
}

template <class T>
void scanner_span(const std::uint8_t* data, std::size_t spp, std::size_t first, std::size_t n, float scale,
                  image::Image& img) {
  // `data` already points at the span's first sample, while `first` is a pixel index into the
  // whole image; it offsets the destination planes and not the source. With four samples `img.ir`
  // must already hold a buffer.
  const auto* src = reinterpret_cast<const T*>(data);
  image::Rgb* px = img.pixels.data() + first;
  if (spp == 4) {
    scanner_pixels<T, 4>(src, n, scale, px, img.ir->data() + first);
  } else if (spp == 1) {
    scanner_pixels<T, 1>(src, n, scale, px, nullptr);
  } else {
    scanner_pixels<T, 3>(src, n, scale, px, nullptr);
  }
}

// A row run of the samples into the image's planes, in parallel.
void samples_to_image(const ScannerSamples& s, image::Image& img) {
  const std::size_t w = s.width;
  const std::size_t bytes = s.bits / 8U;
  parallel::for_rows(s.height, w, [&](std::size_t b, std::size_t e) {
    // For a 100-pixel-wide, three-channel, 16-bit scan, row 2 starts at byte 2 * 100 * 3 * 2 =
    // 1200, and its first pixel is number 200.
    const std::uint8_t* src = s.data.get() + b * w * s.channels * bytes;
    if (bytes == 1) {
      scanner_span<std::uint8_t>(src, s.channels, b * w, (e - b) * w, 255.0F, img);
    } else {
      scanner_span<std::uint16_t>(src, s.channels, b * w, (e - b) * w, 65535.0F, img);
    }
  });
}

// Keeps the integer codes as they are stored instead of making floats; `values()` and `to_image()`
// convert them later.
std::expected<ScannerSamples, DecodeError> read_scanner_samples(const std::filesystem::path& path) {
  ScannerSamples out;
  std::size_t row_bytes = 0;
  detail::TiffRowSink sink;
  sink.begin = [&](const detail::TiffHeader& h) {
    out.width = h.width;
    out.height = h.height;
    out.channels = h.samples;
    out.bits = h.color.bits;
    // Widened to size_t before multiplying, so a large scan's byte count isn't computed in 32
    // bits.
    row_bytes = std::size_t{h.width} * h.samples * (h.color.bits / 8U);
    const std::size_t total = row_bytes * h.height;
    // The bytes start uninitialised, which avoids clearing a large buffer that the decoded rows
    // are about to fill.
    out.data = std::make_unique_for_overwrite<std::uint8_t[]>(total);
    parallel::prepare_pages(out.data.get(), total);
  };
  sink.rows = [&](const std::uint8_t* data, std::uint32_t first_row, std::uint32_t count) {
    // Copied in row bands on the pool: the caller's buffer is a few MiB.
    parallel::for_rows(count, row_bytes / 4 + 1, [&](std::size_t b, std::size_t e) {
      std::memcpy(out.data.get() + (std::size_t{first_row} + b) * row_bytes, data + b * row_bytes, (e - b) * row_bytes);
    });
  };
  // A call and not a stored pointer, since the buffer doesn't exist until `begin` has allocated
  // it.
  sink.whole = [&] { return out.data.get(); };
  FILM_TRY_VOID(detail::read_tiff(path, TIFF_MAX_DECODED_BYTES, scanner_colour, sink, SCANNER_COUNTED_SAMPLES));
  return out;
}

// Every code of an 8- or 16-bit sample divided by its full scale.
template <class T>
const float* code_values() {
  // Built once per sample type on first use, with the language guarding against concurrent first
  // calls. Being static, the table outlives every caller, so the returned pointer stays valid. An
  // 8-bit code of 128 maps to 128 / 255, about 0.502.
  static const std::vector<float> table = [] {
    constexpr std::size_t codes = std::size_t{1} << (8 * sizeof(T));
    const auto scale = static_cast<float>(codes - 1);
    std::vector<float> t(codes);
    for (std::size_t i = 0; i < codes; ++i) {
      t[i] = static_cast<float>(static_cast<T>(i)) / scale;
    }
    return t;
  }();
  return table.data();
}

// The median luma of a sample of at most 39,999 pixels, pixel i read as
// `px(i)`, above 0.25.
template <class Pixel>
bool display_encoded(std::size_t n, Pixel&& px) {
  // An empty image has no median, so it is answered before a rank is looked up in an empty list.
  if (n == 0) {
    return false;
  }
  // Below 40,000 pixels the stride is 1 and every pixel is read; a million pixels give a stride of
  // 50 and 20,000 samples.
  const std::size_t stride = std::max<std::size_t>(n / 20000, 1);
  std::vector<float> y;
  y.reserve(n / stride + 1);
  for (std::size_t i = 0; i < n; i += stride) {
    const image::Rgb p = px(i);
    y.push_back(numeric::luma709(p[0], p[1], p[2]));
  }
  // With an even count this takes the upper of the two middle values. A linear mid-grey of 0.18
  // falls below the limit, while the same grey sRGB-encoded is about 0.46 and lies above it.
  return film_core::detail::select_rank(y, y.size() / 2) > 0.25F;
}

template <class T>
bool samples_display_encoded(const ScannerSamples& s) {
  const auto* data = reinterpret_cast<const T*>(s.data.get());
  const float* value = code_values<T>();
  const std::size_t spp = s.channels;
  // Only the sampled pixels are looked up, so the test needs no float copy of the scan. A fourth
  // sample is ignored, as infrared says nothing about the encoding.
  return display_encoded(s.pixel_count(), [&](std::size_t i) {
    const T* p = data + i * spp;
    return spp == 1 ? image::Rgb{value[p[0]], value[p[0]], value[p[0]]}
                    : image::Rgb{value[p[0]], value[p[1]], value[p[2]]};
  });
}

// Converts rows to floats as they arrive, so the integer codes of the full frame are not kept
// beside the image, in contrast to `read_scanner_samples`.
DecodeResult read_scanner_tiff(const std::filesystem::path& path) {
  image::Image img;
  detail::TiffHeader head;
  detail::TiffRowSink sink;
  sink.begin = [&](const detail::TiffHeader& h) {
    // Copied because `rows` needs the width, sample count and depth after this callback has
    // returned.
    head = h;
    img.width = h.width;
    img.height = h.height;
    const std::size_t n = std::size_t{h.width} * h.height;
    img.pixels = film_core::detail::new_pixels(n);
    if (h.samples == 4) {
      img.ir = film_core::detail::new_buffer<float>(n);
    }
  };
  sink.rows = [&](const std::uint8_t* data, std::uint32_t first_row, std::uint32_t count) {
    const std::size_t w = head.width;
    const std::size_t spp = head.samples;
    const std::size_t bytes = head.color.bits / 8U;
    parallel::for_rows(count, w, [&](std::size_t b, std::size_t e) {
      const std::uint8_t* src = data + b * w * spp * bytes;
      // `b` counts from the start of this run, so the run's own first row is added: at width 1000,
      // row 3 of a run starting at row 64 begins at pixel 67,000.
      const std::size_t first = (std::size_t{first_row} + b) * w;
      if (bytes == 1) {
        scanner_span<std::uint8_t>(src, spp, first, (e - b) * w, 255.0F, img);
      } else {
        scanner_span<std::uint16_t>(src, spp, first, (e - b) * w, 65535.0F, img);
      }
    });
  };
  FILM_TRY_VOID(detail::read_tiff(path, TIFF_MAX_DECODED_BYTES, scanner_colour, sink, SCANNER_COUNTED_SAMPLES));
  return img;
}

// The two pieces meet at 0.04045, where both give about 0.0031; an encoded 0.5 comes out at about
// 0.214.
float srgb_decode(float v) { return v <= 0.04045F ? v / 12.92F : std::pow((v + 0.055F) / 1.055F, 2.4F); }

// Linear light of every 8- and 16-bit code: the same numbers as evaluating
// the sRGB decoding per sample, at a table lookup each.
const std::vector<float>& srgb_table(int bits) {
  // Control passes both static definitions on the first call, so both tables are built then,
  // whichever depth is asked for.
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
  // The table has to match the sample type used as its index: a 16-bit code could run past the end
  // of the 256-entry table.
  return bits == 8 ? t8 : t16;
}

template <class T>
void display_pixels(const T* src, std::size_t channels, std::size_t n, const std::vector<float>& lut,
                    image::Rgb* out) {
  for (std::size_t i = 0; i < n; ++i) {
    const T* s = src + i * channels;
    // One or two channels mean grey, with or without alpha, and the first sample fills all three
    // outputs. With four channels the last is likewise left unread, so alpha is dropped and not
    // blended.
    if (channels < 3) {
      const float v = lut[s[0]];
      out[i] = {v, v, v};
    } else {
      out[i] = {lut[s[0]], lut[s[1]], lut[s[2]]};
    }
  }
}

// Rows [first_row, first_row + count) of a display image from interleaved
// 8- or 16-bit samples, linearised with the sRGB decoding.
void display_rows(const std::uint8_t* data, std::uint16_t channels, std::uint16_t bits, std::uint32_t first_row,
                  std::uint32_t count, image::Image& img) {
  const std::vector<float>& lut = srgb_table(bits);
  const std::size_t w = img.width;
  const std::size_t bytes = bits / 8U;
  parallel::for_rows(count, w, [&](std::size_t b, std::size_t e) {
    const std::uint8_t* src = data + b * w * channels * bytes;
    // The source holds only this run of rows and is offset by `b` alone; the destination is the
    // full image and needs `first_row` as well.
    image::Rgb* out = img.pixels.data() + (std::size_t{first_row} + b) * w;
    if (bits == 8) {
      display_pixels(src, channels, (e - b) * w, lut, out);
    } else {
      display_pixels(reinterpret_cast<const std::uint16_t*>(src), channels, (e - b) * w, lut, out);
    }
  });
}

image::Image display_image(std::uint32_t width, std::uint32_t height) {
  image::Image img;
  img.width = width;
  img.height = height;
  // The cast comes before the product because 70,000 x 70,000 pixels would already overflow 32
  // bits.
  img.pixels = film_core::detail::new_pixels(std::size_t{width} * height);
  return img;
}

// PNG stores 16-bit samples big-endian; the converters want native order.
void png_to_native(detail::LdrPixels& px) {
  if (px.bits != 16 || std::endian::native == std::endian::big) {
    return;
  }
  // Swaps byte pairs in place, so 0x12 0x34 becomes 0x34 0x12 and reads as 0x1234 on a
  // little-endian machine. Testing `i + 1` leaves an odd last byte alone and holds for empty data,
  // where `size() - 1` would wrap around.
  for (std::size_t i = 0; i + 1 < px.data.size(); i += 2) {
    std::swap(px.data[i], px.data[i + 1]);
  }
}

// The file name's extension alone picks the decoder, regardless of case; the contents are not
// examined to choose one.
DecodeResult decode_ldr_inner(const std::filesystem::path& path) {
  const std::string ext = ascii_lower(extension_of(path));
  if (ext == "tif" || ext == "tiff") {
    image::Image img;
    detail::TiffHeader head;
    detail::TiffRowSink sink;
    sink.begin = [&](const detail::TiffHeader& h) {
      head = h;
      img = display_image(h.width, h.height);
    };
    sink.rows = [&](const std::uint8_t* data, std::uint32_t first_row, std::uint32_t count) {
      display_rows(data, head.samples, head.color.bits, first_row, count, img);
    };
    auto t = detail::read_tiff(path, LDR_MAX_DECODED_BYTES, display_colour, sink);
    if (!t) {
      const DecodeError& e = t.error();
      // Failures of this path are all reported as image errors. An unsupported colour carries its
      // details in `color` and not in `message`, so the text is put together here before the kind
      // is lost.
      return std::unexpected(DecodeError::image(
          e.kind == DecodeErrorKind::UnsupportedColor ? "unsupported color type: " + e.color.to_string() : e.message));
    }
    return img;
  }
  std::expected<detail::LdrPixels, std::string> px;
  if (ext == "jpg" || ext == "jpeg") {
    px = detail::read_jpeg(path, LDR_MAX_DECODED_BYTES);
  } else if (ext == "png") {
    px = detail::read_png(path, LDR_MAX_DECODED_BYTES);
    if (px) {
      // Must run before `display_rows`, which reads the bytes as native 16-bit integers and would
      // otherwise look up the wrong table entries.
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
  image::Image img = display_image(px->width, px->height);
  // The decoded picture is already whole in memory, so it is passed as a single run starting at
  // row 0.
  display_rows(px->data.data(), px->channels, px->bits, 0, px->height, img);
  return img;
}

}  // namespace

// Gives text such as "RGB(16)".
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
    return read_scanner_tiff(path);
  } catch (const std::bad_alloc&) {
    return std::unexpected(DecodeError::tiff("out of memory"));
  }
}

DecodeResult decode_raw(const std::filesystem::path& path) {
  // A DNG is read through the same path as a scanner TIFF, and a failure there is wrapped with its
  // own text inside the raw error. Other extensions are refused without opening the file.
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

// Judges the values as they stand in the image, so it is meaningful on undecoded scanner floats;
// the result of `decode_ldr` has already been linearised.
bool looks_display_encoded(const image::Image& img) {
  return display_encoded(img.pixels.size(), [&](std::size_t i) -> const image::Rgb& { return img.pixels[i]; });
}

bool looks_display_encoded(const ScannerSamples& samples) {
  if (samples.data == nullptr) {
    return false;
  }
  return samples.bits == 8 ? samples_display_encoded<std::uint8_t>(samples)
                           : samples_display_encoded<std::uint16_t>(samples);
}

// The table is indexed by the sample code and has 256 or 65,536 entries. It doesn't belong to this
// object and stays valid after the samples are gone.
const float* ScannerSamples::values() const {
  return bits == 8 ? code_values<std::uint8_t>() : code_values<std::uint16_t>();
}

image::Image ScannerSamples::to_image() const {
  image::Image img;
  img.width = width;
  img.height = height;
  const std::size_t n = pixel_count();
  img.pixels = film_core::detail::new_pixels(n);
  // The infrared buffer has to exist before the conversion below, which writes through `img.ir`
  // whenever there are four channels.
  if (channels == 4) {
    img.ir = film_core::detail::new_buffer<float>(n);
  }
  if (data != nullptr) {
    samples_to_image(*this, img);
  }
  return img;
}

std::expected<ScannerSamples, DecodeError> decode_tiff_samples(const std::filesystem::path& path) {
  try {
    return read_scanner_samples(path);
  } catch (const std::bad_alloc&) {
    return std::unexpected(DecodeError::tiff("out of memory"));
  }
}

}  // namespace film_core::decode
