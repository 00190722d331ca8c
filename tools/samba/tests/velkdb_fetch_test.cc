// "net ads velkdb" against a directory that holds what a sample domain
// controller gave (captured entries), behind faked stock net for the
// controller's lookup; what it stores is then read by the library's own
// builder, enumeration, lockout and OU readers.
#include <fcntl.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ads_search.h"
#include "dirsync.h"
#include "ldap_client.h"
#include "sandbox/sandbox.h"
#include "velkdb_main.h"
#include "velkdb_sid.h"
#include "velkwins.h"
#include "vlibc.h"

namespace {

using Strings = std::vector<std::string>;
using velkadapter::Directory;
using velkadapter::LdapRecord;

// The build passes this path in as a macro. It holds the captured text that Data reads:
// domain.out, accounts.out, ous.out and lookup.out.
const std::string kData = VELKDB_TESTDATA;
constexpr char kPrivate[] = "/usr/velk/etc/private/";
constexpr char kSmbLib[] = "/var/packages/SMBService/target/usr/lib/libvelksmb.so";
// The account filter, which must match byte for byte what the fetch sends. The tests compare
// logged lines with it and count lines that begin with "search " and this text, which tells a
// listing of the whole domain from a search for single GUIDs. When the filter changes in the
// fetch, it has to change here too.
constexpr char kFilter[] =
    "(|(objectCategory=Person)(&(objectCategory=group)(!(groupType=-2147483643))))";
// RunVelkdb removes this before it starts its child, so the log covers one run. The sid and auth
// tests start their own children and therefore remove it themselves.
constexpr char kDirLog[] = "/tmp/directory.log";
// Has to be the SID of the captured domain: the sid test expects this with "-512" added to find
// the captured Domain Admins. Users made by UserLike get it as their prefix, as accounts of
// another domain are left out of the lists.
constexpr char kDomainSid[] = "S-1-5-21-4241438598-3142998432-3723814006";

// An empty or missing capture is recorded as a failure with the file's name, but the text is still
// returned: the fatal ASSERT form works only in functions that return void.
std::string Data(const std::string &name) {
  std::string text = sandbox::ReadFile(kData + "/" + name);
  EXPECT_FALSE(text.empty()) << name;
  return text;
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again: "a" to "ab" in "aa" gives "abab". The searched text must not be empty, or it
// would be found at every position and the loop would not end.
std::string Replace(std::string s, const std::string &from, const std::string &to) {
  for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size())
    s.replace(p, from.size(), to);
  return s;
}

std::string Private(const std::string &name) { return kPrivate + name; }

// A final line break adds no empty entry, so the size is the number of stored lines: "a\n\nb\n"
// gives "a", "" and "b", and empty text gives none.
Strings Lines(const std::string &text) {
  Strings lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// readlink adds no terminating zero, hence the length from n. A missing path and a plain file both
// give "", so comparing with a target also proves that the path is a symbolic link.
std::string LinkTarget(const std::string &path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// ---- the directory -------------------------------------------------------------------------

// A made-up GUID per RID: what the accounts are known by between fetches.
std::string GuidOf(unsigned rid) {
  // 36 characters and the terminating zero fit in the 40. RID 1190 is 4a6 in hexadecimal, so its
  // GUID ends in 0000000004a6, the one that the first test writes out for its trust account.
  char text[40];
  std::snprintf(text, sizeof text, "6a7b8c9d-0000-4000-8000-%012x", rid);
  return text;
}

// The DN is kept only in the record's dn field. Rename and the trusted-domain test change just
// that field, and an attribute left beside it would go on giving the old name.
std::vector<LdapRecord> Parse(const std::string &captured) {
  std::vector<LdapRecord> out;
  velkadapter::ParseAdsSearchOutput(captured, {}, &out);
  for (auto &r : out) r.attrs.erase("distinguishedName");
  return out;
}

// The objects of a domain as a controller holds them, each with the number
// of the change that last touched it; searches and synchronisation rounds
// are answered from them. What a run asked is appended to kDirLog, since it
// asks in a child process.
struct DomainData {
  LdapRecord domain;
  std::vector<LdapRecord> accounts, ous;
  std::map<std::string, long> changed_at;  // GUID -> change number
  long usn = 1;
  bool show_deleted = false;   // the machine account is not shown them
  // The domain lets the machine account list its Deleted Objects (all of
  // them but `unlisted`, with their GUIDs readable or only in their names).
  bool list_deleted = false;
  std::set<std::string> unlisted;
  bool deleted_guids_unreadable = false;
  std::optional<std::string> heuristics, tombstone_lifetime;  // of CN=Directory Service
  bool hide_directory_service = false;
  bool counts = true;          // the DC counts a search's entries for paged results
  bool refuse_cookies = false;
  std::string fail_search;     // a search whose filter holds this fails
  int stall_after = -1;        // entries of the account search before it hangs
  size_t max_answer = SIZE_MAX;  // the most entries a synchronisation answer may hold
  std::optional<std::string> rid_pool;  // the RID Manager's rIDAvailablePool, shown

  DomainData() {
    // at() throws when the capture yields no record, so a broken capture ends the test here and
    // not in some later comparison.
    domain = Parse(Data("domain.out")).at(0);
    domain.dn = "DC=velktest,DC=lan";
    accounts = Parse(Data("accounts.out"));
    // Far above the RIDs that the tests use, so that the GUIDs of objects without a SID can't meet
    // those of real accounts. The first such object gets 900000, the next 900001.
    unsigned others = 900000;  // objects without a SID (a contact)
    for (auto &a : accounts) {
      const std::string *sid = a.Get("objectSid");
      // The RID is what follows the last dash: a SID ending in "-1103" gives 1103.
      unsigned rid = sid ? static_cast<unsigned>(std::stoul(sid->substr(sid->rfind('-') + 1)))
                         : others++;
      a.attrs.emplace("objectGUID", GuidOf(rid));
      // The name is cut out of the DN between "CN=" and the first comma. For
      // "CN=alice.adams,OU=Engineering,..." the comma is at 14, so 11 characters from position 3
      // give "alice.adams".
      a.attrs.emplace("name", a.dn.substr(3, a.dn.find(',') - 3));
      changed_at[GuidOf(rid)] = usn;
    }
    ous = Parse(Data("ous.out"));
  }

  // The match is exact and by sAMAccountName, so objects without one can't be found. The pointer
  // leads into the vector: Add, Delete or a push_back can make it invalid, so don't keep it across
  // them.
  LdapRecord *Find(const std::string &name) {
    for (auto &a : accounts)
      if (const std::string *v = a.Get("sAMAccountName"); v && *v == name) return &a;
    return nullptr;
  }
  // The new number is above that of every cookie handed out so far, so the next round that starts
  // from such a cookie reports the object.
  void Touch(LdapRecord *r) { changed_at[*r->Get("objectGUID")] = ++usn; }
  // The old values are erased first because emplace alone would not replace them. When the name is
  // unknown, the ASSERT leaves only this method: the test is marked as failed but runs on.
  void Set(const std::string &name, const std::string &attr, const std::string &value) {
    LdapRecord *r = Find(name);
    ASSERT_NE(r, nullptr) << name;
    r->attrs.erase(attr);
    r->attrs.emplace(attr, value);
    Touch(r);
  }
  void Add(LdapRecord r) {
    // The GUID is read before the record is moved away in the next statement.
    changed_at[*r.Get("objectGUID")] = ++usn;
    accounts.push_back(std::move(r));
  }
  void Delete(const std::string &name) {
    LdapRecord *r = Find(name);
    ASSERT_NE(r, nullptr) << name;
    // The GUID is copied before the erase, since r points into the vector. The tombstone gets a
    // change number of its own, which lets DirSync report the deletion to cookies older than it.
    tombstones.push_back(*r->Get("objectGUID"));
    changed_at[tombstones.back()] = ++usn;
    accounts.erase(accounts.begin() + (r - accounts.data()));
  }
  // Only the DN changes; the sAMAccountName, SID and GUID stay. The object can still be found
  // under its old account name, which the renaming case needs when it calls Set afterwards.
  void Rename(const std::string &name, const std::string &new_dn) {
    LdapRecord *r = Find(name);
    ASSERT_NE(r, nullptr) << name;
    r->dn = new_dn;
    Touch(r);
  }

  // GUIDs in the order of deletion. None is taken out again, so a deleted object is listed at each
  // later fetch that asks for the Deleted Objects, unless it is in the unlisted set.
  std::vector<std::string> tombstones;
};

void Log(const std::string &line) {
  // The file is opened, written and closed for each line, so what was asked is in it even when the
  // process is killed or leaves through _exit.
  std::ofstream(kDirLog, std::ios::app) << line << "\n";
}

// Cuts a record down to the attributes asked for, with all values of each. An attribute that the
// fetch forgets to request is therefore missing from its answer, as it would be from a real
// controller. The DN is passed on in any case.
LdapRecord Only(const LdapRecord &r, const Strings &attrs) {
  LdapRecord out;
  out.dn = r.dn;
  for (const auto &a : attrs) {
    auto [from, to] = r.attrs.equal_range(a);
    for (auto it = from; it != to; ++it) out.attrs.emplace(it->first, it->second);
  }
  return out;
}

constexpr char kDirectoryService[] =
    "CN=Directory Service,CN=Windows NT,CN=Services,CN=Configuration,DC=velktest,DC=lan";

class FakeDirectory : public Directory {
 public:
  explicit FakeDirectory(const DomainData &d) : d_(d) {}

  bool Search(const std::string &base, velkadapter::Scope scope, const std::string &filter,
              const Strings &attrs, const velkadapter::EntryFn &on_entry,
              std::string *err) override {
    Log("search " + filter);
    if (!d_.fail_search.empty() && filter.find(d_.fail_search) != std::string::npos) {
      *err = "LDAP search failed: Operations error";
      return false;
    }
    if (scope == velkadapter::Scope::kBase) {
      LdapRecord r;
      r.dn = base;
      if (base.empty()) {
        r.attrs.emplace("configurationNamingContext", "CN=Configuration," + d_.domain.dn);
      } else if (base == kDirectoryService) {
        if (d_.hide_directory_service) return true;
        if (d_.heuristics) r.attrs.emplace("dSHeuristics", *d_.heuristics);
        if (d_.tombstone_lifetime) r.attrs.emplace("tombstoneLifetime", *d_.tombstone_lifetime);
      } else if (base == "CN=RID Manager$,CN=System," + d_.domain.dn) {
        if (!d_.rid_pool) return true;
        r.attrs.emplace("rIDAvailablePool", *d_.rid_pool);
      } else {
        return base != d_.domain.dn || on_entry(Only(d_.domain, attrs), err);
      }
      return on_entry(Only(r, attrs), err);
    }
    if (filter == "(objectClass=organizationalUnit)") return Each(d_.ous, attrs, on_entry, err);
    if (filter.rfind("(objectSid=", 0) == 0) {
      std::vector<LdapRecord> found;
      for (const auto &a : d_.accounts)
        if (const std::string *sid = a.Get("objectSid"); sid && "(objectSid=" + *sid + ")" == filter)
          found.push_back(a);
      return Each(found, attrs, on_entry, err);
    }
    if (filter.find("(objectGUID=") == std::string::npos)
      return Each(d_.accounts, attrs, on_entry, err);
    std::vector<LdapRecord> asked;
    for (const auto &a : d_.accounts)
      if (filter.find(velkadapter::GuidFilterValue(*a.Get("objectGUID"))) != std::string::npos)
        asked.push_back(a);
    return Each(asked, attrs, on_entry, err);
  }

  // The cookie is both input and output. "usn:7" means that everything up to change 7 is known; an
  // empty one asks for the whole domain. It is replaced only on success, so after a refusal, an
  // answer too large or a failed callback the caller still holds the old one.
  Sync DirSync(const std::string &, const std::string &filter, const Strings &attrs,
               std::string *cookie, const velkadapter::EntryFn &on_entry,
               std::string *err) override {
    Log("dirsync " + (cookie->empty() ? std::string("-") : *cookie) + " " + filter);
    long since = 0;
    // An empty cookie can't be refused, so a fetch that drops a refused cookie and starts again
    // gets through.
    if (!cookie->empty() && (d_.refuse_cookies || cookie->rfind("usn:", 0) != 0)) {
      *err = "LDAP search failed: Critical extension is unavailable";
      return Sync::kRefused;
    }
    if (!cookie->empty()) since = std::stol(cookie->substr(4));
    std::vector<LdapRecord> out;
    // The null GUID: no object has it; only the cookie comes back.
    std::string null_guid = "(objectGUID=";
    for (int i = 0; i < 16; i++) null_guid += "\\00";
    // A round narrowed to this GUID collects nothing, so it stays within max_answer however small
    // that is, and still ends with a current cookie.
    const bool nothing = filter.find(null_guid + ")") != std::string::npos;
    for (const auto &a : d_.accounts) {
      if (nothing) break;
      // The number in the cookie is itself already known. With "usn:5", an object last changed at
      // 5 is skipped and one changed at 6 is sent.
      if (d_.changed_at.at(*a.Get("objectGUID")) <= since) continue;
      // A change carries only what changed; here, the GUID and the name.
      out.push_back(since == 0 ? Only(a, attrs) : Only(a, {"objectGUID", "name"}));
    }
    for (const auto &guid : d_.tombstones) {
      // Tombstones are sent only to a caller that has a cookie and is shown them. Otherwise a
      // deletion is silent here, and the fetch has to learn of it from the Deleted Objects or the
      // counts.
      if (nothing || !d_.show_deleted || since == 0 || d_.changed_at.at(guid) <= since) continue;
      LdapRecord t;
      // The doubled backslash puts the characters \0A into the DN, an escaped line break, not a
      // real one. The GUID stands behind "DEL:", where the fetch finds it when the attribute is
      // not readable.
      t.dn = "CN=x\\0ADEL:" + guid + ",CN=Deleted Objects," + d_.domain.dn;
      t.attrs.emplace("objectGUID", guid);
      t.attrs.emplace("isDeleted", "TRUE");
      out.push_back(t);
    }
    // An answer of exactly max_answer entries still goes through. With a limit of 5, one changed
    // account is sent and six are refused, before any entry is handed over.
    if (out.size() > d_.max_answer) {
      *err = "LDAP search failed: Size limit exceeded";
      return Sync::kTooLarge;
    }
    // Entries first, cookie last. The cookie takes the domain's latest number and not that of the
    // last entry sent, so it moves on even when the round had nothing to report.
    if (!Each(out, attrs, on_entry, err)) return Sync::kFailed;
    *cookie = "usn:" + std::to_string(d_.usn);
    return Sync::kOk;
  }

  bool SearchDeleted(const std::string &base, velkadapter::Scope scope, const std::string &filter,
                     const Strings &attrs, const velkadapter::EntryFn &on_entry,
                     std::string *err) override {
    Log("deleted " + base + " " + filter);
    // A wrong base or scope gets the same answer as a domain that lists nothing: success and no
    // entry. If the fetch asked in another way, it would fall back on the counts, which the
    // deletion test would notice.
    if (base != "<WKGUID=18e2ea80684f11d2b9aa00c04f79f805," + d_.domain.dn + ">" ||
        scope != velkadapter::Scope::kOneLevel || !d_.list_deleted)
      return true;
    std::vector<LdapRecord> out;
    for (const auto &guid : d_.tombstones) {
      if (d_.unlisted.count(guid)) continue;
      LdapRecord t;
      t.dn = "CN=x\\0ADEL:" + guid + ",CN=Deleted Objects," + d_.domain.dn;
      // Without the attribute the GUID is only in the DN, so the fetch has to take it from there.
      if (!d_.deleted_guids_unreadable) t.attrs.emplace("objectGUID", guid);
      out.push_back(t);
    }
    return Each(out, attrs, on_entry, err);
  }

  bool Count(const std::string &, const std::string &filter, long *count,
             std::string *err) override {
    // The number is that of all accounts, whatever the filter says. An account that no round
    // announced shows up as a difference between this and what the databases hold.
    Log("count " + filter);
    *count = d_.counts ? static_cast<long>(d_.accounts.size()) : 0;
    if (!d_.counts) *err = "the DC gives no count";
    return d_.counts;
  }

  bool DefaultNamingContext(std::string *dn, std::string *) override {
    *dn = d_.domain.dn;
    return true;
  }

 private:
  bool Each(const std::vector<LdapRecord> &records, const Strings &attrs,
            const velkadapter::EntryFn &on_entry, std::string *err) {
    int n = 0;
    // Entries are handed over one at a time, and a callback that returns false ends the listing
    // with its own error text. The count n starts afresh in each call, so a stall applies to each
    // listing.
    for (const auto &r : records) {
      if (n++ == d_.stall_after) sleep(60);
      if (!on_entry(Only(r, attrs), err)) return false;
    }
    return true;
  }

  // A reference, not a copy: the DomainData has to outlive the directory made from it.
  const DomainData &d_;
};

// rc is the child's exit code. 99 comes from the test's own code, when a stream could not be
// redirected, and not from the subcommand. dc holds name and address with a blank between them,
// and is empty when nothing was bound.
struct Outcome {
  int rc;
  std::string out, err;
  std::string dc;  // the controller the fetch bound to
};

// The subcommand in a child, its stdout and stderr caught in files.
Outcome RunVelkdb(const Strings &args, const DomainData &data, bool bind_fails = false) {
  sandbox::Remove(kDirLog);
  int rc = sandbox::RunInChild([&] {
    if (!std::freopen("/tmp/velkdb.stdout", "w", stdout) ||
        !std::freopen("/tmp/velkdb.stderr", "w", stderr))
      return 99;
    // The pointers lead into args, which lives until the child is done. The closing null pointer
    // is not part of the argument count, as with the argv of main.
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // The function passed in takes the place of the LDAP connection. It logs the controller before
    // it can fail, so dc is filled in for a failed bind too.
    int r = velkadapter::VelkdbMainWith(
        static_cast<int>(args.size()), argv.data(),
        [&](const std::string &dc, const std::string &address,
            std::string *err) -> std::unique_ptr<Directory> {
          Log("bind " + dc + " " + address);
          if (bind_fails) {
            *err = "SASL GSSAPI bind to " + dc + ": Invalid credentials";
            return nullptr;
          }
          return std::make_unique<FakeDirectory>(data);
        });
    // Both streams now write to files and are buffered, so they are flushed before the child ends,
    // or the parent could read files that lack the last lines.
    std::fflush(stdout);
    std::fflush(stderr);
    return r;
  });
  Outcome o{rc, sandbox::ReadFile("/tmp/velkdb.stdout"), sandbox::ReadFile("/tmp/velkdb.stderr"),
            ""};
  for (const auto &l : Lines(sandbox::ReadFile(kDirLog)))
    if (l.rfind("bind ", 0) == 0) o.dc = l.substr(5);
  return o;
}

// Gives the lines of the last run that start with the prefix, whole and in the order asked. An
// empty result is how the tests prove that something was not asked.
Strings DirectoryLog(const std::string &prefix) {
  Strings out;
  for (const auto &l : Lines(sandbox::ReadFile(kDirLog)))
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  return out;
}

// ---- reading back through the library ----------------------------------------------------

struct Rows {
  Strings columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
  // NULL and an unknown column both give no value. A row that does not exist throws, provided the
  // column is known. Column shows the missing values as "<NULL>".
  std::optional<std::string> Get(size_t row, const std::string &column) const {
    for (size_t c = 0; c < columns.size(); c++)
      if (columns[c] == column) return rows.at(row)[c];
    return std::nullopt;
  }
  Strings Column(const std::string &column) const {
    Strings out;
    for (size_t i = 0; i < rows.size(); i++) out.push_back(Get(i, column).value_or("<NULL>"));
    return out;
  }
};

// Called once per row with the arguments of an sqlite3_exec callback. The strings are copied, as
// they are valid only during the call, and 0 asks for the next row.
int Collect(void *data, int n, char **values, char **names) {
  auto *rows = static_cast<Rows *>(data);
  rows->columns.assign(names, names + n);
  std::vector<std::optional<std::string>> row;
  for (int i = 0; i < n; i++)
    row.push_back(values[i] ? std::optional<std::string>(values[i]) : std::nullopt);
  rows->rows.push_back(std::move(row));
  return 0;
}

struct OptFree {
  void operator()(VELKWinsDomainEnumOpt *o) const { VELKWinsDomainEnumOptFree(o); }
};

// A listing of the workgroup's accounts of one kind, sorted by name.
struct Listing {
  int count;
  Rows rows;
};
// The tests pass kind 0 for users and 1 for groups. count is what the library returns: the number
// of all matches, not of the rows on the page (18 for a page of 3), or -1 when there is no full
// database to read.
Listing List(int kind, const char *search = nullptr, const char *ou = nullptr, int start = 0,
             int limit = 0, const char *domain = nullptr) {
  VELKWinsDomainEnumOpt *raw = nullptr;
  EXPECT_EQ(VELKWinsDomainEnumOptAlloc(&raw), 0);
  std::unique_ptr<VELKWinsDomainEnumOpt, OptFree> opt(raw);
  VELKWinsDomainEnumOptSetUGType(raw, static_cast<uint32_t>(kind));
  VELKWinsDomainEnumOptSetSortASC(raw, 1);
  VELKWinsDomainEnumOptSetStart(raw, start);
  VELKWinsDomainEnumOptSetLimit(raw, limit);
  VELKWinsDomainEnumOptAddSortFields(raw, "Name");
  if (search) VELKWinsDomainEnumOptSetSearchSubString(raw, search);
  if (ou) VELKWinsDomainEnumOptSetOU(raw, ou);
  if (domain) VELKWinsDomainEnumOptSetDomain(raw, domain);
  Listing l;
  l.count = VELKWinsDomainCoreFullDbEnum(raw, Collect, &l.rows);
  return l;
}

// The first column of the first row, byte for byte; none for no row or NULL.
std::optional<std::string> FullDbValue(const std::string &db, const std::string &sql) {
  sqlite3 *h = nullptr;
  std::optional<std::string> v;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt *s = nullptr;
    // Read as a blob with its length, so line breaks, bytes that are not UTF-8 and even a zero
    // byte arrive as stored. A statement that can't be prepared gives no value, like a missing
    // row.
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW && sqlite3_column_type(s, 0) != SQLITE_NULL)
      v = std::string(static_cast<const char *>(sqlite3_column_blob(s, 0)),
                      static_cast<size_t>(sqlite3_column_bytes(s, 0)));
    sqlite3_finalize(s);
  }
  // Also needed when the open failed, since SQLite usually hands out a handle then as well.
  // Closing a null handle does nothing.
  sqlite3_close(h);
  return v;
}

// Every row of a full database but the fetch times, in RID order.
std::string AllRows(const std::string &db) {
  sqlite3 *h = nullptr;
  std::string out;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt *s = nullptr;
    // The fixed order makes databases comparable whose rows were written in a different order: one
    // brought up to date by changes, the other filled in one go.
    if (sqlite3_prepare_v2(h, "SELECT * FROM accounts ORDER BY rid", -1, &s, nullptr) ==
        SQLITE_OK) {
      while (sqlite3_step(s) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(s); c++) {
          // This column differs between two fetches of the same state, so it would make every
          // comparison fail.
          if (std::string(sqlite3_column_name(s, c)) == "updateTime") continue;
          const unsigned char *t = sqlite3_column_text(s, c);
          out += std::string(sqlite3_column_name(s, c)) + "=" +
                 (t ? reinterpret_cast<const char *>(t) : "<NULL>") + "|";
        }
        out += "\n";
      }
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(h);
  return out;
}

// A new user of OU=Sales like liam.lee.
LdapRecord UserLike(DomainData &d, const std::string &name, unsigned rid) {
  // Works on a copy, so the domain is unchanged until the caller puts the record in. Add announces
  // it as a new change; pushing it into accounts with the change number 1 makes a user that no
  // round reports. Values not replaced here stay those of liam.lee.
  LdapRecord r = *d.Find("liam.lee");
  r.dn = "CN=" + name + ",OU=Sales,DC=velktest,DC=lan";
  for (auto [attr, value] : {std::pair<std::string, std::string>{"sAMAccountName", name},
                             {"objectSid", std::string(kDomainSid) + "-" + std::to_string(rid)},
                             {"objectGUID", GuidOf(rid)}}) {
    r.attrs.erase(attr);
    r.attrs.emplace(attr, value);
  }
  return r;
}

// A file's identity: its inode and modification time.
std::string IdentityOf(const std::string &path) {
  struct stat st;
  // lstat looks at a link itself and not at its target. A file that is replaced by a new one gets
  // another inode, one written in place another modification time, and a file that is gone differs
  // from both.
  if (lstat(path.c_str(), &st) != 0) return "missing";
  return std::to_string(st.st_ino) + "@" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

// ---- the fixture ----------------------------------------------------------------------------

// The appliance joined to VELKTEST, the SMB service installed, stock net
// (for the controller's lookup) and testparm faked.
class Velkdb : public testing::Test {
 protected:
  // Runs before each test, on a fixture object that googletest makes anew, so changes to dc_ or to
  // the fake programs don't carry over from one test to the next.
  void SetUp() override {
    sandbox::WriteFile("/etc/samba/smb.conf", "[global]\n\tworkgroup = VELKTEST\n");
    sandbox::WriteFile("/etc/samba/smbinfo.conf", "[global]\n");
    sandbox::WriteFile(kSmbLib, sandbox::ReadFile(VELK_SMB_LIBRARY), 0755);
    testparm_.Otherwise().Prints("VELKTEST\n");
    testparm_.Install();
  }

  // A call to net that the rule for the lookup doesn't match exits with 255, so a fetch that used
  // stock net for anything else would fail its test. Rules set on net_ before this call stay in
  // force, which the retry test uses.
  void Install(const std::string &lookup = Data("lookup.out"), const Strings &opts = {"-P"}) {
    net_.On(With({"ads", "lookup"}, opts)).Prints(lookup);
    net_.Otherwise().Exits(255).PrintsToStderr("unexpected\n");
    net_.Install();
  }
  static Strings With(Strings head, const Strings &tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  }

  // The sweep for deletions at every fetch, not once a day.
  static void SweepAtEveryFetch() {
    sandbox::WriteFile("/usr/velk/etc/velkdb.conf", "# every fetch\ndeletion_sweep_hours = 0\n");
  }

  DomainData dc_;
  sandbox::FakeProgram net_{"/usr/bin/net"};
  sandbox::FakeProgram testparm_{"/usr/bin/testparm"};
};

TEST_F(Velkdb, FetchStoresListsAndDatabasesThatTheLibraryReads) {
  // Free text as the DC may hold it: a blank line, CR LF, a tab, non-ASCII,
  // bytes that are not UTF-8, and a line that looks like an attribute.
  const std::string odd = "first\n\nthird\r\nname: x\t\xc3\xa9\xe2\x82\xac \xff\xfe end";
  dc_.Set("carol.clark", "description", odd);
  dc_.Set("carol.clark", "displayName", std::string("Carol \xc3\x87lark"));
  // Another domain's trust account is not a user of this one.
  LdapRecord trust = *dc_.Find("henry.hill");
  // The record is a copy of henry.hill, so he remains a user. Its SID is within the joined domain,
  // so only the account's type and flags can keep it out of the lists.
  trust.dn = "CN=OTHERDOM$,CN=Users,DC=velktest,DC=lan";
  for (auto [attr, value] : {std::pair{"sAMAccountName", "OTHERDOM$"},
                             {"objectSid", "S-1-5-21-4241438598-3142998432-3723814006-1190"},
                             {"userAccountControl", "2080"},
                             {"sAMAccountType", "805306370"},
                             {"objectGUID", "6a7b8c9d-0000-4000-8000-0000000004a6"}}) {
    trust.attrs.erase(attr);
    trust.attrs.emplace(attr, value);
  }
  dc_.Add(trust);
  Install();
  Outcome o = RunVelkdb({"dirsync", "-P"}, dc_);
  ASSERT_EQ(o.rc, 0) << o.err;
  EXPECT_EQ(o.err, "");

  // Bound to the controller that the lookup named; every account from one
  // synchronisation round with the documented filter.
  EXPECT_EQ(o.dc, "dc1.velktest.lan 10.249.0.2");
  // A single line proves a single round, and the "-" stands for an empty cookie.
  EXPECT_EQ(DirectoryLog("dirsync"),
            Strings({std::string("dirsync - (|") + kFilter + "(isDeleted=TRUE))"}));
  // Stock net only looks the controller up: nothing on its command line
  // that a password could hide in.
  const auto runs = net_.Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(Strings(runs[0].argv.begin() + 1, runs[0].argv.end()),
            Strings({"ads", "lookup", "-P"}));

  // Raw lists: users and groups apart; contacts, other domains' objects and
  // trust accounts left out; a DN's escaped line break stays on its line.
  Strings users = Lines(sandbox::ReadFile(Private("domain_user.VELKTEST")));
  Strings groups = Lines(sandbox::ReadFile(Private("domain_group.VELKTEST")));
  // The forged-entry test expects the same 18 without a trust account in the domain, so the one
  // added above is not counted.
  EXPECT_EQ(users.size(), 18u);
  EXPECT_NE(std::find(users.begin(), users.end(),
                      "alice.adams\t1103\tCN=alice.adams,OU=Engineering,DC=velktest,DC=lan"),
            users.end());
  EXPECT_NE(std::find(users.begin(), users.end(),
                      "weird.name\t1122\tCN=we\\0Aird\\, name,OU=Sales,DC=velktest,DC=lan"),
            users.end());
  EXPECT_NE(std::find(groups.begin(), groups.end(),
                      "Engineers\t1117\tCN=Engineers,OU=Engineering,DC=velktest,DC=lan"),
            groups.end());
  for (const auto &l : users) {
    EXPECT_EQ(l.find("Ext Contact"), std::string::npos);
    EXPECT_EQ(l.find("OTHERDOM$"), std::string::npos);
  }
  // The link names its target without a directory, and the workgroup is the last part of that
  // name.
  EXPECT_EQ(LinkTarget(Private(".db.domain_user_full")), ".db.domain_user_full.VELKTEST");
  EXPECT_EQ(LinkTarget(Private(".db.domain_group_full")), ".db.domain_group_full.VELKTEST");

  // Every value byte for byte.
  const std::string db = Private(".db.domain_user_full.VELKTEST");
  EXPECT_EQ(FullDbValue(db, "SELECT Description FROM accounts WHERE rid=1105"), odd);
  EXPECT_EQ(FullDbValue(db, "SELECT FullName FROM accounts WHERE rid=1105"),
            std::string("Carol \xc3\x87lark"));
  EXPECT_EQ(FullDbValue(db, "SELECT objectGUID FROM accounts WHERE rid=1105"), GuidOf(1105));

  // The builder takes the raw lists.
  ASSERT_EQ(VELKWinsBuildDomainDB(0), 0);
  ASSERT_EQ(VELKWinsBuildDomainDB(1), 0);
  // This database is made by the library from the raw list and is not the full one that the fetch
  // wrote. Its table is named after the workgroup.
  EXPECT_EQ(FullDbValue(Private(".db.domain_user"), "SELECT Name FROM VELKTEST WHERE rid=1103"),
            "alice.adams");
  EXPECT_EQ(FullDbValue(Private(".db.domain_group"), "SELECT count(*) FROM VELKTEST"),
            std::to_string(groups.size()));

  // Two pages of users sorted by name, with their fields.
  Listing page1 = List(0, nullptr, nullptr, 0, 3);
  EXPECT_EQ(page1.count, 18);
  EXPECT_EQ(page1.rows.Column("Name"), Strings({"Administrator", "alice.adams", "bob.baker"}));
  EXPECT_EQ(page1.rows.Get(1, "FullName"), "Alice Adams");
  EXPECT_EQ(page1.rows.Get(1, "Email"), "alice.adams@velktest.lan");
  EXPECT_EQ(page1.rows.Get(1, "Title"), "Storage Architect");
  EXPECT_EQ(page1.rows.Get(1, "Office"), "B2.14");
  EXPECT_EQ(page1.rows.Get(1, "AccountEnable"), "1");
  EXPECT_EQ(page1.rows.Get(1, "LockoutTime"), "0");
  // The largest signed 64-bit number. Passed through a double on its way it would come out as
  // 9223372036854775808.
  EXPECT_EQ(page1.rows.Get(1, "AccountExpires"), "9223372036854775807");
  EXPECT_EQ(page1.rows.Get(2, "Description"), "Build\tengineer\non two lines");
  Listing page2 = List(0, nullptr, nullptr, 3, 3);
  EXPECT_EQ(page2.rows.Column("Name"), Strings({"carol.clark", "dave.davis", "erin.evans"}));
  EXPECT_EQ(page2.rows.Get(0, "Description"), odd);

  Listing jack = List(0, "jack");
  ASSERT_EQ(jack.rows.rows.size(), 1u);
  EXPECT_EQ(jack.rows.Get(0, "AccountEnable"), "0");  // disabled at the DC

  Listing eng = List(1, nullptr, "OU=Engineering,DC=velktest,DC=lan");
  EXPECT_EQ(eng.rows.Column("Name"), Strings({"Engineers"}));
  EXPECT_EQ(eng.rows.Get(0, "ManagedBy"), "CN=alice.adams,OU=Engineering,DC=velktest,DC=lan");
  EXPECT_EQ(eng.rows.Get(0, "Email"), "engineers@velktest.lan");
  EXPECT_EQ(eng.rows.Get(0, "groupType"), "-2147483646");

  // Asked with the name in lower case while the files end in VELKTEST, so the reader has to find
  // them regardless of case.
  char duration[32] = {};
  ASSERT_EQ(VELKWinsDomainGetLockoutDuration("velktest", duration, sizeof duration), 0);
  EXPECT_STREQ(duration, "1800");  // the DC's 30 minutes

  // Nothing but the files themselves and the cookie is left behind.
  EXPECT_EQ(sandbox::DirNames(kPrivate),
            Strings({".db.domain_group", ".db.domain_group_full", ".db.domain_group_full.VELKTEST",
                     ".db.domain_user", ".db.domain_user_full", ".db.domain_user_full.VELKTEST",
                     ".dirsync.VELKTEST", "domain_group.VELKTEST", "domain_user.VELKTEST"}));
  struct stat st;
  ASSERT_EQ(stat(Private(".dirsync.VELKTEST").c_str(), &st), 0);
  // The mask keeps the special bits too, so the cookie's file is shown to be readable and writable
  // by its owner and nothing else.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(Velkdb, ServerNamesTheControllerAndItsDomainNamesTheFiles) {
  struct Case {
    const char *what;
    std::string server, netbios;
    bool own;
  };
  const Case cases[] = {{"a controller of the joined domain", "dc1.velktest.lan", "VELKTEST", true},
                        {"a trusted domain by its DNS name", "trust.lan", "TRUST", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Both cases must start from an empty directory. A .db.domain_user_full link left by the
    // joined domain would still be there in the second case, which expects none.
    for (const auto &f : sandbox::DirNames(kPrivate)) sandbox::Remove(Private(f));
    DomainData dc;
    std::string lookup = Data("lookup.out");
    if (!c.own) {
      // Replaced twice, since the text is matched with its case: once for the DNS name and once
      // for the NetBIOS name.
      lookup = Replace(Replace(lookup, "velktest", "trust"), "VELKTEST", "TRUST");
      dc.domain.dn = "DC=trust,DC=lan";
      dc.domain.attrs.erase("objectSid");
      dc.domain.attrs.emplace("objectSid", "S-1-5-21-1111111111-3142998432-3723814006");
      for (auto &a : dc.accounts) {
        a.dn = Replace(a.dn, "DC=velktest", "DC=trust");
        if (a.Get("objectSid") == nullptr) continue;
        // Only the first number behind the common prefix differs from the joined domain, and the
        // RIDs stay. The trailing dash keeps the match to that whole number.
        std::string sid = Replace(*a.Get("objectSid"), "S-1-5-21-4241438598-",
                                  "S-1-5-21-1111111111-");
        a.attrs.erase("objectSid");
        a.attrs.emplace("objectSid", sid);
      }
    }
    // A new object drops the rules of the case before, which answered for another server.
    net_ = sandbox::FakeProgram("/usr/bin/net");
    Install(lookup, {"-P", "-S", c.server});

    Outcome o = RunVelkdb({"search", "(objectClass=user)", "-P", "-S", c.server}, dc);
    ASSERT_EQ(o.rc, 0) << o.err;
    EXPECT_EQ(o.dc, c.own ? "dc1.velktest.lan 10.249.0.2" : "dc1.trust.lan 10.249.0.2");
    // The filter from the command line reaches the directory unchanged, and in one search.
    EXPECT_EQ(DirectoryLog("search (objectClass=user)").size(), 1u);
    EXPECT_TRUE(DirectoryLog("dirsync").empty());

    EXPECT_TRUE(sandbox::Exists(Private("domain_user." + c.netbios)));
    EXPECT_TRUE(sandbox::Exists(Private(".db.domain_group_full." + c.netbios)));
    // Only the joined domain gets the links without a name suffix. A trusted domain's fetch must
    // not make the library read that domain as its own.
    EXPECT_EQ(sandbox::Exists(Private(".db.domain_user_full")), c.own);
    // The search mode keeps no cookie.
    EXPECT_FALSE(sandbox::Exists(Private(".dirsync." + c.netbios)));
    char duration[32] = {};
    EXPECT_EQ(VELKWinsDomainGetLockoutDuration(c.netbios.c_str(), duration, sizeof duration), 0);
    if (!c.own) {
      Listing l = List(0, nullptr, nullptr, 0, 1, "trust");
      // No link for a trusted domain, so the enumeration says no full data.
      EXPECT_EQ(l.count, -1);
      EXPECT_EQ(FullDbValue(Private(".db.domain_user_full.TRUST"),
                            "SELECT distinguishedName FROM accounts WHERE rid=1103"),
                "CN=alice.adams,OU=Engineering,DC=trust,DC=lan");
    }
  }
}

TEST_F(Velkdb, AFailedFetchLeavesThePreviousFilesAndSaysWhyOnOneLine) {
  sandbox::WriteFile(Private("domain_user.VELKTEST"), "old\t1\tCN=old\n", 0600);
  sandbox::WriteFile(Private(".db.domain_user_full.VELKTEST"), "previous database");
  // Taken with the old files in place. The comparison after each case then shows both that nothing
  // is missing and that no temporary, link or cookie was added.
  const Strings before = sandbox::DirNames(kPrivate);

  struct Case {
    const char *what;
    std::string lookup;
    Strings args;
    std::function<void(DomainData &)> dc;
    bool bind_fails;
  };
  const Strings dirsync = {"dirsync", "-P"};
  const Case cases[] = {
      {"the lookup finds no controller", "", dirsync, nullptr, false},
      {"the bind fails", Data("lookup.out"), dirsync, nullptr, true},
      {"the account search fails", Data("lookup.out"), {"search", kFilter, "-P"},
       [](DomainData &d) { d.fail_search = "objectCategory"; }, false},
      {"the domain object can't be read", Data("lookup.out"), dirsync,
       [](DomainData &d) { d.fail_search = "objectClass=domain"; }, false},
      {"the controller serves another domain than the lookup said",
       Replace(Data("lookup.out"), "Domain: velktest.lan", "Domain: other.lan"), dirsync, nullptr,
       false},
      {"net fell back to another controller than -S named", Data("lookup.out"),
       {"dirsync", "-P", "-S", "dc7.velktest.lan"}, nullptr, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    sandbox::WriteFile("/etc/hosts", "127.0.0.1 localhost\n10.1.2.3 dc7.velktest.lan\n");
    net_ = sandbox::FakeProgram("/usr/bin/net");
    if (c.lookup.empty()) net_.On({"ads", "lookup"}).Exits(255).PrintsToStderr("no DC\n");
    net_.On({"ads", "lookup"}).Prints(c.lookup);
    net_.Install();
    DomainData dc;
    // The cases without a change hold an empty function, and calling that would throw.
    if (c.dc) c.dc(dc);
    Outcome o = RunVelkdb(c.args, dc, c.bind_fails);
    EXPECT_EQ(o.rc, 1);
    Strings ours;
    // Stock net's own complaints can end up in the same stream, so only lines with our prefix are
    // counted.
    for (const auto &l : Lines(o.err))
      if (l.rfind("net ads velkdb: ", 0) == 0) ours.push_back(l);
    EXPECT_EQ(ours.size(), 1u) << o.err;
    EXPECT_EQ(sandbox::ReadFile(Private("domain_user.VELKTEST")), "old\t1\tCN=old\n");
    EXPECT_EQ(sandbox::ReadFile(Private(".db.domain_user_full.VELKTEST")), "previous database");
    EXPECT_EQ(sandbox::DirNames(kPrivate), before);
  }

  // A later success replaces them, keeping the old file's mode.
  net_ = sandbox::FakeProgram("/usr/bin/net");
  Install();
  ASSERT_EQ(RunVelkdb({"dirsync", "-P"}, dc_).rc, 0);
  struct stat st;
  ASSERT_EQ(stat(Private("domain_user.VELKTEST").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(sandbox::ReadFile(Private("domain_user.VELKTEST")).find("alice.adams\t1103"),
            std::string::npos);
}

// A fetch stopped by SIGTERM to its group removes its temporaries; one
// killed outright can't, and the next fetch removes them.
TEST_F(Velkdb, AStoppedFetchLeavesNoTemporariesThatOutliveTheNextRun) {
  Install();
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    // Written anew for each signal, as the successful fetch at the end of the SIGKILL pass would
    // have replaced it.
    sandbox::WriteFile(Private("domain_user.VELKTEST"), "old\t1\tCN=old\n");
    DomainData stalling;
    // The sixth entry is held back, so the fetch hangs with some accounts already received.
    stalling.stall_after = 5;

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Parent and child both set the group. Whichever runs first, the group exists before the
      // parent signals it.
      setpgid(0, 0);
      if (!std::freopen("/tmp/velkdb.stderr", "w", stderr)) _exit(99);
      char *argv[] = {const_cast<char *>("dirsync"), const_cast<char *>("-P"), nullptr};
      // _exit keeps the forked child from going on as a second copy of the test program or running
      // its exit handlers.
      _exit(velkadapter::VelkdbMainWith(2, argv, [&](const std::string &, const std::string &,
                                                     std::string *) {
        return std::make_unique<FakeDirectory>(stalling);
      }));
    }
    setpgid(pid, pid);
    // Stopped while the directory answers: the temporaries exist by then.
    const std::string mine = "domain_user.VELKTEST." + std::to_string(pid);
    // Only the temporaries of this one child count, recognised by its process ID in the name. The
    // later fetch runs under another ID, so it has to clear away files that are not its own.
    auto temporaries = [&] {
      Strings found;
      for (const std::string &n : sandbox::DirNames(kPrivate))
        if (n.compare(0, mine.size(), mine) == 0) found.push_back(n);
      return found;
    };
    // Waits up to 2000 times 10 ms, so 20 seconds. That is well within the 60 seconds that the
    // directory hangs, so the child is still in the middle of its fetch when it is signalled.
    for (int i = 0; i < 2000 && temporaries().empty(); i++) usleep(10000);
    ASSERT_FALSE(temporaries().empty());
    // The negative number addresses the whole process group, so helpers started by the fetch are
    // stopped too.
    ASSERT_EQ(kill(-pid, sig), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The fetch has to die of the signal even after it cleaned up for SIGTERM; a normal exit would
    // not pass.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig);
    EXPECT_EQ(sandbox::ReadFile(Private("domain_user.VELKTEST")), "old\t1\tCN=old\n");
    if (sig == SIGTERM) {
      EXPECT_EQ(sandbox::DirNames(kPrivate), Strings({"domain_user.VELKTEST"}));
      continue;
    }
    // SIGKILL can't be caught, so the files are still there. This also makes sure that the next
    // fetch really has something to remove.
    EXPECT_FALSE(temporaries().empty());
    Outcome o = RunVelkdb({"dirsync", "-P"}, dc_);
    ASSERT_EQ(o.rc, 0) << o.err;
    EXPECT_TRUE(temporaries().empty()) << temporaries()[0];
  }
}

TEST_F(Velkdb, AForgedEntryInsideAValueIsNotTakenForAnAccount) {
  // frank.ford's description holds a blank line and then lines naming
  // "evil" with the Administrator's SID: over LDAP it is one value.
  const std::string forged = std::string("555\n\nsAMAccountName: evil\nobjectSid: ") + kDomainSid +
                             "-500\nsAMAccountType: 805306368\n"
                             "distinguishedName: CN=evil,CN=Users,DC=velktest,DC=lan\n";
  dc_.Set("frank.ford", "description", forged);
  Install();
  Outcome o = RunVelkdb({"dirsync", "-P"}, dc_);
  ASSERT_EQ(o.rc, 0) << o.err;

  const std::string users = sandbox::ReadFile(Private("domain_user.VELKTEST"));
  EXPECT_EQ(users.find("evil"), std::string::npos);
  EXPECT_NE(users.find("Administrator\t500\tCN=Administrator,CN=Users,DC=velktest,DC=lan\n"),
            std::string::npos);
  EXPECT_NE(users.find("frank.ford\t1108\t"), std::string::npos);
  // A forged entry taken for an account would show here even under another name: either as a
  // nineteenth line or by pushing a real one out.
  EXPECT_EQ(Lines(users).size(), 18u);
  // Its owner keeps the text as written.
  const std::string db = Private(".db.domain_user_full.VELKTEST");
  EXPECT_EQ(FullDbValue(db, "SELECT Description FROM accounts WHERE rid=1108"), forged);
  EXPECT_EQ(FullDbValue(db, "SELECT Name FROM accounts WHERE rid=500"), "Administrator");
}

// A second fetch applies what changed at the DC; the result is what a
// fetch in full gives.
TEST_F(Velkdb, AFetchAfterChangesEqualsAFetchInFull) {
  Install();
  SweepAtEveryFetch();
  ASSERT_EQ(RunVelkdb({"dirsync", "-P"}, dc_).rc, 0);

  struct Change {
    const char *what;
    std::function<void(DomainData &)> apply;
    bool listed = false;  // every GUID listed: the DC's count told of a deletion
  };
  auto NewUser = [&](const std::string &name, unsigned rid) { return UserLike(dc_, name, rid); };
  const Change changes[] = {
      {"nothing of ours (the DC's cookie moved on)", [](DomainData &d) { d.usn++; }},
      {"a user added",
       [&](DomainData &d) {
         d.Add(NewUser("mia.moore", 1200));
       }},
      {"a description changed", [](DomainData &d) { d.Set("alice.adams", "description", "a\n\nb"); }},
      {"a user disabled", [](DomainData &d) { d.Set("bob.baker", "userAccountControl", "514"); }},
      {"a user renamed",
       [](DomainData &d) {
         d.Rename("carol.clark", "CN=carol.cole,OU=Labs,OU=Engineering,DC=velktest,DC=lan");
         d.Set("carol.clark", "sAMAccountName", "carol.cole");
       }},
      {"a user moved", [](DomainData &d) { d.Rename("dave.davis", "CN=dave.davis,OU=Sales,DC=velktest,DC=lan"); }},
      {"a group moved", [](DomainData &d) { d.Rename("Engineers", "CN=Engineers,DC=velktest,DC=lan"); }},
      {"a user deleted, unseen", [](DomainData &d) { d.Delete("erin.evans"); }, true},
      {"a group deleted, shown deleted",
       [](DomainData &d) {
         d.show_deleted = true;
         d.Delete("Lab Staff");
       }},
      {"a user becomes a trust account", [](DomainData &d) { d.Set("grace.green", "userAccountControl", "2080"); }},
      {"a user deleted at a DC that gives no count",
       [](DomainData &d) {
         d.show_deleted = false;
         d.counts = false;
         d.Delete("henry.hill");
       },
       true},
      {"a user added that no change announced",
       [&](DomainData &d) {
         d.counts = true;
         d.accounts.push_back(NewUser("noah.north", 1201));
         d.changed_at[GuidOf(1201)] = 1;  // as old as the first fetch
       },
       true},
  };
  for (const auto &c : changes) {
    SCOPED_TRACE(c.what);
    const std::string cookie_before = sandbox::ReadFile(Private(".dirsync.VELKTEST"));
    c.apply(dc_);
    Outcome o = RunVelkdb({"dirsync", "-P"}, dc_);
    ASSERT_EQ(o.rc, 0) << o.err;
    EXPECT_EQ(o.err, "");
    // Only the changes were asked for.
    Strings rounds = DirectoryLog("dirsync");
    ASSERT_EQ(rounds.size(), 1u);
    EXPECT_EQ(rounds[0].rfind("dirsync usn:", 0), 0u) << rounds[0];
    EXPECT_EQ(DirectoryLog(std::string("search ") + kFilter).size(), c.listed ? 1u : 0u);
    EXPECT_NE(sandbox::ReadFile(Private(".dirsync.VELKTEST")), cookie_before);

    const std::string user_rows = AllRows(Private(".db.domain_user_full.VELKTEST"));
    const std::string group_rows = AllRows(Private(".db.domain_group_full.VELKTEST"));
    const std::string raw_users = sandbox::ReadFile(Private("domain_user.VELKTEST"));
    const std::string raw_groups = sandbox::ReadFile(Private("domain_group.VELKTEST"));
    EXPECT_EQ(FullDbValue(Private(".db.domain_user_full.VELKTEST"), "PRAGMA integrity_check"),
              "ok");

    // The same domain read in full, for comparison.
    sandbox::Remove(Private(".dirsync.VELKTEST"));
    ASSERT_EQ(RunVelkdb({"dirsync", "-P"}, dc_).rc, 0);
    EXPECT_EQ(user_rows, AllRows(Private(".db.domain_user_full.VELKTEST")));
    EXPECT_EQ(group_rows, AllRows(Private(".db.domain_group_full.VELKTEST")));
    // The raw lists hold the same lines, in RID order after changes.
    auto sorted = [](std::string text) {
      Strings l = Lines(text);
      std::sort(l.begin(), l.end());
      return l;
    };
    EXPECT_EQ(sorted(raw_users), sorted(sandbox::ReadFile(Private("domain_user.VELKTEST"))));
    EXPECT_EQ(sorted(raw_groups), sorted(sandbox::ReadFile(Private("domain_group.VELKTEST"))));
  }
  const std::string users = sandbox::ReadFile(Private("domain_user.VELKTEST"));
  EXPECT_NE(users.find("mia.moore\t1200\tCN=mia.moore,OU=Sales,DC=velktest,DC=lan\n"),
            std::string::npos);
  EXPECT_NE(users.find("carol.cole\t1105\tCN=carol.cole,OU=Labs"), std::string::npos);
  EXPECT_EQ(users.find("erin.evans"), std::string::npos);
  EXPECT_EQ(users.find("grace.green"), std::string::npos);
  EXPECT_EQ(users.find("henry.hill"), std::string::npos);
  EXPECT_NE(users.find("noah.north\t1201\t"), std::string::npos);
  EXPECT_EQ(sandbox::ReadFile(Private("domain_group.VELKTEST")).find("Lab Staff"),
            std::string::npos);
}

// A fetch that finds nothing new leaves the databases and the raw lists as
// they are and stores only the new cookie; a raw list the library removed is
// written again from its database. Whatever changes, be it only the domain
// row or what only the counts show, is written as before.
TEST_F(Velkdb, AFetchThatFindsNothingNewLeavesTheFilesAsTheyAre) {
  Install();
  SweepAtEveryFetch();
  dc_.list_deleted = true;
  dc_.tombstone_lifetime = "180";
  dc_.Delete("erin.evans");  // long gone: listed at every fetch
  ASSERT_EQ(RunVelkdb({"dirsync", "-P"}, dc_).rc, 0);

  const std::string user_db = ".db.domain_user_full.VELKTEST",
                    group_db = ".db.domain_group_full.VELKTEST",
                    user_raw = "domain_user.VELKTEST", group_raw = "domain_group.VELKTEST";
  const Strings files = {user_db, group_db, user_raw, group_raw};
  struct Case {
    const char *what;
    std::function<void(DomainData &)> apply;
    std::set<std::string> written;  // of `files`
  };
  const Case cases[] = {
      {"nothing new, deletions from the Deleted Objects", [](DomainData &d) { d.usn++; }, {}},
      {"nothing new, the counts equal",
       [](DomainData &d) {
         d.list_deleted = false;
         d.usn++;
       },
       {}},
      {"the raw list of users removed by the library",
       [&](DomainData &d) {
         d.usn++;
         sandbox::Remove(Private(user_raw));
       },
       {user_raw}},
      {"the domain's lockout duration changed",
       [](DomainData &d) {
         d.domain.attrs.erase("lockoutDuration");
         d.domain.attrs.emplace("lockoutDuration", "-36000000000");
         d.usn++;
       },
       {user_db, group_db, user_raw, group_raw}},
      {"a user changed", [](DomainData &d) { d.Set("alice.adams", "description", "moved on"); },
       {user_db, user_raw}},
      {"a user deleted, listed in the Deleted Objects",
       [](DomainData &d) {
         d.list_deleted = true;
         d.Delete("bob.baker");
       },
       {user_db, user_raw}},
      {"an account that no change announced, seen by the counts",
       [](DomainData &d) {
         d.list_deleted = false;
         d.accounts.push_back(UserLike(d, "noah.north", 1201));
         d.changed_at[GuidOf(1201)] = 1;  // as old as the first fetch
       },
       {user_db, group_db, user_raw, group_raw}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::map<std::string, std::string> before;
    for (const auto &f : files) before[f] = IdentityOf(Private(f));
    const std::string cookie_before = sandbox::ReadFile(Private(".dirsync.VELKTEST"));
    c.apply(dc_);
    Outcome o = RunVelkdb({"dirsync", "-P"}, dc_);
    ASSERT_EQ(o.rc, 0) << o.err;
    EXPECT_EQ(o.err, "");
    for (const auto &f : files)
      EXPECT_EQ(IdentityOf(Private(f)) != before[f], c.written.count(f) == 1) << f;
    EXPECT_NE(sandbox::ReadFile(Private(".dirsync.VELKTEST")), cookie_before);

    // What a fetch in full stores.
    std::map<std::string, Strings> lines;
    std::map<std::string, std::optional<std::string>> rows, dominfo;
    for (const auto &f : files) {
      lines[f] = Lines(sandbox::ReadFile(Private(f)));
      std::sort(lines[f].begin(), lines[f].end());
    }
    for (const auto &db : {user_db, group_db}) {
      rows[db] = AllRows(Private(db));
      dominfo[db] = FullDbValue(Private(db), "SELECT domain||' '||lockoutDuration FROM dominfo");
    }
    sandbox::Remove(Private(".dirsync.VELKTEST"));
    ASSERT_EQ(RunVelkdb({"dirsync", "-P"}, dc_).rc, 0);
    for (const auto &f : {user_raw, group_raw}) {
      Strings full = Lines(sandbox::ReadFile(Private(f)));
      std::sort(full.begin(), full.end());
      EXPECT_EQ(lines[f], full) << f;
    }
    for (const auto &db : {user_db, group_db}) {
      EXPECT_EQ(rows[db], AllRows(Private(db))) << db;
      EXPECT_EQ(dominfo[db],
                FullDbValue(Private(db), "SELECT domain||' '||lockoutDuration FROM dominfo"))
          << db;
    }
  }
  const std::string users = sandbox::ReadFile(Private(user_raw));
  EXPECT_EQ(users.find("bob.baker\t"), std::string::npos);
  EXPECT_NE(users.find("noah.north\t1201\t"), std::string::npos);
  EXPECT_EQ(FullDbValue(Private(user_db), "SELECT lockoutDuration FROM dominfo"), "3600");
}

// Where the domain lets the machine account list its Deleted Objects, a
// deletion is taken from there without counting or listing the domain; as
// long as that listing can be incomplete, the counts decide as before.
TEST_F(Velkdb, DeletionsComeFromTheDeletedObjectsWhereTheDomainListsThem) {
  Install();
  SweepAtEveryFetch();
  dc_.list_deleted = true;
  ASSERT_EQ(RunVelkdb({"dirsync", "-P"}, dc_).rc, 0);
  struct Case {
    const char *what, *deleted;
    std::function<void(DomainData &)> setup;
    bool counted;  // the route of the counts was taken
  };
  const Case cases[] = {
      {"listed with its GUID", "alice.adams", [](DomainData &d) { d.tombstone_lifetime = "180"; },
       false},
      {"the directory names no tombstone lifetime", "erin.evans",
       [](DomainData &d) { d.tombstone_lifetime = std::nullopt; }, false},
      {"listed with its GUID only in its name", "bob.baker",
       [](DomainData &d) {
         d.tombstone_lifetime = "180";
         d.deleted_guids_unreadable = true;
       },
       false},
      {"objects are listed one by one, this one hidden", "carol.clark",
       [](DomainData &d) {
         d.deleted_guids_unreadable = false;
         d.heuristics = "001";
         d.unlisted.insert(*d.Find("carol.clark")->Get("objectGUID"));
       },
       true},
      {"a pause longer than the tombstone lifetime, the object purged", "dave.davis",
       [](DomainData &d) {
         d.heuristics = "0000002";
         d.tombstone_lifetime = "1";
         d.unlisted.insert(*d.Find("dave.davis")->Get("objectGUID"));
         sleep(2);
       },
       true},
      {"the directory's settings not shown", "grace.green",
       [](DomainData &d) {
         d.tombstone_lifetime = "180";
         d.hide_directory_service = true;
       },
       true},
      {"no deleted object listed", "henry.hill",
       [](DomainData &d) {
         d.hide_directory_service = false;
         d.list_deleted = false;
       },
       true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    c.setup(dc_);
    dc_.Delete(c.deleted);
    Outcome o = RunVelkdb({"dirsync", "-P"}, dc_);
    ASSERT_EQ(o.rc, 0) << o.err;
    EXPECT_EQ(DirectoryLog("count").size(), c.counted ? 1u : 0u);
    EXPECT_EQ(DirectoryLog(std::string("search ") + kFilter).size(), c.counted ? 1u : 0u);
    EXPECT_EQ(sandbox::ReadFile(Private("domain_user.VELKTEST")).find(std::string(c.deleted) + "\t"),
              std::string::npos);
    const std::string rows = AllRows(Private(".db.domain_user_full.VELKTEST"));
    sandbox::Remove(Private(".dirsync.VELKTEST"));
    ASSERT_EQ(RunVelkdb({"dirsync", "-P"}, dc_).rc, 0);
    EXPECT_EQ(rows, AllRows(Private(".db.domain_user_full.VELKTEST")));
  }
}

// With default rights a fetch reads what the control reports and nothing
// more: the count and sweep for deletions run at most once per period
// (24 h unless the administrator's setting names another), and the cookie's
// file tells when deletions were last looked for. Where the domain lists its
// Deleted Objects, deletions come at once. A cookie file of the first form
// (no such times) gives a sweep at once.
TEST_F(Velkdb, WithDefaultRightsDeletionsAreSweptForAtMostOncePerPeriod) {
  Install();
  ASSERT_EQ(RunVelkdb({"dirsync", "-P"}, dc_).rc, 0);
  const std::string state_path = Private(".dirsync.VELKTEST");
  velkadapter::SyncState first;
  ASSERT_TRUE(velkadapter::ReadSyncState(state_path, &first));
  EXPECT_TRUE(first.fetched_full);
  EXPECT_EQ(first.deletions_by, "full");
  EXPECT_EQ(first.deletions, first.fetched);
  EXPECT_EQ(first.sweep_every, 86400);
  EXPECT_EQ(first.dns, "velktest.lan");

  // The last look for deletions moved back by `ago` seconds.
  auto looked_ago = [&](long ago) {
    velkadapter::SyncState s;
    ASSERT_TRUE(velkadapter::ReadSyncState(state_path, &s));
    s.deletions = std::time(nullptr) - ago;
    std::string err;
    ASSERT_TRUE(velkadapter::WriteSyncState(state_path, s, &err)) << err;
  };
  auto first_form = [&] {
    // What the fetches before this one stored: the lines up to the cookie.
    velkadapter::SyncState s;
    ASSERT_TRUE(velkadapter::ReadSyncState(state_path, &s));
    std::string text = velkadapter::FormatSyncState(s);
    text = text.substr(0, text.find("\ndns ") + 1);
    text = Replace(text, "velkdb-dirsync 2", "velkdb-dirsync 1");
    char sum[32];
    uint64_t h = 14695981039346656037ULL;
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ULL;
    std::snprintf(sum, sizeof sum, "%016llx", static_cast<unsigned long long>(h));
    sandbox::WriteFile(state_path, text + "sum " + sum + "\n", 0600);
  };
  struct Case {
    const char *what, *deleted;
    std::function<void()> setup;
    const char *by;   // how deletions were looked for; "" not at all
    long every;       // the period the fetch went by
    const char *err;  // what the fetch says on stderr
  };
  const Case cases[] = {
      {"default rights, the last look a moment ago", "erin.evans", [] {}, "", 86400, ""},
      {"a day gone by", "henry.hill", [&] { looked_ago(86400 + 5); }, "sweep", 86400, ""},
      {"an administrator's hour, not gone by", "bob.baker",
       [&] {
         sandbox::WriteFile("/usr/velk/etc/velkdb.conf", "deletion_sweep_hours = 1\n");
         looked_ago(1800);
       },
       "", 3600, ""},
      {"an hour gone by", "carol.clark", [&] { looked_ago(3700); }, "sweep", 3600, ""},
      {"a setting that is no number", "dave.davis",
       [&] { sandbox::WriteFile("/usr/velk/etc/velkdb.conf", "deletion_sweep_hours = soon\n"); },
       "", 86400,
       "net ads velkdb: /usr/velk/etc/velkdb.conf: deletion_sweep_hours is a number of hours "
       "from 0 to 8760; 24 h taken\n"},
      {"a cookie file of the first form", "grace.green",
       [&] {
         sandbox::Remove("/usr/velk/etc/velkdb.conf");
         first_form();
       },
       "sweep", 86400, ""},
      {"the Deleted Objects listed", "kate.king", [&] { dc_.list_deleted = true; },
       "deleted-objects", 86400, ""},
  };
  std::set<std::string> swept;  // deleted and looked for
  std::set<std::string> unseen;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    c.setup();
    velkadapter::SyncState before;
    ASSERT_TRUE(velkadapter::ReadSyncState(state_path, &before));
    dc_.Delete(c.deleted);
    dc_.Set("liam.lee", "description", std::string("seen in ") + c.what);
    const long t0 = std::time(nullptr);
    Outcome o = RunVelkdb({"dirsync", "-P"}, dc_);
    ASSERT_EQ(o.rc, 0) << o.err;
    EXPECT_EQ(o.err, c.err);
    const bool looked = *c.by != '\0';
    EXPECT_EQ(DirectoryLog("count").size(), std::string(c.by) == "sweep" ? 1u : 0u);
    // The change itself came, looked for or not.
    EXPECT_EQ(FullDbValue(Private(".db.domain_user_full.VELKTEST"),
                          "SELECT Description FROM accounts WHERE Name='liam.lee'"),
              std::string("seen in ") + c.what);
    (looked ? swept : unseen).insert(c.deleted);
    if (looked)
      for (const auto &n : unseen) swept.insert(n);
    if (looked) unseen.clear();
    const std::string users = sandbox::ReadFile(Private("domain_user.VELKTEST"));
    for (const auto &n : swept) EXPECT_EQ(users.find(n + "\t"), std::string::npos) << n;
    for (const auto &n : unseen) EXPECT_NE(users.find(n + "\t"), std::string::npos) << n;
    velkadapter::SyncState after;
    ASSERT_TRUE(velkadapter::ReadSyncState(state_path, &after));
    EXPECT_FALSE(after.fetched_full);
    EXPECT_GE(after.fetched, t0);
    EXPECT_EQ(after.sweep_every, c.every);
    if (looked) {
      EXPECT_EQ(after.deletions_by, c.by);
      EXPECT_GE(after.deletions, t0);
    } else {
      EXPECT_EQ(after.deletions_by, before.deletions_by);
      EXPECT_EQ(after.deletions, before.deletions);
    }
  }
}

// One refresh fetches once per kind, and each fetch reads both kinds: the
// second fetch of the same refresh goes nowhere near the DC and writes the
// raw list the library removed from the database the first left. A change
// made between the two comes with the next refresh.
TEST_F(Velkdb, TheSecondFetchOfOneRefreshAsksTheDcNothing) {
  Install();
  struct Env {
    explicit Env(const char *id) { setenv("VELK_REFRESH_ID", id, 1); }
    ~Env() { unsetenv("VELK_REFRESH_ID"); }
  };
  const std::string groups_raw = Private("domain_group.VELKTEST");
  const std::string user_db = Private(".db.domain_user_full.VELKTEST");
  for (const bool server : {false, true}) {
    SCOPED_TRACE(server ? "the domain named by -S" : "the own domain");
    const Strings args = server ? Strings{"dirsync", "-P", "-S", "VELKTEST.lan"}
                                : Strings{"dirsync", "-P"};
    if (server) Install(Data("lookup.out"), {"-P", "-S", "VELKTEST.lan"});
    const std::string first_id = server ? "b1" : "a1", next_id = server ? "b2" : "a2";
    {
      Env env(first_id.c_str());
      ASSERT_EQ(RunVelkdb(args, dc_).rc, 0);
      EXPECT_EQ(DirectoryLog("dirsync").size(), 1u);
    }
    // The raw list from the database is in RID order.
    auto sorted = [](const std::string &text) {
      Strings l = Lines(text);
      std::sort(l.begin(), l.end());
      return l;
    };
    const Strings groups = sorted(sandbox::ReadFile(groups_raw));
    const std::string state = sandbox::ReadFile(Private(".dirsync.VELKTEST"));
    const std::string rows = AllRows(user_db);
    // The users' build ran; the groups' refresh removes their raw list,
    // and the administrator changes a user meanwhile.
    sandbox::Remove(groups_raw);
    dc_.Set("kate.king", "description", server ? "between, -S" : "between");
    {
      Env env(first_id.c_str());
      Outcome o = RunVelkdb(args, dc_);
      ASSERT_EQ(o.rc, 0) << o.err;
      EXPECT_EQ(o.err, "");
      EXPECT_EQ(sandbox::ReadFile(kDirLog), "");  // not even a bind
      EXPECT_EQ(sorted(sandbox::ReadFile(groups_raw)), groups);
      EXPECT_EQ(sandbox::ReadFile(Private(".dirsync.VELKTEST")), state);
      EXPECT_EQ(AllRows(user_db), rows);
    }
    // The next refresh asks for the changes since that cookie.
    {
      Env env(next_id.c_str());
      ASSERT_EQ(RunVelkdb(args, dc_).rc, 0);
      Strings rounds = DirectoryLog("dirsync");
      ASSERT_EQ(rounds.size(), 1u);
      EXPECT_EQ(rounds[0].rfind("dirsync usn:", 0), 0u) << rounds[0];
      EXPECT_EQ(FullDbValue(user_db, "SELECT Description FROM accounts WHERE Name='kate.king'"),
                server ? "between, -S" : "between");
    }
    // A fetch that names no refresh, or of another, asks the DC.
    for (const char *id : {"", first_id.c_str()}) {
      std::optional<Env> env;
      if (*id) env.emplace(id);
      ASSERT_EQ(RunVelkdb(args, dc_).rc, 0);
      EXPECT_EQ(DirectoryLog("dirsync").size(), 1u) << id;
    }
  }
}

// Whatever is wrong with the cookie, the fetch reads everything once and
// the cache is right.
TEST_F(Velkdb, ACookieThatCantBeUsedGivesOneFetchInFull) {
  Install();
  ASSERT_EQ(RunVelkdb({"dirsync", "-P"}, dc_).rc, 0);
  const std::string state_path = Private(".dirsync.VELKTEST");
  const std::string good = sandbox::ReadFile(state_path);
  velkadapter::SyncState state;
  // The cases below are built by changing fields of this state, so they mean something only if it
  // was read correctly.
  ASSERT_TRUE(velkadapter::ParseSyncState(good, &state));

  struct Case {
    const char *what;
    std::function<void()> spoil;
    bool refused;  // asked the DC, which refused it
  };
  // Returns a function that writes a well-formed state with one thing altered, so it is the
  // content that gets rejected and not the format. The change is captured by value, as the
  // parameter is gone when the function runs; state is captured by reference, so each case starts
  // from the latest one.
  auto with = [&](std::function<void(velkadapter::SyncState &)> change) {
    return [&, change] {
      velkadapter::SyncState s = state;
      change(s);
      sandbox::WriteFile(state_path, velkadapter::FormatSyncState(s), 0600);
    };
  };
  const Case cases[] = {
      {"no file", [&] { sandbox::Remove(state_path); }, false},
      {"cut short", [&] { sandbox::WriteFile(state_path, good.substr(0, good.size() / 2)); }, false},
      {"a byte changed",
       [&] {
         std::string bad = good;
         // "cookie " has seven characters, so this flips the lowest bit of the second character of
         // the value. The fetch must notice it without asking the controller.
         bad[bad.find("cookie ") + 8] ^= 1;
         sandbox::WriteFile(state_path, bad);
       },
       false},
      {"another controller's", with([](auto &s) { s.dc = "dc2.velktest.lan"; }), false},
      {"another domain's", with([](auto &s) { s.domain_sid = "S-1-5-21-1-2-3"; }), false},
      {"the databases were replaced since",
       with([](auto &s) { s.user_db.ino++; }), false},
      {"the DC refuses it", with([](auto &s) { s.cookie = "garbage"; }), true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // A change the cookie's fetch did not see.
    dc_.Set("kate.king", "description", std::string("seen in ") + c.what);
    ASSERT_NO_FATAL_FAILURE(c.spoil());
    Outcome o = RunVelkdb({"dirsync", "-P"}, dc_);
    ASSERT_EQ(o.rc, 0) << o.err;
    Strings rounds = DirectoryLog("dirsync");
    // A refused cookie takes two rounds, one with it and one without. In the other cases the fetch
    // drops the cookie by itself and asks once. Only the refusal is reported on stderr.
    ASSERT_EQ(rounds.size(), c.refused ? 2u : 1u);
    EXPECT_EQ(rounds.back().rfind("dirsync - ", 0), 0u) << rounds.back();
    EXPECT_EQ(Lines(o.err).size(), c.refused ? 1u : 0u) << o.err;
    EXPECT_EQ(FullDbValue(Private(".db.domain_user_full.VELKTEST"),
                          "SELECT Description FROM accounts WHERE Name='kate.king'"),
              std::string("seen in ") + c.what);
    // And the next one goes on from the new cookie.
    ASSERT_TRUE(velkadapter::ParseSyncState(sandbox::ReadFile(state_path), &state));
    // The next case, and the next fetch, go on from the domain's latest change.
    EXPECT_EQ(state.cookie, "usn:" + std::to_string(dc_.usn));
  }

  // A DC that fails the changes' round otherwise fails the fetch, and the
  // cookie and the files stay for the next one.
  dc_.Set("kate.king", "description", "later");
  const std::string rows = AllRows(Private(".db.domain_user_full.VELKTEST"));
  const std::string kept = sandbox::ReadFile(state_path);
  // A copy that already holds the new description, so that dc_ itself can answer the repeated
  // fetch afterwards.
  DomainData failing = dc_;
  // The round of changes still succeeds and brings a new cookie; it is the search for the changed
  // GUIDs that fails. If the new cookie were stored in spite of that, the next fetch would start
  // behind the change and miss it.
  failing.fail_search = "objectGUID";
  Outcome o = RunVelkdb({"dirsync", "-P"}, failing);
  EXPECT_EQ(o.rc, 1);
  EXPECT_EQ(sandbox::ReadFile(state_path), kept);
  EXPECT_EQ(AllRows(Private(".db.domain_user_full.VELKTEST")), rows);
  // Works from the cookie that was kept, so the change is reported a second time and stored now.
  ASSERT_EQ(RunVelkdb({"dirsync", "-P"}, dc_).rc, 0);
  EXPECT_EQ(FullDbValue(Private(".db.domain_user_full.VELKTEST"),
                        "SELECT Description FROM accounts WHERE Name='kate.king'"),
            "later");
}

// A DC that won't give an answer as large as the domain (Samba refuses
// one over 256 MiB) gives the first fetch its cookie from a round that
// matches nothing, and the accounts page by page; the changes follow from
// that cookie, and a change too large for one answer is read in full again.
TEST_F(Velkdb, AnAnswerTooLargeForTheDcIsReadPageByPage) {
  Install();
  ASSERT_EQ(RunVelkdb({"dirsync", "-P"}, dc_).rc, 0);
  // What the single large answer gave. The paged route has to produce the same rows.
  const std::string whole_users = AllRows(Private(".db.domain_user_full.VELKTEST"));
  const std::string whole_groups = AllRows(Private(".db.domain_group_full.VELKTEST"));
  sandbox::Remove(Private(".dirsync.VELKTEST"));

  dc_.max_answer = 5;
  // Guards the test itself: with a domain of five objects or fewer the answer would fit and the
  // route would not be tried.
  ASSERT_LT(dc_.max_answer, dc_.accounts.size());
  std::string null_guid;
  for (int i = 0; i < 16; i++) null_guid += "\\00";
  const std::string sync = std::string("(|") + kFilter + "(isDeleted=TRUE))";
  Outcome o = RunVelkdb({"dirsync", "-P"}, dc_);
  ASSERT_EQ(o.rc, 0) << o.err;
  // The first round asks for everything and is too large. The second adds a condition that no
  // object meets and so brings only the cookie. The accounts then come from one search with the
  // plain filter.
  EXPECT_EQ(DirectoryLog("dirsync"),
            Strings({"dirsync - " + sync, "dirsync - (&(objectGUID=" + null_guid + ")" + sync + ")"}));
  EXPECT_EQ(DirectoryLog(std::string("search ") + kFilter).size(), 1u);
  ASSERT_EQ(Lines(o.err).size(), 1u) << o.err;
  EXPECT_NE(o.err.find("Size limit exceeded; reading everything page by page"), std::string::npos);
  EXPECT_EQ(AllRows(Private(".db.domain_user_full.VELKTEST")), whole_users);
  EXPECT_EQ(AllRows(Private(".db.domain_group_full.VELKTEST")), whole_groups);

  struct Case {
    const char *what;
    int changed;    // accounts given a new description
    bool in_full;   // more than one answer may hold: read in full again
  };
  const Case cases[] = {{"one change", 1, false}, {"a change to most of the domain", 6, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> names;
    // Takes the first ordinary users in the order of the domain until there are enough. Groups and
    // contacts are passed over, since the descriptions are looked up in the users' database.
    for (const auto &a : dc_.accounts)
      if (const std::string *type = a.Get("sAMAccountType");
          names.size() < static_cast<size_t>(c.changed) && type && *type == "805306368")
        names.push_back(*a.Get("sAMAccountName"));
    ASSERT_EQ(names.size(), static_cast<size_t>(c.changed));
    for (const std::string &n : names) dc_.Set(n, "description", std::string("now ") + c.what);
    o = RunVelkdb({"dirsync", "-P"}, dc_);
    ASSERT_EQ(o.rc, 0) << o.err;
    Strings rounds = DirectoryLog("dirsync");
    // One change fits in an answer of five. Six don't, which takes three rounds: the changes, then
    // everything, both too large, then the narrowed one for the cookie.
    ASSERT_EQ(rounds.size(), c.in_full ? 3u : 1u);
    EXPECT_EQ(rounds[0].rfind("dirsync usn:", 0), 0u) << rounds[0];
    for (const std::string &n : names)
      EXPECT_EQ(FullDbValue(Private(".db.domain_user_full.VELKTEST"),
                            "SELECT Description FROM accounts WHERE Name='" + n + "'"),
                std::string("now ") + c.what)
          << n;
  }
}

// A fetch in full of a domain whose databases hold as many objects as
// VELK_LDAP_FULL_IN_PAGES says (200,000 unless set) takes the paged route
// at once, without the one request a DC of that size refuses; below it
// asks for the one answer.
TEST_F(Velkdb, ADomainAlreadyThatLargeIsReadPageByPageAtOnce) {
  Install();
  ASSERT_EQ(RunVelkdb({"dirsync", "-P"}, dc_).rc, 0);
  const std::string users_db = Private(".db.domain_user_full.VELKTEST");
  const std::string groups_db = Private(".db.domain_group_full.VELKTEST");
  const char *count = "SELECT (SELECT count(*) FROM accounts)+(SELECT count(*) FROM others)";
  const long held = std::stol(FullDbValue(users_db, count).value_or("0")) +
                    std::stol(FullDbValue(groups_db, count).value_or("0"));
  ASSERT_GT(held, 5);

  std::string null_guid;
  for (int i = 0; i < 16; i++) null_guid += "\\00";
  const std::string sync = std::string("(|") + kFilter + "(isDeleted=TRUE))";
  struct Case {
    long from;   // VELK_LDAP_FULL_IN_PAGES
    bool paged;  // the narrowed request and the paged search, not the one answer
  };
  const Case cases[] = {{held + 1, false}, {held, true}};
  // A fetch in full with the threshold at `from`: its one request to the DC
  // is the narrowed one when it goes page by page.
  auto fetch_whole = [&](long from, bool paged) {
    setenv("VELK_LDAP_FULL_IN_PAGES", std::to_string(from).c_str(), 1);
    Outcome o = RunVelkdb({"dirsync", "-P"}, dc_);
    unsetenv("VELK_LDAP_FULL_IN_PAGES");
    EXPECT_EQ(o.rc, 0) << o.err;
    EXPECT_EQ(DirectoryLog("dirsync"),
              Strings({paged ? "dirsync - (&(objectGUID=" + null_guid + ")" + sync + ")"
                             : "dirsync - " + sync}));
    return o;
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.from);
    // The cookie is lost: the next fetch reads everything, and gives the
    // databases the DC's state again.
    const std::string whole_users = AllRows(users_db), whole_groups = AllRows(groups_db);
    sandbox::Remove(Private(".dirsync.VELKTEST"));
    Outcome o = fetch_whole(c.from, c.paged);
    if (o.rc != 0) return;
    EXPECT_EQ(DirectoryLog(std::string("search ") + kFilter).size(), c.paged ? 1u : 0u);
    EXPECT_EQ(o.err.find("the databases hold " + std::to_string(held) +
                         " objects; reading everything page by page") != std::string::npos,
              c.paged)
        << o.err;
    EXPECT_EQ(AllRows(users_db), whole_users);
    EXPECT_EQ(AllRows(groups_db), whole_groups);
    // The cookie it kept follows the next change.
    dc_.Set("kate.king", "description", "after " + std::to_string(c.from));
    o = RunVelkdb({"dirsync", "-P"}, dc_);
    ASSERT_EQ(o.rc, 0) << o.err;
    ASSERT_EQ(DirectoryLog("dirsync").size(), 1u);
    EXPECT_EQ(DirectoryLog("dirsync")[0].rfind("dirsync usn:", 0), 0u);
    EXPECT_EQ(FullDbValue(users_db, "SELECT Description FROM accounts WHERE Name='kate.king'"),
              "after " + std::to_string(c.from));
  }

  // A domain's first fetch, no databases yet: the RIDs the domain has
  // handed out tell its size (from 1100 on, a pool at a time), in either
  // form the value comes in; without them, the one request.
  struct First {
    const char *what;
    std::optional<std::string> pool;
    bool paged;
    const char *said;
  };
  const std::string whole_users = AllRows(users_db), whole_groups = AllRows(groups_db);
  const First firsts[] = {
      {"a small domain", "1600-1073741823", false, ""},
      {"a large one", "3100-1073741823", true, "the domain has handed out 2000 RIDs"},
      // (1073741823 << 32) + 3100
      {"a large one, as a 64-bit integer", "4611686014132423708", true,
       "the domain has handed out 2000 RIDs"},
      {"the pool not shown", std::nullopt, false, ""},
      {"a pool that is no number", "many", false, ""},
  };
  for (const First &c : firsts) {
    SCOPED_TRACE(c.what);
    for (const auto &f : sandbox::DirNames(kPrivate)) sandbox::Remove(Private(f));
    dc_.rid_pool = c.pool;
    Outcome o = fetch_whole(2000, c.paged);
    if (o.rc != 0) return;
    EXPECT_EQ(o.err, c.paged ? "net ads velkdb: " + std::string(c.said) +
                                   "; reading everything page by page\n"
                             : std::string());
    EXPECT_EQ(AllRows(users_db), whole_users);
    EXPECT_EQ(AllRows(groups_db), whole_groups);
  }
}

TEST_F(Velkdb, OuListIsWhatTheLibrarysOuReaderTakes) {
  Install();
  Outcome o = RunVelkdb({"ou", "-P"}, dc_);
  ASSERT_EQ(o.rc, 0) << o.err;
  EXPECT_EQ(o.out,
            "Domain Controllers\tvelktest.lan/Domain Controllers\tOU=Domain Controllers,DC=velktest,DC=lan\n"
            "Engineering\tvelktest.lan/Engineering\tOU=Engineering,DC=velktest,DC=lan\n"
            "Labs\tvelktest.lan/Engineering/Labs\tOU=Labs,OU=Engineering,DC=velktest,DC=lan\n"
            "Sales\tvelktest.lan/Sales\tOU=Sales,DC=velktest,DC=lan\n");
  EXPECT_EQ(o.dc, "dc1.velktest.lan 10.249.0.2");

  sandbox::WriteFile(Private("domain_ou"), o.out);
  VLIBCSzList *ous = VLIBCSzListAlloc(16), *dns = VLIBCSzListAlloc(16);
  ASSERT_EQ(VELKWinsEnumOU(&ous, &dns), 0);
  ASSERT_EQ(ous->nItem, 4);
  EXPECT_STREQ(VLIBCSzListGet(ous, 2), "Labs");
  EXPECT_STREQ(VLIBCSzListGet(dns, 2), "OU=Labs,OU=Engineering,DC=velktest,DC=lan");
  VLIBCSzListFree(ous);
  VLIBCSzListFree(dns);

  // Names that a line can't hold are left out; a failure prints nothing.
  DomainData dc;
  dc.ous.clear();
  // An OU under such a parent keeps its one line: the parent's name goes
  // into the path escaped.
  for (const char *dn : {"OU=Tab\tName,DC=velktest,DC=lan", "OU=R\\2CD,DC=velktest,DC=lan",
                         "OU=Odd\\0AParent,DC=velktest,DC=lan",
                         "OU=Child,OU=Odd\\0AParent,DC=velktest,DC=lan"}) {
    LdapRecord r;
    r.dn = dn;
    dc.ous.push_back(r);
  }
  o = RunVelkdb({"ou", "-P"}, dc);
  ASSERT_EQ(o.rc, 0) << o.err;
  EXPECT_EQ(o.out,
            "Child\tvelktest.lan/Odd\\0AParent/Child\tOU=Child,OU=Odd\\0AParent,DC=velktest,DC=lan\n"
            "R,D\tvelktest.lan/R,D\tOU=R\\2CD,DC=velktest,DC=lan\n");

  dc.fail_search = "organizationalUnit";
  o = RunVelkdb({"ou", "-P"}, dc);
  EXPECT_EQ(o.rc, 1);
  EXPECT_EQ(o.out, "");
}

TEST_F(Velkdb, SidPrintsTheAttributesOfTheSidsObject) {
  Install();
  // A value with a line break can't be printed on one line. The second case asks for it and
  // expects the other two attributes without it.
  dc_.Set("Domain Admins", "description", "two\nlines");
  const std::string admins = std::string(kDomainSid) + "-512";
  struct Case {
    Strings args;
    int rc;
    std::string out;
  } cases[] = {
      {{"-P", admins, "sAMAccountName"}, 0, "sAMAccountName: Domain Admins\n"},
      {{"-P", admins, "objectSid", "description", "sAMAccountName"}, 0,
       "objectSid: " + admins + "\nsAMAccountName: Domain Admins\n"},
      {{"-P", std::string(kDomainSid) + "-987654", "sAMAccountName"}, 0, ""},
      {{"-P", "S-1-5-21-1)(objectClass=*", "sAMAccountName"}, 255, ""},
      {{"-P", admins}, 255, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[1] + " " + std::to_string(c.args.size()));
    // This test starts its own child and not RunVelkdb's, so the log has to be cleared here for
    // the check on searches below.
    sandbox::Remove(kDirLog);
    int rc = sandbox::RunInChild([&] {
      if (!std::freopen("/tmp/velkdb.stdout", "w", stdout)) return 99;
      std::vector<char *> argv;
      for (const auto &a : c.args) argv.push_back(const_cast<char *>(a.c_str()));
      int r = velkadapter::SidMainWith(
          static_cast<int>(argv.size()), argv.data(),
          [&](const std::string &, const std::string &, std::string *) {
            return std::make_unique<FakeDirectory>(dc_);
          });
      std::fflush(stdout);
      return r;
    });
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(sandbox::ReadFile("/tmp/velkdb.stdout"), c.out);
    // Wrong arguments, such as a SID with filter characters in it or no attribute to print, have
    // to be turned away before they can become part of a search.
    if (c.rc != 0) {
      EXPECT_TRUE(DirectoryLog("search").empty());
    }
  }
}

TEST_F(Velkdb, AuthSucceedsOnlyWhenTheMachineAccountReadsTheDomain) {
  struct Case {
    const char *what;
    Strings args;
    bool bind_fails;
    std::string fail_search;
    int rc;
  } cases[] = {
      {"found", {"-S", "velktest.lan", "-P"}, false, "", 0},
      {"the bind fails", {"-S", "velktest.lan", "-P"}, true, "", 255},
      {"the domain object can't be read", {"-P"}, false, "objectClass=domain", 255},
      {"another controller answered the lookup", {"-S", "other.lan", "-P"}, false, "", 255},
      {"an option of stock net's", {"-P", "-U", "Administrator"}, false, "", 255},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    net_ = sandbox::FakeProgram("/usr/bin/net");
    net_.On({"ads", "lookup"}).Prints(Data("lookup.out"));
    net_.Install();
    // Runs are counted from here, so that those of earlier cases don't matter.
    const size_t before = net_.Runs().size();
    DomainData dc = dc_;
    dc.fail_search = c.fail_search;
    sandbox::Remove(kDirLog);
    int rc = sandbox::RunInChild([&] {
      if (!std::freopen("/tmp/velkdb.stdout", "w", stdout)) return 99;
      std::vector<char *> argv;
      for (const auto &a : c.args) argv.push_back(const_cast<char *>(a.c_str()));
      int r = velkadapter::AuthMainWith(
          static_cast<int>(argv.size()), argv.data(),
          [&](const std::string &host, const std::string &, std::string *err)
              -> std::unique_ptr<Directory> {
            Log("bind " + host);
            if (c.bind_fails) {
              *err = "SASL GSSAPI bind: Invalid credentials";
              return nullptr;
            }
            return std::make_unique<FakeDirectory>(dc);
          });
      std::fflush(stdout);
      return r;
    });
    EXPECT_EQ(rc, c.rc);
    // Something is printed on success and nothing on failure, so a caller can go by the output as
    // well as by the exit code.
    EXPECT_EQ(sandbox::ReadFile("/tmp/velkdb.stdout").empty(), c.rc != 0);
    if (c.args[0] == "-S") {
      const auto runs = net_.Runs();
      ASSERT_EQ(runs.size(), before + 1);
      // The lookup gets its options in a fixed order, with "-P" before "-S", although the command
      // line had them the other way round.
      EXPECT_EQ(Strings(runs.back().argv.begin() + 1, runs.back().argv.end()),
                Strings({"ads", "lookup", "-P", "-S", c.args[1]}));
    }
  }
}

// Stock net finds a controller afresh in every run: a lookup that reached
// none is tried again, up to five runs, each after the controllers stock net
// keeps as unreachable for 30 s are taken out of its cache (else every try
// within those seconds fails without asking); any other failure stands.
TEST_F(Velkdb, ALookupThatReachedNoControllerIsTriedAgain) {
  const std::string unreached =
      "ads_connect: No logon servers are currently available to service the logon request.\n";
  struct Case {
    const char *what;
    std::string out, err;
    int failing_runs;  // before the controller answers
    size_t runs;
    int rc;
  } cases[] = {
      {"two runs reach no controller", "", unreached, 2, 3, 0},
      {"no run reaches one", "", unreached, 9, 5, 1},
      {"the lookup itself fails", "", "Didn't find the cldap server!\n", 9, 1, 1},
      {"the run printed before it failed", "Information for", unreached, 9, 1, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    net_ = sandbox::FakeProgram("/usr/bin/net");
    net_.On({"ads", "lookup"}).Prints(c.out).PrintsToStderr(c.err).Exits(255).Times(c.failing_runs);
    net_.On({"cache", "list"})
        .Prints("Key: NBT/CORP#1C\t Timeout: 22:47:59\t Value: 10.0.0.2:0  \n"
                "Key: NEG_CONN_CACHE/CORP,10.0.0.2\t Timeout: 22:37:59\t Value: c0000001  \n"
                "Key: NEG_CONN_CACHE/CORP.EXAMPLE,10.0.0.2\t Timeout: 22:37:59\t Value: c0000001\n");
    Install();
    size_t before = net_.Runs().size();
    Outcome o = RunVelkdb({"ou", "-P"}, dc_);
    EXPECT_EQ(o.rc, c.rc) << o.err;
    // Between two lookups: the cache listed, and its unreachable controllers
    // (those alone) dropped.
    std::vector<Strings> seen;
    const auto runs = net_.Runs();
    for (size_t i = before; i < runs.size(); i++) {
      Strings a(runs[i].argv.begin() + 1, runs[i].argv.end());
      if (a[0] == "ads") a.resize(2);
      seen.push_back(a);
    }
    std::vector<Strings> want;
    for (size_t i = 0; i < c.runs; i++) {
      if (i > 0)
        want.insert(want.end(), {{"cache", "list"},
                                 {"cache", "del", "NEG_CONN_CACHE/CORP,10.0.0.2"},
                                 {"cache", "del", "NEG_CONN_CACHE/CORP.EXAMPLE,10.0.0.2"}});
      want.push_back({"ads", "lookup"});
    }
    EXPECT_EQ(seen, want);
    if (c.rc == 0) {
      EXPECT_EQ(Lines(o.out).size(), 4u) << o.out;
      EXPECT_EQ(o.err, "");
    } else {
      EXPECT_EQ(o.out, "");
      // The last run's complaint, once, then ours.
      EXPECT_EQ(o.err.find(c.err), 0u) << o.err;
      EXPECT_EQ(Lines(o.err).size(), 2u) << o.err;
    }
  }
}

TEST_F(Velkdb, ArgumentsOutsideTheKnownFormsRunNothing) {
  Install();
  const Strings cases[] = {{"dirsync"},
                           {"bogus", "-P"},
                           {"search", "-P"},
                           {"dirsync", "-P", "extra"},
                           {"dirsync", "-P", "-S"},
                           {"ou", "-P", "-U", "Administrator"}};
  for (const auto &args : cases) {
    SCOPED_TRACE(args[0] + " (" + std::to_string(args.size()) + " arguments)");
    Outcome o = RunVelkdb(args, dc_);
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(Lines(o.err).size(), 1u);
    // No controller was bound, so the arguments were rejected before the directory came into play.
    EXPECT_EQ(o.dc, "");
  }
  // Checked once after all cases: not even the lookup was run, and no file was made.
  EXPECT_TRUE(net_.Runs().empty());
  EXPECT_TRUE(sandbox::DirNames(kPrivate).empty());
}

}  // namespace
