// The fetch of the domains' users and groups. Sections: the fetch command
// and its mode, the own domain's retries and servers, trusted domains and
// their service check, the list's entries, the PID file and the process
// group; the first build (plug-ins); domain_list; what is refused.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "domaindb/fetch.h"
#include "sandbox/sandbox.h"
#include "velkwins.h"
#include "vlibc.h"

namespace {

using Argv = std::vector<std::string>;
using Lines = std::vector<std::string>;
using velk::domaindb::SetFetchSleepForTests;

constexpr char kNet[] = "/usr/local/bin/net";
constexpr char kSmbConf[] = "/etc/samba/smb.conf";
constexpr char kSmbInfo[] = "/etc/samba/smbinfo.conf";
constexpr char kPrivate[] = "/usr/velk/etc/private/";
constexpr char kDomainList[] = "/usr/velk/etc/private/domain_list";
constexpr char kDomainInfo[] = "/usr/velk/etc/private/domain_info";
constexpr char kTrustInfo[] = "/usr/velk/etc/private/trust_domain_info";
constexpr char kKdcIp[] = "/usr/velk/etc/private/kdc_ip";
constexpr char kUserPid[] = "/tmp/domain_user.pid";
constexpr char kGroupPid[] = "/tmp/domain_group.pid";
constexpr char kPluginDir[] = "/usr/velk/etc/plugins/dirsvs/dirsvs_db_refresh";
constexpr char kEvents[] = "/tmp/events";
// An LDAP filter that takes every Person, and every group except those whose groupType has the one
// value given.
constexpr char kFilter[] =
    "(|(objectCategory=Person)(&(objectCategory=group)(!(groupType=-2147483643))))";

// The fetch command when no server is named. DirsyncFrom gives the same command with -S and a
// server, so the two tell an open attempt from one aimed at a server.
const Argv kDirsync = {"ads", "velkdb", "dirsync", "-P"};
Argv DirsyncFrom(const std::string &server) {
  return {"ads", "velkdb", "dirsync", "-P", "-S", server};
}

// The waits the fetch asked for, in order. The sleep hook is a plain function and can't capture,
// hence the global. It is filled in the fetch's thread and read after the join, so it needs no
// lock.
std::vector<unsigned> g_waits;
void RecordWait(unsigned seconds) { g_waits.push_back(seconds); }

Lines LinesOf(const std::string &text) {
  return sandbox::SplitLines(text);
}

// argv[1..] of the runs from `from` on.
std::vector<Argv> ArgvsOf(const sandbox::FakeProgram &program, size_t from = 0) {
  // A fake's runs add up over a test, so a test with several fetches notes the count before each
  // one and passes it as from to see just the new runs.
  std::vector<Argv> out;
  auto runs = program.Runs();
  for (size_t i = from; i < runs.size(); i++)
    out.emplace_back(runs[i].argv.begin() + 1, runs[i].argv.end());
  return out;
}

struct Outcome {
  int rc;
  int err;
};

// In a thread of its own, as a fresh caller: the fetch mode starts undecided.
Outcome Fetch(int type, const std::vector<std::string> &domains) {
  Outcome out{};
  std::thread t([&] {
    // The list is built and freed in the thread. The error is reset after the pushes and read
    // before the free, so err belongs to the fetch alone.
    VLIBCSzList *list = VLIBCSzListAlloc(1024);
    for (const std::string &d : domains) VLIBCSzListPush(&list, d.c_str());
    VLIBCErrSetEx(0, "test", 0);
    out.rc = VELKWinsGetDomainUGByDomain(type, &list);
    out.err = VLIBCErrGet();
    VLIBCSzListFree(list);
  });
  // The thread writes to out by reference, so it must have ended before out is returned.
  t.join();
  return out;
}

// Counts log lines that contain the text, at any level. A line that contains it twice still counts
// once.
int Count(const std::string &needle) {
  int n = 0;
  for (const auto &l : sandbox::Syslog()) n += l.text.find(needle) != std::string::npos;
  return n;
}

// Replaces the whole file, so a test that changes one setting has to repeat the others it needs.
void SmbConf(const std::string &global) { sandbox::WriteFile(kSmbConf, "[global]\n" + global); }
void TrustsEnabled(bool on) {
  sandbox::WriteFile(kSmbInfo, std::string("[global]\n\tenable trusted domains = ") +
                                   (on ? "yes" : "no") + "\n");
}

// Appends "<plug-in args joined by |>" to the events file.
constexpr char kRecorder[] =
    "#!/bin/sh\n"
    "line=plugin\n"
    "for a in \"$@\"; do line=\"$line|$a\"; done\n"
    "printf '%s\\n' \"$line\" >> /tmp/events\n";

// An Active Directory member of CORP / corp.example whose trusted domain
// CHILD has its DNS name on file, with a user database already built (no
// first build) and net answering 0 to everything.
class DomainFetch : public testing::Test {
 protected:
  void SetUp() override {
    // The workgroup is in lower case here and in capitals in the trust file, and the tests pass
    // both spellings: domain names are matched without regard to case.
    SmbConf("\tworkgroup = corp\n\trealm = corp.example\n\tsecurity = ads\n");
    TrustsEnabled(false);
    sandbox::WriteFile(kTrustInfo,
                       "[CORP]\n\tFQDN=corp.example\n[CHILD]\n\tFQDN=child.corp.example\n");
    // An empty file is enough, because the first-build check asks whether a database exists. Tests
    // of the first build remove it again.
    sandbox::WriteFile(std::string(kPrivate) + ".db.domain_user", "");
    g_waits.clear();
    SetFetchSleepForTests(RecordWait);
  }
  // Puts the real sleep back, since the hook is global and would otherwise outlast the fixture.
  void TearDown() override { SetFetchSleepForTests(nullptr); }
  // Not part of SetUp, so that a test can add its own rules to the fake before this catch-all is
  // added and the program installed.
  void InstallNet() {
    net_.Otherwise().Exits(0);
    net_.Install();
  }
  sandbox::FakeProgram net_{kNet};
};

TEST_F(DomainFetch, FetchesTheOwnDomainWhileThePidFileOfItsTypeNamesTheCaller) {
  // The fake notes which PID file is there, with which id, while it runs.
  net_.Otherwise().Exits(0).Runs(
      "for f in /tmp/domain_user.pid /tmp/domain_group.pid; do "
      "[ -e $f ] && echo \"$f $(cat $f)\"; done >> /tmp/events");
  net_.Install();
  // Threads share their process's id, so the id in the PID file is this one although the fetch
  // runs in a thread of its own.
  const std::string me = std::to_string(getpid());
  // Type 0 means users; 1 and 7 both use the group's file, so a nonzero type isn't required to be
  // exactly 1.
  struct Case {
    int type;
    const char *pid_file;
  } cases[] = {{0, kUserPid}, {1, kGroupPid}, {7, kGroupPid}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    // The fake appends to this file, so it is removed before each case. The single line expected
    // later then also shows that the other type's PID file was absent.
    sandbox::Remove(kEvents);
    size_t from = net_.Runs().size();
    Outcome out = Fetch(c.type, {"corp"});
    EXPECT_EQ(out.rc, 0);
    EXPECT_EQ(ArgvsOf(net_, from), (std::vector<Argv>{kDirsync}));
    EXPECT_EQ(sandbox::ReadFile(kEvents), std::string(c.pid_file) + " " + me + "\n");
    EXPECT_FALSE(sandbox::Exists(c.pid_file));
    EXPECT_EQ(sandbox::ReadFile(kDomainList), "corp\n");
  }
  EXPECT_TRUE(g_waits.empty());
  EXPECT_TRUE(sandbox::Syslog().empty());
}

TEST_F(DomainFetch, AWindows2000ControllerIsSearchedAndAnyOtherReadThroughDirsync) {
  InstallNet();
  const Argv search = {"ads", "velkdb", "search", kFilter, "-P"};
  // Both keys must match for a search: the type alone, the system alone, or Windows 5.2 in place
  // of 5.0 leads to dirsync. Quotes around a value make no difference.
  struct Case {
    const char *domain_info;  // nullptr: no file
    Argv expected;
  } cases[] = {
      {nullptr, kDirsync},
      {"rpc:server_type=Windows 2000 LAN Manager\nrpc:server_os=Windows 5.0\n", search},
      {"rpc:server_type=\"Windows 2000 LAN Manager\"\nrpc:server_os=\"Windows 5.0\"\n", search},
      {"rpc:server_type=Windows 2000 LAN Manager\nrpc:server_os=Windows 5.2\n", kDirsync},
      {"rpc:server_type=Windows 2000 LAN Manager\n", kDirsync},
      {"rpc:server_type=Windows 2008 R2\nrpc:server_os=Windows 5.0\n", kDirsync},
      {"rpc:server_os=Windows 5.0\n", kDirsync},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.domain_info ? c.domain_info : "(none)");
    if (c.domain_info) sandbox::WriteFile(kDomainInfo, c.domain_info);
    else sandbox::Remove(kDomainInfo);
    size_t from = net_.Runs().size();
    // Each Fetch runs in a new thread and so decides its mode again; in a single thread the first
    // case would settle all the others.
    EXPECT_EQ(Fetch(0, {"CORP"}).rc, 0);
    EXPECT_EQ(ArgvsOf(net_, from), (std::vector<Argv>{c.expected}));
  }
}

TEST_F(DomainFetch, AThreadKeepsTheModeItFirstDecidedAfterDomainInfoChanges) {
  InstallNet();
  sandbox::WriteFile(kDomainInfo,
                     "rpc:server_type=Windows 2000 LAN Manager\nrpc:server_os=Windows 5.0\n");
  // Both calls share one thread. The file that called for a search is gone before the second call,
  // yet that call searches too, so the decision is held per thread and not read again.
  std::thread t([] {
    VLIBCSzList *list = VLIBCSzListAlloc(4);
    VLIBCSzListPush(&list, "corp");
    VELKWinsGetDomainUGByDomain(0, &list);
    sandbox::Remove(kDomainInfo);
    VELKWinsGetDomainUGByDomain(0, &list);
    VLIBCSzListFree(list);
  });
  t.join();
  Fetch(0, {"corp"});  // another thread decides afresh
  auto argvs = ArgvsOf(net_);
  ASSERT_EQ(argvs.size(), 3u);
  // Index 2 is the subcommand, the first argument in which a search and a dirsync differ.
  EXPECT_EQ(argvs[0].at(2), "search");
  EXPECT_EQ(argvs[1].at(2), "search");
  EXPECT_EQ(argvs[2], kDirsync);
}

TEST_F(DomainFetch, TheOwnDomainFallsBackToEachListedServerTwiceUntilOneServes) {
  struct Case {
    const char *name;
    const char *password_server;  // nullptr: no such key
    const char *kdc_ip;           // nullptr: no file
    int unserved_failures;        // runs without a server that fail first
    const char *good_server;      // the only server that serves
    Lines servers;                // per run: the server, "" for none
    bool gave_up;
  } cases[] = {
      {"first run serves", "10.0.0.1", nullptr, 0, nullptr, {""}, false},
      {"retry serves", "10.0.0.1", nullptr, 1, nullptr, {"", ""}, false},
      {"servers in order, ports dropped, '*' and empty items skipped",
       "10.0.0.1:389,*,,10.0.0.2, 10.0.0.3", nullptr, 2, "10.0.0.2",
       {"", "", "10.0.0.1", "10.0.0.1", "10.0.0.2"}, false},
      {"'*' alone tries no server", "*", nullptr, 2, nullptr, {"", ""}, true},
      {"the KDC list without a password server", nullptr, "10.0.0.5:88\n10.0.0.6:88\n", 2,
       "10.0.0.6", {"", "", "10.0.0.5", "10.0.0.5", "10.0.0.6"}, false},
      {"an empty password server means the KDC list", "", "10.0.0.6:88\n", 2, "10.0.0.6",
       {"", "", "10.0.0.6"}, false},
      {"nowhere to ask", nullptr, nullptr, 2, nullptr, {"", ""}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string global = "\tworkgroup = corp\n\trealm = corp.example\n\tsecurity = ads\n";
    if (c.password_server) global += std::string("\tpassword server = ") + c.password_server + "\n";
    SmbConf(global);
    if (c.kdc_ip) sandbox::WriteFile(kKdcIp, c.kdc_ip);
    else sandbox::Remove(kKdcIp);
    sandbox::FakeProgram net(kNet);
    // Two rules for the same command: the first is used up after the given number of failures,
    // then the next one answers with success. Their order therefore matters.
    if (c.unserved_failures > 0) net.OnExactly(kDirsync).Exits(1).Times(c.unserved_failures);
    net.OnExactly(kDirsync).Exits(0);
    if (c.good_server) net.OnExactly(DirsyncFrom(c.good_server)).Exits(0);
    // A server other than the good one fails, which drives the fetch through the list.
    net.Otherwise().Exits(1);
    net.Install();
    // The new fake stands at the same path as those of earlier cases, so the runs are counted from
    // here on.
    size_t from = net.Runs().size();
    g_waits.clear();
    sandbox::ClearSyslog();

    EXPECT_EQ(Fetch(0, {"corp"}).rc, 0);
    std::vector<Argv> expected;
    for (const std::string &s : c.servers) expected.push_back(s.empty() ? kDirsync : DirsyncFrom(s));
    EXPECT_EQ(ArgvsOf(net, from), expected);
    // A wait follows each failed run, the last one included. Five runs ending in success give 5 -
    // 1 = 4 waits; two runs that both fail give 2 - 1 + 1 = 2.
    EXPECT_EQ(g_waits, std::vector<unsigned>(c.servers.size() - 1 + c.gave_up, 3u));
    EXPECT_EQ(sandbox::Logged(LOG_ERR, "get own domain data fail"), c.gave_up);
    // The own domain stays listed whatever came of it.
    EXPECT_EQ(sandbox::ReadFile(kDomainList), "corp\n");
  }
  // The log was last cleared for the final case, which has neither a password server nor a KDC
  // file, so this line comes from that case.
  EXPECT_TRUE(sandbox::Logged(LOG_DEBUG, "query domain user/group fail using kdc ip="));
}

TEST_F(DomainFetch, FailedAttemptsAreLoggedByServer) {
  SmbConf("\tworkgroup = corp\n\trealm = corp.example\n\tsecurity = ads\n"
          "\tpassword server = 10.0.0.1\n");
  net_.Otherwise().Exits(1);
  net_.Install();
  EXPECT_EQ(Fetch(0, {"corp"}).rc, 0);
  // Four failures in all: two runs without a server, then two with 10.0.0.1. Each pair has a
  // message of its own. The result is still 0.
  EXPECT_EQ(Count("Failed to get build domain db."), 2);
  EXPECT_EQ(Count("Failed to build db from DC ip 10.0.0.1 with machine account."), 2);
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "domain_get_ug:"));
}

TEST_F(DomainFetch, AttemptsAreThreeSecondsApartForReal) {
  // Removes the recording hook set by SetUp, so this test really sleeps.
  SetFetchSleepForTests(nullptr);
  net_.OnExactly(kDirsync).Exits(1).Times(1);
  InstallNet();
  // A steady clock, so that a change of the system time can't spoil the measurement.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Fetch(0, {"corp"}).rc, 0);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(net_.Runs().size(), 2u);
  EXPECT_GE(waited, std::chrono::seconds(3));
  // One failure means one wait of three seconds. A second wait would take the time to six seconds
  // or more.
  EXPECT_LT(waited, std::chrono::seconds(6));
}

TEST_F(DomainFetch, ATrustedDomainIsCheckedThenFetchedFromItsDnsName) {
  TrustsEnabled(true);
  InstallNet();
  EXPECT_EQ(Fetch(0, {"corp", "Child"}).rc, 0);
  // The own domain is fetched without an auth check; the trusted one must pass the check before
  // its dirsync, and both commands name the DNS server name from the trust file.
  EXPECT_EQ(ArgvsOf(net_), (std::vector<Argv>{kDirsync,
                                               {"ads", "auth", "-S", "child.corp.example", "-P"},
                                               DirsyncFrom("child.corp.example")}));
  // As the list spells them.
  EXPECT_EQ(sandbox::ReadFile(kDomainList), "corp\nChild\n");
}

TEST_F(DomainFetch, ATrustedDomainThatRefusesTheMachineAccountIsDiagnosedAndLeftOut) {
  TrustsEnabled(true);
  const Argv auth = {"ads", "auth", "-S", "child.corp.example", "-P"};
  const Argv info = {"ads", "info", "-S", "child.corp.example"};
  const Argv lookup = {"lookup", "DC", "child.corp.example"};
  // How the diagnosis narrows down. If info works although auth failed, the bind is at fault and
  // lookup isn't run. If info fails too, lookup decides between the LDAP service and DNS.
  struct Case {
    int info_status, lookup_status;
    const char *line;
    std::vector<Argv> runs;
  } cases[] = {
      {0, 0, "domain [CHILD] auth/bind fail", {auth, info}},
      {1, 0, "domain [CHILD] LDAP service fail", {auth, info, lookup}},
      {1, 1, "domain [CHILD] DNS check LDAP srv fail", {auth, info, lookup}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    sandbox::FakeProgram net(kNet);
    net.On({"ads", "auth"}).Exits(1);
    net.On({"ads", "info"}).Exits(c.info_status);
    net.On({"lookup", "DC"}).Exits(c.lookup_status);
    net.Otherwise().Exits(0);
    net.Install();
    size_t from = net.Runs().size();
    sandbox::ClearSyslog();
    // The refused domain comes first in the list, so the own domain's dirsync after it shows that
    // a failure doesn't end the run. No dirsync is expected for the child.
    EXPECT_EQ(Fetch(0, {"child", "corp"}).rc, 0);
    std::vector<Argv> expected = c.runs;
    expected.push_back(kDirsync);
    EXPECT_EQ(ArgvsOf(net, from), expected);
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, c.line));
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, "get (CHILD) domain data fail"));
    EXPECT_EQ(sandbox::ReadFile(kDomainList), "corp\n");
  }
}

TEST_F(DomainFetch, ATrustedDomainIsTriedFiveTimesThreeSecondsApart) {
  TrustsEnabled(true);
  // On matches the leading arguments, so this rule covers any server that follows -S, while the
  // auth check still gets the 0 of the catch-all.
  net_.On({"ads", "velkdb", "dirsync", "-P", "-S"}).Exits(1);
  InstallNet();
  EXPECT_EQ(Fetch(0, {"CHILD"}).rc, 0);
  auto argvs = ArgvsOf(net_);
  // One auth check and five fetches; the check isn't repeated between attempts.
  ASSERT_EQ(argvs.size(), 6u);
  for (size_t i = 1; i < argvs.size(); i++) EXPECT_EQ(argvs[i], DirsyncFrom("child.corp.example"));
  for (int i = 0; i < 5; i++)
    EXPECT_EQ(Count("Failed to build domain db from child.corp.example. retry " +
                    std::to_string(i)),
              1);
  // Five waits for five attempts, so there is a wait after the last failure as well.
  EXPECT_EQ(g_waits, std::vector<unsigned>(5, 3u));
  EXPECT_EQ(sandbox::ReadFile(kDomainList), "");
}

TEST_F(DomainFetch, ATrustedDomainWithoutADnsNameOnFileIsNotAsked) {
  TrustsEnabled(true);
  InstallNet();
  EXPECT_EQ(Fetch(0, {"corp", "OTHER"}).rc, 0);
  // Without a DNS name there is no server to put after -S, so neither the check nor a fetch is run
  // for OTHER, and the run goes on with result 0.
  EXPECT_EQ(ArgvsOf(net_), (std::vector<Argv>{kDirsync}));
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "get (OTHER) domain data fail"));
  EXPECT_EQ(sandbox::ReadFile(kDomainList), "corp\n");
}

TEST_F(DomainFetch, TheServiceCheckOfTheOwnDomainNamesNoServer) {
  // The first auth succeeds and every later command fails, so the two calls below take the short
  // path and then the full diagnosis.
  net_.On({"ads", "auth"}).Exits(0).Times(1);
  net_.Otherwise().Exits(1);
  net_.Install();
  EXPECT_EQ(velk::domaindb::CheckTrustDomainService("CORP"), 0);
  EXPECT_EQ(velk::domaindb::CheckTrustDomainService("CORP"), -1);
  // The first call makes one run, the second three. auth and info leave out -S for the own domain,
  // but lookup needs a name and gets the realm.
  EXPECT_EQ(ArgvsOf(net_), (std::vector<Argv>{{"ads", "auth", "-P"},
                                               {"ads", "auth", "-P"},
                                               {"ads", "info"},
                                               {"lookup", "DC", "corp.example"}}));
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "domain [CORP] DNS check LDAP srv fail"));

  VLIBCErrSetEx(0, "test", 0);
  EXPECT_EQ(velk::domaindb::CheckTrustDomainService(""), -1);
  EXPECT_EQ(VLIBCErrGet(), 0x0D00);
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "Invaild Argument ('\\0' != *szDomain)=[0]"));
}

TEST_F(DomainFetch, WithoutTrustedDomainsOnlyTheWorkgroupIsFetched) {
  InstallNet();
  // With trusts off, the child is passed over even though its DNS name is on file, and so is the
  // realm's name: the entry has to be the workgroup. The list keeps the caller's capitals.
  EXPECT_EQ(Fetch(0, {"child", "", "CORP", "corp.example", "other"}).rc, 0);
  EXPECT_EQ(ArgvsOf(net_), (std::vector<Argv>{kDirsync}));
  EXPECT_EQ(sandbox::ReadFile(kDomainList), "CORP\n");
}

TEST_F(DomainFetch, EntriesAfterThe2048thAreNeitherFetchedNorListed) {
  InstallNet();
  // With 2047 fillers corp is the 2048th entry, the last one looked at; with 2048 it is the
  // 2049th. The fillers never run net because trusts are off, so a run can only be for corp.
  for (size_t at : {2047u, 2048u}) {
    SCOPED_TRACE(at);
    std::vector<std::string> domains;
    for (size_t i = 0; i < at; i++) domains.push_back("X" + std::to_string(i));
    domains.push_back("corp");
    size_t from = net_.Runs().size();
    EXPECT_EQ(Fetch(0, domains).rc, 0);
    const bool fetched = at < 2048;
    EXPECT_EQ(net_.Runs().size() - from, fetched ? 1u : 0u);
    EXPECT_EQ(sandbox::ReadFile(kDomainList), fetched ? "corp\n" : "");
  }
}

TEST_F(DomainFetch, AnEmptyListRewritesDomainListEmpty) {
  InstallNet();
  sandbox::WriteFile(kDomainList, "OLD\n");
  // An empty list is not an error: the old content is replaced by nothing and the result is 0.
  EXPECT_EQ(Fetch(0, {}).rc, 0);
  EXPECT_TRUE(sandbox::Exists(kDomainList));
  EXPECT_EQ(sandbox::ReadFile(kDomainList), "");
  EXPECT_FALSE(sandbox::Exists(kUserPid));
  EXPECT_TRUE(net_.Runs().empty());
}

TEST_F(DomainFetch, ALiveRunOfTheSameTypeIsLeftAloneAndItsPidFileUntouched) {
  InstallNet();
  sandbox::WriteFile(kDomainList, "OLD\n");
  // Keeps the user PID file held by another run until the end of the test.
  sandbox::PidFileHolder other(kUserPid);
  const std::string held = other.text();
  ASSERT_EQ(sandbox::ReadFile(kUserPid), held);
  // The inode is compared as well as the text, because a file removed and written again with the
  // same id would read the same.
  struct stat before {};
  ASSERT_EQ(stat(kUserPid, &before), 0);

  Outcome out = Fetch(0, {"corp"});
  EXPECT_EQ(out.rc, -1);
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "Other process are updating the domain user/group."));
  struct stat after {};
  ASSERT_EQ(stat(kUserPid, &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(sandbox::ReadFile(kUserPid), held);
  EXPECT_TRUE(net_.Runs().empty());
  EXPECT_EQ(sandbox::ReadFile(kDomainList), "OLD\n");

  // The group run has a PID file of its own.
  EXPECT_EQ(Fetch(1, {"corp"}).rc, 0);
  // The blocked user fetch ran nothing, so this one run is the group's, made while the user file
  // is still held.
  EXPECT_EQ(net_.Runs().size(), 1u);
  EXPECT_EQ(sandbox::ReadFile(kUserPid), held);

}

TEST_F(DomainFetch, APidFileThatCantBeClaimedIsReportedWithItsCauseNotAsARunningFetch) {
  InstallNet();
  constexpr char kLocks[] = "/run/lock/velk";
  const std::string aside = std::string(kLocks) + ".aside";
  struct Case {
    const char *what;
    // Each setup breaks one step of claiming the PID file, and undo restores it so that the next
    // case starts from a working system.
    std::function<void()> setup, undo;
    std::string logged;  // the cause, with the platform's code and where it was set
  } cases[] = {
      {"a directory in the PID file's place", [] { sandbox::MakeDirs(kUserPid); },
       [] { rmdir(kUserPid); },
       std::string("PID file ") + kUserPid + " can't be written[0x0B00 pidfile:"},
      {"a file where the locks live",
       [&] {
         // Moves the lock directory away and puts a plain file in its place, so nothing can be
         // created below that path.
         rename(kLocks, aside.c_str());
         sandbox::WriteFile(kLocks, "");
       },
       [&] {
         sandbox::Remove(kLocks);
         rename(aside.c_str(), kLocks);
       },
       std::string("PID file ") + kUserPid + " can't be locked[0x0400 lock:"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sandbox::WriteFile(kDomainList, "OLD\n");
    sandbox::ClearSyslog();
    c.setup();
    EXPECT_EQ(Fetch(0, {"corp"}).rc, -1);
    // Restores the paths before the checks, so that a failed expectation doesn't leave them broken
    // for later cases.
    c.undo();
    // The expected text stops at the colon, so the code and the place are fixed but not what
    // follows them.
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, c.logged));
    EXPECT_FALSE(sandbox::LoggedAny("Other process are updating"));
    EXPECT_TRUE(net_.Runs().empty());
    EXPECT_EQ(sandbox::ReadFile(kDomainList), "OLD\n");
  }
}

TEST_F(DomainFetch, APidFileOfARunThatIsGoneDoesNotStopTheFetch) {
  InstallNet();
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  // Until it is waited for, an ended child stays as a zombie and its id still exists. After this
  // the id belongs to no process, which is what makes the PID file stale.
  waitpid(gone, nullptr, 0);
  sandbox::WriteFile(kUserPid, std::to_string(gone) + "\n");
  EXPECT_EQ(Fetch(0, {"corp"}).rc, 0);
  EXPECT_EQ(net_.Runs().size(), 1u);
  EXPECT_FALSE(sandbox::Exists(kUserPid));
  EXPECT_EQ(sandbox::ReadFile(kDomainList), "corp\n");
}

TEST_F(DomainFetch, TheRunLeadsItsOwnProcessGroupSoThatAStopReachesItsCommands) {
  InstallNet();
  // A forked child is in its parent's group, never its leader.
  int status = sandbox::RunInChild([] {
    // The child's status tells the outcomes apart: 2 means it already led a group and the test
    // would prove nothing, 3 that the fetch failed, 1 that no group was made, 0 success.
    if (getpgid(0) == getpid()) return 2;
    sandbox::WriteFile("/tmp/run.pid", std::to_string(getpid()));
    VLIBCSzList *list = VLIBCSzListAlloc(4);
    VLIBCSzListPush(&list, "corp");
    int rc = VELKWinsGetDomainUGByDomain(0, &list);
    VLIBCSzListFree(list);
    if (rc != 0) return 3;
    return getpgid(0) == getpid() ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  auto runs = net_.Runs();
  ASSERT_EQ(runs.size(), 1u);
  // The command carries the child's id as its group, so a signal sent to that group reaches both
  // the run and its net command.
  EXPECT_EQ(std::to_string(runs[0].pgid), sandbox::ReadFile("/tmp/run.pid"));
  EXPECT_FALSE(sandbox::Logged(LOG_ERR, "error set PGID"));
}

// ---- the first build ------------------------------------------------------------------

TEST_F(DomainFetch, AFirstBuildTellsThePluginsBeforeAndAfterTheFetch) {
  sandbox::Remove(std::string(kPrivate) + ".db.domain_user");
  sandbox::WriteFile(std::string(kPluginDir) + "/10-record", kRecorder, 0755);
  // net writes to the same file as the plug-in, so the file shows the order of the two. The user's
  // and the group's plug-in calls both come even though only users are fetched.
  net_.Otherwise().Exits(0).Runs("echo net >> /tmp/events");
  net_.Install();
  EXPECT_EQ(Fetch(0, {"corp"}).rc, 0);
  EXPECT_EQ(LinesOf(sandbox::ReadFile(kEvents)),
            (Lines{"plugin|PHASE=4|SERVER_TYPE=domain|DB_TYPE=user",
                   "plugin|PHASE=4|SERVER_TYPE=domain|DB_TYPE=group",
                   "net",
                   "plugin|PHASE=5|SERVER_TYPE=domain|DB_TYPE=user|RESULT=0",
                   "plugin|PHASE=5|SERVER_TYPE=domain|DB_TYPE=group|RESULT=0"}));
  EXPECT_TRUE(sandbox::Syslog().empty());
}

TEST_F(DomainFetch, AnyExistingDatabaseMeansNoFirstBuild) {
  const std::string p = kPrivate;
  sandbox::Remove(p + ".db.domain_user");
  // Any one of the four names counts as a database. A link counts by its target, relative or
  // absolute, so two links that lead nowhere still mean a first build.
  struct Case {
    const char *name;
    std::function<void()> make;
    bool missing;
  } cases[] = {
      {"nothing", [] {}, true},
      {"plain user database", [&] { sandbox::WriteFile(p + ".db.domain_user", ""); }, false},
      {"plain group database", [&] { sandbox::WriteFile(p + ".db.domain_group", ""); }, false},
      {"full user database by a relative link",
       [&] {
         sandbox::WriteFile(p + ".db.domain_user_full.CORP", "");
         symlink(".db.domain_user_full.CORP", (p + ".db.domain_user_full").c_str());
       },
       false},
      {"full group database by an absolute link",
       [&] {
         sandbox::WriteFile(p + ".db.domain_group_full.CORP", "");
         symlink((p + ".db.domain_group_full.CORP").c_str(), (p + ".db.domain_group_full").c_str());
       },
       false},
      {"dangling links",
       [&] {
         symlink(".db.domain_user_full.GONE", (p + ".db.domain_user_full").c_str());
         symlink("/nonexistent", (p + ".db.domain_group_full").c_str());
       },
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Clears links and targets alike before each case, so that no database from an earlier case is
    // found.
    for (const char *f : {".db.domain_user", ".db.domain_group", ".db.domain_user_full",
                          ".db.domain_group_full", ".db.domain_user_full.CORP",
                          ".db.domain_group_full.CORP"})
      sandbox::Remove(p + f);
    c.make();
    EXPECT_EQ(velk::domaindb::IsDomainDbMissing(), c.missing);
  }

  // A built user database: the plug-ins hear nothing.
  sandbox::WriteFile(p + ".db.domain_user", "");
  sandbox::WriteFile(std::string(kPluginDir) + "/10-record", kRecorder, 0755);
  InstallNet();
  EXPECT_EQ(Fetch(0, {"corp"}).rc, 0);
  EXPECT_FALSE(sandbox::Exists(kEvents));
}

TEST_F(DomainFetch, FailingPluginsAreLoggedAndTheRunGoesOn) {
  sandbox::Remove(std::string(kPrivate) + ".db.domain_user");
  // The recorder notes its call before it exits with 1, so failed calls show up in the events too.
  sandbox::WriteFile(std::string(kPluginDir) + "/10-record",
                     std::string(kRecorder) + "exit 1\n", 0755);
  net_.Otherwise().Exits(0).Runs("echo net >> /tmp/events");
  net_.Install();
  EXPECT_EQ(Fetch(0, {"corp"}).rc, 0);
  // The group's phase 4 waits for the user's to succeed; phase 5 runs for both.
  EXPECT_EQ(LinesOf(sandbox::ReadFile(kEvents)),
            (Lines{"plugin|PHASE=4|SERVER_TYPE=domain|DB_TYPE=user",
                   "net",
                   "plugin|PHASE=5|SERVER_TYPE=domain|DB_TYPE=user|RESULT=0",
                   "plugin|PHASE=5|SERVER_TYPE=domain|DB_TYPE=group|RESULT=0"}));
  EXPECT_EQ(Count("Fail to execute Domain refresh plugin (PRE)"), 1);
  // RESULT in the events is 0 because it reports the fetch; the plug-in's own failure appears in
  // the log alone.
  EXPECT_EQ(Count("Fail to execute Domain refresh plugin (POST)"), 2);
  EXPECT_EQ(sandbox::ReadFile(kDomainList), "corp\n");
}

TEST_F(DomainFetch, PluginsThatCantBePreparedStopTheRunBeforeAnyFetch) {
  sandbox::Remove(std::string(kPrivate) + ".db.domain_user");
  // A file where the directory should be is an error that ends the run, unlike a plug-in that
  // fails, which is logged and passed over.
  sandbox::WriteFile(kPluginDir, "not a directory\n");  // can't be listed
  sandbox::WriteFile(kDomainList, "OLD\n");
  InstallNet();
  EXPECT_EQ(Fetch(0, {"corp"}).rc, -1);
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "VLIBPluginInit(dirsvs_db_refresh) failed [0x"));
  EXPECT_TRUE(net_.Runs().empty());
  EXPECT_FALSE(sandbox::Exists(kUserPid));
  EXPECT_EQ(sandbox::ReadFile(kDomainList), "OLD\n");
}

TEST_F(DomainFetch, WithoutAWorkgroupNothingIsFetchedAndThePluginsHearTheFailure) {
  sandbox::Remove(std::string(kPrivate) + ".db.domain_user");
  sandbox::WriteFile(std::string(kPluginDir) + "/10-record", kRecorder, 0755);
  SmbConf("\trealm = corp.example\n\tsecurity = ads\n");
  sandbox::WriteFile(kDomainList, "OLD\n");
  InstallNet();
  EXPECT_EQ(Fetch(0, {"corp"}).rc, -1);
  EXPECT_TRUE(net_.Runs().empty());
  EXPECT_FALSE(sandbox::Exists(kUserPid));
  EXPECT_EQ(sandbox::ReadFile(kDomainList), "OLD\n");
  // Two calls of phase 4 come first. Phase 5 follows even though the run failed, with -1 where a
  // good run gives 0, so plug-ins that were told of a start also hear of the end.
  Lines events = LinesOf(sandbox::ReadFile(kEvents));
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2], "plugin|PHASE=5|SERVER_TYPE=domain|DB_TYPE=user|RESULT=-1");
  EXPECT_EQ(events[3], "plugin|PHASE=5|SERVER_TYPE=domain|DB_TYPE=group|RESULT=-1");
}

// Uses no fixture: the handle is refused before any file or program is needed.
TEST(DomainFetchSteps, TheRefreshPluginStepRefusesANullHandle) {
  VLIBCErrSetEx(0, "test", 0);
  EXPECT_EQ(velk::domaindb::RunDbRefreshPlugin(5, nullptr, 0, 0), -1);
  EXPECT_EQ(VLIBCErrGet(), 0x0D00);
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "Invaild Argument (((void *)0) != pPlugin)=[0]"));
}

// ---- domain_list ----------------------------------------------------------------------

TEST_F(DomainFetch, DomainListIsWrittenBesideItAndRenamedIntoPlace) {
  InstallNet();
  const std::string tmp = std::string(kDomainList) + "." + std::to_string(getpid()) + ".velktmp";
  sandbox::WriteFile(kDomainList, "OLD\n", 0600);
  struct stat before {};
  ASSERT_EQ(stat(kDomainList, &before), 0);
  // A link planted under the temporary name is not written through.
  sandbox::WriteFile("/tmp/victim", "keep\n");
  ASSERT_EQ(symlink("/tmp/victim", tmp.c_str()), 0);

  EXPECT_EQ(Fetch(0, {"corp"}).rc, 0);
  struct stat after {};
  ASSERT_EQ(lstat(kDomainList, &after), 0);
  EXPECT_TRUE(S_ISREG(after.st_mode));
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_EQ(sandbox::ReadFile(kDomainList), "corp\n");
  EXPECT_EQ(sandbox::ReadFile("/tmp/victim"), "keep\n");
  EXPECT_FALSE(sandbox::Exists(tmp));
}

TEST_F(DomainFetch, AFailedRenameIsLoggedAndLeavesTheTemporaryFile) {
  InstallNet();
  const std::string tmp = std::string(kDomainList) + "." + std::to_string(getpid()) + ".velktmp";
  sandbox::WriteFile(std::string(kDomainList) + "/occupied", "");  // a directory in the way
  EXPECT_EQ(Fetch(0, {"corp"}).rc, 0);
  EXPECT_TRUE(sandbox::Logged(LOG_DEBUG, "Cannot rename " + tmp + " to " + kDomainList +
                                             ", just go through"));
  EXPECT_EQ(sandbox::ReadFile(tmp), "corp\n");
}

// ---- what is refused ------------------------------------------------------------------

TEST_F(DomainFetch, ANameThatWouldLeaveItsDirectoryIsLeftOutAloneAndTheOthersFetched) {
  TrustsEnabled(true);
  InstallNet();
  // What each list should lead to, wherever the bad name stands: the own fetch, then the child's
  // check and fetch.
  const std::vector<Argv> fetched = {kDirsync,
                                     {"ads", "auth", "-S", "child.corp.example", "-P"},
                                     DirsyncFrom("child.corp.example")};
  for (const char *bad : {"CORP/../../x", "/", ".", ".."}) {
    SCOPED_TRACE(bad);
    sandbox::WriteFile(kDomainList, "OLD\n");
    sandbox::ClearSyslog();
    size_t from = net_.Runs().size();
    // First, between and last: the own domain and the trusted one are
    // fetched whatever stands beside them.
    for (const std::vector<std::string> &list :
         {std::vector<std::string>{bad, "corp", "CHILD"},
          std::vector<std::string>{"corp", bad, "CHILD"},
          std::vector<std::string>{"corp", "CHILD", bad}}) {
      Outcome out = Fetch(0, list);
      EXPECT_EQ(out.rc, 0);
      // The bad name must not leave the argument error behind, since the run as a whole did what
      // was asked.
      EXPECT_NE(out.err, 0x0D00);
      EXPECT_EQ(ArgvsOf(net_, from), fetched);
      from = net_.Runs().size();
      EXPECT_EQ(sandbox::ReadFile(kDomainList), "corp\nCHILD\n");
    }
    // One message for each of the three lists; the log was cleared when this name's turn began.
    EXPECT_EQ(Count(std::string("Invalid domain name: ") + bad), 3);
    EXPECT_FALSE(sandbox::Exists(kUserPid));
  }
}

TEST_F(DomainFetch, RefusesANullListAndAModelWithoutTrusts) {
  InstallNet();
  sandbox::WriteFile(kDomainList, "OLD\n");
  VLIBCErrSetEx(0, "test", 0);
  EXPECT_EQ(VELKWinsGetDomainUGByDomain(0, nullptr), -1);
  EXPECT_EQ(VLIBCErrGet(), 0x0D00);
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "Invaild Argument (((void *)0) != pListDomain)=[0]"));
  // A valid address that holds a null list. It fails a second check, with the same code but its
  // own text in the log.
  VLIBCSzList *none = nullptr;
  VLIBCErrSetEx(0, "test", 0);
  EXPECT_EQ(VELKWinsGetDomainUGByDomain(0, &none), -1);
  EXPECT_EQ(VLIBCErrGet(), 0x0D00);
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "Invaild Argument (NULL != *pListDomain)=[0]"));

  sandbox::WriteFile("/usr/velk/etc/support.conf", "supporttrustdomain=\"no\"\n");
  // The list is a good one, so the 0xD900 comes from the setting in support.conf and not from the
  // arguments.
  Outcome out = Fetch(0, {"corp"});
  EXPECT_EQ(out.rc, -1);
  EXPECT_EQ(out.err, 0xD900);

  // These checks cover all three refusals: no command was run, no PID file is left and the old
  // list is unchanged.
  EXPECT_TRUE(net_.Runs().empty());
  EXPECT_FALSE(sandbox::Exists(kUserPid));
  EXPECT_EQ(sandbox::ReadFile(kDomainList), "OLD\n");
}

TEST_F(DomainFetch, OutsideActiveDirectoryNothingIsDoneAndTheResultIs0) {
  SmbConf("\tworkgroup = corp\n\tsecurity = user\n");
  sandbox::WriteFile(kDomainList, "OLD\n");
  InstallNet();
  // The second list holds a name with a slash, and the result is the same: 0, one logged reason
  // and no command.
  for (const std::vector<std::string> &list :
       {std::vector<std::string>{"corp"}, std::vector<std::string>{"corp", "A/B"}}) {
    SCOPED_TRACE(list.back());
    sandbox::ClearSyslog();
    Outcome out = Fetch(0, list);
    EXPECT_EQ(out.rc, 0);
    EXPECT_TRUE(
        sandbox::Logged(LOG_ERR, "not build domain db. XRV7.0 deprecated NT4 domain"));
  }
  EXPECT_TRUE(net_.Runs().empty());
  EXPECT_EQ(sandbox::ReadFile(kDomainList), "OLD\n");
  // Called directly, the steps answer -1 in this mode, while the whole run answers 0. Neither of
  // them starts net.
  EXPECT_EQ(velk::domaindb::FetchOwnDomainData(), -1);
  EXPECT_EQ(velk::domaindb::CheckTrustDomainService("CHILD"), -1);
  EXPECT_TRUE(net_.Runs().empty());
}

}  // namespace
