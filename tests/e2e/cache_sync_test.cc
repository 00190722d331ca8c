// The domain cache against the DC's own directory while the directory
// changes: values byte for byte, every page of a small page size, trust
// accounts left out, and refreshes that follow additions, renames, moves,
// disabled and deleted accounts, also when the kept cookie is unusable.
//
// The case works in an OU of its own (Scratch()), which the other cases'
// comparisons leave out, and removes it at the end.
#include <glob.h>
#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <sstream>
#include <functional>

#include "ads_search.h"
#include "dirsync.h"
#include "e2e/e2e_fixture.h"
#include "sandbox/sandbox.h"
#include "vlibc.h"

namespace e2e {
namespace {

constexpr char kFilter[] =
    "(|(objectCategory=Person)(&(objectCategory=group)(!(groupType=-2147483643))))";
constexpr char kPrivate[] = "/usr/velk/etc/private/";

std::string Lower(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Base64(const std::string &bytes) {
  static const char digits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += digits[(n >> 18) & 63];
    out += digits[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? digits[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? digits[n & 63] : '=';
  }
  return out;
}

// What the comparison looks at of an account.
struct Account {
  std::string dn, enabled, description;
  bool operator==(const Account &o) const {
    return dn == o.dn && enabled == o.enabled && description == o.description;
  }
};
std::ostream &operator<<(std::ostream &os, const Account &a) {
  return os << "{" << a.dn << ", enabled " << a.enabled << ", \"" << a.description << "\"}";
}
using Accounts = std::map<std::string, Account>;

class CacheSync : public Appliance {
 public:
  void TearDown() override {
    if (shows_deleted_) ShowDeletedObjects(false);
    if (!scratch_.empty()) Ldb("ldbdel", {"-r", scratch_});
    Appliance::TearDown();
  }

  // A tool of ldb's on the DC's directory: over LDAP as the administrator,
  // through the running DC; or, with `raw` or where the DC refuses the change
  // to a client, on its files (the domain's own partition without the DC's
  // checks, with `raw`). A tool on the files holds the DC's databases while
  // it loads and writes, and the DC's DNS and LDAP wait: on a loaded machine
  // longer than other cases' deadlines.
  void Ldb(const std::string &tool, const Lines &args, const std::string &ldif = "",
           bool raw = false) const {
    if (!raw) {
      Command net;
      net.argv = {"/usr/bin/" + tool, "-H", "ldap://" + DcIp(), "-U", "Administrator"};
      net.argv.insert(net.argv.end(), args.begin(), args.end());
      net.env = {{"PASSWD", AdminPass()}};
      net.stdin_data = ldif;
      Result r = Exec(net);
      if (r.status == 0) return;
      std::printf("%s over LDAP: %s(on the DC's files instead)\n", tool.c_str(), r.out.c_str());
    }
    Command cmd;
    cmd.on_host = true;
    const std::string dir = Dc("VELKDC_DIR") + "/private/";
    std::string url = dir + "sam.ldb";
    if (raw) {
      std::string part;
      for (const std::string &label : {Realm().substr(0, Realm().find('.')),
                                       Realm().substr(Realm().find('.') + 1)})
        part += (part.empty() ? "DC=" : ",DC=") + label;
      url = "tdb://" + dir + "sam.ldb.d/" + part + ".ldb";
    }
    cmd.argv = {"/usr/bin/" + tool, "-H", url};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.stdin_data = ldif;
    Result r = Exec(cmd);
    ASSERT_EQ(r.status, 0) << tool << ": " << r.out;
  }
  void Modify(const std::string &dn, const std::string &attr, const std::string &value,
              bool raw = false) const {
    Ldb("ldbmodify", {}, "dn: " + dn + "\nchangetype: modify\nreplace: " + attr + "\n" + attr +
                             ":: " + Base64(value) + "\n",
        raw);
  }
  void AddUser(const std::string &name, const std::string &ou) const {
    Ldb("ldbadd", {}, "dn: CN=" + name + "," + ou + "\nobjectClass: user\nsAMAccountName: " +
                          name + "\nuserAccountControl: 544\n");
  }

  // The DC's accounts under the scratch OU, trust accounts left out.
  Accounts AtDc() const {
    Accounts out;
    for (const Object &o : DcSearch(kFilter, {"sAMAccountName", "userAccountControl", "description"})) {
      const std::string dn = Lower(o.dn), tail = Lower(scratch_);
      if (dn.size() < tail.size() || dn.compare(dn.size() - tail.size(), tail.size(), tail) != 0)
        continue;
      long uac = std::atol(o.Get("userAccountControl").c_str());
      if (uac & 0x800) continue;
      std::string description = o.Get("description");
      if (description.empty() && !o.Get("description:").empty())
        velkadapter::DecodeBase64(o.Get("description:"), &description);
      out[o.Get("sAMAccountName")] = {Lower(o.dn), o.Get("userAccountControl").empty() ? ""
                                                   : (uac & 2) ? "0" : "1",
                                      description};
    }
    return out;
  }

  // The same from the full databases, byte for byte.
  Accounts Cached() const {
    Accounts out;
    for (const char *kind : {"user", "group"}) {
      sqlite3 *db = nullptr;
      const std::string path = std::string(kPrivate) + ".db.domain_" + kind + "_full." + Domain();
      EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
      sqlite3_stmt *s = nullptr;
      EXPECT_EQ(sqlite3_prepare_v2(db,
                                   "SELECT Name,distinguishedName,AccountEnable,Description "
                                   "FROM accounts WHERE lower(distinguishedName) LIKE ?1",
                                   -1, &s, nullptr),
                SQLITE_OK);
      sqlite3_bind_text(s, 1, ("%" + Lower(scratch_)).c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(s) == SQLITE_ROW) {
        auto text = [&](int c) {
          const void *b = sqlite3_column_blob(s, c);
          return b ? std::string(static_cast<const char *>(b),
                                 static_cast<size_t>(sqlite3_column_bytes(s, c)))
                   : std::string();
        };
        out[text(0)] = {Lower(text(1)), text(2), text(3)};
      }
      sqlite3_finalize(s);
      sqlite3_close(db);
    }
    return out;
  }

  long LastUpdate() const {
    sqlite3 *db = nullptr;
    const std::string path = std::string(kPrivate) + ".db.domain_user_full." + Domain();
    long v = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt *s = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT lastUpdate FROM dominfo", -1, &s, nullptr) == SQLITE_OK &&
          sqlite3_step(s) == SQLITE_ROW)
        v = static_cast<long>(sqlite3_column_int64(s, 0));
      sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return v;
  }

  // Edits of the DC's files hold its databases for a while: on a busy
  // machine its CLDAP answers then come later than stock net waits.
  void WaitForDc() const {
    Result r;
    for (int i = 0; i < 120; i++) {
      r = Exec({"/usr/bin/net", "ads", "lookup"});
      if (r.status == 0) return;
      usleep(500 * 1000);
    }
    FAIL() << "the DC no longer answers: " << r.out;
  }

  // A refresh as the appliance runs it: the fetch, then both builds.
  void Refresh() const {
    ASSERT_NO_FATAL_FAILURE(WaitForDc());
    ASSERT_EQ(VELKWinsGetDomainUG(0, nullptr), 0) << LibraryLog();
    ASSERT_EQ(VELKWinsBuildDomainDB(0), 0) << LibraryLog();
    ASSERT_EQ(VELKWinsBuildDomainDB(1), 0) << LibraryLog();
    // The machine account's ticket lived only for the bind.
    glob_t g = {};
    EXPECT_NE(glob("/tmp/velkdb-cc.*", 0, nullptr, &g), 0) << g.gl_pathv[0];
    globfree(&g);
    velkadapter::SyncState state;
    EXPECT_TRUE(velkadapter::ReadSyncState(velkadapter::SyncStatePath(Domain()), &state));
  }

  // Until the clock has passed `t`: a fetch in full then shows by its time.
  static void PassSecond(long t) {
    while (std::time(nullptr) <= t) usleep(50 * 1000);
  }

  std::string scratch_;
  bool shows_deleted_ = false;
};

TEST_F(CacheSync, TheCacheFollowsTheDcValueForValueAndChangeForChange) {
  JoinOrFail();
  // Every search of the fetch pages, by three entries.
  setenv("VELK_LDAP_PAGE_SIZE", "3", 1);
  const std::string base = DomainDn();
  const std::string ou = "OU=zzscratch-" + Host() + "," + base;
  const std::string sub = "OU=b," + ou;
  Ldb("ldbadd", {}, "dn: " + ou + "\nobjectClass: organizationalUnit\n\ndn: " + sub +
                        "\nobjectClass: organizationalUnit\n");
  scratch_ = ou;
  for (int i = 1; i <= 4; i++) AddUser("zzsync" + std::to_string(i), ou);
  Ldb("ldbadd", {}, "dn: CN=zzsyncg," + ou + "\nobjectClass: group\nsAMAccountName: zzsyncg\n");
  // Free text as it may be: a blank line, CR LF, non-ASCII; and bytes
  // that are not UTF-8, which the DC refuses over its interfaces.
  const std::string text = "one\n\nthree\r\nfour \xc3\xa9 \xe2\x82\xac";
  const std::string bytes = "bad \xff\xfe utf-8\n";
  Modify("CN=zzsync1," + ou, "description", text);
  Modify("CN=zzsync2," + ou, "description", bytes, true);
  // Another domain's trust account.
  AddUser("ZZSYNCT$", ou);
  Modify("CN=ZZSYNCT$," + ou, "userAccountControl", "2080");

  // The search mode, page by page: every account of the DC.
  ASSERT_NO_FATAL_FAILURE(WaitForDc());
  Command search;
  search.argv = {"/usr/local/bin/net", "ads", "velkdb", "search", kFilter, "-P"};
  Result r = Exec(search);
  ASSERT_EQ(r.status, 0) << r.out;
  std::set<std::string> dc_names, cached_names;
  for (const Object &o : DcSearch(kFilter, {"sAMAccountName", "userAccountControl"}))
    if (!(std::atol(o.Get("userAccountControl").c_str()) & 0x800))
      dc_names.insert(o.Get("sAMAccountName"));
  for (const char *kind : {"user", "group"})
  {
    std::istringstream raw(sandbox::ReadFile(std::string(kPrivate) + "domain_" + kind + "." +
                                             Domain()));
    for (std::string line; std::getline(raw, line);)
      cached_names.insert(line.substr(0, line.find('\t')));
  }
  EXPECT_EQ(cached_names, dc_names);
  EXPECT_GT(dc_names.size(), 30u);

  // The first fetch reads everything: page by page after a cookie from a
  // request narrowed to nothing, as for a domain so large that the DC would
  // refuse the one answer; the changes below follow from that cookie. What
  // tells the size before any database does: the RIDs the domain has handed
  // out (the RID Manager's rIDAvailablePool, which the machine account
  // reads), here taken as large from 100 on.
  ASSERT_NO_FATAL_FAILURE(WaitForDc());
  Command first_fetch;
  first_fetch.argv = {"/usr/local/bin/net", "ads", "velkdb", "dirsync", "-P"};
  first_fetch.env = {{"VELK_LDAP_FULL_IN_PAGES", "100"}, {"VELK_LDAP_PAGE_SIZE", "3"}};
  r = Exec(first_fetch);
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string said = "net ads velkdb: the domain has handed out ";
  const size_t at = r.out.find(said);
  ASSERT_NE(at, std::string::npos) << r.out;
  const long rids = std::atol(r.out.c_str() + at + said.size());
  // At least the first pool (1100-1599) went to the DC.
  EXPECT_GE(rids, 500) << r.out;
  EXPECT_NE(r.out.find(" RIDs; reading everything page by page\n"), std::string::npos) << r.out;
  Refresh();
  Accounts first = Cached();
  EXPECT_EQ(first, AtDc());
  EXPECT_EQ(first["zzsync1"].description, text);
  EXPECT_EQ(first["zzsync2"].description, bytes);
  EXPECT_EQ(first.count("ZZSYNCT$"), 0u);
  const long full = LastUpdate();
  ASSERT_GT(full, 0);

  // Changes, and a refresh that reads only them: the time of the last
  // fetch in full stays.
  PassSecond(full);
  AddUser("zzsync5", ou);
  Ldb("ldbrename", {"CN=zzsync3," + ou, "CN=zzsync3r," + ou});
  Modify("CN=zzsync3r," + ou, "sAMAccountName", "zzsync3r");
  Modify("CN=zzsync4," + ou, "userAccountControl", "546");
  Ldb("ldbrename", {"CN=zzsync1," + ou, "CN=zzsync1," + sub});
  Ldb("ldbdel", {"CN=zzsync2," + ou});
  Modify("CN=zzsyncg," + ou, "description", "group\n\ntext");
  // With default rights the refresh reads what DirSync reports and no more:
  // the deleted account stays until the sweep, at most a day later.
  Accounts at_dc = AtDc();
  Refresh();
  Accounts second = Cached();
  ASSERT_EQ(second.count("zzsync2"), 1u);
  second.erase("zzsync2");
  EXPECT_EQ(second, at_dc);
  velkadapter::SyncState after_changes;
  ASSERT_TRUE(velkadapter::ReadSyncState(velkadapter::SyncStatePath(Domain()), &after_changes));
  EXPECT_FALSE(after_changes.fetched_full);
  EXPECT_EQ(after_changes.deletions_by, "full");
  EXPECT_LT(after_changes.deletions, after_changes.fetched);
  // Once the period is over (here: the administrator's 0 h), the sweep.
  sandbox::WriteFile("/usr/velk/etc/velkdb.conf", "deletion_sweep_hours = 0\n");
  Refresh();
  sandbox::Remove("/usr/velk/etc/velkdb.conf");
  second = Cached();
  EXPECT_EQ(second, AtDc());
  EXPECT_EQ(second.count("zzsync2"), 0u);
  EXPECT_EQ(second.count("zzsync3"), 0u);
  EXPECT_EQ(second["zzsync3r"].dn, Lower("CN=zzsync3r," + ou));
  EXPECT_EQ(second["zzsync1"].dn, Lower("CN=zzsync1," + sub));
  EXPECT_EQ(second["zzsync4"].enabled, "0");
  EXPECT_EQ(second["zzsync5"].enabled, "1");
  EXPECT_EQ(LastUpdate(), full);

  // One refresh fetches once per kind: the groups' fetch right after the
  // users' asks the DC nothing (its cookie and databases stay as the users'
  // fetch left them); a change made between the two comes with the next
  // refresh.
  {
    const std::string state = sandbox::ReadFile(velkadapter::SyncStatePath(Domain()));
    setenv("VELK_REFRESH_ID", "cachesync1", 1);
    ASSERT_NO_FATAL_FAILURE(WaitForDc());
    ASSERT_EQ(VELKWinsGetDomainUG(0, nullptr), 0) << LibraryLog();
    const std::string users_state = sandbox::ReadFile(velkadapter::SyncStatePath(Domain()));
    EXPECT_NE(users_state, state);
    ASSERT_EQ(VELKWinsBuildDomainDB(0), 0) << LibraryLog();
    Modify("CN=zzsync1," + sub, "description", "between the kinds");
    ASSERT_EQ(VELKWinsGetDomainUG(1, nullptr), 0) << LibraryLog();
    unsetenv("VELK_REFRESH_ID");
    EXPECT_EQ(sandbox::ReadFile(velkadapter::SyncStatePath(Domain())), users_state);
    EXPECT_TRUE(sandbox::Exists(std::string(kPrivate) + "domain_group." + Domain()));
    ASSERT_EQ(VELKWinsBuildDomainDB(1), 0) << LibraryLog();
    EXPECT_EQ(Cached()["zzsync1"].description, text);
    Refresh();
    EXPECT_EQ(Cached()["zzsync1"].description, "between the kinds");
    EXPECT_EQ(Cached(), AtDc());
  }

  // A cookie file that is garbled, and one whose cookie the DC refuses:
  // one fetch in full each, and the cache is right.
  const std::string state_path = velkadapter::SyncStatePath(Domain());
  struct Case {
    const char *what;
    std::function<void()> spoil;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"garbled", [&] { sandbox::WriteFile(state_path, "garbage\n", 0600); },
       [&] { AddUser("zzsync6", ou); }},
      {"refused",
       [&] {
         velkadapter::SyncState s;
         ASSERT_TRUE(velkadapter::ReadSyncState(state_path, &s));
         s.cookie = "garbage";
         std::string err;
         ASSERT_TRUE(velkadapter::WriteSyncState(state_path, s, &err)) << err;
       },
       [&] { Ldb("ldbdel", {"CN=zzsync5," + ou}); }},
  };
  long last = LastUpdate();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    PassSecond(last);
    c.change();
    c.spoil();
    Refresh();
    EXPECT_EQ(Cached(), AtDc());
    EXPECT_GT(LastUpdate(), last);
    last = LastUpdate();
  }
  EXPECT_EQ(Cached().count("zzsync6"), 1u);
  EXPECT_EQ(Cached().count("zzsync5"), 0u);

  // Where the domain lets the machine account list its deleted objects,
  // deletions come from there.
  ShowDeletedObjects(true);
  shows_deleted_ = true;
  Ldb("ldbdel", {"CN=zzsync4," + ou});
  Ldb("ldbdel", {"CN=zzsyncg," + ou});
  Modify("CN=zzsync6," + ou, "description", "after the grant");
  Refresh();
  EXPECT_EQ(Cached(), AtDc());
  EXPECT_EQ(Cached().count("zzsync4"), 0u);
  EXPECT_EQ(Cached().count("zzsyncg"), 0u);
  EXPECT_EQ(Cached()["zzsync6"].description, "after the grant");
  EXPECT_EQ(LastUpdate(), last);
}

// A CN holding a tab, which Samba keeps unescaped in the DN: the account
// has its row (the DN as the DC holds it) and its raw list line (the tab
// written "\09").
TEST_F(CacheSync, AnAccountWhoseCnHoldsATabIsCached) {
  JoinOrFail();
  const std::string ou = "OU=zzscratch-" + Host() + "," + DomainDn();
  Ldb("ldbadd", {}, "dn: " + ou + "\nobjectClass: organizationalUnit\n");
  scratch_ = ou;
  Ldb("ldbadd", {}, "dn: CN=first\\09last," + ou +
                        "\nobjectClass: user\nsAMAccountName: zztab\nuserAccountControl: 544\n");
  // A fetch in full, then one after a change (its raw list written from
  // the database).
  for (const char *round : {"in full", "after a change"}) {
    SCOPED_TRACE(round);
    if (std::string(round) != "in full") Modify("CN=first\tlast," + ou, "description", "changed");
    Refresh();
    Accounts cached = Cached();
    ASSERT_EQ(cached.count("zztab"), 1u) << "the account with a tab in its CN is not cached";
    EXPECT_EQ(cached["zztab"].dn, Lower("CN=first\tlast," + ou));
    bool listed = false;
    for (const std::string &line : sandbox::SplitLines(
             sandbox::ReadFile(std::string(kPrivate) + "domain_user." + Domain()))) {
      if (line.rfind("zztab\t", 0) != 0) continue;
      listed = true;
      EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 2) << line;
      EXPECT_EQ(Lower(line.substr(line.rfind('\t') + 1)), Lower("CN=first\\09last," + ou));
    }
    EXPECT_TRUE(listed) << "zztab has no raw list line";
  }
  EXPECT_EQ(Cached()["zztab"].description, "changed");
  // The fetch says what it changed.
  ASSERT_NO_FATAL_FAILURE(WaitForDc());
  Result r = Exec({"/usr/local/bin/net", "ads", "velkdb", "search", kFilter, "-P"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("the DN of zztab holds a tab"), std::string::npos) << r.out;
}

// An ordinary OU under a parent whose name holds a line feed is listed.
TEST_F(CacheSync, AnOuUnderAParentWhoseNameHoldsALineFeedIsListed) {
  JoinOrFail();
  const std::string ou = "OU=zzscratch-" + Host() + "," + DomainDn();
  const std::string odd = "OU=Odd\\0AParent," + ou;
  Ldb("ldbadd", {}, "dn: " + ou + "\nobjectClass: organizationalUnit\n\ndn: " + odd +
                        "\nobjectClass: organizationalUnit\n\ndn: OU=zzchild," + odd +
                        "\nobjectClass: organizationalUnit\n");
  scratch_ = ou;
  ASSERT_NO_FATAL_FAILURE(WaitForDc());
  ASSERT_EQ(VELKWinsUpdateOU(), 0) << LibraryLog();
  VLIBCSzList *ous = VLIBCSzListAlloc(8), *dns = VLIBCSzListAlloc(8);
  ASSERT_EQ(VELKWinsEnumOU(&ous, &dns), 0) << LibraryLog();
  std::map<std::string, std::string> got;
  for (int i = 0; i < ous->nItem && i < dns->nItem; i++)
    got[VLIBCSzListGet(ous, i)] = Lower(VLIBCSzListGet(dns, i));
  VLIBCSzListFree(ous);
  VLIBCSzListFree(dns);
  ASSERT_EQ(got.count("zzchild"), 1u) << "the OU under the odd parent is not listed";
  EXPECT_EQ(got["zzchild"], Lower("OU=zzchild," + odd));
  EXPECT_EQ(got.count("zzscratch-" + Host()), 1u);
}

}  // namespace
}  // namespace e2e
