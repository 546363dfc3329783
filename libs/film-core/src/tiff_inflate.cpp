/*
 * Turns one strip or tile of a TIFF into native-order samples without going through libtiff's
 * decoder. inflate_plan queries the TIFF handle and the descriptor up front and stores the answers
 * as plain values, so inflate_piece needs no handle and can run on several threads. Each piece is
 * bounds-checked against the file size and read, then either kept as stored or inflated, and
 * finally byte-swapped and un-differenced as the plan says. Refusals come back as an empty plan or
 * false, without a message. ScratchPool lends the buffers, its free list guarded by a mutex.
 */
#include "tiff_inflate.hpp"

#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "fd_io/loops.hpp"

namespace film_core::decode::detail {
namespace {

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// One decompressor per thread, kept for the thread's life (a few KiB).
libdeflate_decompressor* thread_decompressor() {
  // Holds null when the allocation fails, so a caller must test the result.
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> d(libdeflate_alloc_decompressor());
  return d.get();
}

bool read_exact(int fd, std::uint64_t offset, std::uint8_t* p, std::uint64_t n) {
  return fd_io::pread_full(fd, p, static_cast<std::size_t>(n), static_cast<off_t>(offset)) == static_cast<ssize_t>(n);
}

template <class T>
void undo_differencing(T* row, std::size_t count, std::size_t stride) {
  // Must run upwards, since each sample adds the already restored one a pixel earlier; the first
  // `stride` samples are stored as they are. The cast wraps the sum: 8-bit 250 followed by a
  // difference of 10 gives 260 - 256 = 4.
  for (std::size_t i = stride; i < count; ++i) {
    row[i] = static_cast<T>(row[i] + row[i - stride]);
  }
}

}  // namespace

std::optional<InflatePlan> inflate_plan(TIFF* tif, int fd, std::uint16_t bits, std::uint16_t samples) {
  std::uint16_t compression = COMPRESSION_NONE;
  std::uint16_t predictor = PREDICTOR_NONE;
  std::uint16_t fill = FILLORDER_MSB2LSB;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  const bool stored = compression == COMPRESSION_NONE;
  if (!stored && compression != COMPRESSION_ADOBE_DEFLATE && compression != COMPRESSION_DEFLATE) {
    return std::nullopt;
  }
  // The predictor is a codec's tag: asking an uncompressed image for it is
  // an error of the reader, which would stand in for the file's own.
  if (!stored) {
    TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &predictor);
  }
  TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &fill);
  // Zero samples would become a stride of zero, making undo_differencing add each sample to
  // itself.
  if ((predictor != PREDICTOR_NONE && predictor != PREDICTOR_HORIZONTAL) || fill != FILLORDER_MSB2LSB ||
      (bits != 8 && bits != 16) || samples == 0) {
    return std::nullopt;
  }
  struct stat st{};
  // The bounds checks rest on st_size, which is a byte length only for a regular file.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  InflatePlan plan;
  plan.fd = fd;
  plan.file_size = static_cast<std::uint64_t>(st.st_size);
  plan.bits = bits;
  plan.samples = samples;
  plan.swap = bits == 16 && TIFFIsByteSwapped(tif) != 0;
  plan.differencing = predictor == PREDICTOR_HORIZONTAL;
  plan.stored = stored;
  return plan;
}

std::unique_ptr<Scratch> ScratchPool::take() {
  const std::scoped_lock lock(m_mutex);
  // An empty pool makes a new Scratch instead of waiting, so the pool grows to the number held at
  // once.
  if (m_free.empty()) {
    return std::make_unique<Scratch>();
  }
  auto s = std::move(m_free.back());
  m_free.pop_back();
  return s;
}

void ScratchPool::give(std::unique_ptr<Scratch> s) {
  const std::scoped_lock lock(m_mutex);
  m_free.push_back(std::move(s));
}

namespace {

// The samples of an uncompressed piece, byte-swapped as the reader swaps them.
bool read_stored(const InflatePlan& plan, std::uint64_t offset, std::uint64_t raw, std::uint8_t* out,
                 std::uint64_t out_bytes, std::uint64_t row_bytes) {
  // Testing offset first keeps file_size - offset from wrapping below zero. In a 1000-byte file, a
  // piece at 900 may claim at most 100 bytes.
  if (raw < out_bytes || offset > plan.file_size || raw > plan.file_size - offset || row_bytes == 0 ||
      out_bytes % row_bytes != 0) {
    return false;
  }
  if (!read_exact(plan.fd, offset, out, out_bytes)) {
    return false;
  }
  if (plan.swap) {
    auto* v = reinterpret_cast<std::uint16_t*>(out);
    for (std::uint64_t i = 0; i < out_bytes / 2; ++i) {
      v[i] = std::byteswap(v[i]);
    }
  }
  return true;
}

}  // namespace

bool inflate_piece(const InflatePlan& plan, std::uint64_t offset, std::uint64_t raw, std::vector<std::uint8_t>& raw_buf,
                   std::uint8_t* out, std::uint64_t out_bytes, std::uint64_t row_bytes) {
  if (plan.stored) {
    return read_stored(plan, offset, raw, out, out_bytes, row_bytes);
  }
  // A deflate stream is never much longer than what it holds; a piece that
  // claims more is odd, and the reader decides what to make of it.
  if (raw == 0 || raw > out_bytes + out_bytes / 8 + 4096 || offset > plan.file_size || raw > plan.file_size - offset ||
      row_bytes == 0 || out_bytes % row_bytes != 0) {
    // For 65536 bytes of output, the cap on raw is 65536 + 8192 + 4096 = 77824.
    return false;
  }
  libdeflate_decompressor* d = thread_decompressor();
  if (d == nullptr) {
    return false;
  }
  // The buffer only grows, so it may be longer than this piece; later calls pass raw, not its
  // size.
  if (raw_buf.size() < raw) {
    raw_buf.resize(static_cast<std::size_t>(raw));
  }
  if (!read_exact(plan.fd, offset, raw_buf.data(), raw)) {
    return false;
  }
  // No actual-size output: anything but exactly out_bytes is a failure.
  if (libdeflate_zlib_decompress(d, raw_buf.data(), static_cast<std::size_t>(raw), out,
                                 static_cast<std::size_t>(out_bytes), nullptr) != LIBDEFLATE_SUCCESS) {
    return false;
  }
  // Swapping comes before summing because the differences themselves are in file order, and
  // carries must cross bytes in native order.
  if (plan.bits == 16 && (plan.swap || plan.differencing)) {
    const std::size_t count = static_cast<std::size_t>(row_bytes / 2);
    for (std::uint64_t r = 0; r < out_bytes; r += row_bytes) {
      auto* row = reinterpret_cast<std::uint16_t*>(out + r);
      if (plan.swap) {
        for (std::size_t i = 0; i < count; ++i) {
          row[i] = std::byteswap(row[i]);
        }
      }
      if (plan.differencing) {
        undo_differencing(row, count, plan.samples);
      }
    }
  } else if (plan.differencing) {
    // Eight-bit samples have no byte order, and a row's byte count is its sample count. Sums
    // restart at each row.
    for (std::uint64_t r = 0; r < out_bytes; r += row_bytes) {
      undo_differencing(out + r, static_cast<std::size_t>(row_bytes), plan.samples);
    }
  }
  return true;
}

}  // namespace film_core::decode::detail
