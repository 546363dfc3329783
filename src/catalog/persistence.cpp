#include "catalog/persistence.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <film_core/parallel.hpp>

#include "util/durable.hpp"
#include "util/files.hpp"

namespace app_lib::catalog {

namespace {

// True when the cache file begins with the magic "QXC2" and the infrared
// flag 1. Any failure reads as no infrared plane.
bool cache_has_ir(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  std::array<char, 5> head{};
  const ssize_t got = util::read_full(fd, head.data(), head.size());
  ::close(fd);
  return got == static_cast<ssize_t>(head.size()) && std::memcmp(head.data(), "QXC2", 4) == 0 && head[4] == 1;
}

shell::JsonAnswer stored(catalog::DbResult<void> result) {
  if (!result) {
    return std::unexpected(std::move(result.error().message));
  }
  return shell::NULL_ANSWER;
}

}  // namespace

shell::JsonAnswer load_catalog(const catalog::Catalog& catalog, LibrarySession& session, const shell::PerfLog& perf) {
  const auto start = std::chrono::steady_clock::now();
  session.settle_cache_writes();
  // A library loaded again keeps the session's thumbnails where they are
  // unchanged: the session and the snapshot then share one copy of each.
  const auto held = session.held_thumbnails();
  auto snapshot = catalog.snapshot(util::path_exists, [&held](const std::string& id) -> const util::SharedText* {
    const auto it = held.find(id);
    return it == held.end() ? nullptr : &it->second;
  });
  if (!snapshot) {
    return std::unexpected(std::move(snapshot.error().message));
  }
  // The cache files are looked at before the session is touched, so the
  // session's lock is held only for the refill. A large library spreads the
  // file tests over the data-parallel pool; the paths are asked for first,
  // so the tests do not queue on the session's lock.
  std::vector<catalog::CatalogImage>& images = snapshot->images;
  std::vector<std::string> cache_files;
  cache_files.reserve(images.size());
  for (const catalog::CatalogImage& image : images) {
    cache_files.push_back(session.cache_path(image.id));
  }
  constexpr std::size_t IMAGES_PER_CHUNK = 256;
  auto check = [&](std::size_t chunk) {
    const std::size_t end = std::min(images.size(), (chunk + 1) * IMAGES_PER_CHUNK);
    for (std::size_t i = chunk * IMAGES_PER_CHUNK; i < end; ++i) {
      images[i].developed = util::path_exists(cache_files[i]);
      images[i].has_ir = images[i].developed && cache_has_ir(cache_files[i]);
    }
  };
  film_core::parallel::run_chunks((images.size() + IMAGES_PER_CHUNK - 1) / IMAGES_PER_CHUNK, check);
  // The answer is written first, so that the session can then take the
  // snapshot's texts instead of copies of them.
  const auto written = std::chrono::steady_clock::now();
  std::string answer = catalog::to_json_text(*snapshot);
  const auto writing = std::chrono::steady_clock::now() - written;
  session.replace_images(std::move(images));
  if (perf) {
    // The load itself: the answer's text is not part of it.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start - writing);
    perf(fmt::format("load_catalog {}ms", ms.count()));
  }
  return answer;
}

shell::JsonAnswer save_edits(catalog::Catalog& catalog, const std::string& id, const std::string& params_json) {
  return stored(catalog.save_params(id, params_json));
}

shell::JsonAnswer save_crop(catalog::Catalog& catalog, const std::string& id, const std::string& crop_json) {
  return stored(catalog.save_crop(id, crop_json));
}

shell::JsonAnswer save_dust(catalog::Catalog& catalog, const std::string& id, const std::string& dust_json) {
  return stored(catalog.save_dust(id, dust_json));
}

shell::JsonAnswer save_meta(catalog::Catalog& catalog, const std::string& id, const std::string& meta_json) {
  return stored(catalog.save_meta(id, meta_json));
}

shell::JsonAnswer save_pref(catalog::Catalog& catalog, const std::string& key, const std::string& value) {
  return stored(catalog.save_pref(key, value));
}

shell::JsonAnswer save_app_state(catalog::Catalog& catalog, const std::string& key, const std::string& value) {
  return stored(catalog.save_app_state(key, value));
}

}  // namespace app_lib::catalog
