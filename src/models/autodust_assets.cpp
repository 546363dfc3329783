#include "models/autodust_assets.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

namespace app_lib::models::assets {

namespace {

// Never equal to a digest text: a digest has 64 hexadecimal digits.
constexpr ModelDigests NOT_CHOSEN{"", ""};

bool digest_is(const std::filesystem::path& file, std::string_view expected) {
  if (expected.size() != 64) {
    return false;
  }
  const auto got = file_sha256(file);
  return got && *got == expected;
}

}  // namespace

const ModelDigests& expected_digests() noexcept { return NOT_CHOSEN; }

std::optional<std::string> file_sha256(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) {
    return std::nullopt;
  }
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return std::nullopt;
  }
  std::vector<unsigned char> buf(1 << 20);
  for (;;) {
    const std::size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
    if (n > 0 && EVP_DigestUpdate(ctx.get(), buf.data(), n) != 1) {
      return std::nullopt;
    }
    if (n < buf.size()) {
      if (std::ferror(f.get()) != 0) {
        return std::nullopt;
      }
      break;
    }
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) {
    return std::nullopt;
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(HEX[md[i] >> 4]);
    out.push_back(HEX[md[i] & 0xF]);
  }
  return out;
}

bool installed(const std::filesystem::path& data_dir, const ModelDigests& digests) {
  std::error_code ec;
  if (!std::filesystem::exists(data_dir / "upscaler" / RUNTIME_FILE, ec)) {
    return false;
  }
  const auto dir = data_dir / "autodust";
  // Hash both files every time, even when the first one fails.
  const bool detector = digest_is(dir / DETECTOR_FILE, digests.detector);
  const bool migan = digest_is(dir / MIGAN_FILE, digests.migan);
  return detector && migan;
}

bool installed(const std::filesystem::path& data_dir) { return installed(data_dir, expected_digests()); }

}  // namespace app_lib::models::assets
