#include "develop/cache.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "film_core/parallel.hpp"
#include "util/durable.hpp"
#include "util/os_error.hpp"
#include "util/try.hpp"

namespace app_lib::develop::cache {

static_assert(std::endian::native == std::endian::little, "the cache file stores host floats as little-endian");
static_assert(sizeof(film_core::image::Rgb) == 12, "an RGB triple is three packed floats");

namespace {

constexpr std::size_t RECORD_HEADER_BYTES = 9;
// Compression threads inside the one frame the writer produces.
constexpr int ZSTD_WORKERS = 4;
// Most payload bytes reserved from what frame headers state; a payload that
// states more is read without trusting the statement.
constexpr std::size_t PAYLOAD_CAP = std::size_t{256} << 20;

std::size_t record_bytes(const Image& img) {
  const std::size_t n = img.width * img.height;
  return RECORD_HEADER_BYTES + n * (img.has_ir() ? 16 : 12);
}

// One run of payload bytes as it lies in memory; no data means zeros.
struct Piece {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

// The pieces of one image record. A plane shorter than width x height (a
// broken image) is padded with zeros so that the record always matches its
// header, which `head` holds.
void image_pieces(const Image& img, std::array<std::uint8_t, RECORD_HEADER_BYTES>& head, std::vector<Piece>& out) {
  const auto w = static_cast<std::uint32_t>(img.width);
  const auto h = static_cast<std::uint32_t>(img.height);
  std::memcpy(head.data(), &w, 4);
  std::memcpy(head.data() + 4, &h, 4);
  head[8] = img.has_ir() ? 1 : 0;
  out.push_back({head.data(), head.size()});

  const std::size_t n = img.width * img.height;
  auto plane = [&](const void* data, std::size_t have, std::size_t elem) {
    const std::size_t take = std::min(have, n);
    if (take > 0) {
      out.push_back({static_cast<const std::uint8_t*>(data), take * elem});
    }
    if (take < n) {
      out.push_back({nullptr, (n - take) * elem});
    }
  };
  plane(img.pixels.data(), img.pixels.size(), sizeof(film_core::image::Rgb));
  if (img.ir) {
    plane(img.ir->data(), img.ir->size(), sizeof(float));
  }
}

// Calls `put(data, size)` for the bytes [begin, end) of the payload the
// pieces make up, zeros included.
template <class Put>
void feed(std::span<const Piece> pieces, std::size_t begin, std::size_t end, Put&& put) {
  static constexpr std::array<std::uint8_t, 4096> zeros{};
  std::size_t at = 0;
  for (const Piece& p : pieces) {
    const std::size_t lo = std::max(begin, at);
    const std::size_t hi = std::min(end, at + p.size);
    if (lo < hi) {
      if (p.data != nullptr) {
        put(p.data + (lo - at), hi - lo);
      } else {
        for (std::size_t rest = hi - lo; rest > 0;) {
          const std::size_t k = std::min(rest, zeros.size());
          put(zeros.data(), k);
          rest -= k;
        }
      }
    }
    at += p.size;
    if (at >= end) {
      break;
    }
  }
}

// Streaming Zstandard compression into a growing memory buffer.
class Compressor {
 public:
  explicit Compressor(std::size_t pledged, int workers = 0) : m_ctx(ZSTD_createCCtx()) {
    if (m_ctx == nullptr) {
      m_error = "cannot create the zstd compressor";
      return;
    }
    check(ZSTD_CCtx_setParameter(m_ctx.get(), ZSTD_c_compressionLevel, ZSTD_LEVEL));
    if (workers > 0) {
      // Worker threads still write one frame; a library built without them
      // refuses the setting and compresses on this thread instead.
      (void)ZSTD_CCtx_setParameter(m_ctx.get(), ZSTD_c_nbWorkers, workers);
    }
    check(ZSTD_CCtx_setParameter(m_ctx.get(), ZSTD_c_checksumFlag, 1));
    check(ZSTD_CCtx_setPledgedSrcSize(m_ctx.get(), pledged));
    m_out.reserve(pledged / 2 + 4096);
  }

  void put(const void* data, std::size_t size) {
    if (!m_error.empty()) {
      return;
    }
    ZSTD_inBuffer in{data, size, 0};
    while (in.pos < in.size && m_error.empty()) {
      run(in, ZSTD_e_continue);
    }
  }

  // Ends the frame; the compressed bytes, or the compressor's message.
  std::expected<std::vector<std::uint8_t>, std::string> finish() {
    ZSTD_inBuffer in{nullptr, 0, 0};
    while (m_error.empty()) {
      if (run(in, ZSTD_e_end) == 0) {
        break;
      }
    }
    if (!m_error.empty()) {
      return std::unexpected(m_error);
    }
    return std::move(m_out);
  }

 private:
  struct Free {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
  };

  void check(std::size_t r) {
    if (ZSTD_isError(r) && m_error.empty()) {
      m_error = ZSTD_getErrorName(r);
    }
  }

  std::size_t run(ZSTD_inBuffer& in, ZSTD_EndDirective mode) {
    const std::size_t chunk = ZSTD_CStreamOutSize();
    const std::size_t old = m_out.size();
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

std::string errno_text() { return util::os_error::text(errno); }

// A byte buffer that grows without zero-filling: the reader fills every byte
// it hands out, so clearing fresh memory first would only cost time.
class Bytes {
 public:
  Bytes() = default;
  Bytes(Bytes&& o) noexcept { swap(o); }
  Bytes& operator=(Bytes&& o) noexcept {
    Bytes tmp(std::move(o));
    swap(tmp);
    return *this;
  }
  ~Bytes() { release(); }

  [[nodiscard]] std::uint8_t* data() noexcept { return m_data; }
  [[nodiscard]] std::size_t size() const noexcept { return m_size; }
  [[nodiscard]] std::size_t spare() const noexcept { return m_capacity - m_size; }
  [[nodiscard]] std::uint8_t* end() noexcept { return m_data + m_size; }
  [[nodiscard]] std::span<const std::uint8_t> view() const noexcept { return {m_data, m_size}; }

  void reserve(std::size_t capacity) {
    if (capacity <= m_capacity) {
      return;
    }
    Bytes grown;
    grown.allocate(capacity);
    if (m_size > 0) {
      std::memcpy(grown.m_data, m_data, m_size);
    }
    grown.m_size = m_size;
    swap(grown);
  }
  /// Room for at least `n` more bytes, doubling as it grows.
  void make_room(std::size_t n) {
    if (spare() < n) {
      reserve(std::max(m_capacity * 2, m_size + n));
    }
  }
  void commit(std::size_t n) noexcept { m_size += n; }
  void clear() noexcept {
    release();
    m_data = nullptr;
    m_size = m_capacity = 0;
  }

 private:
  static constexpr std::size_t LARGE = std::size_t{8} << 20;

  void swap(Bytes& o) noexcept {
    std::swap(m_data, o.m_data);
    std::swap(m_size, o.m_size);
    std::swap(m_capacity, o.m_capacity);
    std::swap(m_mapped, o.m_mapped);
  }
  // Large buffers are mapped directly, so their pages go back to the system
  // when they are freed, and prepared for filling (huge pages where the
  // kernel offers them).
  void allocate(std::size_t capacity) {
    if (capacity >= LARGE) {
      void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) {
        throw std::bad_alloc();
      }
      m_data = static_cast<std::uint8_t*>(p);
      m_mapped = true;
    } else {
      m_data = new std::uint8_t[capacity];
      m_mapped = false;
    }
    m_capacity = capacity;
    film_core::parallel::prepare_pages(m_data, capacity);
  }
  void release() noexcept {
    if (m_data == nullptr) {
      return;
    }
    if (m_mapped) {
      (void)::munmap(m_data, m_capacity);
    } else {
      delete[] m_data;
    }
  }

  std::uint8_t* m_data = nullptr;
  std::size_t m_size = 0;
  std::size_t m_capacity = 0;
  bool m_mapped = false;
};

// Reads [offset, offset + size) of `fd` completely; the error number, or -1
// when the file ends early.
int pread_all(int fd, std::uint8_t* dst, std::size_t size, off_t offset) {
  const ssize_t n = util::pread_full(fd, dst, size, offset);
  if (n < 0) {
    return errno;
  }
  return static_cast<std::size_t>(n) == size ? 0 : -1;
}

FileIdentity identity_from(const struct stat& st) noexcept {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::expected<Bytes, std::string> read_whole_file(const std::filesystem::path& path, FileIdentity* opened) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(errno_text());
  }
  Bytes bytes;
  struct stat st {};
  const bool stated = ::fstat(fd, &st) == 0;
  if (opened != nullptr) {
    // An unstated file matches no identity kept for it.
    *opened = stated ? identity_from(st) : FileIdentity{};
  }
  const bool regular = stated && S_ISREG(st.st_mode) && st.st_size > 0;
  // One byte more than the size, so that the end is seen in one pass.
  bytes.reserve(regular ? static_cast<std::size_t>(st.st_size) + 1 : std::size_t{1} << 16);
  if (regular) {
    // The stated size in parallel slices: the copy out of the page cache
    // is the cost. A file that ends early is read again from the start.
    constexpr std::size_t SLICE = std::size_t{4} << 20;
    const auto size = static_cast<std::size_t>(st.st_size);
    const std::size_t slices = (size + SLICE - 1) / SLICE;
    std::vector<int> results(slices, 0);
    film_core::parallel::run_chunks(slices, [&](std::size_t k) {
      const std::size_t at = k * SLICE;
      results[k] = pread_all(fd, bytes.data() + at, std::min(SLICE, size - at), static_cast<off_t>(at));
    });
    const auto failed = std::find_if(results.begin(), results.end(), [](int r) { return r > 0; });
    if (failed != results.end()) {
      ::close(fd);
      return std::unexpected(util::os_error::text(*failed));
    }
    if (std::find(results.begin(), results.end(), -1) == results.end()) {
      bytes.commit(size);
    }
    if (::lseek(fd, static_cast<off_t>(bytes.size()), SEEK_SET) < 0) {
      bytes.clear();
      (void)::lseek(fd, 0, SEEK_SET);
    }
  }
  // The rest (all of it for other files): until the end.
  for (;;) {
    bytes.make_room(1 << 16);
    const ssize_t n = util::read_some(fd, bytes.end(), bytes.spare());
    if (n < 0) {
      std::string err = errno_text();
      ::close(fd);
      return std::unexpected(std::move(err));
    }
    if (n == 0) {
      break;
    }
    bytes.commit(static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

// The decompressed payload: every frame of `in` in turn.
std::expected<Bytes, std::string> decompress(std::span<const std::uint8_t> in) {
  struct Free {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
  };
  std::unique_ptr<ZSTD_DCtx, Free> ctx(ZSTD_createDCtx());
  if (!ctx) {
    return std::unexpected(std::string("cannot create the zstd decompressor"));
  }
  // The output grows with what is actually decoded. Payloads whose frames
  // state believable sizes take `decompress_frames`; what comes here (frames
  // without sizes, sizes past the cap, damaged files) gets no trust in the
  // sizes its headers claim.
  Bytes out;
  ZSTD_inBuffer src{in.data(), in.size(), 0};
  std::size_t last = 0;  // 0 once a frame is complete and flushed
  for (;;) {
    out.make_room(ZSTD_DStreamOutSize());
    const std::size_t room = out.spare();
    ZSTD_outBuffer dst{out.end(), room, 0};
    last = ZSTD_decompressStream(ctx.get(), &dst, &src);
    out.commit(dst.pos);
    if (ZSTD_isError(last)) {
      return std::unexpected(std::string(ZSTD_getErrorName(last)));
    }
    // A frame just ended with nothing left to read; or all input is taken
    // and the room left over says the decoder holds nothing more.
    if (src.pos == src.size && (last == 0 || dst.pos < room)) {
      break;
    }
  }
  if (last != 0) {
    return std::unexpected(std::string("incomplete frame"));
  }
  return out;
}

// The payload as one Zstandard frame at level 3, compressed by a few worker
// threads inside that frame. Returned as a list of compressed pieces written
// one after the other.
std::expected<std::vector<std::vector<std::uint8_t>>, std::string> compress_payload(const Rgb& base,
                                                                                    const Image& working,
                                                                                    const Image& analysis) {
  std::array<std::uint8_t, RECORD_HEADER_BYTES> head_w{};
  std::array<std::uint8_t, RECORD_HEADER_BYTES> head_a{};
  std::vector<Piece> pieces{{reinterpret_cast<const std::uint8_t*>(base.data()), sizeof(Rgb)}};
  image_pieces(working, head_w, pieces);
  image_pieces(analysis, head_a, pieces);
  const std::size_t total = sizeof(Rgb) + record_bytes(working) + record_bytes(analysis);

  Compressor z(total, ZSTD_WORKERS);
  feed(pieces, 0, total, [&](const std::uint8_t* data, std::size_t n) { z.put(data, n); });
  APP_TRY(done, z.finish());
  std::vector<std::vector<std::uint8_t>> out;
  out.push_back(std::move(*done));
  return out;
}

// Where each frame of `in` lies and how much it holds, when every frame
// header states its content size and the total stays below `cap`.
struct FrameSpan {
  std::size_t in_offset = 0;
  std::size_t in_size = 0;
  std::size_t out_offset = 0;
  std::size_t out_size = 0;
};

std::optional<std::vector<FrameSpan>> frame_table(std::span<const std::uint8_t> in, std::size_t cap) {
  std::vector<FrameSpan> table;
  std::size_t pos = 0;
  std::size_t total = 0;
  while (pos < in.size()) {
    const std::size_t csize = ZSTD_findFrameCompressedSize(in.data() + pos, in.size() - pos);
    if (ZSTD_isError(csize)) {
      return std::nullopt;
    }
    const unsigned long long content = ZSTD_getFrameContentSize(in.data() + pos, csize);
    if (content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR || content > cap - total) {
      return std::nullopt;
    }
    table.push_back({pos, csize, total, static_cast<std::size_t>(content)});
    total += static_cast<std::size_t>(content);
    pos += csize;
  }
  if (table.empty()) {
    return std::nullopt;
  }
  return table;
}

// Every frame of a complete table decoded side by side into one buffer; none
// when any frame does not decode to exactly its stated size.
std::optional<Bytes> decompress_frames(std::span<const std::uint8_t> in, const std::vector<FrameSpan>& table) {
  Bytes out;
  const std::size_t total = table.back().out_offset + table.back().out_size;
  out.reserve(total);
  std::vector<char> ok(table.size(), 0);
  film_core::parallel::run_chunks(table.size(), [&](std::size_t f) {
    const FrameSpan& t = table[f];
    struct Free {
      void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
    };
    std::unique_ptr<ZSTD_DCtx, Free> ctx(ZSTD_createDCtx());
    if (!ctx) {
      return;
    }
    const std::size_t r =
        ZSTD_decompressDCtx(ctx.get(), out.data() + t.out_offset, t.out_size, in.data() + t.in_offset, t.in_size);
    ok[f] = !ZSTD_isError(r) && r == t.out_size ? 1 : 0;
  });
  if (std::find(ok.begin(), ok.end(), 0) != ok.end()) {
    return std::nullopt;
  }
  out.commit(total);
  return out;
}

// The payload of a complete frame table decoded straight into the pixel
// storage of the two images, with no payload buffer between. None when the
// records do not fit the stated sizes or the stream does not decode cleanly
// to its end (checksums included); the caller then reads the payload whole,
// which names the fault.
std::optional<CacheContents> decode_in_place(std::span<const std::uint8_t> in, const std::vector<FrameSpan>& table) {
  struct Free {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
  };
  std::unique_ptr<ZSTD_DCtx, Free> ctx(ZSTD_createDCtx());
  if (!ctx) {
    return std::nullopt;
  }
  const std::size_t total = table.back().out_offset + table.back().out_size;
  std::size_t taken = 0;
  ZSTD_inBuffer src{in.data(), in.size(), 0};
  std::size_t last = 1;
  // Fills [dst, dst + size) from the stream; false on a decoder error or an
  // early end.
  auto fill = [&](void* dst, std::size_t size) {
    ZSTD_outBuffer out{dst, size, 0};
    while (out.pos < out.size) {
      const std::size_t before = out.pos;
      last = ZSTD_decompressStream(ctx.get(), &out, &src);
      if (ZSTD_isError(last) || (out.pos == before && src.pos == src.size)) {
        return false;
      }
    }
    taken += size;
    return true;
  };
  // One image record, checked the way `decode_image` checks it.
  auto image = [&](Image& img) {
    std::array<std::uint8_t, RECORD_HEADER_BYTES> head{};
    if (total - taken < head.size() || !fill(head.data(), head.size())) {
      return false;
    }
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    std::memcpy(&w, head.data(), 4);
    std::memcpy(&h, head.data() + 4, 4);
    const bool has_ir = head[8] == 1;
    const std::uint64_t n = std::uint64_t{w} * std::uint64_t{h};
    std::uint64_t need = 0;
    if (__builtin_mul_overflow(n, std::uint64_t{has_ir ? 16U : 12U}, &need) || need > total - taken) {
      return false;
    }
    img.width = w;
    img.height = h;
    img.pixels = film_core::parallel::new_pixels(static_cast<std::size_t>(n));
    if (!fill(img.pixels.data(), static_cast<std::size_t>(n) * 12)) {
      return false;
    }
    if (has_ir) {
      img.ir = film_core::parallel::new_buffer<float>(static_cast<std::size_t>(n));
      if (!fill(img.ir->data(), static_cast<std::size_t>(n) * 4)) {
        return false;
      }
    }
    return true;
  };
  CacheContents c;
  if (total < sizeof(Rgb) || !fill(c.base.data(), sizeof(Rgb)) || !image(c.working) || !image(c.analysis)) {
    return std::nullopt;
  }
  // The rest is not kept, but decoded all the same: a damaged tail or a
  // checksum that does not match fails the file as before.
  std::array<std::uint8_t, 1 << 16> rest{};
  while (taken < total) {
    if (!fill(rest.data(), std::min(rest.size(), total - taken))) {
      return std::nullopt;
    }
  }
  // The frame's end (its checksum) read, and nothing after it: a few calls
  // at most, each of which produces no byte more.
  for (int call = 0; last != 0 && call < 4; ++call) {
    ZSTD_outBuffer out{rest.data(), rest.size(), 0};
    last = ZSTD_decompressStream(ctx.get(), &out, &src);
    if (ZSTD_isError(last) || out.pos != 0) {
      return std::nullopt;
    }
  }
  if (last != 0 || src.pos != src.size) {
    return std::nullopt;
  }
  return c;
}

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

void encode_image(const Image& img, std::vector<std::uint8_t>& payload) {
  std::array<std::uint8_t, RECORD_HEADER_BYTES> head{};
  std::vector<Piece> pieces;
  image_pieces(img, head, pieces);
  const std::size_t size = record_bytes(img);
  payload.reserve(payload.size() + size);
  feed(pieces, 0, size, [&](const std::uint8_t* data, std::size_t n) { payload.insert(payload.end(), data, data + n); });
}

std::expected<void, std::string> write(const std::filesystem::path& target, const Rgb& base, const Image& working,
                                       const Image& analysis) {
  if (target.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) {
      return std::unexpected(util::os_error::text(ec.value()));
    }
  }

  // Compress first: a failure here touches no file.
  APP_TRY(compressed, compress_payload(base, working, analysis));

  std::array<std::uint8_t, HEADER_BYTES> head{};
  std::memcpy(head.data(), MAGIC.data(), MAGIC.size());
  head[4] = working.has_ir() ? 1 : 0;
  std::vector<std::span<const std::uint8_t>> pieces;
  pieces.reserve(compressed->size() + 1);
  pieces.emplace_back(head);
  for (const auto& frame : *compressed) {
    pieces.emplace_back(frame);
  }
  // A synced temporary renamed over the target: a crash leaves the old file
  // or the complete new one, never a renamed half.
  return util::replace_file(target, util::Pieces(pieces));
}

std::expected<Image, std::string> decode_image(PayloadReader& reader) {
  if (reader.left() < RECORD_HEADER_BYTES) {
    return std::unexpected(std::string("failed to fill whole buffer"));
  }
  const std::uint8_t* head = reader.bytes.data() + reader.pos;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  std::memcpy(&w, head, 4);
  std::memcpy(&h, head + 4, 4);
  const bool has_ir = head[8] == 1;
  const std::uint64_t n = std::uint64_t{w} * std::uint64_t{h};
  const std::uint64_t per_pixel = has_ir ? 16 : 12;
  std::uint64_t need = 0;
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
  img.pixels = film_core::parallel::new_pixels(static_cast<std::size_t>(n));
  if (n > 0) {
    std::memcpy(img.pixels.data(), src, static_cast<std::size_t>(n) * 12);
  }
  if (has_ir) {
    img.ir = film_core::parallel::new_buffer<float>(static_cast<std::size_t>(n));
    if (n > 0) {
      std::memcpy(img.ir->data(), src + n * 12, static_cast<std::size_t>(n) * 4);
    }
  }
  reader.pos += RECORD_HEADER_BYTES + static_cast<std::size_t>(need);
  return img;
}

std::optional<FileIdentity> identity_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  return identity_from(st);
}

std::expected<CacheContents, std::string> read(const std::filesystem::path& path, FileIdentity* opened) {
  auto fail = [](std::string_view message) {
    return std::unexpected(fmt::format("cache read: {}", message));
  };
  auto file = read_whole_file(path, opened);
  if (!file) {
    return fail(file.error());
  }
  if (file->size() < HEADER_BYTES || std::memcmp(file->data(), MAGIC.data(), MAGIC.size()) != 0) {
    return fail("cache empty or stale format");
  }
  // Frames with stated sizes decode side by side; anything else, and any
  // frame that does not decode cleanly, goes through the one-stream decoder,
  // whose message then names the fault.
  const auto compressed = file->view().subspan(HEADER_BYTES);
  std::expected<Bytes, std::string> payload = std::unexpected(std::string());
  if (auto table = frame_table(compressed, PAYLOAD_CAP)) {
    // One frame (what the writer makes) decodes on one thread anyway, so
    // straight into the images; several decode side by side.
    if (table->size() == 1) {
      if (auto direct = decode_in_place(compressed, *table)) {
        return std::move(*direct);
      }
    } else if (auto fast = decompress_frames(compressed, *table)) {
      payload = std::move(*fast);
    }
  }
  if (!payload) {
    payload = decompress(compressed);
  }
  if (!payload) {
    return fail(payload.error());
  }
  file->clear();

  PayloadReader reader{payload->view(), 0};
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
    if (::lstat(p.c_str(), &st) == 0) {
      total += static_cast<std::uint64_t>(st.st_size);
    }
  });
  return total;
}

}  // namespace app_lib::develop::cache
