#include "develop/catalog_service.hpp"

#include <algorithm>

#include <film_core/parallel.hpp>

#include "develop/cache.hpp"
#include "develop/decoding.hpp"
#include "record/json.hpp"
#include "shell/runtime.hpp"
#include "util/try.hpp"

namespace app_lib::develop {

namespace {

// A stored metadata text that does not read as a record becomes the empty
// record.
develop::metadata::Metadata metadata_from_text(const std::string& text) {
  auto m = record::read_text<develop::metadata::Metadata>(text);
  return m ? std::move(*m) : develop::metadata::Metadata{};
}

}  // namespace

std::expected<catalog::ImportedFile, std::string> SessionLibrary::import_compute(const std::string& path) {
  // The scan's samples stay in the decode cache for the develop that follows.
  APP_TRY(computed, shell::runtime::run_blocking(
                        [&] { return develop::import_compute(path, m_session->decode_cache.get()); }));
  return catalog::ImportedFile{std::move(computed->thumbnail), std::move(computed->file_name),
                      std::move(computed->metadata_json), computed->auto_crop};
}

std::string SessionLibrary::insert_imported(const std::string& id, const std::string& path,
                                            const catalog::ImportedFile& file) {
  develop::CachedImage image;
  image.path = path;
  image.file_name = file.file_name;
  image.metadata = metadata_from_text(file.metadata_json);
  image.thumbnail = file.thumbnail;
  develop::ImageEntry entry = m_session->insert_with_id(id, std::move(image));
  if (file.auto_crop) {
    entry.auto_crop = develop::AutoCropRect{file.auto_crop->x, file.auto_crop->y, file.auto_crop->w,
                                            file.auto_crop->h};
  }
  return develop::to_json_text(entry);
}

void SessionLibrary::replace_images(std::vector<catalog::CatalogImage> images) {
  // Build the new table before taking the lock, so the lock covers only the
  // swap; the catalog's texts move into it. Reading the stored metadata is
  // the one real piece of work, spread over the data-parallel pool for a
  // large library.
  std::vector<develop::metadata::Metadata> metadata(images.size());
  constexpr std::size_t IMAGES_PER_CHUNK = 512;
  auto read_chunk = [&](std::size_t chunk) {
    const std::size_t end = std::min(images.size(), (chunk + 1) * IMAGES_PER_CHUNK);
    for (std::size_t i = chunk * IMAGES_PER_CHUNK; i < end; ++i) {
      metadata[i] = metadata_from_text(images[i].metadata.text);
    }
  };
  film_core::parallel::run_chunks((images.size() + IMAGES_PER_CHUNK - 1) / IMAGES_PER_CHUNK, read_chunk);
  develop::ImageMap fresh;
  fresh.reserve(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    catalog::CatalogImage& img = images[i];
    develop::CachedImage c;
    c.path = std::move(img.path);
    c.file_name = std::move(img.file_name);
    c.metadata = std::move(metadata[i]);
    c.thumbnail = std::move(img.thumbnail);
    fresh.insert_or_assign(std::move(img.id), std::move(c));
  }
  m_session->images.lock()->swap(fresh);
  // Calibrations stay for the images the library still has.
  m_session->forget_calibrations();
  // The old entries (and their developed images) are freed here, outside the
  // lock.
}

std::unordered_map<std::string, util::SharedText> SessionLibrary::held_thumbnails() {
  std::unordered_map<std::string, util::SharedText> held;
  auto map = m_session->images.lock();
  held.reserve(map->size());
  for (const auto& [id, image] : *map) {
    held.emplace(id, image.thumbnail);
  }
  return held;
}

std::optional<std::string> SessionLibrary::remove_image(const std::string& id) {
  // A late cache file would outlive the image.
  m_session->cache_writes->cancel(id);
  std::optional<develop::CachedImage> removed;
  {
    auto map = m_session->images.lock();
    const auto it = map->find(id);
    if (it == map->end()) {
      return std::nullopt;
    }
    removed = std::move(it->second);
    map->erase(it);
  }
  m_session->forget_calibration(id);
  return std::move(removed->path);
}

void SessionLibrary::rename_image(const std::string& id, const std::string& path, const std::string& file_name) {
  auto map = m_session->images.lock();
  if (const auto it = map->find(id); it != map->end()) {
    it->second.path = path;
    it->second.file_name = file_name;
  }
}

void SessionLibrary::set_thumbnail(const std::string& id, const std::string& thumbnail) {
  auto map = m_session->images.lock();
  if (const auto it = map->find(id); it != map->end()) {
    it->second.thumbnail = thumbnail;
  }
}

std::string SessionLibrary::cache_path(const std::string& id) {
  const auto p = m_session->cache_path(id);
  return p ? p->string() : std::string();
}

std::uint64_t SessionLibrary::clear_qxcache() {
  // A late cache file would come back after the clear.
  m_session->cache_writes->cancel_all();
  m_session->forget_calibrations(true);
  return develop::cache::clear_qxcache(m_session->cache_dir());
}

void SessionLibrary::settle_cache_writes() { m_session->cache_writes->settle_all(); }

void SessionLibrary::drop_developed() {
  std::vector<develop::Developed> dropped;
  {
    auto map = m_session->images.lock();
    for (auto& [id, image] : *map) {
      if (image.developed) {
        dropped.push_back(std::move(*image.developed));
        image.developed.reset();
      }
    }
  }
}

void SessionLibrary::clear_auto_dust() {
  m_session->dust_probs.lock()->clear();
  m_session->healed.lock()->clear();
}

}  // namespace app_lib::develop
