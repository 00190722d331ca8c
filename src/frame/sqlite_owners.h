// Owners for SQLite's objects: a connection, a statement, a text SQLite
// allocated (sqlite3_mprintf, error messages).
#ifndef VELK_FRAME_SQLITE_OWNERS_H
#define VELK_FRAME_SQLITE_OWNERS_H

#include <sqlite3.h>

#include <memory>

namespace velk::frame {

struct SqliteClose {
  void operator()(sqlite3 *db) const { sqlite3_close(db); }
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteClose>;

struct SqliteFinalize {
  void operator()(sqlite3_stmt *st) const { sqlite3_finalize(st); }
};
using SqliteStmt = std::unique_ptr<sqlite3_stmt, SqliteFinalize>;

struct SqliteFree {
  void operator()(char *p) const { sqlite3_free(p); }
};
using SqliteText = std::unique_ptr<char, SqliteFree>;

}  // namespace velk::frame

#endif  // VELK_FRAME_SQLITE_OWNERS_H
