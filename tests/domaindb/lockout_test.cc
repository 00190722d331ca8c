// The domain's lockout duration, read from its user full database.
#include <sqlite3.h>
#include <syslog.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "domaindb/fulldb_gen.h"
#include "sandbox/sandbox.h"
#include "velkwins.h"
#include "vlibc.h"

namespace {

constexpr char kUserFull[] = "/usr/velk/etc/private/.db.domain_user_full.";

// A database at the path made by these statements alone, for shapes the
// fetch never writes.
void RawDb(const std::string &path, const std::string &sql) {
  // Starting from no file lets the CREATE TABLE statements succeed when an earlier case has left a
  // database at the same path.
  sandbox::Remove(path);
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char *err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  // The message is copied before it is freed, and the assertion on rc comes last, so the handle
  // and the message are released on failure too. A failed ASSERT leaves only this helper; the
  // calling test goes on.
  std::string why = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << why;
}

struct Answer {
  int rc;
  std::string text;
};

// The '#' filling lets a test tell a buffer that was never written from one that was set to an
// empty string. The final NUL keeps buf a valid string in either case. cb is the size reported to
// the function and must not exceed the 64 bytes of buf.
Answer Get(const char *domain, int cb = 64) {
  char buf[64];
  std::memset(buf, '#', sizeof buf);
  buf[sizeof buf - 1] = '\0';
  int rc = VELKWinsDomainGetLockoutDuration(domain, buf, cb);
  return {rc, buf};
}

TEST(LockoutDuration, GivesTheStoredValueAsSqliteRendersIt) {
  struct Case {
    std::optional<int64_t> stored;
    std::string expected;
  };
  // The smallest int64 is written as a subtraction because its digits alone don't fit a signed
  // literal. It reads like NULL: an empty text with a result of 0, so having no duration is not an
  // error.
  const Case cases[] = {
      {1800, "1800"},
      {0, "0"},
      {-18000000000, "-18000000000"},
      {INT64_MAX, "9223372036854775807"},
      {-9223372036854775807 - 1, ""},  // the domain reports none
      {std::nullopt, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.expected);
    fulldb::Write({.kind = 0, .domain = "CORP", .lockout_duration = c.stored}, {});
    Answer a = Get("CORP");
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(a.text, c.expected);
  }
}

TEST(LockoutDuration, ReadsTheDatabaseOfTheUpperCaseName) {
  // The two durations differ, so the answer shows which file was read.
  fulldb::Write({.kind = 0, .domain = "CORP", .lockout_duration = 600, .link = false}, {});
  fulldb::Write({.kind = 0, .domain = "TRUST", .lockout_duration = 900, .link = false}, {});
  EXPECT_EQ(Get("corp").text, "600");
  EXPECT_EQ(Get("Trust").text, "900");
}

TEST(LockoutDuration, CutsTheTextToTheCallersBuffer) {
  fulldb::Write({.kind = 0, .domain = "CORP", .lockout_duration = -18000000000}, {});
  struct Case {
    int cb;
    std::string expected;
  };
  // cb includes the terminating NUL. The full text has 12 characters, so 13 holds it all, 12 drops
  // the last digit, 4 leaves "-18" and 1 leaves room for the NUL alone. A cut text still counts as
  // success.
  for (const Case &c : {Case{1, ""}, Case{4, "-18"}, Case{12, "-1800000000"},
                        Case{13, "-18000000000"}}) {
    SCOPED_TRACE(c.cb);
    Answer a = Get("CORP", c.cb);
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(a.text, c.expected);
  }
}

TEST(LockoutDuration, TakesTheLastRowThatHoldsADuration) {
  struct Case {
    std::string rows;
    std::string expected;
  };
  // NULL and the smallest int64 are passed over rather than ending the search, so the 600 before
  // them is still found. A table with no rows succeeds with an empty text.
  const Case cases[] = {
      {"(600),(900)", "900"},
      {"(600),(-9223372036854775808)", "600"},
      {"(600),(NULL)", "600"},
      {"", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.rows);
    std::string sql = "CREATE TABLE dominfo (lockoutDuration INTEGER, lastUpdate INTEGER);";
    // With no rows the INSERT is left out, since VALUES with nothing behind it is a syntax error.
    if (!c.rows.empty()) sql += "INSERT INTO dominfo (lockoutDuration) VALUES " + c.rows + ";";
    RawDb(fulldb::Path(0, "CORP"), sql);
    Answer a = Get("CORP");
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(a.text, c.expected);
  }
}

TEST(LockoutDuration, ADatabaseTheQueryCantRunOnFailsItsIntegrityCheck) {
  struct Case {
    const char *name;
    std::string sql;  // empty: not a database at all
  };
  const Case cases[] = {
      {"no dominfo table", "CREATE TABLE accounts (rid INTEGER PRIMARY KEY, Name TEXT);"},
      {"column declared in another case",
       "CREATE TABLE dominfo (LOCKOUTDURATION INTEGER); INSERT INTO dominfo VALUES (600);"},
      {"not a database", ""},
  };
  const std::string path = fulldb::Path(0, "CORP");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.sql.empty())
      sandbox::WriteFile(path, std::string(4096, 'x'));
    else
      RawDb(path, c.sql);
    // Cleared for each case, so that a line logged by the case before can't satisfy the checks
    // below.
    sandbox::ClearSyslog();
    Answer a = Get("CORP");
    EXPECT_EQ(a.rc, -1);
    EXPECT_EQ(a.text[0], '#');  // not written
    EXPECT_EQ(VLIBCErrGet(), 0x0900);
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, "domain_get_lockoutDuration:"));
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, "check full db(" + path + ") integrity fail: "));
  }
}

TEST(LockoutDuration, WithoutADatabaseForTheDomainFailsQuietly) {
  fulldb::Write({.kind = 0, .domain = "CORP", .link = false}, {});
  // A group database does not count.
  fulldb::Write({.kind = 1, .domain = "OTHER", .link = false}, {});
  // Sets the error code to a known 0, so the check afterwards shows that the call left it alone. A
  // missing database is thus told apart from a broken one, which sets 0x0900.
  VLIBCErrSetEx(0, "", 0);
  sandbox::ClearSyslog();
  Answer a = Get("OTHER");
  EXPECT_EQ(a.rc, -1);
  EXPECT_EQ(a.text[0], '#');
  EXPECT_EQ(VLIBCErrGet(), 0);
  EXPECT_TRUE(sandbox::Syslog().empty());
}

TEST(LockoutDuration, RefusesADomainThatIsNoFileName) {
  // The own domain's database is there: a name that walked out of the
  // directory would find a file.
  fulldb::Write({.kind = 0, .domain = "CORP"}, {});
  // Puts a real file where the name "/CORP" would lead when appended to the file name prefix. The
  // refusal then can't be put down to a missing file.
  sandbox::WriteFile("/usr/velk/etc/private/.db.domain_user_full./CORP", "");
  for (const char *name : {".", "..", "/CORP", "../private/.db.domain_user_full.CORP"}) {
    SCOPED_TRACE(name);
    VLIBCErrSetEx(0, "", 0);
    EXPECT_EQ(Get(name).rc, -1);
    EXPECT_EQ(VLIBCErrGet(), 0x0D00);
  }
  sandbox::ClearSyslog();
  // The buffer is missing too, yet the logged condition names szDomain, so the domain is what gets
  // reported.
  EXPECT_EQ(VELKWinsDomainGetLockoutDuration(nullptr, nullptr, 0), -1);
  EXPECT_EQ(VLIBCErrGet(), 0x0D00);
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "Invaild Argument (((void *)0) != szDomain)=[0]"));
}

}  // namespace
