// The account database: enumerations over a domain's full database. Every
// call only records a piece of the query; the run builds one SELECT for the
// page and one count(*) with the same WHERE, and reads both in one read
// transaction, so the count belongs to the rows delivered even while the
// fetch replaces the file.
#include <sqlite3.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <utility>

#include "cache_form.h"
#include "internal.h"
#include "velkaccountdb.h"

namespace vlibc {
namespace {

// Lists accounts from one domain's SQLite file through a handle that collects a query in steps.
// Opening checks the arguments, connects read-only and loads the table's column names; ActionInit
// starts an enumeration, and without it the calls that record a piece are refused. Field names
// pass through the loaded columns to become quoted identifiers, while filter texts go into a list
// of values bound to placeholders in order. Exec needs at least one field, hands the rows to the
// callback and leaves the count for GetEnumCount. A new ActionInit clears the recorded state but
// keeps the connection.
constexpr char kSource[] = "accountdb";
// Long enough to ride out a writer's commit, short enough for a caller
// waiting on a listing.
constexpr int kBusyTimeoutMs = 5000;

struct SqliteClose {
  // The v2 close accepts null and puts the real close off while a statement is still open.
  void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, SqliteClose>;

struct StmtFinalize {
  void operator()(sqlite3_stmt *st) const { sqlite3_finalize(st); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    // Folds ASCII letters alone, whatever the locale: 'N' (78) becomes 'n' (110), and bytes of a
    // UTF-8 sequence must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string QuoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // A quote inside the name is doubled, or it would end the identifier early: a"b becomes
    // "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// A LIKE pattern that matches the text itself, '%' and '_' included.
std::string LikePattern(std::string_view text, int type) {
  std::string p;
  if (type == VELKACCOUNTDB_SUBSTR_CONTAINS || type == VELKACCOUNTDB_SUBSTR_SUFFIX) p += '%';
  for (char c : text) {
    // The escape character is escaped too, matching the ESCAPE '\' in FilterSubString. A prefix
    // search for a_b gives a\_b%, which finds a_b1 but not axb1; an empty text with CONTAINS gives
    // %%, which matches any value but NULL.
    if (c == '%' || c == '_' || c == '\\') p += '\\';
    p += c;
  }
  if (type == VELKACCOUNTDB_SUBSTR_CONTAINS || type == VELKACCOUNTDB_SUBSTR_PREFIX) p += '%';
  return p;
}

bool ValidDomainFileName(const char *name) {
  // The name becomes one component of a path, so it must not be able to step to another directory.
  // Null has to be ruled out before the call.
  std::string_view s(name);
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos;
}

int BadArg(int line) {
  VLIBCErrSetEx(VLIBC_ERR_BADARG, kSource, line);
  return -1;
}
#define BAD_ARG() BadArg(__LINE__)

}  // namespace
}  // namespace vlibc

struct VELKACCOUNTDB {
  vlibc::Db db;
  std::vector<std::string> columns;  // of "accounts", as the schema spells them

  bool enumerating = false;
  // Until SetPaging is called, a run starts at row 0, has no limit and sorts descending.
  int start = 0;
  int limit = 0;
  bool asc = false;
  bool skip_total = false;
  std::vector<std::string> fields;      // quoted
  std::vector<std::string> conditions;  // ANDed; "?" for each value in `values`
  std::vector<std::string> values;      // bound in order
  std::vector<std::string> sort;        // quoted
  // Stays -1 until a run has completed; GetEnumCount refuses a negative value.
  int count = -1;

  // The schema's spelling of a field, quoted; empty when it has no such.
  std::string Field(const char *name) const {
    if (name == nullptr) return {};
    // What is returned is the column's own spelling, so the caller's text never gets into the SQL
    // by this way: NAME asked for a column Name gives "Name" in quotes.
    for (const std::string &c : columns)
      if (vlibc::EqualsIgnoringAsciiCase(c, name)) return vlibc::QuoteIdentifier(c);
    return {};
  }
};

namespace vlibc {
namespace {

VELKACCOUNTDB *Open(int source, unsigned int kind, int flags, const char *domain) {
  if (source != VELKACCOUNTDB_SOURCE_DOMAIN || flags != VELKACCOUNTDB_OPEN_READONLY ||
      (kind != VELKACCOUNTDB_KIND_USER && kind != VELKACCOUNTDB_KIND_GROUP) ||
      domain == nullptr || !ValidDomainFileName(domain)) {
    BAD_ARG();
    return nullptr;
  }
  std::string path = velk::cacheform::FullDb(
      domain, kind == VELKACCOUNTDB_KIND_USER ? velk::cacheform::kUser : velk::cacheform::kGroup);
  sqlite3 *raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  // SQLite can hand out a connection even when opening fails, so it is owned before rc is looked
  // at.
  Db db(raw);
  if (rc != SQLITE_OK) {
    VLIBC_SET_ERR(rc == SQLITE_NOMEM ? VLIBC_ERR_NOMEM : VLIBC_ERR_OPEN);
    return nullptr;
  }
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);

  // Reading the schema is the first read: a file that is no database, or
  // no full one, fails here rather than at the first enumeration.
  sqlite3_stmt *st = nullptr;
  const std::string columns =
      std::string("SELECT name FROM pragma_table_info('") + velk::cacheform::kAccountsTable + "')";
  if (sqlite3_prepare_v2(db.get(), columns.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    VLIBC_SET_ERR(VLIBC_ERR_READ);
    return nullptr;
  }
  Stmt info(st);
  auto handle = std::make_unique<VELKACCOUNTDB>();
  while ((rc = sqlite3_step(info.get())) == SQLITE_ROW) {
    const unsigned char *name = sqlite3_column_text(info.get(), 0);
    if (name != nullptr) handle->columns.emplace_back(reinterpret_cast<const char *>(name));
  }
  if (rc != SQLITE_DONE || handle->columns.empty()) {
    VLIBC_SET_ERR(VLIBC_ERR_READ);
    return nullptr;
  }
  // The connection moves into the handle only once the schema is read; until then an early return
  // closes it through the local.
  handle->db = std::move(db);
  return handle.release();
}

int ActionInit(VELKACCOUNTDB *h, int action) {
  if (h == nullptr || action != VELKACCOUNTDB_ACTION_ENUM) return BAD_ARG();
  // Both are set aside because the reset below would otherwise close the connection and lose the
  // column names. Everything recorded by an earlier enumeration goes, its count included.
  Db db = std::move(h->db);
  std::vector<std::string> columns = std::move(h->columns);
  *h = VELKACCOUNTDB{};
  h->db = std::move(db);
  h->columns = std::move(columns);
  h->enumerating = true;
  return 0;
}

bool Enumerating(const VELKACCOUNTDB *h) { return h != nullptr && h->enumerating; }

int SetPaging(VELKACCOUNTDB *h, int start, int limit, int asc) {
  // Both 0 and -1 are accepted as "no limit"; Exec turns 0 into -1 when it binds.
  if (!Enumerating(h) || start < 0 || limit < -1) return BAD_ARG();
  h->start = start;
  h->limit = limit;
  h->asc = asc != 0;
  return 0;
}

int AddField(VELKACCOUNTDB *h, const char *field, const char *value) {
  // An enumeration names columns to read and has no use for a value, so one that is given is
  // refused. The order of these calls is the order of columns the callback sees.
  if (!Enumerating(h) || value != nullptr) return BAD_ARG();
  std::string quoted = h->Field(field);
  if (quoted.empty()) return BAD_ARG();
  h->fields.push_back(std::move(quoted));
  return 0;
}

// The fields are checked before anything is recorded.
int FilterSubString(VELKACCOUNTDB *h, const std::vector<const char *> &fields, const char *text,
                    int type) {
  if (!Enumerating(h) || text == nullptr || type < VELKACCOUNTDB_SUBSTR_CONTAINS ||
      type > VELKACCOUNTDB_SUBSTR_EQUALS)
    return BAD_ARG();
  std::vector<std::string> quoted;
  for (const char *f : fields) {
    quoted.push_back(h->Field(f));
    if (quoted.back().empty()) return BAD_ARG();
  }
  if (quoted.empty()) {
    // An OR over no fields is false, so an empty list matches no row rather than dropping the
    // filter.
    h->conditions.emplace_back("0");
    return 0;
  }
  std::string cond = "(";
  std::string pattern = LikePattern(text, type);
  for (size_t i = 0; i < quoted.size(); i++) {
    if (i > 0) cond += " OR ";
    cond += quoted[i] + " LIKE ? ESCAPE '\\'";
    // One copy of the pattern for each "?", since placeholders are bound by position. Two fields
    // give (a LIKE ? ... OR b LIKE ? ...) and push the pattern twice.
    h->values.push_back(pattern);
  }
  // The parentheses keep the ORs together when Where joins this with other conditions by AND.
  cond += ")";
  h->conditions.push_back(std::move(cond));
  return 0;
}

int AddClause(VELKACCOUNTDB *h, int kind, const char *clause) {
  if (!Enumerating(h) || kind != VELKACCOUNTDB_CLAUSE_AND || clause == nullptr) return BAD_ARG();
  // On lines of its own, so that a comment in it can't swallow the rest of
  // the query; a second statement after it is refused when preparing.
  h->conditions.push_back(std::string("(\n") + clause + "\n)");
  return 0;
}

int FilterOU(VELKACCOUNTDB *h, const char *ou) {
  if (!Enumerating(h) || ou == nullptr) return BAD_ARG();
  // The explicit COLLATE decides the comparison whatever collation the column has; NOCASE folds
  // ASCII letters only.
  h->conditions.emplace_back("\"ou\" = ? COLLATE NOCASE");
  h->values.emplace_back(ou);
  return 0;
}

int AddUpdateTimeClause(VELKACCOUNTDB *h) {
  if (!Enumerating(h)) return BAD_ARG();
  // The subquery is evaluated in the run, not now, so it reads the time from the same snapshot as
  // the rows. If it yields no row or NULL, the comparison is NULL and nothing matches.
  h->conditions.push_back(QuoteIdentifier(velk::cacheform::kUpdateTimeColumn) + " >= (SELECT " +
                          QuoteIdentifier(velk::cacheform::kLastUpdateColumn) + " FROM " +
                          QuoteIdentifier(velk::cacheform::kDomInfoTable) + ")");
  return 0;
}

int AddSortField(VELKACCOUNTDB *h, const char *field) {
  if (!Enumerating(h)) return BAD_ARG();
  std::string quoted = h->Field(field);
  if (quoted.empty()) return BAD_ARG();
  h->sort.push_back(std::move(quoted));
  return 0;
}

std::string Where(const VELKACCOUNTDB *h) {
  // Used for the page and for the count, so the same values bind to both at the same positions.
  // With no conditions the text is empty and the whole table qualifies.
  std::string where;
  for (size_t i = 0; i < h->conditions.size(); i++)
    where += (i == 0 ? " WHERE " : " AND ") + h->conditions[i];
  return where;
}

// Every key runs the same way, rid last: the order Name, rid is the one
// the Name index holds, so a page sorted by name is an index walk.
std::string PageQuery(const VELKACCOUNTDB *h) {
  const char *dir = h->asc ? " ASC" : " DESC";
  std::string sql = "SELECT ";
  for (size_t i = 0; i < h->fields.size(); i++) sql += (i == 0 ? "" : ", ") + h->fields[i];
  sql += " FROM " + QuoteIdentifier(velk::cacheform::kAccountsTable) + Where(h) + " ORDER BY ";
  for (const std::string &key : h->sort) sql += key + dir + ", ";
  // Being always there, rid keeps ORDER BY from ending up empty and settles ties between equal
  // sort keys, so that rows don't shift between pages. The limit and offset placeholders come
  // after those of the conditions, which Exec relies on when numbering them.
  sql += std::string("\"rid\"") + dir + " LIMIT ? OFFSET ?";
  return sql;
}

// One statement, nothing after it.
int Prepare(VELKACCOUNTDB *h, const std::string &sql, Stmt *out) {
  sqlite3_stmt *st = nullptr;
  const char *tail = nullptr;
  // The length counts the terminating zero, which spares SQLite a copy of the text.
  int rc = sqlite3_prepare_v2(h->db.get(), sql.c_str(), static_cast<int>(sql.size()) + 1, &st,
                              &tail);
  out->reset(st);
  // A null statement with SQLITE_OK means the text held nothing to run.
  if (rc != SQLITE_OK || st == nullptr) {
    VLIBC_SET_ERR(rc == SQLITE_NOMEM ? VLIBC_ERR_NOMEM : VLIBC_ERR_READ);
    return -1;
  }
  // SQLite compiles the first statement and points tail at the rest. A clause such as "1); SELECT
  // (1" closes the parenthesis and ends the statement there, so the tail starts with the second
  // SELECT and the call fails.
  for (; tail != nullptr && *tail != '\0'; tail++) {
    if (*tail != ' ' && *tail != '\n' && *tail != '\t' && *tail != '\r') return BAD_ARG();
  }
  return 0;
}

int BindValues(VELKACCOUNTDB *h, sqlite3_stmt *st) {
  for (size_t i = 0; i < h->values.size(); i++) {
    // SQLITE_STATIC makes SQLite keep the pointers instead of copying, so h->values must not
    // change until the statements are finalized. That binds the row callback too: it must not add
    // filters to this handle or initialize it again.
    if (sqlite3_bind_text(st, static_cast<int>(i) + 1, h->values[i].c_str(),
                          static_cast<int>(h->values[i].size()), SQLITE_STATIC) != SQLITE_OK) {
      VLIBC_SET_ERR(VLIBC_ERR_READ);
      return -1;
    }
  }
  return 0;
}

// A read transaction for the run; ended on every path.
class ReadTransaction {
 public:
  explicit ReadTransaction(sqlite3 *db) : db_(db) {
    // BEGIN fails when a transaction is already open on the connection, so a callback can't start
    // a second run on the same handle.
    ok_ = sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~ReadTransaction() {
    // A BEGIN that failed left nothing of ours to end.
    if (ok_) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  }
  explicit operator bool() const { return ok_; }

 private:
  sqlite3 *db_;
  bool ok_;
};

int Exec(VELKACCOUNTDB *h, VELKACCOUNTDBRowCallback cb, void *data) {
  if (!Enumerating(h) || h->fields.empty()) return BAD_ARG();
  // Cleared first, so that a run that fails further down doesn't leave the count of an earlier
  // one.
  h->count = -1;
  // First in, last out: the statements are finalized before it ends.
  ReadTransaction txn(h->db.get());
  if (!txn) {
    VLIBC_SET_ERR(VLIBC_ERR_READ);
    return -1;
  }
  Stmt page, total;
  if (Prepare(h, PageQuery(h), &page) != 0 || BindValues(h, page.get()) != 0) return -1;
  int n = static_cast<int>(h->values.size());
  // Parameters count from 1: with two values bound at 1 and 2, the limit is 3 and the offset 4.
  // SQLite takes a negative limit as none.
  sqlite3_bind_int64(page.get(), n + 1, h->limit == 0 ? -1 : h->limit);
  sqlite3_bind_int64(page.get(), n + 2, h->start);
  if (!h->skip_total) {
    const std::string count =
        "SELECT count(*) FROM " + QuoteIdentifier(velk::cacheform::kAccountsTable) + Where(h);
    // Prepared before the page is stepped, so a count query that can't be built fails before the
    // callback has seen a row.
    if (Prepare(h, count, &total) != 0 || BindValues(h, total.get()) != 0) return -1;
  }

  // Copies: the first step may prepare the statement anew (a bound LIKE
  // pattern can change its plan), which frees the names SQLite handed out.
  const int ncol = sqlite3_column_count(page.get());
  std::vector<std::string> name_texts;
  for (int i = 0; i < ncol; i++) {
    const char *name = sqlite3_column_name(page.get(), i);
    if (name == nullptr) {
      VLIBC_SET_ERR(VLIBC_ERR_NOMEM);
      return -1;
    }
    name_texts.emplace_back(name);
  }
  std::vector<char *> values(ncol), names(ncol);
  // Pointers are taken only after name_texts is full, since growing it could move the strings.
  for (int i = 0; i < ncol; i++) names[i] = name_texts[i].data();
  int delivered = 0, rc;
  while ((rc = sqlite3_step(page.get())) == SQLITE_ROW) {
    for (int i = 0; i < ncol; i++) {
      // The type is asked before the text, because reading the text may convert the value. NULL
      // arrives as a null pointer, distinct from an empty string; the texts last only until the
      // next step, so a callback that keeps them must copy.
      values[i] = sqlite3_column_type(page.get(), i) == SQLITE_NULL
                      ? nullptr
                      : reinterpret_cast<char *>(
                            const_cast<unsigned char *>(sqlite3_column_text(page.get(), i)));
    }
    // A nonzero return from the callback ends the run as a failure: rows already handed over stay
    // delivered, but no count is recorded. Without a callback the rows are just counted.
    if (cb != nullptr && cb(data, ncol, values.data(), names.data()) != 0) {
      VLIBC_SET_ERR(VLIBC_ERR_READ);
      return -1;
    }
    if (delivered < INT_MAX) delivered++;
  }
  if (rc != SQLITE_DONE) {
    VLIBC_SET_ERR(rc == SQLITE_NOMEM ? VLIBC_ERR_NOMEM : VLIBC_ERR_READ);
    return -1;
  }
  // With 120 matches, start 100 and limit 50, 20 rows are delivered: the count is 20 when the
  // total is skipped and 120 otherwise.
  int count = delivered;
  if (!h->skip_total) {
    // A count(*) without grouping yields exactly one row, so any other result is an error.
    if (sqlite3_step(total.get()) != SQLITE_ROW) {
      VLIBC_SET_ERR(VLIBC_ERR_READ);
      return -1;
    }
    sqlite3_int64 all = sqlite3_column_int64(total.get(), 0);
    count = all > INT_MAX ? INT_MAX : static_cast<int>(all);
  }
  h->count = count;
  return 0;
}

int GetQuery(VELKACCOUNTDB *h, char *buf, int cb) {
  if (!Enumerating(h)) return BAD_ARG();
  std::string sql = PageQuery(h);
  CopyOut(sql, buf, cb);
  // The length of the whole text, whatever the buffer holds. The text shows placeholders, not the
  // bound values.
  return static_cast<int>(sql.size());
}

}  // namespace
}  // namespace vlibc

using vlibc::Guarded;

extern "C" VELKACCOUNTDB *VELKACCOUNTDBOpen(int source, unsigned int kind, int flags,
                                            const char *szDomain, void *pReserved) {
  VELKACCOUNTDB *h = nullptr;
  // The result of Guarded is dropped: the caller learns of a failure from the handle, which stays
  // null unless Open returns one.
  Guarded(vlibc::kSource, -1, [&] {
    h = vlibc::Open(source, kind, flags, szDomain);
    return 0;
  });
  return h;
}

extern "C" void VELKACCOUNTDBClose(VELKACCOUNTDB *pDB) { delete pDB; }

extern "C" int VELKACCOUNTDBActionInit(VELKACCOUNTDB *pDB, int action) {
  return Guarded(vlibc::kSource, -1, [&] { return vlibc::ActionInit(pDB, action); });
}

extern "C" int VELKACCOUNTDBEnumSetPaging(VELKACCOUNTDB *pDB, int start, int limit, int asc) {
  // Sets plain numbers and allocates nothing, so it needs no Guarded.
  return vlibc::SetPaging(pDB, start, limit, asc);
}

extern "C" int VELKACCOUNTDBAddFieldValue(VELKACCOUNTDB *pDB, const char *szField,
                                          const char *szValue) {
  return Guarded(vlibc::kSource, -1, [&] { return vlibc::AddField(pDB, szField, szValue); });
}

extern "C" int VELKACCOUNTDBEnumFilterSubString(VELKACCOUNTDB *pDB, const char *szField,
                                                const char *szText, int type) {
  return Guarded(vlibc::kSource, -1, [&] {
    // The macro expands after the qualifier, to vlibc::BadArg with this line's number.
    if (szField == nullptr) return vlibc::BAD_ARG();
    return vlibc::FilterSubString(pDB, {szField}, szText, type);
  });
}

extern "C" int VELKACCOUNTDBEnumFilterFieldsSubString(VELKACCOUNTDB *pDB,
                                                      const VLIBCSzList *pFields,
                                                      const char *szText, int type) {
  return Guarded(vlibc::kSource, -1, [&] {
    if (pFields == nullptr) return vlibc::BAD_ARG();
    std::vector<const char *> fields;
    // A null entry is refused later, when Field finds no column for it.
    for (int i = 0; i < pFields->nItem; i++) fields.push_back(VLIBCSzListGet(pFields, i));
    return vlibc::FilterSubString(pDB, fields, szText, type);
  });
}

extern "C" int VELKACCOUNTDBAddClause(VELKACCOUNTDB *pDB, int kind, const char *szClause) {
  return Guarded(vlibc::kSource, -1, [&] { return vlibc::AddClause(pDB, kind, szClause); });
}

extern "C" int VELKACCOUNTDBEnumFilterOU(VELKACCOUNTDB *pDB, const char *szOU) {
  return Guarded(vlibc::kSource, -1, [&] { return vlibc::FilterOU(pDB, szOU); });
}

extern "C" int VELKACCOUNTDBAddUpdateTimeClause(VELKACCOUNTDB *pDB) {
  return Guarded(vlibc::kSource, -1, [&] { return vlibc::AddUpdateTimeClause(pDB); });
}

extern "C" int VELKACCOUNTDBEnumAddSortField(VELKACCOUNTDB *pDB, const char *szField) {
  return Guarded(vlibc::kSource, -1, [&] { return vlibc::AddSortField(pDB, szField); });
}

extern "C" int VELKACCOUNTDBEnumSetSkipCountTotal(VELKACCOUNTDB *pDB, int skip) {
  if (!vlibc::Enumerating(pDB)) return vlibc::BAD_ARG();
  pDB->skip_total = skip != 0;
  return 0;
}

extern "C" int VELKACCOUNTDBCoreEnumExecForSqliteCallback(VELKACCOUNTDB *pDB,
                                                          VELKACCOUNTDBRowCallback pfnCallback,
                                                          void *pData) {
  return Guarded(vlibc::kSource, -1, [&] { return vlibc::Exec(pDB, pfnCallback, pData); });
}

extern "C" int VELKACCOUNTDBGetEnumCount(VELKACCOUNTDB *pDB) {
  // Refuses before the first completed run, after a failed one, and after a new ActionInit.
  if (pDB == nullptr || pDB->count < 0) return vlibc::BAD_ARG();
  return pDB->count;
}

extern "C" int VELKACCOUNTDBEnumGetQuery(VELKACCOUNTDB *pDB, char *szBuf, int cbBuf) {
  return Guarded(vlibc::kSource, -1, [&] { return vlibc::GetQuery(pDB, szBuf, cbBuf); });
}
