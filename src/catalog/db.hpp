#pragma once
// The catalog's thin layer over the SQLite C interface: one prepared
// statement at a time, every value bound, every failure carrying SQLite's own
// text. Internal to the catalog.

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "catalog/catalog.hpp"

namespace app_lib::catalog {

/// The open connection and the lock that serialises all use of it.
struct Catalog::State {
  sqlite3* db = nullptr;
  mutable std::mutex mutex;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { sqlite3_close_v2(db); }
};

namespace db {

/// The error of a failed call `rc` on `db`, with SQLite's message for it.
[[nodiscard]] DbError error_of(sqlite3* db, int rc);

/// A failure found by the catalog itself rather than by SQLite.
[[nodiscard]] DbError catalog_error(std::string message);

/// Runs statements that take no values (a fixed batch).
[[nodiscard]] DbResult<void> exec(sqlite3* db, const char* sql);

/// Runs `body` inside BEGIN ... COMMIT; on failure rolls back and returns
/// the first error.
template <class Body>
[[nodiscard]] DbResult<void> in_transaction(sqlite3* db, const char* begin, Body&& body) {
  if (auto ok = exec(db, begin); !ok) {
    return ok;
  }
  DbResult<void> result = std::forward<Body>(body)();
  if (result) {
    result = exec(db, "COMMIT");
  }
  if (!result) {
    // A failed COMMIT may already have ended the transaction; the rollback
    // error then says nothing new.
    if (sqlite3_get_autocommit(db) == 0) {
      (void)exec(db, "ROLLBACK");
    }
  }
  return result;
}

/// One prepared statement; finalized when it goes out of scope.
class Stmt {
 public:
  [[nodiscard]] static DbResult<Stmt> prepare(sqlite3* db, std::string_view sql);

  Stmt(Stmt&& other) noexcept : m_db(other.m_db), m_stmt(std::exchange(other.m_stmt, nullptr)) {}
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { sqlite3_finalize(m_stmt); }

  /// Binds text to the 1-based parameter `index`.
  [[nodiscard]] DbResult<void> bind(int index, std::string_view text);
  [[nodiscard]] DbResult<void> bind(int index, std::int64_t value);

  /// Advances: true when a row is ready, false when the statement is done.
  [[nodiscard]] DbResult<bool> step();
  /// Steps a statement that returns no rows to its end.
  [[nodiscard]] DbResult<void> run();

  /// Column access for the current row. The typed readers fail when the
  /// value has another storage class (NULL included, unless optional).
  [[nodiscard]] int column_type(int col) const { return sqlite3_column_type(m_stmt, col); }
  [[nodiscard]] DbResult<std::string> text(int col) const;
  [[nodiscard]] DbResult<std::string_view> text_view(int col) const;
  [[nodiscard]] DbResult<std::int64_t> integer(int col) const;

  [[nodiscard]] sqlite3_stmt* raw() const { return m_stmt; }

 private:
  Stmt(sqlite3* db, sqlite3_stmt* stmt) : m_db(db), m_stmt(stmt) {}
  [[nodiscard]] DbError column_type_error(int col) const;

  sqlite3* m_db;
  sqlite3_stmt* m_stmt;
};

}  // namespace db
}  // namespace app_lib::catalog
