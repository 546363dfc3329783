/*
 * Stores a base colour and two float images in one compressed file and loads them back, with
 * helpers that measure or delete such files in a folder. Writing streams the base, the working
 * image and the analysis image through zstd into memory, then puts header and frame into a
 * temporary file that is renamed over the target. Reading loads the whole file, checks the magic,
 * decompresses, and decodes the records in the same order with one advancing reader. Both sides
 * must agree on that order and on the record layout, since nothing in the payload labels its
 * parts. Failures come back as text in std::expected.
 */
#include "cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>

#include <fmt/format.h>

#include "os_error.hpp"

namespace app_lib::cache {

static_assert(std::endian::native == std::endian::little, "the cache file stores host floats as little-endian");
// Pixel planes are copied as raw blocks of 12 bytes per pixel in both directions, so padding
// inside the struct would change the file format.
static_assert(sizeof(film_core::image::Rgb) == 12, "an RGB triple is three packed floats");

namespace {

// Four bytes of width, four of height and one marker byte for the infrared plane.
constexpr std::size_t RECORD_HEADER_BYTES = 9;

// Must equal exactly what put_image emits, because write() pledges this sum to zstd. Each pixel
// takes 12 bytes of RGB plus 4 of infrared if present: a 2 x 3 image with infrared needs 9 + 6 *
// 16 = 105 bytes.
std::size_t record_bytes(const Image& img) {
  const std::size_t n = img.width * img.height;
  return RECORD_HEADER_BYTES + n * (img.has_ir() ? 16 : 12);
}

// Feeds one image record to `put(data, size)` as it lies in memory. A plane
// shorter than width x height (a broken image) is padded with zeros so that
// the record always matches its header.
template <class Put>
void put_image(const Image& img, Put&& put) {
  const auto w = static_cast<std::uint32_t>(img.width);
  const auto h = static_cast<std::uint32_t>(img.height);
  const std::uint8_t marker = img.has_ir() ? 1 : 0;
  std::array<std::uint8_t, RECORD_HEADER_BYTES> head{};
  std::memcpy(head.data(), &w, 4);
  std::memcpy(head.data() + 4, &h, 4);
  head[8] = marker;
  put(head.data(), head.size());

  const std::size_t n = img.width * img.height;
  // `have` and `want` count elements, not bytes. With 4 of 6 RGB pixels present, 48 bytes come
  // from the image and 24 are zeros. A plane longer than `want` is cut off, so the size matches
  // the header either way.
  auto put_plane = [&](const void* data, std::size_t have, std::size_t want, std::size_t elem) {
    const std::size_t take = std::min(have, want);
    if (take > 0) {
      put(data, take * elem);
    }
    // One shared block of zeros is fed repeatedly, so even a large gap needs no allocation.
    static constexpr std::array<std::uint8_t, 4096> zeros{};
    for (std::size_t rest = (want - take) * elem; rest > 0;) {
      const std::size_t k = std::min(rest, zeros.size());
      put(zeros.data(), k);
      rest -= k;
    }
  };
  put_plane(img.pixels.data(), img.pixels.size(), n, sizeof(film_core::image::Rgb));
  if (img.ir) {
    put_plane(img.ir->data(), img.ir->size(), n, sizeof(float));
  }
}

// Streaming Zstandard compression into a growing memory buffer.
class Compressor {
 public:
  // The constructor cannot return an error, so a failure is kept in m_error. After that put() does
  // nothing, and finish() reports the message.
  explicit Compressor(std::size_t pledged) : m_ctx(ZSTD_createCCtx()) {
    if (m_ctx == nullptr) {
      m_error = "cannot create the zstd compressor";
      return;
    }
    check(ZSTD_CCtx_setParameter(m_ctx.get(), ZSTD_c_compressionLevel, ZSTD_LEVEL));
    // Adds a checksum of the content to the frame, so damaged data makes decompression fail
    // instead of yielding wrong pixels.
    check(ZSTD_CCtx_setParameter(m_ctx.get(), ZSTD_c_checksumFlag, 1));
    // The pledge is binding: zstd fails if the bytes fed differ from it in number. It also places
    // the content size in the frame header, where decompress() uses it to reserve memory.
    check(ZSTD_CCtx_setPledgedSrcSize(m_ctx.get(), pledged));
    // Only a starting guess of half the input; run() grows the buffer when the data compresses
    // worse.
    m_out.reserve(pledged / 2 + 4096);
  }

  void put(const void* data, std::size_t size) {
    if (!m_error.empty()) {
      return;
    }
    ZSTD_inBuffer in{data, size, 0};
    // One call may take only part of the input, so this repeats until zstd has consumed everything
    // or an error is recorded.
    while (in.pos < in.size && m_error.empty()) {
      run(in, ZSTD_e_continue);
    }
  }

  // Ends the frame; the compressed bytes, or the compressor's message.
  std::expected<std::vector<std::uint8_t>, std::string> finish() {
    ZSTD_inBuffer in{nullptr, 0, 0};
    while (m_error.empty()) {
      // With ZSTD_e_end the result is the number of bytes still to be flushed, so 0 means the
      // frame is finished. run() also returns 0 on an error, which is why m_error is tested after
      // the loop.
      if (run(in, ZSTD_e_end) == 0) {
        break;
      }
    }
    if (!m_error.empty()) {
      return std::unexpected(m_error);
    }
    // Moves the buffer out, so finish() can be called only once for each compressor.
    return std::move(m_out);
  }

 private:
  struct Free {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
  };

  // Keeps the first error only; later ones are usually consequences of it.
  void check(std::size_t r) {
    if (ZSTD_isError(r) && m_error.empty()) {
      m_error = ZSTD_getErrorName(r);
    }
  }

  std::size_t run(ZSTD_inBuffer& in, ZSTD_EndDirective mode) {
    const std::size_t chunk = ZSTD_CStreamOutSize();
    const std::size_t old = m_out.size();
    // Opens a window of one chunk at the end of the buffer for zstd to write into, then shrinks
    // back to the bytes it produced. If 100 bytes are stored and the call yields 30, the size ends
    // at 130.
    m_out.resize(old + chunk);
    ZSTD_outBuffer out{m_out.data() + old, chunk, 0};
    const std::size_t r = ZSTD_compressStream2(m_ctx.get(), &out, &in, mode);
    m_out.resize(old + out.pos);
    check(r);
    return ZSTD_isError(r) ? 0 : r;
  }

  std::unique_ptr<ZSTD_CCtx, Free> m_ctx;
  std::vector<std::uint8_t> m_out;
  std::string m_error;
};

// Call this straight after the failing system call, before anything else can overwrite errno.
std::string errno_text() { return os_error::text(errno); }

// write(2) may accept fewer bytes than asked, so the pointer and size advance by what was taken.
// An interrupted call is repeated, and a result of 0 counts as a failure because retrying it could
// loop forever.
std::expected<void, std::string> write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(errno_text());
    }
    if (n == 0) {
      return std::unexpected(std::string("failed to write whole buffer"));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// A fresh name beside `target` that no other writer of this or another
// process picks: "<name>.<pid>.<counter>.<random>.tmp".
std::filesystem::path temporary_name(const std::filesystem::path& target) {
  // Shared by all threads of the process. Relaxed order is enough, since only the uniqueness of
  // the number matters and no other data depends on it.
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const auto n = counter.fetch_add(1, std::memory_order_relaxed);
  std::filesystem::path tmp = target;
  // Appends to the file name itself, so the temporary file lands in the target's directory and the
  // later rename stays within one file system.
  tmp += fmt::format(".{}.{}.{:016x}.tmp", ::getpid(), n, rng());
  return tmp;
}

// Creates the temporary file exclusively; a name already taken (left over by
// a crash) is skipped for another.
std::expected<std::pair<int, std::filesystem::path>, std::string> create_temporary(
    const std::filesystem::path& target) {
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path tmp = temporary_name(target);
    // O_EXCL makes an existing name fail with EEXIST instead of opening a file that another writer
    // may be using.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      return std::pair{fd, std::move(tmp)};
    }
    // Only a name collision is worth another try. Attempts run from 0 to 16, so after 17 taken
    // names the error is returned like any other.
    if (errno != EEXIST || attempt >= 16) {
      return std::unexpected(errno_text());
    }
  }
}

std::expected<std::vector<std::uint8_t>, std::string> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(errno_text());
  }
  std::vector<std::uint8_t> bytes;
  struct stat st {};
  // The size is just a hint for the reservation. The loop below reads until end of file, so a file
  // that grew or shrank, or a failed fstat, still gives the right bytes.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    bytes.reserve(static_cast<std::size_t>(st.st_size));
  }
  std::array<std::uint8_t, 1 << 16> chunk{};
  for (;;) {
    // Read straight into spare capacity when there is some.
    std::uint8_t* dst = chunk.data();
    std::size_t room = chunk.size();
    // When the reservation fits the file exactly, it is full after the data is read, and the final
    // read that returns 0 goes into `chunk`. The vector then need not grow just to detect the end.
    const std::size_t spare = bytes.capacity() - bytes.size();
    const bool direct = spare > 0;
    const std::size_t old = bytes.size();
    if (direct) {
      bytes.resize(old + spare);
      dst = bytes.data() + old;
      room = spare;
    }
    const ssize_t n = ::read(fd, dst, room);
    if (n < 0 && errno == EINTR) {
      if (direct) {
        bytes.resize(old);
      }
      continue;
    }
    if (n < 0) {
      // The text is taken before close(), which could change errno.
      std::string err = errno_text();
      ::close(fd);
      return std::unexpected(std::move(err));
    }
    if (direct) {
      // Drops the part of the window that read() did not fill; at end of file this restores the
      // old size.
      bytes.resize(old + static_cast<std::size_t>(n));
    } else {
      bytes.insert(bytes.end(), chunk.data(), chunk.data() + n);
    }
    if (n == 0) {
      break;
    }
  }
  ::close(fd);
  return bytes;
}

// The decompressed payload: every frame of `in` in turn.
std::expected<std::vector<std::uint8_t>, std::string> decompress(std::span<const std::uint8_t> in) {
  struct Free {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
  };
  std::unique_ptr<ZSTD_DCtx, Free> ctx(ZSTD_createDCtx());
  if (!ctx) {
    return std::unexpected(std::string("cannot create the zstd decompressor"));
  }
  std::vector<std::uint8_t> out;
  // The frame header's size claim is only a hint, and a capped one: a
  // damaged header must not make us reserve an absurd amount.
  constexpr unsigned long long RESERVE_CAP = 256ULL << 20;
  const unsigned long long claimed = ZSTD_getFrameContentSize(in.data(), in.size());
  if (claimed != ZSTD_CONTENTSIZE_UNKNOWN && claimed != ZSTD_CONTENTSIZE_ERROR) {
    out.reserve(static_cast<std::size_t>(std::min(claimed, RESERVE_CAP)));
  }
  ZSTD_inBuffer src{in.data(), in.size(), 0};
  std::size_t last = 0;  // 0 once a frame is complete and flushed
  for (;;) {
    // Keeps room for at least one full output block in each call. Doubling the capacity limits how
    // often the data is copied when the size is unknown or above the cap.
    if (out.capacity() - out.size() < ZSTD_DStreamOutSize()) {
      out.reserve(std::max(out.capacity() * 2, out.size() + ZSTD_DStreamOutSize()));
    }
    const std::size_t old = out.size();
    const std::size_t room = out.capacity() - old;
    out.resize(old + room);
    ZSTD_outBuffer dst{out.data() + old, room, 0};
    last = ZSTD_decompressStream(ctx.get(), &dst, &src);
    out.resize(old + dst.pos);
    if (ZSTD_isError(last)) {
      return std::unexpected(std::string(ZSTD_getErrorName(last)));
    }
    // A frame just ended with nothing left to read; or all input is taken
    // and the room left over says the decoder holds nothing more.
    if (src.pos == src.size && (last == 0 || dst.pos < room)) {
      break;
    }
  }
  // The input ran out in the middle of a frame, as with a file that was cut short.
  if (last != 0) {
    return std::unexpected(std::string("incomplete frame"));
  }
  return out;
}

// Visits the direct entries of the folder only. A folder that cannot be opened counts as empty, so
// callers get 0 and no error. Temporary files end in ".tmp" and are therefore not visited.
template <class F>
void for_each_qxcache(const std::filesystem::path& folder, F&& f) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) {
    return;
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) {
      break;
    }
    // std::filesystem's extension rule: a leading dot and ".." give none.
    const auto& p = it->path();
    if (p.extension() == ".qxcache") {
      f(p);
    }
  }
}

}  // namespace

// Appends one uncompressed record after whatever `payload` already holds, in the layout that
// decode_image reads.
void encode_image(const Image& img, std::vector<std::uint8_t>& payload) {
  payload.reserve(payload.size() + record_bytes(img));
  put_image(img, [&](const void* data, std::size_t size) {
    const auto* b = static_cast<const std::uint8_t*>(data);
    payload.insert(payload.end(), b, b + size);
  });
}

std::expected<void, std::string> write(const std::filesystem::path& target, const Rgb& base, const Image& working,
                                       const Image& analysis) {
  // A bare file name has no parent, and create_directories would report an error for an empty
  // path.
  if (target.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) {
      return std::unexpected(os_error::text(ec.value()));
    }
  }

  // Compress first: a failure here touches no file.
  const std::size_t payload = sizeof(Rgb) + record_bytes(working) + record_bytes(analysis);
  Compressor z(payload);
  // This order of base, working, analysis is the format: read() relies on it.
  z.put(base.data(), sizeof(Rgb));
  auto put = [&](const void* data, std::size_t size) { z.put(data, size); };
  put_image(working, put);
  put_image(analysis, put);
  auto compressed = z.finish();
  if (!compressed) {
    return std::unexpected(std::move(compressed.error()));
  }

  auto created = create_temporary(target);
  if (!created) {
    return std::unexpected(std::move(created.error()));
  }
  auto [fd, tmp] = std::move(*created);
  // The message is passed as an argument, so errno has been turned into text before close() and
  // unlink() run. `close_fd` is false once close() has been tried, because a second close could
  // hit a descriptor that another thread has just been given.
  auto fail = [&, tmp_path = tmp](std::string err, bool close_fd) -> std::expected<void, std::string> {
    if (close_fd) {
      ::close(fd);
    }
    (void)::unlink(tmp_path.c_str());
    return std::unexpected(std::move(err));
  };

  std::array<std::uint8_t, HEADER_BYTES> head{};
  std::memcpy(head.data(), MAGIC.data(), MAGIC.size());
  // Describes the working image only. read() does not consult it and takes the marker inside each
  // record instead.
  head[4] = working.has_ir() ? 1 : 0;
  if (auto ok = write_all(fd, head.data(), head.size()); !ok) {
    return fail(std::move(ok.error()), true);
  }
  if (auto ok = write_all(fd, compressed->data(), compressed->size()); !ok) {
    return fail(std::move(ok.error()), true);
  }
  // On stable storage before the rename, so a crash leaves the old file or
  // the complete new one, never a renamed half.
  if (::fsync(fd) != 0) {
    return fail(errno_text(), true);
  }
  // Some file systems report a write error only on close, so it is checked while the old target is
  // still in place.
  if (::close(fd) != 0) {
    return fail(errno_text(), false);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return fail(errno_text(), false);
  }
  return {};
}

// Decodes the record at reader.pos and moves the position past it only on success.
std::expected<Image, std::string> decode_image(PayloadReader& reader) {
  // Besides guarding the header reads, this keeps the subtraction in the size check below from
  // wrapping around.
  if (reader.left() < RECORD_HEADER_BYTES) {
    return std::unexpected(std::string("failed to fill whole buffer"));
  }
  const std::uint8_t* head = reader.bytes.data() + reader.pos;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  std::memcpy(&w, head, 4);
  std::memcpy(&h, head + 4, 4);
  // Only the value 1 means infrared; any other marker is read as a plain RGB record.
  const bool has_ir = head[8] == 1;
  const std::uint64_t n = std::uint64_t{w} * std::uint64_t{h};
  const std::uint64_t per_pixel = has_ir ? 16 : 12;
  std::uint64_t need = 0;
  // The product of two 32-bit sizes always fits in 64 bits, but the byte count may not: 2^31 x
  // 2^31 pixels are 2^62, and 16 bytes for each would need 2^66.
  if (__builtin_mul_overflow(n, per_pixel, &need)) {
    return std::unexpected(std::string("cache size overflow"));
  }
  // Check the claimed size against what is there before reserving anything.
  if (need > reader.left() - RECORD_HEADER_BYTES) {
    return std::unexpected(std::string("cache truncated/corrupt"));
  }
  const std::uint8_t* src = head + RECORD_HEADER_BYTES;
  Image img;
  img.width = w;
  img.height = h;
  img.pixels.resize(static_cast<std::size_t>(n));
  // An image without pixels is valid, but its vectors may have null data pointers, which memcpy
  // must not be given.
  if (n > 0) {
    std::memcpy(img.pixels.data(), src, static_cast<std::size_t>(n) * 12);
  }
  if (has_ir) {
    img.ir.emplace(static_cast<std::size_t>(n));
    if (n > 0) {
      // The infrared plane follows the complete RGB plane; the two are not interleaved.
      std::memcpy(img.ir->data(), src + n * 12, static_cast<std::size_t>(n) * 4);
    }
  }
  reader.pos += RECORD_HEADER_BYTES + static_cast<std::size_t>(need);
  return img;
}

std::expected<CacheContents, std::string> read(const std::filesystem::path& path) {
  auto fail = [](std::string_view message) {
    return std::unexpected(fmt::format("cache read: {}", message));
  };
  auto file = read_whole_file(path);
  if (!file) {
    return fail(file.error());
  }
  // The size test comes first so that neither the comparison nor the subspan below can go past the
  // end of a short file.
  if (file->size() < HEADER_BYTES || std::memcmp(file->data(), MAGIC.data(), MAGIC.size()) != 0) {
    return fail("cache empty or stale format");
  }
  auto payload = decompress(std::span(*file).subspan(HEADER_BYTES));
  if (!payload) {
    return fail(payload.error());
  }
  // Frees the compressed bytes before the images are allocated, which lowers the peak memory use.
  // The payload is a separate vector and does not depend on them.
  file->clear();
  file->shrink_to_fit();

  PayloadReader reader{*payload, 0};
  if (reader.left() < sizeof(Rgb)) {
    return fail("failed to fill whole buffer");
  }
  CacheContents contents;
  std::memcpy(contents.base.data(), payload->data(), sizeof(Rgb));
  reader.pos = sizeof(Rgb);
  auto working = decode_image(reader);
  if (!working) {
    return fail(working.error());
  }
  auto analysis = decode_image(reader);
  if (!analysis) {
    return fail(analysis.error());
  }
  contents.working = std::move(*working);
  contents.analysis = std::move(*analysis);
  return contents;
}

std::uint64_t clear_qxcache(const std::filesystem::path& folder) {
  std::uint64_t freed = 0;
  for_each_qxcache(folder, [&](const std::filesystem::path& p) {
    struct stat st {};
    // The size has to be taken before the unlink, and it counts only if the unlink succeeds. lstat
    // measures a symbolic link itself, which is also what unlink removes.
    const std::uint64_t size = ::lstat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (::unlink(p.c_str()) == 0) {
      freed += size;
    }
  });
  return freed;
}

std::uint64_t qxcache_bytes(const std::filesystem::path& folder) {
  std::uint64_t total = 0;
  for_each_qxcache(folder, [&](const std::filesystem::path& p) {
    struct stat st {};
    // An entry that vanishes between listing and lstat is skipped and adds nothing to the total.
    if (::lstat(p.c_str(), &st) == 0) {
      total += static_cast<std::uint64_t>(st.st_size);
    }
  });
  return total;
}

}  // namespace app_lib::cache
