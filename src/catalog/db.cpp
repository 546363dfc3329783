/*
 * Wraps SQLite's C calls so that failures come back as values carrying a code and a text. A
 * statement is prepared, its parameters are bound, and it is then stepped row by row or run to its
 * end; columns are read only while a row is current. Column reads check the storage class first,
 * so a value of another class is an error and is never silently converted.
 */
#include "catalog/db.hpp"
#include "util/try.hpp"

#include <fmt/format.h>

#include <limits>

namespace app_lib::catalog::db {

namespace {

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

}  // namespace

// The codes must match exactly: 19 (constraint) does not match a connection holding the extended
// code 2067 (unique constraint), and then gets the generic text for 19. Callers that pass the
// connection's own extended code therefore get the specific message.
DbError error_of(sqlite3* db, int rc) {
  // The connection's message belongs to its last failure; use it only when
  // that failure is this one.
  if (db != nullptr && sqlite3_extended_errcode(db) == rc) {
    return DbError{rc, sqlite3_errmsg(db)};
  }
  return DbError{rc, sqlite3_errstr(rc)};
}

DbError catalog_error(std::string message) { return DbError{SQLITE_ERROR, std::move(message)}; }

DbResult<void> exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    DbError error{sqlite3_extended_errcode(db), message != nullptr ? message : sqlite3_errstr(rc)};
    // The text belongs to SQLite and is freed only after the error has copied it; freeing null
    // does nothing.
    sqlite3_free(message);
    return std::unexpected(std::move(error));
  }
  return {};
}

DbResult<Stmt> Stmt::prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // SQLite takes the length as an int, so a longer text would be cut or turn negative in the cast
  // below.
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(catalog_error("statement too long"));
  }
  // The length is passed because a view need not end in a zero byte. With no tail pointer, only
  // the first statement in the text is compiled and the rest is ignored.
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(error_of(db, sqlite3_extended_errcode(db)));
  }
  return Stmt(db, stmt);
}

// Parameter indexes start at 1, column indexes at 0. A view whose data pointer is null binds NULL,
// while an empty one with a real pointer binds empty text.
DbResult<void> Stmt::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT: SQLite copies the text, so the caller's buffer need
  // not outlive the statement.
  const int rc = sqlite3_bind_text64(m_stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) {
    return std::unexpected(error_of(m_db, rc));
  }
  return {};
}

DbResult<void> Stmt::bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(m_stmt, index, value);
  if (rc != SQLITE_OK) {
    return std::unexpected(error_of(m_db, rc));
  }
  return {};
}

DbResult<bool> Stmt::step() {
  const int rc = sqlite3_step(m_stmt);
  if (rc == SQLITE_ROW) {
    return true;
  }
  if (rc == SQLITE_DONE) {
    return false;
  }
  return std::unexpected(error_of(m_db, sqlite3_extended_errcode(m_db)));
}

// Discards any rows and continues until SQLite reports completion, since a statement that returns
// rows is not finished after its first step.
DbResult<void> Stmt::run() {
  for (;;) {
    APP_TRY(row, step());
    if (!*row) {
      return {};
    }
  }
}

DbError Stmt::column_type_error(int col) const {
  const char* name = sqlite3_column_name(m_stmt, col);
  return catalog_error(fmt::format("invalid column type {} at index {}, name {}",
                                   storage_class_name(sqlite3_column_type(m_stmt, col)), col,
                                   name != nullptr ? name : "?"));
}

// The view points into SQLite's memory and ends with the next step, reset or finalize of this
// statement; use the copying variant below to keep the text.
DbResult<std::string_view> Stmt::text_view(int col) const {
  if (sqlite3_column_type(m_stmt, col) != SQLITE_TEXT) {
    return std::unexpected(column_type_error(col));
  }
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, col));
  // Asked for after the text call, so the size counts the UTF-8 bytes just fetched and includes
  // any embedded zero bytes.
  const int size = sqlite3_column_bytes(m_stmt, col);
  if (data == nullptr) {
    // Only an out-of-memory condition makes a text column read as NULL.
    return std::unexpected(error_of(m_db, SQLITE_NOMEM));
  }
  return std::string_view(data, static_cast<std::size_t>(size));
}

DbResult<std::string> Stmt::text(int col) const {
  APP_TRY(view, text_view(col));
  return std::string(*view);
}

DbResult<std::int64_t> Stmt::integer(int col) const {
  // Text "12" or the real 12.0 is refused here, although SQLite would convert either to 12.
  if (sqlite3_column_type(m_stmt, col) != SQLITE_INTEGER) {
    return std::unexpected(column_type_error(col));
  }
  return sqlite3_column_int64(m_stmt, col);
}

}  // namespace app_lib::catalog::db
