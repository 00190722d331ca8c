// One kind's raw list and full database (users' or groups'), written under
// temporary names and put in place together.
#ifndef VELK_TOOLS_SAMBA_VELKDB_KIND_WRITER_H
#define VELK_TOOLS_SAMBA_VELKDB_KIND_WRITER_H

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <unordered_map>

#include "cache_form.h"
#include "frame/sqlite_owners.h"
#include "ldap_client.h"
#include "velkdb_domain.h"
#include "velkdb_files.h"

namespace velkadapter {

// Where the fetch's files are, and the names of each kind's files in it.
using velk::cacheform::kPrivateDir;
using velk::cacheform::Kind;
using velk::cacheform::kGroup;
using velk::cacheform::kUser;

using Db = velk::frame::SqliteDb;
using Stmt = velk::frame::SqliteStmt;

// One account as read, its values pointing into the record.
struct Account {
  Kind kind;
  uint32_t rid;
  const std::string *name, *dn, *guid;
  const LdapRecord *record;
};

class KindWriter {
 public:
  // A new raw list and full database of the kind: empty, or (`from` names
  // the current full database) a copy of it for the changes to go into,
  // made at the first change. Without one, Finish and Commit leave the
  // database and its raw list as they are (a missing raw list is written
  // again from it).
  bool Open(Kind kind, const Domain &d, const std::string &from, std::string *err);

  bool Add(const Account &a, int64_t now, std::string *err);

  // The row of an object that is gone, or no longer an account of ours.
  bool Remove(const std::string &guid, std::string *err);
  // An object of the filter that is no account of ours.
  bool AddOther(const std::string &guid, std::string *err);
  // Whether the database knows the object, as an account or another.
  bool Known(const std::string &guid, bool *known, std::string *err);
  // The objects it knows.
  bool KnownCount(long *count, std::string *err);

  // Which rows the directory still holds: every GUID it lists is marked,
  // and the rows of the others go.
  bool BeginSweep(std::string *err);
  bool Listed(const std::string &guid, std::string *err);
  bool EndSweep(std::string *err);

  // Indexes (or, after changes, the raw list), the domain row, the commit;
  // both files written to disk.
  bool Finish(const Domain &d, int64_t now, std::string *err);

  bool Commit(std::string *err);

  // Opened on the current database (`from`), nothing changed: its raw list
  // stays, or is written again from it when missing.
  bool KeepAsIs(std::string *err);

  ~KindWriter();

 private:
  // The temporaries, the copy made; the database open for writing.
  bool Start(std::string *err);
  // Start() unless done: before the first change.
  bool Started(std::string *err);
  // The statements prepared on db_, then db_ itself.
  void CloseDb();
  bool OpenRaw(std::string *err);
  bool SameDomainRow(const Domain &d, bool *same, std::string *err);
  bool FinishUnchanged(std::string *err);
  bool WriteRawFromDb(std::string *err);

  // One statement with one text parameter, prepared once; `row` sees its
  // one row when there is one.
  bool Query(const char *sql, const std::string &value,
             const std::function<void(sqlite3_stmt *)> &row, std::string *err);
  bool Run(const char *sql, const std::string &value, std::string *err);
  bool Exec(const char *sql, std::string *err);
  bool SqlFail(const char *what, std::string *err);
  // The database db_ has open.
  const std::string &DbPath() const;
  void Text(int param, const std::string *v);
  bool Int(int param, const std::string *v);

  Kind kind_ = kUser;
  bool incremental_ = false;
  bool started_ = false;        // the temporaries exist and db_ is the new database
  bool raw_rewritten_ = false;  // unchanged, but the raw list was missing
  std::string from_, raw_target_, full_target_;
  TempFile raw_, full_;
  std::FILE *raw_file_ = nullptr;  // raw_'s stream
  Db db_;
  Stmt insert_;
  std::unordered_map<std::string, Stmt> statements_;
};

}  // namespace velkadapter

#endif  // VELK_TOOLS_SAMBA_VELKDB_KIND_WRITER_H
