// "net ads velkdb" against a fake of stock net that answers with output
// captured from a sample domain controller; what it stores is then read by
// the library's own builder, enumeration, lockout and OU readers.
#include <fcntl.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox/sandbox.h"
#include "velkdb.h"
#include "velkwins.h"
#include "vlibc.h"

namespace {

using Strings = std::vector<std::string>;

const std::string kData = VELKDB_TESTDATA;
constexpr char kPrivate[] = "/usr/velk/etc/private/";
constexpr char kSmbLib[] = "/var/packages/SMBService/target/usr/lib/libvelksmb.so";
constexpr char kFilter[] =
    "(|(objectCategory=Person)(&(objectCategory=group)(!(groupType=-2147483643))))";
const Strings kIdentityAttrs = {"distinguishedName", "sAMAccountName", "objectSid",
                                "sAMAccountType",    "userAccountControl", "accountExpires",
                                "lockoutTime",       "pwdLastSet",     "groupType",
                                "managedBy"};
const Strings kTextAttrs = {"displayName",     "mail",  "description", "physicalDeliveryOfficeName",
                            "telephoneNumber", "title", "department",  "company"};

std::string Data(const std::string &name) {
  std::string text = sandbox::ReadFile(kData + "/" + name);
  EXPECT_FALSE(text.empty()) << name;
  return text;
}

std::string Replace(std::string s, const std::string &from, const std::string &to) {
  for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size())
    s.replace(p, from.size(), to);
  return s;
}

std::string Private(const std::string &name) { return kPrivate + name; }

Strings Lines(const std::string &text) {
  Strings lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string LinkTarget(const std::string &path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

struct Outcome {
  int rc;
  std::string out, err;
};

// The subcommand in a child, its stdout and stderr caught in files.
Outcome RunVelkdb(const Strings &args) {
  int rc = sandbox::RunInChild([&] {
    if (!std::freopen("/tmp/velkdb.stdout", "w", stdout) ||
        !std::freopen("/tmp/velkdb.stderr", "w", stderr))
      return 99;
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int r = velkadapter::VelkdbMain(static_cast<int>(args.size()), argv.data());
    std::fflush(stdout);
    std::fflush(stderr);
    return r;
  });
  return {rc, sandbox::ReadFile("/tmp/velkdb.stdout"), sandbox::ReadFile("/tmp/velkdb.stderr")};
}

// What one domain's controller answers. `opts` are the options before the
// filter: {"-P"} or {"-P", "-S", server}.
struct DomainAnswers {
  std::string domain = Data("domain.out");
  std::string lookup = Data("lookup.out");
  std::string accounts = Data("accounts.out");
  std::string ous = Data("ous.out");

  // The same domain renamed: another domain behind a trust.
  void Rename(const std::string &dns_label, const std::string &netbios) {
    for (std::string *t : {&domain, &lookup, &accounts, &ous}) {
      *t = Replace(*t, "velktest", dns_label);
      *t = Replace(*t, "VELKTEST", netbios);
      *t = Replace(*t, "S-1-5-21-4241438598-", "S-1-5-21-1111111111-");
    }
  }
};

Strings With(Strings head, const Strings &tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

void Answer(sandbox::FakeProgram &net, const Strings &opts, const DomainAnswers &a) {
  net.On(With(With({"ads", "search"}, opts), {"(objectClass=domain)"})).Prints(a.domain);
  net.On(With({"ads", "lookup"}, opts)).Prints(a.lookup);
  net.On(With(With({"ads", "search"}, opts), {"(objectClass=organizationalUnit)"})).Prints(a.ous);
  net.On(With(With({"ads", "search"}, opts), {"*", "distinguishedName", "sAMAccountName"}))
      .Prints(a.accounts);
}

// The runs of stock net that searched for accounts, from the `since`-th run on.
std::vector<sandbox::FakeProgram::Run> AccountSearches(const sandbox::FakeProgram &net,
                                                       size_t since = 0) {
  std::vector<sandbox::FakeProgram::Run> runs;
  const auto all = net.Runs();
  for (size_t i = since; i < all.size(); i++)
    if (const auto &r = all[i]; r.argv.size() > 2 && r.argv[2] == "search" &&
        std::find(r.argv.begin(), r.argv.end(), "sAMAccountName") != r.argv.end())
      runs.push_back(r);
  return runs;
}

// ---- reading back through the library ----------------------------------------------------

struct Rows {
  Strings columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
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

std::optional<std::string> FullDbValue(const std::string &db, const std::string &sql) {
  sqlite3 *h = nullptr;
  std::optional<std::string> v;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW && sqlite3_column_type(s, 0) != SQLITE_NULL)
      v = reinterpret_cast<const char *>(sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
  }
  sqlite3_close(h);
  return v;
}

// ---- the fixture ----------------------------------------------------------------------------

// The appliance joined to VELKTEST, the SMB service installed, stock net
// and testparm faked.
class Velkdb : public testing::Test {
 protected:
  void SetUp() override {
    sandbox::WriteFile("/etc/samba/smb.conf", "[global]\n\tworkgroup = VELKTEST\n");
    sandbox::WriteFile("/etc/samba/smbinfo.conf", "[global]\n");
    sandbox::WriteFile(kSmbLib, sandbox::ReadFile(VELK_SMB_LIBRARY), 0755);
    testparm_.Otherwise().Prints("VELKTEST\n");
    testparm_.Install();
  }

  void Install(const DomainAnswers &a = DomainAnswers(), const Strings &opts = {"-P"}) {
    Answer(net_, opts, a);
    net_.Otherwise().Exits(255).PrintsToStderr("unexpected\n");
    net_.Install();
  }

  sandbox::FakeProgram net_{"/usr/bin/net"};
  sandbox::FakeProgram testparm_{"/usr/bin/testparm"};
};

TEST_F(Velkdb, FetchStoresListsAndDatabasesThatTheLibraryReads) {
  Install();
  Outcome o = RunVelkdb({"dirsync", "-P"});
  ASSERT_EQ(o.rc, 0) << o.err;
  EXPECT_EQ(o.err, "");

  // The machine account, the documented filter, nothing on the command
  // line that a password could hide in.
  auto searches = AccountSearches(net_);
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(Strings(searches[0].argv.begin() + 1, searches[0].argv.begin() + 5),
            Strings({"ads", "search", "-P", kFilter}));
  for (const auto &run : net_.Runs()) {
    EXPECT_NE(std::find(run.argv.begin(), run.argv.end(), "-P"), run.argv.end());
    EXPECT_EQ(std::find(run.argv.begin(), run.argv.end(), "-U"), run.argv.end());
  }

  // Raw lists: users and groups apart; contacts and other domains' objects
  // left out; a DN's escaped line break stays on its line.
  Strings users = Lines(sandbox::ReadFile(Private("domain_user.VELKTEST")));
  Strings groups = Lines(sandbox::ReadFile(Private("domain_group.VELKTEST")));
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
  for (const auto &l : users) EXPECT_EQ(l.find("Ext Contact"), std::string::npos);
  EXPECT_EQ(LinkTarget(Private(".db.domain_user_full")), ".db.domain_user_full.VELKTEST");
  EXPECT_EQ(LinkTarget(Private(".db.domain_group_full")), ".db.domain_group_full.VELKTEST");

  // The builder takes the raw lists.
  ASSERT_EQ(VELKWinsBuildDomainDB(0), 0);
  ASSERT_EQ(VELKWinsBuildDomainDB(1), 0);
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
  EXPECT_EQ(page1.rows.Get(1, "AccountExpires"), "9223372036854775807");
  EXPECT_EQ(page1.rows.Get(2, "Description"), "Build\tengineer\non two lines");
  Listing page2 = List(0, nullptr, nullptr, 3, 3);
  EXPECT_EQ(page2.rows.Column("Name"), Strings({"carol.clark", "dave.davis", "erin.evans"}));

  Listing jack = List(0, "jack");
  ASSERT_EQ(jack.rows.rows.size(), 1u);
  EXPECT_EQ(jack.rows.Get(0, "AccountEnable"), "0");  // disabled at the DC

  Listing eng = List(1, nullptr, "OU=Engineering,DC=velktest,DC=lan");
  EXPECT_EQ(eng.rows.Column("Name"), Strings({"Engineers"}));
  EXPECT_EQ(eng.rows.Get(0, "ManagedBy"), "CN=alice.adams,OU=Engineering,DC=velktest,DC=lan");
  EXPECT_EQ(eng.rows.Get(0, "Email"), "engineers@velktest.lan");
  EXPECT_EQ(eng.rows.Get(0, "groupType"), "-2147483646");

  char duration[32] = {};
  ASSERT_EQ(VELKWinsDomainGetLockoutDuration("velktest", duration, sizeof duration), 0);
  EXPECT_STREQ(duration, "1800");  // the DC's 30 minutes

  // Nothing but the files themselves is left behind.
  EXPECT_EQ(sandbox::DirNames(kPrivate),
            Strings({".db.domain_group", ".db.domain_group_full", ".db.domain_group_full.VELKTEST",
                     ".db.domain_user", ".db.domain_user_full", ".db.domain_user_full.VELKTEST",
                     "domain_group.VELKTEST", "domain_user.VELKTEST"}));
}

TEST_F(Velkdb, ServerNamesTheControllerAndItsDomainNamesTheFiles) {
  struct Case {
    const char *what;
    std::string netbios;
    bool own;
  };
  const Case cases[] = {{"a controller of the joined domain", "VELKTEST", true},
                        {"a trusted domain's controller", "TRUST", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto &f : sandbox::DirNames(kPrivate)) sandbox::Remove(Private(f));
    DomainAnswers a;
    if (!c.own) a.Rename("trust", c.netbios);
    net_ = sandbox::FakeProgram("/usr/bin/net");
    Install(a, {"-P", "-S", "dc9.example"});
    const size_t before = net_.Runs().size();

    Outcome o = RunVelkdb({"search", "(objectClass=user)", "-P", "-S", "dc9.example"});
    ASSERT_EQ(o.rc, 0) << o.err;
    auto searches = AccountSearches(net_, before);
    ASSERT_EQ(searches.size(), 1u);
    EXPECT_EQ(Strings(searches[0].argv.begin() + 1, searches[0].argv.begin() + 7),
              Strings({"ads", "search", "-P", "-S", "dc9.example", "(objectClass=user)"}));

    EXPECT_TRUE(sandbox::Exists(Private("domain_user." + c.netbios)));
    EXPECT_TRUE(sandbox::Exists(Private(".db.domain_group_full." + c.netbios)));
    EXPECT_EQ(sandbox::Exists(Private(".db.domain_user_full")), c.own);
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
  const Strings before = sandbox::DirNames(kPrivate);

  struct Case {
    const char *what;
    std::function<void(sandbox::FakeProgram &)> rules;
  };
  const Case cases[] = {
      {"the account search fails",
       [](sandbox::FakeProgram &n) {
         n.On({"ads", "search", "-P", kFilter}).Exits(255).PrintsToStderr("failed\n");
       }},
      {"net is killed in the search",
       [](sandbox::FakeProgram &n) {
         n.On({"ads", "search", "-P", kFilter}).Prints("Got 40 replies\n\n").DiesBy(9);
       }},
      {"the domain object can't be read",
       [](sandbox::FakeProgram &n) {
         n.On({"ads", "search", "-P", "(objectClass=domain)"}).Exits(255);
       }},
      {"net fell back to another domain's controller for the lookup",
       [](sandbox::FakeProgram &n) {
         n.On({"ads", "lookup"}).Prints(Replace(Data("lookup.out"), "Domain: velktest.lan",
                                                "Domain: other.lan"));
       }},
      {"even the identity output is ambiguous",
       [](sandbox::FakeProgram &n) {
         std::string forged = "Got 1 replies\n\nsAMAccountName: a\n\nobjectSid: S-1-5-21-1-2-3-4\n"
                              "distinguishedName: CN=a,DC=velktest,DC=lan\n\n";
         n.On({"ads", "search", "-P", kFilter}).Prints(forged);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    net_ = sandbox::FakeProgram("/usr/bin/net");
    c.rules(net_);
    Install();
    Outcome o = RunVelkdb({"dirsync", "-P"});
    EXPECT_EQ(o.rc, 1);
    Strings ours;
    for (const auto &l : Lines(o.err))
      if (l.rfind("net ads velkdb: ", 0) == 0 && l.find("ambiguous;") == std::string::npos)
        ours.push_back(l);
    EXPECT_EQ(ours.size(), 1u) << o.err;
    EXPECT_EQ(sandbox::ReadFile(Private("domain_user.VELKTEST")), "old\t1\tCN=old\n");
    EXPECT_EQ(sandbox::ReadFile(Private(".db.domain_user_full.VELKTEST")), "previous database");
    EXPECT_EQ(sandbox::DirNames(kPrivate), before);
  }

  // A later success replaces them, keeping the old file's mode.
  net_ = sandbox::FakeProgram("/usr/bin/net");
  Install();
  ASSERT_EQ(RunVelkdb({"dirsync", "-P"}).rc, 0);
  struct stat st;
  ASSERT_EQ(stat(Private("domain_user.VELKTEST").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(sandbox::ReadFile(Private("domain_user.VELKTEST")).find("alice.adams\t1103"),
            std::string::npos);
}

// A fetch stopped by SIGTERM to its group removes its temporaries; one
// killed outright can't, and the next fetch removes them.
TEST_F(Velkdb, AStoppedFetchLeavesNoTemporariesThatOutliveTheNextRun) {
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    sandbox::WriteFile(Private("domain_user.VELKTEST"), "old\t1\tCN=old\n");
    net_ = sandbox::FakeProgram("/usr/bin/net");
    net_.On({"ads", "search", "-P", kFilter}).Sleeps(60).Times(1);
    Install();
    size_t searches_before = AccountSearches(net_).size();

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      setpgid(0, 0);
      if (!std::freopen("/tmp/velkdb.stderr", "w", stderr)) _exit(99);
      char *argv[] = {const_cast<char *>("dirsync"), const_cast<char *>("-P"), nullptr};
      _exit(velkadapter::VelkdbMain(2, argv));
    }
    setpgid(pid, pid);
    // Stopped while stock net searches: the temporaries exist by then.
    const std::string mine = "domain_user.VELKTEST." + std::to_string(pid);
    auto temporaries = [&] {
      Strings found;
      for (const std::string &n : sandbox::DirNames(kPrivate))
        if (n.compare(0, mine.size(), mine) == 0) found.push_back(n);
      return found;
    };
    for (int i = 0; i < 2000 && (temporaries().empty() ||
                                 AccountSearches(net_).size() == searches_before);
         i++)
      usleep(10000);
    ASSERT_FALSE(temporaries().empty());
    ASSERT_EQ(kill(-pid, sig), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig);
    EXPECT_EQ(sandbox::ReadFile(Private("domain_user.VELKTEST")), "old\t1\tCN=old\n");
    if (sig == SIGTERM) {
      EXPECT_EQ(sandbox::DirNames(kPrivate), Strings({"domain_user.VELKTEST"}));
      continue;
    }
    EXPECT_FALSE(temporaries().empty());
    Outcome o = RunVelkdb({"dirsync", "-P"});
    ASSERT_EQ(o.rc, 0) << o.err;
    EXPECT_TRUE(temporaries().empty()) << temporaries()[0];
  }
}

TEST_F(Velkdb, AForgedEntryInsideAValueIsNotTakenForAnAccount) {
  // frank.ford's description holds a blank line and then an entry naming
  // "evil" with the Administrator's RID. The fetch reads the accounts again
  // without free text, then each text attribute by itself.
  net_.On(With({"ads", "search", "-P", kFilter}, With(kIdentityAttrs, {"displayName"})))
      .Prints(Data("accounts_injected.out"));
  net_.OnExactly(With({"ads", "search", "-P", kFilter}, kIdentityAttrs))
      .Prints(Data("identity.out"));
  for (const auto &attr : kTextAttrs)
    net_.OnExactly({"ads", "search", "-P", kFilter, "distinguishedName", attr})
        .Prints(Data("attr_" + attr + ".out"));
  Install();

  Outcome o = RunVelkdb({"dirsync", "-P"});
  ASSERT_EQ(o.rc, 0) << o.err;
  EXPECT_NE(o.err.find("attribute by attribute"), std::string::npos);

  const std::string users = sandbox::ReadFile(Private("domain_user.VELKTEST"));
  EXPECT_EQ(users.find("evil"), std::string::npos);
  EXPECT_NE(users.find("Administrator\t500\tCN=Administrator,CN=Users,DC=velktest,DC=lan\n"),
            std::string::npos);
  EXPECT_NE(users.find("frank.ford\t1108\t"), std::string::npos);
  EXPECT_EQ(Lines(users).size(), 18u);

  const std::string db = Private(".db.domain_user_full.VELKTEST");
  // The owner of the forged text loses it; everyone else keeps theirs.
  EXPECT_EQ(FullDbValue(db, "SELECT Description FROM accounts WHERE rid=1108"), std::nullopt);
  EXPECT_EQ(FullDbValue(db, "SELECT FullName FROM accounts WHERE rid=1108"), "Frank Ford");
  EXPECT_EQ(FullDbValue(db, "SELECT Description FROM accounts WHERE rid=1103"), "Team lead");
  EXPECT_EQ(FullDbValue(db, "SELECT Telephone FROM accounts WHERE rid=1103"), "+1 555 0101");
  EXPECT_EQ(FullDbValue(db, "SELECT Description FROM accounts WHERE rid=1104"),
            "Build\tengineer\non two lines");
  EXPECT_EQ(FullDbValue(Private(".db.domain_group_full.VELKTEST"),
                        "SELECT Description FROM accounts WHERE Name='Engineers'"),
            "Everyone who builds things");
}

TEST_F(Velkdb, OuListIsWhatTheLibrarysOuReaderTakes) {
  Install();
  Outcome o = RunVelkdb({"ou", "-P"});
  ASSERT_EQ(o.rc, 0) << o.err;
  EXPECT_EQ(o.out,
            "Domain Controllers\tvelktest.lan/Domain Controllers\tOU=Domain Controllers,DC=velktest,DC=lan\n"
            "Engineering\tvelktest.lan/Engineering\tOU=Engineering,DC=velktest,DC=lan\n"
            "Labs\tvelktest.lan/Engineering/Labs\tOU=Labs,OU=Engineering,DC=velktest,DC=lan\n"
            "Sales\tvelktest.lan/Sales\tOU=Sales,DC=velktest,DC=lan\n");

  sandbox::WriteFile(Private("domain_ou"), o.out);
  VLIBCSzList *ous = VLIBCSzListAlloc(16), *dns = VLIBCSzListAlloc(16);
  ASSERT_EQ(VELKWinsEnumOU(&ous, &dns), 0);
  ASSERT_EQ(ous->nItem, 4);
  EXPECT_STREQ(VLIBCSzListGet(ous, 2), "Labs");
  EXPECT_STREQ(VLIBCSzListGet(dns, 2), "OU=Labs,OU=Engineering,DC=velktest,DC=lan");
  VLIBCSzListFree(ous);
  VLIBCSzListFree(dns);

  // Names that a line can't hold are left out; a failure prints nothing.
  net_ = sandbox::FakeProgram("/usr/bin/net");
  DomainAnswers a;
  a.ous = "Got 2 replies\n\ndistinguishedName: OU=Tab\\09Name,DC=velktest,DC=lan\n\n"
          "distinguishedName: OU=R\\2CD,DC=velktest,DC=lan\n\n";
  Install(a);
  o = RunVelkdb({"ou", "-P"});
  ASSERT_EQ(o.rc, 0) << o.err;
  EXPECT_EQ(o.out, "R,D\tvelktest.lan/R,D\tOU=R\\2CD,DC=velktest,DC=lan\n");

  net_ = sandbox::FakeProgram("/usr/bin/net");
  net_.On({"ads", "search"}).Prints("Got 3 replies\n\n").Exits(255);
  net_.Install();
  o = RunVelkdb({"ou", "-P"});
  EXPECT_EQ(o.rc, 1);
  EXPECT_EQ(o.out, "");
}

// Stock net finds a controller afresh in every run: a search that reached
// none is tried again, up to four runs; any other failure stands.
TEST_F(Velkdb, ASearchThatReachedNoControllerIsTriedAgain) {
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
      {"no run reaches one", "", unreached, 9, 4, 1},
      {"the search itself fails", "", "search failed: Operations error\n", 9, 1, 1},
      {"the controller refuses us", "", "ads_connect: Invalid credentials\n", 9, 1, 1},
      {"the run printed before it failed", "Got 1 replies\n\n", unreached, 9, 1, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    net_ = sandbox::FakeProgram("/usr/bin/net");
    net_.On({"ads", "search"}).Prints(c.out).PrintsToStderr(c.err).Exits(255).Times(c.failing_runs);
    Install();
    size_t before = net_.Runs().size();
    Outcome o = RunVelkdb({"ou", "-P"});
    EXPECT_EQ(o.rc, c.rc) << o.err;
    EXPECT_EQ(net_.Runs().size() - before, c.runs);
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
    Outcome o = RunVelkdb(args);
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(Lines(o.err).size(), 1u);
  }
  EXPECT_TRUE(net_.Runs().empty());
  EXPECT_TRUE(sandbox::DirNames(kPrivate).empty());
}

}  // namespace
