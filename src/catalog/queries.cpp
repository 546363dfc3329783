// The operations of the open catalog.

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <film_core/parallel.hpp>

#include "catalog/catalog.hpp"
#include "catalog/db.hpp"
#include "util/try.hpp"

namespace app_lib::catalog {

namespace {

using db::Stmt;

// A random UUID version 4 in hyphenated lower-case form.
DbResult<std::string> new_image_id() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may hand over fewer bytes than asked, so each round asks only for the rest: after
    // 10 of 16 bytes the next call writes 6 bytes from offset 10.
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      // A signal that arrives before any byte is delivered is no failure; `filled` is unchanged
      // and the same request is made again.
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(db::catalog_error(std::string("random source: ") + std::strerror(errno)));
    }
    filled += static_cast<std::size_t>(got);
  }
  // The high four bits of byte 6 become the version, 4, and the top two bits of byte 8 the
  // variant, binary 10; the other bits stay random. For example 0xAB in byte 6 becomes 0x4B, and
  // 0xFF in byte 8 becomes 0xBF.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // A hyphen goes before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12 digits:
    // 32 digits and 4 hyphens fill the 36 reserved characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      id.push_back('-');
    }
    id.push_back(HEX[bytes[i] >> 4]);
    id.push_back(HEX[bytes[i] & 0x0F]);
  }
  return id;
}

// Prepares `sql`, binds the texts in order to ?1, ?2, ... and runs it.
template <class... Texts>
DbResult<void> run_with(sqlite3* db, std::string_view sql, const Texts&... texts) {
  APP_TRY(stmt, Stmt::prepare(db, sql));
  int index = 0;
  // Starts as success. The fold below runs left to right and stops binding at the first failure,
  // so that error is the one returned and the statement is not run with a parameter left out.
  DbResult<void> bound;
  ((bound = bound ? stmt->bind(++index, texts) : bound), ...);
  if (!bound) {
    return bound;
  }
  return stmt->run();
}

// The text of the first column of the first row, none when there is no row.
DbResult<std::optional<std::string>> first_text(sqlite3* db, std::string_view sql, std::string_view arg) {
  APP_TRY(stmt, Stmt::prepare(db, sql));
  APP_TRY_VOID(stmt->bind(1, arg));
  APP_TRY(row, stmt->step());
  // No row is a successful answer with an empty optional; an error has already returned through
  // the outer result, so callers can tell the two apart.
  if (!*row) {
    return std::optional<std::string>();
  }
  APP_TRY(text, stmt->text(0));
  return std::optional<std::string>(std::move(*text));
}

// Whether the query with one text parameter returns a row.
DbResult<bool> has_row(sqlite3* db, std::string_view sql, std::string_view arg) {
  APP_TRY(stmt, Stmt::prepare(db, sql));
  APP_TRY_VOID(stmt->bind(1, arg));
  return stmt->step();
}

// One row of the image query; every column must have its storage class.
DbResult<CatalogImage> read_image_row(const Stmt& stmt, const HeldThumbnail& held) {
  CatalogImage image;
  // The order here must match the first three columns of the SELECT in `load_images`. The loop
  // must also stay ahead of the thumbnail step, which looks up the held text by `image.id`.
  std::string* texts[] = {&image.id, &image.path, &image.file_name};
  for (int col = 0; col < 3; ++col) {
    APP_TRY(value, stmt.text(col));
    *texts[col] = std::move(*value);
  }
  APP_TRY(metadata, stmt.text_view(3));
  // Metadata that is not valid JSON does not fail the load: the image keeps the default metadata
  // it was constructed with.
  if (auto canonical = canonical_json(*metadata)) {
    image.metadata.text = std::move(*canonical);
  }
  APP_TRY(thumbnail, stmt.text_view(4));
  const util::SharedText* same = held ? held(image.id) : nullptr;
  // An equal text already held by the caller is shared instead of stored a second time. The
  // comparison is by content, so a thumbnail that changed in the catalog since then is taken from
  // the row.
  if (same != nullptr && *same == *thumbnail) {
    image.thumbnail = *same;
  } else {
    image.thumbnail = std::string(*thumbnail);
  }
  APP_TRY(thumb_version, stmt.integer(5));
  // Tested for equality, so a row marked 0 by `invalidate_thumbnails` and a row with any other
  // foreign version are treated alike.
  image.thumb_stale = *thumb_version != CURRENT_THUMB_VERSION;
  return image;
}

// A table name cannot be bound as an SQL parameter, so each table has its own fixed statement.
const char* kv_select(KvTable table) {
  switch (table) {
    case KvTable::prefs:
      return "SELECT key, value FROM prefs";
    case KvTable::app_state:
      return "SELECT key, value FROM app_state";
  }
  // Reached only by a value outside the enumerators; the switch has no default, which lets
  // compilers warn when a new table is not handled.
  return "SELECT key, value FROM prefs";
}

}  // namespace

DbResult<std::vector<CatalogImage>> Catalog::load_images(const ExistsTest& exists,
                                                         const HeldThumbnail& held) const {
  std::vector<std::pair<std::int64_t, CatalogImage>> rows;
  {
    // The connection is opened without a mutex of its own, so this lock must cover every step and
    // column read. The statement is declared after the lock and therefore destroyed before the
    // mutex is released.
    std::lock_guard lock(m_state->mutex);
    // Oldest import first. The table has no index on added_at, and letting
    // SQLite sort would copy every thumbnail through its sorter: the rows are
    // read in storage order and sorted here by their import time instead
    // (rows of one second keep no particular order either way).
    APP_TRY(stmt, Stmt::prepare(m_state->db,
                              "SELECT id, path, file_name, metadata, thumbnail, thumb_version, added_at FROM images"));
    for (;;) {
      APP_TRY(row, stmt->step());
      if (!*row) {
        break;
      }
      APP_TRY(image, read_image_row(*stmt, held));
      // added_at only orders the rows; a value of another storage class is
      // taken as SQLite converts it to an integer.
      const std::int64_t added_at = sqlite3_column_int64(stmt->raw(), 6);
      rows.emplace_back(added_at, std::move(*image));
    }
  }
  // The file tests need no lock: each walks a path through the file system,
  // which a large library spreads over the data-parallel pool.
  constexpr std::size_t ROWS_PER_CHUNK = 256;
  // Chunks may run at the same time: each writes only the `offline` flags of its own rows and
  // `rows` keeps its size meanwhile. `exists` must therefore bear concurrent calls.
  auto test = [&](std::size_t chunk) {
    const std::size_t end = std::min(rows.size(), (chunk + 1) * ROWS_PER_CHUNK);
    for (std::size_t i = chunk * ROWS_PER_CHUNK; i < end; ++i) {
      rows[i].second.offline = !exists(rows[i].second.path);
    }
  };
  // The chunk count is rounded up: 600 rows give (600 + 255) / 256 = 3 chunks, the last covering
  // rows 512 to 599. An empty library gives 0 chunks.
  film_core::parallel::run_chunks((rows.size() + ROWS_PER_CHUNK - 1) / ROWS_PER_CHUNK, test);
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<CatalogImage> images;
  images.reserve(rows.size());
  for (auto& [added_at, image] : rows) {
    images.push_back(std::move(image));
  }
  return images;
}

DbResult<std::vector<CatalogEdits>> Catalog::load_edits() const {
  std::vector<CatalogEdits> edits;
  // Per record, which of the four JSON columns held text still to check.
  std::vector<std::array<bool, 4>> raw;
  {
    std::lock_guard lock(m_state->mutex);
    APP_TRY(stmt, Stmt::prepare(m_state->db, "SELECT image_id, params_json, crop_json, dust_json, meta_json FROM edits"));
    for (;;) {
      APP_TRY(row, stmt->step());
      if (!*row) {
        break;
      }
      APP_TRY(id, stmt->text(0));
      // `record` and `held` point into vectors that may reallocate at the next `emplace_back`, so
      // they must not be kept beyond this iteration. Both vectors grow together, so one index
      // serves both later.
      CatalogEdits& record = edits.emplace_back(CatalogEdits{.image_id = std::move(*id)});
      std::array<bool, 4>& held = raw.emplace_back();
      JsonText* fields[] = {&record.params, &record.crop, &record.dust, &record.meta};
      for (int col = 1; col <= 4; ++col) {
        // A NULL column means nothing was saved for that part; the field keeps its default and its
        // flag stays false, so the check below passes over it.
        if (stmt->column_type(col) == SQLITE_NULL) {
          continue;
        }
        APP_TRY(text, stmt->text(col));
        fields[col - 1]->text = std::move(*text);
        held[static_cast<std::size_t>(col - 1)] = true;
      }
    }
  }
  // Checking and compacting the stored texts needs no lock; a large library
  // spreads it over the data-parallel pool.
  constexpr std::size_t RECORDS_PER_CHUNK = 256;
  auto compact = [&](std::size_t chunk) {
    const std::size_t end = std::min(edits.size(), (chunk + 1) * RECORDS_PER_CHUNK);
    for (std::size_t i = chunk * RECORDS_PER_CHUNK; i < end; ++i) {
      JsonText* fields[] = {&edits[i].params, &edits[i].crop, &edits[i].dust, &edits[i].meta};
      for (std::size_t f = 0; f < 4; ++f) {
        // `make_canonical` rewrites the text in place. A stored text that it refuses becomes JSON
        // null, so one damaged column costs neither the record's other columns nor the whole load.
        if (raw[i][f] && !make_canonical(fields[f]->text)) {
          fields[f]->text = "null";
        }
      }
    }
  };
  film_core::parallel::run_chunks((edits.size() + RECORDS_PER_CHUNK - 1) / RECORDS_PER_CHUNK, compact);
  return edits;
}

DbResult<std::map<std::string, std::string>> Catalog::load_kv(KvTable table) const {
  std::lock_guard lock(m_state->mutex);
  APP_TRY(stmt, Stmt::prepare(m_state->db, kv_select(table)));
  // The map puts the pairs in ascending key order, whatever order SQLite reads them in.
  std::map<std::string, std::string> values;
  for (;;) {
    APP_TRY(row, stmt->step());
    if (!*row) {
      break;
    }
    APP_TRY(key, stmt->text(0));
    APP_TRY(value, stmt->text(1));
    values.insert_or_assign(std::move(*key), std::move(*value));
  }
  return values;
}

// Each load takes the mutex itself, so none is held here. The first load that fails ends the
// snapshot with its error, and no partial content is returned.
DbResult<CatalogSnapshot> Catalog::snapshot(const ExistsTest& exists, const HeldThumbnail& held) const {
  CatalogSnapshot snap;
  APP_TRY(images, load_images(exists, held));
  snap.images = std::move(*images);
  APP_TRY(edits, load_edits());
  snap.edits = std::move(*edits);
  APP_TRY(prefs, load_kv(KvTable::prefs));
  snap.prefs = std::move(*prefs);
  APP_TRY(app_state, load_kv(KvTable::app_state));
  snap.app_state = std::move(*app_state);
  return snap;
}

std::optional<std::string> Catalog::id_for_path(const std::string& path) const {
  std::lock_guard lock(m_state->mutex);
  auto id = first_text(m_state->db, "SELECT id FROM images WHERE path = ?1", path);
  // A failed query and an unknown path both answer none; a caller cannot tell them apart.
  return id ? std::move(*id) : std::nullopt;
}

DbResult<std::string> Catalog::upsert_image(const std::string& path, const std::string& file_name,
                                            const std::string& metadata_json, const std::string& thumbnail,
                                            std::int64_t added_at) {
  std::lock_guard lock(m_state->mutex);
  sqlite3* db = m_state->db;
  // A failing lookup is taken as a new path; the UNIQUE constraint still
  // refuses a second row for a path that was there.
  auto found = first_text(db, "SELECT id FROM images WHERE path = ?1", path);
  if (found && *found) {
    // A known path keeps its id, so the edits stored under that id still belong to it. `added_at`
    // is not used here: importing again does not change the image's place in the library order.
    APP_TRY(ok, run_with(db, "UPDATE images SET file_name = ?2, metadata = ?3, thumbnail = ?4 WHERE id = ?1", **found,
                       file_name, metadata_json, thumbnail));
    return std::move(**found);
  }
  auto id = new_image_id();
  if (!id) {
    return id;
  }
  // `thumb_version` is not listed, so a new row gets the column's default of 0 until
  // `update_thumbnail` or `update_image_render` sets it.
  APP_TRY(stmt, Stmt::prepare(db,
                            "INSERT INTO images (id, path, file_name, metadata, thumbnail, added_at) "
                            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
  // Each following line binds only while `ok` holds success, so the first error is carried to the
  // end and the insert is not run.
  DbResult<void> ok = stmt->bind(1, *id);
  ok = ok ? stmt->bind(2, path) : ok;
  ok = ok ? stmt->bind(3, file_name) : ok;
  ok = ok ? stmt->bind(4, metadata_json) : ok;
  ok = ok ? stmt->bind(5, thumbnail) : ok;
  ok = ok ? stmt->bind(6, added_at) : ok;
  APP_TRY_VOID(ok ? stmt->run() : ok);
  return id;
}

DbResult<std::optional<std::string>> Catalog::move_image(const std::string& old_path, const std::string& new_path,
                                                         const std::string& new_file_name) {
  std::lock_guard lock(m_state->mutex);
  sqlite3* db = m_state->db;
  // A taken target answers none, and so does a move onto the same path, since the image itself
  // holds it. If this lookup fails the move goes on, and the UNIQUE constraint on `path` refuses a
  // duplicate.
  if (auto taken = has_row(db, "SELECT 1 FROM images WHERE path = ?1", new_path); taken && *taken) {
    return std::optional<std::string>();
  }
  auto found = first_text(db, "SELECT id FROM images WHERE path = ?1", old_path);
  if (!found || !*found) {
    return std::optional<std::string>();
  }
  // Only path and file name change; the id stays, and with it the link to the stored edits.
  APP_TRY(ok, run_with(db, "UPDATE images SET path = ?2, file_name = ?3 WHERE id = ?1", **found, new_path,
                     new_file_name));
  return std::move(*found);
}

DbResult<void> Catalog::delete_image(const std::string& id) {
  std::lock_guard lock(m_state->mutex);
  sqlite3* db = m_state->db;
  // The tables declare no foreign key, so the edits must be deleted explicitly; the transaction
  // keeps both deletions together. An id without rows deletes nothing and still succeeds.
  return db::in_transaction(db, "BEGIN DEFERRED", [&]() -> DbResult<void> {
    if (auto ok = run_with(db, "DELETE FROM edits WHERE image_id = ?1", id); !ok) {
      return ok;
    }
    return run_with(db, "DELETE FROM images WHERE id = ?1", id);
  });
}

DbResult<void> Catalog::reset_content() {
  std::lock_guard lock(m_state->mutex);
  sqlite3* db = m_state->db;
  auto ok = db::in_transaction(db, "BEGIN DEFERRED", [&]() -> DbResult<void> {
    // `prefs` is not in the list: the user's preferences outlive a reset.
    return db::exec(db, "DELETE FROM edits; DELETE FROM images; DELETE FROM app_state;");
  });
  if (!ok) {
    return ok;
  }
  // SQLite refuses VACUUM inside a transaction, so it runs after the commit. An error from here
  // means the content is already deleted and only the rebuilding of the file failed.
  return db::exec(db, "VACUUM");
}

DbResult<void> Catalog::update_thumbnail(const std::string& id, const std::string& thumbnail) {
  std::lock_guard lock(m_state->mutex);
  // Thumbnail and version are written by one statement, so a row cannot carry the current version
  // with an old picture. An unknown id changes no row and is still a success.
  APP_TRY(stmt, Stmt::prepare(m_state->db, "UPDATE images SET thumbnail = ?2, thumb_version = ?3 WHERE id = ?1"));
  DbResult<void> ok = stmt->bind(1, id);
  ok = ok ? stmt->bind(2, thumbnail) : ok;
  ok = ok ? stmt->bind(3, std::int64_t{CURRENT_THUMB_VERSION}) : ok;
  return ok ? stmt->run() : ok;
}

DbResult<std::int64_t> Catalog::update_image_render(const std::string& id, const std::string& thumbnail,
                                                    const std::string& metadata_json) {
  std::lock_guard lock(m_state->mutex);
  APP_TRY(stmt, Stmt::prepare(m_state->db,
                            "UPDATE images SET thumbnail = ?2, metadata = ?3, thumb_version = ?4 WHERE id = ?1"));
  DbResult<void> ok = stmt->bind(1, id);
  ok = ok ? stmt->bind(2, thumbnail) : ok;
  ok = ok ? stmt->bind(3, metadata_json) : ok;
  ok = ok ? stmt->bind(4, std::int64_t{CURRENT_THUMB_VERSION}) : ok;
  APP_TRY_VOID(ok ? stmt->run() : ok);
  // The count belongs to the connection's latest change, so it must be read before the lock is
  // released. It is 1 when the image exists and 0 when the id is gone.
  return sqlite3_changes64(m_state->db);
}

DbResult<void> Catalog::invalidate_thumbnails(const std::vector<std::string>& ids) {
  std::lock_guard lock(m_state->mutex);
  sqlite3* db = m_state->db;
  // One transaction for the whole list means a single commit, and with `synchronous = FULL` a
  // single wait for the disk instead of one per id. The old thumbnails stay in place and are only
  // marked; an empty list succeeds.
  return db::in_transaction(db, "BEGIN DEFERRED", [&]() -> DbResult<void> {
    for (const std::string& id : ids) {
      if (auto ok = run_with(db, "UPDATE images SET thumb_version = 0 WHERE id = ?1", id); !ok) {
        return ok;
      }
    }
    return {};
  });
}

// The first save of an image creates its row with the other columns NULL; later ones replace only
// this column. Saving params after a crop therefore leaves the crop as it was, and the same holds
// for the three saves below.
DbResult<void> Catalog::save_params(const std::string& id, const std::string& json) {
  return save_text("INSERT INTO edits (image_id, params_json) VALUES (?1, ?2) "
                   "ON CONFLICT(image_id) DO UPDATE SET params_json = excluded.params_json",
                   id, json);
}

// The text is not checked here; `load_edits` does that when it is read back.
DbResult<void> Catalog::save_crop(const std::string& id, const std::string& json) {
  return save_text("INSERT INTO edits (image_id, crop_json) VALUES (?1, ?2) "
                   "ON CONFLICT(image_id) DO UPDATE SET crop_json = excluded.crop_json",
                   id, json);
}

DbResult<void> Catalog::save_dust(const std::string& id, const std::string& json) {
  return save_text("INSERT INTO edits (image_id, dust_json) VALUES (?1, ?2) "
                   "ON CONFLICT(image_id) DO UPDATE SET dust_json = excluded.dust_json",
                   id, json);
}

// `meta_json` is not among the columns of the first schema; the migration run by `Catalog::open`
// adds it before this statement can be prepared.
DbResult<void> Catalog::save_meta(const std::string& id, const std::string& json) {
  return save_text("INSERT INTO edits (image_id, meta_json) VALUES (?1, ?2) "
                   "ON CONFLICT(image_id) DO UPDATE SET meta_json = excluded.meta_json",
                   id, json);
}

DbResult<void> Catalog::save_pref(const std::string& key, const std::string& value) {
  return save_text("INSERT INTO prefs (key, value) VALUES (?1, ?2) "
                   "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                   key, value);
}

// Unlike `prefs`, this table is emptied by `reset_content`.
DbResult<void> Catalog::save_app_state(const std::string& key, const std::string& value) {
  return save_text("INSERT INTO app_state (key, value) VALUES (?1, ?2) "
                   "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                   key, value);
}

// The statement must take the key as ?1 and the text as ?2. The SQL comes from the literals above,
// while ids, keys and values are only bound, so quotes inside them cannot alter the statement.
DbResult<void> Catalog::save_text(const char* sql, const std::string& key, const std::string& text) {
  std::lock_guard lock(m_state->mutex);
  return run_with(m_state->db, sql, key, text);
}

}  // namespace app_lib::catalog
