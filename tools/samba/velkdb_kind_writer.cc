// One kind's raw list and full database.
#include "velkdb_kind_writer.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "cache_form.h"
#include "velkdb_dn.h"

namespace velkadapter {
namespace {

constexpr const char *kSchema = velk::cacheform::kFullDbSchema;
constexpr const char *kIndexes = velk::cacheform::kFullDbIndexes;

// userAccountControl: the account is disabled.
constexpr int64_t kUacDisabled = 0x2;

// A fetch in full keeps the first of two entries with one RID; a change
// replaces the row of its RID, and any other row of its GUID.
constexpr char kInsertColumns[] =
    " INTO accounts(rid,Name,distinguishedName,ou,FullName,Email,Description,Office,"
    "Telephone,Title,Department,Company,AccountExpires,AccountEnable,LockoutTime,pwdLastSet,"
    "ManagedBy,groupType,updateTime,objectGUID) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,"
    "?13,?14,?15,?16,?17,?18,?19,?20)";

// Parameter numbers of the insert.
enum Param {
  // SQLite numbers parameters from 1, and the order here must match the column list above: kRid is
  // ?1, kAccountEnable is ?14 and kGuid, the last, is ?20. A new column needs its place in both.
  kRid = 1, kName, kDn, kOu, kFullName, kEmail, kDescription, kOffice, kTelephone, kTitle,
  kDepartment, kCompany, kAccountExpires, kAccountEnable, kLockoutTime, kPwdLastSet,
  kManagedBy, kGroupType, kUpdateTime, kGuid
};

// The DN as the raw list's line carries it.
std::string RawDn(std::string_view dn) { return EscapeLineBreaks(dn); }

}  // namespace

bool KindWriter::Open(Kind kind, const Domain &d, const std::string &from, std::string *err) {
  kind_ = kind;
  incremental_ = !from.empty();
  from_ = from;
  raw_target_ = velk::cacheform::RawList(d.netbios, kind);
  full_target_ = velk::cacheform::FullDb(d.netbios, kind);
  if (!incremental_) return Start(err);
  // Until something changes, the current database is only read: a fetch
  // that finds nothing new leaves it as it is.
  sqlite3 *db = nullptr;
  int rc = sqlite3_open_v2(from.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  db_.reset(db);
  return rc == SQLITE_OK || SqlFail("open", err);
}

bool KindWriter::OpenRaw(std::string *err) {
  if (!raw_.Create(raw_target_, err)) return false;
  raw_file_ = raw_.Stream();
  if (raw_file_ != nullptr) return true;
  *err = "can't open " + raw_.path() + ": " + std::strerror(errno);
  return false;
}

bool KindWriter::Start(std::string *err) {
  // Statements cached by Known or KnownCount belong to the read-only connection and can't run on
  // the one opened below.
  CloseDb();
  if (!OpenRaw(err)) return false;
  // Changes go into a copy of the current database: its bytes, which no
  // one writes while this fetch holds the directory's lock.
  if (!full_.Create(full_target_, err) || (incremental_ && !full_.CopyFrom(from_, err)))
    return false;
  full_.CloseFd();
  // Set before the open, so that DbPath names the temporary in any error from here on.
  started_ = true;
  sqlite3 *db = nullptr;
  // Without SQLITE_OPEN_CREATE the file must already be there, which full_.Create has seen to.
  int rc = sqlite3_open_v2(full_.path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  db_.reset(db);
  if (rc != SQLITE_OK) return SqlFail("open", err);
  // A crash leaves only a temporary to throw away: no journal, no syncs
  // until the whole file is written.
  if (!Exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;", err) ||
      (!incremental_ && !Exec("PRAGMA page_size=16384;", err)) ||
      (!incremental_ && !Exec(kSchema, err)) || !Exec("BEGIN;", err))
    return false;
  // In full, a second entry with RID 1104 is dropped; in a fetch of changes it replaces the stored
  // row.
  const std::string insert =
      std::string(incremental_ ? "INSERT OR REPLACE" : "INSERT OR IGNORE") + kInsertColumns;
  sqlite3_stmt *s = nullptr;
  if (sqlite3_prepare_v2(db_.get(), insert.c_str(), -1, &s, nullptr) != SQLITE_OK)
    return SqlFail("prepare", err);
  insert_.reset(s);
  return true;
}

bool KindWriter::Add(const Account &a, int64_t now, std::string *err) {
  if (!Started(err)) return false;
  if (a.dn->find_first_of("\t\r\n") != std::string::npos)
    std::fprintf(stderr, "net ads velkdb: the DN of %s holds a tab or line break; its raw list "
                         "line writes them escaped (\\09, \\0D, \\0A)\n",
                 a.name->c_str());
  sqlite3_stmt *s = insert_.get();
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  const LdapRecord &r = *a.record;
  sqlite3_bind_int64(s, kRid, a.rid);
  Text(kName, a.name);
  Text(kDn, a.dn);
  Text(kGuid, a.guid);
  std::string ou = ParentDn(*a.dn);
  sqlite3_bind_text(s, kOu, ou.data(), static_cast<int>(ou.size()), SQLITE_TRANSIENT);
  Text(kFullName, r.Get("displayName"));
  Text(kEmail, r.Get("mail"));
  Text(kDescription, r.Get("description"));
  if (kind_ == kUser) {
    Text(kOffice, r.Get("physicalDeliveryOfficeName"));
    Text(kTelephone, r.Get("telephoneNumber"));
    Text(kTitle, r.Get("title"));
    Text(kDepartment, r.Get("department"));
    Text(kCompany, r.Get("company"));
    Int(kAccountExpires, r.Get("accountExpires"));
    int64_t uac = 0;
    if (const std::string *v = r.Get("userAccountControl"); v && ParseInt64(*v, &uac))
      sqlite3_bind_int64(s, kAccountEnable, (uac & kUacDisabled) != 0 ? 0 : 1);
    // Never locked out: no value at all.
    if (!Int(kLockoutTime, r.Get("lockoutTime"))) sqlite3_bind_int64(s, kLockoutTime, 0);
    Int(kPwdLastSet, r.Get("pwdLastSet"));
  } else {
    Text(kManagedBy, r.Get("managedBy"));
    Int(kGroupType, r.Get("groupType"));
  }
  sqlite3_bind_int64(s, kUpdateTime, now);
  if (sqlite3_step(s) != SQLITE_DONE) return SqlFail("insert", err);
  // The raw list of a fetch in full grows with the rows; after changes it
  // is written from the database.
  if (!incremental_ && sqlite3_changes(db_.get()) == 1 &&
      std::fprintf(raw_file_, "%s\t%u\t%s\n", a.name->c_str(), a.rid, RawDn(*a.dn).c_str()) < 0) {
    *err = "can't write " + raw_.path() + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool KindWriter::Remove(const std::string &guid, std::string *err) {
  // An object the current database doesn't know changes nothing.
  if (!started_) {
    bool known = false;
    if (!Known(guid, &known, err)) return false;
    if (!known) return true;
    if (!Start(err)) return false;
  }
  // The GUID may be in either table, so both are tried; deleting a row that isn't there succeeds.
  return Run("DELETE FROM accounts WHERE objectGUID=?1", guid, err) &&
         Run("DELETE FROM others WHERE objectGUID=?1", guid, err);
}

// Keeps the GUID of an object that gets no account row, so that Known, KnownCount and Remove still
// find it. A repeated GUID is ignored.
bool KindWriter::AddOther(const std::string &guid, std::string *err) {
  return Started(err) && Run("INSERT OR IGNORE INTO others(objectGUID) VALUES(?1)", guid, err);
}

bool KindWriter::Known(const std::string &guid, bool *known, std::string *err) {
  *known = false;
  return Query("SELECT EXISTS(SELECT 1 FROM accounts WHERE objectGUID=?1) OR "
               "EXISTS(SELECT 1 FROM others WHERE objectGUID=?1)",
               guid, [&](sqlite3_stmt *s) { *known = sqlite3_column_int(s, 0) != 0; }, err);
}

// Counts both tables: 120 accounts and 5 others give 125. Works on the source database before
// Start as well as on the copy after it.
bool KindWriter::KnownCount(long *count, std::string *err) {
  return Query("SELECT (SELECT count(*) FROM accounts)+(SELECT count(*) FROM others)", "",
               [&](sqlite3_stmt *s) { *count = static_cast<long>(sqlite3_column_int64(s, 0)); },
               err);
}

// Starts the copy even if the sweep then finds nothing to delete. The temporary table lives in
// this connection, so no part of it reaches the stored file.
bool KindWriter::BeginSweep(std::string *err) {
  return Started(err) && Exec("CREATE TEMP TABLE listed(guid TEXT PRIMARY KEY) WITHOUT ROWID;", err);
}

bool KindWriter::Listed(const std::string &guid, std::string *err) {
  return Run("INSERT OR IGNORE INTO temp.listed(guid) VALUES(?1)", guid, err);
}

// Deletes what Listed was not told of: with A, B and C stored and A and C listed, B goes. If
// nothing was listed, both tables end up empty. The test for NULL is needed because NULL NOT IN a
// non-empty list is NULL, not true, and would keep the row.
bool KindWriter::EndSweep(std::string *err) {
  return Exec("DELETE FROM accounts WHERE objectGUID IS NULL OR objectGUID NOT IN "
              "(SELECT guid FROM temp.listed); DELETE FROM others WHERE objectGUID NOT IN "
              "(SELECT guid FROM temp.listed); DROP TABLE temp.listed;",
              err);
}

bool KindWriter::Finish(const Domain &d, int64_t now, std::string *err) {
  if (!started_) {
    bool same = false;
    // A changed domain name or lockout duration alone is enough to start a copy.
    if (!SameDomainRow(d, &same, err) || (!same && !Start(err))) return false;
    if (same) return FinishUnchanged(err);
  }
  // Reads through the connection that made the changes, so it sees them before the COMMIT.
  if (incremental_ && !WriteRawFromDb(err)) return false;
  raw_file_ = nullptr;
  if (!raw_.Sync(err, "")) return false;
  // sqlite3_close below refuses with SQLITE_BUSY while a statement is unfinalized, so these go
  // first, and info is reset before it too.
  insert_.reset();
  statements_.clear();
  // Built after all rows are in, which is cheaper than keeping them up to date per insert. A
  // copied database brings its own.
  if (!incremental_ && !Exec(kIndexes, err)) return false;
  // The last complete fetch stays the one of lastUpdate: rows that no
  // change touched keep its time.
  const char *sql = incremental_
                        ? "UPDATE dominfo SET domain=?1,lockoutDuration=?2"
                        : "INSERT INTO dominfo(domain,lockoutDuration,lastUpdate) VALUES(?1,?2,?3)";
  sqlite3_stmt *s = nullptr;
  if (sqlite3_prepare_v2(db_.get(), sql, -1, &s, nullptr) != SQLITE_OK)
    return SqlFail("prepare", err);
  Stmt info(s);
  sqlite3_bind_text(s, 1, d.netbios.c_str(), -1, SQLITE_STATIC);
  if (d.lockout) sqlite3_bind_int64(s, 2, *d.lockout);
  if (!incremental_) sqlite3_bind_int64(s, 3, now);
  if (sqlite3_step(s) != SQLITE_DONE) return SqlFail("insert", err);
  info.reset();
  if (!Exec("COMMIT;", err)) return false;
  if (sqlite3_close(db_.release()) != SQLITE_OK) {
    *err = "can't close " + full_.path();
    return false;
  }
  // SQLite ran with synchronous off, so the finished file is forced to disk here, before Commit
  // may rename it.
  return full_.Sync(err);
}

// With no copy started the database stays untouched, and the raw list is moved only if
// FinishUnchanged wrote it again.
bool KindWriter::Commit(std::string *err) {
  if (!started_) return !raw_rewritten_ || raw_.Commit(err);
  return full_.Commit(err) && raw_.Commit(err);
}

bool KindWriter::SameDomainRow(const Domain &d, bool *same, std::string *err) {
  // What the domain row of a fetch of changes would be set to.
  sqlite3_stmt *s = nullptr;
  // IS treats two NULLs as equal, so an unset lockout matches a stored NULL, where = would report
  // a difference on every fetch.
  if (sqlite3_prepare_v2(db_.get(),
                         "SELECT count(*) FROM dominfo WHERE NOT (domain IS ?1 AND "
                         "lockoutDuration IS ?2)",
                         -1, &s, nullptr) != SQLITE_OK)
    return SqlFail("prepare", err);
  Stmt check(s);
  sqlite3_bind_text(s, 1, d.netbios.c_str(), -1, SQLITE_STATIC);
  if (d.lockout) sqlite3_bind_int64(s, 2, *d.lockout);
  if (sqlite3_step(s) != SQLITE_ROW) return SqlFail("read", err);
  *same = sqlite3_column_int64(s, 0) == 0;
  return true;
}

bool KindWriter::FinishUnchanged(std::string *err) {
  // The raw list that the fetch storing these databases wrote with them
  // stands; one the library removed since is written again from them.
  struct stat st;
  // lstat doesn't follow links, so a symbolic link under this name counts as missing and the list
  // is written again.
  if (lstat(raw_target_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    CloseDb();
    return true;
  }
  if (!OpenRaw(err)) return false;
  raw_rewritten_ = true;
  if (!WriteRawFromDb(err)) return false;
  raw_file_ = nullptr;
  CloseDb();
  return raw_.Sync(err, "");
}

bool KindWriter::KeepAsIs(std::string *err) { return FinishUnchanged(err) && Commit(err); }

bool KindWriter::Started(std::string *err) { return started_ || Start(err); }

void KindWriter::CloseDb() {
  statements_.clear();
  db_.reset();
}

// Finalizes the statements before the members are destroyed, so the connection can close whatever
// their order of declaration.
KindWriter::~KindWriter() {
  insert_.reset();
  statements_.clear();
}

bool KindWriter::WriteRawFromDb(std::string *err) {
  sqlite3_stmt *s = nullptr;
  if (sqlite3_prepare_v2(db_.get(),
                         "SELECT Name,rid,distinguishedName FROM accounts ORDER BY rid", -1, &s,
                         nullptr) != SQLITE_OK)
    return SqlFail("prepare", err);
  Stmt select(s);
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    const char *name = reinterpret_cast<const char *>(sqlite3_column_text(s, 0));
    const char *dn = reinterpret_cast<const char *>(sqlite3_column_text(s, 2));
    if (std::fprintf(raw_file_, "%s\t%lld\t%s\n", name ? name : "",
                     static_cast<long long>(sqlite3_column_int64(s, 1)),
                     RawDn(dn ? dn : "").c_str()) < 0) {
      *err = "can't write " + raw_.path() + ": " + std::strerror(errno);
      return false;
    }
  }
  return rc == SQLITE_DONE || SqlFail("read", err);
}

// Prepares each SQL text once per connection and reuses it. It may yield one row at most, and only
// with a callback: a second row, or a row nobody takes, is reported as a failure.
bool KindWriter::Query(const char *sql, const std::string &value,
                       const std::function<void(sqlite3_stmt *)> &row, std::string *err) {
  Stmt &st = statements_[sql];
  if (!st) {
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql, -1, &s, nullptr) != SQLITE_OK)
      return SqlFail("prepare", err);
    st.reset(s);
  }
  sqlite3_reset(st.get());
  // The result isn't checked, which lets KnownCount pass an empty value for SQL that has no
  // parameter. The reset above must come first, as a statement still in progress rejects new
  // bindings.
  sqlite3_bind_text(st.get(), 1, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
  int rc = sqlite3_step(st.get());
  if (rc == SQLITE_ROW && row) {
    row(st.get());
    rc = sqlite3_step(st.get());
  }
  if (rc != SQLITE_DONE) return SqlFail("update", err);
  return true;
}

bool KindWriter::Run(const char *sql, const std::string &value, std::string *err) {
  return Query(sql, value, nullptr, err);
}

bool KindWriter::Exec(const char *sql, std::string *err) {
  char *msg = nullptr;
  if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, &msg) == SQLITE_OK) return true;
  *err = "SQL error in " + DbPath() + ": " + (msg ? msg : "?");
  sqlite3_free(msg);
  return false;
}

const std::string &KindWriter::DbPath() const { return started_ ? full_.path() : from_; }

// Returns false in every case, so callers can write "ok || SqlFail(...)". A null db_ means SQLite
// couldn't even allocate the handle.
bool KindWriter::SqlFail(const char *what, std::string *err) {
  *err = std::string("SQL ") + what + " failed in " + DbPath() + ": " +
         (db_ ? sqlite3_errmsg(db_.get()) : "out of memory");
  return false;
}

void KindWriter::Text(int param, const std::string *v) {
  if (v != nullptr)
    sqlite3_bind_text(insert_.get(), param, v->data(), static_cast<int>(v->size()),
                      SQLITE_STATIC);
}

// False means nothing was bound and the column stays NULL unless the caller binds a default, as
// Add does for lockoutTime.
bool KindWriter::Int(int param, const std::string *v) {
  int64_t x = 0;
  if (v == nullptr || !ParseInt64(*v, &x)) return false;
  sqlite3_bind_int64(insert_.get(), param, x);
  return true;
}

}  // namespace velkadapter
