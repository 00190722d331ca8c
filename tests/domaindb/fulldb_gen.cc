// Full domain databases for tests, in the form of docs/domain-cache.md.
#include "domaindb/fulldb_gen.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <unordered_map>

#include "cache_form.h"

namespace fulldb {
namespace {

constexpr const char *kSchema = velk::cacheform::kFullDbSchema;
constexpr const char *kIndexes = velk::cacheform::kFullDbIndexes;

// Write binds these nineteen parameters by position, so a column added or moved here needs its
// index changed there too. SQLite treats an unbound parameter as NULL and raises no error, so a
// missed index shows up only as wrong data.
constexpr char kInsert[] =
    "INSERT INTO accounts(rid,Name,distinguishedName,ou,FullName,Email,Description,"
    "Office,Telephone,Title,Department,Company,AccountExpires,AccountEnable,"
    "LockoutTime,pwdLastSet,ManagedBy,groupType,updateTime) "
    "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";

// The SQLite text is the handle's latest error, so this has to run before another call on the same
// handle replaces it. The abort runs no destructors: the database stays as it is on disk, and the
// next Write for the same path removes it.
[[noreturn]] void Die(const std::string &what, sqlite3 *db = nullptr) {
  std::fprintf(stderr, "fulldb: %s%s%s\n", what.c_str(), db ? ": " : "",
               db ? sqlite3_errmsg(db) : "");
  std::abort();
}

// sqlite3_close refuses while a statement is still open, and its result is dropped here. Write
// therefore finalizes its statements first and closes the handle by hand on the normal path.
struct DbClose {
  void operator()(sqlite3 *db) const { sqlite3_close(db); }
};
struct StmtFinalize {
  void operator()(sqlite3_stmt *s) const { sqlite3_finalize(s); }
};

void Exec(sqlite3 *db, const char *sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Die(sql, db);
}

// The length is passed along, so a set but empty string is stored as '' and stays distinct from
// NULL. SQLITE_TRANSIENT makes SQLite copy the bytes, so the value need not outlive the call.
void BindText(sqlite3_stmt *s, int i, const std::optional<std::string> &v) {
  if (v) {
    sqlite3_bind_text(s, i, v->data(), static_cast<int>(v->size()), SQLITE_TRANSIENT);
  } else {
    sqlite3_bind_null(s, i);
  }
}

void BindInt(sqlite3_stmt *s, int i, const std::optional<int64_t> &v) {
  if (v) {
    sqlite3_bind_int64(s, i, *v);
  } else {
    sqlite3_bind_null(s, i);
  }
}

// Path and LinkPath get their kind check from here, and Generate calls it for the check alone.
const char *KindWord(int kind) {
  if (kind != 0 && kind != 1) Die("kind must be 0 or 1");
  return kind == 0 ? "user" : "group";
}

// ---- generated accounts ----------------------------------------------------------

constexpr const char *kFirst[] = {
    "Ana",    "Ben",     "Chloe", "David",  "Emma",   "Farid", "Grace", "Hiro",
    "Ines",   "Jonas",   "Karin", "Liam",   "Maria",  "Noah",  "Olga",  "Pablo",
    "Quinn",  "Rosa",    "Sam",   "Tara",   "Umar",   "Vera",  "Will",  "Yuki",
    "Zoë",    "Jürgen",  "Łukasz", "Søren", "Håkon",  "Renée", "Çağla", "Ævar"};
// This list needs both plain ASCII and non-ASCII names. The retry loop in Generate draws until it
// gets the sort it wants, and for groups it looks at the last name alone, so it would never end if
// one sort were missing.
constexpr const char *kLast[] = {
    "Silva",  "Smith",  "Jones",   "Brown",  "Nakamura", "Okafor", "Petrov", "Garcia",
    "Müller", "Kowalski", "Rossi", "Dubois", "Novak",    "Larsen", "Chen",   "Kim",
    "Åström", "Nuñez",  "Öztürk",  "Wright", "Hughes",   "Berg",   "Costa",  "Patel"};
constexpr const char *kDept[] = {"Sales", "Finance", "Engineering", "Support", "Legal",
                                 "Marketing"};
constexpr const char *kSite[] = {"Lisbon", "Berlin", "Osaka"};
constexpr const char *kRole[] = {"Readers", "Editors", "Admins", "Team", "Project"};
constexpr const char *kTitle[] = {"Engineer", "Manager", "Analyst", "Clerk", "Director"};
constexpr char kBase[] = "DC=corp,DC=example";
constexpr int64_t kNever = 9223372036854775807LL;

// Each call takes exactly one number from the generator. Adding, removing or reordering calls, or
// changing the length of a list, changes the accounts that a given seed yields.
template <typename T, size_t N>
const char *Pick(std::mt19937 &rng, const T (&arr)[N]) {
  return arr[rng() % N];
}

// Lower-cases ASCII letters only; the others stay as written.
std::string AsciiLower(std::string s) {
  for (char &c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool NonAscii(const std::string &s) {
  // Unsigned, because the UTF-8 bytes of a non-ASCII letter would be negative in a signed char and
  // never reach 0x80.
  for (unsigned char c : s)
    if (c >= 0x80) return true;
  return false;
}

// Half the results get a site, as in "OU=Sales,OU=Berlin,DC=corp,DC=example". Six departments,
// each with no site or one of three, make 24 containers at most.
std::string Ou(std::mt19937 &rng, const char *dept) {
  std::string ou = std::string("OU=") + dept;
  if (rng() % 2 == 0) ou += std::string(",OU=") + Pick(rng, kSite);
  return ou + "," + kBase;
}

}  // namespace

std::string Path(int kind, std::string_view domain, std::string_view dir) {
  return std::string(dir) + "/.db.domain_" + KindWord(kind) + "_full." + std::string(domain);
}

std::string LinkPath(int kind, std::string_view dir) {
  return std::string(dir) + "/.db.domain_" + KindWord(kind) + "_full";
}

std::string OuOf(std::string_view dn) {
  for (size_t i = 0; i < dn.size(); i++) {
    // A hex escape such as \2C passes as well: the 2 is skipped and the C is no comma. A backslash
    // at the very end moves i past the size, which ends the loop with the empty result.
    if (dn[i] == '\\') {
      i++;  // the escaped character is part of the RDN
    } else if (dn[i] == ',') {
      return std::string(dn.substr(i + 1));
    }
  }
  return std::string();
}

std::string Write(const Options &o, const std::vector<Account> &accounts) {
  const std::string path = Path(o.kind, o.domain, o.dir);
  // SQLite could take a journal or WAL left beside the old file as belonging to the new one. The
  // results are ignored because these files are often absent.
  for (const char *suffix : {"", "-journal", "-wal", "-shm"}) unlink((path + suffix).c_str());
  sqlite3 *raw = nullptr;
  int rc = sqlite3_open(path.c_str(), &raw);
  // sqlite3_open usually hands back a handle even when it fails, so it gets its owner before rc is
  // looked at.
  std::unique_ptr<sqlite3, DbClose> db(raw);
  if (rc != SQLITE_OK) Die("open " + path, raw);

  Exec(db.get(), kSchema);
  // One transaction spans all rows, the dominfo row and the indexes. Without it each insert would
  // commit by itself, which is very slow for 100000 accounts.
  Exec(db.get(), "BEGIN");
  sqlite3_stmt *st = nullptr;
  if (sqlite3_prepare_v2(db.get(), kInsert, -1, &st, nullptr) != SQLITE_OK)
    Die("prepare", db.get());
  std::unique_ptr<sqlite3_stmt, StmtFinalize> insert(st);
  for (const Account &a : accounts) {
    sqlite3_stmt *s = insert.get();
    sqlite3_bind_int64(s, 1, a.rid);
    sqlite3_bind_text(s, 2, a.name.data(), static_cast<int>(a.name.size()), SQLITE_TRANSIENT);
    BindText(s, 3, a.dn.empty() ? std::nullopt : std::optional<std::string>(a.dn));
    // A given ou wins, even an empty one. Otherwise "CN=Ana,OU=Sales,DC=corp" gives
    // "OU=Sales,DC=corp", while "CN=Ana" gives nothing, so ou stays unset and is bound as NULL.
    std::optional<std::string> ou = a.ou;
    if (!ou) {
      std::string derived = OuOf(a.dn);
      if (!derived.empty()) ou = derived;
    }
    BindText(s, 4, ou);
    BindText(s, 5, a.full_name);
    BindText(s, 6, a.email);
    BindText(s, 7, a.description);
    BindText(s, 8, a.office);
    BindText(s, 9, a.telephone);
    BindText(s, 10, a.title);
    BindText(s, 11, a.department);
    BindText(s, 12, a.company);
    BindInt(s, 13, a.account_expires);
    BindInt(s, 14, a.account_enable);
    BindInt(s, 15, a.lockout_time);
    BindInt(s, 16, a.pwd_last_set);
    BindText(s, 17, a.managed_by);
    BindInt(s, 18, a.group_type);
    sqlite3_bind_int64(s, 19, a.update_time.value_or(o.last_update));
    if (sqlite3_step(s) != SQLITE_DONE) Die("insert rid " + std::to_string(a.rid), db.get());
    // A reset readies the statement for the next row but keeps its bindings. No value leaks into
    // that row, because each pass binds all nineteen parameters again.
    sqlite3_reset(s);
  }
  insert.reset();

  sqlite3_stmt *info = nullptr;
  if (sqlite3_prepare_v2(db.get(),
                         "INSERT INTO dominfo(domain,lockoutDuration,lastUpdate) VALUES(?,?,?)",
                         -1, &info, nullptr) != SQLITE_OK)
    Die("prepare dominfo", db.get());
  std::unique_ptr<sqlite3_stmt, StmtFinalize> dominfo(info);
  sqlite3_bind_text(info, 1, o.domain.c_str(), -1, SQLITE_TRANSIENT);
  BindInt(info, 2, o.lockout_duration);
  sqlite3_bind_int64(info, 3, o.last_update);
  if (sqlite3_step(info) != SQLITE_DONE) Die("insert dominfo", db.get());
  dominfo.reset();
  // Building the indexes after the rows saves updating them on every insert.
  Exec(db.get(), kIndexes);
  Exec(db.get(), "COMMIT");
  // Ownership is released so that the result of the close can be checked, which the deleter would
  // not do.
  if (sqlite3_close(db.release()) != SQLITE_OK) Die("close " + path);

  if (o.link) {
    const std::string link = LinkPath(o.kind, o.dir);
    // symlink fails when the name already exists, so an earlier link has to go first.
    unlink(link.c_str());
    const std::string target = path.substr(path.rfind('/') + 1);
    if (symlink(target.c_str(), link.c_str()) != 0) Die("symlink " + link);
  }
  return path;
}

std::vector<Account> Generate(int kind, size_t n, uint32_t seed) {
  KindWord(kind);
  std::mt19937 rng(seed);
  // RIDs 1000.. shuffled: a directory hands them out over years, not in order.
  std::vector<int64_t> rids(n);
  for (size_t i = 0; i < n; i++) rids[i] = 1000 + static_cast<int64_t>(i);
  // A Fisher-Yates shuffle written out by hand: std::shuffle may use the generator differently in
  // each standard library, which would break the promise of equal output for equal seeds. With n
  // of 0 or 1 nothing is swapped.
  for (size_t i = n; i > 1; i--) std::swap(rids[i - 1], rids[rng() % i]);

  // Counts how often each base name came up. The first "ana.silva" stays bare and the next ones
  // become "ana.silva1" and "ana.silva2". The name lists contain no digits, so a numbered name
  // can't equal another base.
  std::unordered_map<std::string, int> seen;
  std::vector<Account> out;
  out.reserve(n);
  for (size_t i = 0; i < n; i++) {
    Account a;
    a.rid = rids[i];
    const char *dept = Pick(rng, kDept);
    // About one in eight with non-ASCII letters.
    std::string first, last;
    // Drawn once, before the loop, so the share of non-ASCII names doesn't depend on how many such
    // names the lists hold.
    bool want_non_ascii = rng() % 8 == 0;
    do {
      first = Pick(rng, kFirst);
      last = Pick(rng, kLast);
    } while (NonAscii(kind == 0 ? first + last : last) != want_non_ascii);  // groups show only the last name
    const std::string ou = Ou(rng, dept);
    if (kind == 0) {
      std::string base = AsciiLower(first + "." + last);
      int count = seen[base]++;
      a.name = count == 0 ? base : base + std::to_string(count);
      std::string display = first + " " + last;
      if (count != 0) display += " " + std::to_string(count);
      a.full_name = display;
      // Some directories name people "Last, First".
      std::string cn = rng() % 50 == 0 ? last + "\\, " + first : display;
      a.dn = "CN=" + cn + "," + ou;
      a.email = a.name + "@corp.example";
      a.description = std::string(dept) + " staff";
      a.office = std::string("Room ") + std::to_string(100 + rng() % 400);
      a.telephone = "+1 555 " + std::to_string(1000 + rng() % 9000);
      a.title = Pick(rng, kTitle);
      a.department = dept;
      a.company = "Corp Example";
      // One draw decides between three cases: 0 gives an expiry of 0, 1 gives the fixed time, and
      // 2 to 9 give kNever.
      uint32_t r = rng() % 10;
      a.account_expires = r == 0 ? 0 : r == 1 ? 133500000000000000LL : kNever;
      a.account_enable = rng() % 10 == 0 ? 0 : 1;
      a.lockout_time = rng() % 25 == 0 ? 133400000000000000LL : 0;
      // The cast keeps the product in 64 bits; it can reach 9,999,990,000,000.
      a.pwd_last_set = 133000000000000000LL + static_cast<int64_t>(rng() % 1000000) * 10000000;
    } else {
      std::string base = std::string(dept) + " " + Pick(rng, kRole);
      if (want_non_ascii) base += " " + last;
      int count = seen[AsciiLower(base)]++;
      a.name = count == 0 ? base : base + " " + std::to_string(count);
      a.dn = "CN=" + a.name + ",OU=Groups," + ou;
      a.description = "Members of " + a.name;
      if (rng() % 3 == 0) a.email = AsciiLower(std::string(dept)) + std::to_string(i) + "@corp.example";
      // This DN is put together from the drawn names and isn't looked up among generated users, so
      // it may match no account.
      a.managed_by = "CN=" + first + " " + last + "," + ou;
      static constexpr int64_t kTypes[] = {-2147483646, -2147483644, 2};
      a.group_type = kTypes[rng() % 3];
    }
    out.push_back(std::move(a));
  }
  return out;
}

// Fields are written without escaping, so a name or DN with a tab or line feed would break the
// line format. An empty DN leaves an empty third field.
std::string RawList(const std::vector<Account> &accounts) {
  std::string out;
  for (const Account &a : accounts)
    out += a.name + "\t" + std::to_string(a.rid) + "\t" + a.dn + "\n";
  return out;
}

}  // namespace fulldb
