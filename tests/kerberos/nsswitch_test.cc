// Winbind in and out of the name-service switch: the real /etc/nsswitch.conf
// of the sandbox, and a platform call that can be made to fail for one
// database and module.
#include <dlfcn.h>
#include <syslog.h>

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "kerberos/domain_nsswitch_set.h"
#include "sandbox/sandbox.h"
#include "velksvc.h"
#include "velkwins.h"
#include "vlibc.h"

namespace {

const std::string kNsswitch = "/etc/nsswitch.conf";

using Call = std::tuple<std::string, std::string, int>;  // database, module, flag
std::vector<Call> calls;
std::string fail_db, fail_module;  // the call that fails, when set

const std::string kStock =
    "# local changes below\n"
    "passwd:         files sss systemd\n"
    "group:          files sss systemd   # ldap users\n"
    "shadow:         files sss\n"
    "hosts:          files dns\n";

}  // namespace

// Stands in front of the platform's own: records every call and fails the
// chosen one the way the platform does, else hands the call on.
extern "C" int VELKLDAPNssSet(const char *szDatabase, const char *szModule, int flag) {
  calls.emplace_back(szDatabase, szModule, flag);
  if (szDatabase == fail_db && szModule == fail_module) {
    VLIBCErrSetEx(VLIBC_ERR_WRITE, "nss", 42);
    return -1;
  }
  using Fn = int (*)(const char *, const char *, int);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "VELKLDAPNssSet"));
  return real(szDatabase, szModule, flag);
}

namespace {

// Each case starts with the platform call recording afresh and failing nothing.
class DomainNsswitch : public ::testing::Test {
 protected:
  void SetUp() override {
    calls.clear();
    fail_db.clear();
    fail_module.clear();
  }
};
using NssModuleSetAll = DomainNsswitch;

std::vector<Call> Each(const char *module, int flag) {
  return {{"passwd", module, flag}, {"shadow", module, flag}, {"group", module, flag}};
}

std::vector<Call> Then(std::vector<Call> a, const std::vector<Call> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(DomainNsswitch, SwitchingOnTakesSssOutAndPutsWinbindIn) {
  sandbox::WriteFile(kNsswitch, kStock);
  const std::string on =
      "# local changes below\n"
      "passwd:         files systemd winbind\n"
      "group:          files systemd winbind   # ldap users\n"
      "shadow:         files winbind\n"
      "hosts:          files dns\n";

  // The caller's value reaches the platform unchanged.
  EXPECT_EQ(VELKWinsSetDomainNsswitch(7), 0);
  EXPECT_EQ(sandbox::ReadFile(kNsswitch), on);
  EXPECT_EQ(calls, Then(Each("sss", 0), Each("winbind", 7)));

  // Again: nothing left to change, and still a success.
  EXPECT_EQ(VELKWinsSetDomainNsswitch(1), 0);
  EXPECT_EQ(sandbox::ReadFile(kNsswitch), on);
  EXPECT_TRUE(sandbox::Syslog().empty());
}

TEST_F(DomainNsswitch, SwitchingOffTakesWinbindOutAndLeavesSssOut) {
  sandbox::WriteFile(kNsswitch,
                     "passwd: files winbind\ngroup: files winbind # x\nshadow: files\n");
  EXPECT_EQ(VELKWinsSetDomainNsswitch(0), 0);
  EXPECT_EQ(sandbox::ReadFile(kNsswitch), "passwd: files\ngroup: files # x\nshadow: files\n");
  EXPECT_EQ(calls, Each("winbind", 0));
}

TEST_F(DomainNsswitch, AFailedSssStepIsLoggedAndWinbindStillGoesIn) {
  sandbox::WriteFile(kNsswitch, kStock);
  fail_db = "shadow";
  fail_module = "sss";
  EXPECT_EQ(VELKWinsSetDomainNsswitch(1), 0);
  // The sss step stopped at shadow: group keeps its sss.
  EXPECT_EQ(calls, Then({{"passwd", "sss", 0}, {"shadow", "sss", 0}}, Each("winbind", 1)));
  EXPECT_EQ(sandbox::ReadFile(kNsswitch),
            "# local changes below\n"
            "passwd:         files systemd winbind\n"
            "group:          files sss systemd winbind   # ldap users\n"
            "shadow:         files sss winbind\n"
            "hosts:          files dns\n");
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "domain_nsswitch_set:"));
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, " failed to enable nss_ldap [0x0B00 nss:42]"));
  EXPECT_FALSE(sandbox::LoggedAny("nss_winbind"));
}

TEST_F(DomainNsswitch, AFailedWinbindStepStopsThereAndFails) {
  struct Case {
    int value;
    const char *word;
    std::vector<Call> calls;
    std::string after;
  };
  const Case cases[] = {
      {1, "enable", Then(Each("sss", 0), {{"passwd", "winbind", 1}, {"shadow", "winbind", 1}}),
       "passwd: files winbind\nshadow: files\ngroup: files\n"},
      {0, "disable", {{"passwd", "winbind", 0}, {"shadow", "winbind", 0}},
       "passwd: files\nshadow: files winbind\ngroup: files winbind\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.word);
    sandbox::WriteFile(kNsswitch, c.value ? "passwd: files\nshadow: files\ngroup: files\n"
                                          : "passwd: files winbind\nshadow: files winbind\n"
                                            "group: files winbind\n");
    calls.clear();
    sandbox::ClearSyslog();
    fail_db = "shadow";
    fail_module = "winbind";
    EXPECT_EQ(VELKWinsSetDomainNsswitch(c.value), -1);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(sandbox::ReadFile(kNsswitch), c.after);
    EXPECT_TRUE(sandbox::Logged(
        LOG_ERR, std::string(" failed to ") + c.word + " nss_winbind [0x0B00 nss:42]"));
    // The platform's code stays for the caller to read.
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_WRITE);
  }
}

TEST_F(DomainNsswitch, ThePlatformsOwnFailureIsReportedWithWhereItWasSet) {
  sandbox::Remove(kNsswitch);
  sandbox::MakeDirs(kNsswitch);  // a file that can't be read
  EXPECT_EQ(VELKWinsSetDomainNsswitch(1), -1);
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, " failed to enable nss_ldap [0x"));
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, " failed to enable nss_winbind [0x"));
  EXPECT_NE(VLIBCErrGet(), 0);
  EXPECT_STREQ(VLIBCErrorGetFile(), "nss");
  EXPECT_EQ(calls, Then({{"passwd", "sss", 0}}, {{"passwd", "winbind", 1}}));
}

TEST_F(NssModuleSetAll, SetsTheThreeDatabasesInOrderAndStopsAtTheFirstFailure) {
  sandbox::WriteFile(kNsswitch, "group: files\n");
  EXPECT_EQ(velk::kerberos::NssModuleSetAll("winbind", 1), 0);
  EXPECT_EQ(calls, Each("winbind", 1));
  EXPECT_EQ(sandbox::ReadFile(kNsswitch),
            "group: files winbind\npasswd: files winbind\nshadow: files winbind\n");

  calls.clear();
  fail_db = "passwd";
  fail_module = "winbind";
  EXPECT_EQ(velk::kerberos::NssModuleSetAll("winbind", 0), -1);
  EXPECT_EQ(calls, (std::vector<Call>{{"passwd", "winbind", 0}}));
}

}  // namespace
