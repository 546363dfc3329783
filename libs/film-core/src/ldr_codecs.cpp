// The codec libraries report errors by jumping out of the decoder, so each
// decode runs in a frame that holds only plain data between the setjmp and
// the end of decoding; buffers live in the caller's frame.

#include "ldr_codecs.hpp"

#include <jpeglib.h>
// jerror.h after jpeglib.h: it needs the library types.
#include <jerror.h>
#include <png.h>

#include <array>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>

#include <fmt/format.h>

#include "film_core/try.hpp"
#include "open_file.hpp"

namespace film_core::decode::detail {
namespace {

struct FileCloser {
  // Closing the stream also closes the descriptor beneath it; unique_ptr skips this call for a
  // null pointer.
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// On success fdopen hands the descriptor to the stream, and FilePtr closes both. When fdopen fails
// the descriptor still belongs to this function and must be closed here.
std::expected<FilePtr, std::string> open_file(const std::filesystem::path& path) {
  FILM_TRY(fd, film_core::file_io::open_regular(path.native()));
  std::FILE* f = ::fdopen(*fd, "rb");
  if (f == nullptr) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(*fd);
    return std::unexpected(std::generic_category().message(err));
  }
  return FilePtr(f);
}

std::string too_large(std::uint64_t w, std::uint64_t h, std::uint64_t bytes, std::uint64_t limit) {
  return fmt::format("an image of {}x{} pixels needs {} bytes, more than the limit of {}", w, h, bytes, limit);
}

// --- JPEG -------------------------------------------------------------------

struct JpegErrors {
  jpeg_error_mgr mgr;  // first member: the library sees a jpeg_error_mgr*
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool truncated;
};

// Takes the place of the library's default error_exit, which would end the process. The text is
// formatted before the jump, so read_jpeg can still return it after cinfo is destroyed.
[[noreturn]] void jpeg_fail(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegErrors*>(c->err);
  (*c->err->format_message)(c, e->message);
  std::longjmp(e->jump, 1);
}

void jpeg_note(j_common_ptr c, int level) {
  // Warnings are silent, except that a file ending early counts as a
  // failure: the library would fill the missing rows with grey.
  if (level < 0 && c->err->msg_code == JWRN_JPEG_EOF) {
    auto* e = reinterpret_cast<JpegErrors*>(c->err);
    if (!e->truncated) {
      (*c->err->format_message)(c, e->message);
      e->truncated = true;
    }
  }
}

// Returns 0 on success, 1 when the library failed (message in `err`), 2
// when the image is over the limit, 3 for an unsupported colour space.
int run_jpeg(std::FILE* f, JpegErrors& err, jpeg_decompress_struct& cinfo, LdrPixels& out, std::uint64_t limit,
             std::uint64_t& needed) {
  // Must precede the first library call: any later fatal error lands here with a non-zero value.
  // Results go through references to the caller's objects, so nothing with a destructor is skipped
  // by the jump.
  if (setjmp(err.jump) != 0) {
    return 1;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, f);
  jpeg_read_header(&cinfo, TRUE);
  // The library has no conversion from these two to RGB, so they are turned away before an output
  // format is chosen.
  if (cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK) {
    return 3;
  }
  cinfo.out_color_space = cinfo.jpeg_color_space == JCS_GRAYSCALE ? JCS_GRAYSCALE : JCS_RGB;
  // Works out the output size without starting the decoder, so the limit is checked before the
  // pixel buffer is allocated.
  jpeg_calc_output_dimensions(&cinfo);
  const std::uint64_t comps = cinfo.out_color_components;
  // Widened to 64 bits before multiplying: 65,000 x 65,000 x 3 is about 12.7 billion, which would
  // wrap in 32 bits.
  needed = std::uint64_t{cinfo.output_width} * cinfo.output_height * comps;
  if (needed > limit) {
    return 2;
  }
  jpeg_start_decompress(&cinfo);
  out.width = cinfo.output_width;
  out.height = cinfo.output_height;
  out.channels = static_cast<std::uint16_t>(comps);
  out.bits = 8;
  // May throw bad_alloc, which read_jpeg catches and answers by destroying cinfo.
  out.data.resize(static_cast<std::size_t>(needed));
  const std::size_t stride = std::size_t{out.width} * comps;
  while (cinfo.output_scanline < cinfo.output_height) {
    // The library advances output_scanline after each row, so the target is recomputed from it on
    // every pass.
    JSAMPROW row = out.data.data() + std::size_t{cinfo.output_scanline} * stride;
    jpeg_read_scanlines(&cinfo, &row, 1);
    // A warning returns normally instead of jumping, so the flag is polled after each row.
    if (err.truncated) {
      return 1;
    }
  }
  jpeg_finish_decompress(&cinfo);
  // Finishing reads on to the end marker, so an early end of file may show up only here.
  return err.truncated ? 1 : 0;
}

// --- PNG --------------------------------------------------------------------

struct PngErrors {
  char message[256];
};

[[noreturn]] void png_fail(png_structp png, png_const_charp msg) {
  // This is the PngErrors that read_png passed to png_create_read_struct; it must outlive the
  // reader.
  auto* e = static_cast<PngErrors*>(png_get_error_ptr(png));
  std::snprintf(e->message, sizeof e->message, "%s", msg != nullptr ? msg : "unknown PNG error");
  png_longjmp(png, 1);
}

// Without a handler of its own, libpng would print warnings to stderr.
void png_warn(png_structp /*png*/, png_const_charp /*msg*/) {}

int run_png(std::FILE* f, png_structp png, png_infop info, LdrPixels& out, std::vector<png_bytep>& rows,
            std::uint64_t limit, std::uint64_t& needed) {
  // The jump buffer lives inside png, and png_fail jumps to it. The row table is the caller's
  // vector because a local one would lose its destructor call in such a jump.
  if (setjmp(png_jmpbuf(png)) != 0) {
    return 1;
  }
  png_init_io(png, f);
  png_read_info(png, info);
  const png_byte colour = png_get_color_type(png, info);
  const png_byte depth = png_get_bit_depth(png, info);
  // Conversions are requested between png_read_info and png_read_update_info; the tests use the
  // colour type stored in the file.
  if (colour == PNG_COLOR_TYPE_PALETTE) {
    png_set_palette_to_rgb(png);
  }
  // Spreads packed grey samples to one byte each, scaled to the full range: a 1-bit white becomes
  // 255.
  if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) {
    png_set_expand_gray_1_2_4_to_8(png);
  }
  if ((colour & PNG_COLOR_MASK_ALPHA) != 0) {
    png_set_strip_alpha(png);
  }
  png_set_interlace_handling(png);
  // Applies the requests to info, so the row size, channels and depth read below describe the
  // converted rows.
  png_read_update_info(png, info);
  const std::uint64_t w = png_get_image_width(png, info);
  const std::uint64_t h = png_get_image_height(png, info);
  const std::uint64_t row_bytes = png_get_rowbytes(png, info);
  // For 4000 x 3000 pixels of 8-bit RGB, row_bytes is 12,000 and needed is 36,000,000.
  needed = row_bytes * h;
  if (needed > limit) {
    return 2;
  }
  out.width = static_cast<std::uint32_t>(w);
  out.height = static_cast<std::uint32_t>(h);
  out.channels = png_get_channels(png, info);
  out.bits = png_get_bit_depth(png, info);
  out.data.resize(static_cast<std::size_t>(needed));
  rows.resize(static_cast<std::size_t>(h));
  for (std::size_t y = 0; y < h; ++y) {
    rows[y] = out.data.data() + y * row_bytes;
  }
  // An interlaced image is filled in several passes over the same rows, hence the pointer table
  // for the whole picture.
  png_read_image(png, rows.data());
  // Reads the chunks after the pixels; an error there still fails the decode.
  png_read_end(png, nullptr);
  return 0;
}

}  // namespace

std::expected<LdrPixels, std::string> read_jpeg(const std::filesystem::path& path, std::uint64_t max_decoded_bytes) {
  FILM_TRY(file, open_file(path));
  JpegErrors err{};
  jpeg_decompress_struct cinfo{};
  // Fills mgr with the defaults, so it has to run before the two handlers are replaced.
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.emit_message = jpeg_note;
  LdrPixels out;
  std::uint64_t needed = 0;
  int rc = 1;
  try {
    rc = run_jpeg(file->get(), err, cinfo, out, max_decoded_bytes, needed);
  } catch (const std::bad_alloc&) {
    // cinfo starts zeroed, so destroying it is harmless even if creation failed early.
    jpeg_destroy_decompress(&cinfo);
    return std::unexpected(std::string("out of memory"));
  }
  const bool ycck = cinfo.jpeg_color_space == JCS_YCCK;
  const std::uint64_t w = cinfo.image_width;
  const std::uint64_t h = cinfo.image_height;
  jpeg_destroy_decompress(&cinfo);
  switch (rc) {
    case 0:
      return out;
    case 2:
      return std::unexpected(too_large(w, h, needed, max_decoded_bytes));
    case 3:
      return std::unexpected(std::string(ycck ? "YCCK JPEG files are not supported"
                                                         : "CMYK JPEG files are not supported"));
    default:
      return std::unexpected(std::string(err.message));
  }
}

std::expected<LdrPixels, std::string> read_png(const std::filesystem::path& path, std::uint64_t max_decoded_bytes) {
  FILM_TRY(file, open_file(path));
  std::array<png_byte, 8> sig{};
  // A file shorter than eight bytes gets the same error as a wrong signature.
  if (std::fread(sig.data(), 1, sig.size(), file->get()) != sig.size() || png_sig_cmp(sig.data(), 0, 8) != 0) {
    return std::unexpected(std::string("not a PNG file: invalid signature"));
  }
  PngErrors err{};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &err, png_fail, png_warn);
  if (png == nullptr) {
    return std::unexpected(std::string("cannot create the PNG reader"));
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return std::unexpected(std::string("cannot create the PNG reader"));
  }
  // The signature has already been consumed from the stream; libpng would otherwise look for it
  // again at the current position.
  png_set_sig_bytes(png, 8);
  LdrPixels out;
  std::vector<png_bytep> rows;
  std::uint64_t needed = 0;
  int rc = 1;
  try {
    rc = run_png(file->get(), png, info, out, rows, max_decoded_bytes, needed);
  } catch (const std::bad_alloc&) {
    png_destroy_read_struct(&png, &info, nullptr);
    return std::unexpected(std::string("out of memory"));
  }
  // Read before the destroy call, which frees both structures and nulls the pointers.
  const std::uint64_t w = png_get_image_width(png, info);
  const std::uint64_t h = png_get_image_height(png, info);
  png_destroy_read_struct(&png, &info, nullptr);
  switch (rc) {
    case 0:
      return out;
    case 2:
      return std::unexpected(too_large(w, h, needed, max_decoded_bytes));
    default:
      return std::unexpected(std::string(err.message));
  }
}

}  // namespace film_core::decode::detail
