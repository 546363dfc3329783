/*
 * Manages the library's image table and limits how much developed data stays in memory. A
 * thumbnail source links the two: it is a reduced picture tagged with the working image it came
 * from, and eviction keeps or builds one so that the image can still be drawn. Eviction picks its
 * images under the table lock, builds missing sources with no lock held, then locks again and
 * stores them only where the entry is unchanged. Calibrations sit in a second map that insertion
 * and clean-up keep in step with the table.
 */
#include "develop/session.hpp"

#include <algorithm>

#include "geometry/convert.hpp"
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
  // Dereferences `working` unchecked, relying on the rule that a `Developed` never holds a null
  // image.
  e.has_ir = image.developed && image.developed->working->has_ir();
  e.positive = image.developed && image.developed->measured.positive;
  return e;
}

// Compares ownership rather than addresses, so it works after the working image is freed, and a
// new image at a reused address does not match.
bool made_from(const ThumbSource& source, const SharedImage& working) noexcept {
  return !source.from.owner_before(working) && !working.owner_before(source.from);
}

// Copies just the geometry and the resolved edge into a fresh view, so other fields of `view`
// cannot split the key. A view with no edge and one asking for 320 share a key.
std::string thumb_source_key(const geometry::ThumbView& view) {
  geometry::ThumbView shape;
  shape.geometry = view.geometry;
  shape.edge = view.edge.value_or(PREVIEW_EDGE);
  return record::to_text(shape);
}

namespace {

// Never enlarges: at edge 320 a 300x200 picture is borrowed as it is, while a 640x480 one is
// reduced. A borrowed result is valid only while `j` lives.
geometry::MaybeOwned reduce_to_edge(const Image& j, const geometry::ThumbView& view) {
  const std::uint32_t edge = view.edge.value_or(PREVIEW_EDGE);
  const bool fits = std::uint64_t{edge} >= std::max(j.width, j.height);
  return fits ? geometry::MaybeOwned::borrow(j) : geometry::MaybeOwned::own(geometry::convert::proxy(j, edge));
}

// Keeps the sources of at most MAX_KEPT_THUMB_SOURCES images that are not
// resident, those of the most recently used. Call with `images` locked.
void cap_kept_thumb_sources(std::unordered_map<std::string, CachedImage>& map) {
  // The pointers into the map stay valid because nothing is inserted or erased here. With 70
  // candidates, the 6 with the lowest stamps lose their source.
  std::vector<std::pair<CachedImage*, std::uint64_t>> kept;
  for (auto& [id, image] : map) {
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

}  // namespace

// `small` is built from `picture`, so `picture` must stay declared first in the struct; members
// are initialised in declaration order.
ThumbReduction::ThumbReduction(const Image& working, const geometry::ThumbView& view)
    : picture(geometry::picture_of(working, view.geometry)), small(reduce_to_edge(picture.get(), view)) {}

std::shared_ptr<ThumbSource> thumb_source_of(const SharedImage& working, ThumbReduction&& r, std::string key) {
  if (std::max(r.small.get().width, r.small.get().height) > MAX_KEPT_THUMB_EDGE) {
    return nullptr;
  }
  auto source = std::make_shared<ThumbSource>();
  // A weak reference, so keeping the source does not keep the full working image in memory.
  source->from = working;
  source->key = std::move(key);
  source->picture_w = r.picture.get().width;
  source->picture_h = r.picture.get().height;
  source->image = std::make_shared<const Image>(std::move(r.small).take());
  return source;
}

// NUL is refused because system calls end a path there, so the file opened would not be the one
// named.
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
  // Built before `image` is moved into the map, since it reads the image's fields.
  ImageEntry entry = entry_of(id, image);
  // The imported entry never says positive, whatever it carries.
  entry.positive = false;
  auto map = images.lock();
  map->insert_or_assign(id, std::move(image));
  // Erased with `images` still locked, so `keep_calibration` cannot store a value between the
  // replacement and the erase, only to have it wiped.
  m_calibrations.lock()->erase(id);
  return entry;
}

void Session::keep_calibration(const std::string& id, const KeptCalibration& c) {
  // Held across the store so that the id cannot leave the library between the check and the
  // insertion.
  auto map = images.lock();
  if (map->contains(id)) {
    m_calibrations.lock()->insert_or_assign(id, c);
  }
}

std::optional<KeptCalibration> Session::kept_calibration(const std::string& id) {
  auto kept = m_calibrations.lock();
  const auto it = kept->find(id);
  if (it == kept->end()) {
    return std::nullopt;
  }
  return it->second;
}

void Session::forget_calibration(const std::string& id) { m_calibrations.lock()->erase(id); }

void Session::forget_calibrations(bool all) {
  // Taken even when `all` is set, which keeps one lock order on both paths.
  auto map = images.lock();
  auto kept = m_calibrations.lock();
  if (all) {
    kept->clear();
    return;
  }
  std::erase_if(*kept, [&](const auto& entry) { return !map->contains(entry.first); });
}

std::vector<std::string> Session::evict_lru(std::string_view current) {
  std::vector<std::string> evicted;
  // Dropped images are freed after the lock is released.
  std::vector<Developed> dropped;
  // Evicted images with no current thumbnail source: the id, its place in
  // `dropped` and its stamp, which changes if the entry is used or replaced
  // before the source made for it is stored.
  struct Unsourced {
    std::string id;
    std::size_t at;
    std::uint64_t stamp;
  };
  std::vector<Unsourced> unsourced;
  {
    auto map = images.lock();
    // Points at the map's own keys, which is valid only under this lock and while no entry is
    // erased.
    std::vector<std::pair<const std::string*, std::uint64_t>> resident;
    for (const auto& [id, image] : *map) {
      if (image.developed) {
        resident.emplace_back(&id, image.last_used);
      }
    }
    if (resident.size() <= MAX_RESIDENT) {
      return evicted;
    }
    // Oldest first. Images never touched share stamp 0, and the stable sort leaves them in map
    // order.
    std::stable_sort(resident.begin(), resident.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    // With 27 resident, 3 must go. If `current` is the oldest it is skipped and the next three are
    // taken; as only one entry can be skipped, enough candidates remain.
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
      // The lookup cannot miss, as the ids were read from this map under the same lock.
      CachedImage& image = map->find(id)->second;
      auto& developed = image.developed;
      if (image.thumb_source && made_from(*image.thumb_source, developed->working)) {
        // Stored sources are never changed because readers may share them, so the values are
        // updated on a copy. The pixels stay shared, which keeps the copy cheap.
        auto kept = std::make_shared<ThumbSource>(*image.thumb_source);
        kept->base = developed->base;
        kept->d_max = developed->measured.d_max;
        kept->balance = developed->measured.balance;
        image.thumb_source = std::move(kept);
      } else {
        // Made from an earlier working image, so it would show an outdated picture.
        image.thumb_source.reset();
      }
      if (!image.thumb_source) {
        // `dropped.size()` is the index the push below will fill, so this must run before it.
        unsourced.push_back({id, dropped.size(), image.last_used});
      }
      dropped.push_back(std::move(*developed));
      // Moving out of an optional leaves it engaged; without the reset the image would still count
      // as resident.
      developed.reset();
    }
    cap_kept_thumb_sources(*map);
  }
  if (!unsourced.empty()) {
    // The page's drafts of an untouched frame ask for this view, so a roll
    // longer than the resident limit draws them without reloading frames.
    const geometry::ThumbView untouched;
    const std::string key = thumb_source_key(untouched);
    std::vector<std::pair<const Unsourced*, std::shared_ptr<ThumbSource>>> made;
    for (const auto& u : unsourced) {
      // `dropped` no longer grows, so the reference holds, and it keeps the working image alive
      // while it is reduced.
      const Developed& d = dropped[u.at];
      auto source = thumb_source_of(d.working, ThumbReduction(*d.working, untouched), key);
      if (source) {
        source->base = d.base;
        source->d_max = d.measured.d_max;
        source->balance = d.measured.balance;
        made.emplace_back(&u, std::move(source));
      }
    }
    auto map = images.lock();
    for (auto& [u, source] : made) {
      const auto it = map->find(u->id);
      // The table was unlocked meanwhile, so the image may have been removed, developed again,
      // given a source or used. In each case the new source is discarded.
      if (it != map->end() && !it->second.developed && !it->second.thumb_source &&
          it->second.last_used == u->stamp) {
        it->second.thumb_source = std::move(source);
      }
    }
    // Repeated because the sources just stored can push the total over the limit again.
    cap_kept_thumb_sources(*map);
  }
  if (!evicted.empty()) {
    // Both `images` locks have gone out of scope by now, as the lock order demands, and
    // `dust_probs` is taken before `healed`.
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
