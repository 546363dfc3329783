#pragma once
/// What the library and persistence commands need of the develop session:
/// the import work, the in-memory table of library images, the developed-image
/// cache folder and the auto-dust tables. The develop session implements it.

#include <cstdint>
#include <expected>
#include <film_core/rect.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "catalog/catalog.hpp"
#include "shell/state_field.hpp"

namespace app_lib::catalog {

/// What importing one file learns about it.
struct ImportedFile {
  /// The library thumbnail as a data URL.
  std::string thumbnail;
  /// The name shown to the user.
  std::string file_name;
  /// The file's metadata as the compact JSON text the catalog stores.
  std::string metadata_json;
  /// The film frame found in the picture, if any.
  std::optional<film_core::autocrop::CropRect> auto_crop;
};

/// The develop session as the library commands see it. Every method takes
/// and releases the session's own locks; none is called while the catalog
/// lock is held.
class LibrarySession {
 public:
  virtual ~LibrarySession() = default;

  /// Decodes the file at `path` and makes its thumbnail, metadata and
  /// automatic crop. A file that cannot be decoded still succeeds, with the
  /// placeholder thumbnail; the error is a complete sentence for the page.
  /// Heavy: callers run it off the main thread.
  [[nodiscard]] virtual std::expected<ImportedFile, std::string> import_compute(const std::string& path) = 0;

  /// Stores a new entry under `id` (path, file name, thumbnail, metadata,
  /// nothing developed), replacing any entry the id had, and returns the
  /// entry's ImageEntry as compact JSON text with "auto_crop" taken from
  /// `file`.
  [[nodiscard]] virtual std::string insert_imported(const std::string& id, const std::string& path,
                                                    const ImportedFile& file) = 0;

  /// Replaces the whole table of images by the catalog's images, in order:
  /// path, file name, thumbnail and metadata (read from `metadata`, empty
  /// when it does not fit), nothing developed, never used. The images are
  /// handed over: their texts move into the table instead of being copied.
  virtual void replace_images(std::vector<catalog::CatalogImage> images) = 0;

  /// The thumbnail of every entry by id, sharing the table's texts, for a
  /// load to reuse (see `HeldThumbnail`). None by default.
  [[nodiscard]] virtual std::unordered_map<std::string, util::SharedText> held_thumbnails() { return {}; }

  /// Removes the entry of `id` and returns its path; none when there was no
  /// entry.
  virtual std::optional<std::string> remove_image(const std::string& id) = 0;

  /// Sets the path and file name of the entry of `id`, when there is one.
  virtual void rename_image(const std::string& id, const std::string& path, const std::string& file_name) = 0;

  /// Sets the thumbnail of the entry of `id`, when there is one.
  virtual void set_thumbnail(const std::string& id, const std::string& thumbnail) = 0;

  /// The developed-image cache file of `id`: "<id>.qxcache" in the cache
  /// folder. Not checked for existence.
  [[nodiscard]] virtual std::string cache_path(const std::string& id) = 0;

  /// Removes every "*.qxcache" file of the cache folder and returns the bytes
  /// that the removed files held.
  virtual std::uint64_t clear_qxcache() = 0;

  /// Returns once the cache files of the develops that have answered are
  /// written, so that they count as developed.
  virtual void settle_cache_writes() {}

  /// Drops the developed image from every entry; the entries stay.
  virtual void drop_developed() = 0;

  /// Empties the auto-dust tables (detector probabilities, then healed
  /// images).
  virtual void clear_auto_dust() = 0;
};

}  // namespace app_lib::catalog

template <>
struct app_lib::shell::StateField<app_lib::catalog::LibrarySession> {
  static constexpr std::string_view name = "session";
};
