/*
 * Small helpers that name, fingerprint, date and relativise the files of a roll. Text goes through
 * `decode`, which splits UTF-8 into code points that remember their byte offsets; the
 * control-character test, the trimming and the title cleaning work on that list, so a cut falls
 * between characters and not inside one. Nothing is kept between calls, but `free_path` and
 * `sha256_file` depend on what is on disk at that moment.
 */
#include "roll/files.hpp"
#include "util/durable.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "util/os_error.hpp"
#include "util/utf8.hpp"

namespace app_lib::roll {

namespace {

/// Something is at `path`: a file, or a link, even one that names nothing.
bool taken(const fs::path& path) {
  struct stat st{};
  // `stat` follows links and so fails on a dangling one; the second call looks at the link itself.
  return ::stat(path.c_str(), &st) == 0 || ::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

// Tries the plain name, then counts from 2: with "Photo.tif" taken, the next candidate is "Photo
// 2.tif". The name is not reserved, so another process can still take it before the caller creates
// the file.
fs::path free_path(const fs::path& folder, std::string_view stem, std::string_view ext) {
  auto name = [&](std::string_view base) {
    return ext.empty() ? std::string(base) : fmt::format("{}.{}", base, ext);
  };
  fs::path candidate = folder / name(stem);
  for (std::uint64_t n = 2; taken(candidate); ++n) {
    candidate = folder / name(fmt::format("{} {}", stem, n));
  }
  return candidate;
}

namespace {

// `at` and `len` count bytes in the decoded text. A `cp` of 0xFFFD with `len` 1 marks an invalid
// byte, since a real U+FFFD takes three bytes.
struct CodePoint {
  std::uint32_t cp;
  std::size_t at;
  std::size_t len;
};

std::vector<CodePoint> decode(std::string_view s) {
  std::vector<CodePoint> out;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = util::utf8::sequence_length(p + i, s.size() - i);
    std::uint32_t cp = 0xFFFD;
    if (len == 0) {
      // An invalid byte is stepped over singly, otherwise the loop would never advance.
      len = 1;
    } else if (len == 1) {
      cp = p[i];
    } else {
      // Keeps the payload bits of the lead byte. For C3 A9 the mask is 0x1F, leaving 3, and the
      // next byte adds 0x29, which gives 0xE9.
      cp = p[i] & (0xFFU >> (len + 1));
      for (std::size_t k = 1; k < len; ++k) {
        cp = (cp << 6) | (p[i + k] & 0x3FU);
      }
    }
    out.push_back({cp, i, len});
    i += len;
  }
  return out;
}

bool control_character(std::uint32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool unicode_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool has_control_character(std::string_view text) {
  return std::ranges::any_of(decode(text), [](const CodePoint& c) { return control_character(c.cp); });
}

std::string trim_space(std::string_view s) {
  const auto cps = decode(s);
  std::size_t b = 0;
  std::size_t e = cps.size();
  while (b < e && unicode_space(cps[b].cp)) {
    ++b;
  }
  while (e > b && unicode_space(cps[e - 1].cp)) {
    --e;
  }
  if (b == e) {
    return {};
  }
  return std::string(s.substr(cps[b].at, cps[e - 1].at + cps[e - 1].len - cps[b].at));
}

// Replacement comes before trimming, so a tab at the edge becomes '-' and stays, while a plain
// space goes: " ..a/b " ends as "a-b".
std::string safe_name(std::string_view title) {
  std::string mapped;
  for (const auto& c : decode(title)) {
    if (c.cp == '/' || c.cp == ':' || c.cp == '\\' || control_character(c.cp)) {
      mapped += '-';
    } else if (c.len == 1 && c.cp == 0xFFFD) {
      mapped += "\xEF\xBF\xBD";
    } else {
      mapped.append(title.substr(c.at, c.len));
    }
  }
  std::string t = trim_space(mapped);
  const std::size_t dots = t.find_first_not_of('.');
  // Dropping the leading dots can expose a space, hence the second trim.
  t = trim_space(dots == std::string::npos ? std::string_view() : std::string_view(t).substr(dots));
  const auto cps = decode(t);
  // The limit counts code points, not bytes; the cut is where the 121st starts.
  if (cps.size() > 120) {
    t.resize(cps[120].at);
  }
  return t.empty() ? std::string("Photo") : t;
}

// Returns lowercase hex, two digits per digest byte. The file is read in pieces, so memory use
// does not grow with its size.
std::expected<std::string, std::string> sha256_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(util::path_error(path, errno));
  }
  util::File f(fd);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(std::string("sha256: digest unavailable"));
  }
  // A megabyte a read: a scan is hundreds of megabytes, and small reads
  // add tens of thousands of calls to the digest's time.
  std::vector<std::uint8_t> buf(std::size_t{1} << 20);
  for (;;) {
    const ssize_t n = util::read_some(fd, buf.data(), buf.size());
    if (n < 0) {
      return std::unexpected(util::os_error::text(errno));
    }
    if (n == 0) {
      break;
    }
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md.data(), &len);
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    hex += fmt::format("{:02x}", md[i]);
  }
  return hex;
}

// Times before 1970 are clamped to the epoch.
std::string utc_text(std::int64_t seconds) {
  if (seconds < 0) {
    seconds = 0;
  }
  const std::int64_t days = seconds / 86400;
  const std::int64_t sod = seconds % 86400;
  // Days since 1970-01-01 to a proleptic Gregorian date.
  const std::int64_t z = days + 719468;
  // Eras are 400 years of 146097 days, with years starting on 1 March so that the leap day comes
  // last. Day 0 gives era 4, `yoe` 369, `doy` 306, `mp` 10, hence 1 January.
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so the calendar year is one higher: 1969
  // becomes 1970 for day 0.
  if (m <= 2) {
    ++y;
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, m, d, sod / 3600, sod / 60 % 60, sod % 60);
}

std::string utc_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return utc_text(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

// Compares whole components, so "/a/roll" is no prefix of "/a/rolls/x". The test is purely
// textual: links and ".." are not resolved. A path outside `root` comes back whole, and `root`
// itself gives an empty string.
std::string rel(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  // A trailing slash yields an empty last component, which would otherwise break the match.
  auto skip_empty = [](fs::path::iterator& it, const fs::path& whole) {
    while (it != whole.end() && (it->empty() || *it == ".")) {
      ++it;
    }
  };
  for (;;) {
    skip_empty(r, root);
    skip_empty(p, path);
    if (r == root.end()) {
      break;
    }
    if (p == path.end() || *r != *p) {
      return util::path_text(path);
    }
    ++r;
    ++p;
  }
  std::string out;
  for (; p != path.end(); ++p) {
    if (p->empty() || *p == ".") {
      continue;
    }
    if (!out.empty()) {
      out += '/';
    }
    out += util::path_text(*p);
  }
  return out;
}

}  // namespace app_lib::roll
