// Encoded pictures handed over by the page (contact sheets, enhanced
// images), decoded from memory by their content.
#include <algorithm>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include <fmt/format.h>

#include "export/full_res.hpp"
#include "film_core/parallel.hpp"
#include "util/try.hpp"
#include "views/gpu_upload.hpp"

namespace app_lib::export_ {

namespace {

using Bytes = std::vector<std::uint8_t>;

// The common result of the three readers: 8-bit RGB, top row first, with no padding between rows.
struct Rgb8Pixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Bytes rgb;  // width * height * 3
};

std::unexpected<std::string> decode_error(std::string_view message) {
  return std::unexpected(fmt::format("decode image: {}", message));
}

// Refuses sizes that cannot be held before anything is allocated.
std::expected<void, std::string> check_size(std::uint64_t w, std::uint64_t h) {
  // Tested apart from the size limit so that an empty picture gets its own message. read_tiff
  // relies on this too: a missing width or height tag leaves the value at 0.
  if (w == 0 || h == 0) {
    return decode_error("image has no pixels");
  }
  if (auto ok = views::gpu_upload::check_page_size(w, h); !ok) {
    return decode_error(ok.error());
  }
  return {};
}

// ---- JPEG ---------------------------------------------------------------------
// libjpeg's errors jump back to the setjmp; only plain C state lives in
// between.

struct JpegErr {
  // Must stay the first member: libjpeg hands back a pointer to mgr, and jpeg_fail casts it to the
  // whole JpegErr.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// An error_exit handler must not return to libjpeg. The text is formatted into the JpegErr first,
// because the jump leads to code that destroys cinfo, and the text has to outlive it.
extern "C" void jpeg_fail(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<JpegErr*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  std::longjmp(e->jump, 1);
}

// Warnings and trace messages end here without stopping the decode, so damage that libjpeg can
// work around still yields a picture.
extern "C" void jpeg_silent(j_common_ptr /*cinfo*/, int /*level*/) {}

// Carries the input into run_jpeg_read and the result out of it. It holds plain pointers and
// numbers, so a jump skips no destructor.
struct JpegRead {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t* rgb = nullptr;  // malloc'ed here, width * height * 3
  // Set when check_size refused the dimensions, which includes a zero side; read_jpeg then reports
  // that reason instead of the libjpeg text.
  bool too_large = false;
};

// Decodes into job.rgb, which the caller must free after a true result. After false it is null,
// and the reason is either too_large or err.message.
bool run_jpeg_read(JpegRead& job, JpegErr& err) {
  jpeg_decompress_struct cinfo;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.emit_message = jpeg_silent;
  err.message[0] = '\0';
  // The handlers and the jump target have to be in place before jpeg_create_decompress, which can
  // already report an error. Freeing a null rgb does nothing, so failures before the malloc may
  // land here too.
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    std::free(job.rgb);  // NOLINT
    job.rgb = nullptr;
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, job.data, static_cast<unsigned long>(job.size));
  jpeg_read_header(&cinfo, TRUE);
  // Set between reading the header and starting the decompression, because the start fixes the
  // output format. A grey file then also comes out with three bytes per pixel, which the stride
  // below counts on.
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  job.width = cinfo.output_width;
  job.height = cinfo.output_height;
  // The error text made by the check is gone once the condition is evaluated, so no C++ object is
  // alive when a later call jumps.
  if (!check_size(job.width, job.height)) {
    job.too_large = true;
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  const std::size_t stride = std::size_t{job.width} * 3;
  job.rgb = static_cast<std::uint8_t*>(std::malloc(stride * job.height));  // NOLINT
  if (job.rgb == nullptr) {
    std::snprintf(err.message, sizeof err.message, "%s", "out of memory");
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  while (cinfo.output_scanline < cinfo.output_height) {
    // output_scanline advances with each row read, so it both picks the target row and ends the
    // loop.
    JSAMPROW row = job.rgb + stride * cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

std::expected<Rgb8Pixels, std::string> read_jpeg(std::span<const std::uint8_t> bytes) {
  JpegRead job{bytes.data(), bytes.size()};
  JpegErr err{};
  if (!run_jpeg_read(job, err)) {
    if (job.too_large) {
      // The check runs a second time to get its text back, since the job carries just a flag out
      // of the code that may jump.
      return std::unexpected(check_size(job.width, job.height).error());
    }
    return decode_error(err.message);
  }
  Rgb8Pixels out{job.width, job.height, Bytes(job.rgb, job.rgb + std::size_t{job.width} * job.height * 3)};
  std::free(job.rgb);  // NOLINT
  return out;
}

// ---- PNG ------------------------------------------------------------------------

struct PngRead {
  std::span<const std::uint8_t> in;
  // Stays at or below in.size(): png_read_mem advances it after its length check, so the
  // subtraction there cannot wrap.
  std::size_t pos = 0;
  char message[256] = {};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool too_large = false;
};

// Copies the message into the job, which outlives the PNG reader, then jumps to the setjmp in
// run_png_read, where the reader is destroyed.
extern "C" void png_fail(png_structp png, png_const_charp msg) {
  auto* job = static_cast<PngRead*>(png_get_error_ptr(png));
  std::snprintf(job->message, sizeof job->message, "%s", msg != nullptr ? msg : "unknown error");
  png_longjmp(png, 1);
}

extern "C" void png_quiet(png_structp /*png*/, png_const_charp /*msg*/) {}

extern "C" void png_read_mem(png_structp png, png_bytep out, png_size_t length) {
  auto* job = static_cast<PngRead*>(png_get_io_ptr(png));
  // A short read has to end in png_error, because libpng takes a read function that returns to
  // have delivered all `length` bytes.
  if (length > job->in.size() - job->pos) {
    png_error(png, "unexpected end of data");
  }
  std::memcpy(out, job->in.data() + job->pos, length);
  job->pos += length;
}

// `rows` points into `rgb`, which the caller sizes once the header is read.
bool run_png_read(PngRead& job, Bytes& rgb, std::vector<png_bytep>& rows) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &job, png_fail, png_quiet);
  if (png == nullptr) {
    std::snprintf(job.message, sizeof job.message, "%s", "cannot create the PNG reader");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    std::snprintf(job.message, sizeof job.message, "%s", "cannot create the PNG reader");
    return false;
  }
  // Later libpng errors land here with their message already in the job. rgb and rows belong to
  // read_png, so the jump does not skip their destructors.
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &job, png_read_mem);
  png_read_info(png, info);
  job.width = png_get_image_width(png, info);
  job.height = png_get_image_height(png, info);
  if (!check_size(job.width, job.height)) {
    job.too_large = true;
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  // Everything to 8-bit RGB: palettes and grey expanded, alpha dropped,
  // 16-bit samples scaled.
  png_set_expand(png);
  png_set_scale_16(png);
  png_set_gray_to_rgb(png);
  png_set_strip_alpha(png);
  // Asked for ahead of png_read_update_info, so that the passes of an interlaced file are merged
  // into full rows.
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const std::size_t stride = std::size_t{job.width} * 3;
  // The row pointers below step by width * 3. A longer row would make libpng write beyond its
  // slot, so any other size is refused.
  if (png_get_rowbytes(png, info) != stride) {
    std::snprintf(job.message, sizeof job.message, "%s", "unsupported PNG layout");
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  rgb.assign(stride * job.height, 0);
  rows.resize(job.height);
  for (std::size_t y = 0; y < job.height; ++y) {
    // With a width of 5 the stride is 15, so rows[2] points at byte 30.
    rows[y] = rgb.data() + y * stride;
  }
  png_read_image(png, rows.data());
  // Reads on to the end chunk, so a file cut off after its pixel data is an error as well.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

std::expected<Rgb8Pixels, std::string> read_png(std::span<const std::uint8_t> bytes) {
  PngRead job;
  job.in = bytes;
  Rgb8Pixels out;
  std::vector<png_bytep> rows;
  if (!run_png_read(job, out.rgb, rows)) {
    if (job.too_large) {
      return std::unexpected(check_size(job.width, job.height).error());
    }
    return decode_error(job.message);
  }
  out.width = job.width;
  out.height = job.height;
  return out;
}

// ---- TIFF -------------------------------------------------------------------------

struct TiffMem {
  std::span<const std::uint8_t> in;
  // May lie beyond the end after a seek; tiff_read then returns 0.
  toff_t pos = 0;
};

tmsize_t tiff_read(thandle_t h, void* buf, tmsize_t n) {
  auto* m = static_cast<TiffMem*>(h);
  if (n < 0 || m->pos >= m->in.size()) {
    return 0;
  }
  // Hands out what is left when less than n remains: with 10 bytes left and 64 asked for, 10 are
  // copied and 10 is returned.
  const auto k = std::min<std::uint64_t>(static_cast<std::uint64_t>(n), m->in.size() - m->pos);
  std::memcpy(buf, m->in.data() + m->pos, k);
  m->pos += k;
  return static_cast<tmsize_t>(k);
}
tmsize_t tiff_write(thandle_t /*h*/, void* /*buf*/, tmsize_t /*n*/) { return 0; }
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<TiffMem*>(h);
  const std::uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->pos : m->in.size();
  m->pos = base + off;
  return m->pos;
}
// The bytes belong to the caller of read_tiff, so closing has nothing to release.
int tiff_close(thandle_t /*h*/) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffMem*>(h)->in.size(); }
// Returning 0 declines memory mapping, so libtiff fetches its data through tiff_read.
int tiff_map(thandle_t /*h*/, void** /*base*/, toff_t* /*size*/) { return 0; }
void tiff_unmap(thandle_t /*h*/, void* /*base*/, toff_t /*size*/) {}

// libtiff reports through process-wide handlers; the first error of this
// thread's decode is kept.
thread_local std::string g_tiff_error;

void tiff_on_error(const char* module, const char* fmt, va_list ap) {
  if (!g_tiff_error.empty()) {
    return;
  }
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  g_tiff_error = module != nullptr ? fmt::format("{}: {}", module, buf) : std::string(buf);
}

std::expected<Rgb8Pixels, std::string> read_tiff(std::span<const std::uint8_t> bytes) {
  TiffMem mem{bytes, 0};
  // The variable outlives a decode: text left by an earlier failure on this thread would block new
  // messages in tiff_on_error and be reported for this picture.
  g_tiff_error.clear();
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  // Returning 1 marks the message as handled, which keeps libtiff from passing it on to the
  // process-wide handler.
  TIFFOpenOptionsSetErrorHandlerExtR(opts, [](TIFF*, void*, const char* module, const char* fmt, va_list ap) {
    tiff_on_error(module, fmt, ap);
    return 1;
  }, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, [](TIFF*, void*, const char*, const char*, va_list) { return 1; },
                                        nullptr);
  TIFF* tif = TIFFClientOpenExt("memory", "rm", &mem, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size,
                                tiff_map, tiff_unmap, opts);
  TIFFOpenOptionsFree(opts);
  if (tif == nullptr) {
    return decode_error(g_tiff_error.empty() ? "cannot read TIFF" : g_tiff_error);
  }
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  if (auto ok = check_size(w, h); !ok) {
    TIFFClose(tif);
    return std::unexpected(ok.error());
  }
  std::vector<std::uint32_t> rgba(std::size_t{w} * h);
  // libtiff converts the file's own layout to packed 32-bit pixels, top row first as Rgb8Pixels
  // needs it. The final 0 lets it carry on after an error in part of the data.
  const int ok = TIFFReadRGBAImageOriented(tif, w, h, rgba.data(), ORIENTATION_TOPLEFT, 0);
  TIFFClose(tif);
  if (ok == 0) {
    return decode_error(g_tiff_error.empty() ? "cannot read TIFF image" : g_tiff_error);
  }
  Rgb8Pixels out{w, h, Bytes(rgba.size() * 3)};
  for (std::size_t i = 0; i < rgba.size(); ++i) {
    // The accessors take a channel out of the packed value whatever the machine's byte order;
    // alpha is dropped.
    out.rgb[3 * i] = static_cast<std::uint8_t>(TIFFGetR(rgba[i]));
    out.rgb[3 * i + 1] = static_cast<std::uint8_t>(TIFFGetG(rgba[i]));
    out.rgb[3 * i + 2] = static_cast<std::uint8_t>(TIFFGetB(rgba[i]));
  }
  return out;
}

// The size is tested first, so input shorter than the signature, even empty input, gives false.
bool starts_with(std::span<const std::uint8_t> b, std::initializer_list<std::uint8_t> sig) {
  return b.size() >= sig.size() && std::equal(sig.begin(), sig.end(), b.begin());
}

}  // namespace

std::expected<encode::Rgb8, std::string> raster_from_encoded(std::span<const std::uint8_t> bytes) {
  // Starts as the error for unknown content, which stays in place when no signature below matches.
  std::expected<Rgb8Pixels, std::string> px = decode_error("unsupported image format");
  if (starts_with(bytes, {0xFF, 0xD8, 0xFF})) {
    px = read_jpeg(bytes);
  } else if (starts_with(bytes, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'})) {
    px = read_png(bytes);
  } else if (starts_with(bytes, {'I', 'I', 42, 0}) || starts_with(bytes, {'M', 'M', 0, 42}) ||
             starts_with(bytes, {'I', 'I', 43, 0}) || starts_with(bytes, {'M', 'M', 0, 43})) {
    px = read_tiff(bytes);
  }
  APP_TRY(decoded, std::move(px));
  return encode::Rgb8{decoded->width, decoded->height, std::move(decoded->rgb)};
}

// Divides each byte by 255 and applies no transfer curve: 0 becomes 0.0, 51 becomes 0.2 and 255
// becomes 1.0.
std::expected<Image, std::string> image_from_encoded(std::span<const std::uint8_t> bytes) {
  APP_TRY(raster, raster_from_encoded(bytes));
  Image img = Image::filled(raster->width, raster->height);
  const std::uint8_t* in = raster->data.data();
  // Pixel i depends on bytes 3i to 3i + 2 alone and is written once, so separate ranges need no
  // locking.
  film_core::parallel::for_items(img.pixels.size(), [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      img.pixels[i] = {static_cast<float>(in[3 * i]) / 255.0F, static_cast<float>(in[3 * i + 1]) / 255.0F,
                       static_cast<float>(in[3 * i + 2]) / 255.0F};
    }
  });
  return img;
}

}  // namespace app_lib::export_
