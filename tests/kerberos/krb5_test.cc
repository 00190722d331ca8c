// krb5.conf for the joined domain, and the Kerberos login: which credential
// cache gets the ticket, what the join's login writes and runs, and what a
// real KDC's answers turn into.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <syslog.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kerberos/krb5_login.h"
#include "kerberos/test_kdc.h"
#include "sandbox/sandbox.h"
#include "velkwins.h"
#include "vlibc.h"

namespace {

using velk::kerberos::Krb5LoginBegin;
using velk::kerberos::Krb5LoginCtx;
using velk::kerberos::Krb5LoginEnd;

constexpr char kKrb5Conf[] = "/etc/krb5.conf";
constexpr char kClockTool[] = "/usr/velk/sbin/velksyncdctime";
constexpr char kNet[] = "/usr/local/bin/net";
constexpr char kRealm[] = "TEST.EXAMPLE";
// Expected in the join state after a wrong password. The syslog for the same login carries "
// Password incorrect" instead, so the two texts are checked separately.
constexpr char kClientNotFound[] =
    "Client not found in Kerberos database while getting initial credentials";

// The file as the writer lays it out.
std::string Krb5Conf(const std::string &realm, bool dns_lookup_kdc,
                     const std::vector<std::string> &kdcs) {
  // The realm block is written even when there are no addresses. An empty list gives "\tREALM = {"
  // directly followed by "\t}", and tests with the list "*" count on exactly that.
  std::string s =
      "[libdefaults]\n"
      "\tpermitted_enctypes = aes256-cts-hmac-sha1-96 aes128-cts-hmac-sha1-96 "
      "aes128-cts-hmac-sha256-128 des3-cbc-sha1 arcfour-hmac-md5 aes256-cts-hmac-sha384-192 "
      "camellia128-cts-cmac camellia256-cts-cmac\n"
      "\tdefault_realm = " + realm + "\n"
      "\tdns_lookup_realm = false\n"
      "\tdns_lookup_kdc = " + (dns_lookup_kdc ? "true" : "false") + "\n"
      "\n"
      "[realms]\n"
      "\t" + realm + " = {\n";
  for (const std::string &kdc : kdcs) s += "\t\tkdc = " + kdc + "\n";
  return s + "\t}\n";
}

// Value-initialising the record leaves szUser and szPassword null, so a test that needs an account
// must set both itself. The two strings are cut to the size of their fields if they are longer.
VELKWinsJoinParam Record(const char *realm, const char *dclist) {
  VELKWinsJoinParam p{};
  std::snprintf(p.szRealm, sizeof p.szRealm, "%s", realm);
  std::snprintf(p.szDCList, sizeof p.szDCList, "%s", dclist);
  return p;
}

// The mask drops the file type and keeps the permission and set-id bits. A path that can't be
// examined gives 0, which fails a comparison with 0644 instead of passing by accident.
mode_t ModeOf(const char *path) {
  struct stat st {};
  return stat(path, &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Describes both a context that was ended and one whose Krb5LoginBegin failed. A new member of the
// context that holds something has to be added here, or the tests won't notice it being left
// behind.
bool IsZero(const Krb5LoginCtx &c) {
  return c.context == nullptr && c.out_cc == nullptr && c.me == nullptr && c.name == nullptr &&
         c.switch_to_cache == 0;
}

// The full name of the login's output cache.
std::string OutputCacheName(const Krb5LoginCtx &c) {
  // The library allocates the name, so it is copied before being freed with the same context. That
  // context must still be open, which is why callers ask for the name before Krb5LoginEnd.
  char *full = nullptr;
  if (krb5_cc_get_full_name(c.context, c.out_cc, &full) != 0) return "";
  std::string s = full;
  krb5_free_string(c.context, full);
  return s;
}

// Joins the recorded function and text as "func: text", for instance "VELKWinsDoKrb5Login: Error
// System.". A failed read gives an empty string, which the tests take as nothing recorded once
// they have removed the state file.
std::string JoinState() {
  char func[256] = "", text[1024] = "";
  if (VELKWinsJoinStateGet(func, sizeof func, text, sizeof text) != 0) return "";
  return std::string(func) + ": " + text;
}

// A configuration the Kerberos library refuses to load.
void BreakKrb5Config() {
  // The section header lacks its closing bracket and the brace is never closed, so parsing fails.
  // The environment variable outlives the test that sets it, and PlainKrb5Config is what takes it
  // back.
  sandbox::WriteFile("/tmp/broken-krb5.conf", "[libdefaults\n x = {\n");
  setenv("KRB5_CONFIG", "/tmp/broken-krb5.conf", 1);
}

// A client configuration for code that never reaches a KDC.
void PlainKrb5Config() {
  // With no addresses and DNS lookup off, the file offers no way to find a KDC. Unsetting the
  // variable matters as much as the file, since the library would otherwise go on reading the path
  // an earlier test chose.
  sandbox::WriteFile(kKrb5Conf, Krb5Conf(kRealm, false, {}));
  unsetenv("KRB5_CONFIG");
}

// ---- krb5.conf --------------------------------------------------------------

TEST(Krb5Conf, WritesTheWholeLayoutByteForByte) {
  // With the old file gone, the mode checked at the end must come from the writer and can't be
  // carried over from a file that was already there.
  sandbox::Remove(kKrb5Conf);
  VELKWinsJoinParam p = Record("CORP.EXAMPLE", "10.0.0.5,10.0.0.6:88,*");
  // The flags are "use the list" and "look KDCs up in DNS", in that order. The result is 1 on
  // success and -1 on failure, unlike the login functions, where 0 is success.
  ASSERT_EQ(VELKWinsCreateKrb5Conf(&p, 1, 0), 1);
  EXPECT_EQ(sandbox::ReadFile(kKrb5Conf),
            "[libdefaults]\n"
            "\tpermitted_enctypes = aes256-cts-hmac-sha1-96 aes128-cts-hmac-sha1-96 "
            "aes128-cts-hmac-sha256-128 des3-cbc-sha1 arcfour-hmac-md5 "
            "aes256-cts-hmac-sha384-192 camellia128-cts-cmac camellia256-cts-cmac\n"
            "\tdefault_realm = CORP.EXAMPLE\n"
            "\tdns_lookup_realm = false\n"
            "\tdns_lookup_kdc = false\n"
            "\n"
            "[realms]\n"
            "\tCORP.EXAMPLE = {\n"
            "\t\tkdc = 10.0.0.5\n"
            "\t\tkdc = 10.0.0.6\n"
            "\t}\n");
  EXPECT_EQ(ModeOf(kKrb5Conf), 0644u);
}

// Two outputs are derived from three inputs. The kdc lines are the usable items of the list, cut
// at the first colon. DNS lookup is on if the list is unused or empty, or if the lookup flag is
// exactly 1.
TEST(Krb5Conf, KdcLinesAndDnsLookupFollowTheAddressList) {
  struct Case {
    const char *name;
    const char *list;
    int use_list;
    int dns_lookup;
    std::vector<std::string> kdcs;
    bool dns_lookup_kdc;
  };
  // A lone star is not an empty list: both give no kdc lines, but "*" leaves DNS lookup off unless
  // asked for, while "" turns it on. The star is recognised on the item as it stands, before the
  // port is cut, so "*:88" becomes the address "*".
  const Case cases[] = {
      {"list not used", "10.0.0.5,10.0.0.6", 0, 0, {}, true},
      {"list not used, lookup asked", "10.0.0.5", 0, 1, {}, true},
      {"ports dropped, star skipped", "10.0.0.5,10.0.0.6:88,*", 1, 0, {"10.0.0.5", "10.0.0.6"},
       false},
      {"same list, lookup asked", "10.0.0.5,10.0.0.6:88,*", 1, 1, {"10.0.0.5", "10.0.0.6"}, true},
      {"empty list", "", 1, 0, {}, true},
      {"only a star", "*", 1, 0, {}, false},
      {"only a star, lookup asked", "*", 1, 1, {}, true},
      {"a star with a port is an address", "*:88", 1, 0, {"*"}, false},
      {"lookup flag 2 is not 1", "10.0.0.5", 1, 2, {"10.0.0.5"}, false},
      {"any nonzero flag uses the list", "10.0.0.5", 7, 0, {"10.0.0.5"}, false},
      {"empty items dropped", ",10.0.0.5,,dc1.corp.example:88:x,", 1, 0,
       {"10.0.0.5", "dc1.corp.example"}, false},
      {"blanks around items dropped", " 10.0.0.5 ,\t10.0.0.6:88, * , ,", 1, 0,
       {"10.0.0.5", "10.0.0.6"}, false},
  };
  // The file is not removed between cases, so each call must replace what the previous case wrote.
  // Leftover lines would fail the comparison of the whole text.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    VELKWinsJoinParam p = Record("CORP.EXAMPLE", c.list);
    EXPECT_EQ(VELKWinsCreateKrb5Conf(&p, c.use_list, c.dns_lookup), 1);
    EXPECT_EQ(sandbox::ReadFile(kKrb5Conf), Krb5Conf("CORP.EXAMPLE", c.dns_lookup_kdc, c.kdcs));
  }
}

TEST(Krb5Conf, RefusesLineBreaksBlanksAndBracesAndKeepsTheOldFile) {
  struct Case {
    const char *name;
    const char *realm;
    const char *list;
    int use_list;
    int rc;
  };
  const Case cases[] = {
      {"realm with a line feed", "CORP.EXAMPLE\n[realms]", "", 0, -1},
      {"realm with a carriage return", "CORP\r.EXAMPLE", "", 0, -1},
      {"realm with a blank", "CORP EXAMPLE", "", 0, -1},
      {"realm with a tab", "CORP\tEXAMPLE", "", 0, -1},
      {"realm with an opening brace", "CORP{", "", 0, -1},
      {"realm with a closing brace", "}CORP", "", 0, -1},
      {"address with a line feed", "CORP.EXAMPLE", "10.0.0.5,10.0.0.6\n\tkdc = evil", 1, -1},
      {"address with a blank", "CORP.EXAMPLE", "10.0.0.5,10.0 .0.6", 1, -1},
      {"address with a brace", "CORP.EXAMPLE", "10.0.0.5}", 1, -1},
      {"an unused list is not looked at", "CORP.EXAMPLE", "10.0.0.5 }\n", 0, 1},
      {"what follows the port is not written", "CORP.EXAMPLE", "10.0.0.5:88 x", 1, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::WriteFile(kKrb5Conf, "old\n");
    // Clears the error left by the previous case, so that the 0x0D00 expected below must have been
    // set by this call.
    VLIBCErrSetEx(0, "", 0);
    VELKWinsJoinParam p = Record(c.realm, c.list);
    EXPECT_EQ(VELKWinsCreateKrb5Conf(&p, c.use_list, 1), c.rc);
    if (c.rc == -1) {
      EXPECT_EQ(VLIBCErrGet(), 0x0D00);
      EXPECT_EQ(sandbox::ReadFile(kKrb5Conf), "old\n");
    } else {
      EXPECT_NE(sandbox::ReadFile(kKrb5Conf), "old\n");
    }
  }
}

// A null record gives the same -1 as a refused realm, but without an error code or a log line.
// Only the return value tells the caller about it.
TEST(Krb5Conf, NullRecordTouchesNothing) {
  sandbox::WriteFile(kKrb5Conf, "old\n");
  VLIBCErrSetEx(0, "", 0);
  sandbox::ClearSyslog();
  EXPECT_EQ(VELKWinsCreateKrb5Conf(nullptr, 1, 1), -1);
  EXPECT_EQ(VLIBCErrGet(), 0);
  EXPECT_TRUE(sandbox::Syslog().empty());
  EXPECT_EQ(sandbox::ReadFile(kKrb5Conf), "old\n");
}

TEST(Krb5Conf, UnwritableFileIsReportedAndLeftAsItWas) {
  sandbox::Remove(kKrb5Conf);
  // A directory that isn't empty stands where the file should go, so it can be neither opened for
  // writing nor replaced by a rename. It works for root too, where removing write permission would
  // not.
  sandbox::MakeDirs(std::string(kKrb5Conf) + "/keep");
  VELKWinsJoinParam p = Record("CORP.EXAMPLE", "10.0.0.5");
  EXPECT_EQ(VELKWinsCreateKrb5Conf(&p, 1, 1), -1);
  EXPECT_EQ(VLIBCErrGet(), 0x0900);
  EXPECT_TRUE(sandbox::Exists(std::string(kKrb5Conf) + "/keep"));
  // rmdir takes only empty directories, so the inner one goes first. Left in place, they would
  // keep later tests from writing krb5.conf.
  rmdir((std::string(kKrb5Conf) + "/keep").c_str());
  rmdir(kKrb5Conf);
}

// ---- the join account's principal ---------------------------------------------

TEST(JoinPrincipal, LeadingDashGetsABackslash) {
  struct Case {
    std::string user;
    std::string text;
  };
  // Only a dash in first position is escaped; "ad-min" stays as it is. An empty user is not
  // refused here and simply yields "@CORP.EXAMPLE".
  const Case cases[] = {
      {"-admin", "\\-admin@CORP.EXAMPLE"},
      {"admin", "admin@CORP.EXAMPLE"},
      {"ad-min", "ad-min@CORP.EXAMPLE"},
      {"", "@CORP.EXAMPLE"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.user);
    EXPECT_EQ(velk::kerberos::JoinPrincipalText(c.user.c_str(), "CORP.EXAMPLE"), c.text);
  }
  // The limit applies to the finished text, escape included: one backslash, the dash and 1021
  // letters make 1023 characters. The realm falls off completely, and the function reports no
  // error.
  std::string long_user = "-" + std::string(2000, 'u');
  std::string text = velk::kerberos::JoinPrincipalText(long_user.c_str(), "CORP.EXAMPLE");
  EXPECT_EQ(text, "\\" + long_user.substr(0, 1022)) << "cut to 1023 characters";
}

// The other half of the escaping: parsing the principal removes the backslash again, so the
// context's name and the log show the account as the user typed it.
TEST(JoinPrincipal, BackslashIsAnEscapeNotPartOfTheName) {
  PlainKrb5Config();
  setenv("KRB5CCNAME", "FILE:/tmp/cc-dash", 1);
  Krb5LoginCtx ctx{};
  ASSERT_EQ(Krb5LoginBegin("\\-admin@CORP.EXAMPLE", &ctx), 1);
  EXPECT_STREQ(ctx.name, "-admin@CORP.EXAMPLE");
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "using principal: -admin@CORP.EXAMPLE"));
  Krb5LoginEnd(&ctx);
  EXPECT_TRUE(IsZero(ctx));
}

// ---- choosing the credential cache ----------------------------------------------

TEST(LoginBegin, ChoosesTheOutputCacheByTheCollectionRules) {
  // Negative values can't collide with the indices of set-up caches, which start at 0, so one
  // field can hold either kind of expectation.
  constexpr int kDefault = -1, kNew = -2;
  struct Case {
    const char *name;
    const char *ccname;
    std::vector<std::string> primary_first;  // principals of caches set up, the first primary
    const char *principal;
    int out;  // kDefault, kNew, or the index of a set-up cache
    int switch_to_cache;
  };
  // The flag follows the type and content of the default cache. A file cache or an empty
  // collection is used directly with flag 0. A collection that already has a primary gives flag 1,
  // whether the principal's own cache is found or a new one is made.
  const Case cases[] = {
      {"file cache of another principal", "FILE:/tmp/c1", {"alice@TEST.EXAMPLE"},
       "bob@TEST.EXAMPLE", kDefault, 0},
      {"empty collection", "DIR:/tmp/c2", {}, "bob@TEST.EXAMPLE", kDefault, 0},
      {"collection whose primary is another's", "DIR:/tmp/c3", {"alice@TEST.EXAMPLE"},
       "bob@TEST.EXAMPLE", kNew, 1},
      {"collection holding the principal's cache", "DIR:/tmp/c4",
       {"alice@TEST.EXAMPLE", "bob@TEST.EXAMPLE"}, "bob@TEST.EXAMPLE", 1, 1},
      {"primary of the same principal", "DIR:/tmp/c5", {"bob@TEST.EXAMPLE"},
       "bob@TEST.EXAMPLE", 0, 1},
  };
  PlainKrb5Config();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    setenv("KRB5CCNAME", c.ccname, 1);
    // The directory has to exist before caches can be made in it. Skipping the four characters of
    // "DIR:" leaves the plain path.
    if (std::strncmp(c.ccname, "DIR:", 4) == 0) sandbox::MakeDirs(c.ccname + 4, 0700);
    std::vector<std::string> made;
    // The first cache is made under the default name and the others under an empty one. In the c4
    // case this puts alice's cache at index 0 as primary and bob's at index 1, which is the one
    // the login must find.
    for (size_t i = 0; i < c.primary_first.size(); i++)
      made.push_back(testkdc::InitCache(c.primary_first[i], i == 0 ? c.ccname : ""));
    for (const std::string &m : made) ASSERT_FALSE(m.empty());
    // Taken before the login begins, since it serves twice: as the expected output cache in the
    // kDefault cases, and at the end as proof that the default hasn't moved.
    std::string default_name = testkdc::ReadDefaultCache().name;

    Krb5LoginCtx ctx{};
    ASSERT_EQ(Krb5LoginBegin(c.principal, &ctx), 1);
    std::string out = OutputCacheName(ctx);
    EXPECT_EQ(ctx.switch_to_cache, c.switch_to_cache);
    if (c.out == kDefault) {
      EXPECT_EQ(out, default_name);
    } else if (c.out == kNew) {
      // Asking rfind to search at position 0 only makes it a prefix test. A single cache inside a
      // collection is named with two colons, so for DIR:/tmp/c3 the name must start with
      // "DIR::/tmp/c3/".
      EXPECT_EQ(out.rfind("DIR::" + std::string(c.ccname + 4) + "/", 0), 0u) << out;
      for (const std::string &m : made) EXPECT_NE(out, m);
    } else {
      EXPECT_EQ(out, made[static_cast<size_t>(c.out)]);
    }
    Krb5LoginEnd(&ctx);
    EXPECT_TRUE(IsZero(ctx));
    // Beginning and ending a login only carries the wish to switch in switch_to_cache. The switch
    // belongs to a login that succeeded, as the collection tests against the KDC show.
    EXPECT_EQ(testkdc::ReadDefaultCache().name, default_name) << "nothing switched yet";
  }
}

TEST(LoginBegin, FailuresAreLoggedAndLeaveNothingHeld) {
  struct Case {
    const char *name;
    bool broken_config;
    const char *ccname;
    const char *principal;
    const char *log;
  };
  // The cases fail at successive steps: making the context, opening the default cache, parsing the
  // name. The later the failure, the more has to be released again, and IsZero checks that for
  // each.
  const Case cases[] = {
      {"configuration the library can't load", true, "FILE:/tmp/cc", "bob@TEST.EXAMPLE",
       "initial krb5 lib err"},
      {"unknown cache type", false, "NOSUCHTYPE:/tmp/cc", "bob@TEST.EXAMPLE",
       "get default ccache error"},
      {"malformed principal", false, "FILE:/tmp/cc", "bob@TEST@EXAMPLE",
       "parsing principal name error bob@TEST@EXAMPLE"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before the break: it unsets KRB5_CONFIG, so the broken configuration of the first
    // case doesn't spill into the next two.
    PlainKrb5Config();
    if (c.broken_config) BreakKrb5Config();
    setenv("KRB5CCNAME", c.ccname, 1);
    sandbox::ClearSyslog();
    Krb5LoginCtx ctx{};
    EXPECT_EQ(Krb5LoginBegin(c.principal, &ctx), 0);
    EXPECT_TRUE(IsZero(ctx));
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, std::string("domain_do_krb5login:")));
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, c.log));

    sandbox::ClearSyslog();
    // The same failure seen through the public call: a 0 from Krb5LoginBegin becomes -1, which
    // keeps it apart from the 1 given when the KDC turns a login down.
    EXPECT_EQ(VELKWinsKinit(c.principal, "pw"), -1);
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, " kinit failed"));
  }
}

// ---- VELKWinsKinit's arguments ------------------------------------------------------

TEST(Kinit, NullArgumentsAreRefusedBeforeTheLibraryIsLoaded) {
  struct Case {
    const char *upn;
    const char *password;
    const char *condition;
  };
  // The log holds the text of the checked condition, so the spelling counts: one check shows NULL
  // expanded and the other doesn't. With both arguments null the name is reported, because it is
  // checked first.
  const Case cases[] = {
      {nullptr, "pw", "(((void *)0) != szUPN)=[0]"},
      {"bob@TEST.EXAMPLE", nullptr, "(NULL != szPassword)=[0]"},
      {nullptr, nullptr, "(((void *)0) != szUPN)=[0]"},
  };
  // With a configuration it can't load, any context made would be logged.
  BreakKrb5Config();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.condition);
    sandbox::ClearSyslog();
    VLIBCErrSetEx(0, "", 0);
    EXPECT_EQ(VELKWinsKinit(c.upn, c.password), -1);
    EXPECT_EQ(VLIBCErrGet(), 0x0D00);
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, std::string("Invaild Argument ") + c.condition));
    EXPECT_FALSE(sandbox::LoggedAny("initial krb5 lib err"));
    EXPECT_FALSE(sandbox::LoggedAny("kinit "));
  }
}

// ---- the join's login, before any KDC is asked ----------------------------------------

TEST(DoKrb5Login, StarRealmReturnsAtOnce) {
  sandbox::FakeProgram clock(kClockTool);
  clock.Install();
  // The record of runs outlives the FakeProgram object, so earlier tests may have left entries.
  // Only a comparison with this count shows whether the tool ran here.
  size_t clock_runs = clock.Runs().size();
  sandbox::WriteFile(kKrb5Conf, "old\n");
  sandbox::Remove("/var/log/winlock.state");
  sandbox::ClearSyslog();
  VELKWinsJoinParam p = Record("*", "*");
  p.szUser = "alice";
  p.szPassword = "pw";
  // The star realm is checked ahead of everything else. It returns -1 silently, with no log line,
  // no join state and krb5.conf untouched.
  EXPECT_EQ(VELKWinsDoKrb5Login(&p, 1), -1);
  EXPECT_EQ(sandbox::ReadFile(kKrb5Conf), "old\n");
  EXPECT_EQ(clock.Runs().size(), clock_runs) << "the clock tool did not run";
  EXPECT_TRUE(sandbox::Syslog().empty());
  EXPECT_EQ(JoinState(), "");
}

TEST(DoKrb5Login, RecordWithoutAccountOrARealmLikeAnOptionIsRefusedBeforeAnythingIsWritten) {
  sandbox::FakeProgram clock(kClockTool);
  clock.Install();
  size_t clock_runs = clock.Runs().size();
  struct Case {
    bool record;
    const char *user;
    const char *password;
    const char *realm;
    const char *condition;
  };
  // Each case breaks one condition while the rest of the record stays valid, so the logged
  // condition shows which check refused it. The null record is tried with a filled p that is
  // simply not passed.
  const Case cases[] = {
      {false, "alice", "pw", kRealm, "(((void *)0) != pParam)=[0]"},
      {true, nullptr, "pw", kRealm, "(((void *)0) != pParam->szUser)=[0]"},
      {true, "alice", nullptr, kRealm, "(NULL != pParam->szPassword)=[0]"},
      // the clock tool would read it as one of its options
      {true, "alice", "pw", "-D10X.EXAMPLE.TEST", "('-' != *pParam->szRealm)=[0]"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.condition);
    sandbox::WriteFile(kKrb5Conf, "old\n");
    VELKWinsJoinParam p = Record(c.realm, "*");
    p.szUser = c.user;
    p.szPassword = c.password;
    EXPECT_EQ(VELKWinsDoKrb5Login(c.record ? &p : nullptr, 1), -1);
    EXPECT_EQ(VLIBCErrGet(), 0x0D00);
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, std::string("Invaild Argument ") + c.condition));
    EXPECT_EQ(sandbox::ReadFile(kKrb5Conf), "old\n");
  }
  EXPECT_EQ(clock.Runs().size(), clock_runs) << "the clock tool did not run";
}

TEST(DoKrb5Login, Krb5ConfThatCantBeWrittenEndsTheLogin) {
  struct Case {
    const char *name;
    const char *realm;
    // The expected code also picks the setup: 0x0900 makes krb5.conf a directory, while 0x0D00
    // relies on the blank in the realm. Both end in the same log line and join state, so only this
    // code tells them apart.
    int err;
  };
  const Case cases[] = {
      {"krb5.conf is a directory", kRealm, 0x0900},
      {"realm with a blank", "TEST EXAMPLE", 0x0D00},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::FakeProgram clock(kClockTool);
    clock.Install();
    size_t clock_runs = clock.Runs().size();
    sandbox::Remove("/var/log/winlock.state");
    sandbox::Remove(kKrb5Conf);
    if (c.err == 0x0900) sandbox::MakeDirs(kKrb5Conf);
    sandbox::ClearSyslog();
    VELKWinsJoinParam p = Record(c.realm, "*");
    p.szUser = "alice";
    p.szPassword = "pw";
    EXPECT_EQ(VELKWinsDoKrb5Login(&p, 1), -1);
    EXPECT_EQ(VLIBCErrGet(), c.err);
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, "can't create krb5 conf"));
    EXPECT_EQ(JoinState(), "VELKWinsDoKrb5Login: Error System.");
    EXPECT_EQ(clock.Runs().size(), clock_runs) << "the clock tool did not run";
    // Removes the directory so that the next case and later tests can write the file again.
    if (c.err == 0x0900) rmdir(kKrb5Conf);
  }
}

// ---- the clock tool's stand-in -------------------------------------------------------------

TEST(ClockStandIn, PrintsTheControllersOffsetAndNeverFails) {
  std::string here = __FILE__;
  // The script is found from this source file's own path: everything before the last "/tests/" is
  // the root of the tree. For example, /src/tests/kerberos/krb5_test.cc leads to
  // /src/platform/sbin/velksyncdctime.
  std::string script = sandbox::ReadFile(
      here.substr(0, here.rfind("/tests/")) + "/platform/sbin/velksyncdctime");
  ASSERT_FALSE(script.empty());
  // Puts the real script where other tests install a fake, so those tests have to install theirs
  // anew, as each of them does.
  sandbox::WriteFile(kClockTool, script, 0755);

  struct Case {
    const char *name;
    const char *realm;  // nullptr: no argument
    std::vector<std::string> net_args;
    std::string net_out;
    int net_status;
    std::string printed;
  };
  // Whatever form net uses, the script prints one line in one form: "Server time offset: 12" comes
  // out as "Server_time_offset=12", and other lines are dropped. When net exits with 255, the
  // script prints nothing and still exits with 0.
  const Case cases[] = {
      {"appliance form", "CORP.EXAMPLE", {"ads", "info", "-S", "CORP.EXAMPLE"},
       "LDAP_server=10.0.0.5\nServer_time_offset=-3\n", 0, "Server_time_offset=-3\n"},
      {"stock form", "CORP.EXAMPLE", {"ads", "info", "-S", "CORP.EXAMPLE"},
       "Realm: CORP.EXAMPLE\nServer time offset: 12\n", 0, "Server_time_offset=12\n"},
      {"no realm asks any controller", nullptr, {"ads", "info"}, "Server_time_offset=0\n", 0,
       "Server_time_offset=0\n"},
      {"net fails", "CORP.EXAMPLE", {"ads", "info", "-S", "CORP.EXAMPLE"}, "", 255, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::FakeProgram net(kNet);
    size_t before = net.Runs().size();  // runs of earlier cases stay recorded
    net.OnExactly(c.net_args).Prints(c.net_out).Exits(c.net_status);
    // A call with other arguments prints nothing and exits with 99, so a wrong command line shows
    // up in the output as well as in the recorded argv.
    net.Otherwise().Exits(99);
    net.Install();
    // The argument list is variadic and ends with a null pointer. The cast is needed because a
    // bare NULL may be passed as an integer there.
    FILE *out = c.realm ? VLIBCPopen(kClockTool, "r", c.realm, static_cast<char *>(nullptr))
                        : VLIBCPopen(kClockTool, "r", static_cast<char *>(nullptr));
    ASSERT_NE(out, nullptr);
    std::string printed;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) printed.append(buf, n);
    int status = VLIBCPclose(out);
    EXPECT_EQ(printed, c.printed);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::vector<std::string> argv{kNet};
    argv.insert(argv.end(), c.net_args.begin(), c.net_args.end());
    // An assertion and not an expectation, since the next line reads element "before", which
    // exists only if a run was added.
    ASSERT_EQ(net.Runs().size(), before + 1);
    EXPECT_EQ(net.Runs()[before].argv, argv);
  }
}

// ---- against a real KDC -----------------------------------------------------------------------

constexpr char kAlice[] = "alice@TEST.EXAMPLE";
constexpr char kBob[] = "bob@TEST.EXAMPLE";
constexpr char kAlicePw[] = "alice-Secret-1";
constexpr char kBobPw[] = "bob-Secret-2";
// The ticket-granting ticket's service name. The tests compare a cache's whole server list with
// it, so an additional ticket would fail them too.
constexpr char kTgt[] = "krbtgt/TEST.EXAMPLE@TEST.EXAMPLE";

// Gives each test its own KDC with alice and bob, a clock tool that copies the krb5.conf it sees,
// and a clean join state. Tests choose their own credential cache through KRB5CCNAME, which is
// unset afterwards.
class WithKdc : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // Skipping here returns from SetUp and the test body doesn't run, but TearDown still does. It
    // copes because resetting an empty pointer does nothing.
    if (!testkdc::TestKdc::Available(&why)) GTEST_SKIP() << why;
    kdc_ = std::make_unique<testkdc::TestKdc>(
        kRealm, testkdc::TestKdc::Principals{{"alice", kAlicePw}, {"bob", kBobPw}});
    ASSERT_TRUE(kdc_->Start(&why)) << why;
    // Each run keeps krb5.conf as the clock tool found it.
    clock_.Otherwise().Runs("cat /etc/krb5.conf >> /tmp/krb5-seen");
    clock_.Install();
    clock_base_ = clock_.Runs().size();
    // The fake appends to this file, so it must be gone before the first run. Two runs then leave
    // two copies of krb5.conf one after the other.
    sandbox::Remove("/tmp/krb5-seen");
    sandbox::Remove("/var/log/winlock.state");
  }
  void TearDown() override {
    kdc_.reset();
    unsetenv("KRB5CCNAME");
  }

  // A fresh collection as the default cache.
  void UseCollection(const std::string &dir) {
    sandbox::MakeDirs(dir, 0700);
    setenv("KRB5CCNAME", ("DIR:" + dir).c_str(), 1);
  }

  // The clock tool's runs in this test (the record outlives a test).
  std::vector<sandbox::FakeProgram::Run> ClockRuns() const {
    std::vector<sandbox::FakeProgram::Run> runs = clock_.Runs();
    runs.erase(runs.begin(), runs.begin() + static_cast<long>(clock_base_));
    return runs;
  }

  std::unique_ptr<testkdc::TestKdc> kdc_;
  sandbox::FakeProgram clock_{kClockTool};
  size_t clock_base_ = 0;
};

TEST_F(WithKdc, JoinLoginWithTheRightPasswordStoresTheTicket) {
  setenv("KRB5CCNAME", "FILE:/tmp/join-cc", 1);
  VELKWinsJoinParam p = Record(kRealm, "*");
  p.szUser = "alice";
  p.szPassword = kAlicePw;
  sandbox::ClearSyslog();
  EXPECT_EQ(VELKWinsDoKrb5Login(&p, 1), 0);

  testkdc::CacheInfo cc = testkdc::ReadCache("FILE:/tmp/join-cc");
  EXPECT_EQ(cc.principal, kAlice);
  EXPECT_EQ(cc.servers, std::vector<std::string>{kTgt});
  EXPECT_EQ(cc.clients, std::vector<std::string>{kAlice});
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "domain_do_krb5login:"));
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, " kinit success"));
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "using principal: alice@TEST.EXAMPLE"));
  // With the list "*" and flag 1, the first try writes no kdc line and turns DNS lookup on. It
  // succeeded, so this version stays and the clock tool ran once.
  EXPECT_EQ(sandbox::ReadFile(kKrb5Conf), Krb5Conf(kRealm, true, {}));
  ASSERT_EQ(ClockRuns().size(), 1u);
  EXPECT_EQ(ClockRuns()[0].argv, (std::vector<std::string>{kClockTool, kRealm}));
  EXPECT_EQ(JoinState(), "") << "success is the join's to record";
}

// Flag 1 means a second try with DNS lookup off; 0 and 2 stop after the first. The result is 1,
// the KDC's refusal, whichever way it went.
TEST_F(WithKdc, JoinLoginWithAWrongPasswordRetriesOnlyForFlagOne) {
  struct Case {
    int use_list;
    std::string seen;  // krb5.conf as each run of the clock tool found it
  };
  // The clock tool runs after krb5.conf is written and before the ticket is asked for, once per
  // try. For flag 1 the copies therefore read "dns_lookup_kdc = true" first and "false" second.
  const Case cases[] = {
      {1, Krb5Conf(kRealm, true, {}) + Krb5Conf(kRealm, false, {})},
      {0, Krb5Conf(kRealm, true, {})},
      {2, Krb5Conf(kRealm, true, {})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.use_list);
    // Counts the runs of earlier cases in this test, which ClockRuns still includes; for the
    // second case that is already 2.
    size_t before = ClockRuns().size();
    sandbox::Remove("/tmp/krb5-seen");
    sandbox::Remove("/var/log/winlock.state");
    sandbox::Remove("/tmp/bad-cc");
    setenv("KRB5CCNAME", "FILE:/tmp/bad-cc", 1);
    sandbox::ClearSyslog();

    VELKWinsJoinParam p = Record(kRealm, "*");
    p.szUser = "alice";
    p.szPassword = "not-the-password";
    EXPECT_EQ(VELKWinsDoKrb5Login(&p, c.use_list), 1);
    EXPECT_EQ(sandbox::ReadFile("/tmp/krb5-seen"), c.seen);
    std::vector<sandbox::FakeProgram::Run> runs = ClockRuns();
    ASSERT_EQ(runs.size() - before, c.use_list == 1 ? 2u : 1u);
    for (size_t i = before; i < runs.size(); i++)
      EXPECT_EQ(runs[i].argv, (std::vector<std::string>{kClockTool, kRealm}));
    EXPECT_EQ(JoinState(), std::string("KinitWithKrb5lib: ") + kClientNotFound);
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, " Password incorrect"));
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, " kinit failed"));
    EXPECT_EQ(testkdc::ReadCache("FILE:/tmp/bad-cc").clients.size(), 0u);
  }
}

TEST_F(WithKdc, JoinLoginKeepsTheFirstResultWhenTheSecondKrb5ConfFails) {
  // After the first try, krb5.conf can no longer be replaced (the Kerberos
  // library still reads the realm from the test KDC's own file).
  clock_.Otherwise().Runs("rm -f /etc/krb5.conf; mkdir /etc/krb5.conf");
  clock_.Install();
  setenv("KRB5CCNAME", "FILE:/tmp/bad-cc", 1);
  VELKWinsJoinParam p = Record(kRealm, "*");
  p.szUser = "alice";
  p.szPassword = "not-the-password";
  EXPECT_EQ(VELKWinsDoKrb5Login(&p, 1), 1);
  EXPECT_EQ(ClockRuns().size(), 1u);
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "can't create krb5 conf"));
  EXPECT_EQ(JoinState(), std::string("KinitWithKrb5lib: ") + kClientNotFound)
      << "the first failure stays the join's";
  rmdir(kKrb5Conf);
}

TEST_F(WithKdc, JoinLoginThatCantBePreparedFailsWithMinusOne) {
  setenv("KRB5CCNAME", "FILE:/tmp/cc", 1);
  VELKWinsJoinParam p = Record(kRealm, "*");
  p.szUser = "al@ice";  // two realms: no principal
  p.szPassword = kAlicePw;
  EXPECT_EQ(VELKWinsDoKrb5Login(&p, 1), -1);
  EXPECT_EQ(ClockRuns().size(), 2u);
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "parsing principal name error al@ice@TEST.EXAMPLE"));
  EXPECT_EQ(JoinState(), "");
}

TEST_F(WithKdc, KinitResultFollowsTheKdcsAnswer) {
  struct Case {
    const char *name;
    const char *upn;
    const char *password;
    int rc;
    const char *stored;  // the cache's principal afterwards, "" for none
  };
  const Case cases[] = {
      {"right password", kAlice, kAlicePw, 0, kAlice},
      {"name without realm takes the default realm", "bob", kBobPw, 0, kBob},
      {"wrong password", kAlice, "wrong", 1, ""},
      {"unknown principal", "carol@TEST.EXAMPLE", kAlicePw, 1, ""},
      {"realm used as given, not upper-cased", "alice@test.example", kAlicePw, 1, ""},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A separate cache for each case. Sharing one would leave alice's or bob's ticket in it, and
    // the empty principal expected after a failure would not hold.
    std::string cc = "FILE:/tmp/kinit-cc." + std::to_string(n++);
    setenv("KRB5CCNAME", cc.c_str(), 1);
    sandbox::ClearSyslog();
    EXPECT_EQ(VELKWinsKinit(c.upn, c.password), c.rc);
    EXPECT_EQ(testkdc::ReadCache(cc).principal, c.stored);
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, c.rc == 0 ? " kinit success" : " kinit failed"));
    if (c.rc == 1) {
      EXPECT_TRUE(sandbox::Logged(LOG_ERR, " Password incorrect"));
    }
  }
  EXPECT_EQ(JoinState(), "") << "the plain kinit records no state";
  EXPECT_TRUE(ClockRuns().empty());
}

TEST_F(WithKdc, CollectionHoldingAnotherPrincipalGetsANewPrimaryCache) {
  UseCollection("/tmp/ccdir");
  ASSERT_EQ(testkdc::GetTicket(kAlice, kAlicePw), 0);
  testkdc::CacheInfo alice = testkdc::ReadDefaultCache();
  ASSERT_EQ(alice.principal, kAlice);
  // Dropping the five characters of "DIR::" leaves the path of the cache file. Its bytes are kept
  // to show at the end that bob's login didn't rewrite it, which comparing principals alone
  // wouldn't reveal.
  std::string alice_file = alice.name.substr(std::strlen("DIR::"));
  std::string alice_bytes = sandbox::ReadFile(alice_file);
  ASSERT_FALSE(alice_bytes.empty());

  // A failed login switches nothing.
  EXPECT_EQ(VELKWinsKinit(kBob, "wrong"), 1);
  EXPECT_EQ(testkdc::ReadDefaultCache().name, alice.name);

  EXPECT_EQ(VELKWinsKinit(kBob, kBobPw), 0);
  testkdc::CacheInfo primary = testkdc::ReadDefaultCache();
  EXPECT_NE(primary.name, alice.name);
  EXPECT_EQ(primary.principal, kBob);
  EXPECT_EQ(primary.servers, std::vector<std::string>{kTgt});

  bool alice_seen = false, bob_seen = false;
  // Looks for both names in one pass, because the order of the collection isn't relied on. The
  // flags catch a cache that is missing, for which the checks inside the loop would never run.
  for (const testkdc::CacheInfo &cc : testkdc::ReadCollection()) {
    if (cc.name == alice.name) {
      alice_seen = true;
      EXPECT_EQ(cc.principal, kAlice);
      EXPECT_EQ(cc.servers, alice.servers);
    }
    if (cc.name == primary.name) bob_seen = true;
  }
  EXPECT_TRUE(alice_seen && bob_seen);
  EXPECT_EQ(sandbox::ReadFile(alice_file), alice_bytes) << "the other cache stays as it was";
}

TEST_F(WithKdc, CacheOfTheSamePrincipalIsReusedAndMadePrimary) {
  UseCollection("/tmp/ccdir");
  std::string bob = testkdc::InitCache(kBob, "");  // bob's, without a ticket
  ASSERT_FALSE(bob.empty());
  // The inner call makes alice's cache and hands its name to GetTicket, so her ticket goes there
  // and not into bob's.
  ASSERT_EQ(testkdc::GetTicket(kAlice, kAlicePw, testkdc::InitCache(kAlice, "")), 0);
  std::vector<testkdc::CacheInfo> before = testkdc::ReadCollection();
  std::string alice;
  for (const auto &cc : before)
    if (cc.principal == kAlice) alice = cc.name;
  // Makes alice's cache the primary explicitly. Bob's must not be primary beforehand, or the check
  // after the login couldn't tell a switch from no change.
  ASSERT_TRUE(testkdc::SwitchTo(alice));
  ASSERT_EQ(testkdc::ReadDefaultCache().principal, kAlice);

  EXPECT_EQ(VELKWinsKinit(kBob, kBobPw), 0);
  testkdc::CacheInfo primary = testkdc::ReadDefaultCache();
  EXPECT_EQ(primary.name, bob);
  EXPECT_EQ(primary.principal, kBob);
  EXPECT_EQ(primary.servers, std::vector<std::string>{kTgt});
  EXPECT_EQ(testkdc::ReadCollection().size(), before.size()) << "no cache added";
  EXPECT_EQ(testkdc::ReadCache(alice).principal, kAlice);
  EXPECT_EQ(testkdc::ReadCache(alice).servers, std::vector<std::string>{kTgt});
}

// A file cache holds one principal and belongs to no collection, so there is nowhere to keep
// alice's ticket. Bob's login takes over the file, and the client list shows that nothing of hers
// remains beside his.
TEST_F(WithKdc, PlainFileCacheIsReplaced) {
  setenv("KRB5CCNAME", "FILE:/tmp/file-cc", 1);
  ASSERT_EQ(testkdc::GetTicket(kAlice, kAlicePw), 0);
  ASSERT_EQ(testkdc::ReadCache("FILE:/tmp/file-cc").principal, kAlice);

  EXPECT_EQ(VELKWinsKinit(kBob, kBobPw), 0);
  testkdc::CacheInfo cc = testkdc::ReadCache("FILE:/tmp/file-cc");
  EXPECT_EQ(cc.principal, kBob);
  EXPECT_EQ(cc.clients, std::vector<std::string>{kBob}) << "alice's ticket is gone";
  EXPECT_EQ(cc.servers, std::vector<std::string>{kTgt});
}

}  // namespace
