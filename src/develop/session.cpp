#include "develop/session.hpp"

#include <algorithm>

#include "record/json.hpp"
#include "record/record.hpp"

namespace app_lib::develop {

namespace {

namespace j = record;

constexpr auto auto_crop_table =
    j::record<AutoCropRect>("AutoCropRect", j::required("x", &AutoCropRect::x), j::required("y", &AutoCropRect::y),
                            j::required("w", &AutoCropRect::w), j::required("h", &AutoCropRect::h));

constexpr auto image_entry_table = j::record<ImageEntry>(
    "ImageEntry", j::required("id", &ImageEntry::id), j::required("path", &ImageEntry::path),
    j::required("file_name", &ImageEntry::file_name), j::required("thumbnail", &ImageEntry::thumbnail),
    j::required("metadata", &ImageEntry::metadata), j::required("developed", &ImageEntry::developed),
    j::required("has_ir", &ImageEntry::has_ir), j::required("offline", &ImageEntry::offline),
    j::required("positive", &ImageEntry::positive), j::required("thumb_stale", &ImageEntry::thumb_stale),
    j::defaulted("auto_crop", &ImageEntry::auto_crop));

}  // namespace

APP_LIB_JSON_DEFINE(AutoCropRect, auto_crop_table)
APP_LIB_JSON_DEFINE(ImageEntry, image_entry_table)

std::string to_json_text(const ImageEntry& entry) { return record::to_text(entry); }

ImageEntry entry_of(const std::string& id, const CachedImage& image) {
  ImageEntry e;
  e.id = id;
  e.path = image.path;
  e.file_name = image.file_name;
  e.thumbnail = image.thumbnail.str();
  e.metadata = image.metadata;
  e.developed = image.developed.has_value();
  e.has_ir = image.developed && image.developed->working->has_ir();
  e.positive = image.developed && image.developed->positive;
  return e;
}

bool made_from(const ThumbSource& source, const SharedImage& working) noexcept {
  return !source.from.owner_before(working) && !working.owner_before(source.from);
}

bool valid_image_id(std::string_view id) noexcept {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

std::optional<std::filesystem::path> Session::cache_path(std::string_view id) const {
  if (!valid_image_id(id)) {
    return std::nullopt;
  }
  std::string name(id);
  name += ".qxcache";
  std::lock_guard lock(m_cache_dir_mutex);
  return m_cache_dir.empty() ? std::filesystem::path(name) : m_cache_dir / name;
}

ImageEntry Session::insert_with_id(const std::string& id, CachedImage image) {
  ImageEntry entry = entry_of(id, image);
  // The imported entry never says positive, whatever it carries.
  entry.positive = false;
  auto map = images.lock();
  map->insert_or_assign(id, std::move(image));
  return entry;
}

std::vector<std::string> Session::evict_lru(std::string_view current) {
  std::vector<std::string> evicted;
  // Dropped images are freed after the lock is released.
  std::vector<Developed> dropped;
  {
    auto map = images.lock();
    std::vector<std::pair<const std::string*, std::uint64_t>> resident;
    for (const auto& [id, image] : *map) {
      if (image.developed) {
        resident.emplace_back(&id, image.last_used);
      }
    }
    if (resident.size() <= MAX_RESIDENT) {
      return evicted;
    }
    std::stable_sort(resident.begin(), resident.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    const std::size_t excess = resident.size() - MAX_RESIDENT;
    for (const auto& [id, stamp] : resident) {
      if (evicted.size() == excess) {
        break;
      }
      if (*id != current) {
        evicted.push_back(*id);
      }
    }
    for (const auto& id : evicted) {
      CachedImage& image = map->find(id)->second;
      auto& developed = image.developed;
      if (image.thumb_source && made_from(*image.thumb_source, developed->working)) {
        auto kept = std::make_shared<ThumbSource>(*image.thumb_source);
        kept->base = developed->base;
        kept->d_max = developed->d_max;
        kept->balance = developed->balance;
        image.thumb_source = std::move(kept);
      } else {
        image.thumb_source.reset();
      }
      dropped.push_back(std::move(*developed));
      developed.reset();
    }
    std::vector<std::pair<CachedImage*, std::uint64_t>> kept;
    for (auto& [id, image] : *map) {
      if (!image.developed && image.thumb_source) {
        kept.emplace_back(&image, image.last_used);
      }
    }
    if (kept.size() > MAX_KEPT_THUMB_SOURCES) {
      std::ranges::sort(kept, [](const auto& a, const auto& b) { return a.second > b.second; });
      for (auto it = kept.begin() + MAX_KEPT_THUMB_SOURCES; it != kept.end(); ++it) {
        it->first->thumb_source.reset();
      }
    }
  }
  if (!evicted.empty()) {
    auto probs = dust_probs.lock();
    auto heals = healed.lock();
    for (const auto& id : evicted) {
      probs->erase(id);
      heals->erase(id);
    }
  }
  return evicted;
}

}  // namespace app_lib::develop
