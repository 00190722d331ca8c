// The cache's commands: users and groups with every listing option, the OU
// list, the lockout duration, and refreshes that fetch and build.
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "dirsync.h"
#include "domaindb/fulldb_gen.h"
#include "sandbox/sandbox.h"
#include "velkwin/run.h"

namespace {

using vw::Argv;
using Names = std::vector<std::string>;

constexpr char kSmbConf[] = "/etc/samba/smb.conf";
constexpr char kNet[] = "/usr/local/bin/net";
constexpr char kPrivate[] = "/usr/velk/etc/private/";
// VelkwinRefresh copies the library named by VELK_SMB_LIBRARY to this path before each of its
// tests. The last test takes it away again to make the database build fail.
constexpr char kSmbLib[] = "/var/packages/SMBService/target/usr/lib/libvelksmb.so";

// A full name that tries every way of breaking a table line or a JSON text.
const std::string kNastyName = "Daniel \"Dan\" Ek\\\nsecond line\t\x01 end";

// Builds one user record. The distinguished name and the department are both derived from the
// arguments, so ou has to start with a three-character prefix such as "OU=" and go on with a comma
// after the unit's name.
fulldb::Account User(int64_t rid, std::string name, std::string full, std::string ou,
                     std::string email, int64_t enabled) {
  fulldb::Account a;
  a.rid = rid;
  a.name = std::move(name);
  // This must come before full is moved into full_name below, because a moved-from string no
  // longer has a value to rely on.
  a.dn = "CN=" + full + "," + ou;
  a.full_name = std::move(full);
  a.email = std::move(email);
  // For "OU=Sales,DC=corp,DC=example" the first comma is at index 8, so 8 - 3 = 5 characters are
  // taken from index 3, which gives "Sales".
  a.department = ou.substr(3, ou.find(',') - 3);
  a.account_enable = enabled;
  return a;
}

// CORP's users and groups in the cache.
class VelkwinCache : public testing::Test {
 protected:
  // Every test starts from the same state: a Samba configuration naming CORP as the own domain,
  // and one full database each for users (kind 0) and groups (kind 1). Tests that change or remove
  // these files rely on this running again for the next one.
  void SetUp() override {
    sandbox::WriteFile(kSmbConf,
                       "[global]\n\tworkgroup = CORP\n\trealm = CORP.EXAMPLE\n\tsecurity = ads\n");
    const std::string sales = "OU=Sales,DC=corp,DC=example", it = "OU=IT,DC=corp,DC=example";
    // The order matters: listings without --sort are expected in just this order. Zoë stands
    // before Daniel so that sorting by name gives a different result from not sorting at all.
    users_ = {User(1101, "ana.silva", "Ana Silva", sales, "ana@corp.example", 1),
              User(1102, "bruno.costa", "Bruno Costa", sales, "bruno@other.example", 0),
              User(1103, "carla.dias", "Carla Dias", it, "carla@corp.example", 1),
              User(1104, "zoë.åström", "Zoë Åström", it, "zoe@elsewhere.example", 1),
              User(1105, "daniel.ek", "Daniel Ek", it, "dan@elsewhere.example", 1)};
    // Set after User() has run, so that only the full name holds the awkward bytes and the
    // distinguished name keeps the plain "CN=Daniel Ek".
    users_[4].full_name = kNastyName;
    fulldb::Write({.kind = 0, .domain = "CORP"}, users_);
    // The two groups differ on purpose: the first has a description and the second has none, which
    // the JSON test expects back as a null.
    fulldb::Account g1, g2;
    g1.rid = 2001;
    g1.name = "Finance Readers";
    g1.dn = "CN=Finance Readers," + sales;
    // Negative, so the sign has to survive storage and output; the JSON test expects the text
    // "-2147483646".
    g1.group_type = -2147483646;
    g1.description = "read the books";
    g2.rid = 2002;
    g2.name = "IT Admins";
    g2.dn = "CN=IT Admins," + it;
    g2.group_type = -2147483644;
    fulldb::Write({.kind = 1, .domain = "CORP"}, {g1, g2});
  }
  // Kept after SetUp so that a test can write the same people again under another domain, as the
  // lockout test does for TRUST.
  std::vector<fulldb::Account> users_;
};

TEST_F(VelkwinCache, UserListingsApplyEveryOptionAndGiveJsonThatParses) {
  // names are the rows expected, in order. total counts the rows that pass the filters over all
  // pages, unless --count-page limits it to the page shown. start is the zero-based position of
  // the page's first row, so page 3 of size 2 starts at (3 - 1) * 2 = 4.
  struct Case {
    Argv args;
    Names names;
    int total;
    int start;
  };
  const Names all = {"ana.silva", "bruno.costa", "carla.dias", "zoë.åström", "daniel.ek"};
  // Some edges among these: page 4 of size 2 starts at 6, past the 5 rows, and is an empty list
  // rather than an error. The search for "A" ignores case but does not take "å" for "a", so Zoë is
  // left out. "equals" needs the whole value, so "Dias" finds nobody. Rows picked by --match come
  // in stored order, not in the order of the options. --page-size without --page shows the first
  // page.
  const Case cases[] = {
      {{}, all, 5, 0},
      {{"--sort", "Name"}, {"ana.silva", "bruno.costa", "carla.dias", "daniel.ek", "zoë.åström"},
       5, 0},
      {{"--sort", "Name", "--desc"},
       {"zoë.åström", "daniel.ek", "carla.dias", "bruno.costa", "ana.silva"}, 5, 0},
      {{"--sort", "Name", "--page", "2", "--page-size", "2"}, {"carla.dias", "daniel.ek"}, 5, 2},
      {{"--sort", "Name", "--page", "3", "--page-size", "2"}, {"zoë.åström"}, 5, 4},
      {{"--sort", "Name", "--page", "4", "--page-size", "2"}, {}, 5, 6},
      {{"--search", "A"}, {"ana.silva", "bruno.costa", "carla.dias", "daniel.ek"}, 4, 0},
      {{"--search", "c", "--search-type", "starts"}, {"carla.dias"}, 1, 0},
      {{"--search", "Dias", "--search-type", "equals", "--field", "FullName"}, {}, 0, 0},
      {{"--search", "Carla Dias", "--search-type", "equals", "--field", "FullName"},
       {"carla.dias"}, 1, 0},
      {{"--search", "@corp.example", "--search-type", "ends", "--field", "Email"},
       {"ana.silva", "carla.dias"}, 2, 0},
      {{"--search", "elsewhere", "--field", "Email", "--field", "Name"},
       {"zoë.åström", "daniel.ek"}, 2, 0},
      {{"--ou", "OU=IT,DC=corp,DC=example"}, {"carla.dias", "zoë.åström", "daniel.ek"}, 3, 0},
      {{"--match", "carla.dias", "--match", "ana.silva"}, {"ana.silva", "carla.dias"}, 2, 0},
      {{"--match", "ana.silva", "--exclude"},
       {"bruno.costa", "carla.dias", "zoë.åström", "daniel.ek"}, 4, 0},
      {{"--page", "1", "--page-size", "2"}, {"ana.silva", "bruno.costa"}, 5, 0},
      {{"--page", "1", "--page-size", "2", "--count-page"}, {"ana.silva", "bruno.costa"}, 2, 0},
      {{"--domain", "corp", "--sort", "Email", "--page-size", "1"}, {"ana.silva"}, 5, 0},
  };
  for (const Case &c : cases) {
    Argv args = {"users", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string line;
    // The options joined into one string label a failure with the command line that caused it.
    for (const std::string &a : args) line += a + " ";
    SCOPED_TRACE(line);
    vw::Result r = vw::Velkwin(args);
    ASSERT_EQ(r.status, 0) << r.err;
    vw::Json j = vw::JsonOf(r);
    EXPECT_EQ(j["kind"].s, "users");
    EXPECT_EQ(j["total"].n, c.total);
    EXPECT_EQ(j["start"].n, c.start);
    // Compares order as well as content, which is what checks --sort and --desc.
    EXPECT_EQ(vw::Column(j["rows"], "Name"), c.names);
  }
}

TEST_F(VelkwinCache, JsonCarriesEveryColumnAndAnyTextWhole) {
  vw::Result r = vw::Velkwin({"users", "--json", "--match", "daniel.ek"});
  ASSERT_EQ(r.status, 0) << r.err;
  vw::Json j = vw::JsonOf(r);
  ASSERT_EQ(j["rows"].a.size(), 1u);
  const vw::Json &row = j["rows"][0];
  EXPECT_EQ(row["FullName"].s, kNastyName);
  // Numbers from the database arrive as JSON strings, so this is compared as text and not through
  // the number field.
  EXPECT_EQ(row["AccountEnable"].s, "1");
  EXPECT_TRUE(row["Telephone"].IsNull()) << "an empty value is null";
  // The parsed row keeps its members in the order of the text, so this comparison fixes the order
  // of the columns as well as their names. A column added to the listing has to be added here at
  // the same place.
  Names columns;
  for (const auto &m : row.o) columns.push_back(m.first);
  EXPECT_EQ(columns, (Names{"Name", "distinguishedName", "FullName", "Email", "Description",
                            "Office", "Telephone", "Title", "Department", "Company",
                            "AccountExpires", "AccountEnable", "LockoutTime", "pwdLastSet"}));

  vw::Result groups = vw::Velkwin({"groups", "--json", "--sort", "Name", "--desc"});
  ASSERT_EQ(groups.status, 0) << groups.err;
  vw::Json g = vw::JsonOf(groups);
  EXPECT_EQ(g["kind"].s, "groups");
  EXPECT_EQ(vw::Column(g["rows"], "Name"), (Names{"IT Admins", "Finance Readers"}));
  EXPECT_EQ(vw::Column(g["rows"], "groupType"), (Names{"-2147483644", "-2147483646"}));
  // Column() gives "<null>" for a JSON null. The rows are sorted by name downwards, so the group
  // without a description comes first.
  EXPECT_EQ(vw::Column(g["rows"], "Description"), (Names{"<null>", "read the books"}));
}

TEST_F(VelkwinCache, PeopleGetATableOfOneLineEachWithTheRowsShown) {
  vw::Result r = vw::Velkwin({"users", "--sort", "Name"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = vw::Lines(r.out);
  ASSERT_EQ(lines.size(), 7u) << r.out;  // heading, five people, the count
  EXPECT_EQ(lines[0].rfind("Name", 0), 0u);
  for (const char *head : {"FullName", "Email", "Department", "Enabled"})
    EXPECT_NE(lines[0].find(head), std::string::npos) << head;
  // The space after the name belongs to the check: it shows that the first column ends there and
  // was not run together with the next.
  EXPECT_EQ(lines[1].rfind("ana.silva ", 0), 0u);
  EXPECT_NE(lines[1].find("ana@corp.example"), std::string::npos);
  EXPECT_EQ(lines[4].rfind("daniel.ek ", 0), 0u);
  // The name holds a backslash followed by a newline. The text looked for has two backslashes and
  // an "n": the first is the name's own, written as it is, and the second belongs to the \n that
  // stands for the newline. Without that escape the row would break in two and the count of seven
  // lines above would fail.
  EXPECT_NE(lines[4].find("Ek\\\\nsecond line\\t\\u0001 end"), std::string::npos)
      << "control bytes are written as JSON writes them";
  EXPECT_EQ(lines[6], "users 1-5 of 5");
  // Columns line up under their headings, counted in characters.
  size_t email_col = lines[0].find("Email");
  // Everything before the address on this line is ASCII, so a byte offset equals a column here.
  EXPECT_EQ(lines[1].find("ana@"), email_col);
  // Counts the characters in the first bytes of s by skipping UTF-8 continuation bytes, which have
  // the form 10xxxxxx. "zoë.åström" is 13 bytes but 10 characters, since ë, å and ö take two bytes
  // each.
  auto chars = [](const std::string &s, size_t bytes) {
    size_t n = 0;
    for (size_t i = 0; i < bytes; i++) n += (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
    return n;
  };
  EXPECT_EQ(chars(lines[5], lines[5].find("zoe@")), email_col) << lines[5];

  // Page 2 of size 1 holds just the second of the two groups, so the closing line must give the
  // range within the whole list, 2-2, and not within the page.
  vw::Result page = vw::Velkwin({"groups", "--page", "2", "--page-size", "1"});
  ASSERT_EQ(page.status, 0) << page.err;
  EXPECT_EQ(vw::Lines(page.out).back(), "groups 2-2 of 2");
}

TEST_F(VelkwinCache, ListingFailuresNameTheCallAndItsCode) {
  struct Case {
    Argv args;
    Names says;
  };
  // The code is matched only in part, so what follows "0x0900" in the message is left open. ".."
  // is a name that could climb out of a directory if it were put into a path, and it gets a
  // different code from a domain that merely has no cache.
  const Case cases[] = {
      {{"users", "--domain", "NOPE"},
       {"VELKWinsDomainCoreFullDbEnum failed", "no cache of the domain NOPE", "(error 0x0900"}},
      {{"groups", "--domain", ".."}, {"VELKWinsDomainCoreFullDbEnum failed", "0x0D00"}},
  };
  for (const Case &c : cases) {
    // The third argument is the domain, the one thing that tells the cases apart.
    SCOPED_TRACE(c.args[2]);
    vw::Result r = vw::Velkwin(c.args);
    EXPECT_TRUE(vw::FailsWithOneLine(r, 1, c.says));
  }
  // The own domain without a full database of the kind.
  sandbox::Remove(fulldb::LinkPath(1));
  // Both the link of the kind and CORP's own file have to go, so that neither way leads to a
  // groups database. The message then differs from the one for a foreign domain: it tells the user
  // to run a refresh.
  sandbox::Remove(fulldb::Path(1, "CORP"));
  EXPECT_TRUE(vw::FailsWithOneLine(vw::Velkwin({"groups"}), 1,
                                   {"VELKWinsDomainCoreFullDbEnum failed",
                                    "no groups are cached yet: run `velkwin refresh` first",
                                    "0x0700"}));
}

TEST_F(VelkwinCache, AnUnknownColumnIsAUsageFaultThatListsTheColumns) {
  for (const char *option : {"--sort", "--field"}) {
    SCOPED_TRACE(option);
    vw::Result r = vw::Velkwin({"users", "--search", "a", option, "NoSuchColumn"});
    // Status 2 marks a wrong command line, against 1 for a library call that failed. The message
    // starts with the option at fault, so --sort and --field must each be named correctly.
    EXPECT_TRUE(vw::FailsWithOneLine(
        r, 2, {std::string(option) + ": no column \"NoSuchColumn\"", "the columns are rid, Name,",
               "AccountEnable", "groupType", "updateTime"}));
    EXPECT_EQ(r.out, "");
  }
  // The database's own spelling is not needed: it ignores case.
  vw::Result r = vw::Velkwin({"users", "--json", "--sort", "email", "--field", "FULLNAME",
                              "--search", "silva"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(vw::Column(vw::JsonOf(r)["rows"], "Name"), (Names{"ana.silva"}));
}

TEST_F(VelkwinCache, AnEmptyPageHasTheHeadingOfAFullOne) {
  for (const char *kind : {"users", "groups"}) {
    SCOPED_TRACE(kind);
    vw::Result full = vw::Velkwin({kind});
    vw::Result empty = vw::Velkwin({kind, "--search", "nobody-has-this"});
    ASSERT_EQ(full.status, 0) << full.err;
    ASSERT_EQ(empty.status, 0) << empty.err;
    // The same headings; their widths follow the rows.
    auto words = [](const std::string &line) {
      // Splitting at white space drops the padding, so headings of different widths compare equal
      // as long as the words and their order agree.
      Names out;
      std::istringstream in(line);
      for (std::string w; in >> w;) out.push_back(w);
      return out;
    };
    EXPECT_EQ(words(vw::Lines(empty.out).front()), words(vw::Lines(full.out).front()));
    // The heading and the closing count, with no row in between.
    EXPECT_EQ(vw::Lines(empty.out).size(), 2u) << empty.out;
  }
}

TEST_F(VelkwinCache, OusAreListedAsATableOrJson) {
  // Each entry is a name, a type and a distinguished name, separated by tabs. The line without
  // tabs must be passed over without ending the list, which is why a good entry follows it.
  sandbox::WriteFile(std::string(kPrivate) + "domain_ou",
                     "Sales\tou\tOU=Sales,DC=corp,DC=example\n"
                     "skipped line\n"
                     "IT \"core\"\tou\tOU=IT \\\"core\\\",DC=corp,DC=example\n");
  vw::Result r = vw::Velkwin({"ous", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  vw::Json j = vw::JsonOf(r);
  EXPECT_EQ(vw::Column(j["ous"], "name"), (Names{"Sales", "IT \"core\""}));
  // The backslashes before the quotes are part of the stored name and come back unchanged: JSON
  // escaping is undone by the parser, the directory's own escaping is not.
  EXPECT_EQ(vw::Column(j["ous"], "dn"),
            (Names{"OU=Sales,DC=corp,DC=example", "OU=IT \\\"core\\\",DC=corp,DC=example"}));
  vw::Result table = vw::Velkwin({"ous"});
  ASSERT_EQ(table.status, 0);
  auto lines = vw::Lines(table.out);
  ASSERT_EQ(lines.size(), 3u) << table.out;
  // The longest name, IT "core", has 9 characters, and two spaces separate the columns, so the DN
  // starts at offset 11: "Sales" and six spaces.
  EXPECT_EQ(lines[1], "Sales      OU=Sales,DC=corp,DC=example");

  // No list yet: the update runs net, which fails here.
  sandbox::Remove(std::string(kPrivate) + "domain_ou");
  sandbox::FakeProgram net(kNet);
  net.Otherwise().Exits(1);
  net.Install();
  EXPECT_TRUE(vw::FailsWithOneLine(vw::Velkwin({"ous"}), 1, {"VELKWinsEnumOU failed"}));
  // Shows that the failure came after net was tried, and not from giving up before the update.
  EXPECT_FALSE(net.Runs().empty());
}

TEST_F(VelkwinCache, OusWhileTrustedDomainsAreServedSayWhyTheListIsEmpty) {
  // A list of an earlier single-domain time, which the library then ignores.
  sandbox::WriteFile(std::string(kPrivate) + "domain_ou", "Sales\tou\tOU=Sales,DC=corp,DC=example\n");
  // Only this setting differs from the last part of the test; domain_ou stays in place throughout,
  // so an empty list can come from nothing but the switch.
  sandbox::WriteFile("/etc/samba/smbinfo.conf", "[global]\n\tenable trusted domains = yes\n");
  vw::Result table = vw::Velkwin({"ous"});
  // The helper is used with status 0 here: the single line on stderr is a note on a successful
  // run, not a failure.
  EXPECT_TRUE(vw::FailsWithOneLine(table, 0, {"velkwin ous: ", "trusted domains are served"}));
  // With no rows the first column is as wide as its heading, hence just two spaces before "DN".
  EXPECT_EQ(vw::Lines(table.out), (Names{"Name  DN"}));
  vw::Result json = vw::Velkwin({"ous", "--json"});
  EXPECT_TRUE(vw::FailsWithOneLine(json, 0, {"trusted domains are served"}));
  EXPECT_TRUE(vw::JsonOf(json)["ous"].a.empty()) << json.out;

  // A single domain again: its list, and nothing on stderr.
  sandbox::WriteFile("/etc/samba/smbinfo.conf", "[global]\n\tenable trusted domains = no\n");
  vw::Result single = vw::Velkwin({"ous"});
  EXPECT_EQ(single.status, 0);
  EXPECT_EQ(single.err, "");
  EXPECT_EQ(vw::Lines(single.out).size(), 2u) << single.out;
}

TEST_F(VelkwinCache, LockoutDurationOfADomainOrNone) {
  // TRUST has a database but no lockout duration in it, which must show as "-" or null. That is a
  // different outcome from NOPE below, which has no database and fails.
  fulldb::Write({.kind = 0, .domain = "TRUST", .lockout_duration = std::nullopt, .link = false},
                users_);
  // The 1800 for CORP is set nowhere in the test: it is the value fulldb::Write uses when the
  // caller gives no lockout_duration, as SetUp does.
  struct Case {
    const char *domain;
    const char *json;  // nullptr: null
    const char *text;
  } cases[] = {{"corp", "1800", "lockout duration (s): 1800"},
               {"TRUST", nullptr, "lockout duration (s): -"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.domain);
    vw::Result r = vw::Velkwin({"lockout", c.domain, "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    vw::Json j = vw::JsonOf(r);
    // The domain is given back as it was typed, "corp" in lower case, although the cache was
    // written for "CORP".
    EXPECT_EQ(j["domain"].s, c.domain);
    if (c.json) EXPECT_EQ(j["lockout_duration"].s, c.json);
    else EXPECT_TRUE(j["lockout_duration"].IsNull());
    vw::Result text = vw::Velkwin({"lockout", c.domain});
    EXPECT_EQ(vw::Lines(text.out).back(), c.text);
  }
  EXPECT_TRUE(vw::FailsWithOneLine(vw::Velkwin({"lockout", "NOPE"}), 1,
                                   {"VELKWinsDomainGetLockoutDuration failed", "NOPE"}));
}

constexpr char kNetWarning[] = "WARNING: The option -k|--kerberos is deprecated!";

// The fetch command writes the raw lists; the builder turns them into the
// plain databases; the full ones are already there.
class VelkwinRefresh : public VelkwinCache {
 protected:
  void SetUp() override {
    VelkwinCache::SetUp();
    // Written under another name and then renamed over the target, so the path goes from the old
    // file to the complete new one in a single step, and a process that still has the old file
    // mapped keeps it intact.
    const std::string tmp = std::string(kSmbLib) + ".new";
    sandbox::WriteFile(tmp, sandbox::ReadFile(VELK_SMB_LIBRARY), 0755);
    ASSERT_EQ(rename(tmp.c_str(), kSmbLib), 0);
    // With what stock net says on its way, on both its outputs.
    net_.On({"ads", "velkdb"})
        .PrintsToStderr(std::string(kNetWarning) + "\n")
        .Runs("echo \"Didn't find the ldap server!\"; echo 'Server_time_offset=0' >&2;"
              "printf 'ana.silva\\t1101\\tCN=Ana,DC=corp\\n' > /usr/velk/etc/private/domain_user.CORP;"
              "printf 'IT Admins\\t2002\\tCN=IT,DC=corp\\n' > "
              "/usr/velk/etc/private/domain_group.CORP");
    net_.Otherwise().Exits(0);
    net_.Install();
  }
  // Counts the runs of net whose third word is "velkdb", as in "net ads velkdb"; other calls of
  // net are left out. The count grows over the whole test, so a test with several refreshes has to
  // compare it before and after.
  size_t Fetches() const {
    size_t n = 0;
    for (const auto &run : net_.Runs()) n += run.argv.size() > 2 && run.argv[2] == "velkdb";
    return n;
  }
  sandbox::FakeProgram net_{kNet};
};

TEST_F(VelkwinRefresh, FetchesAndBuildsEachKindAskedWithALinePerDomain) {
  struct Case {
    Argv args;
    std::vector<std::string> lines;
    size_t fetches;
  };
  // The 5 and the 2 are the sizes of the full databases from VelkwinCache::SetUp. The raw lists of
  // the fetch hold one line each, so a 1 here would mean that the wrong source was counted.
  const std::vector<std::string> both = {"refreshing users of all domains", "  CORP users: 5",
                                         "refreshing groups of all domains", "  CORP groups: 2"};
  // The old spelling -updateDomain must act exactly like a plain refresh. Each kind costs one
  // fetch, so both kinds make 2.
  const Case cases[] = {
      {{"refresh"}, both, 2},
      {{"-updateDomain"}, both, 2},
      {{"refresh", "--users"}, {"refreshing users of all domains", "  CORP users: 5"}, 1},
      {{"refresh", "--groups", "--domain", "CORP"},
       {"refreshing groups of CORP", "  CORP groups: 2"}, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args.back());
    // Clears what the case before built, so that a database found afterwards can only come from
    // this run.
    for (const char *f : {".db.domain_user", ".db.domain_group", "domain_user.OLD"})
      sandbox::Remove(std::string(kPrivate) + f);
    sandbox::WriteFile(std::string(kPrivate) + "domain_user.OLD", "gone\tz\t1\n");
    size_t before = Fetches();
    vw::Result r = vw::Velkwin(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(vw::Lines(r.out), c.lines);
    EXPECT_EQ(Fetches() - before, c.fetches);
    // Users are refreshed before groups, so the first line tells whether they were asked for. The
    // raw list of the domain OLD should go only if they were and no domain was named. In this
    // table the only case with more than two arguments is the one with --domain, which is what the
    // size check below relies on.
    bool users = c.lines[0].find("users") != std::string::npos;
    EXPECT_EQ(sandbox::Exists(std::string(kPrivate) + ".db.domain_user"), users);
    // Only a refresh of all domains clears the raw lists of its kind first.
    EXPECT_EQ(sandbox::Exists(std::string(kPrivate) + "domain_user.OLD"),
              !users || c.args.size() > 2);
  }
}

TEST_F(VelkwinRefresh, WhatTheToolsPrintGoesToTheLogAndVerboseShowsIt) {
  vw::Result quiet = vw::Velkwin({"refresh", "--users"});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(vw::Lines(quiet.out),
            (std::vector<std::string>{"refreshing users of all domains", "  CORP users: 5"}));
  EXPECT_EQ(quiet.err, "");
  // Read before the second run, so it holds the output of the quiet one only.
  const std::string log = sandbox::ReadFile("/var/log/velkwin.log");
  for (const std::string &noise : {std::string(kNetWarning), std::string("Didn't find the ldap"),
                                   std::string("Server_time_offset=0")})
    EXPECT_NE(log.find(noise), std::string::npos) << noise << " in " << log;
  EXPECT_NE(log.find("]: refresh --users\n"), std::string::npos) << "the run is named: " << log;

  vw::Result loud = vw::Velkwin({"-v", "refresh", "--users"});
  ASSERT_EQ(loud.status, 0) << loud.err;
  // -v adds to stderr alone; a script that reads stdout sees the same text with or without it.
  EXPECT_EQ(loud.out, quiet.out);
  EXPECT_NE(loud.err.find(kNetWarning), std::string::npos) << loud.err;
  EXPECT_NE(loud.err.find("Didn't find the ldap server!"), std::string::npos) << loud.err;
  // The log line that names the run stays in the log: neither the quiet run's nor this one's may
  // be repeated on stderr.
  EXPECT_EQ(loud.err.find("refresh --users\n"), std::string::npos) << "only this run's lines";
}

TEST_F(VelkwinRefresh, AnUnknownDomainIsNamedAndNothingIsFetched) {
  vw::Result r = vw::Velkwin({"refresh", "--domain", "NOSUCH"});
  EXPECT_TRUE(vw::FailsWithOneLine(r, 2, {"unknown domain \"NOSUCH\" (known: CORP)"}));
  EXPECT_EQ(r.out, "");
  // The name is checked before net is started, so a typing error costs no fetch.
  EXPECT_EQ(Fetches(), 0u);
  // A trusted domain is known by the trust file.
  sandbox::WriteFile(std::string(kPrivate) + "trust_domain_info",
                     "[CHILD]\n\tFQDN=child.corp.example\n\tSID=S-1-5-21-4-5-6\n");
  // Only the acceptance of the name is checked. No database was set up for CHILD, so the test
  // makes no demand on the status.
  r = vw::Velkwin({"refresh", "--users", "--domain", "CHILD"});
  EXPECT_EQ(r.err.find("unknown domain"), std::string::npos) << r.err;
  // The own domain by its DNS name too.
  r = vw::Velkwin({"refresh", "--users", "--domain", "corp.example"});
  EXPECT_EQ(r.err.find("unknown domain"), std::string::npos) << r.err;
}

// What the last fetch of a domain stored in its cookie's file, as status and
// the refresh show it; --full drops the cookie first, and the fetches of one
// refresh carry its name.
TEST_F(VelkwinRefresh, TheCacheSaysHowFreshItIsAndFullReadsEverything) {
  // A member of CORP: status shows its cache.
  sandbox::WriteFile("/etc/velkinfo.conf", "domainjoined=\"yes\"\n");
  // The test's own pid is used because it surely belongs to a live process for as long as the test
  // runs.
  sandbox::WriteFile("/run/velk/units/pkg-velksamba-winbindd.pid", std::to_string(getpid()) + "\n");
  const std::string path = velkadapter::SyncStatePath("CORP");
  velkadapter::SyncState s;
  s.dc = "dc1.corp.example";
  s.domain_sid = "S-1-5-21-1-2-3";
  s.filter = "(x=y)";
  s.cookie = "c";
  s.dns = "corp.example";
  s.fetched = 1798000000;  // 2026-12-23T04:26:40Z
  s.deletions = 1797990000;  // 2026-12-23T01:40:00Z
  s.deletions_by = "sweep";
  // In seconds; 86400 / 3600 gives the "24 h" in the expected lines.
  s.sweep_every = 86400;
  struct Case {
    const char *what;
    bool full;
    const char *by;
    int64_t deletions;
    std::vector<std::string> lines;  // of the refresh after the counts
  };
  // The rule behind the lines: the note on deletions appears only when the last look for them is
  // older than the last fetch. Here that is 1797990000 against 1798000000, or 10000 seconds. With
  // equal times one line is enough, and the way the deletions were found makes no difference, as
  // the last case shows.
  const Case cases[] = {
      {"changes, deletions not looked for", false, "sweep", 1797990000,
       {"  CORP: changes read at 2026-12-23T04:26:40Z",
        "  CORP: deletions are looked for at most every 24 h; last: 2026-12-23T01:40:00Z "
        "(velkwin refresh --full reads everything now)"}},
      {"changes, swept", false, "sweep", 1798000000, {"  CORP: changes read at 2026-12-23T04:26:40Z"}},
      {"changes, the Deleted Objects listed", false, "deleted-objects", 1798000000,
       {"  CORP: changes read at 2026-12-23T04:26:40Z"}},
      {"in full", true, "full", 1798000000, {"  CORP: read in full at 2026-12-23T04:26:40Z"}},
      {"changes, the Deleted Objects listed last time but no longer", false, "deleted-objects",
       1797990000,
       {"  CORP: changes read at 2026-12-23T04:26:40Z",
        "  CORP: deletions are looked for at most every 24 h; last: 2026-12-23T01:40:00Z "
        "(velkwin refresh --full reads everything now)"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    s.fetched_full = c.full;
    s.deletions_by = c.by;
    s.deletions = c.deletions;
    sandbox::WriteFile(path, velkadapter::FormatSyncState(s), 0600);
    vw::Result r = vw::Velkwin({"refresh", "--users"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> want = {"refreshing users of all domains", "  CORP users: 5"};
    want.insert(want.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(vw::Lines(r.out), want);

    vw::Json st = vw::JsonOf(vw::Velkwin({"status", "--json"}));
    ASSERT_EQ(st["cache"].a.size(), 1u);
    const vw::Json &d = st["cache"][0];
    EXPECT_EQ(d["domain"].s, "CORP");
    EXPECT_EQ(d["users"].n, 5);
    EXPECT_EQ(d["last_refresh"].s, "2026-12-23T04:26:40Z");
    EXPECT_EQ(d["last_refresh_kind"].s, c.full ? "full" : "changes");
    EXPECT_EQ(d["deletions_looked_for"].s,
              c.deletions == 1798000000 ? "2026-12-23T04:26:40Z" : "2026-12-23T01:40:00Z");
    EXPECT_EQ(d["deletions_by"].s, c.by);
    EXPECT_EQ(d["deletion_sweep_every"].n, 86400);
    const std::string text = vw::Velkwin({"status"}).out;
    EXPECT_NE(text.find("cache:\n  domain: CORP\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  last refresh read: " + std::string(c.full ? "full" : "changes") + "\n"),
              std::string::npos)
        << text;
  }
  // Without the file: nothing known of its freshness.
  sandbox::Remove(path);
  vw::Json st = vw::JsonOf(vw::Velkwin({"status", "--json"}));
  EXPECT_TRUE(st["cache"][0]["last_refresh"].IsNull());
  // The number of users comes from the database and not from the state file, so it is still known.
  EXPECT_EQ(st["cache"][0]["users"].n, 5);

  // --full: the cookie is gone before the fetch; the fetches of one run
  // carry one refresh name, another run another.
  sandbox::WriteFile(path, velkadapter::FormatSyncState(s), 0600);
  // The fetch itself now checks the order: it ends with status 3 if the state file still exists
  // when it starts. Looking only after the refresh could not tell a file dropped before the fetch
  // from one dropped later.
  net_.On({"ads", "velkdb"}).Runs("test -e " + path + " && exit 3; exit 0");
  net_.Install();
  // Runs accumulate, and the refreshes of the cases above are among them, so the loop below starts
  // from here.
  const size_t before = net_.Runs().size();
  vw::Result r = vw::Velkwin({"refresh", "--full"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_FALSE(sandbox::Exists(path));
  ASSERT_NO_FATAL_FAILURE(vw::Velkwin({"refresh"}));
  std::vector<std::string> ids;
  const auto runs = net_.Runs();
  for (size_t i = before; i < runs.size(); i++)
    if (runs[i].argv.size() > 2 && runs[i].argv[2] == "velkdb") {
      auto it = runs[i].env.find("VELK_REFRESH_ID");
      // A missing variable is recorded as an empty string, which keeps the positions right and
      // then fails the length check.
      ids.push_back(it == runs[i].env.end() ? "" : it->second);
    }
  // Two refreshes with two kinds each make four fetches. The first two names belong to --full, the
  // last two to the plain refresh. This has to hold before the list is indexed.
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids[0].size(), 32u);
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_EQ(ids[2], ids[3]);
  EXPECT_NE(ids[0], ids[2]);
}

TEST_F(VelkwinRefresh, ARunningFetchOfAKindIsLeftToItAndAFailedBuildIsReported) {
  // A pid file naming a live process is how a running fetch of users is recognised. Only that kind
  // is skipped: groups are still fetched, the status stays 0, and one fetch is counted instead of
  // two.
  sandbox::WriteFile("/tmp/domain_user.pid", std::to_string(getpid()) + "\n");
  vw::Result r = vw::Velkwin({"refresh"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(vw::Lines(r.out), (std::vector<std::string>{
                                  "refreshing users of all domains",
                                  "  a refresh of users is already running; left to it",
                                  "refreshing groups of all domains", "  CORP groups: 2"}));
  EXPECT_EQ(Fetches(), 1u);
  // Otherwise the next refresh of users would be left to the supposed other run and never reach
  // the build.
  sandbox::Remove("/tmp/domain_user.pid");

  // The fetch still succeeds, so the failure has to come from the build step, and the message must
  // name that call and the kind it was building.
  sandbox::Remove(kSmbLib);
  EXPECT_TRUE(vw::FailsWithOneLine(vw::Velkwin({"refresh", "--users"}), 1,
                                   {"VELKWinsBuildDomainDB failed", "building the users database",
                                    "0x0700"}));
}

}  // namespace
