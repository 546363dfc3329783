/*
 * Carries out library operations on the shared session: images are inserted, replaced, renamed or
 * dropped in its map, and cache files are found or cleared through its paths. An import takes two
 * calls, import_compute for the slow work and then insert_imported with its result. Methods that
 * touch the map directly hold its lock, and those that discard whole images or developed data move
 * them out first, so that freeing them does not block other users of the map.
 */
#include "commands/session_library.hpp"

#include "cache.hpp"
#include "commands/decoding.hpp"
#include "json/json.hpp"
#include "runtime.hpp"

namespace app_lib::commands {

namespace {

// A stored metadata text that does not read as a record becomes the empty
// record.
metadata::Metadata metadata_from_text(const std::string& text) {
  auto m = json::read_text<metadata::Metadata>(text);
  return m ? std::move(*m) : metadata::Metadata{};
}

}  // namespace

std::expected<ImportedFile, std::string> SessionLibrary::import_compute(const std::string& path) {
  // The qualified name picks the free function over this method. Capturing the path by reference
  // relies on run_blocking waiting for the lambda to end.
  auto computed = runtime::run_blocking([&path] { return commands::import_compute(path); });
  if (!computed) {
    return std::unexpected(std::move(computed.error()));
  }
  return ImportedFile{std::move(computed->thumbnail), std::move(computed->file_name),
                      std::move(computed->metadata_json), computed->auto_crop};
}

std::string SessionLibrary::insert_imported(const std::string& id, const std::string& path,
                                            const ImportedFile& file) {
  session::CachedImage image;
  image.path = path;
  image.file_name = file.file_name;
  image.metadata = metadata_from_text(file.metadata_json);
  image.thumbnail = file.thumbnail;
  session::ImageEntry entry = m_session->insert_with_id(id, std::move(image));
  // The image has already been moved into the session, so the crop is set only on the entry that
  // becomes the returned JSON.
  if (file.auto_crop) {
    entry.auto_crop = session::AutoCropRect{file.auto_crop->x, file.auto_crop->y, file.auto_crop->w,
                                            file.auto_crop->h};
  }
  return session::to_json_text(entry);
}

void SessionLibrary::replace_images(const std::vector<catalog::CatalogImage>& images) {
  // Read every record before taking the lock, so the lock covers only the swap.
  std::vector<std::pair<std::string, session::CachedImage>> fresh;
  fresh.reserve(images.size());
  for (const auto& img : images) {
    session::CachedImage c;
    c.path = img.path;
    c.file_name = img.file_name;
    c.metadata = metadata_from_text(img.metadata.text);
    c.thumbnail = img.thumbnail;
    fresh.emplace_back(img.id, std::move(c));
  }
  session::ImageMap old;
  {
    auto map = m_session->images.lock();
    old.swap(*map);
    // The map is empty after the swap, so a repeated id can only come from the list itself, and
    // its last record wins: a, b, a leaves two entries, with the second a.
    for (auto& [id, c] : fresh) {
      map->insert_or_assign(std::move(id), std::move(c));
    }
  }
  // The old entries (and their developed images) are freed outside the lock.
}

std::optional<std::string> SessionLibrary::remove_image(const std::string& id) {
  std::optional<session::CachedImage> removed;
  {
    auto map = m_session->images.lock();
    const auto it = map->find(id);
    if (it == map->end()) {
      return std::nullopt;
    }
    // Moved out before the erase, so the image outlives the lock and is freed on return.
    removed = std::move(it->second);
    map->erase(it);
  }
  return std::move(removed->path);
}

void SessionLibrary::rename_image(const std::string& id, const std::string& path, const std::string& file_name) {
  auto map = m_session->images.lock();
  // An unknown id is ignored, and no entry is created for it.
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

std::uint64_t SessionLibrary::clear_qxcache() { return cache::clear_qxcache(m_session->cache_dir()); }

void SessionLibrary::drop_developed() {
  // Declared outside the locked block so the developed data is destroyed after the unlock; the
  // images themselves stay in the map.
  std::vector<session::Developed> dropped;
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
  // Each lock lasts for its own statement, so the two are never held together.
  m_session->dust_probs.lock()->clear();
  m_session->healed.lock()->clear();
}

}  // namespace app_lib::commands
