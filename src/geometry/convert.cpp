#include "geometry/convert.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <utility>

#include "film_core/numeric.hpp"
#include "film_core/parallel.hpp"
#include "geometry/picture_geometry.hpp"

namespace app_lib::geometry::convert {

namespace {

using film_core::image::Rgb;
using film_core::numeric::sat_cast;
using film_core::numeric::sat_round;
using film_core::parallel::for_rows;

// The resampler reads and writes the colour plane as interleaved floats in
// place, which saves the two full copies a separate raster would cost.
using film_core::image::floats;

float triangle(float t) {
  const float a = std::fabs(t);
  return a < 1.0F ? 1.0F - a : 0.0F;
}

float clamp01(float v) {
  // NaN passes through, as the comparisons are false for it.
  if (v < 0.0F) {
    return 0.0F;
  }
  if (v > 1.0F) {
    return 1.0F;
  }
  return v;
}

/// The filter taps of one axis resampled from n to m positions: for output
/// position o, source positions first[o] .. first[o] + (start[o+1] - start[o])
/// with the normalised weights weight[start[o] ..].
struct Taps {
  std::vector<std::size_t> first;
  std::vector<std::size_t> start;
  std::vector<float> weight;
};

Taps make_taps(std::size_t n, std::size_t m) {
  Taps taps;
  taps.first.reserve(m);
  taps.start.reserve(m + 1);
  taps.start.push_back(0);
  const float ratio = static_cast<float>(n) / static_cast<float>(m);
  const float scale = ratio < 1.0F ? 1.0F : ratio;
  const float support = scale;  // the triangle's support of 1, widened when reducing
  const auto last = static_cast<std::int64_t>(n) - 1;
  for (std::size_t o = 0; o < m; ++o) {
    const float centre = (static_cast<float>(o) + 0.5F) * ratio;
    const std::int64_t left = std::clamp(sat_cast<std::int64_t>(std::floor(centre - support)), std::int64_t{0}, last);
    const std::int64_t right =
        std::clamp(sat_cast<std::int64_t>(std::ceil(centre + support)), left + 1, static_cast<std::int64_t>(n));
    const float c = centre - 0.5F;
    const std::size_t from = taps.weight.size();
    float sum = 0.0F;
    for (std::int64_t i = left; i < right; ++i) {
      const float w = triangle((static_cast<float>(i) - c) / scale);
      taps.weight.push_back(w);
      sum += w;
    }
    for (std::size_t k = from; k < taps.weight.size(); ++k) {
      taps.weight[k] /= sum;
    }
    taps.first.push_back(static_cast<std::size_t>(left));
    taps.start.push_back(taps.weight.size());
  }
  return taps;
}

/// out[x] += in[x] * w over n floats, in blocks the compiler turns into
/// vector operations (each lane does the same scalar steps, so the sums are
/// those of a plain loop).
void add_scaled(float* __restrict out, const float* __restrict in, float w, std::size_t n) {
  std::size_t x = 0;
  for (; x + 8 <= n; x += 8) {
    for (std::size_t j = 0; j < 8; ++j) {
      out[x + j] += in[x + j] * w;
    }
  }
  for (; x < n; ++x) {
    out[x] += in[x] * w;
  }
}

/// `add_scaled` of the values of n sample codes, each code divided by the
/// full scale as the decoder divides it: the same sums as of those values in
/// memory, and the division runs in vector lanes.
template <class T>
void add_scaled_codes(float* __restrict out, const T* __restrict codes, float scale, float w, std::size_t n) {
  std::size_t x = 0;
  for (; x + 8 <= n; x += 8) {
    for (std::size_t j = 0; j < 8; ++j) {
      out[x + j] += (static_cast<float>(codes[x + j]) / scale) * w;
    }
  }
  for (; x < n; ++x) {
    out[x] += (static_cast<float>(codes[x]) / scale) * w;
  }
}

/// Separable triangle resample of a C-channel interleaved raster of sw x sh
/// pixels (both above 0) to tw x th: a vertical pass into an unclamped
/// intermediate row, then a horizontal pass whose samples are clamped to
/// 0..1. Each output row runs both passes over one intermediate row, which
/// stays in cache. Channels never mix, so each channel comes out as it would
/// alone. `add_row(mid, y, w)` adds source row y's sw * C values times w to
/// `mid` as `add_scaled` does; `target(o, scratch)` gives where output row
/// o's tw * C floats go (`scratch` holds as many when TargetScratch), and
/// `written(o, where)` is called once they are there.
template <std::size_t C, bool TargetScratch, class AddRow, class Target, class Written>
void resample_rows(std::size_t sw, std::size_t sh, std::size_t tw, std::size_t th, AddRow&& add_row, Target&& target,
                   Written&& written) {
  const std::size_t src_row = sw * C;
  const Taps vt = make_taps(sh, th);
  const Taps ht = make_taps(sw, tw);
  // Output rows are shared out in runs of about 32k output pixels, or fewer
  // when those rows read more than about 512k source pixels: a strong
  // reduction (a 24 MP scan to 256 pixels) has few output pixels but reads
  // the whole source. Every output row is computed alone, so the split does
  // not change a value.
  constexpr std::size_t source_per_chunk = std::size_t{1} << 19;
  const std::size_t by_source = std::max<std::size_t>(1, th * source_per_chunk / (sw * sh));
  const std::size_t step = std::min(film_core::parallel::rows_per_chunk(tw), by_source);
  const std::size_t chunks = (th + step - 1) / step;
  auto rows = [&](std::size_t b, std::size_t e) {
    std::vector<float> mid(src_row);
    std::vector<float> out_scratch(TargetScratch ? tw * C : 0);
    for (std::size_t o = b; o < e; ++o) {
      std::fill(mid.begin(), mid.end(), 0.0F);
      const std::size_t first_row = vt.first[o];
      for (std::size_t k = vt.start[o]; k < vt.start[o + 1]; ++k) {
        add_row(mid.data(), first_row + (k - vt.start[o]), vt.weight[k]);
      }
      float* out = target(o, out_scratch.data());
      for (std::size_t x = 0; x < tw; ++x) {
        float acc[C] = {};
        const std::size_t first = ht.first[x];
        for (std::size_t k = ht.start[x]; k < ht.start[x + 1]; ++k) {
          const float w = ht.weight[k];
          const float* p = mid.data() + (first + (k - ht.start[x])) * C;
          for (std::size_t c = 0; c < C; ++c) {
            acc[c] += p[c] * w;
          }
        }
        for (std::size_t c = 0; c < C; ++c) {
          out[x * C + c] = clamp01(acc[c]);
        }
      }
      written(o, static_cast<const float*>(out));
    }
  };
  if (chunks <= 1 || (tw * th < 65536 && sw * sh < 65536)) {
    rows(0, th);
    return;
  }
  film_core::parallel::run_chunks(chunks, [&](std::size_t c) { rows(c * step, std::min(th, (c + 1) * step)); });
}

/// `resample_rows` of a raster in memory into `dst` (tw * th * C floats).
template <std::size_t C>
void resample(const float* src, std::size_t sw, std::size_t sh, float* dst, std::size_t tw, std::size_t th) {
  if (sw == 0 || sh == 0) {
    std::fill(dst, dst + tw * th * C, 0.0F);  // a picture of zeros
    return;
  }
  if (sw == tw && sh == th) {
    std::memcpy(dst, src, sw * sh * C * sizeof(float));
    return;
  }
  resample_rows<C, false>(
      sw, sh, tw, th, [&](float* mid, std::size_t y, float w) { add_scaled(mid, src + y * sw * C, w, sw * C); },
      [&](std::size_t o, float*) { return dst + o * tw * C; }, [](std::size_t, const float*) {});
}

Image resample_image(const Image& img, std::uint32_t tw, std::uint32_t th) {
  Image out;
  out.width = tw;
  out.height = th;
  out.pixels = film_core::parallel::new_pixels(std::size_t{tw} * th);
  resample<3>(floats(img.pixels), img.width, img.height, floats(out.pixels), tw, th);
  if (img.ir) {
    out.ir = resize_ir(*img.ir, img.width, img.height, tw, th);
  }
  return out;
}

/// True when `img` has an infrared plane of a sample for every pixel.
bool full_ir(const Image& img) noexcept { return img.ir && img.ir->size() >= img.pixel_count(); }

/// Copies pixel and infrared planes through a mapping from output (x, y) to
/// the source's pixel index.
template <class Map>
Image remap(const Image& img, std::size_t w, std::size_t h, Map&& source_index) {
  Image out;
  out.width = w;
  out.height = h;
  out.pixels = film_core::parallel::new_pixels(w * h);
  if (img.ir) {
    out.ir = film_core::parallel::new_buffer<float>(w * h, 0.0F);
  }
  // A short plane breaks the image invariant: it moves as zeros, as crop
  // cuts one, rather than be read past its end.
  const bool read_ir = full_ir(img);
  for_rows(h, w, [&](std::size_t b, std::size_t e) {
    for (std::size_t y = b; y < e; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        const std::size_t from = source_index(x, y);
        out.pixels[y * w + x] = img.pixels[from];
        if (read_ir) {
          (*out.ir)[y * w + x] = (*img.ir)[from];
        }
      }
    }
  });
  return out;
}

}  // namespace

Size proxy_size(std::size_t width, std::size_t height, std::uint32_t long_edge) {
  const std::size_t longest = std::max(width, height);
  if (long_edge >= longest) {
    return {width, height};
  }
  const float s = static_cast<float>(long_edge) / static_cast<float>(longest);
  const auto w = std::max(sat_round<std::uint32_t>(s * static_cast<float>(width)), std::uint32_t{1});
  const auto h = std::max(sat_round<std::uint32_t>(s * static_cast<float>(height)), std::uint32_t{1});
  return {w, h};
}

Image proxy(const Image& img, std::uint32_t long_edge) {
  const Size size = proxy_size(img.width, img.height, long_edge);
  if (size.width == img.width && size.height == img.height) {
    return img.clone();
  }
  return resample_image(img, static_cast<std::uint32_t>(size.width), static_cast<std::uint32_t>(size.height));
}

Image proxy(const film_core::decode::ScannerSamples& samples, std::uint32_t long_edge) {
  const Size size = proxy_size(samples.width, samples.height, long_edge);
  if ((size.width == samples.width && size.height == samples.height) || samples.data == nullptr) {
    return samples.to_image();
  }
  const std::size_t sw = samples.width;
  const std::size_t sh = samples.height;
  const std::size_t tw = size.width;
  const std::size_t th = size.height;
  Image out;
  out.width = tw;
  out.height = th;
  out.pixels = film_core::parallel::new_pixels(tw * th);
  const std::size_t row = sw * samples.channels;
  auto source = [&](float* mid, std::size_t y, float w) {
    if (samples.bits == 8) {
      add_scaled_codes(mid, samples.data.get() + y * row, 255.0F, w, row);
    } else {
      add_scaled_codes(mid, reinterpret_cast<const std::uint16_t*>(samples.data.get()) + y * row, 65535.0F, w, row);
    }
  };
  if (samples.channels == 1) {
    // Grey: one channel resampled, then spread over the three, which gives
    // the values of resampling the three equal channels of the decoded image.
    resample_rows<1, true>(
        sw, sh, tw, th, source, [](std::size_t, float* scratch) { return scratch; },
        [&](std::size_t o, const float* done) {
          Rgb* px = out.pixels.data() + o * tw;
          for (std::size_t x = 0; x < tw; ++x) {
            px[x] = {done[x], done[x], done[x]};
          }
        });
    return out;
  }
  if (!samples.has_ir()) {
    float* dst = floats(out.pixels);
    resample_rows<3, false>(
        sw, sh, tw, th, source, [&](std::size_t o, float*) { return dst + o * tw * 3; },
        [](std::size_t, const float*) {});
    return out;
  }
  // Colour and infrared in one pass over the samples; each output row is
  // then split into the two planes.
  std::vector<float>& ir = out.ir.emplace(film_core::parallel::new_buffer<float>(tw * th));
  resample_rows<4, true>(
      sw, sh, tw, th, source, [](std::size_t, float* scratch) { return scratch; },
      [&](std::size_t o, const float* done) {
        Rgb* px = out.pixels.data() + o * tw;
        float* plane = ir.data() + o * tw;
        for (std::size_t x = 0; x < tw; ++x) {
          px[x] = {done[4 * x], done[4 * x + 1], done[4 * x + 2]};
          plane[x] = done[4 * x + 3];
        }
      });
  return out;
}

Image resize_to(const Image& img, std::uint32_t width, std::uint32_t height) {
  if (width == img.width && height == img.height) {
    return img.clone();
  }
  return resample_image(img, std::max(width, std::uint32_t{1}), std::max(height, std::uint32_t{1}));
}

std::vector<float> resize_ir(std::span<const float> ir, std::size_t src_w, std::size_t src_h, std::uint32_t width,
                             std::uint32_t height) {
  const std::size_t tw = std::max(width, std::uint32_t{1});
  const std::size_t th = std::max(height, std::uint32_t{1});
  std::vector<float> out = film_core::parallel::new_buffer<float>(tw * th);
  if (ir.size() < src_w * src_h) {
    std::fill(out.begin(), out.end(), 0.0F);
    return out;
  }
  resample<1>(ir.data(), src_w, src_h, out.data(), tw, th);
  return out;
}

Image crop(const Image& img, std::size_t x, std::size_t y, std::size_t w, std::size_t h) {
  const std::size_t x0 = std::min(x, img.width);
  const std::size_t y0 = std::min(y, img.height);
  // Differences, not sums, so that a huge w or h cannot wrap around.
  const std::size_t cw = std::min(w, img.width - x0);
  const std::size_t ch = std::min(h, img.height - y0);
  Image out;
  out.width = cw;
  out.height = ch;
  out.pixels.reserve(cw * ch);
  for (std::size_t r = 0; r < ch; ++r) {
    const auto from = img.pixels.begin() + static_cast<std::ptrdiff_t>((y0 + r) * img.width + x0);
    out.pixels.insert(out.pixels.end(), from, from + static_cast<std::ptrdiff_t>(cw));
  }
  if (img.ir && img.ir->size() < img.pixel_count()) {
    // A short plane breaks the image invariant: crop it as zeros, as
    // resize_ir resamples one, rather than read past its end.
    out.ir.emplace(cw * ch, 0.0F);
  } else if (img.ir) {
    auto& plane = out.ir.emplace();
    plane.reserve(cw * ch);
    for (std::size_t r = 0; r < ch; ++r) {
      const auto from = img.ir->begin() + static_cast<std::ptrdiff_t>((y0 + r) * img.width + x0);
      plane.insert(plane.end(), from, from + static_cast<std::ptrdiff_t>(cw));
    }
  }
  return out;
}

Image orient(const Image& img, std::uint8_t rot90, bool flip_h, bool flip_v) {
  const std::size_t w = img.width;
  const std::size_t h = img.height;
  // Source column and row after the mirrors, for a position of the mirrored
  // (not yet turned) picture.
  auto index = [=](std::size_t fx, std::size_t fy) {
    const std::size_t sx = flip_h ? w - 1 - fx : fx;
    const std::size_t sy = flip_v ? h - 1 - fy : fy;
    return sy * w + sx;
  };
  // The quarter turns composed into one move: one clockwise turn of a W x H
  // picture gives H x W with out(x, y) = in(y, H - 1 - x).
  switch (rot90 % 4) {
    case 1:
      return remap(img, h, w, [=](std::size_t x, std::size_t y) { return index(y, h - 1 - x); });
    case 2:
      return remap(img, w, h, [=](std::size_t x, std::size_t y) { return index(w - 1 - x, h - 1 - y); });
    case 3:
      return remap(img, h, w, [=](std::size_t x, std::size_t y) { return index(w - 1 - y, x); });
    default:
      if (!flip_h && !flip_v) {
        return img.clone();
      }
      return remap(img, w, h, index);
  }
}

Image rotate(const Image& img, float degrees) {
  if (std::fabs(degrees) < MIN_ANGLE) {
    return img.clone();
  }
  const std::size_t w = img.width;
  const std::size_t h = img.height;
  const float theta = degrees * 0.017453292F;
  const float cos_t = std::cos(theta);
  const float sin_t = std::sin(theta);
  const float cx = static_cast<float>(w) / 2.0F;
  const float cy = static_cast<float>(h) / 2.0F;
  const float fw = static_cast<float>(w);
  const float fh = static_cast<float>(h);

  Image out;
  out.width = w;
  out.height = h;
  out.pixels = film_core::parallel::new_pixels(w * h);
  if (img.ir) {
    out.ir = film_core::parallel::new_buffer<float>(w * h, 0.0F);
  }

  // Both planes share one mapping; each runs its own parallel pass.
  auto pass = [&](auto&& put) {
    for_rows(h, w, [&](std::size_t b, std::size_t e) {
      for (std::size_t y = b; y < e; ++y) {
        const float dy = static_cast<float>(y) + 0.5F - cy;
        for (std::size_t x = 0; x < w; ++x) {
          const float dx = static_cast<float>(x) + 0.5F - cx;
          const float sx = cx + cos_t * dx + sin_t * dy - 0.5F;
          const float sy = cy - sin_t * dx + cos_t * dy - 0.5F;
          if (sx < 0.0F || sy < 0.0F || sx >= fw || sy >= fh) {
            continue;  // uncovered: stays black
          }
          const std::size_t x0 = std::min(sat_cast<std::size_t>(std::floor(sx)), w - 1);
          const std::size_t y0 = std::min(sat_cast<std::size_t>(std::floor(sy)), h - 1);
          const float fx = sx - std::floor(sx);
          const float fy = sy - std::floor(sy);
          const std::size_t x1 = std::min(x0 + 1, w - 1);
          const std::size_t y1 = std::min(y0 + 1, h - 1);
          put(y * w + x, y0 * w + x0, y0 * w + x1, y1 * w + x0, y1 * w + x1, fx, fy);
        }
      }
    });
  };
  auto lerp2 = [](float p00, float p10, float p01, float p11, float fx, float fy) {
    return (p00 * (1.0F - fx) + p10 * fx) * (1.0F - fy) + (p01 * (1.0F - fx) + p11 * fx) * fy;
  };
  pass([&](std::size_t o, std::size_t i00, std::size_t i10, std::size_t i01, std::size_t i11, float fx, float fy) {
    for (std::size_t c = 0; c < 3; ++c) {
      out.pixels[o][c] =
          lerp2(img.pixels[i00][c], img.pixels[i10][c], img.pixels[i01][c], img.pixels[i11][c], fx, fy);
    }
  });
  if (full_ir(img)) {  // a short plane stays zeros, as in remap
    const auto& in = *img.ir;
    auto& dst = *out.ir;
    pass([&](std::size_t o, std::size_t i00, std::size_t i10, std::size_t i01, std::size_t i11, float fx, float fy) {
      dst[o] = lerp2(in[i00], in[i10], in[i01], in[i11], fx, fy);
    });
  }
  return out;
}

namespace {

// out[i] = (sum of in[i + 3k], k = -R..R, from zero) / n over [from, to):
// the inner run of a row of RGB floats, with the radius fixed at compile
// time so that the loop over i vectorises.
template <int R>
void inner_row_sums_r(const float* in, float* out, std::size_t from, std::size_t to, float n) {
  for (std::size_t i = from; i < to; ++i) {
    float acc = 0.0F;
    for (int k = -R; k <= R; ++k) {
      acc += in[static_cast<std::ptrdiff_t>(i) + 3 * k];
    }
    out[i] = acc / n;
  }
}

void inner_row_sums(std::int64_t r, const float* in, float* out, std::size_t from, std::size_t to, float n) {
  switch (r) {
    case 1: return inner_row_sums_r<1>(in, out, from, to, n);
    case 2: return inner_row_sums_r<2>(in, out, from, to, n);
    case 3: return inner_row_sums_r<3>(in, out, from, to, n);
    default: return inner_row_sums_r<4>(in, out, from, to, n);
  }
}

// out[x] = (sum of rows[k][x], k = 0..2R, from zero) / n.
template <int R>
void column_sums_r(const float* const* rows, float* out, std::size_t count, float n) {
  for (std::size_t x = 0; x < count; ++x) {
    float acc = 0.0F;
    for (int k = 0; k <= 2 * R; ++k) {
      acc += rows[k][x];
    }
    out[x] = acc / n;
  }
}

void column_sums(std::int64_t r, const float* const* rows, float* out, std::size_t count, float n) {
  switch (r) {
    case 1: return column_sums_r<1>(rows, out, count, n);
    case 2: return column_sums_r<2>(rows, out, count, n);
    case 3: return column_sums_r<3>(rows, out, count, n);
    default: return column_sums_r<4>(rows, out, count, n);
  }
}

}  // namespace

GrainBands::GrainBands(const Image& img, std::uint32_t proxy_long_edge)
    : GrainBands(img.width, img.height, nullptr, proxy_long_edge) {
  m_img = &img;
}

GrainBands::GrainBands(std::size_t width, std::size_t height, RowReader read, std::uint32_t proxy_long_edge)
    : m_read(std::move(read)), m_width(width), m_height(height) {
  const std::size_t w = width;
  const std::size_t h = height;
  const float scale =
      static_cast<float>(std::max(w, h)) / static_cast<float>(std::max(proxy_long_edge, std::uint32_t{1}));
  if (scale <= 1.5F || w == 0 || h == 0) {
    return;
  }
  m_radius = static_cast<std::size_t>(
      std::clamp(sat_round<std::int64_t>((scale - 1.0F) * 0.5F), std::int64_t{1}, std::int64_t{4}));
}

std::size_t GrainBands::scratch_floats(std::size_t rows) const {
  // A picture read row by row takes one more row to read into.
  const std::size_t spare = m_img == nullptr ? 1 : 0;
  return m_radius == 0 ? 0 : (rows + 2 * m_radius + spare) * m_width * 3;
}

const float* GrainBands::source_row(std::size_t y, float* spare) const {
  if (m_img != nullptr) {
    return floats(m_img->pixels) + y * m_width * 3;
  }
  m_read(y, spare);
  return spare;
}

void GrainBands::rows(std::size_t b, std::size_t e, std::span<float> scratch,
                      const std::function<void(std::size_t, const float*)>& row) const {
  const std::size_t w = m_width;
  const std::size_t h = m_height;
  const std::size_t line = w * 3;
  // The row a read picture's rows are read into: the last of the scratch
  // without blur, the one before the output row with it.
  float* spare = scratch.data() + scratch.size() - line;
  if (m_radius == 0) {
    for (std::size_t y = b; y < e; ++y) {
      row(y, source_row(y, spare));
    }
    return;
  }
  spare -= line;
  const auto r = static_cast<std::int64_t>(m_radius);
  const auto n = static_cast<float>(2 * r + 1);
  const auto last_x = static_cast<std::int64_t>(w) - 1;
  const auto last_y = static_cast<std::int64_t>(h) - 1;
  // Along each row, edge pixels repeated; then along each column. The sums
  // run in the same order for every pixel (from zero, k = -r..r), so the
  // result does not depend on how the rows are split into bands.
  auto blur_row = [&](std::size_t y, float* out) {
    const float* in = source_row(y, spare);
    const std::size_t inner_end = w > m_radius ? w - m_radius : 0;
    auto edge = [&](std::size_t x) {
      for (std::size_t c = 0; c < 3; ++c) {
        float acc = 0.0F;
        for (std::int64_t k = -r; k <= r; ++k) {
          const auto xx = static_cast<std::size_t>(std::clamp(static_cast<std::int64_t>(x) + k, std::int64_t{0}, last_x));
          acc += in[3 * xx + c];
        }
        out[3 * x + c] = acc / n;
      }
    };
    for (std::size_t x = 0; x < std::min(m_radius, w); ++x) {
      edge(x);
    }
    if (inner_end > m_radius) {
      inner_row_sums(r, in, out, 3 * m_radius, 3 * inner_end, n);
    }
    for (std::size_t x = std::max(inner_end, m_radius); x < w; ++x) {
      edge(x);
    }
  };
  // The band's own rows and r beyond each edge, blurred along the rows once;
  // the last row of the scratch takes each output row's column sums.
  const auto lo = std::max<std::int64_t>(static_cast<std::int64_t>(b) - r, 0);
  const auto hi = std::min<std::int64_t>(static_cast<std::int64_t>(e) - 1 + r, last_y);
  float* band = scratch.data();
  for (std::int64_t yy = lo; yy <= hi; ++yy) {
    blur_row(static_cast<std::size_t>(yy), band + static_cast<std::size_t>(yy - lo) * line);
  }
  float* out = scratch.data() + scratch.size() - line;
  std::array<const float*, 9> taps{};
  for (std::size_t y = b; y < e; ++y) {
    for (std::int64_t k = -r; k <= r; ++k) {
      const auto yy = std::clamp(static_cast<std::int64_t>(y) + k, std::int64_t{0}, last_y);
      taps[static_cast<std::size_t>(k + r)] = band + static_cast<std::size_t>(yy - lo) * line;
    }
    column_sums(r, taps.data(), out, line, n);
    row(y, out);
  }
}

Image match_proxy_noise(const Image& img, std::uint32_t proxy_long_edge) {
  const GrainBands grain(img, proxy_long_edge);
  if (!grain.blurs()) {
    return img.clone();
  }
  const std::size_t w = img.width;
  const std::size_t h = img.height;
  const std::size_t line = w * 3;
  Image out;
  out.width = w;
  out.height = h;
  out.pixels = film_core::parallel::new_pixels(w * h);
  out.ir = img.ir;
  float* dst = floats(out.pixels);
  // Bands of a few dozen rows keep the rows blurred twice (the r beyond each
  // edge) a small share of the work.
  const std::size_t bands = (h + GrainBands::BAND_ROWS - 1) / GrainBands::BAND_ROWS;
  auto band_rows = [&](std::size_t b, std::size_t e) {
    std::vector<float> scratch(grain.scratch_floats(e - b) + line);
    grain.rows(b, e, scratch, [&](std::size_t y, const float* row) { std::copy_n(row, line, dst + y * line); });
  };
  if (w * h < 65536 || bands == 1) {
    band_rows(0, h);
  } else {
    film_core::parallel::run_chunks(bands, [&](std::size_t c) {
      band_rows(c * GrainBands::BAND_ROWS, std::min(h, (c + 1) * GrainBands::BAND_ROWS));
    });
  }
  return out;
}

Rgb32f to_rgb32f(const Image& img) {
  Rgb32f r;
  r.width = static_cast<std::uint32_t>(img.width);
  r.height = static_cast<std::uint32_t>(img.height);
  r.samples.assign(floats(img.pixels), floats(img.pixels) + img.pixels.size() * 3);
  return r;
}

Image from_rgb32f(const Rgb32f& raster) {
  Image img;
  img.width = raster.width;
  img.height = raster.height;
  img.pixels.resize(std::size_t{raster.width} * raster.height);
  std::memcpy(img.pixels.data(), raster.samples.data(),
              std::min(raster.samples.size(), img.pixels.size() * 3) * sizeof(float));
  return img;
}

}  // namespace app_lib::geometry::convert
