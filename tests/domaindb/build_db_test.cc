// The domain database builder: raw lists in, one SQLite table per domain
// out, the SMB service's domain plug-in told along the way. Also the
// test-side generator of full databases that other tests stand on.
#include <dirent.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "domaindb/fulldb_gen.h"
#include "sandbox/sandbox.h"
#include "velkwins.h"
#include "vlibc.h"

namespace {

constexpr char kPrivate[] = "/usr/velk/etc/private";
constexpr char kUserDb[] = "/usr/velk/etc/private/.db.domain_user";
constexpr char kGroupDb[] = "/usr/velk/etc/private/.db.domain_group";
// The raw-list constants end in a dot because a domain's name in upper case follows: CORP's users
// are in domain_user.CORP. The databases have no such suffix, since one file per kind holds a
// table for each domain.
constexpr char kUserRaw[] = "/usr/velk/etc/private/domain_user.";
constexpr char kGroupRaw[] = "/usr/velk/etc/private/domain_group.";
constexpr char kDomainList[] = "/usr/velk/etc/private/domain_list";
constexpr char kSmbLib[] = "/var/packages/SMBService/target/usr/lib/libvelksmb.so";
constexpr char kPluginLog[] = "/run/velksmb/plugin.log";
// Marks a failure case whose error code is left unchecked. It works as a mark because no case
// expects -1 as a real code.
constexpr int kAnyCode = -1;

// ---- fixture helpers ------------------------------------------------------------

void Workgroup(const std::string &wg) {
  sandbox::WriteFile("/etc/samba/smb.conf", "[global]\n\tworkgroup = " + wg + "\n");
}

// Trusted domains served, with these names in domain_list; none: not served.
void TrustedDomains(const std::vector<std::string> &names) {
  if (names.empty()) {
    sandbox::WriteFile("/etc/samba/smbinfo.conf", "[global]\n");
    // The list goes too, so one written by an earlier step can't linger once trusts are switched
    // off.
    sandbox::Remove(kDomainList);
    return;
  }
  sandbox::WriteFile("/etc/samba/smbinfo.conf", "[global]\n\tenable trusted domains = yes\n");
  std::string list;
  for (const auto &n : names) list += n + "\n";
  sandbox::WriteFile(kDomainList, list);
}

// Installed as a package would be: a new file renamed into place. Writing
// over a library that is still mapped (dlclose need not unmap it) would
// change the code under the process's feet.
void InstallSmbLibrary(const char *built = VELK_SMB_LIBRARY) {
  const std::string tmp = std::string(kSmbLib) + ".new";
  sandbox::WriteFile(tmp, sandbox::ReadFile(built), 0755);
  // The new file sits in the same directory, so the rename swaps it in as one step. A failed
  // ASSERT returns from this helper and not from the test that called it.
  ASSERT_EQ(rename(tmp.c_str(), kSmbLib), 0);
}

void UserRaw(const std::string &domain, const std::string &content) {
  sandbox::WriteFile(kUserRaw + domain, content);
}

// Workgroup CORP, no trusts, the SMB service installed, an empty plug-in log.
void Appliance() {
  // Raw lists and databases are left alone here. The rebuild and failure loops call this again in
  // each turn and count on the database of the build before still being there.
  Workgroup("CORP");
  TrustedDomains({});
  InstallSmbLibrary();
  sandbox::Remove(kPluginLog);
}

// Reads the log afresh on each call. A test that builds twice removes the log in between, so that
// what it reads belongs to the second build.
std::vector<std::string> PluginLog() {
  std::vector<std::string> lines;
  std::istringstream in(sandbox::ReadFile(kPluginLog));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The needle has to lie within one line. A trailing space, as in "check domain=CORP ", keeps a
// longer domain name that starts the same way from matching.
bool PluginLogHas(const std::string &needle) {
  for (const auto &l : PluginLog())
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

// Files of a build left in the private directory: "<db>.<pid>.velktmp", journals.
std::vector<std::string> Leftovers() {
  std::vector<std::string> found;
  DIR *dir = opendir(kPrivate);
  if (dir == nullptr) return found;
  while (dirent *e = readdir(dir)) {
    std::string name = e->d_name;
    // rfind with position 0 is a starts-with test. The dot that ends each prefix matters:
    // .db.domain_user.4242.velktmp is counted, while the finished .db.domain_user and a full
    // database such as .db.domain_user_full.CORP are not.
    if (name.rfind(".db.domain_user.", 0) == 0 || name.rfind(".db.domain_group.", 0) == 0 ||
        name.find("-journal") != std::string::npos)
      found.push_back(name);
  }
  closedir(dir);
  return found;
}

struct Row {
  int64_t rid;
  std::string name, upper, dn;
  // Compares rid, name, upper and dn, which lets a test compare whole tables as vectors, order
  // included.
  bool operator==(const Row &) const = default;
};

// GoogleTest finds this operator by the type of its argument and prints mismatched rows with it;
// without it a failure would show raw bytes.
std::ostream &operator<<(std::ostream &o, const Row &r) {
  return o << "{" << r.rid << ", \"" << r.name << "\", \"" << r.upper << "\", \"" << r.dn << "\"}";
}

// A read-only connection to a finished database. Both query methods finalize their statement
// before returning, which the destructor needs: sqlite3_close refuses to close a connection that
// still has open statements.
class Sql {
 public:
  explicit Sql(const char *path) {
    // Read-only also means that a missing file is an error and is not created as an empty
    // database, which would hide a build that wrote nothing. EXPECT is used because ASSERT can't
    // return from a constructor.
    EXPECT_EQ(sqlite3_open_v2(path, &db_, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK) << path;
  }
  ~Sql() { sqlite3_close(db_); }
  // The first column of every row, as text ("NULL" for NULL); a failed
  // statement gives {"error: ..."}.
  std::vector<std::string> Column(const std::string &sql, const std::string &bind = "") {
    std::vector<std::string> out;
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
      return {std::string("error: ") + sqlite3_errmsg(db_)};
    // An empty bind means that the statement has no parameter. The value is bound as text, yet
    // "rid = ?" still works: SQLite converts it to a number when it compares it with an INTEGER
    // column.
    if (!bind.empty()) sqlite3_bind_text(st, 1, bind.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char *t = sqlite3_column_text(st, 0);
      // The pointer from sqlite3_column_text is good only until the next step or finalize, so the
      // text is copied at once.
      out.push_back(t ? reinterpret_cast<const char *>(t) : "NULL");
    }
    sqlite3_finalize(st);
    return out;
  }
  std::vector<Row> Rows(const std::string &table) {
    std::vector<Row> out;
    // %w doubles each double quote in the table name, so a name that contains quotes stays one
    // quoted identifier. The string is SQLite's memory and goes back through sqlite3_free.
    char *sql = sqlite3_mprintf(
        "SELECT rid, Name, NameUpper, distinguishedName FROM \"%w\" ORDER BY rid", table.c_str());
    sqlite3_stmt *st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    sqlite3_free(sql);
    auto text = [&](int i) {
      const unsigned char *t = sqlite3_column_text(st, i);
      // NULL becomes the word NULL and an empty string stays empty, so an account without a name
      // can be told from one whose name was never stored.
      return std::string(t ? reinterpret_cast<const char *>(t) : "NULL");
    };
    // After a failed prepare st is null. The loop is then skipped, finalize does nothing, and the
    // caller gets no rows along with the failure recorded above.
    while (st != nullptr && sqlite3_step(st) == SQLITE_ROW)
      out.push_back({sqlite3_column_int64(st, 0), text(1), text(2), text(3)});
    sqlite3_finalize(st);
    return out;
  }
  std::vector<std::string> Tables() {
    return Column("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
  }

 private:
  sqlite3 *db_ = nullptr;
};

int Build(int type) {
  // Clears the recorded error and the captured syslog first, so that what VLIBCErrGet and Logged
  // show afterwards comes from this build. A failure case that expects code 0 therefore says that
  // the build failed without recording a code.
  VLIBCErrSetEx(0, "test", 0);
  sandbox::ClearSyslog();
  return VELKWinsBuildDomainDB(type);
}

// ---- loading ------------------------------------------------------------------------

TEST(BuildDomainDb, LoadsThreeFieldLinesAndSkipsTheOthers) {
  Appliance();
  // A line is a row when it has exactly two tabs, which five of these ten lines have. An empty
  // last field still counts as a field, so 1202 and 1203, with three tabs each, are dropped. An
  // empty name is no reason to drop a line, so 1300 stays.
  UserRaw("CORP",
          "Ana\t1105\tCN=Ana Silva,OU=Sales,DC=corp,DC=example\n"
          "\n"
          "two fields\t1200\n"
          "four\t1201\tCN=four,DC=corp\textra\n"
          "trailing tab\t1202\tCN=t,DC=corp\t\n"
          "\t1203\t\t\n"
          "O'Brien \"Bob\"\t1103\tCN=O'Brien\\, Bob,DC=corp\n"
          "\t1300\tCN=nameless,DC=corp\n"
          "jürgen\t1104\tCN=Jürgen Müller,DC=corp\n"
          "zoë\t1102\tCN=Zoë,DC=corp");  // the last line has no line feed
  ASSERT_EQ(Build(SZV_TYPE_USER), 0);

  Sql db(kUserDb);
  EXPECT_EQ(db.Tables(), std::vector<std::string>{"CORP"});
  // In RID order, as Rows() reads them, not in the order of the list. ZOË and JÜRGEN show that
  // upper-casing goes beyond ASCII, and the escaped comma in O'Brien's name is stored as it came.
  const std::vector<Row> want = {
      {1102, "zoë", "ZOË", "CN=Zoë,DC=corp"},
      {1103, "O'Brien \"Bob\"", "O'BRIEN \"BOB\"", "CN=O'Brien\\, Bob,DC=corp"},
      {1104, "jürgen", "JÜRGEN", "CN=Jürgen Müller,DC=corp"},
      {1105, "Ana", "ANA", "CN=Ana Silva,OU=Sales,DC=corp,DC=example"},
      {1300, "", "", "CN=nameless,DC=corp"},
  };
  EXPECT_EQ(db.Rows("CORP"), want);
  // Name is compared without regard to (ASCII) case, NameUpper is indexed.
  EXPECT_EQ(db.Column("SELECT rid FROM CORP WHERE Name = ?", "aNA"),
            std::vector<std::string>{"1105"});
  // The rid column needs no index of its own: an INTEGER PRIMARY KEY is SQLite's row id. So one
  // index is all there should be.
  EXPECT_EQ(db.Column("SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='CORP'"),
            std::vector<std::string>{"CORP_Index"});
  EXPECT_EQ(db.Column("SELECT name FROM pragma_index_info('CORP_Index') ORDER BY seqno"),
            (std::vector<std::string>{"NameUpper", "distinguishedName"}));

  // Neighbouring literals without a comma join, so this is five calls. There is no earlier
  // database, so all five RIDs count as new. The order is part of the test: the check comes before
  // the change notice, and the plug-in is freed last.
  const std::vector<std::string> calls = {
      "alloc",
      "sethash rids=5",
      "check domain=CORP db=/usr/velk/etc/private/.db.domain_user rids=5 new=5 removed=0 "
      "renamed=0",
      "memberchange kind=0 rows=5",
      "free",
  };
  EXPECT_EQ(PluginLog(), calls);
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  // Syslog priorities grow as severity falls, so greater than LOG_ERR means a warning or something
  // milder.
  for (const auto &l : sandbox::Syslog()) EXPECT_GT(l.priority, LOG_ERR) << l.text;
}

TEST(BuildDomainDb, RebuildTellsThePluginWhatChangedAndKeepsTheFileMode) {
  Appliance();
  sandbox::WriteFile(kGroupRaw + std::string("CORP"),
                     "Sales\t1000\tCN=Sales,DC=corp\n"
                     "Legal\t1001\tCN=Legal,DC=corp\n"
                     "Staff\t1002\tCN=Staff,DC=corp\n");
  ASSERT_EQ(Build(SZV_TYPE_GROUP), 0);
  // The build moves a new file over the old one, so the mode survives only if it is carried
  // across. The check at the end of the test looks for this 0640.
  ASSERT_EQ(chmod(kGroupDb, 0640), 0);
  sandbox::Remove(kPluginLog);

  // Sales renamed, Legal gone, Board and Audit new.
  sandbox::WriteFile(kGroupRaw + std::string("CORP"),
                     "Staff\t1002\tCN=Staff,DC=corp\n"
                     "Board\t1003\tCN=Board,DC=corp\n"
                     "Audit\t1004\tCN=Audit,DC=corp\n"
                     "Sales Team\t1000\tCN=Sales Team,DC=corp\n");
  // Before: 1000, 1001 and 1002. After: 1000, 1002, 1003 and 1004. That makes two new RIDs, one
  // removed (1001) and one renamed (1000), while 1002 counts as unchanged although its line moved.
  ASSERT_EQ(Build(SZV_TYPE_GROUP), 0);

  // The check saw the previous database; the change notice the new one.
  const std::vector<std::string> calls = {
      "alloc",
      "sethash rids=4",
      "check domain=CORP db=/usr/velk/etc/private/.db.domain_group rids=4 new=2 removed=1 "
      "renamed=1",
      "memberchange kind=1 rows=4",
      "free",
  };
  EXPECT_EQ(PluginLog(), calls);
  Sql db(kGroupDb);
  const std::vector<Row> want = {
      {1000, "Sales Team", "SALES TEAM", "CN=Sales Team,DC=corp"},
      {1002, "Staff", "STAFF", "CN=Staff,DC=corp"},
      {1003, "Board", "BOARD", "CN=Board,DC=corp"},
      {1004, "Audit", "AUDIT", "CN=Audit,DC=corp"},
  };
  EXPECT_EQ(db.Rows("CORP"), want);
  struct stat st;
  ASSERT_EQ(stat(kGroupDb, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // A group build must not create the user database.
  EXPECT_FALSE(sandbox::Exists(kUserDb));
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

TEST(BuildDomainDb, EmptyRawListGivesAnEmptyTableWithItsIndex) {
  Appliance();
  // An empty list is a valid domain without accounts. A missing list is an error, which the
  // failure cases below cover.
  UserRaw("CORP", "");
  ASSERT_EQ(Build(SZV_TYPE_USER), 0);
  Sql db(kUserDb);
  EXPECT_EQ(db.Rows("CORP"), std::vector<Row>{});
  EXPECT_EQ(db.Column("SELECT name FROM sqlite_master WHERE type='index'"),
            std::vector<std::string>{"CORP_Index"});
  EXPECT_TRUE(PluginLogHas("rids=0 new=0 removed=0 renamed=0"));
}

TEST(BuildDomainDb, LoadsAShuffledListOfManyAccountsWhole) {
  Appliance();
  const auto accounts = fulldb::Generate(SZV_TYPE_USER, 20000, 11);
  UserRaw("CORP", fulldb::RawList(accounts));
  ASSERT_EQ(Build(SZV_TYPE_USER), 0);
  Sql db(kUserDb);
  EXPECT_EQ(db.Column("SELECT count(*) FROM CORP"), std::vector<std::string>{"20000"});
  // Generated RIDs run from 1000 without a gap, so 20,000 accounts end at 1000 + 20000 - 1 =
  // 20999.
  EXPECT_EQ(db.Column("SELECT max(rid) FROM CORP"), std::vector<std::string>{"20999"});
  const auto &a = accounts[12345];
  EXPECT_EQ(db.Column("SELECT distinguishedName FROM CORP WHERE rid = ?", std::to_string(a.rid)),
            std::vector<std::string>{a.dn});
  EXPECT_TRUE(PluginLogHas("sethash rids=20000"));
}

// The list is read in large pieces: a line longer than a piece, kept or
// skipped, and the lines after it come through whole.
TEST(BuildDomainDb, LoadsLinesLongerThanTheReadBuffer) {
  Appliance();
  // This makes a name of a little over 3 MiB, and the skipped line below has a field of 5 MiB.
  // Both must stay longer than one piece of the builder's reading, or the test no longer reaches
  // the case it is for.
  const std::string long_dn = "CN=long," + std::string(3 << 20, 'x');
  UserRaw("CORP", "first\t1101\tCN=first,DC=corp\n"
                  "skipped\t1200\tCN=s\t" + std::string(5 << 20, 'y') + "\n"
                  "long\t1102\t" + long_dn + "\n"
                  "last\t1103\tCN=last,DC=corp");
  ASSERT_EQ(Build(SZV_TYPE_USER), 0);
  Sql db(kUserDb);
  const std::vector<Row> want = {
      {1101, "first", "FIRST", "CN=first,DC=corp"},
      {1102, "long", "LONG", long_dn},
      {1103, "last", "LAST", "CN=last,DC=corp"},
  };
  EXPECT_EQ(db.Rows("CORP"), want);
  EXPECT_TRUE(PluginLogHas("sethash rids=3"));
}

// The database's form does not hang on how many rows a domain has: the
// schema texts, the page size and every row are the same at row counts on
// either side of however the rows are grouped when written.
TEST(BuildDomainDb, SchemaAndRowsDoNotDependOnTheNumberOfRows) {
  // SQLite keeps the text of the CREATE statements, so a change of spacing or quoting in the
  // builder fails here too. The table comes first because the query sorts by type in descending
  // order.
  const std::vector<std::string> schema = {
      "table|CORP|CORP|CREATE TABLE 'CORP'(rid INTEGER PRIMARY KEY,Name VARCHAR(128) COLLATE "
      "NOCASE,NameUpper VARCHAR(128),distinguishedName VARCHAR(256))",
      "index|CORP_Index|CORP|CREATE INDEX 'CORP_Index' on 'CORP'('NameUpper', "
      "'distinguishedName')",
  };
  // The extra row written below adds one to each count, so the tables hold 1, 2, 50, 51, 52, 101,
  // 150 and 1,235 rows.
  for (size_t n : {0, 1, 49, 50, 51, 100, 149, 1234}) {
    SCOPED_TRACE(n);
    Appliance();
    const auto accounts = fulldb::Generate(SZV_TYPE_USER, n, 5);
    // And a RID that only SQLite reads as an integer, written apart.
    UserRaw("CORP", fulldb::RawList(accounts) + "odd\t 77\tCN=odd,DC=corp\n");
    ASSERT_EQ(Build(SZV_TYPE_USER), 0);

    Sql db(kUserDb);
    EXPECT_EQ(db.Column("SELECT type || '|' || name || '|' || tbl_name || '|' || sql"
                        " FROM sqlite_master ORDER BY type DESC"),
              schema);
    EXPECT_EQ(db.Column("PRAGMA page_size"), std::vector<std::string>{"16384"});
    EXPECT_EQ(db.Column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    // RID 77 can't collide with a generated account, since those start at 1000.
    std::vector<Row> want = {{77, "odd", "ODD", "CN=odd,DC=corp"}};
    for (const auto &a : accounts) {
      char upper[384];
      // The expected upper-case name comes from the platform's own function, so this compares the
      // stored column with its rules and not with a second set written here.
      ASSERT_GE(VLIBCUnicodeUTF8StrUpper(a.name.c_str(), upper, sizeof upper), 0);
      want.push_back({a.rid, a.name, upper, a.dn});
    }
    // The generated accounts are shuffled and Rows() reads by RID, so the expected rows need
    // sorting before they can be compared.
    std::sort(want.begin(), want.end(), [](const Row &a, const Row &b) { return a.rid < b.rid; });
    EXPECT_EQ(db.Rows("CORP"), want);
  }
}

// The SMB service's plug-in counts what changed against the previous
// database however much that is and wherever in the RIDs it lies.
TEST(BuildDomainDb, RebuildCountsLargeChangesAgainstThePreviousDatabase) {
  using Accounts = std::vector<fulldb::Account>;
  // Two long names too: past 16 bytes they are compared in another way.
  const Accounts before = [] {
    Accounts a = fulldb::Generate(SZV_TYPE_USER, 3000, 21);
    a[10].name = "a.rather.long.account.name";
    a[11].name = "another.rather.long.name.ä";
    return a;
  }();
  struct Case {
    const char *what;
    std::function<Accounts()> after;
    const char *counts;
  } cases[] = {
      {"1,000 removed, 1 added, 1 renamed",
       [&] {
         // Dropping 1,000 of the 3,000 accounts and adding one leaves 2,001. The dropped ones are
         // the first in a shuffled list, so their RIDs lie scattered over the whole range. The new
         // RID, 99000, is outside the generated 1000 to 3999.
         Accounts a(before.begin() + 1000, before.end());  // the list is in no RID order
         a[700].name += ".renamed";
         a.push_back({.rid = 99000, .name = "new.one", .dn = "CN=New One,DC=corp"});
         return a;
       },
       "rids=2001 new=1 removed=1000 renamed=1"},
      {"the same accounts in another order",
       [&] { return Accounts(before.rbegin(), before.rend()); },
       "rids=3000 new=0 removed=0 renamed=0"},
      {"a name in other letter case only",
       [&] {
         Accounts a = before;
         // Both names differ from the generated ones, hence two renames. They differ from each
         // other only in case and still load together, because Name has no unique constraint.
         a[0].name = "ANOTHER.CASE";
         a[1].name = "another.case";
         return a;
       },
       "rids=3000 new=0 removed=0 renamed=2"},
      {"a long name changed past its 16th byte",
       [&] {
         Accounts a = before;
         // The length stays 26 and the first difference is at the 23rd character, so a comparison
         // that stopped after 16 bytes would report no rename.
         a[10].name = "a.rather.long.account.game";
         return a;
       },
       "rids=3000 new=0 removed=0 renamed=1"},
      {"every account replaced",
       [&] {
         Accounts a = before;
         // The old RIDs 1000 to 3999 become 101000 to 103999, with no overlap. The names are
         // unchanged, yet nothing counts as renamed: an account is known by its RID.
         for (auto &x : a) x.rid += 100000;
         return a;
       },
       "rids=3000 new=3000 removed=3000 renamed=0"},
      {"none left", [] { return Accounts(); }, "rids=0 new=0 removed=3000 renamed=0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Appliance();
    // Each turn first builds the starting list, so that the second build compares with it and not
    // with what the turn before left. Removing the log in between keeps the first build's counts
    // out of the result.
    UserRaw("CORP", fulldb::RawList(before));
    ASSERT_EQ(Build(SZV_TYPE_USER), 0);
    sandbox::Remove(kPluginLog);
    UserRaw("CORP", fulldb::RawList(c.after()));
    ASSERT_EQ(Build(SZV_TYPE_USER), 0);
    EXPECT_TRUE(PluginLogHas(std::string("check domain=CORP db=/usr/velk/etc/private/"
                                         ".db.domain_user ") + c.counts))
        << sandbox::ReadFile(kPluginLog);
  }
}

// A previous table the builder did not make (RIDs as text, out of integer
// order, one twice) is compared by the RIDs' integer values all the same.
TEST(BuildDomainDb, RebuildComparesWithAPreviousTableOfAnotherMake) {
  Appliance();
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(kUserDb, &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE CORP(rid TEXT, Name TEXT);"
                         "INSERT INTO CORP VALUES('20','bea'),('3','ana'),('100','cai'),"
                         "('3','ana');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  // The old RIDs, with the double taken once, are 3, 20 and 100; the new ones are 3, 5 and 20. So
  // 5 is new, 100 is removed and 3 is renamed from ana to ana.2. As text the old ones would sort
  // 100, 20, 3, which is why the order of the values matters.
  UserRaw("CORP", "ana.2\t3\tCN=a,DC=corp\nbea\t20\tCN=b,DC=corp\nxu\t5\tCN=x,DC=corp\n");
  ASSERT_EQ(Build(SZV_TYPE_USER), 0);
  EXPECT_TRUE(PluginLogHas("check domain=CORP db=/usr/velk/etc/private/.db.domain_user rids=3 "
                           "new=1 removed=1 renamed=1"))
      << sandbox::ReadFile(kPluginLog);
}

// ---- which domains ---------------------------------------------------------------------

TEST(BuildDomainDb, UsesTheWorkgroupAloneWhenTrustsAreNotServed) {
  Appliance();
  Workgroup("corp");
  sandbox::WriteFile(kDomainList, "CORP\nTRUST\n");  // not read without trusts
  // The workgroup is written corp, but its raw list is looked up under the upper-case name, and
  // the plug-in is told that name as well. The table alone keeps the spelling of the
  // configuration.
  UserRaw("CORP", "Ana\t1105\tCN=Ana,DC=corp\n");
  ASSERT_EQ(Build(SZV_TYPE_USER), 0);
  Sql db(kUserDb);
  EXPECT_EQ(db.Tables(), std::vector<std::string>{"corp"});  // named as the workgroup is
  EXPECT_EQ(db.Rows("corp").size(), 1u);
  EXPECT_TRUE(PluginLogHas("check domain=CORP "));
}

TEST(BuildDomainDb, ServesEveryListedDomainWithQuotedTableNames) {
  Appliance();
  // Names that would break SQL pasted as bare text.
  const std::string hostile = "X'); DROP TABLE \"CORP\";--";
  TrustedDomains({"CORP", "trust", hostile});
  UserRaw("CORP", "Ana\t1105\tCN=Ana,DC=corp\n");
  UserRaw("TRUST", "Tom\t2001\tCN=Tom,DC=trust\nTia\t2002\tCN=Tia,DC=trust\n");
  // This name has no lower-case letters, so its raw list, its table and the name told to the
  // plug-in are all spelled alike. It has no slash either, which would make the build refuse it.
  UserRaw("X'); DROP TABLE \"CORP\";--", "Xe\t3001\tCN=Xe,DC=x\n");
  ASSERT_EQ(Build(SZV_TYPE_USER), 0);

  Sql db(kUserDb);
  // SQLite sorts names by byte value here, so the capitals of CORP and X come before the
  // lower-case trust, unlike the order of the domain list.
  std::vector<std::string> tables = {"CORP", "X'); DROP TABLE \"CORP\";--", "trust"};
  EXPECT_EQ(db.Tables(), tables);
  EXPECT_EQ(db.Rows("CORP").size(), 1u);
  EXPECT_EQ(db.Rows("trust").size(), 2u);
  EXPECT_EQ(db.Rows(hostile).size(), 1u);
  EXPECT_EQ(db.Column("SELECT count(*) FROM sqlite_master WHERE type='index' AND name = ?",
                      hostile + "_Index"),
            std::vector<std::string>{"1"});
  // Each domain's hash is told in list order, under the upper-case name.
  std::vector<std::string> checks;
  // Cutting at " db=" leaves the domain name alone, so the comparison is about which domains were
  // checked and in what order, not about their counts.
  for (const auto &l : PluginLog())
    if (l.rfind("check ", 0) == 0) checks.push_back(l.substr(0, l.find(" db=")));
  const std::vector<std::string> want = {"check domain=CORP", "check domain=TRUST",
                                         "check domain=X'); DROP TABLE \"CORP\";--"};
  EXPECT_EQ(checks, want);
}

// ---- failures ----------------------------------------------------------------------------

TEST(BuildDomainDb, FailuresKeepThePreviousDatabaseAndLeaveNoTemporary) {
  Appliance();
  const std::string good = "Ana\t1105\tCN=Ana,DC=corp\n";
  UserRaw("CORP", good);
  ASSERT_EQ(Build(SZV_TYPE_USER), 0);
  // Kept as bytes, so that the comparison after each failure notices any change to the file and
  // not just different rows.
  const std::string previous = sandbox::ReadFile(kUserDb);
  ASSERT_FALSE(previous.empty());

  struct Case {
    const char *what;
    std::function<void()> setup;
    int type;
    int code;           // kAnyCode: not checked
    int priority;       // of the line expected in syslog
    const char *log;    // nullptr: none expected
    const char *checked = nullptr;  // a domain the plug-in saw before the failure
  };
  // Each setup spoils one thing in the good state that the loop puts in place first. In the name
  // that is not UTF-8, the byte C3 announces a continuation byte, but the bracket that follows is
  // 28 in hex, which is not one.
  const Case cases[] = {
      {"duplicate RID", [] { UserRaw("CORP", "a\t5\tCN=a\nb\t5\tCN=b\n"); }, 0, 0, LOG_ERR,
       "SQL error: UNIQUE constraint failed"},
      {"RID not a number", [] { UserRaw("CORP", "a\t5\tCN=a\nb\t12a\tCN=b\n"); }, 0, 0, LOG_ERR,
       "SQL error: datatype mismatch"},
      // The platform's upper-casing records its own code.
      {"name not UTF-8", [] { UserRaw("CORP", "caf\xC3(\t7\tCN=x\n"); }, 0, kAnyCode, 0,
       nullptr},
      {"name too long to upper-case",
       [] { UserRaw("CORP", std::string(400, 'a') + "\t7\tCN=x\n"); }, 0, kAnyCode, 0, nullptr},
      {"raw list missing", [] { sandbox::Remove(kUserRaw + std::string("CORP")); }, 0, 0x0900, 0,
       nullptr},
      {"type 2", [] {}, 2, 0x0D00, 0, nullptr},
      {"type -1", [] {}, -1, 0x0D00, 0, nullptr},
      {"domain name with a slash", [] { TrustedDomains({"CORP", "A/B"}); }, 0, 0x0D00, LOG_ERR,
       "Invalid domain name: A/B"},
      {"domain name ..", [] { TrustedDomains({".."}); }, 0, 0x0D00, LOG_ERR,
       "Invalid domain name: .."},
      {"domain name .", [] { TrustedDomains({"."}); }, 0, 0x0D00, LOG_ERR,
       "Invalid domain name: ."},
      {"no SMB service library", [] { sandbox::Remove(kSmbLib); }, 0, 0x0700, LOG_DEBUG,
       "dlopen got failure. "},
      {"library lacks a plug-in function",
       [] { InstallSmbLibrary(VELK_SMB_LIBRARY_NO_CHECK); }, 0, 0x0700, LOG_DEBUG,
       "dlsym VELKSMBCheckDbChange got failure. "},
      {"plug-in can't be created", [] { InstallSmbLibrary(VELK_SMB_LIBRARY_NULL_ALLOC); }, 0, 0,
       0, nullptr},
      {"no workgroup", [] { sandbox::WriteFile("/etc/samba/smb.conf", "[global]\n"); }, 0,
       kAnyCode, 0, nullptr},
      {"second domain's raw list missing", [] { TrustedDomains({"CORP", "TRUST"}); }, 0, 0x0900,
       0, nullptr, "check domain=CORP "},
      {"second domain has a duplicate RID",
       [] {
         // CORP's list stays good, so the failure comes at the second domain, after the plug-in
         // has already checked the first. Even then the whole database must stay as it was.
         TrustedDomains({"CORP", "TRUST"});
         UserRaw("TRUST", "a\t5\tCN=a\nb\t5\tCN=b\n");
       },
       0, 0, LOG_ERR, "SQL error: UNIQUE constraint failed", "check domain=CORP "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Appliance();
    UserRaw("CORP", good);
    // One case writes this list, and nothing else in the loop's reset would take it away again.
    sandbox::Remove(kUserRaw + std::string("TRUST"));
    c.setup();
    EXPECT_EQ(Build(c.type), -1);
    if (c.code != kAnyCode) {
      EXPECT_EQ(VLIBCErrGet(), c.code);
    }
    if (c.log != nullptr) {
      EXPECT_TRUE(sandbox::Logged(c.priority, c.log));
    }
    EXPECT_EQ(sandbox::ReadFile(kUserDb), previous);
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    // The change notice follows the move of the new database into place, so a build that fails
    // must not have sent it.
    EXPECT_FALSE(PluginLogHas("memberchange"));
    if (c.checked != nullptr) {
      EXPECT_TRUE(PluginLogHas(c.checked));
    }
    // Some failures come before the plug-in is created and leave no alloc line. Where there is
    // one, the plug-in must be freed however the build ended.
    if (PluginLogHas("alloc")) {
      EXPECT_TRUE(PluginLogHas("free"));
    }
  }
}

TEST(BuildDomainDb, DuplicateRidIsReportedAsAnSqlError) {
  Appliance();
  UserRaw("CORP", "a\t5\tCN=a\nb\t5\tCN=b\n");
  EXPECT_EQ(Build(SZV_TYPE_USER), -1);
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "SQL error: UNIQUE constraint failed: CORP.rid"));
  // With no earlier database to keep, a failed first build leaves none at all, rather than a
  // partly filled one.
  EXPECT_FALSE(sandbox::Exists(kUserDb));
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

TEST(BuildDomainDb, RidsSqliteReadsAsIntegersAreStoredAsThoseIntegers) {
  Appliance();
  // SQLite stores a text in an INTEGER PRIMARY KEY if it converts to an integer without loss: a
  // leading blank, .0, a plus sign and leading zeros all pass. The 12a of the failure cases does
  // not convert and ends the build.
  UserRaw("CORP", "a\t 12\tCN=a\nb\t13.0\tCN=b\nc\t+14\tCN=c\nd\t007\tCN=d\n");
  ASSERT_EQ(Build(SZV_TYPE_USER), 0);
  Sql db(kUserDb);
  // Joining the value and its type in one column checks both at once: RID 007 reads back as
  // 7integer.
  EXPECT_EQ(db.Column("SELECT rid || typeof(rid) FROM CORP ORDER BY rid"),
            (std::vector<std::string>{"7integer", "12integer", "13integer", "14integer"}));
}

TEST(BuildDomainDb, PluginCheckFailureIsLoggedAndTheBuildGoesOn) {
  Appliance();
  sandbox::WriteFile(kUserDb, "not a database, the plug-in can't read it\n");
  UserRaw("CORP", "Ana\t1105\tCN=Ana,DC=corp\n");
  ASSERT_EQ(Build(SZV_TYPE_USER), 0);
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "domain_build_db:"));
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, " check DomainPlugin fail"));
  // The failed check costs only the comparison. The unreadable file is still replaced and the
  // notice sent, as the row count below confirms.
  EXPECT_TRUE(PluginLogHas("memberchange kind=0 rows=1"));
  Sql db(kUserDb);
  EXPECT_EQ(db.Rows("CORP").size(), 1u);
}

TEST(BuildDomainDb, DatabaseThatCannotBeMovedIntoPlaceFailsTheBuild) {
  Appliance();
  UserRaw("CORP", "Ana\t1105\tCN=Ana,DC=corp\n");
  sandbox::WriteFile(std::string(kUserDb) + "/keep", "x");  // a non-empty directory in the way
  EXPECT_EQ(Build(SZV_TYPE_USER), -1);
  // The builder runs inside the test process, so getpid() here gives the number in its temporary
  // file's name.
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, " fail mv /usr/velk/etc/private/.db.domain_user." +
                                           std::to_string(getpid()) + ".velktmp " + kUserDb));
  EXPECT_EQ(sandbox::ReadFile(std::string(kUserDb) + "/keep"), "x");
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  EXPECT_FALSE(PluginLogHas("memberchange"));
  // The move comes after the plug-in's check, so the plug-in exists by then and has to be freed on
  // this path too.
  EXPECT_TRUE(PluginLogHas("free"));
}

TEST(BuildDomainDb, TemporaryDatabaseThatCannotBeOpenedFailsTheBuild) {
  Appliance();
  UserRaw("CORP", "Ana\t1105\tCN=Ana,DC=corp\n");
  // A directory where this process's temporary database would go.
  const std::string tmp = std::string(kUserDb) + "." + std::to_string(getpid()) + ".velktmp";
  sandbox::MakeDirs(tmp);
  EXPECT_EQ(Build(SZV_TYPE_USER), -1);
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, " Can't open database: "));
  // Leftovers() is not asked here: the directory planted above starts with .db.domain_user. and
  // would be counted itself.
  EXPECT_FALSE(sandbox::Exists(kUserDb));
  EXPECT_FALSE(sandbox::Exists(kPluginLog));  // the plug-in is loaded later
}

// Whatever sits at this process's temporary name is not built upon: an old
// database there (of a process that had our id) adds no table, and a
// planted link is not written through.
TEST(BuildDomainDb, WhatSitsAtTheTemporaryNameIsNotBuiltUpon) {
  const std::string tmp = std::string(kUserDb) + "." + std::to_string(getpid()) + ".velktmp";
  const std::string victim = "/etc/velk-victim.db";
  struct Case {
    const char *what;
    std::function<void()> plant;
  } cases[] = {
      {"a leftover database",
       [&] {
         sqlite3 *db = nullptr;
         ASSERT_EQ(sqlite3_open(tmp.c_str(), &db), SQLITE_OK);
         ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE OLD(x);", nullptr, nullptr, nullptr), SQLITE_OK);
         sqlite3_close(db);
       }},
      {"a link to another file",
       [&] {
         sandbox::WriteFile(victim, "not a database\n");
         ASSERT_EQ(symlink(victim.c_str(), tmp.c_str()), 0);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Appliance();
    UserRaw("CORP", "Ana\t1105\tCN=Ana,DC=corp\n");
    // Planted after the reset and right before the build. A failed ASSERT inside the lambda ends
    // the lambda and not the test, so the build would still run.
    c.plant();
    ASSERT_EQ(Build(SZV_TYPE_USER), 0);
    Sql db(kUserDb);
    EXPECT_EQ(db.Tables(), std::vector<std::string>{"CORP"});
    EXPECT_EQ(db.Rows("CORP").size(), 1u);
    // The victim exists from the link case on, so the first case has nothing to compare.
    if (sandbox::Exists(victim)) {
      EXPECT_EQ(sandbox::ReadFile(victim), "not a database\n");
    }
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  }
}

// ---- the full-database generator -------------------------------------------------------

TEST(FullDbGenerator, WritesTheDocumentedSchemaTheInfoRowAndTheLink) {
  std::vector<fulldb::Account> users = {
      {.rid = 1104, .name = "Ana", .dn = "CN=Silva\\, Ana,OU=Sales,DC=corp,DC=example"},
      {.rid = 1105, .name = "Ben", .dn = "CN=Ben,OU=Legal,DC=corp,DC=example",
       .update_time = 5},
  };
  // Fields not named here take their defaults, which is where the 1800 and the 1700000000 expected
  // below come from. Ben's update time is given, so his row must show 5.
  const std::string path = fulldb::Write({.kind = 0, .domain = "CORP"}, users);
  EXPECT_EQ(path, "/usr/velk/etc/private/.db.domain_user_full.CORP");
  // readlink adds no terminating zero. The zeroed buffer and the size of one less than its length
  // make sure that there is one.
  char target[256] = "";
  ASSERT_GT(readlink("/usr/velk/etc/private/.db.domain_user_full", target, sizeof target - 1), 0);
  // The link's target is a bare file name, so it resolves within the directory that holds the
  // link.
  EXPECT_STREQ(target, ".db.domain_user_full.CORP");

  Sql db(path.c_str());
  const std::vector<std::string> columns = {
      "rid",      "Name",       "distinguishedName", "ou",          "FullName",
      "Email",    "Description", "Office",          "Telephone",   "Title",
      "Department", "Company",  "AccountExpires",    "AccountEnable", "LockoutTime",
      "pwdLastSet", "ManagedBy", "groupType",        "updateTime",    "objectGUID"};
  EXPECT_EQ(db.Column("SELECT name FROM pragma_table_info('accounts') ORDER BY cid"), columns);
  // Indexes that SQLite makes for itself have no SQL text, so this condition leaves those made by
  // a CREATE INDEX.
  EXPECT_EQ(db.Column("SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL "
                      "ORDER BY name"),
            (std::vector<std::string>{"accounts_Name", "accounts_objectGUID", "accounts_ou_Name"}));
  EXPECT_EQ(db.Column("SELECT domain || ' ' || lockoutDuration || ' ' || lastUpdate FROM dominfo"),
            std::vector<std::string>{"CORP 1800 1700000000"});
  EXPECT_EQ(db.Column("SELECT ou || ' ' || updateTime FROM accounts ORDER BY rid"),
            (std::vector<std::string>{"OU=Sales,DC=corp,DC=example 1700000000",
                                      "OU=Legal,DC=corp,DC=example 5"}));

  // Another domain's file, without touching the link.
  fulldb::Write({.kind = 1, .domain = "TRUST", .lockout_duration = std::nullopt, .link = false},
                {});
  EXPECT_TRUE(sandbox::Exists("/usr/velk/etc/private/.db.domain_group_full.TRUST"));
  EXPECT_FALSE(sandbox::Exists("/usr/velk/etc/private/.db.domain_group_full"));
}

TEST(FullDbGenerator, OuOfDropsTheFirstRdnOnly) {
  struct Case {
    const char *dn, *ou;
  };
  // C++ halves the backslashes: the second case holds an escaped comma, which belongs to the value
  // and doesn't end the first part. A name with a single part has nothing left after it, hence the
  // empty result for DC=corp.
  const Case cases[] = {
      {"CN=Ana,OU=Sales,DC=corp", "OU=Sales,DC=corp"},
      {"CN=Silva\\, Ana,OU=Sales,DC=corp", "OU=Sales,DC=corp"},
      {"CN=a\\\\,DC=corp", "DC=corp"},  // an escaped backslash, then the real comma
      {"DC=corp", ""},
      {"", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(fulldb::OuOf(c.dn), c.ou) << c.dn;
}

TEST(FullDbGenerator, GeneratesUniqueShuffledRealisticAccountsRepeatably) {
  for (int kind : {0, 1}) {
    SCOPED_TRACE(kind);
    const auto a = fulldb::Generate(kind, 5000, 3);
    ASSERT_EQ(a.size(), 5000u);
    std::set<int64_t> rids;
    std::set<std::string> names;
    int non_ascii = 0, with_ou = 0;
    for (const auto &x : a) {
      rids.insert(x.rid);
      std::string lower = x.name;
      // The cast to unsigned char is needed because tolower is undefined for negative values,
      // which the bytes of UTF-8 letters can be. Names are compared in lower case because the
      // database's Name column ignores ASCII case as well.
      for (char &ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      names.insert(lower);
      // Every byte of a non-ASCII character in UTF-8 has its top bit set, so one such byte is
      // enough to count the name.
      if (std::any_of(x.name.begin(), x.name.end(), [](char ch) { return ch & 0x80; }))
        non_ascii++;
      if (fulldb::OuOf(x.dn).rfind("OU=", 0) == 0) with_ou++;
      // Users carry the account flag and groups the group type, never both: each line ties one
      // field to one kind.
      EXPECT_EQ(kind == 0, x.account_enable.has_value());
      EXPECT_EQ(kind == 1, x.group_type.has_value());
    }
    // 5,000 different RIDs with 1000 as the lowest and 5999 as the highest leave no room for a
    // gap. Other tests work out their highest RID from this.
    EXPECT_EQ(rids.size(), 5000u);
    EXPECT_EQ(*rids.begin(), 1000);
    EXPECT_EQ(*rids.rbegin(), 5999);
    EXPECT_FALSE(std::is_sorted(a.begin(), a.end(),
                                [](const auto &l, const auto &r) { return l.rid < r.rid; }));
    EXPECT_EQ(names.size(), 5000u);
    // Between 5 and 25 per cent of the 5,000 names, so that tests built on these lists meet
    // non-ASCII names without being made up of them.
    EXPECT_GT(non_ascii, 250);
    EXPECT_LT(non_ascii, 1250);
    EXPECT_EQ(with_ou, 5000);
    // The same arguments must give the same list on every call; one account from deep in the list
    // stands for the whole.
    EXPECT_EQ(fulldb::Generate(kind, 5000, 3)[4321].name, a[4321].name);
  }
}

}  // namespace
