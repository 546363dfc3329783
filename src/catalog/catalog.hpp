#pragma once
/// The library's persistent state: the SQLite file `catalog.db` with the
/// imported images, their stored edits, the preferences and the page's
/// interface state. One connection behind one mutex; every operation holds the
/// mutex for all of its statements.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "shell/state_field.hpp"
#include "util/shared_text.hpp"

namespace app_lib::catalog {

/// The schema version a file has after `Catalog::open`.
inline constexpr int SCHEMA_VERSION = 6;
/// `thumb_version` of a thumbnail rendered by the current rules.
inline constexpr int CURRENT_THUMB_VERSION = 7;

/// A failure of the database library, with its own text.
struct DbError {
  /// SQLite's extended result code (SQLITE_ERROR for failures found by the
  /// catalog itself, such as a value of the wrong storage class).
  int code = 0;
  std::string message;

  [[nodiscard]] const std::string& to_string() const { return message; }
};

template <class T>
using DbResult = std::expected<T, DbError>;

/// A JSON value held as its compact text: no whitespace, object keys in
/// ascending byte order, "null" for none. Stored page records travel as this
/// so that loading the library never builds a document tree per record.
struct JsonText {
  std::string text = "null";

  [[nodiscard]] bool is_null() const { return text == "null"; }
  friend bool operator==(const JsonText&, const JsonText&) = default;
};

/// The compact form of a JSON text (see `JsonText`), or none when `text` is
/// not one JSON value (strict grammar, valid UTF-8, nesting at most 128 deep).
/// Numbers and strings keep their spelling; duplicate keys keep the last value.
[[nodiscard]] std::optional<std::string> canonical_json(std::string_view text);

/// `canonical_json` in place: `text` becomes its compact form, or empty
/// with false when it is not one JSON value.
[[nodiscard]] bool make_canonical(std::string& text);

/// One image of the library as loaded.
struct CatalogImage {
  std::string id;
  std::string path;
  std::string file_name;
  /// The stored metadata text as a JSON value; null when it is not JSON.
  JsonText metadata;
  /// Shared with the caller's own copy when `HeldThumbnail` gave one of the
  /// same text.
  util::SharedText thumbnail;
  /// The exists test said `path` does not exist.
  bool offline = false;
  /// Filled by the library load from the developed-image cache file.
  bool developed = false;
  bool has_ir = false;
  /// Always false as loaded.
  bool positive = false;
  /// `thumb_version` is not the current thumbnail version.
  bool thumb_stale = false;
};

/// The stored edits of one image; each value is null when its column is NULL
/// or does not hold JSON.
struct CatalogEdits {
  std::string image_id;
  JsonText params;
  JsonText crop;
  JsonText dust;
  JsonText meta;
};

/// The whole library at once, as "load_catalog" answers it.
struct CatalogSnapshot {
  /// Oldest import first.
  std::vector<CatalogImage> images;
  /// In no particular order.
  std::vector<CatalogEdits> edits;
  std::map<std::string, std::string> prefs;
  std::map<std::string, std::string> app_state;
};

/// Compact JSON text of a snapshot with the keys "images", "edits", "prefs",
/// "app_state", and each record's keys in declared order.
[[nodiscard]] std::string to_json_text(const CatalogSnapshot& snapshot);

/// The two key/value tables.
enum class KvTable { prefs, app_state };

/// Tells whether a stored image path exists on disk. The library load calls
/// it once per image, outside the catalog lock and, for a large library, from
/// several threads at once.
using ExistsTest = std::function<bool(const std::string& path)>;

/// The thumbnail a caller already holds for an image id, or null. A load
/// shares that text instead of copying the stored one when the two are the
/// same, so that a library loaded again does not hold every thumbnail twice.
/// Called under the catalog lock: it must not take it.
using HeldThumbnail = std::function<const util::SharedText*(const std::string& id)>;

/// The open catalog. Safe to use from any thread; movable, not copyable.
class Catalog {
 public:
  /// Opens or creates the database at `path` and brings it to the current
  /// schema version. A file that is not a catalog, is newer than this build,
  /// or cannot be written is refused and left as it was.
  [[nodiscard]] static DbResult<Catalog> open(const std::filesystem::path& path);

  Catalog(Catalog&&) noexcept;
  Catalog& operator=(Catalog&&) noexcept;
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;
  ~Catalog();

  // Loading.
  [[nodiscard]] DbResult<std::vector<CatalogImage>> load_images(const ExistsTest& exists,
                                                                const HeldThumbnail& held = {}) const;
  [[nodiscard]] DbResult<std::vector<CatalogEdits>> load_edits() const;
  [[nodiscard]] DbResult<std::map<std::string, std::string>> load_kv(KvTable table) const;
  /// The four loads in turn, each under its own hold of the lock.
  [[nodiscard]] DbResult<CatalogSnapshot> snapshot(const ExistsTest& exists, const HeldThumbnail& held = {}) const;
  /// The id of the image stored under `path`; none also when the query fails.
  [[nodiscard]] std::optional<std::string> id_for_path(const std::string& path) const;

  // Adding and moving images.
  /// Stores an imported image and returns its id: the id `path` already had
  /// (file name, metadata and thumbnail replaced; import time, thumbnail
  /// version and edits kept) or a new random one.
  [[nodiscard]] DbResult<std::string> upsert_image(const std::string& path, const std::string& file_name,
                                                   const std::string& metadata_json,
                                                   const std::string& thumbnail, std::int64_t added_at);
  /// Follows an image file that moved; none when the new path is already in
  /// the library or the old one is not.
  [[nodiscard]] DbResult<std::optional<std::string>> move_image(const std::string& old_path,
                                                                const std::string& new_path,
                                                                const std::string& new_file_name);

  // Removing.
  /// Removes the image and its edits in one transaction.
  [[nodiscard]] DbResult<void> delete_image(const std::string& id);
  /// Empties images, edits and interface state (preferences stay), then
  /// gives the space back.
  [[nodiscard]] DbResult<void> reset_content();

  // Thumbnails.
  [[nodiscard]] DbResult<void> update_thumbnail(const std::string& id, const std::string& thumbnail);
  /// Stores a develop's thumbnail and metadata; returns the number of rows
  /// changed (0 for an id that is not in the library).
  [[nodiscard]] DbResult<std::int64_t> update_image_render(const std::string& id, const std::string& thumbnail,
                                                           const std::string& metadata_json);
  /// Marks the thumbnails of `ids` stale, all or none.
  [[nodiscard]] DbResult<void> invalidate_thumbnails(const std::vector<std::string>& ids);

  // Saving edits, preferences and interface state: the text is stored as
  // received, for any id.
  [[nodiscard]] DbResult<void> save_params(const std::string& id, const std::string& json);
  [[nodiscard]] DbResult<void> save_crop(const std::string& id, const std::string& json);
  [[nodiscard]] DbResult<void> save_dust(const std::string& id, const std::string& json);
  [[nodiscard]] DbResult<void> save_meta(const std::string& id, const std::string& json);
  [[nodiscard]] DbResult<void> save_pref(const std::string& key, const std::string& value);
  [[nodiscard]] DbResult<void> save_app_state(const std::string& key, const std::string& value);

 private:
  struct State;
  // One insert-or-update statement with the key as ?1 and the text as ?2.
  [[nodiscard]] DbResult<void> save_text(const char* sql, const std::string& key, const std::string& text);
  explicit Catalog(std::unique_ptr<State> state);
  std::unique_ptr<State> m_state;
};

}  // namespace app_lib::catalog

template <>
struct app_lib::shell::StateField<app_lib::catalog::Catalog> {
  static constexpr std::string_view name = "catalog";
};
