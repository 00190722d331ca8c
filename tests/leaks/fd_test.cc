// No exported call leaves a descriptor behind: the set of open descriptors
// (and what each one refers to) is the same before and after every call, on
// its working path and on its failure paths. A member appliance of
// TEST.EXAMPLE is set up with the files each family reads, and Samba's tools
// as fakes that answer as the real ones do.
#include <dirent.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sandbox/sandbox.h"
#include "velkwins.h"
#include "vlibc.h"

namespace {

// The same SID is seeded in domain_info, in trust_domain_info and in the wbinfo answer, so that
// lookups by file and by tool agree. With "-512" appended it becomes the SID of the Domain Admins
// group seeded below.
constexpr char kSid[] = "S-1-5-21-3616481216-3264424356-2428559060";

std::string P(const std::string &name) { return "/usr/velk/etc/private/" + name; }

// Descriptor -> what it refers to, without the directory read to list them.
std::map<int, std::string> OpenDescriptors() {
  std::map<int, std::string> fds;
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    ADD_FAILURE() << "can't list /proc/self/fd";  // else the check would check nothing
    return fds;
  }
  while (dirent *e = readdir(dir)) {
    // atoi turns "." and ".." into 0, so without this skip they would overwrite the entry of
    // descriptor 0.
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    // The listing needs a descriptor of its own. It is closed again before the function returns,
    // so counting it would describe the check and not the call under test.
    if (fd == dirfd(dir)) continue;
    char target[PATH_MAX] = "";
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    // readlink writes no terminating zero and returns the length, so the string is built from n.
    // One byte of the buffer stays spare.
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    // Keeping the target as well as the number catches a call that closes one descriptor and
    // leaves another open under the same number. If the link can't be read, "?" still records that
    // the descriptor exists.
    fds[fd] = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
  }
  closedir(dir);
  return fds;
}

// One entry of a check table: the name is printed when the comparison fails, and run wraps the
// exported call with its arguments.
struct Call {
  const char *name;
  std::function<void()> run;
};

// Runs the calls in table order, so an entry may rely on what an earlier one set up. Return values
// are ignored here: a call that fails is as good a subject as one that works.
void ExpectNoneLeft(const std::vector<Call> &calls) {
  // The C library keeps its syslog socket from the first line on; open it now.
  syslog(LOG_DEBUG, "descriptor check starts");
  for (const Call &c : calls) {
    // The snapshot is taken anew for each call. A descriptor left by one call is then part of the
    // next call's starting set, and is reported once, under the name of the call that left it.
    const auto before = OpenDescriptors();
    c.run();
    EXPECT_EQ(OpenDescriptors(), before) << c.name;
  }
}

// GoogleTest builds a new fixture for each TEST_F and runs SetUp on it first, so the fakes and
// buffers are not carried from one test to the next.
class Descriptors : public testing::Test {
 protected:
  void SetUp() override {
    // The names here have to match the rest of the setup: VELKNAS is the host in the fake join
    // answer, TEST and TEST.EXAMPLE recur in the cached files, and the password server gets its
    // address from the hosts file below.
    sandbox::WriteFile("/etc/samba/smb.conf",
                       "[global]\n\tnetbios name = VELKNAS\n\tworkgroup = TEST\n"
                       "\trealm = TEST.EXAMPLE\n\tsecurity = ads\n"
                       "\tpassword server = dc1.test.example\n"
                       "\twins server = 10.0.0.9\n\n[share]\n\tpath = /volume1/share\n");
    sandbox::WriteFile("/etc/velkinfo.conf", "domainjoined=\"yes\"\nwins=\"10.0.0.9\"\n");
    sandbox::WriteFile("/etc/samba/smbinfo.conf", "[global]\n\tprev domain = OLD\n");
    sandbox::WriteFile("/etc/nsswitch.conf",
                       "passwd:         files\ngroup:          files\nhosts: files dns\n");
    sandbox::WriteFile("/etc/hosts", "127.0.0.1 localhost\n10.0.0.1 dc1.test.example\n");
    sandbox::WriteFile(P("kdc_ip"), "10.0.0.1:389\n10.0.0.2:389\n");
    sandbox::WriteFile(P("pdc_ip"), "10.0.0.1:445\n");
    // The cached file holds the very text that the fake "net ads info" prints, so it makes no
    // difference to the data whether a call reads the cache or asks the tool.
    sandbox::WriteFile(P("adsinfo"), kAdsInfo);
    sandbox::WriteFile(P("workgroup"), "Workgroup=TEST\n");
    sandbox::WriteFile(P("domain_info"), std::string("ads:domain_sid=") + kSid + "\n");
    sandbox::WriteFile(P("domain_list"), "TEST\n");
    sandbox::WriteFile(P("trust_domain_info"),
                       std::string("[TEST]\n\tFQDN=test.example\n\tSID=") + kSid + "\n");
    sandbox::WriteFile(P("domain_ou"), "Sales\tx0\tOU=Sales,DC=test,DC=example\n");
    // Tab-separated name, id and distinguished name. The id 1103 is the one handed to
    // VELKWinsDomainSID2ID, and alice.adams is the name the enumeration test searches and matches.
    sandbox::WriteFile(P(".domain_user.TEST"),
                       "Administrator\t500\tCN=Administrator,CN=Users,DC=test,DC=example\n"
                       "alice.adams\t1103\tCN=alice.adams,CN=Users,DC=test,DC=example\n");
    sandbox::WriteFile(P(".domain_group.TEST"),
                       "Domain Admins\t512\tCN=Domain Admins,CN=Users,DC=test,DC=example\n");

    // Answers are laid down first and Install comes last for each fake. The arguments in On select
    // a canned answer; Otherwise covers the remaining command lines.
    net_.On({"ads", "info"}).Prints(kAdsInfo);
    net_.On({"lookup", "ldap"}).Prints("10.0.0.1:389\n");
    net_.On({"getauthuser"}).Prints("TEST\\alice%alice-Secret-1\n");
    net_.On({"ads", "sid"}).Prints("Got 1 replies\n\nsAMAccountName: Administrator\n");
    net_.On({"ads", "testjoin"}).Prints("Join is OK\n");
    net_.On({"ads", "join"}).Prints("Joined 'VELKNAS' to dns domain 'test.example'\n");
    net_.Otherwise().Exits(0);
    net_.Install();
    wbinfo_.On({"-D"}).Prints(std::string("Name              : TEST\nAlt_Name          : "
                                          "test.example\nSID               : ") +
                              kSid + "\nActive Directory  : Yes\n");
    wbinfo_.On({"-s"}).Prints("TEST\\Domain Admins 2\n");
    wbinfo_.Otherwise().Exits(0);
    wbinfo_.Install();
    nmb_.Otherwise().Prints(
        "Looking up status of 10.0.0.1\n\tDC1             <00> -         M <ACTIVE> \n"
        "\tTEST            <1c> - <GROUP> M <ACTIVE> \n\n\tMAC Address = F0-27-8A-EA-1C-7F\n\n");
    nmb_.Install();
    smbpasswd_.Otherwise().ReadsStdin().Prints("Password changed for user alice\n");
    smbpasswd_.Install();
    ntpdate_.Otherwise().Prints(
        "2026-12-22 20:49:57.294763 (+0000) -3.249990 +/- 0.000251 10.0.0.1 s2 no-leap\n");
    ntpdate_.Install();
    clock_.Otherwise().Exits(0);
    clock_.Install();
    dctest_.Otherwise().Exits(0);
    dctest_.Install();
  }

  // Shared by the adsinfo file and the net fake, so a change here reaches both.
  static constexpr char kAdsInfo[] =
      "LDAP server: 10.0.0.1\nRealm=TEST.EXAMPLE\nworkgroup=TEST\nKDC_server=10.0.0.1\n"
      "LDAP_server=10.0.0.1\nServer_time_offset=3\n";

  sandbox::FakeProgram net_{"/usr/local/bin/net"};
  sandbox::FakeProgram wbinfo_{"/usr/local/bin/wbinfo"};
  sandbox::FakeProgram nmb_{"/usr/local/bin/nmblookup"};
  sandbox::FakeProgram smbpasswd_{"/usr/local/bin/smbpasswd"};
  sandbox::FakeProgram ntpdate_{"/usr/sbin/ntpdate"};
  sandbox::FakeProgram clock_{"/usr/velk/sbin/velksyncdctime"};
  sandbox::FakeProgram dctest_{"/usr/velk/sbin/velkdctest"};
  // Output buffers for the calls. They are members so that the lambdas reach them through the
  // fixture, and their contents are not checked. The lengths passed as plain numbers, 128 and 515,
  // must stay within the 1024 bytes.
  char buf_[1024] = "";
  char buf2_[1024] = "";
  char buf3_[1024] = "";
};

// Builds the parameters for a join (type 1 with a DNS domain name) or for a leave (type 0 with a
// workgroup name). The callers pass string literals, so the text outlives the returned struct.
VELKWinsJoinParam Param(uint32_t type, const char *domain) {
  // The empty braces zero every field that is not set below.
  VELKWinsJoinParam p{};
  p.joinType = type;
  p.keepServices = 1;
  p.szDomain = domain;
  p.szUser = "alice";
  p.szPassword = "alice-Secret-1";
  std::strcpy(p.szDCList, "10.0.0.1");
  return p;
}

TEST_F(Descriptors, CommandRunnerAndJoinState) {
  // An exec-style vector: the program path comes first and a null pointer ends it. The casts are
  // there because the element type is char *, while the literals are const.
  char *const argv[] = {const_cast<char *>("/usr/local/bin/net"),
                        const_cast<char *>("ads"), const_cast<char *>("info"), nullptr};
  char *const missing[] = {const_cast<char *>("/usr/local/bin/none"), nullptr};
  // The pid file names the test process itself, which is certain to be running while the check
  // reads it.
  sandbox::WriteFile("/tmp/alive.pid", std::to_string(getpid()) + "\n");
  // The command runner is tried on its working path, with a program that does not exist and with
  // an output file whose directory does not exist. The variadic form needs a typed null pointer to
  // end its argument list.
  ExpectNoneLeft({
      {"ExcuteCmdVToFile", [&] { VELKWinsExcuteCmdVToFile("/tmp/out", "r", "w", argv); }},
      {"ExcuteCmdVToFile, no program",
       [&] { VELKWinsExcuteCmdVToFile("/tmp/out", "r", "w", missing); }},
      {"ExcuteCmdVToFile, unwritable file",
       [&] { VELKWinsExcuteCmdVToFile("/nonexistent/dir/out", "r", "w", argv); }},
      {"ExcuteCmdToFile",
       [] { VELKWinsExcuteCmdToFile("/tmp/out", "r", "a", "/usr/local/bin/net", "lookup",
                                    "ldap", "TEST", static_cast<char *>(nullptr)); }},
      {"CheckPidFile", [] { VELKWinsCheckPidFile("/tmp/alive.pid"); }},
      {"CheckPidFile, missing", [] { VELKWinsCheckPidFile("/tmp/none.pid"); }},
      {"JoinStateSet", [] { VELKWinsJoinStateSet("start", "Joining"); }},
      {"JoinStateGet", [&] { VELKWinsJoinStateGet(buf_, sizeof buf_, buf2_, sizeof buf2_); }},
  });
}

TEST_F(Descriptors, DomainControllersWorkgroupAndNames) {
  ExpectNoneLeft({
      {"LookupLDAP", [] { VELKWinsLookupLDAP("test.example"); }},
      {"GetKDCIP", [&] { VELKWinsGetKDCIP(buf_, sizeof buf_); }},
      {"GetPDCIP", [&] { VELKWinsGetPDCIP(buf_); }},
      {"GetAdsInfo", [] { VELKWinsGetAdsInfo("10.0.0.1"); }},
      {"DcNtpTimeDiff", [] { VELKWinsDcNtpTimeDiff(); }},
      {"ADSJoined", [] { VELKWinsADSJoined(); }},
      {"Workgroup", [&] { VELKWinsWorkgroup(buf_, 128, "10.0.0.1,10.0.0.2"); }},
      {"ReadADSWorkgroup", [&] { VELKWinsReadADSWorkgroup(buf_, 128); }},
      {"GetSMBNetbiosName", [&] { VELKWinsGetSMBNetbiosName(buf_, sizeof buf_); }},
      {"CheckDNSHostConflict",
       [&] { VELKWinsCheckDNSHostConflict("test.example", buf_, sizeof buf_); }},
      {"GetDomainSID", [&] { VELKWinsGetDomainSID(buf_, sizeof buf_); }},
      {"DomainNameGetBySid",
       [&] { VELKWinsDomainNameGetBySid((std::string(kSid) + "-512").c_str(), buf_, 515); }},
      {"DomainSID2ID", [] { VELKWinsDomainSID2ID(kSid, "1103"); }},
  });
  // From here on the getters find no cached file. The removal must come after the first batch,
  // which needs these files for the working path, and directly before the second, since a call in
  // between might write them again.
  sandbox::Remove(P("kdc_ip"));
  sandbox::Remove(P("pdc_ip"));
  sandbox::Remove(P("workgroup"));
  ExpectNoneLeft({
      {"GetKDCIP, no kdc_ip", [&] { VELKWinsGetKDCIP(buf_, sizeof buf_); }},
      {"GetPDCIP, no pdc_ip", [&] { VELKWinsGetPDCIP(buf_); }},
      {"ReadADSWorkgroup, no file", [&] { VELKWinsReadADSWorkgroup(buf_, 128); }},
  });
}

TEST_F(Descriptors, KerberosNsswitchAndAccount) {
  // The lambdas capture this by reference, which is fine because they run inside ExpectNoneLeft,
  // before the test body ends. The same holds for the locals captured in the other tests.
  const VELKWinsJoinParam join = Param(1, "test.example");
  // Pairs stand in the order of use: nsswitch is turned on before it is turned off, and the
  // account is stored before it is read back.
  ExpectNoneLeft({
      {"CreateKrb5Conf", [&] { VELKWinsCreateKrb5Conf(&join, 1, 0); }},
      // No KDC answers here: the login's failure path.
      {"DoKrb5Login", [&] { VELKWinsDoKrb5Login(&join, 1); }},
      {"Kinit", [] { VELKWinsKinit("alice@TEST.EXAMPLE", "alice-Secret-1"); }},
      {"SetDomainNsswitch on", [] { VELKWinsSetDomainNsswitch(1); }},
      {"SetDomainNsswitch off", [] { VELKWinsSetDomainNsswitch(0); }},
      {"SetAuthUser", [] { VELKWinsSetAuthUser("TEST", "alice", "alice-Secret-1"); }},
      {"GetAuthUser",
       [&] { VELKWinsGetAuthUser(buf_, sizeof buf_, buf2_, sizeof buf2_, buf3_, sizeof buf3_); }},
      {"TestJoin", [] { VELKWinsTestJoin(1); }},
      {"ChangeUserPassword",
       [] { VELKWinsChangeUserPassword("TEST\\alice", "alice-Secret-1", "alice-Secret-2"); }},
  });
}

TEST_F(Descriptors, JoinAndLeave) {
  const VELKWinsJoinParam join = Param(1, "test.example");
  const VELKWinsJoinParam leave = Param(0, "WORKGROUP");
  // The order follows the life of a membership, with the leave last, so that it runs after the
  // join has been through. Each entry starts from the files its predecessors left.
  ExpectNoneLeft({
      {"SetDomainConfig", [] { VELKWinsSetDomainConfig(1); }},
      {"CheckAndJoinDomain", [&] { VELKWinsCheckAndJoinDomain(&join, 1, 0); }},
      {"StopDomainUpdating", [] { VELKWinsStopDomainUpdating(); }},
      {"JoinPlugin", [] { VELKWinsJoinPlugin("OLD", kSid, 1, 1); }},
      {"JoinDomain (join)", [&] { VELKWinsJoinDomain(&join); }},
      {"JoinDomain (leave)", [&] { VELKWinsJoinDomain(&leave); }},
  });
}

TEST_F(Descriptors, DomainCacheAndTrusts) {
  // The lists are allocated outside the table, so their setup is not part of a measured call. Some
  // calls take the address of the list pointer, so the pointer may change; the frees at the end
  // use its current value.
  VLIBCSzList *ous = VLIBCSzListAlloc(4), *dns = VLIBCSzListAlloc(4);
  VLIBCSzList *domains = VLIBCSzListAlloc(4);
  VLIBCSzListPush(&domains, "TEST");
  // Filled by the DomainEnumOptAlloc entry, then used by the setters, the enumeration and the
  // free. Moving one of those ahead of the allocation would hand it a null pointer.
  VELKWinsDomainEnumOpt *opt = nullptr;
  // Returning 0 tells the enumeration to go on; the rows themselves don't matter here.
  auto count = [](void *, int, char **, char **) { return 0; };
  ExpectNoneLeft({
      {"UpdateAllDomains", [] { VELKWinsUpdateAllDomains(); }},
      {"GetDomainFQDN", [&] { VELKWinsGetDomainFQDN("test", buf_, sizeof buf_); }},
      {"GetDomainSidFromInfo", [&] { VELKWinsGetDomainSidFromInfo("TEST", buf_, sizeof buf_); }},
      {"BuildDomainDB users", [] { VELKWinsBuildDomainDB(0); }},
      {"BuildDomainDB groups", [] { VELKWinsBuildDomainDB(1); }},
      {"DomainGetLockoutDuration",
       [&] { VELKWinsDomainGetLockoutDuration("TEST", buf_, sizeof buf_); }},
      {"GetDomainUG", [] { VELKWinsGetDomainUG(0, "TEST"); }},
      {"GetDomainUGByDomain", [&] { VELKWinsGetDomainUGByDomain(1, &domains); }},
      {"UpdateOU", [] { VELKWinsUpdateOU(); }},
      {"EnumOU", [&] { VELKWinsEnumOU(&ous, &dns); }},
      {"DomainEnumOptAlloc", [&] { VELKWinsDomainEnumOptAlloc(&opt); }},
      {"DomainEnumOpt setters", [&] {
         // The setters run as one entry, so a descriptor left by one of them is reported under the
         // common name. The search text "ali" fits alice.adams, and start 0 with limit 10 covers
         // both seeded users.
         VELKWinsDomainEnumOptSetStart(opt, 0);
         VELKWinsDomainEnumOptSetLimit(opt, 10);
         VELKWinsDomainEnumOptSetUGType(opt, 0);
         VELKWinsDomainEnumOptSetDomain(opt, "TEST");
         VELKWinsDomainEnumOptSetOU(opt, "OU=Sales,DC=test,DC=example");
         VELKWinsDomainEnumOptSetSearchType(opt, 0);
         VELKWinsDomainEnumOptSetSearchSubString(opt, "ali");
         VELKWinsDomainEnumOptSetSortASC(opt, 1);
         VELKWinsDomainEnumOptSetMatchListExclude(opt, 0);
         VELKWinsDomainEnumOptSetSkipCountTotal(opt, 0);
         VELKWinsDomainEnumOptAddSearchFields(opt, "name");
         VELKWinsDomainEnumOptAddSortFields(opt, "name");
         VELKWinsDomainEnumOptAddMatchList(opt, "alice.adams");
       }},
      {"DomainCoreFullDbEnum", [&] { VELKWinsDomainCoreFullDbEnum(opt, count, nullptr); }},
      {"DomainEnumOptFree", [&] { VELKWinsDomainEnumOptFree(opt); }},
  });
  VLIBCSzListFree(ous);
  VLIBCSzListFree(dns);
  VLIBCSzListFree(domains);
}

TEST_F(Descriptors, SmbSettings) {
  VLIBCSzList *groups = VLIBCSzListAlloc(4), *users = VLIBCSzListAlloc(4);
  // The doubled backslash is C++ escaping; the list receives the name with a single one, in the
  // DOMAIN\name form.
  VLIBCSzListPush(&groups, "TEST\\Domain Admins");
  VLIBCSzListPush(&users, "alice");
  // Settings are written before they are removed, so the removals have something to work on. The
  // refused value contains a line break, which would start a line of its own in the configuration
  // file.
  ExpectNoneLeft({
      {"Get", [&] { VELKWinsGet(buf_, sizeof buf_); }},
      {"Set", [] { VELKWinsSet("10.0.0.8"); }},
      {"Set, none", [] { VELKWinsSet(""); }},
      {"CheckWINS", [] { VELKWinsCheckWINS(); }},
      {"GetDhcpWins", [&] { VELKWinsGetDhcpWins(buf_, sizeof buf_); }},
      {"SetGlobalSectionKey", [] { VELKWinsSetGlobalSectionKey("ldap timeout", "30"); }},
      {"SetGlobalSectionKey, refused", [] { VELKWinsSetGlobalSectionKey("bad", "a\nb"); }},
      {"DomainAddAdminGroup", [] { VELKWinsDomainAddAdminGroup(); }},
      {"DomainSetAdminList", [&] { VELKWinsDomainSetAdminList(groups, users); }},
      {"DomainRemoveUpdatePeriod", [] { VELKWinsDomainRemoveUpdatePeriod(); }},
      {"DomainRemoveOptions", [] { VELKWinsDomainRemoveOptions(); }},
  });
  VLIBCSzListFree(groups);
  VLIBCSzListFree(users);
}

}  // namespace
