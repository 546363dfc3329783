/*
 * Decodes a JPEG into packed RGB bytes with libjpeg, whose fatal errors jump back to one place in
 * read_jpeg_rgb8 that frees the decoder, closes the file and returns the message.
 */
#include "encode/jpeg_read.hpp"

#include <cerrno>
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

#include "util/files.hpp"
#include "util/os_error.hpp"

namespace app_lib::encode {

namespace {

// mgr must stay the first member, because read_jpeg_fail casts the library's error pointer back to
// the whole struct.
struct JpegFail {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

extern "C" void read_jpeg_fail(j_common_ptr c) {
  auto* fail = reinterpret_cast<JpegFail*>(c->err);
  (*c->err->format_message)(c, fail->message);
  // libjpeg does not expect error_exit to return, so control has to leave here.
  std::longjmp(fail->jump, 1);
}

extern "C" void read_jpeg_silent(j_common_ptr, int) {}

}  // namespace

std::expected<Rgb8, std::string> read_jpeg_rgb8(const std::filesystem::path& path) {
  // A named pipe would hold the opening thread until a writer came.
  if (!util::not_regular_file(path.string()).empty()) {
    return std::unexpected(std::string("not a regular file"));
  }
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    return std::unexpected(util::os_error::text(errno));
  }
  jpeg_decompress_struct cinfo{};
  JpegFail fail{};
  cinfo.err = jpeg_std_error(&fail.mgr);
  fail.mgr.error_exit = read_jpeg_fail;
  fail.mgr.emit_message = read_jpeg_silent;
  Rgb8 out;
  // Set before the decoder is created, so its creation can fail too; cinfo starts zeroed, which
  // lets destroy run on it.
  if (setjmp(fail.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    std::fclose(f);
    return std::unexpected(std::string(fail.message));
  }
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, f);
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  out.width = cinfo.output_width;
  out.height = cinfo.output_height;
  out.data.resize(std::size_t{out.width} * out.height * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    // At width 100, scanline 2 starts at byte 600.
    JSAMPROW row = out.data.data() + std::size_t{cinfo.output_scanline} * out.width * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  std::fclose(f);
  return out;
}

}  // namespace app_lib::encode
