// The update driver: which domains a refresh fetches, the raw lists it
// clears first, and when it leaves the work to a run already going.
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "domaindb/fetch.h"
#include "sandbox/sandbox.h"
#include "velkwins.h"
#include "vlibc.h"

namespace {

using Argv = std::vector<std::string>;

constexpr char kNet[] = "/usr/local/bin/net";
constexpr char kSmbConf[] = "/etc/samba/smb.conf";
constexpr char kSmbInfo[] = "/etc/samba/smbinfo.conf";
constexpr char kPrivate[] = "/usr/velk/etc/private/";
constexpr char kDomainList[] = "/usr/velk/etc/private/domain_list";
constexpr char kTrustInfo[] = "/usr/velk/etc/private/trust_domain_info";
constexpr char kWinbindList[] = "/run/samba/winbind_domain_list";
constexpr char kUserPid[] = "/tmp/domain_user.pid";

const Argv kDirsync = {"ads", "velkdb", "dirsync", "-P"};

// Takes the place of the fetch's sleep during a test, so a wait costs no time.
void NoWait(unsigned) {}

// Drops each run's argv[0], so index 0 is the first real argument: a run of "net ads velkdb" gives
// "ads" at 0 and "velkdb" at 1. The indexes in Fetched() count from there.
std::vector<Argv> ArgvsOf(const sandbox::FakeProgram &program) {
  std::vector<Argv> out;
  for (const auto &run : program.Runs()) out.emplace_back(run.argv.begin() + 1, run.argv.end());
  return out;
}

// Writes the whole file anew, so whatever else a test had put into smbinfo.conf is gone after the
// call.
void TrustsEnabled(bool on) {
  sandbox::WriteFile(kSmbInfo, std::string("[global]\n\tenable trusted domains = ") +
                                   (on ? "yes" : "no") + "\n");
}

// An Active Directory member of CORP with the trusted domains CHILD and
// LAST on file and a user database built; net answers 0 to everything.
class DomainUpdate : public testing::Test {
 protected:
  // Each test starts from a state in which a fetch can succeed;
  // AFailedFetchIsLoggedWithTheDomainAsked takes part of it away again. Trusts are off here, so a
  // test that needs them has to switch them on before its call.
  void SetUp() override {
    sandbox::WriteFile(kSmbConf,
                       "[global]\n\tworkgroup = corp\n\trealm = corp.example\n\tsecurity = ads\n");
    TrustsEnabled(false);
    sandbox::WriteFile(kTrustInfo, "[CORP]\n\tFQDN=corp.example\n[CHILD]\n\tFQDN=child.example\n"
                                   "[LAST]\n\tFQDN=last.example\n");
    sandbox::WriteFile(std::string(kPrivate) + ".db.domain_user", "");
    velk::domaindb::SetFetchSleepForTests(NoWait);
    net_.Otherwise().Exits(0);
    net_.Install();
    VLIBCErrSetEx(0, "test", 0);
  }
  // The sleep function is set outside the fixture object, so it has to be put back or tests after
  // this fixture would still run with NoWait.
  void TearDown() override { velk::domaindb::SetFetchSleepForTests(nullptr); }
  // The servers the fetches asked, "" for the own domain's.
  std::vector<std::string> Fetched() const {
    std::vector<std::string> out;
    // A run counts as a fetch when its second argument is velkdb. The server is the sixth
    // argument; a run with five or fewer named none and is kept as "", so that the number and
    // order of fetches can still be compared.
    for (const Argv &a : ArgvsOf(net_))
      if (a.size() >= 2 && a[1] == "velkdb") out.push_back(a.size() > 5 ? a[5] : "");
    return out;
  }
  sandbox::FakeProgram net_{kNet};
};

TEST_F(DomainUpdate, WithoutTrustedDomainsTheWorkgroupOrTheOwnDomainGivenIsFetched) {
  struct Case {
    const char *domain;
    int rc;
    std::vector<std::string> fetched;
    const char *domain_list;  // nullptr: not written
  } cases[] = {
      {nullptr, 0, {""}, "corp\n"},
      {"CORP", 0, {""}, "CORP\n"},
      {"CHILD", -1, {}, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.domain ? c.domain : "(all)");
    // Removed each round, so that in the CHILD round the missing file shows that the refused call
    // wrote none.
    sandbox::Remove(kDomainList);
    net_.Install();
    // Runs of earlier rounds may still be on record, so only those past this count belong to the
    // call below.
    size_t before = Fetched().size();
    // Cleared each round, so the check of the code after the loop speaks for the last round alone,
    // the refused CHILD.
    VLIBCErrSetEx(0, "test", 0);
    EXPECT_EQ(VELKWinsGetDomainUG(0, c.domain), c.rc);
    std::vector<std::string> fetched = Fetched();
    fetched.erase(fetched.begin(), fetched.begin() + before);
    EXPECT_EQ(fetched, c.fetched);
    // The list keeps the spelling it was given: without a domain it takes corp from the workgroup
    // in smb.conf, while CORP from the caller is written as CORP.
    if (c.domain_list) EXPECT_EQ(sandbox::ReadFile(kDomainList), c.domain_list);
    else EXPECT_FALSE(sandbox::Exists(kDomainList));
  }
  // Another domain without trusts is refused without a code or a line.
  EXPECT_EQ(VLIBCErrGet(), 0);
  EXPECT_TRUE(sandbox::Syslog().empty());
}

TEST_F(DomainUpdate, AnotherDomainWithoutTrustedDomainsLeavesNoCodeWhateverFilesAreMissing) {
  struct Case {
    const char *what;
    const char *smbinfo;  // nullptr: no smbinfo.conf
  } cases[] = {
      {"no smbinfo.conf", nullptr},
      {"smbinfo.conf without the key", "[global]\n\tx = 1\n"},
  };
  // No support.conf either: the model is taken to support trusted domains.
  sandbox::Remove("/usr/velk/etc/support.conf");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // SetUp() has written this file, so the first case needs it removed to have none at all.
    sandbox::Remove(kSmbInfo);
    if (c.smbinfo) sandbox::WriteFile(kSmbInfo, c.smbinfo);
    VLIBCErrSetEx(0, "test", 0);
    EXPECT_EQ(VELKWinsGetDomainUG(0, "OTHER"), -1);
    EXPECT_EQ(VLIBCErrGet(), 0) << VLIBCErrorGetFile() << ":" << VLIBCErrorGetLine();
  }
  EXPECT_TRUE(net_.Runs().empty());
  EXPECT_TRUE(sandbox::Syslog().empty());
}

TEST_F(DomainUpdate, WithTrustedDomainsAllOfWinbindsDomainsAreFetched) {
  TrustsEnabled(true);
  // Empty lines give no domain; a last line without its line feed keeps
  // its last character.
  sandbox::WriteFile(kWinbindList, "CORP\n\nCHILD\n\n\nLAST");
  // CORP is the workgroup, so its fetch names no server; CHILD and LAST are looked up in
  // trust_domain_info and asked by their FQDN.
  EXPECT_EQ(VELKWinsGetDomainUG(0, nullptr), 0);
  EXPECT_EQ(Fetched(), (std::vector<std::string>{"", "child.example", "last.example"}));
  EXPECT_EQ(sandbox::ReadFile(kDomainList), "CORP\nCHILD\nLAST\n");

  // A given domain is the only one, trusted or not.
  EXPECT_EQ(VELKWinsGetDomainUG(1, "Child"), 0);
  // Child finds the section [CHILD], so the lookup ignores case, yet the list written keeps the
  // caller's spelling. The three fetches above come earlier in the record, hence back().
  EXPECT_EQ(Fetched().back(), "child.example");
  EXPECT_EQ(sandbox::ReadFile(kDomainList), "Child\n");
}

TEST_F(DomainUpdate, ALineOfWinbindsListThatWouldLeaveItsDirectoryIsTheOnlyOneLeftOut) {
  TrustsEnabled(true);
  const std::string raw = std::string(kPrivate) + "domain_user.CORP";
  // Tells whether the clearing step ran: the fake net writes no lists, so once removed this file
  // stays gone.
  sandbox::WriteFile(raw, "old\n");
  sandbox::WriteFile(kWinbindList, "CORP\n..\nCHILD\nA/B\nLAST\n");
  EXPECT_EQ(VELKWinsGetDomainUG(0, nullptr), 0);
  EXPECT_EQ(Fetched(), (std::vector<std::string>{"", "child.example", "last.example"}));
  EXPECT_EQ(sandbox::ReadFile(kDomainList), "CORP\nCHILD\nLAST\n");
  EXPECT_FALSE(sandbox::Exists(raw));  // a refresh of all domains went ahead
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "Invalid domain name: .."));
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "Invalid domain name: A/B"));
}

TEST_F(DomainUpdate, AWinbindListOfEmptyLinesFetchesNoDomain) {
  TrustsEnabled(true);
  sandbox::WriteFile(kWinbindList, "\n\n\n");
  // An old name is put in first to show that the list is rewritten as empty and not left over. A
  // list without domains is a success, unlike a missing one.
  sandbox::WriteFile(kDomainList, "OLD\n");
  EXPECT_EQ(VELKWinsGetDomainUG(0, nullptr), 0);
  EXPECT_TRUE(net_.Runs().empty());
  EXPECT_EQ(sandbox::ReadFile(kDomainList), "");
}

TEST_F(DomainUpdate, AMissingWinbindListFailsWithTheReasonForIt) {
  TrustsEnabled(true);
  // This marker decides between two failures: with it the call gives 0xE500 and stays quiet,
  // without it the code is 0x0700 and a line goes to syslog.
  const std::string building = std::string(kPrivate) + ".db.domain_group.building";
  struct Case {
    bool building;
    int err;
    bool logged;
  } cases[] = {{true, 0xE500, false}, {false, 0x0700, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.building);
    if (c.building) sandbox::WriteFile(building, "");
    else sandbox::Remove(building);
    sandbox::ClearSyslog();
    VLIBCErrSetEx(0, "test", 0);
    EXPECT_EQ(VELKWinsGetDomainUG(0, nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), c.err);
    EXPECT_EQ(sandbox::Logged(LOG_ERR, "can't find /run/samba/winbind_domain_list"), c.logged);
  }
  EXPECT_TRUE(net_.Runs().empty());
}

TEST_F(DomainUpdate, AWinbindListThatCantBeReadFailsBeforeAnythingIsRemoved) {
  TrustsEnabled(true);
  sandbox::MakeDirs(kWinbindList);  // opens, but reading fails
  const std::string raw = std::string(kPrivate) + "domain_user.CORP";
  // That this file survives shows the order of steps: Winbind's list is read before the old raw
  // lists are cleared, so a failed read costs no data.
  sandbox::WriteFile(raw, "x\t1\tCN=x\n");
  EXPECT_EQ(VELKWinsGetDomainUG(0, nullptr), -1);
  EXPECT_TRUE(sandbox::Exists(raw));
  EXPECT_TRUE(net_.Runs().empty());
}

TEST_F(DomainUpdate, ARefreshOfAllDomainsRemovesTheRawListsOfItsKindFirst) {
  const std::string p = kPrivate;
  // Near misses are included on purpose: domain_user has no domain after it, and domain_list.user
  // and .db.domain_user only resemble a raw list. All three must outlast every case.
  const std::vector<std::string> files = {"domain_user.CORP", "domain_user.CHILD",
                                          "domain_group.CORP", "domain_user",
                                          "domain_list.user", ".db.domain_user"};
  struct Case {
    int type;
    const char *domain;
    std::vector<std::string> removed;
  } cases[] = {
      {0, nullptr, {"domain_user.CORP", "domain_user.CHILD"}},
      {1, nullptr, {"domain_group.CORP"}},
      {0, "CORP", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + (c.domain ? c.domain : "(all)"));
    // Written again each round, since the round before has removed some of them and its fetch has
    // overwritten domain_user.CORP.
    for (const std::string &f : files) sandbox::WriteFile(p + f, "old\n");
    // The fetch writes the new list of the own domain; it must survive.
    net_.Otherwise().Exits(0).Runs("ls -a /usr/velk/etc/private > /tmp/seen; "
                                   "echo new > /usr/velk/etc/private/domain_user.CORP");
    // The fake lists the directory before it writes, so /tmp/seen holds what was there when the
    // fetch started. Looking after the call would be too late for domain_user.CORP, which is back
    // by then.
    net_.Install();
    EXPECT_EQ(VELKWinsGetDomainUG(c.type, c.domain), 0);
    const std::string seen = sandbox::ReadFile("/tmp/seen");
    for (const std::string &f : files) {
      bool removed = std::find(c.removed.begin(), c.removed.end(), f) != c.removed.end();
      // The line feeds around the name make it match a whole entry; domain_user alone would also
      // be found inside domain_user.CORP. The name has to be absent exactly when the case lists it
      // as removed.
      EXPECT_EQ(seen.find("\n" + f + "\n") == std::string::npos, removed) << f;
    }
    EXPECT_EQ(sandbox::ReadFile(p + "domain_user.CORP"), "new\n");
  }
}

TEST_F(DomainUpdate, ARunOfTheSameKindGoingOnTakesTheWork) {
  const std::string raw = std::string(kPrivate) + "domain_user.CORP";
  sandbox::WriteFile(raw, "old\n");
  sandbox::PidFileHolder other(kUserPid);
  const std::string held = other.text();
  // Makes sure the holder's text is in the file before the call, or the comparison at the end
  // would not show that the call left it alone.
  ASSERT_EQ(sandbox::ReadFile(kUserPid), held);

  // Kind 0 meets the held domain_user.pid and returns 0, before it clears a list or runs net.
  EXPECT_EQ(VELKWinsGetDomainUG(0, nullptr), 0);
  EXPECT_TRUE(net_.Runs().empty());
  EXPECT_EQ(sandbox::ReadFile(raw), "old\n");
  EXPECT_EQ(sandbox::ReadFile(kUserPid), held);
  EXPECT_TRUE(sandbox::Syslog().empty());

}

TEST_F(DomainUpdate, AFailedFetchIsLoggedWithTheDomainAsked) {
  // No user or group database, and plug-ins that can't be prepared: the
  // fetch refuses to start.
  sandbox::Remove(std::string(kPrivate) + ".db.domain_user");
  sandbox::WriteFile("/usr/velk/etc/plugins/dirsvs/dirsvs_db_refresh", "");
  EXPECT_EQ(VELKWinsGetDomainUG(0, "CORP"), -1);
  EXPECT_TRUE(
      sandbox::Logged(LOG_ERR, "query domain user/group fail using specify domain=CORP"));
  EXPECT_EQ(VELKWinsGetDomainUG(0, nullptr), -1);
  EXPECT_TRUE(
      sandbox::Logged(LOG_ERR, "query domain user/group fail using specify domain=(all)"));
  EXPECT_TRUE(net_.Runs().empty());
}

TEST_F(DomainUpdate, RefusesAnUnknownKindANameThatWouldLeaveItsDirectoryAndAModelWithoutTrusts) {
  const std::string raw = std::string(kPrivate) + "domain_user.CORP";
  sandbox::WriteFile(raw, "old\n");
  struct Case {
    const char *name;
    int type;
    const char *domain;
    // Doubles as the switch for trusted domains in the loop below.
    const char *winbind_list;  // with trusted domains; nullptr: without
    int err;
  } cases[] = {
      {"kind 2", 2, nullptr, nullptr, 0x0D00},
      {"kind -1", -1, nullptr, nullptr, 0x0D00},
      {"a slash", 0, "CORP/../../etc", nullptr, 0x0D00},
      {"dot", 0, ".", "CORP\n", 0x0D00},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The slash case runs with trusts off, where a plain other domain fails with code 0. Its
    // 0x0D00 therefore shows that the name is checked before the trusts are.
    TrustsEnabled(c.winbind_list != nullptr);
    if (c.winbind_list) sandbox::WriteFile(kWinbindList, c.winbind_list);
    VLIBCErrSetEx(0, "test", 0);
    EXPECT_EQ(VELKWinsGetDomainUG(c.type, c.domain), -1);
    EXPECT_EQ(VLIBCErrGet(), c.err);
  }
  // The kind is refused without a line.
  EXPECT_FALSE(sandbox::LoggedAny("Invaild Argument"));

  sandbox::WriteFile("/usr/velk/etc/support.conf", "supporttrustdomain=\"no\"\n");
  VLIBCErrSetEx(0, "test", 0);
  // smbinfo.conf still says yes from the last round, so this refusal comes from support.conf.
  EXPECT_EQ(VELKWinsGetDomainUG(0, nullptr), -1);
  EXPECT_EQ(VLIBCErrGet(), 0xD900);

  EXPECT_TRUE(net_.Runs().empty());
  EXPECT_EQ(sandbox::ReadFile(raw), "old\n");
}

}  // namespace
