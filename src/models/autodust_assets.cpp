#include "models/autodust_assets.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <system_error>
#include <vector>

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

namespace app_lib::models::assets {

namespace {

constexpr ModelDigests BUILT_IN{VANTREL_DETECTOR_SHA256, VANTREL_MIGAN_SHA256, VANTREL_UPSCALER_SHA256,
                                VANTREL_RUNTIME_SHA256};

constexpr Asset RUNTIME{UPSCALER_DIR, RUNTIME_FILE, BUILT_IN.runtime, 37'078'528};
constexpr Asset UPSCALER{UPSCALER_DIR, UPSCALER_FILE, BUILT_IN.upscaler, 4'871'181};
constexpr Asset DETECTOR{AUTODUST_DIR, DETECTOR_FILE, BUILT_IN.detector, 150'747'327};
constexpr Asset MIGAN{AUTODUST_DIR, MIGAN_FILE, BUILT_IN.migan, 28'079'181};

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

std::optional<std::string> file_sha256(const std::filesystem::path& path) {
  // A named pipe or device would block or never end: only regular files.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return std::nullopt;
  }
  const std::unique_ptr<int, void (*)(int*)> close_fd(new int(fd), [](int* f) {
    ::close(*f);
    delete f;
  });
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  Ctx ctx = new_ctx();
  if (!ctx) {
    return std::nullopt;
  }
  std::vector<unsigned char> buf(std::size_t{4} << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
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

bool file_ok(const std::filesystem::path& path, std::string_view expected) {
  const auto got = file_sha256(path);
  return got && *got == expected;
}

bool runtime_present(const std::filesystem::path& data_dir) {
  std::error_code ec;
  (void)std::filesystem::status(path_of(data_dir, RUNTIME), ec);
  return !ec && std::filesystem::exists(path_of(data_dir, RUNTIME), ec);
}

bool installed(const std::filesystem::path& data_dir, const ModelDigests& digests) {
  return runtime_present(data_dir) && file_ok(path_of(data_dir, DETECTOR), digests.detector) &&
         file_ok(path_of(data_dir, MIGAN), digests.migan);
}

bool installed(const std::filesystem::path& data_dir) { return installed(data_dir, expected_digests()); }

}  // namespace app_lib::models::assets
