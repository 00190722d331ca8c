// The Active Directory membership step of a join: how the realm, the KDCs
// and the domain's NetBIOS name are found, when the host name, the Kerberos
// login or the join command end it, and what the SMB port check and the time
// source make of the controller the join used. Samba's tools are fakes; the
// Kerberos login is real, against a test KDC where a join has to get past it.
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "join/join_fixture.h"
#include "join/join_steps.h"
#include "kerberos/test_kdc.h"
#include "platform/test_netns.h"
#include "sandbox/sandbox.h"
#include "velksvc.h"
#include "velkwins.h"
#include "vlibc.h"

namespace {

using Argv = std::vector<std::string>;

constexpr char kNet[] = "/usr/local/bin/net";
constexpr char kNmb[] = "/usr/local/bin/nmblookup";
constexpr char kClock[] = "/usr/velk/sbin/velksyncdctime";
constexpr char kSmbConf[] = "/etc/samba/smb.conf";
constexpr char kDomainInfo[] = "/usr/velk/etc/private/domain_info";
constexpr char kNtpConf[] = "/usr/velk/etc/ntp.conf";
constexpr char kEventLog[] = "/var/log/velkevent.log";
constexpr char kState[] = "/var/log/winlock.state";
// ScriptJoins spells this path out again inside its shell command, so the two must change
// together.
constexpr char kJoinsSeen[] = "/tmp/smb-ads-seen";
constexpr char kRealm[] = "TEST.EXAMPLE";
constexpr char kPassword[] = "alice-Secret-1";
constexpr char kUnreachable[] =
    "445/tcp is unreachable for DC. Please check the network and firewall settings.";

struct Answer {
  Argv args;  // net's arguments after the program
  std::string prints;
  int exits;
};

// The working copy as the join hands it over: names already upper case.
struct Record {
  // Zeroed first, so a field the constructor doesn't fill, such as szKDCList, starts empty.
  VELKWinsJoinParam p{};
  Record(const char *domain, const char *realm, const char *workgroup, const char *dclist) {
    p.joinType = 1;
    // Domain, user and password are only pointed to and must outlive the record; the domain may be
    // null. Realm, workgroup and controller list are copied into fixed arrays, cut to fit, and
    // must not be null.
    p.szDomain = domain;
    p.szUser = "alice";
    p.szPassword = kPassword;
    std::snprintf(p.szRealm, sizeof p.szRealm, "%s", realm);
    std::snprintf(p.szWorkgroup, sizeof p.szWorkgroup, "%s", workgroup);
    std::snprintf(p.szDCList, sizeof p.szDCList, "%s", dclist);
  }
};

// Recorded runs include the program path as argv[0], so expected runs need it in front to compare
// equal.
Argv NetArgv(const Argv &args) {
  Argv argv{kNet};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

using joinfix::JoinState;
using joinfix::Listener;

// Every case runs in a network of its own (nothing but lo), with name
// lookups kept to /etc/hosts: no step can reach a real domain or wait on a
// real DNS server. Tools answer only what a test scripts.
class AdsJoin : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // A skip in SetUp keeps the test body from running, so no case goes on in the machine's real
    // network.
    if (!testnet::EnterOwnNetwork(&why)) GTEST_SKIP() << why;
    sandbox::WriteFile("/etc/nsswitch.conf", "hosts: files\n");
    sandbox::WriteFile("/etc/hosts", "127.0.0.1 localhost\n");
    sandbox::WriteFile(kSmbConf, "[global]\n\tnetbios name = VELKNAS\n\tworkgroup = WORKGROUP\n");
    // The ticket goes to a known file, which lets a test read it back and ResetJoin delete it
    // between cases.
    setenv("KRB5CCNAME", "FILE:/tmp/join-cc", 1);
    ResetJoin();
  }
  void TearDown() override {
    // This also runs after a skipped set-up or a test without a KDC; resetting an empty pointer
    // does nothing.
    kdc_.reset();
    unsetenv("KRB5CCNAME");
  }

  // A join starts with an empty state (a failure text of an earlier case
  // would stay) and tools that answer nothing yet.
  void ResetJoin() {
    net_ = sandbox::FakeProgram(kNet);
    // A net command that no test scripted fails instead of seeming to work, so an unexpected call
    // shows up as a failed step.
    net_.Otherwise().Exits(1);
    nmb_ = sandbox::FakeProgram(kNmb);
    nmb_.Otherwise().Prints("No reply\n").Exits(1);
    clock_ = sandbox::FakeProgram(kClock);
    clock_.Otherwise().Exits(0);
    sandbox::Remove(kState);
    sandbox::Remove(kJoinsSeen);
    sandbox::Remove("/tmp/join-cc");
    // The start text is written through the library itself. Tests that expect "VELKWinsJoinDomain:
    // start" afterwards are checking that the step left the state alone.
    VELKWinsJoinStateSet("VELKWinsJoinDomain", "start");
    sandbox::ClearSyslog();
    // Loops call this once per case, and the run counts taken here let NetRuns and Logins leave
    // out what earlier cases did.
    net_base_ = net_.Runs().size();
    clock_base_ = clock_.Runs().size();
  }

  void Script(const std::vector<Answer> &answers) {
    for (const Answer &a : answers) net_.OnExactly(a.args).Prints(a.prints).Exits(a.exits);
  }

  // The join command keeps the settings file it was given in kJoinsSeen,
  // one "--" line after each run; the first `failures` runs fail.
  void ScriptJoins(int failures) {
    const char *keep = "cat /usr/velk/etc/smb.ads >> /tmp/smb-ads-seen; echo -- >> /tmp/smb-ads-seen";
    // The failing rule comes first and covers the given number of runs; later ones meet the rule
    // below. With failures = 2, runs one and two exit 1 and run three exits 0. Both rules keep the
    // settings file, so failed runs are seen too.
    if (failures > 0) net_.On({"ads", "join"}).Exits(1).Times(failures).Runs(keep);
    net_.On({"ads", "join"}).Exits(0).Runs(keep);
  }

  // Called after the answers are scripted and before the code under test runs.
  void Install() {
    net_.Install();
    nmb_.Install();
    clock_.Install();
  }

  // The KDC of TEST.EXAMPLE with alice; skips the test where the machine
  // has no KDC programs.
  void StartKdc() {
    std::string why;
    if (!testkdc::TestKdc::Available(&why)) GTEST_SKIP() << why;
    // The principal has the same name and password that Record puts into the join, so the login
    // can succeed.
    kdc_ = std::make_unique<testkdc::TestKdc>(kRealm,
                                              testkdc::TestKdc::Principals{{"alice", kPassword}});
    ASSERT_TRUE(kdc_->Start(&why)) << why;
  }

  // net runs of this case whose arguments begin with prefix.
  std::vector<Argv> NetRuns(const Argv &prefix = {}) const {
    std::vector<Argv> out;
    std::vector<sandbox::FakeProgram::Run> runs = net_.Runs();
    for (size_t i = net_base_; i < runs.size(); i++) {
      const Argv &argv = runs[i].argv;
      // One more than the prefix, because argv[0] is the program; the size test also keeps
      // std::equal from reading past a short command line. An empty prefix matches each run of the
      // case.
      if (argv.size() >= prefix.size() + 1 &&
          std::equal(prefix.begin(), prefix.end(), argv.begin() + 1))
        out.push_back(argv);
    }
    return out;
  }
  // Counts clock tool runs, not logins: one login with the controller list makes two runs and one
  // without it makes one. Zero means the join ended before the login.
  size_t Logins() const { return clock_.Runs().size() - clock_base_; }

  // The settings file each join run was given.
  std::vector<std::string> JoinsSeen() const {
    std::vector<std::string> out;
    std::string all = sandbox::ReadFile(kJoinsSeen);
    size_t at = 0, end;
    // Cuts the file at each "--" line and steps over its three characters. Text after the last
    // marker is dropped, and a settings line that ended in "--" would be taken for a marker as
    // well.
    while ((end = all.find("--\n", at)) != std::string::npos) {
      out.push_back(all.substr(at, end - at));
      at = end + 3;
    }
    return out;
  }

  sandbox::FakeProgram net_{kNet};
  sandbox::FakeProgram nmb_{kNmb};
  sandbox::FakeProgram clock_{kClock};
  std::unique_ptr<testkdc::TestKdc> kdc_;
  size_t net_base_ = 0;
  size_t clock_base_ = 0;
};

// ---- the realm ---------------------------------------------------------------

TEST_F(AdsJoin, RealmIsTakenAsGivenOrAskedOfTheListTheNameOrTheDomain) {
  // Longer than the realm field: of the 300 letters the case below expects 255 to remain, with
  // room for the closing zero.
  const std::string long_realm(300, 'R');
  struct Case {
    const char *name;
    const char *domain, *realm, *workgroup, *dclist;
    std::vector<Answer> answers;
    int rc;
    std::string realm_after;
    std::vector<Argv> asked;  // the "net ads info" runs, in order
    const char *logged;
  };
  const Case cases[] = {
      {"a given realm is kept and nothing is asked", "CORP", "TEST.EXAMPLE", "CORP", "10.0.0.5",
       {}, 0, "TEST.EXAMPLE", {}, "domain_join1:"},
      {"the listed controller that answers names it",
       "CORP.LOCAL", "", "", "10.0.0.5:389",
       {{{"ads", "info", "-S", "10.0.0.5"}, "Realm=TEST.EXAMPLE\n", 0}},
       0, "TEST.EXAMPLE",
       {NetArgv({"ads", "info", "-w", "10.0.0.5"}), NetArgv({"ads", "info", "-S", "10.0.0.5"})},
       "ads join: get FQDN=TEST.EXAMPLE"},
      {"a short name is asked with -w, then -S", "TEST", "", "TEST", "",
       {{{"ads", "info", "-S", "TEST"}, "Realm=TEST.EXAMPLE\n", 0}},
       0, "TEST.EXAMPLE",
       {NetArgv({"ads", "info", "-w", "TEST"}), NetArgv({"ads", "info", "-S", "TEST"})},
       "write realm = TEST.EXAMPLE"},
      {"a list that does not answer falls to the name", "TEST", "", "TEST", "10.0.0.5",
       {{{"ads", "info", "-w", "TEST"}, "Realm=TEST.EXAMPLE\n", 0}},
       0, "TEST.EXAMPLE",
       {NetArgv({"ads", "info", "-w", "10.0.0.5"}), NetArgv({"ads", "info", "-S", "10.0.0.5"}),
        NetArgv({"ads", "info", "-I", "10.0.0.5"}), NetArgv({"ads", "info", "-w", "TEST"})},
       "ads join: get FQDN=TEST.EXAMPLE"},
      {"a DNS name nobody was asked about is its own realm", "TEST.EXAMPLE", "", "", "", {}, 0,
       "TEST.EXAMPLE", {}, "WINIGetRealm("},
      {"an empty answer falls back to the DNS name", "CORP.EXAMPLE", "", "CORP", "",
       {{{"ads", "info", "-w", "CORP"}, "Realm=\nworkgroup=CORP\n", 0}},
       0, "CORP.EXAMPLE", {NetArgv({"ads", "info", "-w", "CORP"})}, "get empty realm"},
      {"an over-long answer is cut to the field", "CORP", "", "CORP", "",
       {{{"ads", "info", "-w", "CORP"}, "Realm=" + long_realm + "\n", 0}},
       0, long_realm.substr(0, 255), {NetArgv({"ads", "info", "-w", "CORP"})},
       "ads join: get FQDN=RRR"},
      {"a short name nobody answers for fails", "TEST", "", "TEST", "", {}, -1, "",
       {NetArgv({"ads", "info", "-w", "TEST"}), NetArgv({"ads", "info", "-S", "TEST"})},
       "WINIAdsJoin("},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResetJoin();
    Script(c.answers);
    Install();
    Record r(c.domain, c.realm, c.workgroup, c.dclist);
    EXPECT_EQ(WINIGetRealm(&r.p), c.rc);
    EXPECT_EQ(r.p.szRealm, c.realm_after);
    // Compared as a whole, so an extra question or a different order fails as much as a missing
    // one.
    EXPECT_EQ(NetRuns({"ads", "info"}), c.asked);
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, c.logged));
    // Only the case with a given realm gets here; the DNS name that is its own realm also asks
    // nothing but starts with an empty field.
    if (c.asked.empty() && c.realm[0] != '\0') {
      EXPECT_TRUE(sandbox::Logged(LOG_ERR, "ads join: use FQDN=TEST.EXAMPLE"));
    }
    if (c.rc == -1) {
      EXPECT_TRUE(sandbox::Logged(LOG_ERR, "WINIGetRealm("));
      EXPECT_TRUE(sandbox::Logged(LOG_ERR, " can't get ads realm"));
      EXPECT_TRUE(sandbox::Logged(LOG_ERR, " ads get FQDN name fail"));
    }
  }
}

TEST_F(AdsJoin, ShortNameBecomesTheWorkgroupAndEndsTheJoinWhenNoRealmIsFound) {
  Install();
  // The workgroup is left empty, so the "TEST" found in it afterwards must come from the step
  // itself.
  Record r("TEST", "", "", "");
  EXPECT_EQ(WINIAdsJoin(&r.p), -1);
  EXPECT_STREQ(r.p.szWorkgroup, "TEST");
  // No prefix is given, so this also shows that neither a KDC lookup nor a join command followed
  // the failed questions.
  EXPECT_EQ(NetRuns(), (std::vector<Argv>{NetArgv({"ads", "info", "-w", "TEST"}),
                                          NetArgv({"ads", "info", "-S", "TEST"})}));
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "domain_join1:"));
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, " specify domain name=TEST"));
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, " Use ads join"));
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "WINIAdsJoin("));
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, " ads get FQDN name fail"));
  EXPECT_EQ(Logins(), 0u);
  EXPECT_EQ(JoinState(), "VELKWinsJoinDomain: start") << "the step records no text of its own";
}

TEST_F(AdsJoin, NullRecordIsRefused) {
  // The error is cleared first, so the 0x0D00 below can't be left over from an earlier call.
  VLIBCErrSetEx(0, "", 0);
  EXPECT_EQ(WINIAdsJoin(nullptr), -1);
  EXPECT_EQ(VLIBCErrGet(), 0x0D00);
  EXPECT_EQ(WINIGetRealm(nullptr), -1);
  Record r(nullptr, "", "", "");
  EXPECT_EQ(WINIAdsJoin(&r.p), -1);
  // The condition is logged as the preprocessor expanded it, with NULL as ((void *)0), and the
  // spelling has to match the logged text exactly.
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "Invaild Argument (((void *)0) != pParam->szDomain)"));
}

// ---- the KDCs and the domain's NetBIOS name -----------------------------------------
// Without a KDC these joins end at the login; what was found is in the record.

TEST_F(AdsJoin, KdcListIsFilledFromTheLdapLookupAndClearedWhenThatFails) {
  struct Case {
    const char *name;
    std::vector<Answer> answers;
    const char *kdcs;
    const char *logged;
  };
  const Case cases[] = {
      {"two controllers",
       {{{"lookup", "ldap", "TEST.EXAMPLE"}, "10.0.0.7:389\n10.0.0.8:389\n", 0}},
       "10.0.0.7:389\n,10.0.0.8:389\n", "ads join: get dc ip=10.0.0.7:389"},
      {"lookup fails", {{{"lookup", "ldap", "TEST.EXAMPLE"}, "10.0.0.7:389\n", 1}}, "",
       "ads join: dc ip failed"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResetJoin();
    Script(c.answers);
    Install();
    Record r("TEST.EXAMPLE", "TEST.EXAMPLE", "TEST", "");
    // A value left from before shows that the field is replaced on success and emptied on failure,
    // not added to.
    std::snprintf(r.p.szKDCList, sizeof r.p.szKDCList, "stale");
    EXPECT_EQ(WINIAdsJoin(&r.p), -1);
    EXPECT_STREQ(r.p.szKDCList, c.kdcs);
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, c.logged));
    EXPECT_EQ(Logins(), 2u) << "the join goes on to the login either way";
  }
}

TEST_F(AdsJoin, WorkgroupIsAskedOfTheListThenTheKdcsThenTheRealm) {
  const Answer kdcs{{"lookup", "ldap", "TEST.EXAMPLE"}, "10.0.0.7:389\n", 0};
  const Answer no_kdcs{{"lookup", "ldap", "TEST.EXAMPLE"}, "", 1};
  struct Case {
    const char *name;
    const char *dclist;
    std::vector<Answer> answers;
    const char *workgroup;
    std::vector<Argv> asked;  // "net ads info -S" runs after the realm
    bool goes_on;             // reaches the login
  };
  const Case cases[] = {
      {"the listed controller names it", "10.0.0.5",
       {kdcs, {{"ads", "info", "-S", "10.0.0.5"}, "workgroup=corp\n", 0}},
       "CORP", {NetArgv({"ads", "info", "-S", "10.0.0.5"})}, true},
      {"listed controllers alone may leave it empty", "10.0.0.5", {kdcs}, "",
       {NetArgv({"ads", "info", "-S", "10.0.0.5"})}, true},
      {"a star lets the KDCs answer", "10.0.0.5,*",
       {kdcs, {{"ads", "info", "-S", "10.0.0.7"}, "workgroup=CORP\n", 0}},
       "CORP",
       {NetArgv({"ads", "info", "-S", "10.0.0.5"}), NetArgv({"ads", "info", "-S", "10.0.0.7"})},
       true},
      {"no list: the KDCs", "",
       {kdcs, {{"ads", "info", "-S", "10.0.0.7"}, "workgroup=CORP\n", 0}},
       "CORP", {NetArgv({"ads", "info", "-S", "10.0.0.7"})}, true},
      {"KDCs that don't answer: the realm", "",
       {kdcs, {{"ads", "info", "-S", "TEST.EXAMPLE"}, "workgroup=CORP\n", 0}},
       "CORP",
       {NetArgv({"ads", "info", "-S", "10.0.0.7"}), NetArgv({"ads", "info", "-S", "TEST.EXAMPLE"})},
       true},
      {"no KDCs: the realm", "",
       {no_kdcs, {{"ads", "info", "-S", "TEST.EXAMPLE"}, "workgroup=CORP\n", 0}},
       "CORP", {NetArgv({"ads", "info", "-S", "TEST.EXAMPLE"})}, true},
      {"nobody names it", "*", {kdcs}, "",
       {NetArgv({"ads", "info", "-S", "10.0.0.7"}), NetArgv({"ads", "info", "-S", "TEST.EXAMPLE"})},
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResetJoin();
    Script(c.answers);
    Install();
    // The realm is given, so no realm question is asked and the "ads info" runs counted below are
    // all about the workgroup.
    Record r("TEST.EXAMPLE", "TEST.EXAMPLE", "", c.dclist);
    EXPECT_EQ(WINIAdsJoin(&r.p), -1);
    EXPECT_STREQ(r.p.szWorkgroup, c.workgroup);
    EXPECT_EQ(NetRuns({"ads", "info"}), c.asked);
    EXPECT_EQ(Logins() > 0, c.goes_on);
    // The message must go with the early end: it is absent for the listed controller that left the
    // workgroup empty, since that join goes on.
    EXPECT_EQ(sandbox::Logged(LOG_ERR, "ads join: query netbios name failed"), !c.goes_on);
    if (c.workgroup[0] != '\0') {
      EXPECT_TRUE(sandbox::Logged(LOG_ERR, "ads join: get domain netbios name=CORP"));
    }
  }
}

TEST_F(AdsJoin, HostNamedLikeTheDomainIsRefusedBeforeTheLogin) {
  struct Case {
    const char *netbios_name;
    bool clash;
  };
  // The comparison ignores case but takes the whole name, so "corp" clashes with CORP and "CORP1"
  // does not.
  const Case cases[] = {{"corp", true}, {"CORP", true}, {"CORP1", false}, {"", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.netbios_name);
    ResetJoin();
    Install();
    // An empty "netbios name" leaves the host name, which the sandbox
    // does not call CORP.
    sandbox::WriteFile(kSmbConf, std::string("[global]\n\tnetbios name = ") + c.netbios_name +
                                     "\n");
    Record r("CORP.EXAMPLE", "CORP.EXAMPLE", "CORP", "");
    EXPECT_EQ(WINIAdsJoin(&r.p), -1);
    EXPECT_EQ(sandbox::Logged(LOG_ERR, std::string(" DS HostName [") + c.netbios_name +
                                           "] is the same as DC netbios name [CORP]"),
              c.clash);
    EXPECT_EQ(Logins() > 0, !c.clash);
    // A name that doesn't clash gets as far as the login, whose failure text then takes the place
    // of the start text.
    EXPECT_EQ(JoinState(), c.clash ? "WINIAdsJoin: Invalid workgroup name."
                                   : "KinitWithKrb5lib: Client not found in Kerberos database "
                                     "while getting initial credentials");
  }
}

// ---- the login -----------------------------------------------------------------

TEST_F(AdsJoin, FailedLoginIsRetriedWithoutTheListOnlyWhenTheListHasAStar) {
  struct Case {
    const char *dclist;
    size_t logins;  // clock tool runs: two per login with the list, one without
    const char *logged, *not_logged;
  };
  // The first login costs two clock runs, even with an empty list. The star adds a second login
  // without the list, 2 + 1 = 3, and then only the failure of that last login is logged.
  const Case cases[] = {
      {"", 2, " krb5 login with ip failed", " krb5 login without ip failed"},
      {"10.0.0.5", 2, " krb5 login with ip failed", " krb5 login without ip failed"},
      {"10.0.0.5,*", 3, " krb5 login without ip failed", " krb5 login with ip failed"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.dclist);
    ResetJoin();
    Install();
    Record r("TEST.EXAMPLE", "TEST.EXAMPLE", "TEST", c.dclist);
    EXPECT_EQ(WINIAdsJoin(&r.p), -1);
    EXPECT_EQ(Logins(), c.logins);
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, c.logged));
    EXPECT_FALSE(sandbox::Logged(LOG_ERR, c.not_logged));
    EXPECT_TRUE(NetRuns({"ads", "join"}).empty());
  }
}

// ---- with a KDC: the join command, the SMB port and the time source -------------------

TEST_F(AdsJoin, JoinsWithWhatItFoundAndTheTicketItGot) {
  StartKdc();
  // The lookup names the loopback address as the KDC, and the same address, without its port, is
  // then asked for the workgroup.
  Script({{{"lookup", "ldap", "TEST.EXAMPLE"}, "127.0.0.1:389\n", 0},
          {{"ads", "info", "-S", "127.0.0.1"}, "Realm=TEST.EXAMPLE\nworkgroup=TEST\n", 0}});
  ScriptJoins(0);
  Install();
  // Realm, workgroup and list are all empty, so the values checked afterwards were found by the
  // join.
  Record r("TEST.EXAMPLE", "", "", "");
  ASSERT_EQ(WINIAdsJoin(&r.p), 0);
  EXPECT_STREQ(r.p.szRealm, "TEST.EXAMPLE");
  EXPECT_STREQ(r.p.szKDCList, "127.0.0.1:389\n");
  EXPECT_STREQ(r.p.szWorkgroup, "TEST");
  // The principal in the cache shows that the login really took place and left its ticket where
  // KRB5CCNAME points.
  EXPECT_EQ(testkdc::ReadCache("FILE:/tmp/join-cc").principal, "alice@TEST.EXAMPLE");
  std::vector<std::string> seen = JoinsSeen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].find("workgroup=TEST\n"), std::string::npos) << seen[0];
  EXPECT_NE(seen[0].find("realm=TEST.EXAMPLE\n"), std::string::npos) << seen[0];
  EXPECT_EQ(JoinState(), "VELKWinsJoinDomain: start") << "success is the join's to record";
  EXPECT_FALSE(sandbox::Exists(kEventLog)) << "no controller named: the time source stays";
}

TEST_F(AdsJoin, JoinCommandIsTriedWithLdapSigningOnlyAfterItFailedWithout) {
  StartKdc();
  struct Case {
    int failures;  // join command runs that fail (two per attempt)
    int rc;
    std::vector<bool> signing;  // per run
  };
  // An attempt runs the command up to twice, first without signing and then with it. One failure
  // is made good by the second unsigned run, two lead to a signed third run, and four use up both
  // attempts.
  const Case cases[] = {
      {0, 0, {false}},
      {1, 0, {false, false}},
      {2, 0, {false, false, true}},
      {4, -1, {false, false, true, true}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.failures);
    ResetJoin();
    ScriptJoins(c.failures);
    Install();
    Record r("TEST.EXAMPLE", "TEST.EXAMPLE", "TEST", "");
    EXPECT_EQ(WINIAdsJoin(&r.p), c.rc);
    std::vector<std::string> seen = JoinsSeen();
    // Must stop the test on a mismatch, because the loop below uses the same index for both
    // vectors.
    ASSERT_EQ(seen.size(), c.signing.size());
    for (size_t i = 0; i < seen.size(); i++)
      EXPECT_EQ(seen[i].find("client ldap sasl wrapping=sign") != std::string::npos,
                c.signing[i])
          << "run " << i;
    if (c.rc == -1) {
      EXPECT_EQ(JoinState(), "VELKWinsCheckAndJoinDomain: join domain fail");
    }
  }
}

TEST_F(AdsJoin, ControllerOfARecentJoinMustAnswerOnPort445) {
  StartKdc();
  struct Case {
    const char *name;
    long long age;  // seconds before now; kAbsent: no ads:mtime
    bool listening;
    int rc;
  };
  // Marks a missing time and must differ from each real age in the table, including the negative
  // one.
  constexpr long long kAbsent = -1000000;
  // The limit is inclusive: at 30 seconds the port is checked, at 31 it is not. A time 60 seconds
  // ahead gives a negative age, which is under the limit and so checked too.
  const Case cases[] = {
      {"31 seconds old: not checked", 31, false, 0},
      {"30 seconds old: checked, closed", 30, false, -1},
      {"30 seconds old: checked, listening", 30, true, 0},
      {"no time: checked, closed", kAbsent, false, -1},
      {"no time: checked, listening", kAbsent, true, 0},
      {"a time ahead of ours: checked, closed", -60, false, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one case only, so port 445 is closed again before a case that expects it closed.
    std::unique_ptr<Listener> listener;
    if (c.listening) {
      listener = std::make_unique<Listener>(445);
      ASSERT_TRUE(listener->ok());
    }
    // At 30 seconds the outcome depends on the second the join reads the
    // clock in: a run that spans a change of second proves nothing.
    bool decided = false;
    for (int attempt = 0; attempt < 5 && !decided; attempt++) {
      ResetJoin();
      ScriptJoins(0);
      Install();
      // The presence of the event log is one of the results, so a file from an earlier attempt has
      // to go first.
      sandbox::Remove(kEventLog);
      sandbox::Remove(kNtpConf);
      // Read before the file is written, so the age the join sees can only be equal or greater.
      // For 31 that makes no difference, but 30 may become 31 and turn the result around.
      std::time_t written = std::time(nullptr);
      std::string info = "ads:dc_name=127.0.0.1\n";
      // An age of 31 is written as the current time minus 31; -60 gives a time one minute ahead.
      if (c.age != kAbsent) info += "ads:mtime=" + std::to_string(written - c.age) + "\n";
      sandbox::WriteFile(kDomainInfo, info);
      Record r("TEST.EXAMPLE", "TEST.EXAMPLE", "TEST", "");
      int rc = WINIAdsJoin(&r.p);
      // The attempt is dropped before anything is checked and decided stays false, so the loop
      // tries again, five times at most.
      if (c.age == 30 && std::time(nullptr) != written) continue;
      decided = true;
      EXPECT_EQ(rc, c.rc);
      EXPECT_EQ(sandbox::Logged(LOG_ERR,
                                " 445/tcp for DC [127.0.0.1] is unreachable. Please check your "
                                "network or firewall settings."),
                c.rc == -1);
      EXPECT_EQ(JoinState(), c.rc == -1 ? std::string("VELKWinsJoinDomain: ") + kUnreachable
                                        : "VELKWinsJoinDomain: start");
      // The time source follows a controller that answered, or was not asked.
      EXPECT_EQ(sandbox::Exists(kEventLog), c.rc == 0);
    }
    EXPECT_TRUE(decided) << "every run spanned a change of second";
  }
}

TEST_F(AdsJoin, TimeSourceIsPointedAtTheControllerUnlessItAlreadyIs) {
  StartKdc();
  struct Case {
    const char *name;
    const char *ntp_conf;  // nullptr: no file
    bool changed;
  };
  // The setting counts as right only with mode 1 and the same server name, whatever its letter
  // case. In the last case the second server "x" must survive as well, since nothing is written.
  const Case cases[] = {
      {"no setting yet", nullptr, true},
      {"the appliance's own clock", "mode=0\nserver=\nserver2=\n", true},
      {"another server", "mode=1\nserver=pool.ntp.example\nserver2=backup.example\n", true},
      {"the controller's name, but not by mode 1", "mode=2\nserver=dc1.test.example\nserver2=\n",
       true},
      {"the controller in other letters", "mode=1\nserver=DC1.Test.Example\nserver2=x\n", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResetJoin();
    ScriptJoins(0);
    Install();
    sandbox::Remove(kEventLog);
    if (c.ntp_conf != nullptr)
      sandbox::WriteFile(kNtpConf, c.ntp_conf);
    else
      sandbox::Remove(kNtpConf);
    // Old enough not to be checked: dc1 resolves nowhere here.
    sandbox::WriteFile(kDomainInfo, "ads:dc_name=dc1.test.example\nads:mtime=1000\n");
    // Kept for the unchanged case, where the file must hold exactly the same text afterwards.
    std::string before = sandbox::ReadFile(kNtpConf);
    Record r("TEST.EXAMPLE", "TEST.EXAMPLE", "TEST", "");
    ASSERT_EQ(WINIAdsJoin(&r.p), 0);

    VELKNtpSetting ntp{};
    ASSERT_EQ(VELKNtpGet(&ntp), 0);
    std::string log = sandbox::ReadFile(kEventLog);
    if (c.changed) {
      EXPECT_EQ(ntp.mode, 1);
      EXPECT_STREQ(ntp.szServer, "dc1.test.example");
      // The second server is cleared along with the change, so backup.example from the third case
      // must not remain.
      EXPECT_STREQ(ntp.szServer2, "");
      EXPECT_NE(log.find("\t2\t1\t0x11801E13\tdc1.test.example"), std::string::npos) << log;
      // One line in all: the change is logged once, with no other event beside it.
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    } else {
      EXPECT_EQ(sandbox::ReadFile(kNtpConf), before);
      EXPECT_EQ(log, "");
    }
  }
}

TEST_F(AdsJoin, TimeSourceThatCantBeStoredIsLoggedAndTheJoinSucceeds) {
  StartKdc();
  ScriptJoins(0);
  Install();
  sandbox::Remove(kEventLog);
  // The setting is replaced by renaming a new file over it: a mount point
  // can't be renamed over.
  sandbox::WriteFile(kNtpConf, "mode=0\nserver=\nserver2=\n");
  // Binding the file onto itself leaves it readable but makes the rename over it fail, so storing
  // the setting is the only thing that goes wrong.
  ASSERT_EQ(mount(kNtpConf, kNtpConf, nullptr, MS_BIND, nullptr), 0);
  // The old time keeps the port check out of the way; otherwise the unresolvable controller would
  // end the join before the time source is touched.
  sandbox::WriteFile(kDomainInfo, "ads:dc_name=dc1.test.example\nads:mtime=1000\n");
  Record r("TEST.EXAMPLE", "TEST.EXAMPLE", "TEST", "");
  EXPECT_EQ(WINIAdsJoin(&r.p), 0);
  // The check above doesn't stop the test on failure, so the mount is undone whatever the join
  // returned.
  umount(kNtpConf);
  std::string log = sandbox::ReadFile(kEventLog);
  // The failure has an event of its own with empty fields, and the next check makes sure that the
  // change is not reported as well.
  EXPECT_NE(log.find("\t2\t3\t0x11801E1D\t\t\t\t\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("0x11801E13"), std::string::npos) << log;
}

}  // namespace
