// The trusted-domain files (domain_list, winbind_domain_list,
// trust_domain_info) and the FQDN and SID lookups over the trust file.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "identity/trust.h"
#include "sandbox/sandbox.h"
#include "velkwins.h"
#include "vlibc.h"

namespace {

using Argv = std::vector<std::string>;

constexpr char kWbinfo[] = "/usr/local/bin/wbinfo";
constexpr char kSmbConf[] = "/etc/samba/smb.conf";
constexpr char kSmbInfo[] = "/etc/samba/smbinfo.conf";
constexpr char kSupport[] = "/usr/velk/etc/support.conf";
constexpr char kVelkInfo[] = "/etc/velkinfo.conf";
constexpr char kDomainInfo[] = "/usr/velk/etc/private/domain_info";
constexpr char kWinbindPid[] = "/run/velk/units/pkg-velksamba-winbindd.pid";
constexpr char kDomainList[] = "/usr/velk/etc/private/domain_list";
constexpr char kTrustInfo[] = "/usr/velk/etc/private/trust_domain_info";
constexpr char kWinbindList[] = "/run/samba/winbind_domain_list";
// The same SID as [CORP] carries in kVerbose, so a test can compare with it whether the answer
// came from domain_info or from the trust file.
constexpr char kSid[] = "S-1-5-21-1004336348-1177238915-682003330";

// What the appliance's "wbinfo -e --verbose" prints: a section per domain.
constexpr char kVerbose[] =
    "[CORP]\n"
    "\tFQDN=corp.example\n"
    "\tSID=S-1-5-21-1004336348-1177238915-682003330\n"
    "[CHILD]\n"
    "\tFQDN=child.corp.example\n"
    "\tSID=S-1-5-21-2-3-4\n"
    "[JÜRGEN]\n"
    "\tFQDN=jurgen.example\n"
    "\tSID=S-1-5-21-7-7-7\n"
    "[NOSID]\n"
    "\tFQDN=nosid.example\n"
    "\tSID=\n";

// Spells the name the update gives its temporary file, from the pid of this process, since the
// library runs inside the test: with pid 42, domain_list becomes domain_list.42.velktmp. If the
// two spellings drift apart, ExpectNoTemporaryFiles looks at names nobody uses and passes for
// nothing.
std::string TempOf(const std::string &target) {
  return target + "." + std::to_string(getpid()) + ".velktmp";
}

// The caller brings the line feeds, which lets a case end the file in the middle of a line.
void SmbConf(const std::string &global) { sandbox::WriteFile(kSmbConf, "[global]\n" + global); }
void TrustsEnabled(bool on) {
  sandbox::WriteFile(kSmbInfo, std::string("[global]\n\tenable trusted domains = ") +
                                   (on ? "yes" : "no") + "\n");
}
// An Active Directory member of CORP / corp.example with trusted domains on;
// winbind's run directory is there.
void AdsMemberWithTrusts() {
  // Both names are lower-case here while the expected files hold CORP and CORP.EXAMPLE, so tests
  // built on this setup also see the upper-casing.
  SmbConf("\tworkgroup = corp\n\trealm = corp.example\n\tsecurity = ads\n");
  TrustsEnabled(true);
  // Only the directory is made, not the list in it. A test that calls VELKWinsUpdateAllDomains
  // writes kWinbindList first, or the call waits for winbind to do it.
  sandbox::MakeDirs("/run/samba");
}
// VELKWinsGetDomainSID then answers from domain_info.
void SidRecorded() {
  sandbox::WriteFile(kVelkInfo, "domainjoined=\"yes\"\n");
  // The pid is the test's own, so the file names a process that is certainly running.
  sandbox::WriteFile(kWinbindPid, std::to_string(getpid()) + "\n");
  sandbox::WriteFile(kDomainInfo, std::string("ads:domain_sid=") + kSid + "\n");
}

// The section written while winbind has not answered. The last line uses the realm as a key, which
// is why a realm holding '=' cannot be seeded. An empty sid still leaves its line, as "SID=".
std::string SeedOf(const std::string &sid) {
  return "[CORP]\n\tFQDN=CORP.EXAMPLE\n\tSID=" + sid + "\n\tCORP.EXAMPLE=CORP\n";
}

// Drops argv[0], so the expected lists hold the arguments alone. Each recorded run must have at
// least the program name, or begin() + 1 would pass the end.
std::vector<Argv> ArgvsOf(const sandbox::FakeProgram &program) {
  std::vector<Argv> argvs;
  for (const auto &run : program.Runs()) argvs.emplace_back(run.argv.begin() + 1, run.argv.end());
  return argvs;
}

void ExpectNoTemporaryFiles() {
  for (const char *target : {kDomainList, kTrustInfo, kWinbindList})
    EXPECT_FALSE(sandbox::Exists(TempOf(target))) << TempOf(target);
}

// The struct starts zeroed and the result of stat is not looked at, so a missing file reads as
// mode 0. The mask removes the file type: 0100600 becomes 0600.
mode_t ModeOf(const char *path) {
  struct stat st {};
  stat(path, &st);
  return st.st_mode & 07777;
}

// ---- the update -------------------------------------------------------------------

TEST(UpdateAllDomains, WithTrustsDisabledOnlyAMissingDomainListIsSeeded) {
  struct Case {
    const char *what;
    std::string global;
    const char *domain_list;  // before; nullptr: missing
    const char *expected;     // after; nullptr: missing
  };
  const Case cases[] = {
      {"seeded with the upper-case workgroup", "\tworkgroup = corp\n", nullptr, "CORP\n"},
      {"upper-cased beyond ASCII", "\tworkgroup = jürgen\n", nullptr, "JÜRGEN\n"},
      {"an existing list is kept, own domain or not", "\tworkgroup = corp\n", "OTHER\n",
       "OTHER\n"},
      {"no workgroup: the seed is skipped", "\trealm = corp.example\n", nullptr, nullptr},
  };
  // The fake answers every call with a believable list, so a stray call would not show in the
  // files. The check for no runs after the loops is what proves that winbind was not asked.
  sandbox::FakeProgram wbinfo(kWbinfo);
  wbinfo.Otherwise().Prints("CORP\n");
  wbinfo.Install();
  // The pass without smbinfo.conf has to come first: the second pass writes the file and nothing
  // here removes it again.
  for (bool smbinfo_says_no : {false, true}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.what) + (smbinfo_says_no ? ", disabled" : ", no smbinfo.conf"));
      sandbox::Remove(kDomainList);
      if (c.domain_list) sandbox::WriteFile(kDomainList, c.domain_list);
      SmbConf(c.global);
      if (smbinfo_says_no) TrustsEnabled(false);
      EXPECT_EQ(VELKWinsUpdateAllDomains(), 0);
      // Without a workgroup the list stays missing, yet the update still returns 0: a skipped seed
      // is no failure.
      EXPECT_EQ(sandbox::Exists(kDomainList), c.expected != nullptr);
      if (c.expected) {
        EXPECT_EQ(sandbox::ReadFile(kDomainList), c.expected);
      }
      EXPECT_FALSE(sandbox::Exists(kTrustInfo));
      EXPECT_FALSE(sandbox::Exists(kWinbindList));
      ExpectNoTemporaryFiles();
    }
  }
  EXPECT_TRUE(wbinfo.Runs().empty());
}

TEST(UpdateAllDomains, ReplacesTheTrustFileByWinbindsVerboseListAndKeepsItsMode) {
  struct Case {
    const char *what;
    const char *old_trust;  // nullptr: missing (the seed goes first)
    mode_t old_mode;
    mode_t expected_mode;
  };
  const Case cases[] = {
      {"no trust file yet", nullptr, 0, 0644},
      {"an older trust file", "[OLD]\n\tFQDN=old.example\n", 0600, 0600},
  };
  AdsMemberWithTrusts();
  // An existing winbind list is never rewritten, even one of empty lines.
  const std::string winbind_list = "\n\n\n";
  // With the list in place the update neither waits for winbind nor runs "wbinfo -e", which leaves
  // one "-e --verbose" call per case for the check at the end.
  sandbox::WriteFile(kWinbindList, winbind_list);
  sandbox::FakeProgram wbinfo(kWbinfo);
  wbinfo.OnExactly({"-e", "--verbose"}).Prints(kVerbose);
  wbinfo.Otherwise().Exits(1);
  wbinfo.Install();
  // The expected 0644 of a new file must not depend on the mask the test run inherited. Under 022
  // a file created with 0666 comes out as 0644.
  umask(022);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sandbox::Remove(kTrustInfo);
    if (c.old_trust) sandbox::WriteFile(kTrustInfo, c.old_trust, c.old_mode);
    EXPECT_EQ(VELKWinsUpdateAllDomains(), 0);
    EXPECT_EQ(sandbox::ReadFile(kTrustInfo), kVerbose);
    // Replacing a file through a temporary one would normally give it the mode of the new file;
    // the 0600 row shows that the old file's mode is carried over.
    EXPECT_EQ(ModeOf(kTrustInfo), c.expected_mode);
    EXPECT_EQ(sandbox::ReadFile(kWinbindList), winbind_list);
    ExpectNoTemporaryFiles();
  }
  EXPECT_EQ(ArgvsOf(wbinfo), (std::vector<Argv>{{"-e", "--verbose"}, {"-e", "--verbose"}}));
}

TEST(UpdateAllDomains, AFailingVerboseListLeavesTheTrustFileAsItWasOrSeeded) {
  struct Case {
    const char *what;
    bool sid_known;
    const char *old_trust;  // nullptr: missing
    std::string expected;
  };
  const Case cases[] = {
      {"seeded with the own domain's SID", true, nullptr, SeedOf(kSid)},
      {"seeded with an empty SID when none is found", false, nullptr, SeedOf("")},
      {"an existing file keeps what it held", true, kVerbose, kVerbose},
  };
  AdsMemberWithTrusts();
  sandbox::WriteFile(kWinbindList, "CORP\n");
  sandbox::FakeProgram wbinfo(kWbinfo);
  // Output followed by a failing exit: the piece "[CUT" must not reach the trust file, and no
  // expected text contains it.
  wbinfo.OnExactly({"-e", "--verbose"}).Prints("[CUT").Exits(1);
  wbinfo.Otherwise().Exits(1);
  wbinfo.Install();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sandbox::Remove(kTrustInfo);
    // The first case records a SID, so both files go before each case; otherwise the second would
    // find it and not seed an empty one. Asking wbinfo does not help there either, as the fake
    // fails every other call.
    sandbox::Remove(kDomainInfo);
    sandbox::Remove(kVelkInfo);
    if (c.sid_known) SidRecorded();
    if (c.old_trust) sandbox::WriteFile(kTrustInfo, c.old_trust);
    sandbox::ClearSyslog();
    // The result speaks of winbind's list, not of the seed: it is -1 even in the cases where a
    // usable seed was written.
    EXPECT_EQ(VELKWinsUpdateAllDomains(), -1);
    EXPECT_EQ(sandbox::ReadFile(kTrustInfo), c.expected);
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, "domain_get_all_trust:"));
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, " Can't get domain trust info[0x"));
    ExpectNoTemporaryFiles();
  }
  // The seed is what the lookups read until winbind answers.
  sandbox::Remove(kTrustInfo);
  SidRecorded();
  EXPECT_EQ(VELKWinsUpdateAllDomains(), -1);
  char fqdn[256], sid[1024];
  EXPECT_EQ(VELKWinsGetDomainFQDN("corp", fqdn, sizeof fqdn), 0);
  // Upper-case shows that the answer came from the seed; winbind's own list has corp.example.
  EXPECT_STREQ(fqdn, "CORP.EXAMPLE");
  EXPECT_EQ(VELKWinsGetDomainSidFromInfo("Corp", sid, sizeof sid), 0);
  EXPECT_STREQ(sid, kSid);
}

// Each case makes one of the seed's parts unwritable and runs the update twice. The first run
// fails with no file left behind, the second gets winbind's list and installs it, which shows that
// a skipped seed does not block later updates.
TEST(UpdateAllDomains, ASeedThePlatformWontWriteIsSkippedAndTheUpdateGoesOn) {
  struct Case {
    const char *what;
    std::string realm;
    std::string sid_line;  // what winbind says of the domain
  };
  const Case cases[] = {
      {"the realm as a key would hold '='", "corp=example\n", ""},
      // (smb.conf's last line, without a line feed: the backslash is the realm's own)
      {"a value ending in a backslash would continue the line", "corp.example\\", ""},
      {"a SID with a line break", "corp.example\n", "SID               : S-1-5-21-9\r\n"},
  };
  sandbox::WriteFile(kWinbindList, "CORP\n");
  // The machine counts as joined and winbind as running, but domain_info is not written, so the
  // SID has to come from "wbinfo -D" and the third case can put a carriage return into it.
  sandbox::WriteFile(kVelkInfo, "domainjoined=\"yes\"\n");
  sandbox::WriteFile(kWinbindPid, std::to_string(getpid()) + "\n");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew for each case so that the rule limited to one use counts from the start again.
    sandbox::FakeProgram wbinfo(kWbinfo);
    // Two rules for the same arguments, used in order: the first is spent after one run, then the
    // second answers. Swapped, the failing answer would not be reached.
    wbinfo.OnExactly({"-e", "--verbose"}).Exits(1).Times(1);
    wbinfo.OnExactly({"-e", "--verbose"}).Prints(kVerbose);
    wbinfo.On({"-D", "*"}).Prints(c.sid_line);
    wbinfo.Install();
    sandbox::Remove(kTrustInfo);
    SmbConf("\tworkgroup = corp\n\trealm = " + c.realm);
    TrustsEnabled(true);
    EXPECT_EQ(VELKWinsUpdateAllDomains(), -1);
    EXPECT_FALSE(sandbox::Exists(kTrustInfo));  // no file without the own domain's section
    EXPECT_EQ(VELKWinsUpdateAllDomains(), 0);
    EXPECT_EQ(sandbox::ReadFile(kTrustInfo), kVerbose);
    ExpectNoTemporaryFiles();
  }
}

TEST(UpdateAllDomains, MakesAMissingWinbindListFromWbinfoOrTheWorkgroup) {
  struct Case {
    const char *what;
    std::string out;
    int status;
    int signo;
    std::string expected;
  };
  // Longer than the 65536 bytes a Linux pipe holds by default, so the output cannot arrive in one
  // piece and the reader has to keep draining it while wbinfo writes.
  const std::string long_line(100000, 'L');
  const Case cases[] = {
      {"winbind's list, copied", "CORP\nCHILD\n", 0, 0, "CORP\nCHILD\n"},
      {"cut off mid-line, copied as it came", "CORP\nCHI", 0, 0, "CORP\nCHI"},
      {"a very long line, copied whole", "CORP\n" + long_line + "\n", 0, 0,
       "CORP\n" + long_line + "\n"},
      {"wbinfo fails: the upper-case workgroup alone", "PARTIAL\n", 3, 0, "CORP\n"},
      {"wbinfo killed: the upper-case workgroup alone", "PARTIAL\n", 0, SIGKILL, "CORP\n"},
  };
  AdsMemberWithTrusts();
  size_t runs = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sandbox::Remove(kWinbindList);
    sandbox::FakeProgram wbinfo(kWbinfo);
    // The killed row has exit status 0, so the signal alone must count as failure. Code that
    // looked only at the exit code would take "PARTIAL" for a complete list.
    auto &list = wbinfo.OnExactly({"-e"}).Prints(c.out).Exits(c.status);
    if (c.signo) list.DiesBy(c.signo);
    wbinfo.OnExactly({"-e", "--verbose"}).Prints(kVerbose);
    wbinfo.Install();
    // Called with 0, the update turns to "wbinfo -e" at once; through VELKWinsUpdateAllDomains
    // each case would first wait for a list that does not come.
    EXPECT_EQ(velk::identity::UpdateAllDomains(0), 0);
    EXPECT_EQ(sandbox::ReadFile(kWinbindList), c.expected);
    EXPECT_EQ(sandbox::ReadFile(kTrustInfo), kVerbose);
    std::vector<Argv> argvs = ArgvsOf(wbinfo);
    // The record of runs outlives the FakeProgram of each case, so only the part past the earlier
    // runs is compared: the third case skips the four entries of the first two. The order matters
    // too, the winbind list being made before the trust list is asked for.
    EXPECT_EQ(std::vector<Argv>(argvs.begin() + runs, argvs.end()),
              (std::vector<Argv>{{"-e"}, {"-e", "--verbose"}}));
    runs = argvs.size();
    ExpectNoTemporaryFiles();
  }
}

TEST(UpdateAllDomains, FailsWithoutAWinbindListWhenWbinfoAndTheWorkgroupBothFail) {
  // No workgroup line, so the fallback has no name to write. The run directory exists, which rules
  // it out as the cause of the failure.
  SmbConf("\trealm = corp.example\n\tsecurity = ads\n");
  TrustsEnabled(true);
  sandbox::MakeDirs("/run/samba");
  sandbox::FakeProgram wbinfo(kWbinfo);
  wbinfo.OnExactly({"-e"}).Prints("PARTIAL\n").Exits(1);
  wbinfo.OnExactly({"-e", "--verbose"}).Prints(kVerbose);
  wbinfo.Install();
  EXPECT_EQ(velk::identity::UpdateAllDomains(0), -1);
  EXPECT_FALSE(sandbox::Exists(kWinbindList));
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, " Can't get domain trust list.[0x"));
  EXPECT_EQ(ArgvsOf(wbinfo), (std::vector<Argv>{{"-e"}}));  // trust_domain_info left alone
  ExpectNoTemporaryFiles();
}

TEST(UpdateAllDomains, StopsWaitingAsSoonAsWinbindsListAppearsAndKeepsIt) {
  AdsMemberWithTrusts();
  sandbox::FakeProgram wbinfo(kWbinfo);
  wbinfo.OnExactly({"-e", "--verbose"}).Prints(kVerbose);
  // If the update gave up waiting and asked wbinfo itself, this text would land in the list and
  // "-e" in the recorded runs; both are checked below.
  wbinfo.Otherwise().Prints("FROM_WBINFO\n");
  wbinfo.Install();
  // Plays winbind writing its list while the update waits. The thread is joined before the checks,
  // since destroying a std::thread that is still joinable ends the program.
  std::thread winbind([] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    sandbox::WriteFile(kWinbindList, "CORP\nCHILD\n");
  });
  auto start = std::chrono::steady_clock::now();
  int rc = VELKWinsUpdateAllDomains();
  auto waited = std::chrono::steady_clock::now() - start;
  winbind.join();
  EXPECT_EQ(rc, 0);
  EXPECT_GE(waited, std::chrono::seconds(2));
  EXPECT_LT(waited, std::chrono::seconds(10));
  EXPECT_EQ(sandbox::ReadFile(kWinbindList), "CORP\nCHILD\n");
  EXPECT_EQ(ArgvsOf(wbinfo), (std::vector<Argv>{{"-e", "--verbose"}}));
}

// Plants a link or a stale file at each temporary name before the update. Opening such a name for
// plain writing would follow the link into the victim, or could mix old data into the result, so
// the victim, the three targets and the temporary names are all checked.
TEST(UpdateAllDomains, NeverWritesThroughWhatSitsAtItsTemporaryNames) {
  struct Case {
    const char *what;
    bool link;  // else a leftover regular file
  };
  const Case cases[] = {{"a link to another file", true}, {"a leftover with other data", false}};
  const std::string victim = "/etc/victim.conf";
  const std::string victim_data = "[JUNK]\n\tFQDN=junk.example\n";
  AdsMemberWithTrusts();
  sandbox::FakeProgram wbinfo(kWbinfo);
  wbinfo.OnExactly({"-e"}).Prints("CORP\n");
  wbinfo.OnExactly({"-e", "--verbose"}).Exits(1);  // the seed stays to be looked at
  wbinfo.Install();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sandbox::WriteFile(victim, victim_data);
    for (const char *target : {kDomainList, kTrustInfo, kWinbindList}) {
      sandbox::Remove(target);
      // The previous pass may have left something here, and symlink() fails with EEXIST on a name
      // that is taken.
      sandbox::Remove(TempOf(target));
      if (c.link)
        ASSERT_EQ(symlink(victim.c_str(), TempOf(target).c_str()), 0);
      else
        sandbox::WriteFile(TempOf(target), victim_data);
    }
    EXPECT_EQ(velk::identity::UpdateAllDomains(0), -1);
    EXPECT_EQ(sandbox::ReadFile(victim), victim_data);
    EXPECT_EQ(sandbox::ReadFile(kDomainList), "CORP\n");
    EXPECT_EQ(sandbox::ReadFile(kWinbindList), "CORP\n");
    // This test records no SID, hence the empty one.
    EXPECT_EQ(sandbox::ReadFile(kTrustInfo), SeedOf(""));
    ExpectNoTemporaryFiles();
  }
}

// ---- the lookups --------------------------------------------------------------------

using Lookup = int (*)(const char *, char *, int);

// The earliest bad argument decides. The first row has all three wrong and must name szDomain; the
// third has a null buffer and a size of 0 and must name szFQDN. The condition is compared as
// logged, with the null pointer spelled out as ((void *)0).
TEST(TrustLookups, RefuseBadArgumentsInTheirDocumentedOrder) {
  struct Case {
    Lookup fn;
    const char *domain;
    bool buffer;
    int cb;
    const char *condition;
  };
  const Case cases[] = {
      {VELKWinsGetDomainFQDN, nullptr, false, 0, "((void *)0) != szDomain"},
      {VELKWinsGetDomainFQDN, "", false, 0, "'\\0' != *szDomain"},
      {VELKWinsGetDomainFQDN, "corp", false, 0, "((void *)0) != szFQDN"},
      {VELKWinsGetDomainFQDN, "corp", true, 0, "0 < cbFQDN"},
      {VELKWinsGetDomainFQDN, "corp", true, -1, "0 < cbFQDN"},
      {VELKWinsGetDomainSidFromInfo, nullptr, true, 16, "((void *)0) != szDomain"},
      {VELKWinsGetDomainSidFromInfo, "", true, 16, "'\\0' != *szDomain"},
      {VELKWinsGetDomainSidFromInfo, "corp", false, 16, "((void *)0) != szSid"},
      {VELKWinsGetDomainSidFromInfo, "corp", true, 0, "0 < cbSid"},
  };
  // Everything a good lookup needs is present, so a refusal can only come from the arguments.
  AdsMemberWithTrusts();
  sandbox::WriteFile(kTrustInfo, kVerbose);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.condition);
    sandbox::ClearSyslog();
    char buf[16] = "untouched";
    EXPECT_EQ(c.fn(c.domain, c.buffer ? buf : nullptr, c.cb), -1);
    EXPECT_EQ(VLIBCErrGet(), 0x0D00);
    EXPECT_STREQ(VLIBCErrorGetFile(), "domain_get_all_trust");
    EXPECT_TRUE(
        sandbox::Logged(LOG_ERR, std::string("Invaild Argument (") + c.condition + ")=[0]"));
    // Exactly one entry: the call stops at the first bad argument and does not go on to report the
    // next.
    EXPECT_EQ(sandbox::Syslog().size(), 1u);
    EXPECT_STREQ(buf, "untouched");
  }
}

// The error value tells the failures apart: 0xD900 for a model without support, 0 for the others.
// Outside Active Directory the two lookups differ, the SID being read from the trust file while
// the FQDN is refused.
TEST(TrustLookups, FailWithoutSupportOutsideADSOrWithoutTheTrustFile) {
  struct Case {
    const char *what;
    bool supported, ads, trust_file;
    int fqdn_rc, fqdn_err, sid_rc, sid_err;
    bool logs_miss;
  };
  const Case cases[] = {
      {"a model without trusted domains", false, true, true, -1, 0xD900, -1, 0xD900, false},
      {"outside Active Directory only the SID is given", true, false, true, -1, 0, 0, 0, false},
      {"no trust file", true, true, false, -1, 0, -1, 0, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SmbConf(std::string("\tworkgroup = corp\n\trealm = corp.example\n") +
            (c.ads ? "\tsecurity = ads\n" : "\tsecurity = user\n"));
    sandbox::WriteFile(kVelkInfo, "velkadserver=\"no\"\n");
    sandbox::WriteFile(kSupport, std::string("supporttrustdomain=") +
                                     (c.supported ? "yes" : "no") + "\n");
    sandbox::Remove(kTrustInfo);
    if (c.trust_file) sandbox::WriteFile(kTrustInfo, kVerbose);
    for (bool fqdn : {true, false}) {
      SCOPED_TRACE(fqdn ? "FQDN" : "SID");
      sandbox::ClearSyslog();
      // Sets the error to 0 first, so that the expected 0 speaks of this call and not of the
      // 0xD900 an earlier case left.
      VLIBCErrSetEx(0, "test", 0);
      Lookup fn = fqdn ? VELKWinsGetDomainFQDN : VELKWinsGetDomainSidFromInfo;
      const int rc = fqdn ? c.fqdn_rc : c.sid_rc;
      char buf[64] = "untouched";
      EXPECT_EQ(fn("corp", buf, sizeof buf), rc);
      EXPECT_EQ(VLIBCErrGet(), fqdn ? c.fqdn_err : c.sid_err);
      EXPECT_EQ(sandbox::Logged(LOG_ERR, "domain_get_all_trust:") &&
                    sandbox::Logged(LOG_ERR, " trust domain info miss"),
                c.logs_miss);
      // In this table only a SID lookup succeeds, so kSid is the one good answer. After these
      // failures the buffer keeps its old text, unlike a successful lookup, which clears it first.
      EXPECT_STREQ(buf, rc == 0 ? kSid : "untouched");
    }
  }
}

// A missing section and an empty value both return 0 with an empty text, so a caller cannot tell
// them apart by the result. Only a name that cannot be upper-cased, or does not fit once it is,
// gives -1.
TEST(TrustLookups, ReadTheSectionOfTheUpperCaseNameIntoAClearedBuffer) {
  struct Case {
    const char *what;
    bool fqdn;  // else the SID
    std::string domain;
    int cb;
    int rc;
    std::string expected;
  };
  const Case cases[] = {
      {"a lower-case name", true, "corp", 64, 0, "corp.example"},
      {"a trusted domain's SID", false, "Child", 64, 0, "S-1-5-21-2-3-4"},
      {"upper-cased beyond ASCII", true, "jürgen", 64, 0, "jurgen.example"},
      {"an empty SID", false, "nosid", 64, 0, ""},
      {"a domain without a section", true, "nosuch", 64, 0, ""},
      {"a name with a slash is only a section name", false, "../CORP", 64, 0, ""},
      {"cut to fit the buffer", true, "corp", 5, 0, "corp"},
      {"invalid UTF-8", true, "\xff\xfe", 64, -1, ""},
      {"a name that does not fit once upper-cased", true, std::string(300, 'a'), 64, -1, ""},
  };
  AdsMemberWithTrusts();
  sandbox::WriteFile(kTrustInfo, kVerbose);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    char buf[64];
    // The filler makes every byte the lookup writes visible, including the zeros behind the text.
    std::memset(buf, 'x', sizeof buf);
    Lookup fn = c.fqdn ? VELKWinsGetDomainFQDN : VELKWinsGetDomainSidFromInfo;
    EXPECT_EQ(fn(c.domain.c_str(), buf, c.cb), c.rc);
    // What the buffer holds after a failure is left open here, so the expected text of those rows
    // is not used.
    if (c.rc != 0) continue;
    EXPECT_EQ(std::string(buf), c.expected);
    // The whole buffer is cleared, not only the text's end; nothing past cb.
    for (int i = static_cast<int>(c.expected.size()); i < c.cb; i++) EXPECT_EQ(buf[i], '\0') << i;
    // With a size of 5, "corp.example" is cut to "corp" with its zero at index 4, and bytes 5 to
    // 63 must still be 'x'.
    for (int i = c.cb; i < static_cast<int>(sizeof buf); i++) EXPECT_EQ(buf[i], 'x') << i;
  }
}

}  // namespace
