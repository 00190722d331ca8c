// Listing a domain's users and groups from its full database.
#include <sqlite3.h>
#include <syslog.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domaindb/fulldb_gen.h"
#include "sandbox/sandbox.h"
#include "velkwins.h"
#include "vlibc.h"

namespace {

using Names = std::vector<std::string>;
using Value = std::optional<std::string>;

// Ends in a slash because the tests append bare file names to it, such as the full database links
// and the building markers.
constexpr char kPrivate[] = "/usr/velk/etc/private/";

// Lets unique_ptr release a record through the library's own free function. unique_ptr skips the
// deleter for a null pointer, so an Opt that holds nothing is harmless to destroy.
struct Free {
  void operator()(VELKWinsDomainEnumOpt *o) const { VELKWinsDomainEnumOptFree(o); }
};
using Opt = std::unique_ptr<VELKWinsDomainEnumOpt, Free>;

// Uses EXPECT rather than ASSERT because gtest's fatal assertions return without a value and so
// compile only in void functions. After a failed allocation the test is marked failed but goes on
// with whatever o holds.
Opt NewOpt() {
  VELKWinsDomainEnumOpt *o = nullptr;
  EXPECT_EQ(VELKWinsDomainEnumOptAlloc(&o), 0);
  return Opt(o);
}

// What one listing delivered. Collect fills it row by row, and a null database value stays apart
// from an empty string as nullopt.
struct Rows {
  Names columns;
  std::vector<std::vector<Value>> rows;
  // Number of rows to accept before Collect asks for a stop. A row count can't equal -1, so the
  // default takes them all.
  int stop_after = -1;

  // Gives one column's values in row order, with nulls shown as "<NULL>" so that they can be
  // compared as text. The result is empty for an unknown name and also when no row came, since
  // columns is then still empty. It relies on each row having as many values as columns has names.
  Names Column(const std::string &name) const {
    Names out;
    for (size_t c = 0; c < columns.size(); c++) {
      if (columns[c] != name) continue;
      for (const auto &r : rows) out.push_back(r[c].value_or("<NULL>"));
    }
    return out;
  }
  Names names() const { return Column("Name"); }
};

// Has the shape of a sqlite3_exec callback: 0 asks for the next row, anything else stops the
// query. Names and values are copied into strings, so the rows stay usable after the call that
// delivered them.
int Collect(void *data, int n, char **values, char **names) {
  auto *rows = static_cast<Rows *>(data);
  // The test comes before the row is stored: with stop_after 2 the first two calls store a row and
  // the third returns 1, leaving exactly two. The cast keeps the comparison signed, as -1 would
  // otherwise turn into a huge unsigned number.
  if (static_cast<int>(rows->rows.size()) == rows->stop_after) return 1;
  rows->columns.assign(names, names + n);
  std::vector<Value> row;
  for (int i = 0; i < n; i++) row.push_back(values[i] ? Value(values[i]) : std::nullopt);
  rows->rows.push_back(std::move(row));
  return 0;
}

struct Result {
  int rc;
  Rows rows;
};

// Runs one listing and returns its code together with the rows. The tests read the error state
// afterwards through VLIBCErrGet, so they must do so before they start another listing.
Result List(const VELKWinsDomainEnumOpt *opt) {
  Result r;
  // Resets the error first, so that a code left by an earlier listing can't satisfy a later check.
  VLIBCErrSetEx(0, "test", 0);
  r.rc = VELKWinsDomainCoreFullDbEnum(opt, Collect, &r.rows);
  return r;
}

// Builds an account whose distinguished name follows from its name and unit: "ana" becomes
// "CN=ana,OU=Sales,DC=corp,DC=example". The dn has to be put together before name is moved from.
// Fields not set here keep the defaults of fulldb::Account.
fulldb::Account Acct(int64_t rid, std::string name, std::string ou = "OU=Sales,DC=corp,DC=example") {
  fulldb::Account a;
  a.rid = rid;
  a.dn = "CN=" + name + "," + ou;
  a.name = std::move(name);
  return a;
}

// The own domain CORP (workgroup) with users ana, Ben, carla, dan, o'brien.
class CoreEnum : public testing::Test {
 protected:
  // Also called directly by a test that needs its removed files back, so it must stay repeatable:
  // it assigns users_ afresh instead of appending.
  void SetUp() override {
    sandbox::WriteFile("/etc/samba/smb.conf", "[global]\n\tworkgroup = CORP\n");
    // Stored neither by rid nor by name, so a listing that merely returns the stored order fails.
    // By rid the order is Ben, ana, carla, dan, o'brien; by name ignoring case it is ana, Ben,
    // carla, dan, o'brien.
    users_ = {Acct(1103, "carla"), Acct(1101, "Ben", "OU=Finance,DC=corp,DC=example"),
              Acct(1102, "ana"), Acct(1104, "dan"), Acct(1105, "o'brien")};
    users_[0].full_name = "Carla Dias";
    users_[0].email = "carla@corp.example";
    users_[2].full_name = "Ana Silva";
    users_[2].title = "Analyst";
    users_[2].account_enable = 1;
    users_[2].lockout_time = 0;
    users_[3].description = "Left in 2020";
    fulldb::Write({.kind = 0, .domain = "CORP"}, users_);

    auto g1 = Acct(2201, "Domain Admins", "CN=Users,DC=corp,DC=example");
    g1.managed_by = "CN=ana,OU=Sales,DC=corp,DC=example";
    // Negative on purpose: a listing that read this as an unsigned 32-bit number would print
    // 2147483650 instead.
    g1.group_type = -2147483646;
    auto g2 = Acct(2202, "Sales Team");
    fulldb::Write({.kind = 1, .domain = "CORP"}, {g1, g2});
  }

  // Kept so that a test can change an account and write the database again. Tests address it by
  // position: 0 carla, 1 Ben, 2 ana, 3 dan, 4 o'brien.
  std::vector<fulldb::Account> users_;
};

// The order counts as well as the names: the whole list is compared, and one test picks values by
// position, such as 3 for Email, 7 for Title and 12 for LockoutTime.
const Names kUserColumns = {"Name",           "distinguishedName", "FullName",    "Email",
                            "Description",    "Office",            "Telephone",   "Title",
                            "Department",     "Company",           "AccountExpires",
                            "AccountEnable",  "LockoutTime",       "pwdLastSet"};
// The first five match the user columns; after those a group has only its manager and its type.
const Names kGroupColumns = {"Name",        "distinguishedName", "FullName", "Email",
                             "Description", "ManagedBy",         "groupType"};

// ---- what a listing delivers --------------------------------------------------------------

TEST_F(CoreEnum, AFreshRecordListsEveryUserOfTheOwnDomainWithTheUserFields) {
  Opt o = NewOpt();
  Result r = List(o.get());
  EXPECT_EQ(r.rc, 5);
  EXPECT_EQ(r.rows.columns, kUserColumns);
  // No sort field and sortASC 0: by rid, descending.
  EXPECT_EQ(r.rows.names(), (Names{"o'brien", "dan", "carla", "ana", "Ben"}));
  // Rids run 1105, 1104, 1103, 1102, 1101 in this order, so index 3 is ana with rid 1102.
  const auto &ana = r.rows.rows[3];
  EXPECT_EQ(ana[0], Value("ana"));
  EXPECT_EQ(ana[1], Value("CN=ana,OU=Sales,DC=corp,DC=example"));
  EXPECT_EQ(ana[2], Value("Ana Silva"));
  // ana was given no mail address, and an unset field has to arrive as null, not as empty text.
  EXPECT_EQ(ana[3], std::nullopt);
  EXPECT_EQ(ana[7], Value("Analyst"));
  EXPECT_EQ(ana[11], Value("1"));
  // A stored zero arrives as "0", which keeps it distinct from a field that was never set.
  EXPECT_EQ(ana[12], Value("0"));
}

// Lists both kinds with the same search for "a". It keeps three of the five users but both groups,
// so the expected names show the filter at work while the column lists show that neither kind
// borrows the other's fields.
TEST_F(CoreEnum, EachKindGetsItsOwnFieldsOnly) {
  struct Case {
    uint32_t kind;
    Names columns;
    Names names;
  };
  const Case cases[] = {
      {SZV_TYPE_USER, kUserColumns, {"ana", "carla", "dan"}},
      {SZV_TYPE_GROUP, kGroupColumns, {"Domain Admins", "Sales Team"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.kind);
    Opt o = NewOpt();
    ASSERT_EQ(VELKWinsDomainEnumOptSetUGType(o.get(), c.kind), 0);
    ASSERT_EQ(VELKWinsDomainEnumOptSetSortASC(o.get(), 1), 0);
    ASSERT_EQ(VELKWinsDomainEnumOptAddSortFields(o.get(), "Name"), 0);
    // The state fields come after the substring filter; a search must not
    // move them.
    ASSERT_EQ(VELKWinsDomainEnumOptSetSearchSubString(o.get(), "a"), 0);
    Result r = List(o.get());
    // The code returned counts the accounts left after the search, 3 for users rather than the 5
    // stored.
    EXPECT_EQ(r.rc, static_cast<int>(c.names.size()));
    EXPECT_EQ(r.rows.columns, c.columns);
    EXPECT_EQ(r.rows.names(), c.names);
  }
  // A separate group listing reads the two fields that only groups have. "admins" finds "Domain
  // Admins" despite the capital, leaving a single row to check.
  Opt g = NewOpt();
  ASSERT_EQ(VELKWinsDomainEnumOptSetUGType(g.get(), SZV_TYPE_GROUP), 0);
  ASSERT_EQ(VELKWinsDomainEnumOptSetSearchSubString(g.get(), "admins"), 0);
  Result r = List(g.get());
  ASSERT_EQ(r.rc, 1);
  EXPECT_EQ(r.rows.Column("ManagedBy"), Names{"CN=ana,OU=Sales,DC=corp,DC=example"});
  EXPECT_EQ(r.rows.Column("groupType"), Names{"-2147483646"});
}

// ---- search, sort, pages, OU ----------------------------------------------------------------

TEST_F(CoreEnum, SearchesTheNameOrTheFieldsGivenBySearchType) {
  // One search: the text, how it is compared, the fields looked in, and the names expected in
  // ascending order. An empty fields list adds none to the record, and the search then looks in
  // Name.
  struct Case {
    const char *text;
    int32_t type;
    Names fields;
    Names names;
  };
  const Case cases[] = {
      {"a", 0, {}, {"ana", "carla", "dan"}},   // contains, in Name
      {"A", 1, {}, {"ana"}},                   // starts with
      {"N", 2, {}, {"Ben", "dan", "o'brien"}},  // ends with
      {"BEN", 3, {}, {"Ben"}},                 // equals
      {"'b", 0, {}, {"o'brien"}},
      {"", 3, {}, {"ana", "Ben", "carla", "dan", "o'brien"}},  // no search at all
      {"silva", 0, {"FullName", "Email"}, {"ana"}},
      {"corp.example", 2, {"FullName", "Email"}, {"carla"}},
      {"2020", 0, {"Description"}, {"dan"}},
      {"ana", 0, {"Description"}, {}},         // the fields given replace Name
  };
  // With several search fields one match is enough: "silva" finds ana by FullName although her
  // Email is null. The quote in "'b" is plain text and finds o'brien.
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.text) + " type " + std::to_string(c.type));
    Opt o = NewOpt();
    ASSERT_EQ(VELKWinsDomainEnumOptSetSortASC(o.get(), 1), 0);
    ASSERT_EQ(VELKWinsDomainEnumOptAddSortFields(o.get(), "Name"), 0);
    ASSERT_EQ(VELKWinsDomainEnumOptSetSearchType(o.get(), c.type), 0);
    ASSERT_EQ(VELKWinsDomainEnumOptSetSearchSubString(o.get(), c.text), 0);
    for (const auto &f : c.fields)
      ASSERT_EQ(VELKWinsDomainEnumOptAddSearchFields(o.get(), f.c_str()), 0);
    Result r = List(o.get());
    EXPECT_EQ(r.rc, static_cast<int>(c.names.size()));
    EXPECT_EQ(r.rows.names(), c.names);
  }
}

// start is the number of rows passed over and limit the most delivered, with -1 for no limit. The
// return value is the total before paging, so start 5 delivers nothing and still returns 5. When
// counting is skipped it is the number of rows delivered: start 3 of five leaves dan and o'brien,
// hence 2.
TEST_F(CoreEnum, TwoPagesSortedByNameAndTheTotalWithEach) {
  struct Case {
    int32_t start, limit, asc, skip;
    Names names;
    int count;
  };
  const Case cases[] = {
      {0, 3, 1, 0, {"ana", "Ben", "carla"}, 5},
      {3, 3, 1, 0, {"dan", "o'brien"}, 5},
      {0, 2, 0, 0, {"o'brien", "dan"}, 5},
      {2, 2, 0, 0, {"carla", "Ben"}, 5},
      {3, 3, 1, 1, {"dan", "o'brien"}, 2},  // counting skipped: the rows delivered
      {5, 3, 1, 0, {}, 5},
      {1, -1, 1, 0, {"Ben", "carla", "dan", "o'brien"}, 5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + "+" + std::to_string(c.limit) + " asc " +
                 std::to_string(c.asc));
    Opt o = NewOpt();
    ASSERT_EQ(VELKWinsDomainEnumOptSetStart(o.get(), c.start), 0);
    ASSERT_EQ(VELKWinsDomainEnumOptSetLimit(o.get(), c.limit), 0);
    // With asc 0 the pages are cut from the reversed order o'brien, dan, carla, Ben, ana, so start
    // 2 and limit 2 give carla and Ben.
    ASSERT_EQ(VELKWinsDomainEnumOptSetSortASC(o.get(), c.asc), 0);
    ASSERT_EQ(VELKWinsDomainEnumOptSetSkipCountTotal(o.get(), c.skip), 0);
    ASSERT_EQ(VELKWinsDomainEnumOptAddSortFields(o.get(), "Name"), 0);
    Result r = List(o.get());
    EXPECT_EQ(r.rc, c.count);
    EXPECT_EQ(r.rows.names(), c.names);
  }
}

// The field added first decides and the next one only breaks ties. Department A holds Ben, dan and
// o'brien, B holds ana and carla, and each group is then in name order. Sorting by Name first
// would put ana at the front.
TEST_F(CoreEnum, SortsBySeveralFieldsInTheOrderAdded) {
  users_[0].department = "B";  // carla
  users_[1].department = "A";  // Ben
  users_[2].department = "B";  // ana
  users_[3].department = "A";  // dan
  users_[4].department = "A";  // o'brien
  // SetUp has already written the users without departments, so the changed accounts must be
  // written again before the listing.
  fulldb::Write({.kind = 0, .domain = "CORP"}, users_);
  Opt o = NewOpt();
  ASSERT_EQ(VELKWinsDomainEnumOptSetSortASC(o.get(), 1), 0);
  ASSERT_EQ(VELKWinsDomainEnumOptAddSortFields(o.get(), "Department"), 0);
  ASSERT_EQ(VELKWinsDomainEnumOptAddSortFields(o.get(), "Name"), 0);
  EXPECT_EQ(List(o.get()).rows.names(), (Names{"Ben", "dan", "o'brien", "ana", "carla"}));
}

// The unit is compared ignoring case, as the lower-case "ou=sales" shows. A unit without accounts
// is a successful listing that returns 0, not an error.
TEST_F(CoreEnum, OuFilterKeepsTheUnitsAccountsAndAnEmptyOuKeepsAll) {
  struct Case {
    const char *ou;
    Names names;
  };
  const Case cases[] = {
      {"OU=Finance,DC=corp,DC=example", {"Ben"}},
      {"ou=sales,dc=corp,dc=example", {"ana", "carla", "dan", "o'brien"}},
      {"OU=Nowhere,DC=corp,DC=example", {}},
      {"", {"ana", "Ben", "carla", "dan", "o'brien"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.ou);
    Opt o = NewOpt();
    ASSERT_EQ(VELKWinsDomainEnumOptSetSortASC(o.get(), 1), 0);
    ASSERT_EQ(VELKWinsDomainEnumOptAddSortFields(o.get(), "Name"), 0);
    ASSERT_EQ(VELKWinsDomainEnumOptSetOU(o.get(), c.ou), 0);
    Result r = List(o.get());
    EXPECT_EQ(r.rc, static_cast<int>(c.names.size()));
    EXPECT_EQ(r.rows.names(), c.names);
  }
}

// Any non-zero exclude value turns the list round, 5 as much as 1. Unknown and repeated names
// change nothing: "nobody", "ana", "ana" still gives one row. Had the quote in "x') OR ('1'='1"
// ended the literal, all five users would come back instead of none.
TEST_F(CoreEnum, MatchListIncludesOrExcludesTheNamesQuotesAndAllAsLiterals) {
  struct Case {
    Names match;
    int32_t exclude;
    Names names;
  };
  const Case cases[] = {
      {{"ana", "carla"}, 0, {"ana", "carla"}},
      {{"ana", "carla"}, 1, {"Ben", "dan", "o'brien"}},
      {{"o'brien"}, 0, {"o'brien"}},
      {{"o'brien"}, 5, {"ana", "Ben", "carla", "dan"}},
      {{"BEN"}, 0, {"Ben"}},                   // names compare ignoring case
      {{"x') OR ('1'='1"}, 0, {}},             // a quote can't end the literal
      {{"ana' OR Name <> '"}, 1, {"ana", "Ben", "carla", "dan", "o'brien"}},
      {{"nobody", "ana", "ana"}, 0, {"ana"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.match) + " exclude " + std::to_string(c.exclude));
    Opt o = NewOpt();
    ASSERT_EQ(VELKWinsDomainEnumOptSetSortASC(o.get(), 1), 0);
    ASSERT_EQ(VELKWinsDomainEnumOptAddSortFields(o.get(), "Name"), 0);
    ASSERT_EQ(VELKWinsDomainEnumOptSetMatchListExclude(o.get(), c.exclude), 0);
    for (const auto &m : c.match)
      ASSERT_EQ(VELKWinsDomainEnumOptAddMatchList(o.get(), m.c_str()), 0);
    Result r = List(o.get());
    EXPECT_EQ(r.rc, static_cast<int>(c.names.size()));
    EXPECT_EQ(r.rows.names(), c.names);
  }
}

// A list without entries differs from no list at all: a fresh record lists all 5 users, while an
// empty list in including mode lists 0. Excluding nobody gives 5 again.
TEST_F(CoreEnum, AnEmptyMatchListKeepsNoneOrWhenExcludingAll) {
  for (int32_t exclude : {0, 1}) {
    Opt o = NewOpt();
    ASSERT_EQ(VELKWinsDomainEnumOptAddMatchList(o.get(), "ana"), 0);
    // Adding a name and taking it out again leaves a list that exists but has no items, which is
    // the state under test.
    ASSERT_EQ(VLIBCSzListRemove(o->pMatchList, 0), 0);
    ASSERT_EQ(VELKWinsDomainEnumOptSetMatchListExclude(o.get(), exclude), 0);
    EXPECT_EQ(List(o.get()).rc, exclude ? 5 : 0) << exclude;
  }
}

// Ben's update_time lies before the database's last_update, so he drops out of both the rows and
// the total, 4 instead of 5. No sort field is given, so the rest come by ascending rid, from 1102
// to 1105.
TEST_F(CoreEnum, AccountsTheLastFetchDidNotSeeAreNotListed) {
  users_[1].update_time = 1600000000;  // Ben: gone from the directory
  fulldb::Write({.kind = 0, .domain = "CORP", .last_update = 1700000000}, users_);
  Opt o = NewOpt();
  ASSERT_EQ(VELKWinsDomainEnumOptSetSortASC(o.get(), 1), 0);
  Result r = List(o.get());
  EXPECT_EQ(r.rc, 4);
  EXPECT_EQ(r.rows.names(), (Names{"ana", "carla", "dan", "o'brien"}));
}

// Checks a page deep inside 20000 accounts against an order worked out independently in the test.
// The total must stay 20000 although only 100 rows are delivered.
TEST_F(CoreEnum, APageOfABigDomainAndItsTotal) {
  auto many = fulldb::Generate(0, 20000, 9);
  fulldb::Write({.kind = 0, .domain = "CORP"}, many);
  Names sorted;
  for (const auto &a : many) sorted.push_back(a.name);
  // sqlite3_stricmp ignores ASCII case. Plain string comparison would put all capitals before
  // small letters and so expect a different page.
  std::sort(sorted.begin(), sorted.end(), [](const std::string &a, const std::string &b) {
    int c = sqlite3_stricmp(a.c_str(), b.c_str());
    return c < 0;
  });
  Opt o = NewOpt();
  ASSERT_EQ(VELKWinsDomainEnumOptSetStart(o.get(), 15000), 0);
  ASSERT_EQ(VELKWinsDomainEnumOptSetLimit(o.get(), 100), 0);
  ASSERT_EQ(VELKWinsDomainEnumOptSetSortASC(o.get(), 1), 0);
  ASSERT_EQ(VELKWinsDomainEnumOptAddSortFields(o.get(), "Name"), 0);
  Result r = List(o.get());
  EXPECT_EQ(r.rc, 20000);
  EXPECT_EQ(r.rows.names(), Names(sorted.begin() + 15000, sorted.begin() + 15100));
}

// ---- which domain -------------------------------------------------------------------------

TEST_F(CoreEnum, ListsTheDomainNamedUpperCasedElseTheWorkgroup) {
  fulldb::Write({.kind = 0, .domain = "TRUST", .link = false}, {Acct(7, "tina")});
  fulldb::Write({.kind = 0, .domain = "MÜNCHEN", .link = false}, {Acct(8, "max")});
  // As long as the part of a domain name that is used. The 130 characters of long_name + "LLL" are
  // cut back to these 127 and so reach the same database.
  const std::string long_name(127, 'L');
  fulldb::Write({.kind = 0, .domain = long_name, .link = false}, {Acct(9, "lars")});
  // Each domain holds differently named users, so the names delivered tell which database was
  // read. Without a domain the workgroup CORP is listed, by descending rid.
  struct Case {
    std::optional<std::string> domain;
    Names names;
  };
  const Case cases[] = {
      {std::nullopt, {"o'brien", "dan", "carla", "ana", "Ben"}},
      {"trust", {"tina"}},
      {"TRUST", {"tina"}},
      {"münchen", {"max"}},
      {long_name + "LLL", {"lars"}},  // only 127 characters are taken
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.domain.value_or("(own)"));
    Opt o = NewOpt();
    if (c.domain) {
      ASSERT_EQ(VELKWinsDomainEnumOptSetDomain(o.get(), c.domain->c_str()), 0);
    }
    Result r = List(o.get());
    EXPECT_EQ(r.rc, static_cast<int>(c.names.size()));
    EXPECT_EQ(r.rows.names(), c.names);
  }
}

// The record refers to the caller's buffer instead of copying it: the text changed after the
// setter ran decides which domain is listed. The caller must therefore keep the buffer alive and
// unchanged until the listing is over.
TEST_F(CoreEnum, UsesTheCallersDomainTextAsItIsWhenTheListingRuns) {
  fulldb::Write({.kind = 0, .domain = "TRUST", .link = false}, {Acct(7, "tina")});
  char domain[16] = "CORP";
  Opt o = NewOpt();
  ASSERT_EQ(VELKWinsDomainEnumOptSetDomain(o.get(), domain), 0);
  std::strcpy(domain, "trust");
  EXPECT_EQ(List(o.get()).rows.names(), Names{"tina"});
}

TEST_F(CoreEnum, RefusesDomainNamesThatAreNoFileName) {
  // What a name with "/" would reach if it were used as it is.
  sandbox::MakeDirs(std::string(kPrivate) + ".db.domain_user_full.D");
  sandbox::MakeDirs("/tmp/elsewhere");
  // An account that a listing could deliver only by leaving the private directory.
  fulldb::Write({.kind = 0, .domain = "X", .link = false, .dir = "/tmp/elsewhere"},
                {Acct(1, "outside")});
  // Put behind ".db.domain_user_full." as it stands, the first name climbs five levels from the D
  // directory, through private, etc, velk and usr to the root, and then goes down to
  // /tmp/elsewhere.
  const char *bad[] = {"D/../../../../../tmp/elsewhere/.db.domain_user_full.X", "A/B", ".",
                       "..", "/"};
  for (const char *d : bad) {
    SCOPED_TRACE(d);
    Opt o = NewOpt();
    ASSERT_EQ(VELKWinsDomainEnumOptSetDomain(o.get(), d), 0);
    // Cleared for each name, so that the message logged for the one before can't satisfy the
    // check.
    sandbox::ClearSyslog();
    Result r = List(o.get());
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(VLIBCErrGet(), 0x0D00);
    EXPECT_STREQ(VLIBCErrorGetFile(), "domain_core_enum");
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, "Bad domain name"));
    EXPECT_TRUE(r.rows.rows.empty());
  }
  // The workgroup is a domain name too.
  sandbox::WriteFile("/etc/samba/smb.conf", "[global]\n\tworkgroup = ..\n");
  // This record names no domain, so the refusal here comes from the workgroup ".." alone.
  Opt o = NewOpt();
  EXPECT_EQ(List(o.get()).rc, -1);
  EXPECT_EQ(VLIBCErrGet(), 0x0D00);
}

// Two ways to end up without a usable name. The byte 0xff never occurs in UTF-8, so the first name
// can't be upper-cased; in the second part smb.conf has no workgroup to fall back on. Both must
// return -1 before any row is delivered.
TEST_F(CoreEnum, FailsWithoutAWorkgroupOrWithADomainThatCantBeUpperCased) {
  Opt bad_utf8 = NewOpt();
  ASSERT_EQ(VELKWinsDomainEnumOptSetDomain(bad_utf8.get(), "CO\xff" "RP"), 0);
  Result r = List(bad_utf8.get());
  EXPECT_EQ(r.rc, -1);
  EXPECT_TRUE(r.rows.rows.empty());

  sandbox::WriteFile("/etc/samba/smb.conf", "[global]\n\tsecurity = ads\n");
  Opt own = NewOpt();
  EXPECT_EQ(List(own.get()).rc, -1);
}

// The link for users exists thanks to CORP, so the check for full data passes and the failure
// comes from the missing database of NOSUCH itself: 0x0900, not the 0x0700 of a missing link.
TEST_F(CoreEnum, AListedDomainWithoutItsOwnFullDatabaseFails) {
  Opt o = NewOpt();
  ASSERT_EQ(VELKWinsDomainEnumOptSetDomain(o.get(), "NOSUCH"), 0);
  Result r = List(o.get());
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(VLIBCErrGet(), 0x0900);
}

// ---- failures -----------------------------------------------------------------------------

TEST_F(CoreEnum, ABadRecordFailsItsCheckInOrder) {
  // spoil writes the fields directly, so the listing's own checks are tested and not the setters.
  // condition is the text of the check expected to fail first.
  struct Case {
    const char *what;
    void (*spoil)(VELKWinsDomainEnumOpt *);
    const char *condition;
  };
  const Case cases[] = {
      {"UGType 2", [](VELKWinsDomainEnumOpt *o) { o->UGType = 2; },
       "(0x00 == pOpt->UGType || (0x01 == pOpt->UGType))"},
      {"UGType -1", [](VELKWinsDomainEnumOpt *o) { o->UGType = 0xFFFFFFFFu; },
       "(0x00 == pOpt->UGType || (0x01 == pOpt->UGType))"},
      {"start -1", [](VELKWinsDomainEnumOpt *o) { o->start = -1; }, "0 <= pOpt->start"},
      {"limit -2", [](VELKWinsDomainEnumOpt *o) { o->limit = -2; }, "-1 <= pOpt->limit"},
      {"start and limit", [](VELKWinsDomainEnumOpt *o) { o->start = -1, o->limit = -9; },
       "0 <= pOpt->start"},
      {"all three", [](VELKWinsDomainEnumOpt *o) { o->UGType = 7, o->start = -1; },
       "(0x00 == pOpt->UGType || (0x01 == pOpt->UGType))"},
  };
  // The records with several bad fields fix the order of the checks: UGType, then start, then
  // limit. With start -1 and limit -9 the log must name start.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Opt o = NewOpt();
    c.spoil(o.get());
    sandbox::ClearSyslog();
    Result r = List(o.get());
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(VLIBCErrGet(), 0x0D00);
    // The line number is taken from the error state, so the log and the error must report the same
    // place. The message is compared as logged, spelling included, so rewording a check in the
    // listing code breaks this test.
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, "domain_core_enum:" +
                                             std::to_string(VLIBCErrorGetLine()) +
                                             " Invaild Argument (" + c.condition + ")=[0]"));
    EXPECT_TRUE(r.rows.rows.empty());
  }
  sandbox::ClearSyslog();
  // No record at all fails the same way. The logged condition shows NULL in its expanded form.
  EXPECT_EQ(List(nullptr).rc, -1);
  EXPECT_EQ(VLIBCErrGet(), 0x0D00);
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "Invaild Argument (((void *)0) != pOpt)=[0]"));
}

// Search types run from 0 to 3, so 4 and -1 lie just outside on either side.
TEST_F(CoreEnum, OutOfRangeValuesTheAccountDatabaseRefusesFailTheListing) {
  struct Case {
    const char *what;
    void (*spoil)(VELKWinsDomainEnumOpt *);
  };
  const Case cases[] = {
      {"search type 4", [](VELKWinsDomainEnumOpt *o) { o->searchType = 4; }},
      {"search type -1", [](VELKWinsDomainEnumOpt *o) { o->searchType = -1; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Opt o = NewOpt();
    // Without this text the search type would not be looked at and the listing would succeed.
    ASSERT_EQ(VELKWinsDomainEnumOptSetSearchSubString(o.get(), "a"), 0);
    c.spoil(o.get());
    Result r = List(o.get());
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(VLIBCErrGet(), 0x0D00);
    EXPECT_TRUE(r.rows.rows.empty());
  }
  // Without a substring the search type is not looked at.
  Opt o = NewOpt();
  // The same kind of bad value as above, but with no text to search for, so all 5 users are
  // listed.
  o->searchType = 99;
  EXPECT_EQ(List(o.get()).rc, 5);

  // Fields the database has not.
  const char *fields[] = {"Nmae", "Name; DROP TABLE accounts", "Name\" --"};
  // Field names become part of the SQL text and can't be bound like values, so an unknown one has
  // to be refused. Each is tried both as a sort field and as a search field.
  for (const char *f : fields) {
    SCOPED_TRACE(f);
    Opt sort = NewOpt();
    ASSERT_EQ(VELKWinsDomainEnumOptAddSortFields(sort.get(), f), 0);
    EXPECT_EQ(List(sort.get()).rc, -1);
    EXPECT_EQ(VLIBCErrGet(), 0x0D00);
    Opt search = NewOpt();
    ASSERT_EQ(VELKWinsDomainEnumOptSetSearchSubString(search.get(), "a"), 0);
    ASSERT_EQ(VELKWinsDomainEnumOptAddSearchFields(search.get(), f), 0);
    EXPECT_EQ(List(search.get()).rc, -1);
  }
  // The temporary record lives until the end of the whole statement, so the bare pointer stays
  // valid while List runs.
  EXPECT_EQ(List(NewOpt().get()).rc, 5);  // nothing was dropped
}

// A missing link gives 0x0700, or 0xE500 if a building marker is there. The marker of either kind
// will do: users without a link count as building even when only the group marker exists.
TEST_F(CoreEnum, WithoutTheKindsFullDatabaseItFailsAsBuildingOrNotAvailable) {
  struct Case {
    uint32_t kind;
    const char *remove;    // the link removed
    const char *building;  // a building marker, or null
    int code;
  };
  const Case cases[] = {
      {0, ".db.domain_user_full", nullptr, 0x0700},
      {0, ".db.domain_user_full", ".db.domain_user.building", 0xE500},
      {0, ".db.domain_user_full", ".db.domain_group.building", 0xE500},
      {1, ".db.domain_group_full", nullptr, 0x0700},
      {1, ".db.domain_group_full", ".db.domain_user.building", 0xE500},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.remove) + " " + (c.building ? c.building : ""));
    // Brings back the link that the previous round removed; otherwise the other kind could be
    // missing too.
    SetUp();
    // A marker left from the round before would turn an expected 0x0700 into 0xE500, as in the
    // fourth case, which follows one with the group marker.
    sandbox::Remove(std::string(kPrivate) + ".db.domain_user.building");
    sandbox::Remove(std::string(kPrivate) + ".db.domain_group.building");
    sandbox::Remove(std::string(kPrivate) + c.remove);
    if (c.building) sandbox::WriteFile(std::string(kPrivate) + c.building, "");
    Opt o = NewOpt();
    ASSERT_EQ(VELKWinsDomainEnumOptSetUGType(o.get(), c.kind), 0);
    Result r = List(o.get());
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(VLIBCErrGet(), c.code);
    EXPECT_STREQ(VLIBCErrorGetFile(), "domain_core_enum");
    // The other kind is still there to list.
    Opt other = NewOpt();
    // 1 - kind swaps 0 and 1. In the rounds with a marker this also shows that building doesn't
    // stop a kind whose link is present.
    ASSERT_EQ(VELKWinsDomainEnumOptSetUGType(other.get(), 1 - c.kind), 0);
    EXPECT_GT(List(other.get()).rc, 0);
  }
}

// Removes only the file the link leads to. The code 0x0900 shows that the listing got past the
// link check, which would have given 0x0700, and failed on the database.
TEST_F(CoreEnum, ADanglingLinkStillCountsAsFullDataPresent) {
  // The link tells that full data exist; the database itself is read by name.
  sandbox::Remove(fulldb::Path(0, "CORP"));
  Opt o = NewOpt();
  EXPECT_EQ(List(o.get()).rc, -1);
  EXPECT_EQ(VLIBCErrGet(), 0x0900);
}

// The same record works once the setting is "yes", so the setting is looked up for each listing
// and the refusal leaves no trace in the record.
TEST_F(CoreEnum, ModelsWithoutTrustedDomainSupportCantList) {
  sandbox::WriteFile("/usr/velk/etc/support.conf", "supporttrustdomain=\"no\"\n");
  Opt o = NewOpt();
  Result r = List(o.get());
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(VLIBCErrGet(), 0xD900);
  EXPECT_TRUE(r.rows.rows.empty());
  sandbox::WriteFile("/usr/velk/etc/support.conf", "supporttrustdomain=\"yes\"\n");
  EXPECT_EQ(List(o.get()).rc, 5);
}

TEST_F(CoreEnum, ACallbackThatStopsFailsTheListingAfterItsRows) {
  Opt o = NewOpt();
  Result r;
  r.rows.stop_after = 2;
  // Called directly because List starts with a fresh Rows, whose stop_after is -1. The third of
  // the five rows is refused and the result is -1, although two rows were already delivered, so a
  // caller must not take delivered rows as a sign of success.
  EXPECT_EQ(VELKWinsDomainCoreFullDbEnum(o.get(), Collect, &r.rows), -1);
  EXPECT_EQ(r.rows.rows.size(), 2u);
}

TEST_F(CoreEnum, TheRecordIsOnlyRead) {
  Opt o = NewOpt();
  ASSERT_EQ(VELKWinsDomainEnumOptSetSearchSubString(o.get(), "a"), 0);
  ASSERT_EQ(VELKWinsDomainEnumOptAddMatchList(o.get(), "ana"), 0);
  ASSERT_EQ(VELKWinsDomainEnumOptAddSortFields(o.get(), "Name"), 0);
  // A plain copy of the bytes, pointers included, which frees nothing when it goes out of scope; o
  // remains the only owner of the lists.
  VELKWinsDomainEnumOpt before = *o;
  // The filters work together: "a" alone would keep ana, carla and dan, and the match list narrows
  // that to ana.
  EXPECT_EQ(List(o.get()).rc, 1);
  EXPECT_EQ(std::memcmp(o.get(), &before, sizeof before), 0);
  // The byte comparison sees only the list pointers, not what they lead to, so the item counts are
  // checked separately.
  EXPECT_EQ(o->pMatchList->nItem, 1);
  EXPECT_EQ(o->pSortFields->nItem, 1);
}

}  // namespace
