// "net ads velkdb": fetches a domain's users, groups and OUs over LDAP.
//
// Sections: arguments; DN and SID helpers; which domain answered; files
// replaced by rename; one kind's raw list and full database; the fetch (in
// full, or the changes since the last one); the OU list; the entry point.
#include "velkdb.h"

#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ads_search.h"
#include "dirsync.h"
#include "frame/replacement.h"
#include "fulldb_schema.h"
#include "ldap_client.h"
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

// What an account's row is made of. "name" changes with every rename or
// move, so that the synchronisation control reports those too.
const std::vector<std::string> kAccountAttrs = {
    "objectGUID",      "sAMAccountName", "objectSid",   "sAMAccountType",
    "userAccountControl", "accountExpires", "lockoutTime", "pwdLastSet",
    "groupType",       "managedBy",      "displayName", "mail",
    "description",     "physicalDeliveryOfficeName", "telephoneNumber", "title",
    "department",      "company",        "name"};

// userAccountControl: the account is disabled; it is another domain's trust.
constexpr int64_t kUacDisabled = 0x2;
constexpr int64_t kUacInterdomainTrust = 0x800;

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
  std::string dc;  // the controller's DNS host name, lower case
  std::string address;  // the controller's, as the lookup reached it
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

bool ValidNetbiosName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  return true;
}

bool ValidHostName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          c == '-' || c == '.'))
      return false;
  return true;
}

std::string LowerAscii(std::string s) {
  for (char &c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Whether `address` (as the lookup printed it) is one that `server` names.
bool ServerHasAddress(const std::string &server, const std::string &address) {
  addrinfo hints = {};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *list = nullptr;
  if (getaddrinfo(server.c_str(), nullptr, &hints, &list) != 0) return false;
  bool found = false;
  for (addrinfo *a = list; a != nullptr && !found; a = a->ai_next) {
    char text[NI_MAXHOST];
    if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) ==
        0)
      found = address == text;
  }
  freeaddrinfo(list);
  return found;
}

// The controller (stock net's CLDAP lookup: the domain's DNS and NetBIOS
// names and the controller's host name, which Kerberos needs). Stock net
// falls back to the joined domain's controllers when -S names one that
// doesn't answer, so an answer counts only from the server named: that
// controller, one at that address, or one of that domain.
bool LookupController(const Args &args, Domain *d, std::string *err) {
  std::vector<std::string> cmd = {"ads", "lookup"};
  const std::vector<std::string> opts = NetOpts(args);
  cmd.insert(cmd.end(), opts.begin(), opts.end());
  std::string out;
  int rc = RunStockNetReading(cmd, [&](std::string_view s) { out.append(s); }, err);
  if (rc < 0) return false;
  if (rc != 0) {
    *err = "net ads lookup failed (exit status " + std::to_string(rc) + ")";
    return false;
  }
  d->dns = LowerAscii(ColonValue(out, "Domain").value_or(""));
  d->dc = LowerAscii(ColonValue(out, "Domain Controller").value_or(""));
  std::string netbios = ColonValue(out, "Pre-Win2k Domain").value_or("");
  std::string address = ColonValue(out, "Information for Domain Controller").value_or("");
  if (!args.server.empty() && !EqualNoCase(args.server, d->dc) &&
      !EqualNoCase(args.server, d->dns) && !ServerHasAddress(args.server, address)) {
    *err = "the controller that answered the lookup (" + address + ") is not " + args.server;
    return false;
  }
  if (!ValidHostName(d->dns) || !ValidHostName(d->dc)) {
    *err = "the lookup gave no usable domain or controller name";
    return false;
  }
  if (!ValidNetbiosName(netbios)) {
    *err = "the lookup gave no usable NetBIOS domain name";
    return false;
  }
  for (char &c : netbios)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  d->netbios = netbios;
  d->address = address.find_first_not_of("0123456789abcdefABCDEF.:") == std::string::npos
                   ? address
                   : std::string();
  return true;
}

// The domain object: the naming context's root, with the domain's SID.
bool ReadDomainObject(Directory &dir, Domain *d, std::string *err) {
  if (!dir.DefaultNamingContext(&d->dn, err)) return false;
  int found = 0;
  if (!dir.Search(d->dn, Scope::kBase, "(objectClass=domain)", {"objectSid", "lockoutDuration"},
                  [&](LdapRecord &&r, std::string *) {
                    found++;
                    if (const std::string *sid = r.Get("objectSid"); sid && r.Count("objectSid") == 1)
                      d->sid = *sid;
                    int64_t seconds = 0;
                    if (const std::string *v = r.Get("lockoutDuration");
                        v && LockoutSeconds(*v, &seconds))
                      d->lockout = seconds;
                    return true;
                  },
                  err))
    return false;
  if (found != 1 || !IsDomainSid(d->sid)) {
    *err = "the directory gave no domain object at " + d->dn;
    return false;
  }
  // The controller that answered the lookup serves the domain it named.
  if (!EqualNoCase(DnsNameOfDn(d->dn), d->dns)) {
    *err = "the controller serves \"" + DnsNameOfDn(d->dn) + "\", not \"" + d->dns + "\"";
    return false;
  }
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
// temporaries of writers that are gone before it names its own.) The
// machine account's credential cache and its directory are known to it too.
constexpr int kMaxTemps = 12;
char g_temp_paths[kMaxTemps][4096];
volatile sig_atomic_t g_temp_used[kMaxTemps];

void RemoveTempsAndDie(int sig) {
  for (int i = 0; i < kMaxTemps; i++)
    if (g_temp_used[i]) unlink(g_temp_paths[i]);
  for (int i = 0; i < kMaxTemps; i++)
    if (g_temp_used[i]) rmdir(g_temp_paths[i]);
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

// A fetch in full keeps the first of two entries with one RID; a change
// replaces the row of its RID, and any other row of its GUID.
constexpr char kInsertColumns[] =
    " INTO accounts(rid,Name,distinguishedName,ou,FullName,Email,Description,Office,"
    "Telephone,Title,Department,Company,AccountExpires,AccountEnable,LockoutTime,pwdLastSet,"
    "ManagedBy,groupType,updateTime,objectGUID) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,"
    "?13,?14,?15,?16,?17,?18,?19,?20)";

// Parameter numbers of the insert.
enum Param {
  kRid = 1, kName, kDn, kOu, kFullName, kEmail, kDescription, kOffice, kTelephone, kTitle,
  kDepartment, kCompany, kAccountExpires, kAccountEnable, kLockoutTime, kPwdLastSet,
  kManagedBy, kGroupType, kUpdateTime, kGuid
};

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
  // the current full database) a copy of it for the changes to go into.
  bool Open(Kind kind, const Domain &d, const std::string &from, std::string *err) {
    kind_ = kind;
    incremental_ = !from.empty();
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
    if (incremental_ && !CopyFrom(from, err)) return false;
    // A crash leaves only a temporary to throw away: no journal, no syncs
    // until the whole file is written.
    if (!Exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;", err) ||
        (!incremental_ && !Exec("PRAGMA page_size=16384;", err)) ||
        (!incremental_ && !Exec(kSchema, err)) || !Exec("BEGIN;", err))
      return false;
    const std::string insert =
        std::string(incremental_ ? "INSERT OR REPLACE" : "INSERT OR IGNORE") + kInsertColumns;
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(db_.get(), insert.c_str(), -1, &s, nullptr) != SQLITE_OK)
      return SqlFail("prepare", err);
    insert_.reset(s);
    return true;
  }

  bool Add(const Account &a, int64_t now, std::string *err) {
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
        std::fprintf(raw_file_, "%s\t%u\t%s\n", a.name->c_str(), a.rid, a.dn->c_str()) < 0) {
      *err = "can't write " + raw_.path() + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }

  // The row of an object that is gone, or no longer an account of ours.
  bool Remove(const std::string &guid, std::string *err) {
    return Run("DELETE FROM accounts WHERE objectGUID=?1", guid, err) &&
           Run("DELETE FROM others WHERE objectGUID=?1", guid, err);
  }
  // An object of the filter that is no account of ours.
  bool AddOther(const std::string &guid, std::string *err) {
    return Run("INSERT OR IGNORE INTO others(objectGUID) VALUES(?1)", guid, err);
  }
  // Whether the database knows the object, as an account or another.
  bool Known(const std::string &guid, bool *known, std::string *err) {
    *known = false;
    return Query("SELECT EXISTS(SELECT 1 FROM accounts WHERE objectGUID=?1) OR "
                 "EXISTS(SELECT 1 FROM others WHERE objectGUID=?1)",
                 guid, [&](sqlite3_stmt *s) { *known = sqlite3_column_int(s, 0) != 0; }, err);
  }
  // The objects it knows.
  bool KnownCount(long *count, std::string *err) {
    return Query("SELECT (SELECT count(*) FROM accounts)+(SELECT count(*) FROM others)", "",
                 [&](sqlite3_stmt *s) { *count = static_cast<long>(sqlite3_column_int64(s, 0)); },
                 err);
  }

  // Which rows the directory still holds: every GUID it lists is marked,
  // and the rows of the others go.
  bool BeginSweep(std::string *err) {
    return Exec("CREATE TEMP TABLE listed(guid TEXT PRIMARY KEY) WITHOUT ROWID;", err);
  }
  bool Listed(const std::string &guid, std::string *err) {
    return Run("INSERT OR IGNORE INTO temp.listed(guid) VALUES(?1)", guid, err);
  }
  bool EndSweep(std::string *err) {
    return Exec("DELETE FROM accounts WHERE objectGUID IS NULL OR objectGUID NOT IN "
                "(SELECT guid FROM temp.listed); DELETE FROM others WHERE objectGUID NOT IN "
                "(SELECT guid FROM temp.listed); DROP TABLE temp.listed;",
                err);
  }

  // Indexes (or, after changes, the raw list), the domain row, the commit;
  // both files written to disk.
  bool Finish(const Domain &d, int64_t now, std::string *err) {
    if (incremental_ && !WriteRawFromDb(err)) return false;
    raw_file_ = nullptr;
    if (!raw_.Sync(err, "")) return false;
    insert_.reset();
    statements_.clear();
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
    return full_.Sync(err);
  }

  bool Commit(std::string *err) { return full_.Commit(err) && raw_.Commit(err); }

  ~KindWriter() {
    insert_.reset();
    statements_.clear();
  }

 private:
  // The current full database, page by page, into the temporary one.
  bool CopyFrom(const std::string &from, std::string *err) {
    sqlite3 *raw = nullptr;
    int rc = sqlite3_open_v2(from.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    Db src(raw);
    if (rc != SQLITE_OK) {
      *err = "can't open " + from + ": " + (src ? sqlite3_errmsg(src.get()) : "out of memory");
      return false;
    }
    sqlite3_backup *b = sqlite3_backup_init(db_.get(), "main", src.get(), "main");
    if (b == nullptr) return SqlFail("copy", err);
    rc = sqlite3_backup_step(b, -1);
    sqlite3_backup_finish(b);
    if (rc != SQLITE_DONE) return SqlFail("copy", err);
    return true;
  }

  bool WriteRawFromDb(std::string *err) {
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
                       static_cast<long long>(sqlite3_column_int64(s, 1)), dn ? dn : "") < 0) {
        *err = "can't write " + raw_.path() + ": " + std::strerror(errno);
        return false;
      }
    }
    return rc == SQLITE_DONE || SqlFail("read", err);
  }

  // One statement with one text parameter, prepared once; `row` sees its
  // one row when there is one.
  bool Query(const char *sql, const std::string &value,
             const std::function<void(sqlite3_stmt *)> &row, std::string *err) {
    Stmt &st = statements_[sql];
    if (!st) {
      sqlite3_stmt *s = nullptr;
      if (sqlite3_prepare_v2(db_.get(), sql, -1, &s, nullptr) != SQLITE_OK)
        return SqlFail("prepare", err);
      st.reset(s);
    }
    sqlite3_reset(st.get());
    sqlite3_bind_text(st.get(), 1, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    int rc = sqlite3_step(st.get());
    if (rc == SQLITE_ROW && row) {
      row(st.get());
      rc = sqlite3_step(st.get());
    }
    if (rc != SQLITE_DONE) return SqlFail("update", err);
    return true;
  }
  bool Run(const char *sql, const std::string &value, std::string *err) {
    return Query(sql, value, nullptr, err);
  }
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
  bool incremental_ = false;
  TempFile raw_, full_;
  std::FILE *raw_file_ = nullptr;  // raw_'s stream
  Db db_;
  Stmt insert_;
  std::unordered_map<std::string, Stmt> statements_;
};

// ---- the fetch -------------------------------------------------------------------------------

// An entry as an account of the domain: a user or group with one name, one
// SID of this domain, its GUID and texts that fit a raw-list line. False
// for anything else (contacts, foreign principals, other domains' built-ins
// and trust accounts, objects that are deleted).
bool ToAccount(const LdapRecord &r, const Domain &d, Account *a) {
  if (r.dn.empty() || r.Count("sAMAccountName") != 1 || r.Count("objectSid") != 1 ||
      r.Count("sAMAccountType") != 1 || r.Count("objectGUID") != 1 ||
      r.Get("objectGUID")->empty())
    return false;
  if (const std::string *deleted = r.Get("isDeleted"); deleted && EqualNoCase(*deleted, "TRUE"))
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
  int64_t uac = 0;
  if (const std::string *v = r.Get("userAccountControl");
      v && ParseInt64(*v, &uac) && (uac & kUacInterdomainTrust) != 0)
    return false;
  a->name = r.Get("sAMAccountName");
  a->dn = &r.dn;
  a->guid = r.Get("objectGUID");
  a->record = &r;
  return RidInDomain(*r.Get("objectSid"), d.sid, &a->rid) && FitsLine(*a->name) &&
         FitsLine(*a->dn);
}

class Fetch {
 public:
  Fetch(const Domain &d, int64_t now) : domain_(d), now_(now) {}

  // `incremental`: the changes go into copies of the current databases.
  bool Open(bool incremental, std::string *err) {
    incremental_ = incremental;
    for (Kind k : {kUser, kGroup})
      if (!writers_[k].Open(k, domain_, incremental ? CurrentFullDb(k) : std::string(), err))
        return false;
    return true;
  }

  // One entry of the filter, as it arrives: an account's row, or, for any
  // other object, its GUID among the others. After changes, whatever the
  // object was before goes first.
  bool Take(const LdapRecord &r, std::string *err) {
    const std::string *guid = r.Get("objectGUID");
    if (const std::string *del = r.Get("isDeleted"); del && EqualNoCase(*del, "TRUE"))
      return !incremental_ || guid == nullptr || Remove(*guid, err);
    if (incremental_ && guid != nullptr && !Remove(*guid, err)) return false;
    Account a;
    if (ToAccount(r, domain_, &a)) return writers_[a.kind].Add(a, now_, err);
    return guid == nullptr || guid->empty() || writers_[kUser].AddOther(*guid, err);
  }

  bool Remove(const std::string &guid, std::string *err) {
    return writers_[kUser].Remove(guid, err) && writers_[kGroup].Remove(guid, err);
  }
  bool BeginSweep(std::string *err) {
    return writers_[kUser].BeginSweep(err) && writers_[kGroup].BeginSweep(err);
  }
  bool Listed(const std::string &guid, std::string *err) {
    return writers_[kUser].Listed(guid, err) && writers_[kGroup].Listed(guid, err);
  }
  bool EndSweep(std::string *err) {
    return writers_[kUser].EndSweep(err) && writers_[kGroup].EndSweep(err);
  }
  bool Known(const std::string &guid, bool *known, std::string *err) {
    if (!writers_[kUser].Known(guid, known, err)) return false;
    return *known || writers_[kGroup].Known(guid, known, err);
  }
  bool KnownCount(long *count, std::string *err) {
    long users = 0, groups = 0;
    if (!writers_[kUser].KnownCount(&users, err) || !writers_[kGroup].KnownCount(&groups, err))
      return false;
    *count = users + groups;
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

  std::string CurrentFullDb(Kind k) const {
    return std::string(kPrivateDir) + kFullBase[k] + "." + domain_.netbios;
  }

 private:
  const Domain &domain_;
  int64_t now_;
  bool incremental_ = false;
  KindWriter writers_[2];
};

// The accounts, and the objects that are deleted where the DC shows them.
std::string SyncFilter() { return std::string("(|") + kAccountsFilter + "(isDeleted=TRUE))"; }

std::vector<std::string> SyncAttrs() {
  std::vector<std::string> attrs = kAccountAttrs;
  attrs.push_back("isDeleted");
  return attrs;
}

// Everything of the filter, page by page, into new databases.
bool FetchBySearch(Directory &dir, const Domain &d, const std::string &filter, int64_t now,
                   std::string *err) {
  Fetch fetch(d, now);
  return fetch.Open(false, err) &&
         dir.Search(d.dn, Scope::kSubtree, filter, kAccountAttrs,
                    [&](LdapRecord &&r, std::string *e) { return fetch.Take(r, e); }, err) &&
         fetch.Store(err);
}

// Everything, through the synchronisation control, so that its cookie
// follows the changes from here on.
bool FetchAllBySync(Directory &dir, const Domain &d, int64_t now, std::string *cookie,
                    std::string *err) {
  Fetch fetch(d, now);
  cookie->clear();
  if (!fetch.Open(false, err)) return false;
  if (dir.DirSync(d.dn, SyncFilter(), SyncAttrs(), cookie,
                  [&](LdapRecord &&r, std::string *e) { return fetch.Take(r, e); },
                  err) != Directory::Sync::kOk)
    return false;
  return fetch.Store(err);
}

// The GUIDs of the changed objects per search: a filter of a few kB.
constexpr size_t kGuidsPerSearch = 64;

// The objects of `guids` read again whole: each replaces what the
// databases held of it, and one that the filter no longer matches (or that
// is gone) leaves them.
bool ReadAgain(Directory &dir, const Domain &d, Fetch &fetch, const std::set<std::string> &guids,
               std::string *err) {
  for (auto it = guids.begin(); it != guids.end();) {
    std::string any;
    std::set<std::string> asked;
    for (size_t n = 0; it != guids.end() && n < kGuidsPerSearch; ++it, n++) {
      std::string value = GuidFilterValue(*it);
      if (value.empty()) continue;
      any += "(objectGUID=" + value + ")";
      asked.insert(*it);
    }
    if (asked.empty()) continue;
    const std::string filter = std::string("(&") + kAccountsFilter + "(|" + any + "))";
    if (!dir.Search(d.dn, Scope::kSubtree, filter, kAccountAttrs,
                    [&](LdapRecord &&r, std::string *e) {
                      if (const std::string *g = r.Get("objectGUID")) asked.erase(*g);
                      return fetch.Take(r, e);
                    },
                    err))
      return false;
    for (const std::string &gone : asked)
      if (!fetch.Remove(gone, err)) return false;
  }
  return true;
}

// The changes since the cookie, into copies of the databases: a changed
// object is read again whole (the control gives only what changed). The
// machine account is not shown deleted objects: when the DC counts other
// than the databases know, every GUID the filter matches is listed, the
// rows of objects the DC no longer lists go, and objects that no change
// announced are read. *refused: the DC would not take the cookie.
bool FetchChanges(Directory &dir, const Domain &d, int64_t now, std::string *cookie,
                  bool *refused, std::string *err) {
  std::set<std::string> changed;
  Fetch fetch(d, now);
  if (!fetch.Open(true, err)) return false;
  // The control reports an object only when one of the attributes asked
  // for changed: all of the row's.
  Directory::Sync sync = dir.DirSync(
      d.dn, SyncFilter(), SyncAttrs(), cookie,
      [&](LdapRecord &&r, std::string *e) {
        const std::string *guid = r.Get("objectGUID");
        if (guid == nullptr || guid->empty()) return true;
        if (const std::string *del = r.Get("isDeleted"); del && EqualNoCase(*del, "TRUE"))
          return fetch.Remove(*guid, e);
        changed.insert(*guid);
        return true;
      },
      err);
  *refused = sync == Directory::Sync::kRefused;
  if (sync != Directory::Sync::kOk || !ReadAgain(dir, d, fetch, changed, err)) return false;

  long at_dc = 0, known = 0;
  std::string no_count;
  if (!fetch.KnownCount(&known, err)) return false;
  if (!dir.Count(d.dn, kAccountsFilter, &at_dc, &no_count) || at_dc != known) {
    std::set<std::string> unknown;
    if (!fetch.BeginSweep(err) ||
        !dir.Search(d.dn, Scope::kSubtree, kAccountsFilter, {"objectGUID"},
                    [&](LdapRecord &&r, std::string *e) {
                      const std::string *g = r.Get("objectGUID");
                      bool is_known = true;
                      if (g == nullptr || !fetch.Listed(*g, e) || !fetch.Known(*g, &is_known, e))
                        return g == nullptr;
                      if (!is_known) unknown.insert(*g);
                      return true;
                    },
                    err) ||
        !fetch.EndSweep(err) || !ReadAgain(dir, d, fetch, unknown, err))
      return false;
  }
  return fetch.Store(err);
}

// The cookie of the last fetch, when it was taken from this controller for
// the databases that are there now.
bool UsableSyncState(const Domain &d, const std::string &user_db, const std::string &group_db,
                     SyncState *state) {
  FileId user, group;
  return ReadSyncState(SyncStatePath(d.netbios), state) && state->dc == d.dc &&
         state->domain_sid == d.sid && state->filter == SyncFilter() &&
         FileIdOf(user_db, &user) && FileIdOf(group_db, &group) && user == state->user_db &&
         group == state->group_db;
}

bool FetchByDirSync(Directory &dir, const Domain &d, int64_t now, std::string *err) {
  const std::string path = SyncStatePath(d.netbios);
  const std::string user_db = std::string(kPrivateDir) + kFullBase[kUser] + "." + d.netbios;
  const std::string group_db = std::string(kPrivateDir) + kFullBase[kGroup] + "." + d.netbios;
  SyncState state;
  bool done = false;
  if (UsableSyncState(d, user_db, group_db, &state)) {
    bool refused = false;
    done = FetchChanges(dir, d, now, &state.cookie, &refused, err);
    if (!done && !refused) return false;
    if (!done) {
      std::fprintf(stderr, "net ads velkdb: %s; reading everything again\n", err->c_str());
      unlink(path.c_str());
    }
  }
  if (!done && !FetchAllBySync(dir, d, now, &state.cookie, err)) return false;
  state.dc = d.dc;
  state.domain_sid = d.sid;
  state.filter = SyncFilter();
  std::string why;
  // Without the file the next fetch reads everything: slower, never wrong.
  if (!FileIdOf(user_db, &state.user_db) || !FileIdOf(group_db, &state.group_db) ||
      !WriteSyncState(path, state, &why)) {
    std::fprintf(stderr, "net ads velkdb: the synchronisation cookie was not kept: %s\n",
                 why.empty() ? "the databases can't be found" : why.c_str());
    unlink(path.c_str());
  }
  return true;
}

// One fetch at a time writes a domain's files: the cookie and the
// databases it belongs to must come from the same run.
class PrivateDirLock {
 public:
  ~PrivateDirLock() {
    if (fd_ >= 0) close(fd_);
  }
  bool Take(std::string *err) {
    fd_ = open(kPrivateDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int rc = -1;
    if (fd_ >= 0)
      while ((rc = flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
      }
    if (rc != 0) {
      *err = std::string("can't lock ") + kPrivateDir + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }

 private:
  int fd_ = -1;
};

// The controller, bound to, and the domain it serves.
std::unique_ptr<Directory> OpenDomain(const Args &args, const DirectoryOpener &open, Domain *d,
                                      std::string *err) {
  if (!LookupController(args, d, err)) return nullptr;
  std::unique_ptr<Directory> dir = open(d->dc, d->address, err);
  if (dir == nullptr || !ReadDomainObject(*dir, d, err)) return nullptr;
  return dir;
}

int FetchDomain(const Args &args, const DirectoryOpener &open) {
  RemoveTempsOnStop();
  std::string err;
  Domain d;
  std::unique_ptr<Directory> dir = OpenDomain(args, open, &d, &err);
  if (dir == nullptr) {
    Fail(err);
    return 1;
  }
  d.own = args.server.empty() || EqualNoCase(LocalWorkgroup(), d.netbios);
  PrivateDirLock lock;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  bool ok = lock.Take(&err) && (args.sub == "search" ? FetchBySearch(*dir, d, args.filter, now, &err)
                                                     : FetchByDirSync(*dir, d, now, &err));
  if (!ok) {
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

int ListOus(const Args &args, const DirectoryOpener &open) {
  RemoveTempsOnStop();
  std::string err;
  Domain d;
  std::vector<std::pair<std::string, std::string>> lines;  // path, line
  std::unique_ptr<Directory> dir = OpenDomain(args, open, &d, &err);
  if (dir == nullptr ||
      !dir->Search(d.dn, Scope::kSubtree, "(objectClass=organizationalUnit)", {"1.1"},
                   [&](LdapRecord &&r, std::string *) {
                     std::string name;
                     if (FirstRdnValue(r.dn, "OU", &name) && FitsLine(name) && FitsLine(r.dn)) {
                       std::string path = CanonicalPath(r.dn);
                       lines.emplace_back(path, name + "\t" + path + "\t" + r.dn + "\n");
                     }
                     return true;
                   },
                   &err)) {
    Fail(err);
    return 1;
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

// ---- the object of a SID -----------------------------------------------------------------------

// "S-1-" and dash-separated decimal numbers: nothing that could change the
// LDAP filter it goes into.
bool IsSidText(std::string_view s) {
  if (s.substr(0, 4) != "S-1-" || s.size() > 200) return false;
  bool digit = false;
  for (char c : s.substr(4)) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '-' && digit) {
      digit = false;
    } else {
      return false;
    }
  }
  return digit;
}

// Letters, digits and "-", starting with a letter, as LDAP names attributes.
bool IsAttributeName(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  if (!((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
      return false;
  return true;
}

// "-P [-S server] WORD...": false for any other option, or without -P.
bool ParseMachineArgs(int argc, char **argv, Args *args, std::vector<std::string> *words) {
  for (int i = 0; i < argc; i++) {
    std::string_view a = argv[i];
    if (a == "-P" || a == "--machine-pass") {
      args->machine = true;
    } else if ((a == "-S" || a == "--server") && i + 1 < argc) {
      args->server = argv[++i];
    } else if (a.substr(0, 9) == "--server=") {
      args->server = std::string(a.substr(9));
    } else if (!a.empty() && a[0] != '-') {
      words->emplace_back(a);
    } else {
      return false;
    }
  }
  return args->machine && args->server.find_first_of("\r\n\t ") == std::string::npos && args->server != "-";
}

}  // namespace

int AuthMainWith(int argc, char **argv, const DirectoryOpener &open) {
  Args args;
  args.sub = "auth";
  std::vector<std::string> words;
  if (!ParseMachineArgs(argc, argv, &args, &words) || !words.empty()) {
    std::fprintf(stderr, "Usage: net ads auth -P [-S server]\n");
    return 255;
  }
  std::string err;
  Domain d;
  // The domain object: reading it needs a bound, authenticated session.
  if (OpenDomain(args, open, &d, &err) == nullptr) {
    std::fprintf(stderr, "net: %s\n", err.c_str());
    return 255;
  }
  std::printf("Bind and search as the machine account succeeded\n");
  return 0;
}

int SidMainWith(int argc, char **argv, const DirectoryOpener &open) {
  Args args;
  args.sub = "sid";
  std::vector<std::string> words;
  if (!ParseMachineArgs(argc, argv, &args, &words) || words.size() < 2) {
    std::fprintf(stderr, "Usage: net ads sid -P <sid> <attribute>... [-S server]\n");
    return 255;
  }
  if (!IsSidText(words[0])) {
    std::fprintf(stderr, "net: not a SID: %s\n", words[0].c_str());
    return 255;
  }
  const std::vector<std::string> attrs(words.begin() + 1, words.end());
  for (const std::string &a : attrs) {
    if (!IsAttributeName(a)) {
      std::fprintf(stderr, "net: not an attribute name: %s\n", a.c_str());
      return 255;
    }
  }
  std::string err, out;
  Domain d;
  std::unique_ptr<Directory> dir = OpenDomain(args, open, &d, &err);
  if (dir == nullptr ||
      !dir->Search(d.dn, Scope::kSubtree, "(objectSid=" + words[0] + ")", attrs,
                   [&](LdapRecord &&r, std::string *) {
                     for (const std::string &a : attrs) {
                       auto [from, to] = r.attrs.equal_range(a);
                       for (auto it = from; it != to; ++it) {
                         // A value with a line break would pass for lines of its own.
                         if (it->second.find_first_of("\r\n") != std::string::npos) continue;
                         out += a + ": " + it->second + "\n";
                       }
                     }
                     return true;
                   },
                   &err)) {
    std::fprintf(stderr, "net: %s\n", err.c_str());
    return 255;
  }
  return WriteOut(out) ? 0 : 255;
}

// ---- the entry point -------------------------------------------------------------------------

int RegisterStopCleanup(const std::string &path) { return RegisterTemp(path); }
void UnregisterStopCleanup(int slot) { UnregisterTemp(slot); }

int VelkdbMainWith(int argc, char **argv, const DirectoryOpener &open) {
  Args args;
  std::string err;
  if (!ParseArgs(argc, argv, &args, &err)) {
    Fail(err);
    return 1;
  }
  if (args.sub == "ou") return ListOus(args, open);
  return FetchDomain(args, open);
}

int VelkdbMain(int argc, char **argv) { return VelkdbMainWith(argc, argv, OpenDirectory); }

}  // namespace velkadapter
