// Joining and leaving in one call: entry checks, backups, the leave branch,
// the restore after a failure, and the detached diagnosis.
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "sandbox/sandbox.h"
#include "velkwins.h"
#include "vlibc.h"

namespace {

constexpr char kSmbConf[] = "/etc/samba/smb.conf";
constexpr char kPrivate[] = "/usr/velk/etc/private/";
constexpr char kState[] = "/var/log/winlock.state";

const std::string kJoinedConf =
    "# the appliance's SMB settings\n"
    "[global]\n"
    "\tworkgroup = CORP\n"
    "\trealm = CORP.EXAMPLE\n"
    "\tsecurity = ads\n"
    "\tpassword server = dc1.corp.example\n"
    "\tldap timeout = 60\n"
    "\n"
    "[share]\n"
    "\tpath = /volume1/share\n";

std::string P(const char *name) { return std::string(kPrivate) + name; }

struct Progress {
  int rc;
  std::string func, error;
};

Progress State() {
  char func[256] = "", error[1024] = "";
  Progress p;
  p.rc = VELKWinsJoinStateGet(func, sizeof func, error, sizeof error);
  p.func = func;
  p.error = error;
  return p;
}

std::unique_ptr<VELKWinsJoinParam> Leave(const char *workgroup) {
  auto p = std::make_unique<VELKWinsJoinParam>();
  std::memset(p.get(), 0, sizeof *p);
  p->joinType = 0;
  p->keepServices = 1;
  p->szDomain = workgroup;
  p->szUser = "admin";
  p->szPassword = "Leave#Secret1";
  return p;
}

// An appliance joined to CORP.EXAMPLE, with its private files.
void JoinedAppliance() {
  sandbox::WriteFile(kSmbConf, kJoinedConf);
  sandbox::WriteFile("/etc/velkinfo.conf", "domainjoined=\"yes\"\n");
  sandbox::WriteFile("/etc/nsswitch.conf",
                     "passwd:         files winbind\n"
                     "group:          files winbind\n"
                     "shadow:         files winbind\n"
                     "hosts:          files dns\n");
  sandbox::WriteFile(P("workgroup"), "Workgroup=CORP\n");
  sandbox::WriteFile(P("domain_group_member"), "members\n");
  sandbox::WriteFile(P("domain_user"), "old users\n");
  sandbox::WriteFile(P("domain_group"), "old groups\n");
  sandbox::WriteFile(P("domain_info"), "ads:dc_name=dc1.corp.example\n");
}

TEST(JoinDomain, NullRecordIsAnErrorAfterStart) {
  EXPECT_EQ(VELKWinsJoinDomain(nullptr), -1);
  Progress p = State();
  EXPECT_EQ(p.func, "VELKWinsJoinDomain");
  EXPECT_EQ(p.error, "Error System.");
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "VELKWinsJoinDomain("));
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, ") bad parameters"));
}

TEST(JoinDomain, MissingTextsOrLineBreaksChangeNothing) {
  struct Case {
    const char *name;
    void (*spoil)(VELKWinsJoinParam *p);
  };
  const Case cases[] = {
      {"no domain", [](VELKWinsJoinParam *p) { p->szDomain = nullptr; }},
      {"no user", [](VELKWinsJoinParam *p) { p->szUser = nullptr; }},
      {"no password", [](VELKWinsJoinParam *p) { p->szPassword = nullptr; }},
      {"a line break in the domain", [](VELKWinsJoinParam *p) { p->szDomain = "CORP\nX"; }},
      {"a line break in the user", [](VELKWinsJoinParam *p) { p->szUser = "a\rb"; }},
      {"a line break in the realm",
       [](VELKWinsJoinParam *p) { std::strcpy(p->szRealm, "CORP.EXAMPLE\n[x]"); }},
      {"a line break in the DC list",
       [](VELKWinsJoinParam *p) { std::strcpy(p->szDCList, "dc1\nrealm = X"); }},
      {"a line break in the OU", [](VELKWinsJoinParam *p) { std::strcpy(p->szOU, "OU=a\n"); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    JoinedAppliance();
    sandbox::Remove(kState);
    sandbox::Remove(kSmbConf + std::string(".bak"));
    auto p = Leave("NEWGROUP");
    p->joinType = 1;
    c.spoil(p.get());
    EXPECT_EQ(VELKWinsJoinDomain(p.get()), -1);
    EXPECT_EQ(State().error, "Error System.");
    EXPECT_EQ(sandbox::ReadFile(kSmbConf), kJoinedConf);
    EXPECT_FALSE(sandbox::Exists(kSmbConf + std::string(".bak"))) << "refused before the backups";
  }
}

TEST(JoinDomain, LeaveRefusesEveryForbiddenCharacterOfAWorkgroup) {
  const std::string forbidden = ";=\"><*+:\\|?,[]/";
  ASSERT_EQ(forbidden.size(), 15u);
  for (char ch : forbidden) {
    std::string name = std::string("WORK") + ch + "GROUP";
    SCOPED_TRACE(name);
    JoinedAppliance();
    sandbox::Remove(kState);
    auto p = Leave(name.c_str());
    EXPECT_EQ(VELKWinsJoinDomain(p.get()), -1);
    Progress s = State();
    EXPECT_EQ(s.func, "VELKWinsJoinDomain");
    EXPECT_EQ(s.error, "Invalid workgroup name.");
    EXPECT_EQ(sandbox::ReadFile(kSmbConf), kJoinedConf);
    EXPECT_EQ(sandbox::ReadFile(kSmbConf + std::string(".bak")), kJoinedConf)
        << "the backup stays";
    EXPECT_TRUE(sandbox::Exists(P("domain_info"))) << "nothing was changed";
  }
}

TEST(JoinDomain, BackupsReplaceOldOnesAndAFailedCopyEndsTheCall) {
  JoinedAppliance();
  sandbox::WriteFile("/etc/velkinfo.conf", "domainjoined=\"no\"\n");
  sandbox::WriteFile(P("domain_user.bak"), "stale\n");
  sandbox::WriteFile(P("last_join_info"), "old join output\n");
  sandbox::Remove(kSmbConf);  // nothing to copy: the backup fails
  auto p = Leave("NEWGROUP");
  EXPECT_EQ(VELKWinsJoinDomain(p.get()), -1);
  EXPECT_EQ(State().error, "Error System.");
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "run [/bin/cp -f /etc/samba/smb.conf "
                                       "/etc/samba/smb.conf.bak] failed! return value is ["));
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, ") backup files failed\n"));
  EXPECT_FALSE(sandbox::Exists(P("domain_user.bak")));
  EXPECT_FALSE(sandbox::Exists(P("last_join_info")));
}

TEST(JoinDomain, LeaveWithKeptServicesWritesTheWorkgroupSettings) {
  JoinedAppliance();
  sandbox::WriteFile("/etc/samba/smbinfo.conf",
                     "[global]\n    ldap ssl=start tls\n    client ldap sasl wrapping=sign\n"
                     "    prev domain=CORP\n");
  auto p = Leave("newgroup");
  ASSERT_EQ(VELKWinsJoinDomain(p.get()), 0);

  Progress s = State();
  EXPECT_EQ(s.func, "VELKWinsJoinDomain");
  EXPECT_EQ(s.error, "success");
  char value[256];
  struct Key {
    const char *key, *value;
  };
  for (const Key &k : {Key{"workgroup", "NEWGROUP"}, Key{"security", "user"},
                       Key{"realm", "*"}}) {
    SCOPED_TRACE(k.key);
    ASSERT_GT(VLIBCFileGetSectionValue(kSmbConf, "global", k.key, value, sizeof value), 0);
    EXPECT_STREQ(value, k.value);
  }
  EXPECT_EQ(VLIBCFileGetSectionValue(kSmbConf, "global", "password server", value, sizeof value),
            0);
  EXPECT_EQ(VLIBCFileGetSectionValue(kSmbConf, "global", "ldap timeout", value, sizeof value), 0);
  EXPECT_NE(sandbox::ReadFile(kSmbConf).find("[share]\n\tpath = /volume1/share\n"),
            std::string::npos);
  EXPECT_EQ(VLIBCFileCheckKeyValue("/etc/velkinfo.conf", "domainjoined", "no", 0), 1);
  EXPECT_EQ(sandbox::ReadFile("/etc/nsswitch.conf").find("winbind"), std::string::npos);
  EXPECT_FALSE(sandbox::Exists(P("domain_info")));
  EXPECT_EQ(VLIBCFileCheckKeyValue("/etc/samba/smbinfo.conf", "prev domain", "CORP", 0), 1);
  EXPECT_EQ(VLIBCFileGetKeyValue("/etc/samba/smbinfo.conf", "ldap ssl", value, sizeof value, 0),
            0);
  EXPECT_EQ(sandbox::ReadFile(kSmbConf + std::string(".bak")), kJoinedConf)
      << "backups stay after a successful call";
}

TEST(JoinDomain, AFailedLeaveRestoresTheSavedFiles) {
  JoinedAppliance();
  // The name-service switch can't be rewritten: the leave fails after the
  // smb.conf backup was made.
  sandbox::Remove("/etc/nsswitch.conf");
  sandbox::MakeDirs("/etc/nsswitch.conf");
  auto p = Leave("NEWGROUP");
  EXPECT_EQ(VELKWinsJoinDomain(p.get()), -1);
  EXPECT_EQ(State().error, "Error System.");
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, ") modify nsswitch failed"));
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "), Restore"));
  EXPECT_EQ(sandbox::ReadFile(kSmbConf), kJoinedConf);
  EXPECT_EQ(sandbox::ReadFile(P("workgroup")), "Workgroup=CORP\n");
  EXPECT_FALSE(sandbox::Exists(P("workgroup.bak")));
  EXPECT_FALSE(sandbox::Exists(P("domain_user"))) << "no backup of it is ever made";
  EXPECT_FALSE(sandbox::Exists(P("domain_group")));
  EXPECT_TRUE(sandbox::Exists(P("domain_group_member.bak"))) << "not restored; it stays";
  EXPECT_TRUE(sandbox::Exists(P("domain_group_member")));
}

TEST(JoinDomain, AFailedJoinStartsTheDiagnosisDetachedAndRestores) {
  JoinedAppliance();
  sandbox::FakeProgram net("/usr/local/bin/net");
  net.Otherwise().Exits(1);  // no controller answers: no realm
  net.Install();
  sandbox::FakeProgram dctest("/usr/velk/sbin/velkdctest");
  dctest.Otherwise().Sleeps(0.2);
  dctest.Install();

  auto p = Leave("corp");  // a short name, no realm, no DC list
  p->joinType = 1;
  EXPECT_EQ(VELKWinsJoinDomain(p.get()), -1);
  EXPECT_EQ(sandbox::ReadFile(kSmbConf), kJoinedConf);
  EXPECT_FALSE(sandbox::Exists(P("domain_user")));

  std::vector<sandbox::FakeProgram::Run> runs;
  for (int i = 0; i < 100 && runs.empty(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    runs = dctest.Runs();
  }
  ASSERT_EQ(runs.size(), 1u) << "the diagnosis ran";
  EXPECT_EQ(runs[0].argv,
            (std::vector<std::string>{"/usr/velk/sbin/velkdctest", "CORP", ""}));
  EXPECT_EQ(runs[0].sid, runs[0].pid) << "it leads its own session";
  EXPECT_NE(runs[0].sid, getsid(0));
  for (int fd : runs[0].open_fds) EXPECT_LE(fd, 2);
}

}  // namespace
