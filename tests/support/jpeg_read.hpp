#pragma once
// libjpeg as an independent reader of the JPEG bytes the program writes.

#include <jpeglib.h>

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace test_support {

/// Decoded samples, row-major, `components` a pixel.
struct JpegPixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int components = 0;
  std::vector<std::uint8_t> samples;
  [[nodiscard]] int at(std::size_t x, std::size_t y, int c = 0) const {
    return samples[(y * width + x) * static_cast<std::size_t>(components) + static_cast<std::size_t>(c)];
  }
};

struct JpegReadFail {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};
extern "C" inline void jpeg_read_fail(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegReadFail*>(c->err)->jump, 1); }

/// Decodes JPEG bytes to RGB, or with `rgb` off in the file's own colour
/// space (grey stays one component); none when they are not a JPEG.
inline std::optional<JpegPixels> decode_jpeg(const std::vector<std::uint8_t>& bytes, bool rgb = true) {
  jpeg_decompress_struct d;
  JpegReadFail fail;
  d.err = jpeg_std_error(&fail.mgr);
  fail.mgr.error_exit = jpeg_read_fail;
  if (setjmp(fail.jump) != 0) {
    jpeg_destroy_decompress(&d);
    return std::nullopt;
  }
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, bytes.data(), bytes.size());
  jpeg_read_header(&d, TRUE);
  if (rgb) {
    d.out_color_space = JCS_RGB;
  }
  jpeg_start_decompress(&d);
  JpegPixels p{d.output_width, d.output_height, d.output_components, {}};
  const std::size_t stride = std::size_t{p.width} * static_cast<std::size_t>(p.components);
  p.samples.resize(stride * p.height);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = p.samples.data() + std::size_t{d.output_scanline} * stride;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return p;
}

}  // namespace test_support
