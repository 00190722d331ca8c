// The SMB service package's library, as far as the domain cache uses it:
// the domain plug-in that learns which accounts of a domain changed while
// the plain database is rebuilt. Ours only records what it is told, one
// line per call, in /run/velksmb/plugin.log, so that a test or a person can
// read the calls back:
//
//   alloc
//   sethash rids=<RIDs in the hash>
//   check domain=<DOMAIN> db=<path> rids=<n> new=<n> removed=<n> renamed=<n>
//   check domain=<DOMAIN> db=<path> failed=<why>
//   memberchange kind=<0|1> rows=<rows of the database now at the last path checked>
//   free
//
// new, removed and renamed compare the hash with the domain's table in the
// database at the path (opened read-only), which still holds the previous
// build; a missing database or table counts as empty. A previous database
// that can't be read fails the check (-1).
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "vlibc.h"

#define VELKSMB_API extern "C" __attribute__((visibility("default")))

namespace {

constexpr char kLogDir[] = "/run/velksmb";
constexpr char kLog[] = "/run/velksmb/plugin.log";

// Not std::to_string: its digit table is a "unique" symbol, which would
// keep the library mapped after dlclose (and a reinstalled package unseen).
std::string Num(int64_t n) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(n));
  return buf;
}

struct DomainPlugin {
  // The builder's hash: it stays valid only until the check that follows
  // returns, so it is dropped there.
  const VLIBCSzHash *hash = nullptr;
  std::string last_db;
};

// One write(2) per line: appends from several processes don't interleave.
void Record(const std::string &line) {
  mkdir(kLogDir, 0755);
  int fd = open(kLog, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  std::string text = line + "\n";
  (void)!write(fd, text.data(), text.size());
  close(fd);
}

struct DbClose {
  void operator()(sqlite3 *db) const { sqlite3_close(db); }
};
struct StmtFinalize {
  void operator()(sqlite3_stmt *st) const { sqlite3_finalize(st); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

// Opens an existing database read-only; *absent when there is none.
Db OpenReadOnly(const std::string &path, bool *absent) {
  struct stat st;
  *absent = stat(path.c_str(), &st) != 0;
  if (*absent) return nullptr;
  sqlite3 *raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) return nullptr;
  return db;
}

// The hash's RIDs that a previous row can match, with their names, in RID
// order. A previous row's RID comes back from SQLite as an
// integer, which matches only a key that is its plain decimal text
// ("007", "+7" or " 7" never do), so the other keys stay out: they are new.
struct Key {
  int64_t rid;
  const char *name;  // the hash's value, taken while walking it in its order
  // The name's first bytes, NUL-padded: most names fit whole, so comparing
  // them in RID order does not reach into the hash at random.
  char head[16];

  bool SameName(const char *other) const {
    const size_t n = strnlen(other, sizeof head);
    if (std::memcmp(head, other, n) != 0) return false;
    if (n < sizeof head) return head[n] == '\0';
    return std::strcmp(name + sizeof head, other + sizeof head) == 0;
  }
};

bool PlainDecimal(const char *text, int64_t *rid) {
  const size_t len = std::strlen(text);
  auto [end, ec] = std::from_chars(text, text + len, *rid);
  if (ec != std::errc() || end != text + len) return false;
  const char *digits = text[0] == '-' ? text + 1 : text;
  return digits[0] != '0' || (len == 1 && digits == text);  // no leading zeros, no "-0"
}

std::vector<Key> KeysInRidOrder(const VLIBCSzHash *hash) {
  const int n = VLIBCSzHashCount(hash);
  std::vector<Key> keys;
  keys.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    int64_t rid;
    if (!PlainDecimal(VLIBCSzHashKeyAt(hash, i), &rid)) continue;
    Key key{rid, VLIBCSzHashValueAt(hash, i), {}};
    std::memcpy(key.head, key.name, strnlen(key.name, sizeof key.head));
    keys.push_back(key);
  }
  auto by_rid = [](const Key &a, const Key &b) { return a.rid < b.rid; };
  if (!std::is_sorted(keys.begin(), keys.end(), by_rid))
    std::sort(keys.begin(), keys.end(), by_rid);
  return keys;
}

struct Changes {
  int64_t previous = 0;  // RIDs in the previous table
  int64_t kept = 0;      // of those, RIDs the hash has too
  int64_t renamed = 0;   // of those, with another name
};

// Walks the previous rows that `sql` gives (RID, name) beside the hash's
// keys, both in RID order. 1 when done, 0 when the rows came out of RID
// order (nothing counted then), -1 when they can't be read.
int Merge(sqlite3 *db, const char *sql, const std::vector<Key> &keys, Changes *changes) {
  sqlite3_stmt *raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return -1;
  Stmt rows(raw);
  Changes counted;
  size_t k = 0;
  bool have = false;      // a previous row read
  int64_t rid = 0;        // its RID
  bool matched = false;   // the hash has that RID (at keys[k - 1])
  bool renamed = false;   // and another name for it
  int rc;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    const int64_t next = sqlite3_column_int64(raw, 0);
    if (have && next < rid) return 0;
    const unsigned char *text = sqlite3_column_text(raw, 1);
    const char *name = text ? reinterpret_cast<const char *>(text) : "";
    // A RID given twice (not in a table the builder made) counts once, with
    // the last name read.
    if (have && next == rid) {
      if (matched) {
        counted.renamed -= renamed;
        renamed = !keys[k - 1].SameName(name);
        counted.renamed += renamed;
      }
      continue;
    }
    rid = next;
    have = true;
    counted.previous++;
    while (k < keys.size() && keys[k].rid < rid) k++;
    matched = k < keys.size() && keys[k].rid == rid;
    renamed = false;
    if (matched) {
      counted.kept++;
      renamed = !keys[k].SameName(name);
      counted.renamed += renamed;
      k++;
    }
  }
  if (rc != SQLITE_DONE) return -1;
  *changes = counted;
  return 1;
}

// Compares the hash with the previous build's table of the domain (the
// builder names tables as the domain list does; SQLite matches names
// without regard to ASCII case): both walked in RID order side by side, so
// the previous table is never held in memory. false with *why when the
// database can't be read.
bool CompareWithPrevious(const std::string &path, const char *domain, const VLIBCSzHash *hash,
                         Changes *changes, std::string *why) {
  bool absent = false;
  Db db = OpenReadOnly(path, &absent);
  if (absent) return true;
  if (!db) {
    *why = "open";
    return false;
  }
  sqlite3_stmt *raw = nullptr;
  if (sqlite3_prepare_v2(db.get(), "SELECT 1 FROM sqlite_master WHERE type='table' AND name=? COLLATE NOCASE",
                         -1, &raw, nullptr) != SQLITE_OK) {
    *why = "unreadable";
    return false;
  }
  Stmt exists(raw);
  sqlite3_bind_text(raw, 1, domain, -1, SQLITE_STATIC);
  int rc = sqlite3_step(raw);
  if (rc == SQLITE_DONE) return true;  // a domain new to this database
  if (rc != SQLITE_ROW) {
    *why = "unreadable";
    return false;
  }
  exists.reset();
  const std::vector<Key> keys = KeysInRidOrder(hash);
  // The builder's rid is the table's integer key, which SQLite gives back
  // in order without sorting; a table of another make may hold RIDs that
  // only read as integers, and is sorted by those.
  for (const char *fmt : {"SELECT rid, Name FROM \"%w\" ORDER BY rid",
                          "SELECT CAST(rid AS INTEGER) AS r, Name FROM \"%w\" ORDER BY r"}) {
    char *sql = sqlite3_mprintf(fmt, domain);
    if (sql == nullptr) {
      *why = "memory";
      return false;
    }
    rc = Merge(db.get(), sql, keys, changes);
    sqlite3_free(sql);
    if (rc != 0) break;
  }
  if (rc != 1) {
    *why = "unreadable";
    return false;
  }
  return true;
}

int64_t CountRows(const std::string &path) {
  bool absent = false;
  Db db = OpenReadOnly(path, &absent);
  if (!db) return -1;
  sqlite3_stmt *raw = nullptr;
  if (sqlite3_prepare_v2(db.get(), "SELECT name FROM sqlite_master WHERE type='table'", -1, &raw,
                         nullptr) != SQLITE_OK)
    return -1;
  Stmt tables(raw);
  int64_t total = 0;
  while (sqlite3_step(raw) == SQLITE_ROW) {
    char *sql = sqlite3_mprintf("SELECT count(*) FROM \"%w\"",
                                reinterpret_cast<const char *>(sqlite3_column_text(raw, 0)));
    if (sql == nullptr) return -1;
    sqlite3_stmt *count = nullptr;
    int rc = sqlite3_prepare_v2(db.get(), sql, -1, &count, nullptr);
    sqlite3_free(sql);
    Stmt owner(count);
    if (rc != SQLITE_OK || sqlite3_step(count) != SQLITE_ROW) return -1;
    total += sqlite3_column_int64(count, 0);
  }
  return total;
}

int CheckDbChange(DomainPlugin *plugin, const char *domain, const char *db_path) {
  std::string head = std::string("check domain=") + (domain ? domain : "") +
                     " db=" + (db_path ? db_path : "");
  const VLIBCSzHash *hash = plugin->hash;
  plugin->hash = nullptr;
  if (hash == nullptr || domain == nullptr || db_path == nullptr) {
    Record(head + " failed=arguments");
    return -1;
  }
  plugin->last_db = db_path;
  Changes changes;
  std::string why;
  if (!CompareWithPrevious(db_path, domain, hash, &changes, &why)) {
    Record(head + " failed=" + why);
    return -1;
  }
  const int n = VLIBCSzHashCount(hash);
  Record(head + " rids=" + Num(n) + " new=" + Num(n - changes.kept) +
         " removed=" + Num(changes.previous - changes.kept) + " renamed=" + Num(changes.renamed));
  return 0;
}

}  // namespace

// No exception leaves the library: its callers are C.
VELKSMB_API void *VELKSMBDomainPluginAlloc(void) {
  try {
    auto plugin = std::make_unique<DomainPlugin>();
    Record("alloc");
    return plugin.release();
  } catch (...) {
    return nullptr;
  }
}

VELKSMB_API void VELKSMBDomainPluginFree(void *pPlugin) {
  if (pPlugin == nullptr) return;
  try {
    Record("free");
  } catch (...) {
  }
  delete static_cast<DomainPlugin *>(pPlugin);
}

VELKSMB_API int VELKSMBDomainPluginSetHash(void *pPlugin, VLIBCSzHash *pHash) {
  if (pPlugin == nullptr) return -1;
  static_cast<DomainPlugin *>(pPlugin)->hash = pHash;
  try {
    Record("sethash rids=" + Num(pHash ? VLIBCSzHashCount(pHash) : 0));
  } catch (...) {
  }
  return 0;
}

VELKSMB_API int VELKSMBDomainPluginDomainMemberChange(void *pPlugin, int type) {
  if (pPlugin == nullptr) return -1;
  try {
    auto *plugin = static_cast<DomainPlugin *>(pPlugin);
    int64_t rows = plugin->last_db.empty() ? -1 : CountRows(plugin->last_db);
    Record("memberchange kind=" + Num(type) + " rows=" + Num(rows));
  } catch (...) {
    return -1;
  }
  return 0;
}

VELKSMB_API int VELKSMBCheckDbChange(void *pPlugin, const char *szDomain, const char *szDbPath) {
  if (pPlugin == nullptr) return -1;
  try {
    return CheckDbChange(static_cast<DomainPlugin *>(pPlugin), szDomain, szDbPath);
  } catch (...) {
    return -1;
  }
}
