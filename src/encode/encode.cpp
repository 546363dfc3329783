#include "encode/encode.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include <fmt/format.h>
#include <jpeglib.h>
#include <png.h>

#include "encode/quantise.hpp"
#include "util/base64.hpp"
#include "util/durable.hpp"
#include "util/try.hpp"
#include "film_core/numeric.hpp"
#include "film_core/parallel.hpp"
#include "film_scanner/icc.hpp"
#include "film_scanner/tiff_out.hpp"

namespace app_lib::encode {

namespace {

using film_core::numeric::sat_round;

constexpr float DISPLAY_GAMMA = 0.45454544F;  // 1/2.2 as a 32-bit float

// The colour plane as interleaved floats: three packed floats a pixel.
const float* samples_of(const Image& img) { return film_core::image::floats(img.pixels); }

// Clamp to 0..1; NaN fails the first comparison and becomes 0, as the
// rounding would make it.
float clamp01(float v) { return v > 0.0F ? (v < 1.0F ? v : 1.0F) : 0.0F; }

// The per-sample loops, on plain pointers so that the stores cannot be
// taken to change the inputs.
// The vector kernels of quantise.cpp: clamp, scale, round half away.
void quantise(const float* in, std::uint8_t* out, std::size_t n, float scale) {
  detail::quantise_u8(in, out, n, scale);
}
void quantise(const float* in, std::uint16_t* out, std::size_t n, float scale) {
  detail::quantise_u16(in, out, n, scale);
}

void quantise8_gamma(const float* __restrict in, std::uint8_t* __restrict out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = sat_round<std::uint8_t>(std::pow(clamp01(in[i]), DISPLAY_GAMMA) * 255.0F);
  }
}

std::uint8_t clamp_quality(std::uint8_t q) { return std::clamp<std::uint8_t>(q, 1, 100); }

// Whole-file write through a synced temporary renamed over the target, so
// that a failed or interrupted write leaves the earlier file as it was.
std::expected<void, std::string> write_whole_file(const std::filesystem::path& path,
                                                  const std::vector<std::uint8_t>& bytes) {
  return util::replace_file(path, bytes);
}

// ---- JPEG (libjpeg-turbo) ----------------------------------------------
//
// libjpeg reports errors by calling error_exit, whose default ends the
// process. Ours jumps back to the setjmp in `run_jpeg`, which therefore
// holds only plain C state: no object with a destructor may live between
// the setjmp and the jump.

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

extern "C" void jpeg_error_exit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Warnings and trace messages would go to stderr; the encoder's outcome is
// what counts.
extern "C" void jpeg_quiet(j_common_ptr /*cinfo*/, int /*level*/) {}

struct JpegJob {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int components = 3;  // 3: RGB in, Y Cb Cr out; 1: grey in and out
  JSAMPROW* rows = nullptr;
  int quality = 0;
  bool photo = false;
  const AppSegment* segments = nullptr;
  std::size_t segment_count = 0;
  unsigned char* out = nullptr;  // malloc'ed by libjpeg's memory destination
  unsigned long out_size = 0;
  // With rows still being made: waits until the row `next` is ready and
  // returns the end of the ready rows from there (null: all rows ready).
  JDIMENSION (*ready)(void* ctx, JDIMENSION next) = nullptr;
  void* ready_ctx = nullptr;
  // MCUs between restart markers; 0: none (and no DRI segment).
  unsigned int restart_interval = 0;
  // Off for the strips after the first of a striped file, whose headers
  // are dropped: the profile and the caller's segments are left out.
  bool app_segments = true;
};

// Returns true on success; on failure the message is in err.message.
bool run_jpeg(JpegJob& job, JpegError& err) {
  jpeg_compress_struct cinfo;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_error_exit;
  err.mgr.emit_message = jpeg_quiet;
  err.message[0] = '\0';
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &job.out, &job.out_size);

  cinfo.image_width = job.width;
  cinfo.image_height = job.height;
  cinfo.input_components = job.components;
  cinfo.in_color_space = job.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, job.quality, TRUE);  // IJG scaling, tables kept within 1..255
  cinfo.optimize_coding = FALSE;                // the standard Huffman tables
  cinfo.dct_method = JDCT_ISLOW;
  for (int c = 0; c < cinfo.num_components; ++c) {
    cinfo.comp_info[c].h_samp_factor = 1;  // 4:4:4
    cinfo.comp_info[c].v_samp_factor = 1;
  }
  cinfo.write_JFIF_header = TRUE;
  cinfo.JFIF_major_version = 1;
  cinfo.JFIF_minor_version = 2;
  if (job.photo) {
    cinfo.density_unit = 1;  // dots per inch
    cinfo.X_density = 300;
    cinfo.Y_density = 300;
  } else {
    cinfo.density_unit = 0;  // pixel aspect ratio only
    cinfo.X_density = 1;
    cinfo.Y_density = 1;
  }
  cinfo.restart_interval = job.restart_interval;

  jpeg_start_compress(&cinfo, TRUE);
  if (job.photo && job.app_segments) {
    const auto profile = film_scanner::icc::photo_profile();
    jpeg_write_icc_profile(&cinfo, profile.data(), static_cast<unsigned int>(profile.size()));
  }
  for (std::size_t i = 0; i < (job.app_segments ? job.segment_count : 0); ++i) {
    const AppSegment& seg = job.segments[i];
    // libjpeg refuses payloads above 65533 bytes through error_exit.
    jpeg_write_marker(&cinfo, seg.marker, seg.payload.data(), static_cast<unsigned int>(seg.payload.size()));
  }
  while (cinfo.next_scanline < cinfo.image_height) {
    const JDIMENSION end =
        job.ready != nullptr ? job.ready(job.ready_ctx, cinfo.next_scanline) : cinfo.image_height;
    jpeg_write_scanlines(&cinfo, job.rows + cinfo.next_scanline, end - cinfo.next_scanline);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

// ---- PNG (libpng, classic API) -------------------------------------------
//
// The same rule as for JPEG: libpng's errors jump back to `run_png`.

struct PngJob {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int depth = 8;
  png_bytep* rows = nullptr;
  std::vector<std::uint8_t>* out = nullptr;
  char message[256] = {};
  bool out_of_memory = false;
  bool fast = false;
};

extern "C" void png_on_error(png_structp png, png_const_charp msg) {
  auto* job = static_cast<PngJob*>(png_get_error_ptr(png));
  std::snprintf(job->message, sizeof job->message, "%s", msg != nullptr ? msg : "unknown error");
  png_longjmp(png, 1);
}

extern "C" void png_on_warning(png_structp /*png*/, png_const_charp /*msg*/) {}

extern "C" void png_on_write(png_structp png, png_bytep data, png_size_t length) {
  auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
  try {
    job->out->insert(job->out->end(), data, data + length);
  } catch (...) {
    job->out_of_memory = true;
    png_error(png, "out of memory");
  }
}

extern "C" void png_on_flush(png_structp /*png*/) {}

bool run_png(PngJob& job) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &job, png_on_error, png_on_warning);
  if (png == nullptr) {
    std::snprintf(job.message, sizeof job.message, "%s", "cannot create the PNG writer");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(job.message, sizeof job.message, "%s", "cannot create the PNG writer");
    return false;
  }
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &job, png_on_write, png_on_flush);
  png_set_IHDR(png, info, job.width, job.height, job.depth, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (job.fast) {
    png_set_compression_level(png, 1);
  }
  png_write_info(png, info);
  png_write_image(png, job.rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

std::expected<std::vector<std::uint8_t>, std::string> png_bytes(std::uint32_t width, std::uint32_t height, int depth,
                                                                std::uint8_t* data, bool fast = false) {
  const std::size_t stride = std::size_t{width} * 3 * (depth == 16 ? 2 : 1);
  std::vector<png_bytep> rows(height);
  for (std::size_t y = 0; y < height; ++y) {
    rows[y] = data + y * stride;
  }
  std::vector<std::uint8_t> out;
  PngJob job;
  job.width = width;
  job.height = height;
  job.depth = depth;
  job.rows = rows.data();
  job.out = &out;
  job.fast = fast;
  if (!run_png(job)) {
    return std::unexpected(std::string(job.message));
  }
  return out;
}

}  // namespace

namespace {

/// A raster of the image's size, its samples quantised in parallel by
/// `kernel(in, out, count)` over ranges of samples.
template <class Raster, class Kernel>
Raster quantised(const Image& img, Kernel kernel) {
  Raster r;
  r.width = static_cast<std::uint32_t>(img.width);
  r.height = static_cast<std::uint32_t>(img.height);
  r.data = film_core::parallel::new_buffer<typename decltype(r.data)::value_type>(img.pixels.size() * 3);
  const float* in = samples_of(img);
  auto* out = r.data.data();
  film_core::parallel::for_items(r.data.size(), [=](std::size_t b, std::size_t e) { kernel(in + b, out + b, e - b); });
  return r;
}

}  // namespace

Rgb8 to_rgb8(const Image& img, bool gamma) {
  if (gamma) {
    return quantised<Rgb8>(img, quantise8_gamma);
  }
  return quantised<Rgb8>(img, [](const float* in, std::uint8_t* out, std::size_t n) { quantise(in, out, n, 255.0F); });
}

Rgb16 to_rgb16(const Image& img) {
  return quantised<Rgb16>(img,
                          [](const float* in, std::uint16_t* out, std::size_t n) { quantise(in, out, n, 65535.0F); });
}

namespace {

// ---- JPEG in strips ---------------------------------------------------------
//
// One libjpeg run is single-threaded, so a large picture is coded as strips
// of whole MCU rows on the data-parallel pool, each strip a JPEG of its own
// with a restart marker after every MCU row, and the strips are joined into
// one baseline file. A restart resets only the DC predictions and byte-aligns
// the coder, so the joined file is exactly what one libjpeg run with the same
// restart interval writes, and it decodes to the same pixels as a file
// without restarts: 4:4:4 blocks are coded each on its own, and only the last
// strip meets the bottom edge. Strips of eight MCU rows keep the markers of a
// strip in the global RST0..RST7 cycle, so RST7 joins every two strips.

constexpr std::size_t STRIP_ROWS = 64;  // eight MCU rows of 8 x 8 blocks
// Smaller pictures (previews, thumbnails) stay one run with no restarts.
constexpr std::size_t STRIPED_MIN_PIXELS = std::size_t{1} << 20;

bool striped(std::uint32_t width, std::uint32_t height) {
  return std::size_t{width} * height >= STRIPED_MIN_PIXELS && height >= 2 * STRIP_ROWS;
}

// The settings of one JPEG every strip shares.
struct StripSpec {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int components = 3;
  int quality = 0;
  bool photo = false;
  std::span<const AppSegment> segments;
};

// Where the entropy-coded data of a whole JPEG begins (after the SOS
// segment) and where its SOF0 segment sits; none when the markers before the
// scan do not parse.
struct ScanLayout {
  std::size_t sof = 0;
  std::size_t data = 0;
};
std::optional<ScanLayout> scan_layout(const unsigned char* b, std::size_t n) {
  ScanLayout l;
  bool saw_sof = false;
  std::size_t i = 2;
  while (i + 4 <= n && b[i] == 0xFF) {
    const std::uint8_t marker = b[i + 1];
    const std::size_t len = (std::size_t{b[i + 2]} << 8) | b[i + 3];
    if (marker == 0xC0) {
      l.sof = i;
      saw_sof = true;
    }
    if (marker == 0xDA) {
      l.data = i + 2 + len;
      return saw_sof && l.data + 2 <= n ? std::optional(l) : std::nullopt;
    }
    i += 2 + len;
  }
  return std::nullopt;
}

// One strip of a striped file as libjpeg coded it, its bytes malloc'ed by
// libjpeg's memory destination.
struct Strip {
  unsigned char* out = nullptr;
  unsigned long size = 0;
  ScanLayout layout;
  bool ok = false;
  std::string message;

  Strip() = default;
  Strip(const Strip&) = delete;
  Strip& operator=(const Strip&) = delete;
  ~Strip() { std::free(out); }  // NOLINT: allocated by libjpeg with malloc
};

std::size_t strip_count(std::size_t height) { return (height + STRIP_ROWS - 1) / STRIP_ROWS; }

// Codes strip `s` of the picture from its rows (`rows[0]` is its first).
void code_strip(const StripSpec& spec, std::size_t s, JSAMPROW* rows, Strip& part) {
  const std::size_t y0 = s * STRIP_ROWS;
  const std::size_t y1 = std::min<std::size_t>(spec.height, y0 + STRIP_ROWS);
  JpegJob job;
  job.width = spec.width;
  job.height = static_cast<std::uint32_t>(y1 - y0);
  job.components = spec.components;
  job.rows = rows;
  job.quality = spec.quality;
  job.photo = spec.photo;
  job.segments = spec.segments.data();
  job.segment_count = spec.segments.size();
  job.restart_interval = (spec.width + 7) / 8;  // one MCU row
  job.app_segments = s == 0;
  JpegError err{};
  part.ok = run_jpeg(job, err);
  part.out = job.out;
  part.size = job.out_size;
  if (!part.ok) {
    part.message = err.message;
    return;
  }
  const auto layout = scan_layout(part.out, part.size);
  const bool ends_in_eoi = part.size >= 2 && part.out[part.size - 2] == 0xFF && part.out[part.size - 1] == 0xD9;
  if (!layout || !ends_in_eoi) {
    part.ok = false;
    part.message = "unexpected layout of a strip's markers";
    return;
  }
  part.layout = *layout;
}

// The coded strips joined into one file: the first strip's headers, every
// strip's scan data, RST7 between strips and EOI at the end.
std::expected<std::vector<std::uint8_t>, std::string> join_strips(const StripSpec& spec,
                                                                  const std::vector<Strip>& parts) {
  const std::size_t strips = parts.size();
  std::size_t total = 0;
  std::vector<std::size_t> at(strips);
  for (std::size_t s = 0; s < strips; ++s) {
    if (!parts[s].ok) {
      return std::unexpected(fmt::format("jpeg encode: {}", parts[s].message));
    }
    // The first strip keeps its headers; the others give their scan alone.
    at[s] = total;
    const std::size_t from = s == 0 ? 0 : parts[s].layout.data;
    total += parts[s].size - 2 - from + 2;  // the data, then RST7 or EOI
  }
  std::vector<std::uint8_t> bytes(total);
  film_core::parallel::run_chunks(strips, [&](std::size_t s) {
    const Strip& part = parts[s];
    const std::size_t from = s == 0 ? 0 : part.layout.data;
    const std::size_t len = part.size - 2 - from;
    std::memcpy(bytes.data() + at[s], part.out + from, len);
    bytes[at[s] + len] = 0xFF;
    bytes[at[s] + len + 1] = s + 1 < strips ? 0xD7 : 0xD9;
  });
  // The frame header of the first strip gives its own height: the picture's.
  const std::size_t height_at = parts[0].layout.sof + 5;
  bytes[height_at] = static_cast<std::uint8_t>(spec.height >> 8);
  bytes[height_at + 1] = static_cast<std::uint8_t>(spec.height);
  return bytes;
}

// `rows(y0, y1, scratch)` gives the row pointers of rows [y0, y1) of the
// 8-bit raster, making them in `scratch` where they do not exist yet.
template <class Rows>
std::expected<std::vector<std::uint8_t>, std::string> encode_striped(const StripSpec& spec, Rows rows) {
  std::vector<Strip> parts(strip_count(spec.height));
  film_core::parallel::run_chunks(parts.size(), [&](std::size_t s) {
    const std::size_t y0 = s * STRIP_ROWS;
    const std::size_t y1 = std::min<std::size_t>(spec.height, y0 + STRIP_ROWS);
    thread_local std::vector<std::uint8_t> scratch;
    thread_local std::vector<JSAMPROW> pointers;
    pointers.resize(y1 - y0);
    rows(y0, y1, scratch, pointers.data());
    code_strip(spec, s, pointers.data(), parts[s]);
  });
  return join_strips(spec, parts);
}

}  // namespace

namespace {

// The checks and the libjpeg run shared by the colour and the grey coder;
// `samples` holds width x height x `components` bytes at least.
bool jpeg_size_ok(std::uint64_t width, std::uint64_t height) {
  return width != 0 && height != 0 && width <= 65535 && height <= 65535;
}

constexpr const char* JPEG_SIZE_ERROR = "jpeg encode: The Image's dimensions are either too small or too large";

std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg_samples(
    std::uint32_t width, std::uint32_t height, int components, const std::vector<std::uint8_t>& samples,
    std::uint8_t quality, JpegKind kind, std::span<const AppSegment> segments,
    JDIMENSION (*ready)(void*, JDIMENSION) = nullptr, void* ready_ctx = nullptr) {
  if (!jpeg_size_ok(width, height)) {
    return std::unexpected(std::string(JPEG_SIZE_ERROR));
  }
  const std::size_t stride = std::size_t{width} * static_cast<std::size_t>(components);
  if (samples.size() < stride * height) {
    return std::unexpected(std::string("jpeg encode: pixel buffer shorter than width*height"));
  }
  if (striped(width, height) && ready == nullptr) {
    const StripSpec spec{width, height, components, quality, kind == JpegKind::Photo, segments};
    return encode_striped(spec, [&](std::size_t y0, std::size_t y1, std::vector<std::uint8_t>&, JSAMPROW* out) {
      for (std::size_t y = y0; y < y1; ++y) {
        // libjpeg only reads the rows; its row type is not const.
        out[y - y0] = const_cast<JSAMPLE*>(samples.data() + y * stride);
      }
    });
  }
  std::vector<JSAMPROW> rows(height);
  for (std::size_t y = 0; y < height; ++y) {
    // libjpeg only reads the rows; its row type is not const.
    rows[y] = const_cast<JSAMPLE*>(samples.data() + y * stride);
  }
  JpegJob job;
  job.width = width;
  job.height = height;
  job.components = components;
  job.rows = rows.data();
  job.quality = quality;
  job.photo = kind == JpegKind::Photo;
  job.segments = segments.data();
  job.segment_count = segments.size();
  job.ready = ready;
  job.ready_ctx = ready_ctx;
  JpegError err{};
  const bool ok = run_jpeg(job, err);
  std::vector<std::uint8_t> bytes;
  if (ok) {
    bytes.assign(job.out, job.out + job.out_size);
  }
  std::free(job.out);  // NOLINT: allocated by libjpeg with malloc
  if (!ok) {
    return std::unexpected(fmt::format("jpeg encode: {}", err.message));
  }
  return bytes;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_rgb8_jpeg(const Rgb8& raster, std::uint8_t quality,
                                                                      JpegKind kind,
                                                                      std::span<const AppSegment> segments) {
  return encode_jpeg_samples(raster.width, raster.height, 3, raster.data, quality, kind, segments);
}

std::expected<std::vector<std::uint8_t>, std::string> encode_gray8_jpeg(const Gray8& raster, std::uint8_t quality,
                                                                       JpegKind kind,
                                                                       std::span<const AppSegment> segments) {
  return encode_jpeg_samples(raster.width, raster.height, 1, raster.data, quality, kind, segments);
}

std::string jpeg_data_url(std::span<const std::uint8_t> jpeg) {
  return "data:image/jpeg;base64," + util::base64::encode(jpeg);
}

std::expected<std::string, std::string> to_jpeg_b64(const Image& img, bool gamma, std::uint8_t quality) {
  APP_TRY(bytes, encode_rgb8_jpeg(to_rgb8(img, gamma), quality, JpegKind::Preview));
  return jpeg_data_url(*bytes);
}

namespace {

// The 8-bit raster of a JPEG made band by band on the data-parallel pool
// while the encoder, on the calling thread, takes the bands in order as they
// are done: the conversion hides behind the encoding. The bytes are those of
// `to_rgb8` followed by the encoder.
class BandFeed {
 public:
  static constexpr std::size_t BAND_ROWS = 32;

  explicit BandFeed(const Image& img)
      : m_img(img), m_bands((img.height + BAND_ROWS - 1) / BAND_ROWS), m_done(m_bands, 0) {
    m_raster.width = static_cast<std::uint32_t>(img.width);
    m_raster.height = static_cast<std::uint32_t>(img.height);
    m_raster.data = film_core::parallel::new_buffer<std::uint8_t>(img.pixels.size() * 3);
  }

  // Converts every band; returns once all are done.
  void convert() {
    const float* in = samples_of(m_img);
    std::uint8_t* out = m_raster.data.data();
    const std::size_t row = m_img.width * 3;
    film_core::parallel::run_chunks(m_bands, [&](std::size_t b) {
      const std::size_t y0 = b * BAND_ROWS;
      const std::size_t y1 = std::min<std::size_t>(m_img.height, y0 + BAND_ROWS);
      quantise(in + y0 * row, out + y0 * row, (y1 - y0) * row, 255.0F);
      {
        std::lock_guard lock(m_mutex);
        m_done[b] = 1;
      }
      m_cv.notify_all();
    });
  }

  static JDIMENSION ready(void* ctx, JDIMENSION next) {
    auto* self = static_cast<BandFeed*>(ctx);
    std::unique_lock lock(self->m_mutex);
    std::size_t band = next / BAND_ROWS;
    self->m_cv.wait(lock, [&] { return self->m_done[band] != 0; });
    while (band + 1 < self->m_bands && self->m_done[band + 1] != 0) {
      ++band;
    }
    return static_cast<JDIMENSION>(std::min<std::size_t>(self->m_img.height, (band + 1) * BAND_ROWS));
  }

  [[nodiscard]] const Rgb8& raster() const noexcept { return m_raster; }

 private:
  const Image& m_img;
  std::size_t m_bands;
  std::vector<std::uint8_t> m_done;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  Rgb8 m_raster;
};

std::expected<std::vector<std::uint8_t>, std::string> encode_image_jpeg(const Image& img, std::uint8_t quality,
                                                                        JpegKind kind) {
  if (!jpeg_size_ok(img.width, img.height)) {
    return std::unexpected(std::string(JPEG_SIZE_ERROR));
  }
  if (img.pixels.size() < img.width * img.height) {
    return std::unexpected(std::string("jpeg encode: pixel buffer shorter than width*height"));
  }
  const auto width = static_cast<std::uint32_t>(img.width);
  const auto height = static_cast<std::uint32_t>(img.height);
  if (striped(width, height)) {
    // Each strip quantises its own rows, which stay in cache for the coder.
    const StripSpec spec{width, height, 3, quality, kind == JpegKind::Photo, {}};
    const float* in = samples_of(img);
    const std::size_t row = img.width * 3;
    return encode_striped(spec, [&](std::size_t y0, std::size_t y1, std::vector<std::uint8_t>& scratch, JSAMPROW* out) {
      scratch.resize((y1 - y0) * row);
      quantise(in + y0 * row, scratch.data(), scratch.size(), 255.0F);
      for (std::size_t y = y0; y < y1; ++y) {
        out[y - y0] = scratch.data() + (y - y0) * row;
      }
    });
  }
  BandFeed feed(img);
  std::thread converter;
  try {
    converter = std::thread([&feed] { feed.convert(); });
  } catch (...) {
    // No thread to spare: convert first, then encode.
    feed.convert();
  }
  auto bytes = encode_jpeg_samples(feed.raster().width, feed.raster().height, 3, feed.raster().data, quality, kind,
                                   {}, converter.joinable() ? &BandFeed::ready : nullptr, &feed);
  if (converter.joinable()) {
    converter.join();
  }
  return bytes;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg_bytes(const Image& img, std::uint8_t quality) {
  return encode_image_jpeg(img, clamp_quality(quality), JpegKind::Preview);
}

std::expected<std::vector<std::uint8_t>, std::string> encode_photo_jpeg(const Image& img, std::uint8_t quality) {
  return encode_image_jpeg(img, clamp_quality(quality), JpegKind::Photo);
}

namespace {

// The photo JPEG at `quality`, or with `max_bytes` the one of the highest
// quality up to it whose size fits; `at(q)` encodes at quality q.
template <class Encode>
std::expected<std::vector<std::uint8_t>, std::string> photo_jpeg_within(std::uint8_t quality,
                                                                        std::optional<std::uint64_t> max_bytes,
                                                                        Encode at) {
  const std::uint8_t q = clamp_quality(quality);
  auto best = at(max_bytes ? std::uint8_t{1} : q);
  if (!best || !max_bytes) {
    return best;
  }
  // The largest quality whose file fits; quality 1 stands when none does.
  int lo = 1;
  int hi = q;
  while (lo <= hi) {
    const int mid = lo + (hi - lo) / 2;
    auto attempt = at(static_cast<std::uint8_t>(mid));
    if (!attempt) {
      return attempt;
    }
    if (attempt->size() > *max_bytes) {
      if (mid == 1) {
        break;
      }
      hi = mid - 1;
    } else {
      best = std::move(attempt);
      if (mid == 100) {
        break;
      }
      lo = mid + 1;
    }
  }
  return best;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_photo_jpeg_within(
    const Image& img, std::uint8_t quality, std::optional<std::uint64_t> max_bytes) {
  return photo_jpeg_within(quality, max_bytes, [&](std::uint8_t q) { return encode_photo_jpeg(img, q); });
}

std::expected<std::vector<std::uint8_t>, std::string> encode_photo_jpeg_within(
    const Rgb8& raster, std::uint8_t quality, std::optional<std::uint64_t> max_bytes) {
  return photo_jpeg_within(quality, max_bytes, [&](std::uint8_t q) {
    return encode_rgb8_jpeg(raster, clamp_quality(q), JpegKind::Photo);
  });
}

namespace {

// The samples of the strips of a picture handed in row by row, in any order
// and on any threads: a strip takes a buffer when its first row comes, and
// gives it back once its last row is in and it is coded, so that only the
// strips under way hold samples, in buffers passed on from strip to strip.
template <class T>
class StripSamples {
 public:
  StripSamples(std::size_t height, std::size_t strip_rows, std::size_t line)
      : m_strips((height + strip_rows - 1) / strip_rows),
        m_samples(strip_rows * line),
        m_left(new std::atomic<std::size_t>[m_strips]),
        m_held(new std::atomic<T*>[m_strips]),
        m_owned(m_strips),
        // Room for every strip's buffer, more than are ever out at once: no
        // buffer is freed before `free_spares`.
        m_spare(std::in_place, m_strips * m_samples * sizeof(T), m_strips) {
    for (std::size_t s = 0; s < m_strips; ++s) {
      m_left[s].store(std::min(height, (s + 1) * strip_rows) - s * strip_rows);
      m_held[s].store(nullptr);
    }
  }
  StripSamples(const StripSamples&) = delete;
  StripSamples& operator=(const StripSamples&) = delete;

  // Strip `s`'s buffer, taken by the first of its rows to come. Its values
  // are unspecified: every sample is written before the strip is read.
  T* of_strip(std::size_t s) {
    T* have = m_held[s].load(std::memory_order_acquire);
    if (have != nullptr) {
      return have;
    }
    std::vector<T> mine = m_spare->take(m_samples);
    if (m_held[s].compare_exchange_strong(have, mine.data(), std::memory_order_acq_rel)) {
      // Stored before this thread's own row of the strip is counted, so
      // that the thread counting the strip's last row finds it.
      m_owned[s] = std::move(mine);
      return m_owned[s].data();
    }
    m_spare->give_back(std::move(mine));
    return have;
  }

  // Counts one row of strip `s` in: whether it was the strip's last.
  bool last_row_in(std::size_t s) { return m_left[s].fetch_sub(1, std::memory_order_acq_rel) == 1; }

  // Strip `s` is coded: its buffer serves the strips still to come.
  void done_with(std::size_t s) {
    m_held[s].store(nullptr, std::memory_order_relaxed);
    m_spare->give_back(std::move(m_owned[s]));
  }

  // Every row is in: the buffers kept for later strips are freed.
  void free_spares() { m_spare.reset(); }

 private:
  std::size_t m_strips;
  std::size_t m_samples;  // a strip's buffer
  // Rows each strip still waits for; the buffer it holds, as a pointer for
  // the threads that find it and as the vector that owns it.
  std::unique_ptr<std::atomic<std::size_t>[]> m_left;
  std::unique_ptr<std::atomic<T*>[]> m_held;
  std::vector<std::vector<T>> m_owned;
  std::optional<film_core::parallel::BufferPool<T>> m_spare;
};

}  // namespace

struct PhotoJpegRows::State {
  StripSpec spec;
  std::size_t line = 0;  // samples a row
  // A picture too small for strips: its whole raster, coded by `finish`.
  Rgb8 whole;
  // The strips' samples, and the coded strips.
  std::optional<StripSamples<std::uint8_t>> samples;
  std::vector<Strip> parts;
  // When streamed: where the pieces go, the coded strips handed on in
  // order, and whether the file is lost (a strip failed, or `put` did).
  StripSink put;
  film_core::parallel::InOrder order;
  std::atomic<bool> failed{false};

  // Strip `k`'s pieces to `put`, as `join_strips` lays them out: the first
  // strip's headers with the picture's height, then its data; every strip's
  // data ending in RST7, the last's in EOI. Its coded bytes are freed after.
  bool put_strip(std::size_t k) {
    Strip& part = parts[k];
    if (!part.ok) {
      return false;
    }
    if (k + 1 < parts.size()) {
      part.out[part.size - 1] = 0xD7;
    }
    bool ok = true;
    if (k == 0) {
      std::vector<std::uint8_t> head(part.out, part.out + part.layout.data);
      head[part.layout.sof + 5] = static_cast<std::uint8_t>(spec.height >> 8);
      head[part.layout.sof + 6] = static_cast<std::uint8_t>(spec.height);
      ok = put(head);
    }
    ok = ok && put(std::span<const std::uint8_t>(part.out + part.layout.data, part.size - part.layout.data));
    std::free(part.out);  // NOLINT: allocated by libjpeg with malloc
    part.out = nullptr;
    return ok;
  }

  // Strip `s` is coded: it and the coded strips after it go to `put`.
  void hand_on(std::size_t s) {
    order.finished(s, [&](std::size_t k) {
      if (failed.load(std::memory_order_relaxed) || !put_strip(k)) {
        failed = true;
      }
    });
  }
};

PhotoJpegRows::PhotoJpegRows(std::unique_ptr<State> state) : m_state(std::move(state)) {}
PhotoJpegRows::PhotoJpegRows(PhotoJpegRows&&) noexcept = default;
PhotoJpegRows& PhotoJpegRows::operator=(PhotoJpegRows&&) noexcept = default;
PhotoJpegRows::~PhotoJpegRows() = default;

std::expected<PhotoJpegRows, std::string> PhotoJpegRows::start(std::size_t width, std::size_t height,
                                                               std::uint8_t quality) {
  if (!jpeg_size_ok(width, height)) {
    return std::unexpected(std::string(JPEG_SIZE_ERROR));
  }
  auto st = std::make_unique<State>();
  st->spec = StripSpec{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), 3,
                       clamp_quality(quality), true, {}};
  st->line = width * 3;
  if (!striped(st->spec.width, st->spec.height)) {
    st->whole.width = st->spec.width;
    st->whole.height = st->spec.height;
    st->whole.data.resize(height * st->line);
    return PhotoJpegRows(std::move(st));
  }
  st->parts = std::vector<Strip>(strip_count(height));
  st->samples.emplace(height, STRIP_ROWS, st->line);
  return PhotoJpegRows(std::move(st));
}

void PhotoJpegRows::stream_to(StripSink put) {
  State& st = *m_state;
  st.put = std::move(put);
  st.order.start(st.put ? st.parts.size() : 0);
}

void PhotoJpegRows::put_row(std::size_t y, const float* row) {
  State& st = *m_state;
  if (st.parts.empty()) {
    quantise(row, st.whole.data.data() + y * st.line, st.line, 255.0F);
    return;
  }
  if (st.put && st.failed.load(std::memory_order_relaxed)) {
    // The file is lost already; the rest of its strips are not worth coding.
    return;
  }
  const std::size_t s = y / STRIP_ROWS;
  std::uint8_t* samples = st.samples->of_strip(s);
  quantise(row, samples + (y - s * STRIP_ROWS) * st.line, st.line, 255.0F);
  if (!st.samples->last_row_in(s)) {
    return;
  }
  // The strip's last row: its samples are complete.
  std::array<JSAMPROW, STRIP_ROWS> rows{};
  for (std::size_t i = 0; i < STRIP_ROWS; ++i) {
    rows[i] = samples + i * st.line;
  }
  code_strip(st.spec, s, rows.data(), st.parts[s]);
  st.samples->done_with(s);
  if (st.put) {
    st.hand_on(s);
  }
}

std::expected<std::vector<std::uint8_t>, std::string> PhotoJpegRows::finish() {
  State& st = *m_state;
  if (st.parts.empty()) {
    return encode_rgb8_jpeg(st.whole, static_cast<std::uint8_t>(st.spec.quality), JpegKind::Photo);
  }
  st.samples->free_spares();
  return join_strips(st.spec, st.parts);
}

std::expected<void, std::string> PhotoJpegRows::finish_streamed() {
  State& st = *m_state;
  if (!st.put) {
    return std::unexpected(std::string("jpeg encode: the file was not streamed"));
  }
  if (st.parts.empty()) {
    // Coded whole: its headers, then its data.
    APP_TRY(bytes, finish());
    const std::span<const std::uint8_t> file(*bytes);
    const auto layout = scan_layout(bytes->data(), bytes->size());
    const std::size_t head = layout ? layout->data : file.size();
    if (!st.put(file.first(head)) || (head < file.size() && !st.put(file.subspan(head)))) {
      return std::unexpected(std::string("jpeg encode: the file was not written whole"));
    }
    return {};
  }
  st.samples->free_spares();
  for (const Strip& part : st.parts) {
    // A strip the coder failed on; strips left uncoded after a failed
    // write have no message.
    if (!part.ok && !part.message.empty()) {
      return std::unexpected(fmt::format("jpeg encode: {}", part.message));
    }
  }
  if (st.failed || st.order.handed_on() != st.parts.size()) {
    return std::unexpected(std::string("jpeg encode: the file was not written whole"));
  }
  return {};
}

std::expected<void, std::string> write_jpeg(const Image& img, const std::filesystem::path& path, std::uint8_t quality,
                                            std::optional<std::uint64_t> max_bytes) {
  APP_TRY(best, encode_photo_jpeg_within(img, quality, max_bytes));
  if (auto w = write_whole_file(path, *best); !w) {
    return std::unexpected("jpeg write: " + w.error());
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> encode_photo_tiff(Rgb16 raster, bool sixteen) {
  film_scanner::types::ScanImage scan;
  scan.width = raster.width;
  scan.height = raster.height;
  scan.channels = 3;
  scan.depth = sixteen ? 16 : 8;
  scan.dpi = 300;
  scan.samples = std::move(raster.data);
  std::vector<std::uint8_t> out;
  if (auto r = film_scanner::tiff_out::encode_photo_tiff(out, scan); !r) {
    return std::unexpected("tiff write: " + r.error().to_string());
  }
  return out;
}

struct PhotoTiffRows::State {
  film_scanner::tiff_out::PhotoStrips strips;
  float scale = 65535.0F;
  std::size_t line = 0;  // samples a row
  // The strips' samples, deflated as each strip is complete.
  std::optional<StripSamples<std::uint16_t>> samples;

  explicit State(film_scanner::tiff_out::PhotoStrips s) : strips(std::move(s)) {}
};

PhotoTiffRows::PhotoTiffRows(std::unique_ptr<State> state) : m_state(std::move(state)) {}
PhotoTiffRows::PhotoTiffRows(PhotoTiffRows&&) noexcept = default;
PhotoTiffRows& PhotoTiffRows::operator=(PhotoTiffRows&&) noexcept = default;
PhotoTiffRows::~PhotoTiffRows() = default;

std::expected<PhotoTiffRows, std::string> PhotoTiffRows::start(std::size_t width, std::size_t height, bool sixteen) {
  film_scanner::types::ScanImage shape;
  shape.width = static_cast<std::uint32_t>(width);
  shape.height = static_cast<std::uint32_t>(height);
  shape.channels = 3;
  shape.depth = sixteen ? 16 : 8;
  shape.dpi = 300;
  auto strips = film_scanner::tiff_out::PhotoStrips::start(shape);
  if (!strips) {
    return std::unexpected("tiff write: " + strips.error().to_string());
  }
  auto st = std::make_unique<State>(std::move(*strips));
  // 8-bit photos keep their 0..255 values in the 16-bit samples.
  st->scale = sixteen ? 65535.0F : 255.0F;
  st->line = width * 3;
  st->samples.emplace(height, st->strips.rows_per_strip(), st->line);
  return PhotoTiffRows(std::move(st));
}

std::size_t PhotoTiffRows::strip_rows() const { return m_state->strips.rows_per_strip(); }

void PhotoTiffRows::stream_to(StripSink put) { m_state->strips.stream_to(std::move(put)); }

void PhotoTiffRows::put_row(std::size_t y, const float* row) {
  State& st = *m_state;
  const std::size_t s = y / st.strips.rows_per_strip();
  std::uint16_t* samples = st.samples->of_strip(s);
  quantise(row, samples + (y - st.strips.first_row(s)) * st.line, st.line, st.scale);
  if (!st.samples->last_row_in(s)) {
    return;
  }
  // The strip's last row: its samples are complete.
  (void)st.strips.encode(s, samples);
  st.samples->done_with(s);
}

std::expected<PhotoTiffFile, std::string> PhotoTiffRows::finish_pieces() {
  State& st = *m_state;
  st.samples->free_spares();
  auto file = st.strips.file();
  if (!file) {
    return std::unexpected("tiff write: " + file.error().to_string());
  }
  return std::move(*file);
}

std::expected<std::vector<std::uint8_t>, std::string> PhotoTiffRows::finish() {
  APP_TRY(file, finish_pieces());
  std::vector<std::uint8_t> out;
  file->join_into(out);
  return out;
}

std::expected<PhotoTiffFile, std::string> encode_photo_tiff_pieces(const Image& img, bool sixteen, StripSink sink) {
  APP_TRY(rows, PhotoTiffRows::start(img.width, img.height, sixteen));
  if (sink) {
    rows->stream_to(std::move(sink));
  }
  const float* in = samples_of(img);
  const std::size_t line = img.width * 3;
  const std::size_t per_strip = rows->strip_rows();
  const std::size_t strips = (img.height + per_strip - 1) / per_strip;
  // A strip's rows on one thread, so that it is deflated while its samples
  // are in cache; each thread takes the next strip as it finishes one, so
  // that the strips are done in file order, all threads together.
  std::atomic<std::size_t> next{0};
  const std::size_t groups = std::min<std::size_t>(strips, 2 * std::max(1U, std::thread::hardware_concurrency()));
  film_core::parallel::run_chunks(groups, [&](std::size_t) {
    for (std::size_t s = next.fetch_add(1, std::memory_order_relaxed); s < strips;
         s = next.fetch_add(1, std::memory_order_relaxed)) {
      const std::size_t end = std::min(img.height, (s + 1) * per_strip);
      for (std::size_t y = s * per_strip; y < end; ++y) {
        rows->put_row(y, in + y * line);
      }
    }
  });
  return rows->finish_pieces();
}

std::expected<PhotoTiffFile, std::string> stream_photo_tiff(util::ByteSink& out, const StreamedTiff& encode,
                                                            std::string_view write_step) {
  // The header's place is kept: where its directory starts is known last.
  constexpr std::array<std::uint8_t, 8> header_room{};
  if (auto h = out.append(header_room); !h) {
    return std::unexpected(fmt::format("{}{}", write_step, h.error()));
  }
  std::optional<std::string> write_failure;
  auto file = encode([&](std::span<const std::uint8_t> strip) {
    if (auto a = out.append(strip); !a) {
      write_failure = std::move(a.error());
      return false;
    }
    return true;
  });
  if (write_failure) {
    return std::unexpected(fmt::format("{}{}", write_step, *write_failure));
  }
  return file;
}

util::Done put_photo_tiff_end(util::ByteSink& out, const PhotoTiffFile& file) {
  APP_TRY_VOID(out.append(file.tail));
  return out.overwrite(0, file.header);
}

std::expected<std::vector<std::uint8_t>, std::string> encode_photo_tiff(const Image& img, bool sixteen) {
  APP_TRY(file, encode_photo_tiff_pieces(img, sixteen));
  std::vector<std::uint8_t> out;
  file->join_into(out);
  return out;
}

std::expected<void, std::string> write_photo_tiff(const Image& img, const std::filesystem::path& path, bool sixteen) {
  APP_TRY(bytes, encode_photo_tiff(img, sixteen));
  if (auto w = write_whole_file(path, *bytes); !w) {
    return std::unexpected("tiff write: " + w.error());
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png_rgb8(const Rgb8& raster) {
  // libpng takes mutable row pointers; it never writes through them.
  std::vector<std::uint8_t> rows = raster.data;
  if (rows.size() < std::size_t{raster.width} * raster.height * 3) {
    rows.resize(std::size_t{raster.width} * raster.height * 3);
  }
  return png_bytes(raster.width, raster.height, 8, rows.data(), true);
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png(const Image& img, std::uint8_t bit_depth) {
  const bool sixteen = bit_depth == 16;
  std::expected<std::vector<std::uint8_t>, std::string> bytes;
  if (sixteen) {
    Rgb16 raster = to_rgb16(img);
    // PNG keeps samples big-endian.
    std::vector<std::uint8_t> be(raster.data.size() * 2);
    film_core::parallel::for_items(raster.data.size(), [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        be[2 * i] = static_cast<std::uint8_t>(raster.data[i] >> 8);
        be[2 * i + 1] = static_cast<std::uint8_t>(raster.data[i]);
      }
    });
    bytes = png_bytes(raster.width, raster.height, 16, be.data());
  } else {
    Rgb8 raster = to_rgb8(img, false);
    bytes = png_bytes(raster.width, raster.height, 8, raster.data.data());
  }
  if (!bytes) {
    return std::unexpected(png_step(bit_depth) + bytes.error());
  }
  return bytes;
}

std::string png_step(std::uint8_t bit_depth) { return bit_depth == 16 ? "png16 write: " : "png8 write: "; }

std::expected<void, std::string> write_png(const Image& img, const std::filesystem::path& path,
                                           std::uint8_t bit_depth) {
  APP_TRY(bytes, encode_png(img, bit_depth));
  if (auto w = write_whole_file(path, *bytes); !w) {
    return std::unexpected(png_step(bit_depth) + w.error());
  }
  return {};
}

}  // namespace app_lib::encode
