#include "film_scanner/tiff_out.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <libdeflate.h>

#include "fd_io/loops.hpp"
#include "film_core/parallel.hpp"
#include "film_core/try.hpp"
#include "film_scanner/icc.hpp"

namespace film_scanner::tiff_out {

namespace {

using types::IoError;
using types::IoKind;

__extension__ using u128 = unsigned __int128;

constexpr std::uint64_t STRIP_BYTES = 1'000'000;
constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
constexpr const char* SIZE_LIMITS = "Platform or format size limits exceeded";

constexpr std::uint16_t SHORT = 3;
constexpr std::uint16_t LONG = 4;
constexpr std::uint16_t RATIONAL = 5;
constexpr std::uint16_t UNDEFINED = 7;

ScanError io_err(int err) { return ScanError::io_error(IoError::from_errno(err)); }

// ---- layout ---------------------------------------------------------------

/// Strip geometry of an image whose layout and size have been checked.
struct Plan {
  std::uint64_t row_bytes = 0;
  std::uint64_t rows_per_strip = 0;
  std::uint64_t strips = 0;

  [[nodiscard]] std::uint64_t first_row(std::uint64_t strip) const { return strip * rows_per_strip; }
  [[nodiscard]] std::uint64_t end_row(std::uint64_t strip, std::uint64_t height) const {
    return std::min((strip + 1) * rows_per_strip, height);
  }
};

std::optional<ScanError> check_layout(const ScanImage& img) {
  if ((img.channels != 1 && img.channels != 3) || (img.depth != 8 && img.depth != 16)) {
    return tiff_err(fmt::format("unsupported image layout: {} channels at {} bits", img.channels, img.depth));
  }
  if (img.width == 0 || img.height == 0) {
    return tiff_err(fmt::format("Format error: Invalid dimensions: {}x{}.", img.width, img.height));
  }
  return std::nullopt;
}

Plan plan_of(const ScanImage& img) {
  Plan p;
  p.row_bytes = std::uint64_t{img.width} * img.channels * (img.depth == 16 ? 2 : 1);
  // ceil(1,000,000 / row bytes), at least one row.
  p.rows_per_strip = (p.row_bytes + STRIP_BYTES - 1) / p.row_bytes;
  p.strips = (std::uint64_t{img.height} + p.rows_per_strip - 1) / p.rows_per_strip;
  return p;
}

void put16(std::vector<std::uint8_t>& v, std::uint16_t x) {
  v.push_back(static_cast<std::uint8_t>(x));
  v.push_back(static_cast<std::uint8_t>(x >> 8));
}
void put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  put16(v, static_cast<std::uint16_t>(x));
  put16(v, static_cast<std::uint16_t>(x >> 16));
}

constexpr std::array<std::uint8_t, 8> HEADER = {'I', 'I', 42, 0, 0, 0, 0, 0};

/// The long values and the directory that follow the last strip, which ends
/// at `at`. `ifd` receives the directory's offset.
std::expected<std::vector<std::uint8_t>, ScanError> build_tail(const ScanImage& img, const Plan& plan,
                                                               const std::vector<std::uint64_t>& offsets,
                                                               const std::vector<std::uint64_t>& counts,
                                                               std::uint64_t at, bool photo, std::uint64_t& ifd) {
  struct Entry {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    std::vector<std::uint8_t> value;  // little-endian bytes
  };
  auto shorts = [](std::uint16_t v, std::size_t n) {
    std::vector<std::uint8_t> b;
    for (std::size_t i = 0; i < n; ++i) {
      put16(b, v);
    }
    return b;
  };
  auto longs = [](const std::vector<std::uint64_t>& vs) -> std::optional<std::vector<std::uint8_t>> {
    std::vector<std::uint8_t> b;
    b.reserve(vs.size() * 4);
    for (std::uint64_t v : vs) {
      if (v > U32_MAX) {
        return std::nullopt;
      }
      put32(b, static_cast<std::uint32_t>(v));
    }
    return b;
  };
  auto rational = [](std::uint32_t num) {
    std::vector<std::uint8_t> b;
    put32(b, num);
    put32(b, 1);
    return b;
  };

  auto strip_offsets = longs(offsets);
  auto strip_counts = longs(counts);
  if (!strip_offsets || !strip_counts || offsets.size() > U32_MAX) {
    return std::unexpected(tiff_err(SIZE_LIMITS));
  }
  const std::uint32_t resolution = img.dpi.value_or(1);
  const std::uint32_t n = static_cast<std::uint32_t>(offsets.size());

  // Ascending tag order, as the directory and the long values need it.
  std::vector<Entry> entries;
  entries.push_back({256, LONG, 1, *longs({img.width})});
  entries.push_back({257, LONG, 1, *longs({img.height})});
  entries.push_back({258, SHORT, img.channels, shorts(img.depth, img.channels)});
  entries.push_back({259, SHORT, 1, shorts(photo ? 8 : 1, 1)});
  entries.push_back({262, SHORT, 1, shorts(img.channels == 1 ? 1 : 2, 1)});
  entries.push_back({273, LONG, n, std::move(*strip_offsets)});
  entries.push_back({277, SHORT, 1, shorts(img.channels, 1)});
  entries.push_back({278, LONG, 1, *longs({plan.rows_per_strip})});
  entries.push_back({279, LONG, n, std::move(*strip_counts)});
  entries.push_back({282, RATIONAL, 1, rational(resolution)});
  entries.push_back({283, RATIONAL, 1, rational(resolution)});
  entries.push_back({296, SHORT, 1, shorts(img.dpi ? 2 : 1, 1)});
  if (photo) {
    entries.push_back({317, SHORT, 1, shorts(2, 1)});
  }
  entries.push_back({339, SHORT, img.channels, shorts(1, img.channels)});
  if (photo) {
    const auto profile = icc::photo_profile();
    entries.push_back({34675, UNDEFINED, static_cast<std::uint32_t>(profile.size()),
                       std::vector<std::uint8_t>(profile.begin(), profile.end())});
  }

  // Long values back to back, no alignment; then the directory.
  std::vector<std::uint8_t> tail;
  std::vector<std::uint64_t> value_at(entries.size(), 0);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].value.size() > 4) {
      value_at[i] = at + tail.size();
      tail.insert(tail.end(), entries[i].value.begin(), entries[i].value.end());
    }
  }
  ifd = at + tail.size();
  if (ifd > U32_MAX) {
    return std::unexpected(tiff_err(SIZE_LIMITS));
  }
  put16(tail, static_cast<std::uint16_t>(entries.size()));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    put16(tail, e.tag);
    put16(tail, e.type);
    put32(tail, e.count);
    if (e.value.size() > 4) {
      put32(tail, static_cast<std::uint32_t>(value_at[i]));
    } else {
      std::array<std::uint8_t, 4> inline_value{};
      std::copy(e.value.begin(), e.value.end(), inline_value.begin());
      tail.insert(tail.end(), inline_value.begin(), inline_value.end());
    }
  }
  put32(tail, 0);  // no next directory
  return tail;
}

// ---- differencing -----------------------------------------------------------

/// One row of differenced samples of type T from `in` (whose values are
/// narrowed to T first).
template <class T, class In>
void diff_row(const In* __restrict in, T* __restrict out, std::size_t row, std::size_t channels) {
  const std::size_t first = std::min(row, channels);
  for (std::size_t i = 0; i < first; ++i) {
    out[i] = static_cast<T>(in[i]);
  }
  // Without the first pixel's test inside, the loop runs on vectors.
  for (std::size_t i = first; i < row; ++i) {
    out[i] = static_cast<T>(static_cast<T>(in[i]) - static_cast<T>(in[i - channels]));
  }
}

template <class T>
std::vector<T> predict_all(std::span<const T> samples, std::size_t width, std::size_t channels) {
  std::vector<T> out(samples.begin(), samples.end());
  const std::size_t row = width * channels;
  if (row == 0) {
    return out;
  }
  for (std::size_t r = 0; r + row <= samples.size(); r += row) {
    diff_row<T>(samples.data() + r, out.data() + r, row, channels);
  }
  return out;
}

// ---- the raw writer's file ---------------------------------------------------

/// A write-only file behind an 8 KiB buffer. Errors carry errno.
class BufferedFile {
 public:
  explicit BufferedFile(int fd) : m_fd(fd) {}
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;
  ~BufferedFile() {
    if (m_fd >= 0) {
      ::close(m_fd);
    }
  }

  std::expected<void, int> put(const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
      if (m_used == m_buf.size()) {
        if (auto f = flush(); !f) {
          return f;
        }
      }
      const std::size_t take = std::min(n, m_buf.size() - m_used);
      std::memcpy(m_buf.data() + m_used, data, take);
      m_used += take;
      data += take;
      n -= take;
    }
    return {};
  }

  /// Samples as stored: two bytes low first at depth 16, the low byte at 8.
  std::expected<void, int> put_samples(const std::uint16_t* s, std::size_t n, bool sixteen) {
    while (n > 0) {
      if (m_used + 2 > m_buf.size()) {
        if (auto f = flush(); !f) {
          return f;
        }
      }
      const std::size_t room = (m_buf.size() - m_used) / (sixteen ? 2 : 1);
      const std::size_t take = std::min(n, room);
      std::uint8_t* o = m_buf.data() + m_used;
      for (std::size_t i = 0; i < take; ++i) {
        if (sixteen) {
          *o++ = static_cast<std::uint8_t>(s[i]);
          *o++ = static_cast<std::uint8_t>(s[i] >> 8);
        } else {
          *o++ = static_cast<std::uint8_t>(s[i]);
        }
      }
      m_used += take * (sixteen ? 2 : 1);
      s += take;
      n -= take;
    }
    return {};
  }

  std::expected<void, int> flush() {
    auto w = write_fully(m_buf.data(), m_used, std::nullopt);
    m_used = 0;
    return w;
  }

  /// Overwrites bytes already flushed.
  std::expected<void, int> patch(std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
    return write_fully(data, n, offset);
  }

  std::expected<void, int> close() {
    const int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0) {
      return std::unexpected(errno);
    }
    return {};
  }

 private:
  /// Writes all n bytes, at the file position or (with `at`) at an offset.
  std::expected<void, int> write_fully(const std::uint8_t* data, std::size_t n, std::optional<std::uint64_t> at) {
    const fd_io::Written w =
        at ? fd_io::pwrite_all(m_fd, data, n, static_cast<off_t>(*at)) : fd_io::write_all(m_fd, data, n);
    if (!w) {
      // A write that made no progress has no error number of its own.
      return std::unexpected(w.error == -1 ? EIO : w.error);
    }
    return {};
  }

  int m_fd;
  std::array<std::uint8_t, 8192> m_buf{};
  std::size_t m_used = 0;
};

ScanError write_err(int err) { return tiff_err(IoError::from_errno(err).text); }

std::expected<void, ScanError> write_raw_tiff(BufferedFile& file, const ScanImage& img) {
  if (auto h = file.put(HEADER.data(), HEADER.size()); !h) {
    return std::unexpected(write_err(h.error()));
  }
  if (auto bad = check_layout(img)) {
    return std::unexpected(std::move(*bad));
  }
  const Plan plan = plan_of(img);
  const bool sixteen = img.depth == 16;
  const std::size_t row_samples = std::size_t{img.width} * img.channels;
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint64_t> counts;
  std::uint64_t at = HEADER.size();
  for (std::uint64_t s = 0; s < plan.strips; ++s) {
    const std::uint64_t first = plan.first_row(s);
    const std::uint64_t rows = plan.end_row(s, img.height) - first;
    offsets.push_back(at);
    counts.push_back(rows * plan.row_bytes);
    at += rows * plan.row_bytes;
    const std::uint16_t* from = img.samples.data() + first * row_samples;
    if (auto w = file.put_samples(from, rows * row_samples, sixteen); !w) {
      return std::unexpected(write_err(w.error()));
    }
  }
  std::uint64_t ifd = 0;
  FILM_TRY(tail, build_tail(img, plan, offsets, counts, at, false, ifd));
  if (auto w = file.put(tail->data(), tail->size()); !w) {
    return std::unexpected(write_err(w.error()));
  }
  if (auto f = file.flush(); !f) {
    return std::unexpected(write_err(f.error()));
  }
  std::vector<std::uint8_t> offset;
  put32(offset, static_cast<std::uint32_t>(ifd));
  if (auto p = file.patch(4, offset.data(), offset.size()); !p) {
    return std::unexpected(write_err(p.error()));
  }
  return {};
}

/// Makes a folder entry durable: the parent folder of `path`, synced.
int sync_parent(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) {
    parent = ".";
  }
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return errno;
  }
  const int rc = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return rc;
}

ScanError already_exists(const std::filesystem::path& path) {
  return ScanError::io_error(
      IoError{IoKind::AlreadyExists, fmt::format("{} already exists; refusing to overwrite", path.string()), 0});
}

bool exists_following_links(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

ScanError tiff_err(std::string text) { return ScanError::tiff(std::move(text)); }

std::vector<std::uint16_t> predict(std::span<const std::uint16_t> samples, std::size_t width, std::size_t channels) {
  return predict_all(samples, width, channels);
}

std::vector<std::uint8_t> predict(std::span<const std::uint8_t> samples, std::size_t width, std::size_t channels) {
  return predict_all(samples, width, channels);
}

std::expected<void, ScanError> write_to(const ScanImage& image, const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    return std::unexpected(io_err(errno));
  }
  BufferedFile file(fd);
  if (auto w = write_raw_tiff(file, image); !w) {
    return w;
  }
  if (auto f = file.flush(); !f) {
    return std::unexpected(io_err(f.error()));
  }
  if (auto c = file.close(); !c) {
    return std::unexpected(io_err(c.error()));
  }
  // Reopen and force the contents to stable storage.
  const int rfd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (rfd < 0) {
    return std::unexpected(io_err(errno));
  }
  if (::fsync(rfd) != 0) {
    const int err = errno;
    ::close(rfd);
    return std::unexpected(io_err(err));
  }
  ::close(rfd);
  return {};
}

std::expected<void, ScanError> write_tiff16(const ScanImage& image, const std::filesystem::path& path) {
  if (exists_following_links(path)) {
    return std::unexpected(already_exists(path));
  }
  const u128 expected = u128{image.width} * image.height * image.channels;
  if (u128{image.samples.size()} != expected) {
    return std::unexpected(tiff_err(fmt::format("image has {} samples, expected {}", image.samples.size(), expected)));
  }

  std::filesystem::path partial = path;
  partial += ".partial";
  // Left over from an interrupted write of the same target.
  ::unlink(partial.c_str());

  if (auto w = write_to(image, partial); !w) {
    ::unlink(partial.c_str());
    return w;
  }

  // The link makes the complete file appear under its name in one step and
  // never replaces a file that appeared meanwhile.
  if (::link(partial.c_str(), path.c_str()) != 0) {
    const int err = errno;
    if (err == EEXIST) {
      ::unlink(partial.c_str());
      return std::unexpected(already_exists(path));
    }
    // A file system without hard links: a rename that refuses an existing
    // target keeps the same promise.
    if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
      const int rerr = errno;
      ::unlink(partial.c_str());
      if (rerr == EEXIST) {
        return std::unexpected(already_exists(path));
      }
      return std::unexpected(io_err(rerr));
    }
  }
  ::unlink(partial.c_str());
  // The file is complete under its name; making the folder entry durable is
  // the last step and cannot undo anything, so its failure is not reported.
  (void)sync_parent(path);
  return {};
}

// ---- the photo writer's strips ----------------------------------------------

namespace {

/// A compressor and the scratch a strip is differenced into. A few are made
/// (as many as strips are encoded at once) and handed from strip to strip,
/// so that a 24 MP photo does not pay for hundreds of fresh, zeroed
/// megabytes.
struct StripWorker {
  libdeflate_compressor* z = nullptr;
  // Samples a strip, two bytes each; 8-bit strips use its bytes.
  std::unique_ptr<std::uint16_t[]> raw;
  std::vector<std::uint16_t> diff16;
  StripWorker() = default;
  StripWorker(const StripWorker&) = delete;
  StripWorker& operator=(const StripWorker&) = delete;
  ~StripWorker() {
    if (z != nullptr) {
      libdeflate_free_compressor(z);
    }
  }
};

}  // namespace

struct PhotoStrips::State {
  ScanImage shape;  // without samples
  Plan plan;
  std::size_t strip_bytes = 0;
  std::size_t bound = 0;
  // Deflated straight into each strip's own buffer rather than into scratch
  // and a copy; left uninitialised, as only the stream's bytes are read.
  std::vector<std::unique_ptr<std::uint8_t[]>> streams;
  std::vector<std::size_t> stream_sizes;
  std::atomic<bool> failed{false};
  std::mutex idle_lock;
  std::vector<std::unique_ptr<StripWorker>> idle;
  // Streaming: the strips handed on in order, and the buffers of those
  // already handed on, used again for the strips still to come.
  std::function<bool(std::span<const std::uint8_t>)> put;
  film_core::parallel::InOrder order;
  std::mutex spare_lock;
  std::vector<std::unique_ptr<std::uint8_t[]>> spare_streams;  // guarded by spare_lock

  std::unique_ptr<StripWorker> take_worker() {
    {
      const std::lock_guard<std::mutex> hold(idle_lock);
      if (!idle.empty()) {
        std::unique_ptr<StripWorker> w = std::move(idle.back());
        idle.pop_back();
        return w;
      }
    }
    auto w = std::make_unique<StripWorker>();
    w->z = libdeflate_alloc_compressor(1);  // the fastest level
    if (w->z == nullptr) {
      return nullptr;
    }
    w->raw.reset(new std::uint16_t[(strip_bytes + 1) / 2]);
    w->diff16.resize(shape.depth == 16 ? std::size_t{shape.width} * shape.channels : 0);
    return w;
  }
  void give_back(std::unique_ptr<StripWorker> w) {
    const std::lock_guard<std::mutex> hold(idle_lock);
    idle.push_back(std::move(w));
  }

  std::unique_ptr<std::uint8_t[]> stream_buffer() {
    if (put) {
      const std::lock_guard<std::mutex> hold(spare_lock);
      if (!spare_streams.empty()) {
        std::unique_ptr<std::uint8_t[]> b = std::move(spare_streams.back());
        spare_streams.pop_back();
        return b;
      }
    }
    return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[bound]);
  }

  // Strip `s` is deflated: it and the strips after it that are ready go to
  // `put`, and their buffers then serve the strips still to come.
  void hand_on(std::size_t s) {
    order.finished(s, [&](std::size_t k) {
      std::unique_ptr<std::uint8_t[]> stream = std::move(streams[k]);
      if (failed.load(std::memory_order_relaxed) || !put(std::span(stream.get(), stream_sizes[k]))) {
        failed = true;
      }
      const std::lock_guard<std::mutex> hold(spare_lock);
      spare_streams.push_back(std::move(stream));
    });
  }
};

PhotoStrips::PhotoStrips(std::unique_ptr<State> state) : m_state(std::move(state)) {}
PhotoStrips::PhotoStrips(PhotoStrips&&) noexcept = default;
PhotoStrips& PhotoStrips::operator=(PhotoStrips&&) noexcept = default;
PhotoStrips::~PhotoStrips() = default;

std::expected<PhotoStrips, ScanError> PhotoStrips::start(const ScanImage& shape) {
  if (auto bad = check_layout(shape)) {
    return std::unexpected(std::move(*bad));
  }
  auto st = std::make_unique<State>();
  st->shape.width = shape.width;
  st->shape.height = shape.height;
  st->shape.channels = shape.channels;
  st->shape.depth = shape.depth;
  st->shape.dpi = shape.dpi;
  st->plan = plan_of(shape);
  st->strip_bytes = st->plan.rows_per_strip * st->plan.row_bytes;
  st->streams.resize(st->plan.strips);
  st->stream_sizes.assign(st->plan.strips, 0);
  // The bound depends on the level and the input size alone.
  libdeflate_compressor* z = libdeflate_alloc_compressor(1);
  if (z == nullptr) {
    return std::unexpected(tiff_err("Deflate compression failed"));
  }
  st->bound = libdeflate_zlib_compress_bound(z, st->strip_bytes);
  libdeflate_free_compressor(z);
  return PhotoStrips(std::move(st));
}

std::size_t PhotoStrips::strips() const { return m_state->plan.strips; }
std::size_t PhotoStrips::rows_per_strip() const { return m_state->plan.rows_per_strip; }
std::size_t PhotoStrips::first_row(std::size_t s) const { return m_state->plan.first_row(s); }
std::size_t PhotoStrips::end_row(std::size_t s) const { return m_state->plan.end_row(s, m_state->shape.height); }

void PhotoStrips::stream_to(std::function<bool(std::span<const std::uint8_t>)> put) {
  State& st = *m_state;
  st.put = std::move(put);
  st.order.start(st.put ? st.plan.strips : 0);
}

bool PhotoStrips::encode(std::size_t s, const std::uint16_t* rows) {
  State& st = *m_state;
  if (st.put && st.failed.load(std::memory_order_relaxed)) {
    // The file is lost already; the rest of its strips are not worth making.
    return false;
  }
  std::unique_ptr<StripWorker> w = st.take_worker();
  if (w == nullptr) {
    st.failed = true;
    return false;
  }
  const Plan& plan = st.plan;
  const std::size_t channels = st.shape.channels;
  const std::size_t row_samples = std::size_t{st.shape.width} * channels;
  const std::uint64_t count = end_row(s) - first_row(s);
  for (std::uint64_t r = 0; r < count; ++r) {
    const std::uint16_t* in = rows + r * row_samples;
    std::uint8_t* o = reinterpret_cast<std::uint8_t*>(w->raw.get()) + r * plan.row_bytes;
    if (st.shape.depth != 16) {
      diff_row<std::uint8_t>(in, o, row_samples, channels);
    } else if constexpr (std::endian::native == std::endian::little) {
      // The samples' own bytes are already low first.
      diff_row<std::uint16_t>(in, w->raw.get() + r * row_samples, row_samples, channels);
    } else {
      diff_row<std::uint16_t>(in, w->diff16.data(), row_samples, channels);
      for (std::size_t i = 0; i < row_samples; ++i) {
        o[2 * i] = static_cast<std::uint8_t>(w->diff16[i]);
        o[2 * i + 1] = static_cast<std::uint8_t>(w->diff16[i] >> 8);
      }
    }
  }
  // One zlib stream (RFC 1950) a strip.
  st.streams[s] = st.stream_buffer();
  const std::size_t size = libdeflate_zlib_compress(w->z, w->raw.get(), count * plan.row_bytes, st.streams[s].get(),
                                                    st.bound);
  st.give_back(std::move(w));
  if (size == 0) {
    st.failed = true;
    return false;
  }
  st.stream_sizes[s] = size;
  if (st.put) {
    st.hand_on(s);
  }
  return true;
}

std::expected<PhotoFile, ScanError> PhotoStrips::file() {
  State& st = *m_state;
  const bool complete =
      st.put ? st.order.handed_on() == st.plan.strips
             : std::none_of(st.streams.begin(), st.streams.end(), [](const auto& p) { return p == nullptr; });
  if (st.failed || !complete) {
    return std::unexpected(tiff_err("Deflate compression failed"));
  }
  st.idle.clear();
  st.spare_streams.clear();
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint64_t> counts;
  std::uint64_t at = HEADER.size();
  for (const std::size_t stream_size : st.stream_sizes) {
    offsets.push_back(at);
    counts.push_back(stream_size);
    at += stream_size;
  }
  std::uint64_t ifd = 0;
  FILM_TRY(tail, build_tail(st.shape, st.plan, offsets, counts, at, true, ifd));
  PhotoFile f;
  f.header = HEADER;
  for (std::size_t i = 0; i < 4; ++i) {
    f.header[4 + i] = static_cast<std::uint8_t>(ifd >> (8 * i));
  }
  if (!st.put) {
    f.streams = std::move(st.streams);
  }
  f.stream_sizes = std::move(st.stream_sizes);
  f.tail = std::move(*tail);
  f.tail_at = at;
  return f;
}

std::vector<std::span<const std::uint8_t>> PhotoFile::pieces() const {
  std::vector<std::span<const std::uint8_t>> out;
  out.reserve(streams.size() + 2);
  out.emplace_back(header.data(), header.size());
  for (std::size_t s = 0; s < streams.size(); ++s) {
    out.emplace_back(streams[s].get(), stream_sizes[s]);
  }
  out.emplace_back(tail.data(), tail.size());
  return out;
}

void PhotoFile::join_into(std::vector<std::uint8_t>& out) const {
  const std::size_t base = out.size();
  const std::size_t size = base + static_cast<std::size_t>(tail_at) + tail.size();
  // The file's bytes are copied into place in parallel, on pages faulted in
  // by several threads.
  if (out.capacity() < size) {
    std::vector<std::uint8_t> grown;
    // Room beyond the file for the directories a caller appends (an
    // export's EXIF), so that they never move a hundred megabytes; only
    // the pages written are ever touched.
    constexpr std::size_t appended_room = std::size_t{256} << 10;
    grown.reserve(size + appended_room);
    film_core::parallel::prepare_pages(grown.data(), size);
    grown.assign(out.begin(), out.end());
    out = std::move(grown);
  }
  out.resize(size);
  std::memcpy(out.data() + base, header.data(), header.size());
  std::vector<std::size_t> offsets(streams.size());
  std::size_t at = base + header.size();
  for (std::size_t s = 0; s < streams.size(); ++s) {
    offsets[s] = at;
    at += stream_sizes[s];
  }
  film_core::parallel::run_chunks(streams.size(),
                                  [&](std::size_t s) { std::memcpy(out.data() + offsets[s], streams[s].get(), stream_sizes[s]); });
  std::memcpy(out.data() + at, tail.data(), tail.size());
}

std::expected<void, ScanError> encode_photo_tiff(std::vector<std::uint8_t>& out, const ScanImage& image) {
  const u128 expected = u128{image.width} * image.height * image.channels;
  if (image.channels == 0 || u128{image.samples.size()} != expected) {
    return std::unexpected(tiff_err("image size doesn't match its data"));
  }
  auto strips = PhotoStrips::start(image);
  if (!strips) {
    // A refused layout leaves the header it was found after.
    out.insert(out.end(), HEADER.begin(), HEADER.end());
    return std::unexpected(std::move(strips.error()));
  }
  // Each strip differenced and deflated on its own, in parallel, and the
  // streams laid out in strip order. A few groups take the next strip as
  // they finish one: dealt out in a fixed pattern, the groups with one
  // strip more kept the others waiting.
  const std::size_t n = strips->strips();
  const std::size_t groups = std::min<std::size_t>(n, 2 * std::max(1U, std::thread::hardware_concurrency()));
  const std::size_t row_samples = std::size_t{image.width} * image.channels;
  std::atomic<std::size_t> next_strip{0};
  std::atomic<bool> failed{false};
  film_core::parallel::run_chunks(groups, [&](std::size_t) {
    while (!failed.load(std::memory_order_relaxed)) {
      const std::size_t s = next_strip.fetch_add(1, std::memory_order_relaxed);
      if (s >= n) {
        break;
      }
      if (!strips->encode(s, image.samples.data() + strips->first_row(s) * row_samples)) {
        failed = true;
      }
    }
  });
  FILM_TRY(file, strips->file());
  file->join_into(out);
  return {};
}

}  // namespace film_scanner::tiff_out
