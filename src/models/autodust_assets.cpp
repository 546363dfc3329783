#include "models/autodust_assets.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/durable.hpp"

// The digests of the distributed model files are set when the build is
// configured (see src/models/CMakeLists.txt); the runtime's is the pinned
// library's.
#ifndef VANTREL_RUNTIME_SHA256
#define VANTREL_RUNTIME_SHA256 ""
#endif
#ifndef VANTREL_UPSCALER_SHA256
#define VANTREL_UPSCALER_SHA256 ""
#endif
#ifndef VANTREL_DETECTOR_SHA256
#define VANTREL_DETECTOR_SHA256 ""
#endif
#ifndef VANTREL_MIGAN_SHA256
#define VANTREL_MIGAN_SHA256 ""
#endif
// The sizes of the same files, 0 where not known.
#ifndef VANTREL_RUNTIME_BYTES
#define VANTREL_RUNTIME_BYTES 0
#endif
#ifndef VANTREL_UPSCALER_BYTES
#define VANTREL_UPSCALER_BYTES 0
#endif
#ifndef VANTREL_DETECTOR_BYTES
#define VANTREL_DETECTOR_BYTES 0
#endif
#ifndef VANTREL_MIGAN_BYTES
#define VANTREL_MIGAN_BYTES 0
#endif

namespace app_lib::models::assets {

namespace {

constexpr ModelDigests BUILT_IN{VANTREL_DETECTOR_SHA256, VANTREL_MIGAN_SHA256, VANTREL_UPSCALER_SHA256,
                                VANTREL_RUNTIME_SHA256,   VANTREL_DETECTOR_BYTES, VANTREL_MIGAN_BYTES,
                                VANTREL_UPSCALER_BYTES,   VANTREL_RUNTIME_BYTES};

constexpr Asset RUNTIME{UPSCALER_DIR, RUNTIME_FILE, BUILT_IN.runtime, 37'078'528, BUILT_IN.runtime_bytes};
constexpr Asset UPSCALER{UPSCALER_DIR, UPSCALER_FILE, BUILT_IN.upscaler, 4'871'181, BUILT_IN.upscaler_bytes};
constexpr Asset DETECTOR{AUTODUST_DIR, DETECTOR_FILE, BUILT_IN.detector, 150'747'327, BUILT_IN.detector_bytes};
constexpr Asset MIGAN{AUTODUST_DIR, MIGAN_FILE, BUILT_IN.migan, 28'079'181, BUILT_IN.migan_bytes};

/// What identifies one state of a file: a digest computed for it holds
/// while all four are the same.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  struct timespec mtime {};
  bool operator==(const FileIdentity& o) const {
    return device == o.device && inode == o.inode && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

FileIdentity identity_of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim}; }

/// The digests computed so far, one per path, for the state the file had.
struct DigestMemo {
  std::mutex mutex;
  std::unordered_map<std::string, std::pair<FileIdentity, std::string>> by_path;
};

DigestMemo& memo() {
  static DigestMemo m;
  return m;
}

std::string hex(const unsigned char* md, unsigned int len) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(std::size_t{len} * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(HEX[md[i] >> 4]);
    out.push_back(HEX[md[i] & 0xF]);
  }
  return out;
}

using Ctx = std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)>;

Ctx new_ctx() {
  Ctx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    ctx.reset();
  }
  return ctx;
}

std::optional<std::string> finish(EVP_MD_CTX* ctx) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, md, &len) != 1) {
    return std::nullopt;
  }
  return hex(md, len);
}

}  // namespace

const ModelDigests& expected_digests() noexcept { return BUILT_IN; }
const Asset& runtime_asset() noexcept { return RUNTIME; }
const Asset& upscaler_asset() noexcept { return UPSCALER; }
const Asset& detector_asset() noexcept { return DETECTOR; }
const Asset& migan_asset() noexcept { return MIGAN; }

std::filesystem::path path_of(const std::filesystem::path& data_dir, const Asset& asset) {
  return data_dir / asset.folder / asset.file;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  Ctx ctx = new_ctx();
  if (!ctx || EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1) {
    return {};
  }
  return finish(ctx.get()).value_or(std::string{});
}

namespace {

/// The digest of the open regular file `fd`, or none when it cannot be read.
std::optional<std::string> fd_sha256(int fd) {
  Ctx ctx = new_ctx();
  if (!ctx) {
    return std::nullopt;
  }
  std::vector<unsigned char> buf(std::size_t{4} << 20);
  for (;;) {
    const ssize_t n = util::read_some(fd, buf.data(), buf.size());
    if (n < 0) {
      return std::nullopt;
    }
    if (n == 0) {
      break;
    }
    if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n)) != 1) {
      return std::nullopt;
    }
  }
  return finish(ctx.get());
}

struct OpenFile {
  int fd = -1;
  struct stat st {};
  OpenFile() = default;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

/// Opens `path` when it is a regular file. A named pipe or device would
/// block or never end.
bool open_regular(const std::filesystem::path& path, OpenFile& f) {
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  return f.fd >= 0 && ::fstat(f.fd, &f.st) == 0 && S_ISREG(f.st.st_mode);
}

}  // namespace

std::optional<std::string> file_sha256(const std::filesystem::path& path) {
  OpenFile f;
  if (!open_regular(path, f)) {
    return std::nullopt;
  }
  return fd_sha256(f.fd);
}

bool file_ok(const std::filesystem::path& path, std::string_view expected, std::uint64_t expected_bytes) {
  // No digest to match: nothing to read.
  if (expected.empty()) {
    return false;
  }
  OpenFile f;
  if (!open_regular(path, f)) {
    return false;
  }
  // A file of another size cannot be the trusted one.
  if (expected_bytes != 0 && static_cast<std::uint64_t>(f.st.st_size) != expected_bytes) {
    return false;
  }
  const FileIdentity before = identity_of(f.st);
  const std::string key = path.string();
  auto& m = memo();
  {
    const std::lock_guard lock(m.mutex);
    if (const auto it = m.by_path.find(key); it != m.by_path.end() && it->second.first == before) {
      return it->second.second == expected;
    }
  }
  const auto digest = fd_sha256(f.fd);
  if (!digest) {
    return false;
  }
  // Remembered only when the file did not change while it was read.
  struct stat after {};
  if (::fstat(f.fd, &after) == 0 && identity_of(after) == before) {
    const std::lock_guard lock(m.mutex);
    m.by_path.insert_or_assign(key, std::pair{before, *digest});
  }
  return *digest == expected;
}

bool asset_ok(const std::filesystem::path& data_dir, const Asset& asset) {
  return file_ok(path_of(data_dir, asset), asset.digest, asset.trusted_bytes);
}

bool runtime_present(const std::filesystem::path& data_dir) {
  std::error_code ec;
  (void)std::filesystem::status(path_of(data_dir, RUNTIME), ec);
  return !ec && std::filesystem::exists(path_of(data_dir, RUNTIME), ec);
}

bool installed(const std::filesystem::path& data_dir, const ModelDigests& digests) {
  return runtime_present(data_dir) && file_ok(path_of(data_dir, DETECTOR), digests.detector, digests.detector_bytes) &&
         file_ok(path_of(data_dir, MIGAN), digests.migan, digests.migan_bytes);
}

bool installed(const std::filesystem::path& data_dir) { return installed(data_dir, expected_digests()); }

}  // namespace app_lib::models::assets
