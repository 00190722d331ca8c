// "net ads velkdb": fetches a domain's users, groups and OUs with stock net.
//
// Sections: arguments; DN and SID helpers; which domain answered; files
// replaced by rename; one kind's raw list and full database; the fetch (one
// search, or attribute by attribute when the output was ambiguous); the OU
// list; the entry point.
#include "velkdb.h"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ads_search.h"
#include "frame/replacement.h"
#include "fulldb_schema.h"
#include "text.h"
#include "vlibc.h"

namespace velkadapter {
namespace {

constexpr char kPrivateDir[] = "/usr/velk/etc/private/";
constexpr char kRawBase[2][16] = {"domain_user.", "domain_group."};
constexpr char kFullBase[2][24] = {".db.domain_user_full", ".db.domain_group_full"};
constexpr char kAccountsFilter[] =
    "(|(objectCategory=Person)(&(objectCategory=group)(!(groupType=-2147483643))))";

enum Kind { kUser = 0, kGroup = 1 };

// Attributes that hold no text an account's owner can write: names, SIDs,
// numbers, and DNs, which the directory prints with line breaks escaped.
const std::vector<std::string> kIdentityAttrs = {
    "distinguishedName", "sAMAccountName", "objectSid",  "sAMAccountType", "userAccountControl",
    "accountExpires",    "lockoutTime",    "pwdLastSet", "groupType",      "managedBy"};

// Free text, and the column each fills; groups have only the first three.
struct TextAttr {
  const char *ldap;
  const char *column;
  bool groups;
};
constexpr TextAttr kTextAttrs[] = {
    {"displayName", "FullName", true},
    {"mail", "Email", true},
    {"description", "Description", true},
    {"physicalDeliveryOfficeName", "Office", false},
    {"telephoneNumber", "Telephone", false},
    {"title", "Title", false},
    {"department", "Department", false},
    {"company", "Company", false},
};

void Fail(const std::string &why) { std::fprintf(stderr, "net ads velkdb: %s\n", why.c_str()); }

// ---- arguments ------------------------------------------------------------------------

struct Args {
  std::string sub;
  std::string filter;  // search only
  std::string server;  // -S, empty for the joined domain
  bool machine = false;
};

bool ParseArgs(int argc, char **argv, Args *a, std::string *err) {
  if (argc < 1 || argv[0] == nullptr) {
    *err = "usage: net ads velkdb dirsync|search FILTER|ou -P [-S server]";
    return false;
  }
  a->sub = argv[0];
  if (a->sub != "dirsync" && a->sub != "search" && a->sub != "ou") {
    *err = "unknown subcommand \"" + a->sub + "\"";
    return false;
  }
  bool have_filter = false;
  for (int i = 1; i < argc; i++) {
    std::string_view arg = argv[i];
    if (arg == "-P" || arg == "--machine-pass") {
      a->machine = true;
    } else if (arg == "-S" || arg == "--server") {
      if (i + 1 >= argc) {
        *err = "-S needs a server";
        return false;
      }
      a->server = argv[++i];
    } else if (arg.substr(0, 9) == "--server=") {
      a->server = std::string(arg.substr(9));
    } else if (arg.size() > 2 && arg.substr(0, 2) == "-S") {
      a->server = std::string(arg.substr(2));
    } else if (a->sub == "search" && !have_filter && !arg.empty() && arg[0] != '-') {
      a->filter = std::string(arg);
      have_filter = true;
    } else {
      *err = "unexpected argument \"" + std::string(arg) + "\"";
      return false;
    }
  }
  if (a->sub == "search" && a->filter.empty()) {
    *err = "search needs an LDAP filter";
    return false;
  }
  if (!a->machine) {
    *err = "only the machine account (-P) is supported";
    return false;
  }
  if (a->server.find_first_of("\r\n\t ") != std::string::npos || a->server == "-") {
    *err = "bad server name";
    return false;
  }
  return true;
}

std::vector<std::string> NetOpts(const Args &a) {
  std::vector<std::string> opts = {"-P"};
  if (!a.server.empty()) {
    opts.push_back("-S");
    opts.push_back(a.server);
  }
  return opts;
}

// ---- DN and SID helpers -------------------------------------------------------------

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Where the first RDN ends: the first comma not escaped by a backslash.
size_t FirstRdnEnd(std::string_view dn) {
  for (size_t i = 0; i < dn.size(); i++) {
    if (dn[i] == '\\') {
      i++;
    } else if (dn[i] == ',') {
      return i;
    }
  }
  return std::string_view::npos;
}

bool Unescape(std::string_view in, std::string *out) {
  out->clear();
  for (size_t i = 0; i < in.size(); i++) {
    if (in[i] != '\\') {
      out->push_back(in[i]);
      continue;
    }
    if (i + 1 >= in.size()) return false;
    int hi = HexValue(in[i + 1]);
    int lo = i + 2 < in.size() ? HexValue(in[i + 2]) : -1;
    if (hi >= 0 && lo >= 0) {
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out->push_back(in[++i]);
    }
  }
  return true;
}

// Texts that go into a tab-separated, line-per-record file.
bool FitsLine(std::string_view s) {
  return !s.empty() && s.find_first_of(std::string_view("\t\r\n\0", 4)) == std::string_view::npos;
}

bool ParseInt64(std::string_view s, int64_t *v) {
  if (s.empty() || s.size() > 20) return false;
  std::string copy(s);
  char *end = nullptr;
  errno = 0;
  long long x = std::strtoll(copy.c_str(), &end, 10);
  if (errno != 0 || end != copy.c_str() + copy.size()) return false;
  *v = x;
  return true;
}

}  // namespace

std::string ParentDn(std::string_view dn) {
  size_t end = FirstRdnEnd(dn);
  if (end == std::string_view::npos) return {};
  dn.remove_prefix(end + 1);
  while (!dn.empty() && dn[0] == ' ') dn.remove_prefix(1);
  return std::string(dn);
}

bool FirstRdnValue(std::string_view dn, std::string_view type, std::string *value) {
  std::string_view rdn = dn.substr(0, FirstRdnEnd(dn));
  size_t eq = rdn.find('=');
  if (eq == std::string_view::npos || !EqualNoCase(rdn.substr(0, eq), type)) return false;
  return Unescape(rdn.substr(eq + 1), value);
}

std::string DnsNameOfDn(std::string_view dn) {
  std::string dns;
  while (!dn.empty()) {
    size_t end = FirstRdnEnd(dn);
    std::string_view rdn = dn.substr(0, end);
    std::string value;
    if (rdn.size() > 3 && EqualNoCase(rdn.substr(0, 3), "DC=") && Unescape(rdn.substr(3), &value)) {
      if (!dns.empty()) dns.push_back('.');
      for (char c : value) dns.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    }
    if (end == std::string_view::npos) break;
    dn.remove_prefix(end + 1);
  }
  return dns;
}

bool RidInDomain(std::string_view sid, std::string_view domain_sid, uint32_t *rid) {
  if (domain_sid.empty() || sid.size() <= domain_sid.size() + 1 ||
      sid.substr(0, domain_sid.size()) != domain_sid || sid[domain_sid.size()] != '-')
    return false;
  std::string_view tail = sid.substr(domain_sid.size() + 1);
  if (tail.size() > 10) return false;
  uint64_t v = 0;
  for (char c : tail) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return false;
  *rid = static_cast<uint32_t>(v);
  return true;
}

bool LockoutSeconds(std::string_view value, int64_t *seconds) {
  int64_t v = 0;
  if (!ParseInt64(value, &v)) return false;
  if (v == INT64_MIN) {
    *seconds = v;
  } else {
    *seconds = (v < 0 ? -v : v) / 10000000;
  }
  return true;
}

namespace {

// ---- which domain answered -------------------------------------------------------------

struct Domain {
  std::string dn, sid, dns, netbios;
  std::optional<int64_t> lockout;
  bool own = false;
};

bool IsDomainSid(std::string_view sid) {
  // S-1-5-21 and three sub-authorities.
  if (sid.substr(0, 9) != "S-1-5-21-") return false;
  int dashes = 0;
  for (char c : sid.substr(9)) {
    if (c == '-') {
      dashes++;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dashes == 2;
}

bool ReadDomainObject(const std::vector<std::string> &opts, Domain *d, std::string *err) {
  std::vector<LdapRecord> records;
  if (AdsSearch(opts, "(objectClass=domain)", {"objectSid", "lockoutDuration"}, &records, err) !=
      0)
    return false;
  const LdapRecord *found = nullptr;
  for (const auto &r : records) {
    const std::string *sid = r.Get("objectSid");
    if (sid == nullptr || r.Count("objectSid") != 1 || !IsDomainSid(*sid)) continue;
    if (found != nullptr) {
      *err = "the directory holds more than one domain object";
      return false;
    }
    found = &r;
  }
  if (found == nullptr) {
    *err = "the directory gave no domain object";
    return false;
  }
  d->dn = found->dn;
  d->sid = *found->Get("objectSid");
  d->dns = DnsNameOfDn(d->dn);
  int64_t seconds = 0;
  if (const std::string *v = found->Get("lockoutDuration"); v && LockoutSeconds(*v, &seconds))
    d->lockout = seconds;
  if (d->dns.empty()) {
    *err = "the domain object's name has no DNS form: " + d->dn;
    return false;
  }
  return true;
}

bool ValidNetbiosName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  return true;
}

// The NetBIOS name from the controller's CLDAP answer. Stock net falls back
// to the joined domain's controllers when -S names one that doesn't answer,
// so the answer counts only when it is of the domain whose objects we read.
bool ReadNetbiosName(const std::vector<std::string> &opts, Domain *d, std::string *err) {
  std::vector<std::string> args = {"ads", "lookup"};
  args.insert(args.end(), opts.begin(), opts.end());
  std::string out;
  int rc = RunStockTool("net", args, [&](std::string_view s) { out.append(s); }, err);
  if (rc < 0) return false;
  if (rc != 0) {
    *err = "net ads lookup failed (exit status " + std::to_string(rc) + ")";
    return false;
  }
  std::string dns = ColonValue(out, "Domain").value_or("");
  std::string netbios = ColonValue(out, "Pre-Win2k Domain").value_or("");
  if (!EqualNoCase(dns, d->dns)) {
    *err = "the controller that answered the lookup is of \"" + dns + "\", not of \"" + d->dns +
           "\"";
    return false;
  }
  if (!ValidNetbiosName(netbios)) {
    *err = "the lookup gave no usable NetBIOS domain name";
    return false;
  }
  for (char &c : netbios)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  d->netbios = netbios;
  return true;
}

// Our own workgroup, as stock Samba reads smb.conf.
std::string LocalWorkgroup() {
  std::string out, err;
  // Its complaints about other settings are no concern of ours.
  if (RunStockTool("testparm", {"-s", "--parameter-name=workgroup"},
                   [&](std::string_view s) { out.append(s); }, &err, Stderr::kDrop) < 0)
    return {};
  return std::string(Trim(std::string_view(out).substr(0, out.find('\n'))));
}

// ---- files replaced by rename -----------------------------------------------------------

// Stopping the domain updates ends a fetch with SIGTERM to its process
// group. What it had half written must not stay behind: the temporaries are
// known to a handler that removes them before the signal takes its course.
// (A fetch killed outright leaves them to the next run, which removes the
// temporaries of writers that are gone before it names its own.)
constexpr int kMaxTemps = 8;
char g_temp_paths[kMaxTemps][4096];
volatile sig_atomic_t g_temp_used[kMaxTemps];

void RemoveTempsAndDie(int sig) {
  for (int i = 0; i < kMaxTemps; i++)
    if (g_temp_used[i]) unlink(g_temp_paths[i]);
  signal(sig, SIG_DFL);
  raise(sig);
}

void RemoveTempsOnStop() {
  struct sigaction sa = {};
  sa.sa_handler = RemoveTempsAndDie;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction old;
    // A signal the caller had us ignore stays ignored.
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
      sigaction(sig, &sa, nullptr);
  }
}

int RegisterTemp(const std::string &path) {
  if (path.size() >= sizeof g_temp_paths[0]) return -1;
  for (int i = 0; i < kMaxTemps; i++) {
    if (g_temp_used[i]) continue;
    std::memcpy(g_temp_paths[i], path.c_str(), path.size() + 1);
    // The handler must never see the flag before the path.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_temp_used[i] = 1;
    return i;
  }
  return -1;
}

void UnregisterTemp(int slot) {
  if (slot >= 0) g_temp_used[slot] = 0;
}

// One of our files under replacement by the frame's writer, known to the
// stop handler while it exists; a failure comes with its text in *err.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile &) = delete;
  TempFile &operator=(const TempFile &) = delete;
  ~TempFile() {
    file_.reset();
    UnregisterTemp(slot_);
  }

  // Fresh (never a planted file or link), with the mode of the file it
  // will replace.
  bool Create(const std::string &target, std::string *err) {
    slot_ = RegisterTemp(velk::frame::TemporaryName(target.c_str()));
    file_.emplace(target.c_str());
    if (!file_->Create()) {
      *err = "can't create " + path() + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }

  // The descriptor as a stream, which stays the writer's.
  std::FILE *Stream() { return file_->Stream(); }
  // The path alone, for SQLite to open.
  void CloseFd() { file_->Close(); }

  bool Sync(std::string *err, const char *what = " to disk") {
    bool ok = file_->Sync();
    if (!ok) *err = "can't write " + path() + what + ": " + std::strerror(errno);
    return ok;
  }

  bool Commit(std::string *err) {
    if (!file_->Commit()) {
      *err = "can't move " + path() + " to " + file_->target() + ": " + std::strerror(errno);
      return false;
    }
    UnregisterTemp(slot_);
    slot_ = -1;
    return true;
  }

  const std::string &path() const { return file_->path(); }

 private:
  std::optional<velk::frame::Replacement> file_;
  int slot_ = -1;
};

// The link to the joined domain's full database, relative so that it
// survives the directory being moved.
bool PutLink(const std::string &link, const std::string &target, std::string *err) {
  char now[4096];
  ssize_t n = readlink(link.c_str(), now, sizeof now - 1);
  if (n >= 0 && std::string_view(now, static_cast<size_t>(n)) == target) return true;
  char name[4096];
  if (VLIBCFileITmpName(link.c_str(), name, sizeof name) != 0) {
    *err = "can't name a temporary beside " + link;
    return false;
  }
  const std::string tmp = name;
  if (symlink(target.c_str(), tmp.c_str()) != 0 || rename(tmp.c_str(), link.c_str()) != 0) {
    *err = "can't link " + link + " to " + target + ": " + std::strerror(errno);
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

// ---- one kind's raw list and full database ------------------------------------------------

struct SqliteClose {
  void operator()(sqlite3 *db) const { sqlite3_close(db); }
};
struct StmtFinalize {
  void operator()(sqlite3_stmt *s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, SqliteClose>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

constexpr const char *kSchema = velkadapter::kFullDbSchema;
constexpr const char *kIndexes = velkadapter::kFullDbIndexes;

constexpr char kInsert[] =
    "INSERT INTO accounts(rid,Name,distinguishedName,ou,FullName,Email,Description,Office,"
    "Telephone,Title,Department,Company,AccountExpires,AccountEnable,LockoutTime,pwdLastSet,"
    "ManagedBy,groupType,updateTime) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,"
    "?16,?17,?18,?19)";

// Parameter numbers of kInsert.
enum Param {
  kRid = 1, kName, kDn, kOu, kFullName, kEmail, kDescription, kOffice, kTelephone, kTitle,
  kDepartment, kCompany, kAccountExpires, kAccountEnable, kLockoutTime, kPwdLastSet,
  kManagedBy, kGroupType, kUpdateTime
};

// One account as read, its values pointing into the record.
struct Account {
  Kind kind;
  uint32_t rid;
  const std::string *name, *dn;
  const LdapRecord *record;
};

class KindWriter {
 public:
  bool Open(Kind kind, const Domain &d, std::string *err) {
    kind_ = kind;
    const std::string dir = kPrivateDir;
    if (!raw_.Create(dir + kRawBase[kind] + d.netbios, err)) return false;
    raw_file_ = raw_.Stream();
    if (raw_file_ == nullptr) {
      *err = "can't open " + raw_.path() + ": " + std::strerror(errno);
      return false;
    }
    if (!full_.Create(dir + kFullBase[kind] + "." + d.netbios, err)) return false;
    full_.CloseFd();
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(full_.path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    db_.reset(db);
    if (rc != SQLITE_OK) return SqlFail("open", err);
    // A crash leaves only a temporary to throw away: no journal, no syncs
    // until the whole file is written.
    if (!Exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA page_size=16384;", err) ||
        !Exec(kSchema, err) || !Exec("BEGIN;", err))
      return false;
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(db_.get(), kInsert, -1, &s, nullptr) != SQLITE_OK)
      return SqlFail("prepare", err);
    insert_.reset(s);
    return true;
  }

  bool Add(const Account &a, int64_t now, bool with_text, std::string *err) {
    if (std::fprintf(raw_file_, "%s\t%u\t%s\n", a.name->c_str(), a.rid, a.dn->c_str()) < 0) {
      *err = "can't write " + raw_.path() + ": " + std::strerror(errno);
      return false;
    }
    sqlite3_stmt *s = insert_.get();
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    const LdapRecord &r = *a.record;
    sqlite3_bind_int64(s, kRid, a.rid);
    Text(kName, a.name);
    Text(kDn, a.dn);
    std::string ou = ParentDn(*a.dn);
    sqlite3_bind_text(s, kOu, ou.data(), static_cast<int>(ou.size()), SQLITE_TRANSIENT);
    if (with_text) {
      Text(kFullName, r.Get("displayName"));
      Text(kEmail, r.Get("mail"));
      Text(kDescription, r.Get("description"));
    }
    if (kind_ == kUser) {
      if (with_text) {
        Text(kOffice, r.Get("physicalDeliveryOfficeName"));
        Text(kTelephone, r.Get("telephoneNumber"));
        Text(kTitle, r.Get("title"));
        Text(kDepartment, r.Get("department"));
        Text(kCompany, r.Get("company"));
      }
      Int(kAccountExpires, r.Get("accountExpires"));
      int64_t uac = 0;
      if (const std::string *v = r.Get("userAccountControl"); v && ParseInt64(*v, &uac))
        sqlite3_bind_int64(s, kAccountEnable, (uac & 0x2) != 0 ? 0 : 1);
      // Never locked out: no value at all.
      if (!Int(kLockoutTime, r.Get("lockoutTime"))) sqlite3_bind_int64(s, kLockoutTime, 0);
      Int(kPwdLastSet, r.Get("pwdLastSet"));
    } else {
      Text(kManagedBy, r.Get("managedBy"));
      Int(kGroupType, r.Get("groupType"));
    }
    sqlite3_bind_int64(s, kUpdateTime, now);
    if (sqlite3_step(s) != SQLITE_DONE) return SqlFail("insert", err);
    return true;
  }

  // One free-text column of one account, for the reads attribute by attribute.
  bool SetText(const char *column, uint32_t rid, const std::string &value, std::string *err) {
    Stmt &st = updates_[column];
    if (!st) {
      std::string sql = std::string("UPDATE accounts SET \"") + column + "\"=?1 WHERE rid=?2";
      sqlite3_stmt *s = nullptr;
      if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
        return SqlFail("prepare", err);
      st.reset(s);
    }
    sqlite3_reset(st.get());
    sqlite3_bind_text(st.get(), 1, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    sqlite3_bind_int64(st.get(), 2, rid);
    if (sqlite3_step(st.get()) != SQLITE_DONE) return SqlFail("update", err);
    return true;
  }

  // Indexes, the domain row, the commit; both files written to disk.
  bool Finish(const Domain &d, int64_t now, std::string *err) {
    raw_file_ = nullptr;
    if (!raw_.Sync(err, "")) return false;
    insert_.reset();
    updates_.clear();
    if (!Exec(kIndexes, err)) return false;
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(db_.get(),
                           "INSERT INTO dominfo(domain,lockoutDuration,lastUpdate) VALUES(?1,?2,?3)",
                           -1, &s, nullptr) != SQLITE_OK)
      return SqlFail("prepare", err);
    Stmt info(s);
    sqlite3_bind_text(s, 1, d.netbios.c_str(), -1, SQLITE_STATIC);
    if (d.lockout) sqlite3_bind_int64(s, 2, *d.lockout);
    sqlite3_bind_int64(s, 3, now);
    if (sqlite3_step(s) != SQLITE_DONE) return SqlFail("insert", err);
    info.reset();
    if (!Exec("COMMIT;", err)) return false;
    if (sqlite3_close(db_.release()) != SQLITE_OK) {
      *err = "can't close " + full_.path();
      return false;
    }
    return full_.Sync(err);
  }

  bool Commit(std::string *err) { return full_.Commit(err) && raw_.Commit(err); }

  ~KindWriter() {
    insert_.reset();
    updates_.clear();
  }

 private:
  bool Exec(const char *sql, std::string *err) {
    char *msg = nullptr;
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, &msg) == SQLITE_OK) return true;
    *err = "SQL error in " + full_.path() + ": " + (msg ? msg : "?");
    sqlite3_free(msg);
    return false;
  }
  bool SqlFail(const char *what, std::string *err) {
    *err = std::string("SQL ") + what + " failed in " + full_.path() + ": " +
           (db_ ? sqlite3_errmsg(db_.get()) : "out of memory");
    return false;
  }
  void Text(int param, const std::string *v) {
    if (v != nullptr)
      sqlite3_bind_text(insert_.get(), param, v->data(), static_cast<int>(v->size()),
                        SQLITE_STATIC);
  }
  bool Int(int param, const std::string *v) {
    int64_t x = 0;
    if (v == nullptr || !ParseInt64(*v, &x)) return false;
    sqlite3_bind_int64(insert_.get(), param, x);
    return true;
  }

  Kind kind_ = kUser;
  TempFile raw_, full_;
  std::FILE *raw_file_ = nullptr;  // raw_'s stream
  Db db_;
  Stmt insert_;
  std::unordered_map<std::string, Stmt> updates_;
};

// ---- the fetch -------------------------------------------------------------------------------

// An entry as an account of the domain: a user or group with one name, one
// SID of this domain and texts that fit a raw-list line. False for anything
// else (contacts, foreign principals, other domains' built-ins).
bool ToAccount(const LdapRecord &r, const Domain &d, Account *a) {
  if (!r.well_formed || r.Count("sAMAccountName") != 1 || r.Count("objectSid") != 1 ||
      r.Count("sAMAccountType") != 1)
    return false;
  int64_t type = 0;
  if (!ParseInt64(*r.Get("sAMAccountType"), &type)) return false;
  // 0x3...: user accounts; 0x1... and 0x2...: groups and aliases.
  switch (type >> 28) {
    case 3: a->kind = kUser; break;
    case 1:
    case 2: a->kind = kGroup; break;
    default: return false;
  }
  a->name = r.Get("sAMAccountName");
  a->dn = &r.dn;
  a->record = &r;
  return RidInDomain(*r.Get("objectSid"), d.sid, &a->rid) && FitsLine(*a->name) &&
         FitsLine(*a->dn);
}

class Fetch {
 public:
  Fetch(const Domain &d, int64_t now) : domain_(d), now_(now) {}

  bool Open(std::string *err) {
    return writers_[kUser].Open(kUser, domain_, err) && writers_[kGroup].Open(kGroup, domain_, err);
  }

  // One entry; `identity_only`: the texts come later, attribute by attribute.
  bool Take(const LdapRecord &r, bool identity_only, std::string *err) {
    Account a;
    if (!ToAccount(r, domain_, &a)) return true;
    // Single-valued attributes with a second value: a line of some text
    // value that named one of them.
    for (auto it = r.attrs.begin(); it != r.attrs.end(); it = r.attrs.upper_bound(it->first))
      if (r.attrs.count(it->first) > 1) suspect_ = true;
    if (!rids_.insert(a.rid).second) return true;
    if (identity_only) by_dn_[r.dn] = {a.kind, a.rid};
    return writers_[a.kind].Add(a, now_, !identity_only, err);
  }

  bool suspect() const { return suspect_; }

  // The free texts of one attribute from its own search, for the entries
  // whose DN that output names exactly once in a whole entry.
  bool AddTexts(const TextAttr &attr, const std::vector<LdapRecord> &records, std::string *err) {
    std::unordered_map<std::string, int> seen;
    for (const auto &r : records)
      if (!r.dn.empty()) seen[r.dn]++;
    for (const auto &r : records) {
      if (!r.well_formed || seen[r.dn] != 1 || r.Count(attr.ldap) != 1) continue;
      auto it = by_dn_.find(r.dn);
      if (it == by_dn_.end()) continue;
      if (it->second.first == kGroup && !attr.groups) continue;
      if (!writers_[it->second.first].SetText(attr.column, it->second.second, *r.Get(attr.ldap),
                                              err))
        return false;
    }
    return true;
  }

  bool Store(std::string *err) {
    if (!writers_[kUser].Finish(domain_, now_, err) || !writers_[kGroup].Finish(domain_, now_, err) ||
        !writers_[kUser].Commit(err) || !writers_[kGroup].Commit(err))
      return false;
    if (domain_.own) {
      const std::string dir = kPrivateDir;
      for (const char *base : kFullBase)
        if (!PutLink(dir + base, std::string(base) + "." + domain_.netbios, err)) return false;
    }
    // The renames last only once the directory is on disk.
    if (!velk::frame::SyncDirectoryOf(kPrivateDir)) {
      *err = std::string("can't sync ") + kPrivateDir + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }

 private:
  const Domain &domain_;
  int64_t now_;
  KindWriter writers_[2];
  std::unordered_set<uint32_t> rids_;
  std::unordered_map<std::string, std::pair<Kind, uint32_t>> by_dn_;
  bool suspect_ = false;
};

std::vector<std::string> AllAttrs() {
  std::vector<std::string> attrs = kIdentityAttrs;
  for (const auto &t : kTextAttrs) attrs.push_back(t.ldap);
  return attrs;
}

// One search into the fetch: each entry taken as it comes (only the
// identity attributes when `identity_only`). 0, or -1 with the reason.
int SearchInto(Fetch &fetch, const std::vector<std::string> &opts, const std::string &filter,
               const std::vector<std::string> &attrs, bool identity_only,
               AdsSearchSummary *summary, std::string *err) {
  std::string write_err;
  bool write_ok = true;
  if (AdsSearchEach(opts, filter, attrs,
                    [&](LdapRecord &&r) {
                      if (write_ok) write_ok = fetch.Take(r, identity_only, &write_err);
                    },
                    summary, err) != 0)
    return -1;
  if (!write_ok) {
    *err = write_err;
    return -1;
  }
  return 0;
}

// One search with every attribute; when its output can't be told apart
// (a value with a blank line or a line naming an attribute), the accounts
// again from the attributes that hold no free text, and each text
// attribute by itself.
int FetchAccounts(const Args &args, const Domain &d, std::string *err) {
  const std::vector<std::string> opts = NetOpts(args);
  const std::string filter = args.sub == "search" ? args.filter : kAccountsFilter;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  {
    Fetch fetch(d, now);
    AdsSearchSummary summary;
    if (!fetch.Open(err) || SearchInto(fetch, opts, filter, AllAttrs(), false, &summary, err) != 0)
      return -1;
    if (!summary.ambiguous() && !fetch.suspect()) return fetch.Store(err) ? 0 : -1;
  }
  std::fprintf(stderr,
               "net ads velkdb: values with line breaks made the directory's answer ambiguous; "
               "reading it again attribute by attribute\n");

  Fetch fetch(d, now);
  AdsSearchSummary summary;
  if (!fetch.Open(err) || SearchInto(fetch, opts, filter, kIdentityAttrs, true, &summary, err) != 0)
    return -1;
  if (summary.ambiguous()) {
    *err = "the directory's answer is ambiguous even without free-text attributes";
    return -1;
  }
  for (const auto &attr : kTextAttrs) {
    std::vector<LdapRecord> records;
    if (AdsSearchEach(opts, filter, {attr.ldap},
                      [&](LdapRecord &&r) { records.push_back(std::move(r)); }, &summary,
                      err) != 0 ||
        !fetch.AddTexts(attr, records, err))
      return -1;
  }
  return fetch.Store(err) ? 0 : -1;
}

int FetchDomain(const Args &args) {
  RemoveTempsOnStop();
  const std::vector<std::string> opts = NetOpts(args);
  std::string err;
  Domain d;
  if (!ReadDomainObject(opts, &d, &err) || !ReadNetbiosName(opts, &d, &err)) {
    Fail(err);
    return 1;
  }
  d.own = args.server.empty() || EqualNoCase(LocalWorkgroup(), d.netbios);
  if (FetchAccounts(args, d, &err) != 0) {
    Fail(err);
    return 1;
  }
  return 0;
}

// ---- the OU list -----------------------------------------------------------------------------

// "OU=Labs,OU=Engineering,DC=corp,DC=example" -> "corp.example/Engineering/Labs",
// a "/" in a name written "\/".
std::string CanonicalPath(std::string_view dn) {
  std::vector<std::string> names;
  std::string dns;
  while (!dn.empty()) {
    size_t end = FirstRdnEnd(dn);
    std::string_view rdn = dn.substr(0, end);
    size_t eq = rdn.find('=');
    std::string value;
    if (eq != std::string_view::npos && Unescape(rdn.substr(eq + 1), &value)) {
      if (EqualNoCase(rdn.substr(0, eq), "DC")) {
        dns = dns.empty() ? value : dns + "." + value;
      } else {
        std::string escaped;
        for (char c : value) {
          if (c == '/') escaped.push_back('\\');
          escaped.push_back(c);
        }
        names.push_back(escaped);
      }
    }
    if (end == std::string_view::npos) break;
    dn.remove_prefix(end + 1);
  }
  std::string path = dns;
  for (auto it = names.rbegin(); it != names.rend(); ++it) path += "/" + *it;
  return path;
}

int ListOus(const Args &args) {
  std::vector<LdapRecord> records;
  std::string err;
  if (AdsSearch(NetOpts(args), "(objectClass=organizationalUnit)", {"distinguishedName"},
                &records, &err) != 0) {
    Fail(err);
    return 1;
  }
  std::vector<std::pair<std::string, std::string>> lines;  // path, line
  for (const auto &r : records) {
    std::string name;
    if (!FirstRdnValue(r.dn, "OU", &name) || !FitsLine(name) || !FitsLine(r.dn)) continue;
    std::string path = CanonicalPath(r.dn);
    lines.emplace_back(path, name + "\t" + path + "\t" + r.dn + "\n");
  }
  // Parents before their children.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto &l : lines) out += l.second;
  // All or nothing: the caller keeps the output only when we exit with 0.
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    Fail(std::string("can't write the OU list: ") + std::strerror(errno));
    return 1;
  }
  return 0;
}

}  // namespace

// ---- the entry point -------------------------------------------------------------------------

int VelkdbMain(int argc, char **argv) {
  Args args;
  std::string err;
  if (!ParseArgs(argc, argv, &args, &err)) {
    Fail(err);
    return 1;
  }
  if (args.sub == "ou") return ListOus(args);
  return FetchDomain(args);
}

}  // namespace velkadapter
