#include "tiff_reader.hpp"

#include <fcntl.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "fd_io/loops.hpp"
#include "film_core/parallel.hpp"
#include "film_core/try.hpp"
#include "open_file.hpp"
#include "tiff_inflate.hpp"

namespace film_core::decode::detail {
namespace {

// The first error the reader reports for one file; warnings are dropped.
struct ErrorSink {
  std::string first;
};

int on_error(TIFF* /*tif*/, void* user, const char* /*module*/, const char* fmt, va_list ap) {
  auto* sink = static_cast<ErrorSink*>(user);
  if (sink->first.empty()) {
    std::array<char, 1024> buf{};
    std::vsnprintf(buf.data(), buf.size(), fmt, ap);
    sink->first = buf.data();
  }
  return 1;
}

int on_warning(TIFF* /*tif*/, void* /*user*/, const char* /*module*/, const char* /*fmt*/, va_list /*ap*/) {
  return 1;
}

struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

struct OptionsFree {
  void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

DecodeError reader_error(const ErrorSink& sink, const char* fallback) {
  return DecodeError::tiff(sink.first.empty() ? std::string(fallback) : sink.first);
}

bool read_exact(int fd, std::uint64_t offset, void* p, std::size_t n) {
  return fd_io::pread_full(fd, p, n, static_cast<off_t>(offset)) == static_cast<ssize_t>(n);
}

// Byte size of one value of a TIFF field type; 0 for types the reader skips.
std::uint64_t type_size(std::uint16_t type) {
  switch (type) {
    case 1: case 2: case 6: case 7:
      return 1;
    case 3: case 8:
      return 2;
    case 4: case 9: case 11: case 13:
      return 4;
    case 5: case 10: case 12: case 16: case 17: case 18:
      return 8;
    default:
      return 0;
  }
}

// Walks the entries of the first directory and refuses a tag whose values
// take more than the limit. The reader has already parsed this directory,
// so the header and the entry table are known to be readable.
std::expected<void, DecodeError> check_tag_sizes(int fd, bool big, bool swap) {
  auto u16 = [&](const std::uint8_t* b) {
    const auto v = static_cast<std::uint16_t>(b[0] | (b[1] << 8));
    return swap ? static_cast<std::uint16_t>((v >> 8) | (v << 8)) : v;
  };
  auto un = [&](const std::uint8_t* b, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) {
      const int shift = swap ? 8 * (bytes - 1 - i) : 8 * i;
      v |= static_cast<std::uint64_t>(b[i]) << shift;
    }
    return v;
  };
  std::array<std::uint8_t, 16> head{};
  if (!read_exact(fd, 0, head.data(), big ? 16 : 8)) {
    return std::unexpected(DecodeError::tiff("cannot read the TIFF header"));
  }
  const std::uint64_t ifd = big ? un(head.data() + 8, 8) : un(head.data() + 4, 4);
  std::array<std::uint8_t, 8> cnt{};
  if (!read_exact(fd, ifd, cnt.data(), big ? 8 : 2)) {
    return std::unexpected(DecodeError::tiff("cannot read the first image directory"));
  }
  const std::uint64_t entries = big ? un(cnt.data(), 8) : u16(cnt.data());
  const std::uint64_t entry_size = big ? 20 : 12;
  const std::uint64_t first = ifd + (big ? 8 : 2);
  std::array<std::uint8_t, 20> e{};
  for (std::uint64_t i = 0; i < entries && i < 65536; ++i) {
    if (!read_exact(fd, first + i * entry_size, e.data(), entry_size)) {
      return std::unexpected(DecodeError::tiff("cannot read the first image directory"));
    }
    const std::uint16_t tag = u16(e.data());
    const std::uint16_t type = u16(e.data() + 2);
    const std::uint64_t count = big ? un(e.data() + 4, 8) : un(e.data() + 4, 4);
    const std::uint64_t size = type_size(type);
    if (size != 0 && count > TIFF_MAX_TAG_BYTES / size) {
      return std::unexpected(DecodeError::tiff(
          fmt::format("tag {} holds {} values, more than the limit of {} bytes", tag, count, TIFF_MAX_TAG_BYTES)));
    }
  }
  return {};
}

// The colour type the file declares, or a reader error when the photometric
// interpretation does not map to one.
std::expected<ColorType, DecodeError> colour_type(std::uint16_t photometric, std::uint16_t spp, std::uint16_t bits) {
  auto with = [&](ColorKind k) { return ColorType{k, bits}; };
  switch (photometric) {
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK:
      if (spp == 1) {
        return with(ColorKind::Gray);
      }
      if (spp == 2) {
        return with(ColorKind::GrayA);
      }
      break;
    case PHOTOMETRIC_RGB:
      if (spp == 3) {
        return with(ColorKind::RGB);
      }
      if (spp == 4) {
        return with(ColorKind::RGBA);
      }
      break;
    case PHOTOMETRIC_PALETTE:
      if (spp == 1) {
        return with(ColorKind::Palette);
      }
      break;
    case PHOTOMETRIC_SEPARATED:
      if (spp == 4) {
        return with(ColorKind::CMYK);
      }
      break;
    case PHOTOMETRIC_YCBCR:
      if (spp == 3) {
        return with(ColorKind::YCbCr);
      }
      break;
    default:
      return std::unexpected(
          DecodeError::tiff(fmt::format("photometric interpretation {} is not supported", photometric)));
  }
  return std::unexpected(DecodeError::tiff(
      fmt::format("photometric interpretation {} with {} samples per pixel is not supported", photometric, spp)));
}

// The sizes of the image every layout shares, checked from the header.
struct Geometry {
  std::uint32_t width;
  std::uint32_t height;
  std::uint64_t pixel_bytes;
  std::uint64_t row_bytes;
  std::uint64_t total;
  std::uint64_t max_decoded_bytes;
  std::uint16_t bits;
  bool white_is_zero;
};

// White-is-zero grey is flipped where it was read, so no caller reads it
// inverted.
void to_black_is_zero(const Geometry& g, std::uint8_t* data, std::uint64_t rows) {
  if (g.white_is_zero) {
    const std::uint64_t bytes = rows * g.row_bytes;
    if (g.bits == 8) {
      for (std::uint64_t i = 0; i < bytes; ++i) {
        data[i] = static_cast<std::uint8_t>(0xFF - data[i]);
      }
    } else {
      auto* v = reinterpret_cast<std::uint16_t*>(data);
      for (std::uint64_t i = 0; i < bytes / 2; ++i) {
        v[i] = static_cast<std::uint16_t>(0xFFFF - v[i]);
      }
    }
  }
}

// Every run of rows reaches the sink through here.
void hand_on(const Geometry& g, const TiffRowSink& sink, std::uint8_t* data, std::uint64_t first_row,
             std::uint64_t rows) {
  to_black_is_zero(g, data, rows);
  sink.rows(data, static_cast<std::uint32_t>(first_row), static_cast<std::uint32_t>(rows));
}

// Each compressed strip or tile is refused above the limit before any of
// them is read.
std::expected<void, DecodeError> check_strile_sizes(TIFF* tif, std::uint64_t count, const char* what) {
  for (std::uint64_t s = 0; s < count; ++s) {
    const std::uint64_t raw = TIFFGetStrileByteCount(tif, static_cast<std::uint32_t>(s));
    if (raw > TIFF_MAX_STRIP_BYTES) {
      return std::unexpected(DecodeError::tiff(
          fmt::format("{} {} holds {} bytes, more than the limit of {}", what, s, raw, TIFF_MAX_STRIP_BYTES)));
    }
  }
  return {};
}

// Pieces smaller than this are left to the reader: too little work to share.
// Larger ones too, so that the buffers of all threads together stay small.
constexpr std::uint64_t min_inflate_piece = 8192;
constexpr std::uint64_t max_inflate_piece = std::uint64_t{8} << 20;
// Decoded bytes of consecutive strips one task inflates and hands on.
constexpr std::uint64_t strips_per_task_bytes = std::uint64_t{1} << 20;
// Tiles are inflated a few bands at a time: at least this many bytes and
// this many tiles, so that every thread has work between two bands.
constexpr std::uint64_t tile_chunk_bytes = std::uint64_t{32} << 20;
constexpr std::uint64_t tile_chunk_tiles = 64;

// Runs `one(task, scratch)` for tasks 0..count in parallel with a scratch
// from the pool; false when any of them failed (the others then stop early).
template <class One>
bool all_tasks(ScratchPool& pool, std::uint64_t count, One&& one) {
  std::atomic<bool> ok{true};
  parallel::run_chunks(static_cast<std::size_t>(count), [&](std::size_t i) {
    if (!ok.load(std::memory_order_relaxed)) {
      return;
    }
    auto scratch = pool.take();
    if (!one(i, *scratch)) {
      ok.store(false, std::memory_order_relaxed);
    }
    pool.give(std::move(scratch));
  });
  return ok.load();
}

// Deflate or uncompressed strips read on several threads, each task a run
// of whole strips handed to the sink as soon as it is done (runs arrive out
// of order and at once), or put straight into the sink's whole-image buffer
// when it has one, which spares a bounce buffer and a copy of every sample.
// False, with rows possibly already handed on, when any strip does not
// decode exactly: the reader then decodes the image again and reports what
// it finds.
bool inflate_strips(TIFF* tif, const InflatePlan& plan, const Geometry& g, std::uint64_t rows_per_strip,
                    std::uint64_t strips, const TiffRowSink& sink) {
  const std::uint64_t strip_bytes = rows_per_strip * g.row_bytes;
  const std::uint64_t last_rows = g.height - (strips - 1) * rows_per_strip;
  // The reader's own idea of the strip sizes must be ours.
  if (strips < 2 || strip_bytes < min_inflate_piece || strip_bytes > max_inflate_piece ||
      static_cast<std::uint64_t>(TIFFStripSize64(tif)) != strip_bytes ||
      static_cast<std::uint64_t>(TIFFVStripSize64(tif, static_cast<std::uint32_t>(last_rows))) !=
          last_rows * g.row_bytes) {
    return false;
  }
  struct Where {
    std::uint64_t offset;
    std::uint64_t raw;
  };
  // The reader is not used from several threads: look every strip up first.
  std::vector<Where> where(static_cast<std::size_t>(strips));
  for (std::uint64_t k = 0; k < strips; ++k) {
    const auto index = static_cast<std::uint32_t>(k);
    where[k] = {TIFFGetStrileOffset(tif, index), TIFFGetStrileByteCount(tif, index)};
  }
  const std::uint64_t per_task = std::max<std::uint64_t>(1, strips_per_task_bytes / strip_bytes);
  std::uint8_t* const whole = sink.whole ? sink.whole() : nullptr;
  ScratchPool pool;
  return all_tasks(pool, (strips + per_task - 1) / per_task, [&](std::uint64_t task, Scratch& scratch) {
    const std::uint64_t s = task * per_task;
    const std::uint64_t end = std::min(strips, s + per_task);
    const std::uint64_t first = s * rows_per_strip;
    const std::uint64_t rows = std::min(g.height - first, (end - s) * rows_per_strip);
    std::uint8_t* dst = whole != nullptr ? whole + first * g.row_bytes : nullptr;
    if (dst == nullptr) {
      if (scratch.out.size() < rows * g.row_bytes) {
        scratch.out.resize(static_cast<std::size_t>(rows * g.row_bytes));
      }
      dst = scratch.out.data();
    }
    for (std::uint64_t k = s; k < end; ++k) {
      const std::uint64_t bytes = std::min(rows_per_strip, g.height - k * rows_per_strip) * g.row_bytes;
      if (!inflate_piece(plan, where[k].offset, where[k].raw, scratch.raw, dst + (k - s) * strip_bytes, bytes,
                         g.row_bytes)) {
        return false;
      }
    }
    if (whole != nullptr) {
      to_black_is_zero(g, dst, rows);
    } else {
      hand_on(g, sink, dst, first, rows);
    }
    return true;
  });
}

// Deflate tiles inflated on several threads into a few bands of whole tile
// rows at a time, clipped at the right and bottom edges; the task that ends
// a band hands it to the sink. False as for strips.
bool inflate_tiles(const InflatePlan& plan, TIFF* tif, const Geometry& g, std::uint64_t tile_w, std::uint64_t tile_h,
                   std::uint64_t across, std::uint64_t down, const TiffRowSink& sink) {
  const std::uint64_t tile_row_bytes = tile_w * g.pixel_bytes;
  const std::uint64_t tile_bytes = tile_row_bytes * tile_h;
  if (across * down < 2 || tile_bytes < min_inflate_piece || tile_bytes > max_inflate_piece) {
    return false;
  }
  const std::uint64_t band_bytes = tile_h * g.row_bytes;
  const std::uint64_t bands_per_chunk =
      std::max({std::uint64_t{1}, tile_chunk_bytes / band_bytes, (tile_chunk_tiles + across - 1) / across});
  const auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(
      static_cast<std::size_t>(std::min(g.total, bands_per_chunk * band_bytes)));
  struct Where {
    std::uint64_t offset;
    std::uint64_t raw;
  };
  std::vector<Where> where;
  ScratchPool pool;
  std::vector<std::atomic<std::uint64_t>> left(static_cast<std::size_t>(bands_per_chunk));
  for (std::uint64_t ty = 0; ty < down; ty += bands_per_chunk) {
    const std::uint64_t end = std::min(down, ty + bands_per_chunk);
    where.clear();
    for (std::uint64_t k = ty * across; k < end * across; ++k) {
      const auto index = static_cast<std::uint32_t>(k);
      where.push_back({TIFFGetStrileOffset(tif, index), TIFFGetStrileByteCount(tif, index)});
    }
    for (auto& n : left) {
      n.store(across, std::memory_order_relaxed);
    }
    const bool ok = all_tasks(pool, where.size(), [&](std::uint64_t i, Scratch& scratch) {
      if (scratch.out.size() < tile_bytes) {
        scratch.out.resize(static_cast<std::size_t>(tile_bytes));
      }
      if (!inflate_piece(plan, where[i].offset, where[i].raw, scratch.raw, scratch.out.data(), tile_bytes,
                         tile_row_bytes)) {
        return false;
      }
      const std::uint64_t band = i / across;  // in the chunk
      const std::uint64_t y0 = (ty + band) * tile_h;
      const std::uint64_t rows = std::min(tile_h, g.height - y0);
      const std::uint64_t x0 = (i % across) * tile_w;
      const std::uint64_t run = std::min(tile_w, g.width - x0) * g.pixel_bytes;
      std::uint8_t* dst = buf.get() + band * band_bytes;
      for (std::uint64_t r = 0; r < rows; ++r) {
        std::memcpy(dst + r * g.row_bytes + x0 * g.pixel_bytes, scratch.out.data() + r * tile_row_bytes,
                    static_cast<std::size_t>(run));
      }
      if (left[band].fetch_sub(1, std::memory_order_acq_rel) == 1) {
        hand_on(g, sink, dst, y0, rows);
      }
      return true;
    });
    if (!ok) {
      return false;
    }
  }
  return true;
}

std::expected<void, DecodeError> read_strips(TIFF* tif, const Geometry& g, ErrorSink& errors, const TiffHeader& header,
                                             const std::optional<InflatePlan>& plan, const TiffRowSink& sink) {
  std::uint32_t rows_per_strip = g.height;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
  if (rows_per_strip == 0 || rows_per_strip > g.height) {
    rows_per_strip = g.height;
  }
  const std::uint64_t strips = (std::uint64_t{g.height} + rows_per_strip - 1) / rows_per_strip;
  if (TIFFNumberOfStrips(tif) < strips) {
    return std::unexpected(DecodeError::tiff("the image has fewer strips than rows need"));
  }
  if (auto ok = check_strile_sizes(tif, strips, "strip"); !ok) {
    return ok;
  }

  sink.begin(header);
  if (plan) {
    const std::string before = errors.first;
    if (inflate_strips(tif, *plan, g, rows_per_strip, strips, sink)) {
      return {};
    }
    errors.first = before;
  }
  // Strips are read into one reused buffer of a few MiB and handed on in
  // runs of whole strips, so the samples never need a second full-size copy.
  constexpr std::uint64_t chunk_target = std::uint64_t{8} << 20;
  const std::uint64_t strip_bytes = std::uint64_t{rows_per_strip} * g.row_bytes;
  const std::uint64_t strips_per_chunk = std::max<std::uint64_t>(1, chunk_target / strip_bytes);
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min(g.total, strips_per_chunk * strip_bytes)));
  for (std::uint64_t s = 0; s < strips; s += strips_per_chunk) {
    const std::uint64_t end = std::min(strips, s + strips_per_chunk);
    std::uint64_t offset = 0;
    for (std::uint64_t k = s; k < end; ++k) {
      const std::uint64_t rows = std::min<std::uint64_t>(rows_per_strip, g.height - k * rows_per_strip);
      const std::uint64_t want = rows * g.row_bytes;
      const tmsize_t got =
          TIFFReadEncodedStrip(tif, static_cast<std::uint32_t>(k), buf.data() + offset, static_cast<tmsize_t>(want));
      if (got < 0 || static_cast<std::uint64_t>(got) != want) {
        return std::unexpected(reader_error(errors, "the image data is truncated"));
      }
      offset += want;
    }
    hand_on(g, sink, buf.data(), s * rows_per_strip, offset / g.row_bytes);
  }
  return {};
}

// Tiles are decoded one at a time into a tile buffer and copied, clipped at
// the right and bottom edges, into a band of rows one tile high; each full
// band goes to the sink like a run of strips.
std::expected<void, DecodeError> read_tiles(TIFF* tif, const Geometry& g, ErrorSink& errors, const TiffHeader& header,
                                            const std::optional<InflatePlan>& plan, const TiffRowSink& sink) {
  std::uint32_t tile_w = 0;
  std::uint32_t tile_h = 0;
  TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tile_w);
  TIFFGetField(tif, TIFFTAG_TILELENGTH, &tile_h);
  if (tile_w == 0 || tile_h == 0) {
    return std::unexpected(DecodeError::tiff("the image has no tile size"));
  }
  // Both factors are below 2^32, so the pixel count cannot overflow; the
  // byte count is compared by division first.
  const std::uint64_t tile_pixels = std::uint64_t{tile_w} * tile_h;
  if (tile_pixels > g.max_decoded_bytes / g.pixel_bytes) {
    return std::unexpected(DecodeError::tiff(fmt::format(
        "a tile of {}x{} pixels needs more than the limit of {} bytes of samples", tile_w, tile_h,
        g.max_decoded_bytes)));
  }
  const std::uint64_t tile_row_bytes = std::uint64_t{tile_w} * g.pixel_bytes;
  const std::uint64_t tile_bytes = tile_pixels * g.pixel_bytes;
  if (static_cast<std::uint64_t>(TIFFTileRowSize64(tif)) != tile_row_bytes ||
      static_cast<std::uint64_t>(TIFFTileSize64(tif)) != tile_bytes) {
    return std::unexpected(reader_error(errors, "unexpected tile size"));
  }
  const std::uint64_t across = (std::uint64_t{g.width} + tile_w - 1) / tile_w;
  const std::uint64_t down = (std::uint64_t{g.height} + tile_h - 1) / tile_h;
  if (TIFFNumberOfTiles(tif) < across * down) {
    return std::unexpected(DecodeError::tiff("the image has fewer tiles than its size needs"));
  }
  if (auto ok = check_strile_sizes(tif, across * down, "tile"); !ok) {
    return ok;
  }

  sink.begin(header);
  // Uncompressed tiles stay with the reader: scanners write strips.
  if (plan && !plan->stored) {
    const std::string before = errors.first;
    if (inflate_tiles(*plan, tif, g, tile_w, tile_h, across, down, sink)) {
      return {};
    }
    errors.first = before;
  }
  const std::uint64_t band_rows = std::min<std::uint64_t>(tile_h, g.height);
  std::vector<std::uint8_t> band(static_cast<std::size_t>(band_rows * g.row_bytes));
  std::vector<std::uint8_t> tile(static_cast<std::size_t>(tile_bytes));
  for (std::uint64_t ty = 0; ty < down; ++ty) {
    const std::uint64_t y0 = ty * tile_h;
    const std::uint64_t rows = std::min<std::uint64_t>(tile_h, g.height - y0);
    for (std::uint64_t tx = 0; tx < across; ++tx) {
      const std::uint64_t x0 = tx * tile_w;
      const std::uint64_t run = std::min<std::uint64_t>(tile_w, g.width - x0) * g.pixel_bytes;
      const tmsize_t got = TIFFReadEncodedTile(tif, static_cast<std::uint32_t>(ty * across + tx), tile.data(),
                                               static_cast<tmsize_t>(tile_bytes));
      if (got < 0 || static_cast<std::uint64_t>(got) != tile_bytes) {
        return std::unexpected(reader_error(errors, "the image data is truncated"));
      }
      for (std::uint64_t r = 0; r < rows; ++r) {
        std::memcpy(band.data() + r * g.row_bytes + x0 * g.pixel_bytes, tile.data() + r * tile_row_bytes,
                    static_cast<std::size_t>(run));
      }
    }
    hand_on(g, sink, band.data(), y0, rows);
  }
  return {};
}

}  // namespace

std::expected<TiffHeader, DecodeError> read_tiff(const std::filesystem::path& path, std::uint64_t max_decoded_bytes,
                                                AcceptColor accept, const TiffRowSink& sink,
                                                std::uint16_t min_counted_samples) {
  const std::string& name = path.native();
  const auto opened = film_core::file_io::open_regular(name);
  if (!opened) {
    return std::unexpected(DecodeError::io(opened.error()));
  }
  const int fd = *opened;

  ErrorSink sink_errors;
  std::unique_ptr<TIFFOpenOptions, OptionsFree> opts(TIFFOpenOptionsAlloc());
  TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), on_error, &sink_errors);
  TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), on_warning, nullptr);
  // The reader's own allocations (strip buffers, tag arrays) stay below the
  // strip limit; the sample buffer is ours and checked separately.
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts.get(), static_cast<tmsize_t>(TIFF_MAX_STRIP_BYTES + 65536));
  // "m": plain reads instead of a memory map, so a file that shrinks while
  // it is read gives an error rather than a bus fault.
  TiffPtr tif(TIFFFdOpenExt(fd, name.c_str(), "rm", opts.get()));
  if (!tif) {
    ::close(fd);
    return std::unexpected(reader_error(sink_errors, "cannot open the TIFF file"));
  }

  const bool big = (TIFFIsBigTIFF(tif.get()) != 0);
  const bool swap = (TIFFIsByteSwapped(tif.get()) != 0);
  FILM_TRY_VOID(check_tag_sizes(fd, big, swap));

  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t spp = 1;
  std::uint16_t bits = 1;
  std::uint16_t photometric = 0;
  std::uint16_t format = SAMPLEFORMAT_UINT;
  std::uint16_t planar = PLANARCONFIG_CONTIG;
  std::uint16_t compression = COMPRESSION_NONE;
  TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_COMPRESSION, &compression);
  if (TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric) != 1) {
    return std::unexpected(DecodeError::tiff("the image has no photometric interpretation"));
  }

  FILM_TRY(ct, colour_type(photometric, spp, bits));
  if (!accept(*ct)) {
    return std::unexpected(DecodeError::unsupported(*ct));
  }
  if (format == SAMPLEFORMAT_INT) {
    return std::unexpected(DecodeError::unsupported(*ct));
  }
  if (format != SAMPLEFORMAT_UINT) {
    return std::unexpected(DecodeError::tiff(fmt::format("{}-bit samples of format {} are not supported", bits, format)));
  }
  if (width == 0 || height == 0) {
    return std::unexpected(DecodeError::tiff("the image has no pixels"));
  }
  if (planar != PLANARCONFIG_CONTIG && spp > 1) {
    return std::unexpected(DecodeError::tiff("images with one plane per sample are not supported"));
  }
  if (TIFFIsCODECConfigured(compression) == 0) {
    return std::unexpected(DecodeError::tiff(fmt::format("compression scheme {} is not supported", compression)));
  }

  const std::uint64_t bytes_per_sample = bits / 8U;
  const std::uint64_t row_bytes = std::uint64_t{width} * spp * bytes_per_sample;
  const std::uint64_t total = row_bytes * height;
  const std::uint64_t counted =
      std::uint64_t{width} * std::max(spp, min_counted_samples) * bytes_per_sample * height;
  if (counted > max_decoded_bytes) {
    return std::unexpected(DecodeError::tiff(fmt::format(
        "an image of {}x{} pixels needs {} bytes of samples, more than the limit of {}", width, height, counted,
        max_decoded_bytes)));
  }
  if (static_cast<std::uint64_t>(TIFFScanlineSize64(tif.get())) != row_bytes) {
    return std::unexpected(reader_error(sink_errors, "unexpected row size"));
  }

  const bool white_is_zero = photometric == PHOTOMETRIC_MINISWHITE && spp == 1;
  const TiffHeader header{width, height, spp, *ct, white_is_zero};
  const Geometry geo{width, height, spp * bytes_per_sample, row_bytes, total, max_decoded_bytes, bits, white_is_zero};
  // Deflate pieces are inflated, and uncompressed strips read, in parallel
  // where the layout allows; the reader decodes everything else, and again
  // whatever that path refuses.
  const auto plan = inflate_plan(tif.get(), fd, bits, spp);
  FILM_TRY_VOID(TIFFIsTiled(tif.get()) != 0 ? read_tiles(tif.get(), geo, sink_errors, header, plan, sink)
                                             : read_strips(tif.get(), geo, sink_errors, header, plan, sink));
  return header;
}

}  // namespace film_core::decode::detail
