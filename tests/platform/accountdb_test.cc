// The account database: enumerations over the full domain databases.
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domaindb/fulldb_gen.h"
#include "sandbox/sandbox.h"
#include "velkaccountdb.h"
#include "vlibc.h"

namespace {

using Value = std::optional<std::string>;
using Names = std::vector<std::string>;

// unique_ptr does not call its deleter on a null pointer, so a handle from a failed open needs no
// special treatment.
struct Close {
  void operator()(VELKACCOUNTDB *h) const { VELKACCOUNTDBClose(h); }
};
using Handle = std::unique_ptr<VELKACCOUNTDB, Close>;

// What one run delivered. The column names are set per row, so they stay empty when no row
// arrives; tests that compare them need at least one row.
struct Rows {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
  // With -1 the callback never stops. With 2 it stores two rows and refuses the third.
  int stop_after = -1;  // the callback asks to stop at this row

  // The first column of every row.
  Names First() const {
    Names out;
    // The marker keeps an SQL NULL apart from an empty string in the comparison. at(0) throws if a
    // row has no columns.
    for (const auto &r : rows) out.push_back(r.at(0).value_or("<NULL>"));
    return out;
  }
};

// A callback in the style of sqlite3_exec: data is the caller's Rows, and a nonzero return asks
// for the run to stop.
int Collect(void *data, int n, char **values, char **names) {
  auto *rows = static_cast<Rows *>(data);
  // The test comes before the row is stored, so a stopped run holds exactly stop_after rows.
  if (rows->stop_after >= 0 && static_cast<int>(rows->rows.size()) == rows->stop_after) return 1;
  rows->columns.assign(names, names + n);
  std::vector<Value> row;
  // A null pointer is how SQLite passes NULL. It becomes nullopt, because building a std::string
  // from it would be undefined.
  for (int i = 0; i < n; i++) row.push_back(values[i] ? Value(values[i]) : std::nullopt);
  rows->rows.push_back(std::move(row));
  return 0;
}

fulldb::Account User(int64_t rid, std::string name, std::string ou = "OU=Sales,DC=corp,DC=example") {
  fulldb::Account a;
  a.rid = rid;
  // The distinguished name has to be built before the next line moves name away.
  a.dn = "CN=" + name + "," + ou;
  a.name = std::move(name);
  return a;
}

// Users ana, Ben, carla, dan_x, 50%off, o'brien of CORP, as the fetch left them.
std::vector<fulldb::Account> SmallUsers() {
  // The order follows neither rid nor name, so a query that forgot to sort would show. The names
  // with %, _ and a quote serve the wildcard and quoting tests, and o'brien's OU is spelled in
  // other letter case for the OU filter. The assignments below go by position: 0 carla, 1 Ben, 2
  // ana, 3 dan_x.
  std::vector<fulldb::Account> u = {
      User(1104, "carla"), User(1101, "Ben", "OU=Finance,DC=corp,DC=example"),
      User(1102, "ana"),   User(1103, "dan_x"),
      User(1105, "50%off"), User(1106, "o'brien", "ou=sales,dc=CORP,dc=example"),
  };
  u[0].full_name = "Carla Dias";
  // "Ng" occurs in the full name but not in the account name, which lets a search over both fields
  // show that the second one counts.
  u[1].full_name = "Ben Ng";
  u[2].full_name = "Ana Silva";
  // The one email address in the set; the delivery test expects NULL for an account without one.
  u[2].email = "ana@corp.example";
  u[3].full_name = "Dan X";
  return u;
}

Handle OpenUsers(const char *domain = "CORP") {
  return Handle(VELKACCOUNTDBOpen(VELKACCOUNTDB_SOURCE_DOMAIN, VELKACCOUNTDB_KIND_USER,
                                  VELKACCOUNTDB_OPEN_READONLY, domain, nullptr));
}

// An enumeration of Name only, every row, ascending.
Handle NamesOf(const char *domain = "CORP") {
  // The common starting point of many tests, which then change the page or add filters. The sort
  // by Name is already in place, so a test of other orders has to start from OpenUsers.
  Handle h = OpenUsers(domain);
  // EXPECT and an explicit return are used because ASSERT macros work only in functions that
  // return void.
  EXPECT_TRUE(h);
  if (!h) return h;
  // The action comes first, since fields, paging and filters are refused until it has been set.
  EXPECT_EQ(VELKACCOUNTDBActionInit(h.get(), VELKACCOUNTDB_ACTION_ENUM), 0);
  // Start 0, limit 0 (which means no limit) and a nonzero last argument for ascending order.
  EXPECT_EQ(VELKACCOUNTDBEnumSetPaging(h.get(), 0, 0, 1), 0);
  EXPECT_EQ(VELKACCOUNTDBAddFieldValue(h.get(), "Name", nullptr), 0);
  EXPECT_EQ(VELKACCOUNTDBEnumAddSortField(h.get(), "Name"), 0);
  return h;
}

// For runs that must succeed. Tests of failing runs call the exec function directly, so that they
// can check its result.
Rows RunEnum(VELKACCOUNTDB *h) {
  Rows rows;
  EXPECT_EQ(VELKACCOUNTDBCoreEnumExecForSqliteCallback(h, Collect, &rows), 0);
  return rows;
}

// ---- opening ------------------------------------------------------------------------------

TEST(AccountDbOpen, RefusesBadArgumentsAndDomainsThatAreNoFileName) {
  // A valid user database for CORP exists, so the refusals below come from the arguments and not
  // from a file that isn't there.
  fulldb::Write({.kind = 0, .domain = "CORP"}, SmallUsers());
  struct Case {
    int source;
    unsigned kind;
    int flags;
    const char *domain;
  };
  // The first four rows keep the good domain and spoil the source, the kind or the flags. The
  // others keep those good and spoil the domain: null, empty, a directory name, or a name with a
  // slash in it.
  const Case cases[] = {
      {1, 0, 32, "CORP"}, {2, 2, 32, "CORP"}, {2, 0, 0, "CORP"},  {2, 0, 34, "CORP"},
      {2, 0, 32, nullptr}, {2, 0, 32, ""},    {2, 0, 32, "."},    {2, 0, 32, ".."},
      {2, 0, 32, "../private/.db.domain_user_full.CORP"}, {2, 0, 32, "CO/RP"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.domain ? c.domain : "(null)");
    // Clears the error left by the case before, so that the code read afterwards must have been
    // set by this open.
    VLIBCErrSetEx(0, "test", 0);
    EXPECT_EQ(VELKACCOUNTDBOpen(c.source, c.kind, c.flags, c.domain, nullptr), nullptr);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BADARG);
  }
}

TEST(AccountDbOpen, FailsWithoutAFullDatabaseOfTheKindAndDomain) {
  fulldb::Write({.kind = 0, .domain = "CORP"}, SmallUsers());
  struct Case {
    unsigned kind;
    const char *domain;
    std::string file;     // written at the path first, when not empty
    int code;
  };
  // Two kinds of failure are told apart: no file for that kind and domain gives the open error,
  // while a file that exists but is no database gives the read error.
  const Case cases[] = {
      {0, "OTHER", "", VLIBC_ERR_OPEN},
      {1, "CORP", "", VLIBC_ERR_OPEN},  // users only
      {0, "corp", "", VLIBC_ERR_OPEN},  // the name is used as given
      {0, "TEXT", "not a database, just text that is long enough to look at\n", VLIBC_ERR_READ},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.domain);
    // The file has to be in place before the open; the cases with an empty text rely on there
    // being none.
    if (!c.file.empty()) sandbox::WriteFile(fulldb::Path(c.kind, c.domain), c.file);
    EXPECT_EQ(VELKACCOUNTDBOpen(2, c.kind, 32, c.domain, nullptr), nullptr);
    EXPECT_EQ(VLIBCErrGet(), c.code);
  }
}

TEST(AccountDbOpen, FailsOnASqliteFileWithoutTheAccountsTable) {
  const std::string path = fulldb::Path(0, "EMPTY");
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // SQLite writes nothing to a new file until something is stored, so creating a table makes this
  // a real database. It passes as SQLite and fails only for want of the accounts table.
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE other(x)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  EXPECT_EQ(VELKACCOUNTDBOpen(2, 0, 32, "EMPTY", nullptr), nullptr);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_READ);
}

// ---- what is delivered --------------------------------------------------------------------

TEST(AccountDbFields, DeliversTheFieldsAskedForInCallOrderWithNullAsNull) {
  fulldb::Write({.kind = 0, .domain = "CORP"}, SmallUsers());
  Handle h = OpenUsers();
  ASSERT_TRUE(h);
  ASSERT_EQ(VELKACCOUNTDBActionInit(h.get(), 6), 0);
  // Start 0 and limit 2 deliver the first two by name. "50%off" comes ahead of "ana" because
  // digits sort before letters.
  ASSERT_EQ(VELKACCOUNTDBEnumSetPaging(h.get(), 0, 2, 1), 0);
  // Letter case of a field name is the query's business, not the caller's.
  for (const char *f : {"email", "Name", "rid", "ManagedBy"})
    ASSERT_EQ(VELKACCOUNTDBAddFieldValue(h.get(), f, nullptr), 0) << f;
  ASSERT_EQ(VELKACCOUNTDBEnumAddSortField(h.get(), "Name"), 0);
  Rows rows = RunEnum(h.get());
  // Asked for as "email", the column is reported as "Email", the spelling of the table. The order
  // is that of the AddFieldValue calls.
  EXPECT_EQ(rows.columns, (Names{"Email", "Name", "rid", "ManagedBy"}));
  ASSERT_EQ(rows.rows.size(), 2u);
  // Values follow the order Email, Name, rid, ManagedBy. The rid arrives as text, and both fields
  // without a value arrive as NULL and not as empty strings.
  EXPECT_EQ(rows.rows[0], (std::vector<Value>{std::nullopt, "50%off", "1105", std::nullopt}));
  EXPECT_EQ(rows.rows[1],
            (std::vector<Value>{"ana@corp.example", "ana", "1102", std::nullopt}));
}

TEST(AccountDbFields, RefusesFieldsThatAreNotColumnsAndLeavesTheQueryAlone) {
  fulldb::Write({.kind = 0, .domain = "CORP"}, SmallUsers());
  Handle h = NamesOf();
  ASSERT_TRUE(h);
  // A misspelling, an empty name, a name that closes its quotes, a list, a star and another
  // table's name. A field must be exactly one column of the accounts table, apart from letter
  // case.
  const char *bad[] = {"Nmae", "", "Name\" FROM dominfo --", "Name, rid", "*", "sqlite_master"};
  for (const char *f : bad) {
    SCOPED_TRACE(f);
    VLIBCErrSetEx(0, "test", 0);
    EXPECT_EQ(VELKACCOUNTDBAddFieldValue(h.get(), f, nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BADARG);
    EXPECT_EQ(VELKACCOUNTDBEnumAddSortField(h.get(), f), -1);
    EXPECT_EQ(VELKACCOUNTDBEnumFilterSubString(h.get(), f, "a", 0), -1);
  }
  EXPECT_EQ(VELKACCOUNTDBAddFieldValue(h.get(), nullptr, nullptr), -1);
  // An enumeration reads values, so passing one along with the field is refused.
  EXPECT_EQ(VELKACCOUNTDBAddFieldValue(h.get(), "Email", "a value"), -1);
  // A list with one bad field adds nothing, not even its good fields.
  VLIBCSzList *list = VLIBCSzListAlloc(4);
  // The valid field stands ahead of the bad one, so adding fields one by one while checking them
  // would be noticed. No account contains "zzz": a filter left behind would empty the result of
  // the final run.
  VLIBCSzListPush(&list, "FullName");
  VLIBCSzListPush(&list, "nope");
  EXPECT_EQ(VELKACCOUNTDBEnumFilterFieldsSubString(h.get(), list, "zzz", 0), -1);
  VLIBCSzListFree(list);
  // The refused calls must have left no trace: still the single column Name, and all six accounts.
  Rows rows = RunEnum(h.get());
  EXPECT_EQ(rows.columns, Names{"Name"});
  EXPECT_EQ(rows.rows.size(), 6u);
}

TEST(AccountDbFields, AnEnumerationWithoutFieldsIsRefused) {
  fulldb::Write({.kind = 0, .domain = "CORP"}, SmallUsers());
  Handle h = OpenUsers();
  ASSERT_TRUE(h);
  ASSERT_EQ(VELKACCOUNTDBActionInit(h.get(), 6), 0);
  Rows rows;
  // No field was added, so there is nothing to select. The run is refused as a bad argument, and
  // the count stays at -1 because no run has succeeded.
  EXPECT_EQ(VELKACCOUNTDBCoreEnumExecForSqliteCallback(h.get(), Collect, &rows), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BADARG);
  EXPECT_EQ(VELKACCOUNTDBGetEnumCount(h.get()), -1);
}

TEST(AccountDbFields, CallsBeforeActionInitAreRefusedAndInitForgetsTheLastEnumeration) {
  fulldb::Write({.kind = 0, .domain = "CORP"}, SmallUsers());
  Handle h = OpenUsers();
  ASSERT_TRUE(h);
  EXPECT_EQ(VELKACCOUNTDBAddFieldValue(h.get(), "Name", nullptr), -1);
  EXPECT_EQ(VELKACCOUNTDBEnumSetPaging(h.get(), 0, 0, 0), -1);
  EXPECT_EQ(VELKACCOUNTDBAddUpdateTimeClause(h.get()), -1);
  // An action other than the enumeration is refused, and the handle can still be set up properly
  // afterwards.
  EXPECT_EQ(VELKACCOUNTDBActionInit(h.get(), 5), -1);
  EXPECT_EQ(VELKACCOUNTDBActionInit(nullptr, 6), -1);

  ASSERT_EQ(VELKACCOUNTDBActionInit(h.get(), 6), 0);
  ASSERT_EQ(VELKACCOUNTDBAddFieldValue(h.get(), "Email", nullptr), 0);
  // Type 3 asks for the whole value, so this keeps ana alone. Field, filter and page are all set
  // here so that the second ActionInit has something to forget.
  ASSERT_EQ(VELKACCOUNTDBEnumFilterSubString(h.get(), "Name", "ana", 3), 0);
  ASSERT_EQ(VELKACCOUNTDBEnumSetPaging(h.get(), 0, 1, 1), 0);
  EXPECT_EQ(RunEnum(h.get()).rows.size(), 1u);

  ASSERT_EQ(VELKACCOUNTDBActionInit(h.get(), 6), 0);
  // The count of the earlier run is dropped at once by ActionInit, not at the next run.
  EXPECT_EQ(VELKACCOUNTDBGetEnumCount(h.get()), -1);
  ASSERT_EQ(VELKACCOUNTDBAddFieldValue(h.get(), "Name", nullptr), 0);
  Rows rows = RunEnum(h.get());
  EXPECT_EQ(rows.columns, Names{"Name"});
  // Six rows show that both the filter on ana and the limit of 1 are gone.
  EXPECT_EQ(rows.rows.size(), 6u);
  EXPECT_EQ(VELKACCOUNTDBGetEnumCount(h.get()), 6);
}

// ---- filters ------------------------------------------------------------------------------

TEST(AccountDbFilter, SubstringSearchByTypeIgnoresAsciiCaseAndTakesWildcardsLiterally) {
  fulldb::Write({.kind = 0, .domain = "CORP"}, SmallUsers());
  struct Case {
    const char *text;
    int type;
    Names names;  // ascending by name
  };
  // The types are 0 for anywhere, 1 for the start, 2 for the end and 3 for the whole value. Thus
  // "A" finds ana, carla and dan_x with type 0, but with type 2 only ana and carla, which end in
  // it. An empty text matches every name.
  const Case cases[] = {
      {"A", 0, {"ana", "carla", "dan_x"}},
      {"an", 1, {"ana"}},
      {"A", 2, {"ana", "carla"}},
      {"ANA", 3, {"ana"}},
      {"an", 3, {}},
      {"%", 0, {"50%off"}},   // not "anything"
      {"_", 0, {"dan_x"}},    // not "any one character"
      {"n_", 1, {}},
      {"\\", 0, {}},
      {"'", 0, {"o'brien"}},
      {"o'b", 1, {"o'brien"}},
      {"' OR '1'='1", 0, {}},
      {"", 0, {"50%off", "ana", "Ben", "carla", "dan_x", "o'brien"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.text) + " type " + std::to_string(c.type));
    // Filters add up on a handle, so each case needs a fresh one.
    Handle h = NamesOf();
    ASSERT_TRUE(h);
    ASSERT_EQ(VELKACCOUNTDBEnumFilterSubString(h.get(), "Name", c.text, c.type), 0);
    Rows rows = RunEnum(h.get());
    EXPECT_EQ(rows.First(), c.names);
    // A bound pattern may make SQLite prepare the query anew at its first
    // step; the names handed to the callback must survive that.
    if (!rows.rows.empty()) {
      EXPECT_EQ(rows.columns, Names{"Name"});
    }
    // The count obeys the filter too; with no page limit it equals the number of rows delivered.
    EXPECT_EQ(VELKACCOUNTDBGetEnumCount(h.get()), static_cast<int>(c.names.size()));
  }
}

TEST(AccountDbFilter, SubstringOverSeveralFieldsKeepsRowsWhereAnyMatches) {
  fulldb::Write({.kind = 0, .domain = "CORP"}, SmallUsers());
  struct Case {
    Names fields;
    const char *text;
    Names names;
  };
  // A row stays if at least one of the listed fields contains the text. "silva" is found in ana's
  // full name and "corp.example" in her email. With an empty list no field can match, so the call
  // succeeds and the run delivers nothing.
  const Case cases[] = {
      {{"FullName", "Email"}, "silva", {"ana"}},
      {{"FullName", "Email"}, "corp.example", {"ana"}},
      {{"Name", "FullName"}, "ng", {"Ben"}},
      {{"distinguishedName"}, "ou=finance", {"Ben"}},
      {{}, "a", {}},  // any field of none
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    Handle h = NamesOf();
    ASSERT_TRUE(h);
    VLIBCSzList *list = VLIBCSzListAlloc(4);
    for (const auto &f : c.fields) VLIBCSzListPush(&list, f.c_str());
    EXPECT_EQ(VELKACCOUNTDBEnumFilterFieldsSubString(h.get(), list, c.text, 0), 0);
    // The list is freed before the run, so the filter must not depend on it any longer.
    VLIBCSzListFree(list);
    EXPECT_EQ(RunEnum(h.get()).First(), c.names);
  }
}

TEST(AccountDbFilter, RefusesSearchTypesOutsideZeroToThreeAndNullTexts) {
  fulldb::Write({.kind = 0, .domain = "CORP"}, SmallUsers());
  Handle h = NamesOf();
  ASSERT_TRUE(h);
  // One value just below the range, one just above it and one far outside.
  for (int type : {-1, 4, 100}) {
    VLIBCErrSetEx(0, "test", 0);
    EXPECT_EQ(VELKACCOUNTDBEnumFilterSubString(h.get(), "Name", "a", type), -1) << type;
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BADARG);
  }
  EXPECT_EQ(VELKACCOUNTDBEnumFilterSubString(h.get(), "Name", nullptr, 0), -1);
  EXPECT_EQ(VELKACCOUNTDBEnumFilterFieldsSubString(h.get(), nullptr, "a", 0), -1);
  EXPECT_EQ(VELKACCOUNTDBEnumFilterOU(h.get(), nullptr), -1);
  EXPECT_EQ(VELKACCOUNTDBAddClause(h.get(), 1, nullptr), -1);
  // The clause kind 2 is refused although its text would do; the tests that add a clause
  // successfully pass 1.
  EXPECT_EQ(VELKACCOUNTDBAddClause(h.get(), 2, "1"), -1);
  // All six rows are still there, so none of the refused calls added a condition.
  EXPECT_EQ(RunEnum(h.get()).rows.size(), 6u);
}

TEST(AccountDbFilter, OuFilterIgnoresLetterCase) {
  fulldb::Write({.kind = 0, .domain = "CORP"}, SmallUsers());
  Handle h = NamesOf();
  ASSERT_TRUE(h);
  // Matches both the stored "OU=Sales" and o'brien's all lower-case "ou=sales" with "dc=CORP".
  // Ben, in Finance, is the one left out.
  ASSERT_EQ(VELKACCOUNTDBEnumFilterOU(h.get(), "OU=SALES,DC=corp,DC=example"), 0);
  EXPECT_EQ(RunEnum(h.get()).First(), (Names{"50%off", "ana", "carla", "dan_x", "o'brien"}));
  // Added to the same handle, not in place of the first filter. No account is in both units, so
  // the result is empty.
  ASSERT_EQ(VELKACCOUNTDBEnumFilterOU(h.get(), "OU=Finance,DC=corp,DC=example"), 0);
  EXPECT_EQ(RunEnum(h.get()).First(), Names{});  // both filters hold
}

TEST(AccountDbFilter, UpdateTimeClauseKeepsOnlyAccountsTheLastFetchSaw) {
  auto users = SmallUsers();
  // One second before last_update, 1700000000, is enough to drop carla. Ben's later time passes,
  // so the comparison is "not older than" and not "equal to".
  users[0].update_time = 1699999999;  // carla: gone since the fetch before
  users[1].update_time = 1700000500;  // Ben: seen after, by a later partial run
  fulldb::Write({.kind = 0, .domain = "CORP", .last_update = 1700000000}, users);
  Handle h = NamesOf();
  ASSERT_TRUE(h);
  // Without the clause old accounts are delivered as well; leaving them out is the caller's
  // choice.
  EXPECT_EQ(RunEnum(h.get()).rows.size(), 6u);
  ASSERT_EQ(VELKACCOUNTDBAddUpdateTimeClause(h.get()), 0);
  EXPECT_EQ(RunEnum(h.get()).First(), (Names{"50%off", "ana", "Ben", "dan_x", "o'brien"}));
  EXPECT_EQ(VELKACCOUNTDBGetEnumCount(h.get()), 5);
}

TEST(AccountDbFilter, ClauseOfQuotedLiteralsIsAndedAndCantAddAStatement) {
  fulldb::Write({.kind = 0, .domain = "CORP"}, SmallUsers());
  // %Q puts the text in quotes and doubles a quote inside it, so o'brien becomes 'o''brien'. "ANA"
  // finds ana because the Name column compares without regard to ASCII case.
  char *in = sqlite3_mprintf("Name IN (%Q,%Q,%Q)", "ANA", "o'brien", "nobody");
  Handle h = NamesOf();
  ASSERT_TRUE(h);
  // This keeps ana, carla and dan_x; the clause keeps ana and o'brien. Joined by AND, only ana is
  // left.
  ASSERT_EQ(VELKACCOUNTDBEnumFilterSubString(h.get(), "Name", "a", 0), 0);
  ASSERT_EQ(VELKACCOUNTDBAddClause(h.get(), 1, in), 0);
  sqlite3_free(in);  // the text is copied
  EXPECT_EQ(RunEnum(h.get()).First(), Names{"ana"});

  // A clause that closes its parentheses and starts a second statement.
  h = NamesOf();
  ASSERT_TRUE(h);
  // Adding the text succeeds; it is the run that fails, and it does so before any row reaches the
  // callback.
  ASSERT_EQ(VELKACCOUNTDBAddClause(h.get(), 1, "1); SELECT 1 FROM accounts WHERE (1"), 0);
  Rows rows;
  EXPECT_EQ(VELKACCOUNTDBCoreEnumExecForSqliteCallback(h.get(), Collect, &rows), -1);
  EXPECT_TRUE(rows.rows.empty());
  // A comment can't swallow what follows the clause (the order and the page).
  h = NamesOf();
  ASSERT_TRUE(h);
  ASSERT_EQ(VELKACCOUNTDBEnumSetPaging(h.get(), 0, 1, 1), 0);
  ASSERT_EQ(VELKACCOUNTDBAddClause(h.get(), 1, "1 -- the rest"), 0);
  // One row, the first by name, proves that both order and limit still apply. Had the comment
  // swallowed them, all six accounts would arrive.
  EXPECT_EQ(RunEnum(h.get()).First(), Names{"50%off"});
}

// ---- order, pages, count ------------------------------------------------------------------

TEST(AccountDbOrder, SortsByTheFieldsInOrderThenRidAllInOneDirection) {
  // Written in mixed order, with rids 1 to 5 belonging to a to e, so neither the order of
  // insertion nor an absent sort gives the expected result by chance.
  std::vector<fulldb::Account> u = {User(5, "e"), User(2, "b"), User(4, "d"), User(1, "a"),
                                    User(3, "c")};
  // Department: x for a, c, e; y for b, d. Title: one value, so rid decides.
  for (auto &a : u) {
    a.department = (a.rid % 2) ? "x" : "y";
    a.title = "t";
  }
  fulldb::Write({.kind = 0, .domain = "CORP"}, u);
  struct Case {
    Names sort;
    int asc;
    Names names;
  };
  // The direction holds for all sort fields and for the closing rid. Descending by Department and
  // Name puts y before x and then d before b and e before c before a.
  const Case cases[] = {
      {{}, 1, {"a", "b", "c", "d", "e"}},  // rid
      {{}, 0, {"e", "d", "c", "b", "a"}},
      {{"Department", "Name"}, 1, {"a", "c", "e", "b", "d"}},
      {{"Department", "Name"}, 0, {"d", "b", "e", "c", "a"}},
      {{"Title"}, 1, {"a", "b", "c", "d", "e"}},
      {{"Title"}, 0, {"e", "d", "c", "b", "a"}},
      {{"Name"}, 7, {"a", "b", "c", "d", "e"}},  // any nonzero is ascending
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.sort) + " asc " + std::to_string(c.asc));
    Handle h = OpenUsers();
    ASSERT_TRUE(h);
    ASSERT_EQ(VELKACCOUNTDBActionInit(h.get(), 6), 0);
    // Limit -1 means no limit, as 0 does.
    ASSERT_EQ(VELKACCOUNTDBEnumSetPaging(h.get(), 0, -1, c.asc), 0);
    ASSERT_EQ(VELKACCOUNTDBAddFieldValue(h.get(), "Name", nullptr), 0);
    for (const auto &f : c.sort) ASSERT_EQ(VELKACCOUNTDBEnumAddSortField(h.get(), f.c_str()), 0);
    EXPECT_EQ(RunEnum(h.get()).First(), c.names);
  }
}

TEST(AccountDbOrder, NamesSortIgnoringAsciiCase) {
  fulldb::Write({.kind = 0, .domain = "CORP"}, SmallUsers());
  Handle h = NamesOf();
  ASSERT_TRUE(h);
  // A plain byte comparison would put "Ben" first of the letters, as upper-case B has a lower code
  // than lower-case a.
  EXPECT_EQ(RunEnum(h.get()).First(), (Names{"50%off", "ana", "Ben", "carla", "dan_x", "o'brien"}));
}

TEST(AccountDbPaging, StartAndLimitPickThePageAndTheCountIsTheTotalUnlessSkipped) {
  fulldb::Write({.kind = 0, .domain = "CORP"}, SmallUsers());
  // Ascending by name: 50%off ana Ben carla dan_x o'brien
  struct Case {
    int start, limit, skip;
    Names names;
    int count;
  };
  // Without skipping, the count is the number of matching rows whatever the page, even for a page
  // past the end: start 6 delivers nothing and still counts 6. With skipping it is the number
  // delivered, so start 4 without a limit gives 2.
  const Case cases[] = {
      {0, 2, 0, {"50%off", "ana"}, 6},
      {2, 2, 0, {"Ben", "carla"}, 6},
      {4, 2, 0, {"dan_x", "o'brien"}, 6},
      {5, 10, 0, {"o'brien"}, 6},
      {6, 2, 0, {}, 6},
      {100, 0, 0, {}, 6},
      {3, 0, 0, {"carla", "dan_x", "o'brien"}, 6},   // 0: no limit
      {3, -1, 0, {"carla", "dan_x", "o'brien"}, 6},  // -1: no limit
      {0, 2, 1, {"50%off", "ana"}, 2},               // the rows delivered
      {4, -1, 1, {"dan_x", "o'brien"}, 2},
      {6, 2, 1, {}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + "," + std::to_string(c.limit) + "," +
                 std::to_string(c.skip));
    Handle h = NamesOf();
    ASSERT_TRUE(h);
    // Replaces the page that NamesOf set.
    ASSERT_EQ(VELKACCOUNTDBEnumSetPaging(h.get(), c.start, c.limit, 1), 0);
    ASSERT_EQ(VELKACCOUNTDBEnumSetSkipCountTotal(h.get(), c.skip), 0);
    EXPECT_EQ(RunEnum(h.get()).First(), c.names);
    EXPECT_EQ(VELKACCOUNTDBGetEnumCount(h.get()), c.count);
  }
}

TEST(AccountDbPaging, RefusesNegativeStartAndLimitsBelowMinusOne) {
  fulldb::Write({.kind = 0, .domain = "CORP"}, SmallUsers());
  Handle h = NamesOf();
  ASSERT_TRUE(h);
  // A valid page that differs from the default: start 1 and limit 1 deliver just ana, the second
  // by name, so a refused call that changed start or limit would show.
  ASSERT_EQ(VELKACCOUNTDBEnumSetPaging(h.get(), 1, 1, 1), 0);
  EXPECT_EQ(VELKACCOUNTDBEnumSetPaging(h.get(), -1, 5, 1), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BADARG);
  EXPECT_EQ(VELKACCOUNTDBEnumSetPaging(h.get(), 0, -2, 1), -1);
  EXPECT_EQ(RunEnum(h.get()).First(), Names{"ana"});  // the page set before stays
}

TEST(AccountDbPaging, CountWithFiltersIsEveryMatchingRowOfABigDomain) {
  auto users = fulldb::Generate(0, 3000, 11);
  size_t sales = 0;
  // The expected total is counted here without the database. find looks for a lower-case a only,
  // while the filter ignores case, so the two agree as long as no generated Sales name has an
  // upper-case A as its only one.
  for (const auto &a : users)
    if (a.department == "Sales" && a.name.find('a') != std::string::npos) sales++;
  fulldb::Write({.kind = 0, .domain = "CORP"}, users);
  Handle h = NamesOf();
  ASSERT_TRUE(h);
  ASSERT_EQ(VELKACCOUNTDBEnumSetPaging(h.get(), 10, 25, 1), 0);
  ASSERT_EQ(VELKACCOUNTDBEnumFilterSubString(h.get(), "Name", "a", 0), 0);
  ASSERT_EQ(VELKACCOUNTDBEnumFilterSubString(h.get(), "Department", "Sales", 3), 0);
  ASSERT_EQ(VELKACCOUNTDBAddUpdateTimeClause(h.get()), 0);
  Rows rows = RunEnum(h.get());
  // The page starts at 10 and takes 25, so more than 35 matches guarantee a full page and a total
  // that differs from it.
  ASSERT_GT(sales, 35u);
  EXPECT_EQ(rows.rows.size(), 25u);
  EXPECT_EQ(VELKACCOUNTDBGetEnumCount(h.get()), static_cast<int>(sales));
}

TEST(AccountDbPaging, APageSortedByNameWalksTheNameIndexWithoutSorting) {
  fulldb::Write({.kind = 0, .domain = "CORP"}, fulldb::Generate(0, 2000, 3));
  sqlite3 *db = nullptr;
  // A connection of the test's own, used to ask SQLite how it would run the query that the handle
  // builds.
  ASSERT_EQ(sqlite3_open_v2(fulldb::Path(0, "CORP").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  for (int asc : {1, 0}) {
    for (bool filtered : {false, true}) {
      SCOPED_TRACE("asc " + std::to_string(asc) + (filtered ? " filtered" : ""));
      Handle h = OpenUsers();
      ASSERT_TRUE(h);
      ASSERT_EQ(VELKACCOUNTDBActionInit(h.get(), 6), 0);
      // A page deep in the 2000 rows, where sorting the whole table for 50 rows would cost most.
      ASSERT_EQ(VELKACCOUNTDBEnumSetPaging(h.get(), 1500, 50, asc), 0);
      for (const char *f : {"Name", "distinguishedName", "FullName", "Email"})
        ASSERT_EQ(VELKACCOUNTDBAddFieldValue(h.get(), f, nullptr), 0);
      if (filtered) {
        ASSERT_EQ(VELKACCOUNTDBEnumFilterSubString(h.get(), "Name", "a", 0), 0);
        ASSERT_EQ(VELKACCOUNTDBEnumFilterOU(h.get(), "OU=Sales,DC=corp,DC=example"), 0);
      }
      ASSERT_EQ(VELKACCOUNTDBAddUpdateTimeClause(h.get()), 0);
      ASSERT_EQ(VELKACCOUNTDBEnumAddSortField(h.get(), "Name"), 0);
      char sql[4096];
      int n = VELKACCOUNTDBEnumGetQuery(h.get(), sql, sizeof sql);
      ASSERT_GT(n, 0);
      // The result is the length of the query; a value of sizeof sql or more would mean that the
      // text was cut and could not be explained.
      ASSERT_LT(n, static_cast<int>(sizeof sql));

      std::string plan;
      sqlite3_stmt *st = nullptr;
      // EXPLAIN QUERY PLAN describes the query without running it, so parameters may stay unbound.
      ASSERT_EQ(sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + std::string(sql)).c_str(), -1,
                                   &st, nullptr),
                SQLITE_OK)
          << sql;
      // Column 3 of each plan row holds the readable description; the lines are joined so that the
      // checks can search them as one text.
      while (sqlite3_step(st) == SQLITE_ROW)
        plan += reinterpret_cast<const char *>(sqlite3_column_text(st, 3)) + std::string("\n");
      sqlite3_finalize(st);
      EXPECT_NE(plan.find("USING INDEX accounts_Name"), std::string::npos) << plan;
      // SQLite names a temporary B-tree in the plan when it has to sort. Reading the index
      // forwards or backwards gives both directions without one.
      EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;

      // And the page is the right one.
      Rows rows = RunEnum(h.get());
      // How many accounts pass the filters isn't known here, and start 1500 may lie past the last
      // of them, so the sizes are checked for the unfiltered query alone.
      if (!filtered) {
        ASSERT_EQ(rows.rows.size(), 50u);
        EXPECT_EQ(VELKACCOUNTDBGetEnumCount(h.get()), 2000);
      }
    }
  }
  sqlite3_close(db);
}

TEST(AccountDbPaging, PagesTogetherDeliverEveryRowOnceInOrder) {
  auto users = fulldb::Generate(0, 500, 5);
  fulldb::Write({.kind = 0, .domain = "CORP"}, users);
  Names all;
  // Pages start at 0, 64 and so on up to 512. The one at 448 delivers the last 52 of the 500 rows,
  // and the one at 512 must be empty.
  for (int start = 0; start < 520; start += 64) {
    Handle h = NamesOf();
    ASSERT_TRUE(h);
    // Descending, so the neighbours compared below must not increase.
    ASSERT_EQ(VELKACCOUNTDBEnumSetPaging(h.get(), start, 64, 0), 0);
    Names page = RunEnum(h.get()).First();
    all.insert(all.end(), page.begin(), page.end());
  }
  ASSERT_EQ(all.size(), users.size());
  // Uses SQLite's own case-insensitive comparison, which fits the order of the Name column; equal
  // names are allowed.
  for (size_t i = 1; i < all.size(); i++)
    EXPECT_GE(sqlite3_stricmp(all[i - 1].c_str(), all[i].c_str()), 0) << i;
}

// ---- running ------------------------------------------------------------------------------

TEST(AccountDbRun, ACallbackThatStopsFailsTheRunAfterTheRowsItTook) {
  fulldb::Write({.kind = 0, .domain = "CORP"}, SmallUsers());
  Handle h = NamesOf();
  ASSERT_TRUE(h);
  Rows rows;
  rows.stop_after = 2;
  // Collect refuses the third row, so the run reports failure although two rows were delivered.
  EXPECT_EQ(VELKACCOUNTDBCoreEnumExecForSqliteCallback(h.get(), Collect, &rows), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_READ);
  EXPECT_EQ(rows.rows.size(), 2u);
  // A run that was cut short leaves no count, not even the number of rows taken so far.
  EXPECT_EQ(VELKACCOUNTDBGetEnumCount(h.get()), -1);
  // The handle is still good for another run.
  EXPECT_EQ(RunEnum(h.get()).rows.size(), 6u);
}

TEST(AccountDbRun, RunsWithoutACallbackAndCountsAllTheSame) {
  fulldb::Write({.kind = 0, .domain = "CORP"}, SmallUsers());
  Handle h = NamesOf();
  ASSERT_TRUE(h);
  // Limit 1 makes the total differ from the page, so the count of 6 below can't come from the rows
  // read.
  ASSERT_EQ(VELKACCOUNTDBEnumSetPaging(h.get(), 0, 1, 1), 0);
  EXPECT_EQ(VELKACCOUNTDBCoreEnumExecForSqliteCallback(h.get(), nullptr, nullptr), 0);
  EXPECT_EQ(VELKACCOUNTDBGetEnumCount(h.get()), 6);
}

TEST(AccountDbRun, KeepsReadingTheFileItOpenedWhenTheFetchReplacesIt) {
  fulldb::Write({.kind = 0, .domain = "CORP"}, SmallUsers());
  Handle h = NamesOf();
  ASSERT_TRUE(h);
  // The fetch writes a new file and renames it into place.
  fulldb::Write({.kind = 0, .domain = "NEXT", .link = false}, {User(1, "only")});
  // rename gives the name to the new file, while the old one lives on as long as the open handle
  // refers to it.
  ASSERT_EQ(rename(fulldb::Path(0, "NEXT").c_str(), fulldb::Path(0, "CORP").c_str()), 0);
  EXPECT_EQ(RunEnum(h.get()).rows.size(), 6u);
  // A handle opened now gets the new file. The temporary handle lives until the end of the full
  // expression, so it is still open while RunEnum uses it.
  EXPECT_EQ(RunEnum(NamesOf().get()).First(), Names{"only"});
}

TEST(AccountDbRun, WaitsForAWriterInsteadOfFailingAtOnce) {
  const std::string path = fulldb::Write({.kind = 0, .domain = "CORP"}, SmallUsers());
  // The child uses this pipe to tell the parent that the lock is held; without it the parent might
  // read before the child has begun.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // The fork comes before the parent opens its handle, because an SQLite connection must not be
  // carried into a child process.
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    // Holds the write lock for a moment, as the fetch does when committing.
    sqlite3 *db = nullptr;
    sqlite3_open(path.c_str(), &db);
    // EXCLUSIVE takes the lock at once, not at the first write.
    sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
    // Removes Ben, so the number of rows tells whether the reader saw the state before or after
    // the commit.
    sqlite3_exec(db, "DELETE FROM accounts WHERE rid = 1101", nullptr, nullptr, nullptr);
    (void)!write(ready[1], "x", 1);
    // Holds the lock for 300 ms after the signal; the reader has to be willing to wait longer than
    // that.
    usleep(300 * 1000);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    // _exit leaves without running the parent's exit handlers or flushing its copied output
    // buffers, and keeps the child from going on with the tests.
    _exit(0);
  }
  char c;
  // Blocks until the child has sent its byte, which it does only after its transaction has begun.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  Handle h = NamesOf();
  ASSERT_TRUE(h);
  // Five rows and not six: the reader waited for the commit and then saw its result.
  EXPECT_EQ(RunEnum(h.get()).rows.size(), 5u);
  int status = 0;
  waitpid(writer, &status, 0);
  close(ready[0]);
  close(ready[1]);
}

}  // namespace
