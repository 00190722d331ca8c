// Joining and leaving in one call: entry checks, backups, the leave branch,
// the restore after a failure, and the detached diagnosis; then whole joins
// and leaves on an appliance whose SMB units really stop and start (see
// join_fixture.h): what a success leaves, a failure at every step that can
// fail, kept services, and what callers may hand in.
#include <sys/mount.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "join/join_fixture.h"
#include "sandbox/sandbox.h"
#include "velkwins.h"
#include "vlibc.h"

namespace {

constexpr char kSmbConf[] = "/etc/samba/smb.conf";
constexpr char kPrivate[] = "/usr/velk/etc/private/";
constexpr char kState[] = "/var/log/winlock.state";

// Text that a test can compare byte for byte. It mixes keys a leave must drop from [global], such
// as password server and ldap timeout, with a [share] section that has to come through a leave
// untouched.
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

// Returns a std::string, not a pointer, so a temporary path can be handed straight to the sandbox
// helpers or streamed into a message.
std::string P(const char *name) { return std::string(kPrivate) + name; }

struct Progress {
  int rc;
  std::string func, error;
};

Progress State() {
  // Both buffers start out zeroed, so if the getter fills neither, the result holds empty strings
  // and not leftover stack bytes.
  char func[256] = "", error[1024] = "";
  Progress p;
  p.rc = VELKWinsJoinStateGet(func, sizeof func, error, sizeof error);
  p.func = func;
  p.error = error;
  return p;
}

// Builds a record that is valid as it stands: the zeroed memory leaves the inline texts (realm, DC
// list, OU, workgroup, server) empty, join type 0 makes it a leave, and the kept services leave
// the SMB units out of it. A test turns it into a join by setting joinType to 1. The record stores
// the pointer it is given, so the workgroup text must outlive the call under test.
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
  // Three of the four lines name winbind. After a leave the word must be gone from the whole file,
  // which is what the leave test searches for.
  sandbox::WriteFile("/etc/nsswitch.conf",
                     "passwd:         files winbind\n"
                     "group:          files winbind\n"
                     "shadow:         files winbind\n"
                     "hosts:          files dns\n");
  // These files fare differently when a call fails: workgroup is saved and moved back,
  // domain_group_member is saved but its backup is left lying, and domain_user and domain_group
  // are dropped with no backup at all. domain_info goes with a leave. Giving each file a text of
  // its own lets the tests tell these fates apart.
  sandbox::WriteFile(P("workgroup"), "Workgroup=CORP\n");
  sandbox::WriteFile(P("domain_group_member"), "members\n");
  sandbox::WriteFile(P("domain_user"), "old users\n");
  sandbox::WriteFile(P("domain_group"), "old groups\n");
  sandbox::WriteFile(P("domain_info"), "ads:dc_name=dc1.corp.example\n");
}

// A null record still leaves a progress record and a log line behind; the return value is not the
// only sign of the refusal.
TEST(JoinDomain, NullRecordIsAnErrorAfterStart) {
  EXPECT_EQ(VELKWinsJoinDomain(nullptr), -1);
  Progress p = State();
  EXPECT_EQ(p.func, "VELKWinsJoinDomain");
  EXPECT_EQ(p.error, "Error System.");
  // The log line is matched in two pieces, which leaves open whatever is printed between the
  // parentheses.
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "VELKWinsJoinDomain("));
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, ") bad parameters"));
}

// Each row takes a record that is otherwise complete and spoils one field, so the refusal can only
// come from that field. Line breaks matter because these texts end up as lines of smb.conf:
// "CORP\rsecurity = share" could otherwise smuggle in a setting of its own.
TEST(JoinDomain, MissingTextsOrLineBreaksChangeNothing) {
  struct Case {
    const char *name;
    // A plain function pointer is enough, since lambdas that capture nothing convert to it. A row
    // whose lambda captures something would not compile.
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
      {"a line break in the workgroup",
       [](VELKWinsJoinParam *p) { std::strcpy(p->szWorkgroup, "CORP\rsecurity = share"); }},
      {"a line break in the server", [](VELKWinsJoinParam *p) { std::strcpy(p->szServer, "dc1\n"); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    JoinedAppliance();
    sandbox::Remove(kState);
    // The backup of an earlier row has to go first. Only then does its absence after the call show
    // that the refusal came before anything was copied.
    sandbox::Remove(kSmbConf + std::string(".bak"));
    auto p = Leave("NEWGROUP");
    // Makes the record a join, as Leave() builds join type 0. The next test keeps type 0 and so
    // covers the same check for a leave.
    p->joinType = 1;
    c.spoil(p.get());
    EXPECT_EQ(VELKWinsJoinDomain(p.get()), -1);
    EXPECT_EQ(State().error, "Error System.");
    EXPECT_EQ(sandbox::ReadFile(kSmbConf), kJoinedConf);
    EXPECT_FALSE(sandbox::Exists(kSmbConf + std::string(".bak"))) << "refused before the backups";
  }
}

TEST(JoinDomain, ALineBreakInAnyTextIsRefusedAsABadArgument) {
  struct Case {
    const char *name;
    void (*spoil)(VELKWinsJoinParam *p);
  };
  const Case cases[] = {
      {"domain", [](VELKWinsJoinParam *p) { p->szDomain = "CORP\r"; }},
      {"user", [](VELKWinsJoinParam *p) { p->szUser = "admin\n"; }},
      {"realm", [](VELKWinsJoinParam *p) { std::strcpy(p->szRealm, "A\nB"); }},
      {"workgroup", [](VELKWinsJoinParam *p) { std::strcpy(p->szWorkgroup, "A\nB"); }},
      {"server", [](VELKWinsJoinParam *p) { std::strcpy(p->szServer, "A\rB"); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    JoinedAppliance();
    auto p = Leave("NEWGROUP");
    c.spoil(p.get());
    // Clears the library's error first, so the code read after the call must have been set by this
    // call and not by the row before it.
    VLIBCErrSetEx(0, "", 0);
    EXPECT_EQ(VELKWinsJoinDomain(p.get()), -1);
    EXPECT_EQ(VLIBCErrGet(), 0x0D00);
  }
}

// Puts one forbidden character at a time into the middle of a valid name, for example
// "WORK;GROUP". Unlike a line break, such a name is refused only after the backups were made, so
// smb.conf.bak exists while the appliance's own files are unchanged.
TEST(JoinDomain, LeaveRefusesEveryForbiddenCharacterOfAWorkgroup) {
  const std::string forbidden = ";=\"><*+:\\|?,[]/";
  // Guards the list itself: with its escapes for the quote and the backslash, a slip in the
  // literal could silently drop or add a character.
  ASSERT_EQ(forbidden.size(), 15u);
  for (char ch : forbidden) {
    std::string name = std::string("WORK") + ch + "GROUP";
    SCOPED_TRACE(name);
    JoinedAppliance();
    sandbox::Remove(kState);
    // The record points into name, which therefore has to stay alive until the call has returned.
    auto p = Leave(name.c_str());
    EXPECT_EQ(VELKWinsJoinDomain(p.get()), -1);
    Progress s = State();
    EXPECT_EQ(s.func, "VELKWinsJoinDomain");
    EXPECT_EQ(s.error, "Invalid workgroup name.");
    EXPECT_EQ(sandbox::ReadFile(kSmbConf), kJoinedConf);
    EXPECT_EQ(sandbox::ReadFile(kSmbConf + std::string(".bak")), kJoinedConf)
        << "the backup stays";
    // A leave drops domain_info early, so its presence shows that the name was checked before the
    // leave began its work.
    EXPECT_TRUE(sandbox::Exists(P("domain_info"))) << "nothing was changed";
  }
}

TEST(JoinDomain, BackupsReplaceOldOnesAndAFailedCopyEndsTheCall) {
  JoinedAppliance();
  sandbox::WriteFile("/etc/velkinfo.conf", "domainjoined=\"no\"\n");
  // A backup from an earlier call. If it survived, a later restore could put back data older than
  // this call.
  sandbox::WriteFile(P("domain_user.bak"), "stale\n");
  sandbox::WriteFile(P("last_join_info"), "old join output\n");
  sandbox::Remove(kSmbConf);  // nothing to copy: the backup fails
  auto p = Leave("NEWGROUP");
  EXPECT_EQ(VELKWinsJoinDomain(p.get()), -1);
  EXPECT_EQ(State().error, "Error System.");
  // Fixes the exact copy command but stops at the opening bracket, so the test doesn't depend on
  // the exit status cp reports for a missing source.
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "run [/bin/cp -f /etc/samba/smb.conf "
                                       "/etc/samba/smb.conf.bak] failed! return value is ["));
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, ") backup files failed\n"));
  // Both files are gone although the call ended at the failed copy: dropping old backups and the
  // old join output does not depend on the new backups succeeding.
  EXPECT_FALSE(sandbox::Exists(P("domain_user.bak")));
  EXPECT_FALSE(sandbox::Exists(P("last_join_info")));
}

// The name is given in lower case and must be stored as NEWGROUP. The leave does not delete the
// realm, it sets it to "*", while password server and ldap timeout disappear from [global]
// altogether.
TEST(JoinDomain, LeaveWithKeptServicesWritesTheWorkgroupSettings) {
  JoinedAppliance();
  // ldap ssl has to vanish from this file while prev domain must still read CORP afterwards, so a
  // leave may not simply empty the file.
  sandbox::WriteFile("/etc/samba/smbinfo.conf",
                     "[global]\n    ldap ssl=start tls\n    client ldap sasl wrapping=sign\n"
                     "    prev domain=CORP\n");
  auto p = Leave("newgroup");
  // A fatal check: if the leave itself failed, the checks below would only report the restored
  // files and hide the cause.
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
    // The getter returns a length above zero when it finds a value. The two checks after the loop
    // use the same call and expect 0 for keys that must be gone.
    ASSERT_GT(VLIBCFileGetSectionValue(kSmbConf, "global", k.key, value, sizeof value), 0);
    EXPECT_STREQ(value, k.value);
  }
  EXPECT_EQ(VLIBCFileGetSectionValue(kSmbConf, "global", "password server", value, sizeof value),
            0);
  EXPECT_EQ(VLIBCFileGetSectionValue(kSmbConf, "global", "ldap timeout", value, sizeof value), 0);
  // The leave edits [global] in place, and the share section behind it has to keep its exact
  // bytes, the tab included.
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
  // A directory stands where the file should be, so the switch can be neither read as a text nor
  // replaced by a new file.
  sandbox::MakeDirs("/etc/nsswitch.conf");
  auto p = Leave("NEWGROUP");
  EXPECT_EQ(VELKWinsJoinDomain(p.get()), -1);
  EXPECT_EQ(State().error, "Error System.");
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, ") modify nsswitch failed"));
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "), Restore"));
  EXPECT_EQ(sandbox::ReadFile(kSmbConf), kJoinedConf);
  EXPECT_EQ(sandbox::ReadFile(P("workgroup")), "Workgroup=CORP\n");
  // The restore moves the backup and doesn't copy it, so a missing workgroup.bak is the sign that
  // it was used.
  EXPECT_FALSE(sandbox::Exists(P("workgroup.bak")));
  EXPECT_FALSE(sandbox::Exists(P("domain_user"))) << "no backup of it is ever made";
  EXPECT_FALSE(sandbox::Exists(P("domain_group")));
  EXPECT_TRUE(sandbox::Exists(P("domain_group_member.bak"))) << "not restored; it stays";
  EXPECT_TRUE(sandbox::Exists(P("domain_group_member")));
}

TEST(JoinDomain, AFailedJoinStartsTheDiagnosisDetachedAndRestores) {
  JoinedAppliance();
  // This net fails whatever it is asked. With a short name, no realm and no DC list the join has
  // no other way to a realm, so it ends before it has changed smb.conf for good.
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
  // The diagnosis is started without being waited for, so it may not have run yet when the call
  // returns. The loop polls for up to 100 times 50 ms, five seconds in all, and ends as soon as a
  // run shows up.
  for (int i = 0; i < 100 && runs.empty(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    runs = dctest.Runs();
  }
  ASSERT_EQ(runs.size(), 1u) << "the diagnosis ran";
  // The name arrives in upper case. The realm is passed as an empty argument and not left out,
  // because the join had found none.
  EXPECT_EQ(runs[0].argv,
            (std::vector<std::string>{"/usr/velk/sbin/velkdctest", "CORP", ""}));
  // A process whose session ID equals its own PID has started a new session, so it is no longer
  // tied to the caller's terminal. The check after it rules out the session of the test itself.
  EXPECT_EQ(runs[0].sid, runs[0].pid) << "it leads its own session";
  EXPECT_NE(runs[0].sid, getsid(0));
  // Only standard input, output and error may be open: a higher descriptor would be one inherited
  // from the calling process, which the diagnosis would then hold open after the call.
  for (int fd : runs[0].open_fds) EXPECT_LE(fd, 2);
}

}  // namespace

// ---- whole joins and leaves on an appliance with running units -----------------

namespace joinfix {
namespace {

// What a successful Active Directory join leaves, whatever the caller gave.
void ExpectJoined(const std::string &dclist, bool member_before) {
  // The section is compared as a whole map, so a key that should not be there fails the test just
  // as a missing or wrong one does.
  std::map<std::string, std::string> global = {{"netbios name", "VELKNAS"},
                                               {"workgroup", "TEST"},
                                               {"security", "ads"},
                                               {"realm", "TEST.EXAMPLE"},
                                               {"ldap timeout", "60"}};
  if (!dclist.empty()) global["password server"] = dclist;
  // With trusted domains off, a join leaves that key as it was.
  if (member_before) global["allow trusted domains"] = "yes";
  EXPECT_EQ(Global(), global);
  std::string conf = sandbox::ReadFile(kSmbConf);
  // rfind with start position 0 can match only at the very beginning, so this checks that the file
  // still opens with its comment line and the [global] heading.
  EXPECT_EQ(conf.rfind("# the appliance's SMB settings\n[global]\n", 0), 0u) << conf;
  EXPECT_NE(conf.find("\n\n" + kShareSection), std::string::npos) << conf;
  EXPECT_EQ(JoinState(), "VELKWinsJoinDomain: success");
  EXPECT_EQ(VLIBCFileCheckKeyValue(kVelkInfo, "domainjoined", "yes", 0), 1);
  EXPECT_TRUE(sandbox::Exists(kWinbindMarker)) << "winbind is enabled";
  // Compared as a whole text, so the spacing counts too: the rewritten "group:" is followed by as
  // many blanks as "passwd:" and is not padded to the same column.
  EXPECT_EQ(sandbox::ReadFile(kNsswitch),
            "passwd:         files winbind\n"
            "group:         files winbind\n"
            "shadow:         files winbind\n"
            "hosts:          files\n");
  // Read from the ticket cache of the join: the principal must be the bare account with the realm
  // in upper case, even when the caller wrote the realm in lower case or gave none.
  EXPECT_EQ(testkdc::ReadCache("FILE:/tmp/join-cc").principal, "alice@TEST.EXAMPLE");
  EXPECT_FALSE(sandbox::Exists("/usr/velk/etc/smb.ads"));
  EXPECT_NE(sandbox::ReadFile(P("last_join_info")).find("Joined 'VELKNAS'"), std::string::npos);
  for (const char *cache : {"domain_list", "trust_domain_info", "domain_ou"})
    EXPECT_FALSE(sandbox::Exists(P(cache))) << cache;
  EXPECT_FALSE(sandbox::Exists(kCacheTarget)) << "the winbind cache the link points to goes";
  EXPECT_TRUE(sandbox::Exists(kCacheLink)) << "the link stays";
  // Nothing is restored after a success: the backups and the files stay.
  EXPECT_TRUE(sandbox::Exists(kSmbConfBak));
  EXPECT_TRUE(sandbox::Exists(P("workgroup.bak")));
  // A success keeps these two files, while a failure that restores drops them. Finding the old
  // text here shows that the restore path was not taken.
  EXPECT_EQ(sandbox::ReadFile(P("domain_user")), "old users\n");
  EXPECT_EQ(sandbox::ReadFile(P("domain_group")), "old groups\n");
}

// The rows reach the same domain by different ways: a DNS name, a lower-case realm, a short name,
// a DC list. ExpectJoined then demands the same result of each, apart from the two keys it takes
// as arguments.
TEST_F(Appliance, JoinsFromARealmAShortNameOrADcListAndRestartsTheUnits) {
  StartKdc();
  OpenSmbPort();
  struct Case {
    const char *name;
    bool member_before;
    const char *domain, *realm, *dclist;
    unsigned join_type;
    Lines plugins;
  };
  const Case cases[] = {
      {"from a DNS name", false, "test.example", "", "", 1, {JoinPlugin("TEST.EXAMPLE")}},
      {"from a realm given in lower case", false, "test", "test.example", "", 1,
       {JoinPlugin("TEST.EXAMPLE")}},
      {"from a short name", false, "test", "", "", 1, {JoinPlugin("TEST.EXAMPLE")}},
      {"from a DC list", false, "test.example", "", "127.0.0.1:389", 2,
       {JoinPlugin("TEST.EXAMPLE")}},
      // The SID winbind recorded before and after tells the domains apart.
      {"again, into a domain with another SID", true, "test.example", "", "", 1,
       {LeavePlugin("TEST.EXAMPLE"), JoinPlugin("TEST.EXAMPLE")}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Lay(c.member_before);
    BootUnits();
    // Read before the call, since the join rewrites smb.conf; the backup must hold this earlier
    // text and not the new one.
    const std::string before = sandbox::ReadFile(kSmbConf);
    ResetTools();
    InstallTools();
    Request r(c.join_type, c.domain, false);
    // The inline texts are fixed arrays. snprintf with their size cuts a text that is too long and
    // terminates it either way; an empty string leaves the field as if it had not been given.
    std::snprintf(r.p.szRealm, sizeof r.p.szRealm, "%s", c.realm);
    std::snprintf(r.p.szDCList, sizeof r.p.szDCList, "%s", c.dclist);
    ASSERT_EQ(VELKWinsJoinDomain(r.get()), 0);

    ExpectJoined(c.dclist, c.member_before);
    EXPECT_EQ(sandbox::ReadFile(kSmbConfBak), before);
    // All units are stopped before the first is started again, and each appears once per phase, so
    // none is restarted twice.
    EXPECT_EQ(Journal(), AllUnits("stop") + AllUnits("start"));
    EXPECT_TRUE(AllActive());
    EXPECT_EQ(PluginRuns(), c.plugins);
    auto joins = NetRuns({"ads", "join"});
    ASSERT_EQ(joins.size(), 1u);
    // The words are net, ads, join, -U and the account, which puts the account at index 4. The
    // password travels in the PASSWD environment variable, where a process listing of the command
    // line doesn't show it.
    EXPECT_EQ(joins[0].argv[4], "alice");
    EXPECT_EQ(joins[0].env["PASSWD"], kPassword);
    // Join type 1 stores the join account for winbind; any other does not.
    auto auth = NetRuns({"setauthuser"});
    EXPECT_EQ(auth.size(), c.join_type == 1 ? 1u : 0u);
    if (!auth.empty()) {
      EXPECT_EQ(auth[0].argv, (Lines{kNet, "setauthuser", "-U", "alice"}));
      EXPECT_EQ(auth[0].env["PASSWD"], kPassword);
    }
    EXPECT_TRUE(dctest_.Runs().empty()) << "a success needs no diagnosis";
  }
}

// A leave counts as done once the membership is gone. A daemon that fails to start is noted in the
// journal, but the call still returns 0, the units after it are still started, and nothing is put
// back. A join with the same fault fails, as the JoinUnitWontStartAgain row shows.
TEST_F(Appliance, LeaveRestartsTheUnitsAndForgivesDaemonsThatWontComeBack) {
  struct Case {
    const char *name;
    const char *breaks;  // a unit whose starts fail once it was stopped
    Lines journal;
  };
  const Case cases[] = {
      {"all units come back", nullptr, AllUnits("stop") + AllUnits("start")},
      {"smbd does not come back", "pkg-velksamba-smbd",
       AllUnits("stop") + Lines{"start pkg-velksamba-nmbd", "start-failed pkg-velksamba-smbd",
                                "start pkg-velksamba-winbindd"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Lay(true);
    // The markers steer the fake units and outlive a case, so those of the row before must go
    // before the units are booted again.
    for (const char *u : kUnits) {
      sandbox::Remove(std::string("/tmp/") + u + ".breaks");
      sandbox::Remove(std::string("/tmp/") + u + ".broken");
    }
    BootUnits();
    if (c.breaks) sandbox::WriteFile(std::string("/tmp/") + c.breaks + ".breaks", "");
    ResetTools();
    InstallTools();
    Request r(0, "workgroup", false);
    ASSERT_EQ(VELKWinsJoinDomain(r.get()), 0);

    EXPECT_EQ(JoinState(), "VELKWinsJoinDomain: success");
    // Compared as a whole, this also proves that password server, ldap timeout and allow trusted
    // domains are gone after the leave.
    EXPECT_EQ(Global(), (std::map<std::string, std::string>{{"netbios name", "VELKNAS"},
                                                            {"workgroup", "WORKGROUP"},
                                                            {"realm", "*"},
                                                            {"security", "user"}}));
    EXPECT_NE(sandbox::ReadFile(kSmbConf).find("\n\n" + kShareSection), std::string::npos);
    EXPECT_EQ(VLIBCFileCheckKeyValue(kVelkInfo, "domainjoined", "no", 0), 1);
    EXPECT_FALSE(sandbox::Exists(kWinbindMarker)) << "winbind is disabled";
    EXPECT_EQ(sandbox::ReadFile(kNsswitch),
              "passwd:         files\n"
              "group:         files\n"
              "shadow:         files\n"
              "hosts:          files\n");
    // Only the heading is left: the leave takes out the domain's keys but keeps the file and its
    // section.
    EXPECT_EQ(sandbox::ReadFile("/etc/samba/smbinfo.conf"), "[global]\n");
    EXPECT_FALSE(sandbox::Exists(P("domain_info")));
    EXPECT_EQ(Journal(), c.journal);
    EXPECT_EQ(PluginRuns(), Lines{LeavePlugin("TEST.EXAMPLE")});
    // The account winbind looked things up with goes, and its password with it.
    auto auth = NetRuns({"setauthuser"});
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_EQ(auth[0].argv, (Lines{kNet, "setauthuser", "delete"}));
    EXPECT_TRUE(NetRuns({"ads"}).empty()) << "a leave asks no domain anything";
    // An empty reasons file means that nothing holds the unit down any more, so a later start is
    // not blocked by this leave.
    if (c.breaks) {
      EXPECT_EQ(sandbox::ReadFile(std::string("/run/velk/units/") + c.breaks + ".reasons"), "")
          << "the leave let go of the unit that would not start";
    }
  }
}

// The membership is over by then: a store that can't be cleared is no
// reason to put it back, but it must not pass unseen.
TEST_F(Appliance, ALeaveWhoseStoredAccountCantBeRemovedStillLeavesAndSaysSo) {
  Lay(true);
  ResetTools();
  // The rule is added between ResetTools and InstallTools, the order the failure table follows
  // too, so that it is part of the program that gets installed. It matches only this exact
  // command; net's other answers stay as they were.
  net_.OnExactly({"setauthuser", "delete"}).Exits(1);
  InstallTools();
  sandbox::ClearSyslog();
  Request r(0, "workgroup", true);
  ASSERT_EQ(VELKWinsJoinDomain(r.get()), 0);
  EXPECT_EQ(JoinState(), "VELKWinsJoinDomain: success");
  EXPECT_EQ(Global()["security"], "user");
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "failed to remove the stored join account (1)"));
}

// ---- a failure at each step that can fail ---------------------------------------------
// Each row in a process of its own: stopped units, held reasons and tickets
// of one row must not leak into the next.

constexpr char kUnreachable445[] =
    "VELKWinsJoinDomain: 445/tcp is unreachable for DC. Please check the network and firewall "
    "settings.";

// No writer gets smb.conf's lock: its lock file is a directory. (Putting
// smb.conf's saved copy back takes no lock.)
void SpoilGlobal(Appliance &) { sandbox::MakeDirs("/run/lock/velk/lock.0x0040"); }

// The switch is replaced by renaming a new file over it: a mount point
// can't be renamed over.
void PinNsswitch(Appliance &) {
  // A file bind-mounted on itself keeps its content and can still be read; only replacing it
  // fails. Whoever calls this must unmount it again. A failed ASSERT here leaves only this helper
  // and not the test that called it.
  ASSERT_EQ(mount(kNsswitch, kNsswitch, nullptr, MS_BIND, nullptr), 0);
}

// One row of the failure table. The defaults describe a first join of test.example that runs "net
// ads join" once, restores its files and leaves the units alone, so a row names only what differs.
// Designated initializers must follow the order of the fields, so a new field has to be placed
// with the existing rows in mind.
struct Failure {
  const char *name;
  unsigned join_type = 1;       // 0: a leave of TEST.EXAMPLE; 1: a first join
  const char *domain = "test.example";
  void (*spoil)(Appliance &a) = nullptr;  // breaks the step
  std::string state = "";
  Lines journal = {};           // the units' stops and starts
  bool restores = true;         // the saved files are put back
  bool diagnosis = false;       // the diagnostic program runs
  bool switched = false;        // the name-service switch was already rewritten
  bool configured = false;      // so was the domain setting, and the caches went
  size_t join_commands = 1;     // "net ads join" runs
  const char *stays_down = "";  // a unit that can't be started again
  const char *password = kPassword;
  bool port_445_open = true;    // on the controller the join used
};

// GoogleTest finds this overload through the type's namespace and prints the row's name with a
// failure. Without it, it would dump the struct's raw bytes.
void PrintTo(const Failure &f, std::ostream *os) { *os << f.name; }

// Built at start-up, in the order of definition within this file. It and kSmbdStuck must stand
// above kFailures, which copies them.
const Lines kStopStart = AllUnits("stop") + AllUnits("start");
// smbd never went down, so there is no start for it. The other two are still stopped after its
// refusal, and both are started again.
const Lines kSmbdStuck = {"stop pkg-velksamba-nmbd", "refuse pkg-velksamba-smbd",
                          "stop pkg-velksamba-winbindd", "start pkg-velksamba-nmbd",
                          "start pkg-velksamba-winbindd"};
constexpr char kSystemError[] = "VELKWinsJoinDomain: Error System.";

void StuckSmbd(Appliance &) { sandbox::WriteFile("/tmp/pkg-velksamba-smbd.stuck", ""); }

// The rows follow the order of the steps. Failures inside the Active Directory sequence expect a
// diagnosis and an empty journal; later ones, and those of a leave, expect no diagnosis but stops
// and starts. JoinNoRealm still shows "start" as its state, since nothing more telling was
// recorded. LeaveSettingsCantBeWritten has the switch rewritten but not the domain setting, which
// pins down the order of those two steps.
const Failure kFailures[] = {
    // Inside the Active Directory sequence: the units keep running.
    {.name = "JoinNoRealm",
     .domain = "nodomain",
     .state = "VELKWinsJoinDomain: start",
     .diagnosis = true,
     .join_commands = 0},
    {.name = "JoinNoWorkgroup",
     .spoil = [](Appliance &a) { a.net_.OnExactly({"lookup", "ldap", "TEST.EXAMPLE"}).Exits(1); },
     .state = "VELKWinsWorkgroup: Can't get domain workgroup.",
     .diagnosis = true,
     .join_commands = 0},
    {.name = "JoinHostNamedLikeTheDomain",
     .spoil =
         [](Appliance &) {
           std::string conf = kWorkgroupConf;
           // Renames the appliance to "test", which equals the domain's short name TEST apart from
           // case; 7 is the length of "VELKNAS". If the fixture's text no longer held that name,
           // replace would throw.
           conf.replace(conf.find("VELKNAS"), 7, "test");
           sandbox::WriteFile(kSmbConf, conf);
         },
     .state = "WINIAdsJoin: Invalid workgroup name.",
     .diagnosis = true,
     .join_commands = 0},
    {.name = "JoinWrongPassword",
     .state = "KinitWithKrb5lib: Client not found in Kerberos database while getting initial "
              "credentials",
     .diagnosis = true,
     .join_commands = 0,
     .password = "not-alices"},
    {.name = "JoinCommandRefusedWithAndWithoutSigning",
     .spoil = [](Appliance &a) { a.net_.On({"ads", "join"}).Exits(1); },
     .state = "VELKWinsCheckAndJoinDomain: join domain fail",
     .diagnosis = true,
     .join_commands = 4},
    {.name = "JoinSettingsCantBeWritten",
     .spoil = SpoilGlobal,
     .state = "WINIAdsJoinSetConf: Error System.",
     .diagnosis = true,
     .join_commands = 2},
    {.name = "JoinControllerClosesPort445",
     .state = kUnreachable445,
     .diagnosis = true,
     .port_445_open = false},
    // After it: the units were stopped and are started again.
    {.name = "JoinUnitRefusesToStop",
     .spoil = StuckSmbd,
     .state = kSystemError,
     .journal = kSmbdStuck},
    {.name = "JoinNameServiceSwitchCantBeWritten",
     .spoil = PinNsswitch,
     .state = kSystemError,
     .journal = kStopStart},
    {.name = "JoinUnitWontStartAgain",
     .spoil = [](Appliance &) { sandbox::WriteFile("/tmp/pkg-velksamba-smbd.breaks", ""); },
     .state = kSystemError,
     .journal = AllUnits("stop") +
                Lines{"start pkg-velksamba-nmbd", "start-failed pkg-velksamba-smbd",
                      "start pkg-velksamba-winbindd", "start-failed pkg-velksamba-smbd"},
     .switched = true,
     .configured = true,
     .stays_down = "pkg-velksamba-smbd"},
    // A leave that can't stop the units has changed nothing yet: it starts
    // them again and puts nothing back.
    {.name = "LeaveUnitRefusesToStop",
     .join_type = 0,
     .domain = "workgroup",
     .spoil = StuckSmbd,
     .state = kSystemError,
     .journal = kSmbdStuck,
     .restores = false,
     .join_commands = 0},
    {.name = "LeaveNameServiceSwitchCantBeWritten",
     .join_type = 0,
     .domain = "workgroup",
     .spoil = PinNsswitch,
     .state = kSystemError,
     .journal = kStopStart,
     .join_commands = 0},
    {.name = "LeaveSettingsCantBeWritten",
     .join_type = 0,
     .domain = "workgroup",
     .spoil = SpoilGlobal,
     .state = kSystemError,
     .journal = kStopStart,
     .switched = true,
     .join_commands = 0},
};

// Joins the appliance fixture with the table, so that each row gets a freshly built fixture and
// GetParam() returns its Failure.
class JoinFailure : public Appliance, public ::testing::WithParamInterface<Failure> {};

TEST_P(JoinFailure, RecordsTheFirstFailurePutsTheSavedFilesBackAndRestartsWhatItStopped) {
  const Failure &f = GetParam();
  const bool leave = f.join_type == 0;
  if (!leave) StartKdc();
  // A leave has to begin as a member, a first join as a non-member, so the flag serves for both.
  Lay(leave);
  BootUnits();
  ResetTools();
  // The fault is set after BootUnits, so that the units do come up first, and before InstallTools,
  // so that rules a row adds to the fake net take effect.
  if (f.spoil) f.spoil(*this);
  InstallTools();
  if (f.port_445_open) OpenSmbPort();
  // These copies are taken after the spoiling, because a row may itself rewrite smb.conf, as
  // JoinHostNamedLikeTheDomain does. The call must bring back this state and not the fixture's
  // original one.
  const std::string conf = sandbox::ReadFile(kSmbConf);
  const std::string velkinfo = sandbox::ReadFile(kVelkInfo);
  const std::string nsswitch = sandbox::ReadFile(kNsswitch);
  Request r(f.join_type, f.domain, false);
  r.password = f.password;

  EXPECT_EQ(VELKWinsJoinDomain(r.get()), -1);

  EXPECT_EQ(JoinState(), f.state);
  EXPECT_EQ(sandbox::ReadFile(kSmbConf), conf) << "byte for byte as before the call";
  EXPECT_EQ(Journal(), f.journal);
  // Compares texts, not pointers. The default "" equals no unit name, so a row that names no unit
  // expects all of them to be active.
  for (const char *unit : kUnits)
    EXPECT_EQ(VELKCSystemdActiveStatusGet(unit), f.stays_down == std::string(unit) ? 0 : 1)
        << unit;
  EXPECT_EQ(PluginRuns(), Lines{}) << "the plug-ins hear of no failed change";
  EXPECT_EQ(NetRuns({"ads", "join"}).size(), f.join_commands);
  // The rows that expect the domain setting to be written are the ones that expect a setauthuser
  // run: an earlier failure must not have touched the stored account.
  EXPECT_EQ(NetRuns({"setauthuser"}).size(), f.configured ? 1u : 0u);
  const std::string old_workgroup = leave ? "Workgroup=TEST\n" : "Workgroup=OLD\n";
  EXPECT_EQ(sandbox::ReadFile(P("workgroup")), old_workgroup);
  EXPECT_EQ(sandbox::ReadFile(P("domain_group_member")), "members\n");
  EXPECT_EQ(sandbox::ReadFile(P("domain_group_member.bak")), "members\n")
      << "that backup is never put back";
  // Without a restore the opposite must hold throughout: backups still in place, user and group
  // files kept, and no "Restore" in the log. That happens when a leave can't stop a unit, as the
  // files it saved are still unchanged.
  if (f.restores) {
    EXPECT_FALSE(sandbox::Exists(kSmbConfBak)) << "moved back";
    EXPECT_FALSE(sandbox::Exists(P("workgroup.bak"))) << "moved back";
    EXPECT_FALSE(sandbox::Exists(P("domain_user"))) << "no backup of it is made";
    EXPECT_FALSE(sandbox::Exists(P("domain_group")));
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, "VELKWinsJoinDomain("));
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, "), Restore"));
  } else {
    EXPECT_EQ(sandbox::ReadFile(kSmbConfBak), conf) << "the backups stay";
    EXPECT_EQ(sandbox::ReadFile(P("workgroup.bak")), old_workgroup);
    EXPECT_EQ(sandbox::ReadFile(P("domain_user")), "old users\n");
    EXPECT_EQ(sandbox::ReadFile(P("domain_group")), "old groups\n");
    EXPECT_FALSE(sandbox::Logged(LOG_ERR, "), Restore"));
  }
  // Neither is among the saved files: a later failure leaves them changed.
  EXPECT_EQ(sandbox::ReadFile(kNsswitch) == nsswitch, !f.switched);
  EXPECT_EQ(sandbox::ReadFile(kVelkInfo) == velkinfo, !f.configured);
  EXPECT_EQ(sandbox::Exists(P("domain_list")), !f.configured) << "the caches";
  if (leave) {
    EXPECT_FALSE(sandbox::Exists(P("domain_info"))) << "a leave drops it before the stop";
  }
  std::vector<sandbox::FakeProgram::Run> diagnoses;
  // Waits only for rows that expect a diagnosis, at most 250 times 20 ms, which is five seconds.
  // The runs are read once more after the loop, so that the other rows are checked too.
  for (int i = 0; i < 250 && f.diagnosis && diagnoses.empty(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    diagnoses = dctest_.Runs();
  }
  diagnoses = dctest_.Runs();
  EXPECT_EQ(diagnoses.size(), f.diagnosis ? 1u : 0u);
  // The checks above are EXPECTs and don't end the test, so the mount is released even after one
  // of them failed.
  if (f.spoil == PinNsswitch) umount(kNsswitch);
}

INSTANTIATE_TEST_SUITE_P(EachStep, JoinFailure, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<Failure> &info) {
                           // The row's name becomes the last part of the test's name, so rows need
                           // names that are unique and made of letters and digits.
                           return std::string(info.param.name);
                         });

// ---- the restart after a failure -------------------------------------------------------
// A join rewrites smb.conf before it stops the units: a failure after the
// stop must put the saved settings back before it starts them again, or the
// daemons come up as members of a domain the appliance never joined.

// Notes the security setting it starts with, then writes its PID file: a
// start waits for that file, so the daemon has read smb.conf by the time
// the start returns.
constexpr char kReadingDaemon[] =
    "#!/bin/sh\n"
    "sec=$(sed -n 's/^[[:space:]]*security[[:space:]]*=[[:space:]]*//p' /etc/samba/smb.conf)\n"
    "echo \"start $1 ($sec)\" >> /tmp/units.journal\n"
    "echo $$ > \"/tmp/$1.pid\"\n"
    "exec /bin/sleep 1000\n";

struct Restart {
  const char *name;
  void (*spoil)(Appliance &a);
  Lines journal;
};

void PrintTo(const Restart &r, std::ostream *os) { *os << r.name; }

// "(user)" is the security setting the daemon read when it started. Had a unit been started while
// the join's settings were still in smb.conf, its line would end in "(ads)" and the journal would
// not match.
const Restart kRestarts[] = {
    {"UnitRefusesToStop",
     StuckSmbd,
     {"stop pkg-velksamba-nmbd", "refuse pkg-velksamba-smbd", "stop pkg-velksamba-winbindd",
      "start pkg-velksamba-nmbd (user)", "start pkg-velksamba-winbindd (user)"}},
    {"NameServiceSwitchCantBeWritten",
     PinNsswitch,
     AllUnits("stop") + Lines{"start pkg-velksamba-nmbd (user)", "start pkg-velksamba-smbd (user)",
                              "start pkg-velksamba-winbindd (user)"}},
};

class RestartAfterFailure : public Appliance, public ::testing::WithParamInterface<Restart> {};

TEST_P(RestartAfterFailure, StartsTheUnitsAgainOnlyOnTheSettingsItPutBack) {
  const Restart &c = GetParam();
  StartKdc();
  Lay(false);
  sandbox::WriteFile("/usr/velk/sbin/fake-reading-daemon", kReadingDaemon, 0755);
  // Each unit is pointed at the reading daemon, with its own name as the argument that goes into
  // the journal and the PID file name. This comes before BootUnits, so the units run the new
  // daemon from their first start.
  for (const char *unit : kUnits)
    sandbox::WriteFile(std::string("/usr/velk/etc/units/") + unit + ".unit",
                       std::string("ExecStart=/usr/velk/sbin/fake-reading-daemon ") + unit +
                           "\nExecStop=/usr/velk/sbin/fake-stop " + unit + "\nPIDFile=/tmp/" +
                           unit + ".pid\n");
  BootUnits();
  ResetTools();
  c.spoil(*this);
  InstallTools();
  OpenSmbPort();
  Request r(1, "test.example", false);

  EXPECT_EQ(VELKWinsJoinDomain(r.get()), -1);

  EXPECT_EQ(Journal(), c.journal);
  EXPECT_EQ(sandbox::ReadFile(kSmbConf), kWorkgroupConf);
  // Without this the test could pass for the wrong reason: a join that failed early would never
  // have changed smb.conf and would have nothing to put back.
  EXPECT_EQ(NetRuns({"ads", "join"}).size(), 1u) << "the join had rewritten smb.conf";
  if (c.spoil == PinNsswitch) umount(kNsswitch);
}

INSTANTIATE_TEST_SUITE_P(AfterTheStop, RestartAfterFailure, ::testing::ValuesIn(kRestarts),
                         [](const ::testing::TestParamInfo<Restart> &info) {
                           return std::string(info.param.name);
                         });

// ---- services kept, and the diagnosis ----------------------------------------------------

std::string UnitPid(const char *unit) {
  // Compared only with itself, before and after a call: a unit that was stopped and started would
  // have a new process and so another PID.
  return sandbox::ReadFile(std::string("/run/velk/units/") + unit + ".pid");
}

TEST_F(Appliance, KeptServicesAreNeitherStoppedNorStartedOnAnyPath) {
  StartKdc();
  OpenSmbPort();
  // nmbd is down: a start of the group would bring it up.
  BootUnits({"pkg-velksamba-smbd", "pkg-velksamba-winbindd"});
  // The units are booted once and the PIDs are taken once, ahead of the loop. A unit restarted by
  // any row would therefore also show in the rows that follow.
  std::vector<std::string> pids;
  for (const char *unit : kUnits) pids.push_back(UnitPid(unit));
  struct Case {
    const char *name;
    unsigned join_type;
    const char *domain, *password;
    bool pin_nsswitch;
    int rc;
  };
  const Case cases[] = {
      {"a join", 1, "test.example", kPassword, false, 0},
      {"a leave", 0, "workgroup", kPassword, false, 0},
      {"a join that fails at the login", 1, "test.example", "wrong", false, -1},
      {"a join that fails after it joined", 1, "test.example", kPassword, true, -1},
      {"a leave that fails", 0, "workgroup", kPassword, true, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Lay(c.join_type == 0);
    // A unit that would refuse to stop, were it asked.
    sandbox::WriteFile("/tmp/pkg-velksamba-smbd.stuck", "");
    ResetTools();
    InstallTools();
    // Pinned after Lay has set up the files. The unmount stands directly behind the call and
    // before the checks, so the next row's Lay finds an ordinary file again.
    if (c.pin_nsswitch) {
      ASSERT_EQ(mount(kNsswitch, kNsswitch, nullptr, MS_BIND, nullptr), 0);
    }
    Request r(c.join_type, c.domain, true);
    r.password = c.password;
    EXPECT_EQ(VELKWinsJoinDomain(r.get()), c.rc);
    if (c.pin_nsswitch) umount(kNsswitch);
    EXPECT_EQ(Journal(), Lines{});
    for (size_t i = 0; i < 3; i++) {
      EXPECT_EQ(UnitPid(kUnits[i]), pids[i]) << kUnits[i];
      // A reasons file would mean that the call had put a hold on the unit. With kept services not
      // even that may happen.
      EXPECT_FALSE(sandbox::Exists(std::string("/run/velk/units/") + kUnits[i] + ".reasons"));
    }
    EXPECT_EQ(VELKCSystemdActiveStatusGet("pkg-velksamba-nmbd"), 0);
    // c.password == kPassword compares addresses, which works because the rows store kPassword
    // itself; a row that spelled out the same text would not match. So a failure with the right
    // password is the pinned switch, and a failure with another one is the refused login.
    EXPECT_EQ(JoinState(), c.rc == 0 ? "VELKWinsJoinDomain: success"
                           : c.password == kPassword
                               ? kSystemError
                               : "KinitWithKrb5lib: Client not found in Kerberos database while "
                                 "getting initial credentials");
  }
}

TEST_F(Appliance, DiagnosisOfAFailedJoinRunsDetachedAndOutlivesTheCall) {
  StartKdc();
  struct Case {
    const char *name;
    const char *domain, *password;
    Lines argv;  // what the join had found by then
  };
  // The arguments show how far the join had come. Without a realm there is only the given name in
  // upper case and an empty text; once the lookup has worked and just the login fails, the short
  // name TEST and the realm TEST.EXAMPLE are known.
  const Case cases[] = {
      {"no realm", "nodomain", kPassword, {kDcTest, "NODOMAIN", ""}},
      {"no ticket", "test.example", "wrong", {kDcTest, "TEST", "TEST.EXAMPLE"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Lay(false);
    ResetTools();
    // Recorded runs outlast the FakeProgram object and the row, so a new one is recognised by a
    // count above this and not by a non-empty list.
    const size_t before = dctest_.Runs().size();
    dctest_ = sandbox::FakeProgram(kDcTest);
    // Thirty seconds is well above the ten allowed for the call, so a call that waited for its
    // diagnosis would be caught by the time check.
    dctest_.Otherwise().Sleeps(30);
    InstallTools();
    Request r(1, c.domain, true);
    r.password = c.password;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(VELKWinsJoinDomain(r.get()), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10))
        << "the call did not wait for the diagnosis";

    std::vector<sandbox::FakeProgram::Run> runs;
    for (int i = 0; i < 200 && runs.size() <= before; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      runs = dctest_.Runs();
    }
    ASSERT_EQ(runs.size(), before + 1);
    const sandbox::FakeProgram::Run &run = runs.back();
    EXPECT_EQ(run.argv, c.argv);
    // Signal 0 sends nothing and only asks whether the process exists.
    EXPECT_EQ(kill(run.pid, 0), 0) << "still running after the call returned";
    // For a child that is still running, WNOHANG would give 0. The -1 says that the process is no
    // child of this one, so the caller never has to reap it.
    EXPECT_EQ(waitpid(run.pid, nullptr, WNOHANG), -1) << "no child of the caller's";
    EXPECT_EQ(run.sid, run.pid);
    EXPECT_EQ(run.pgid, run.pid);
    EXPECT_EQ(run.open_fds, (std::vector<int>{0, 1, 2}));
    // Blocked and ignored signals pass through fork and exec. The diagnosis must not inherit such
    // settings from whatever process made the call.
    EXPECT_FALSE(run.blocked_signals);
    EXPECT_TRUE(run.non_default_signals.empty());
    // The check is over, but the program would sleep on for the rest of its thirty seconds.
    kill(run.pid, SIGKILL);
  }
}

// ---- what callers may hand in ---------------------------------------------------------------

TEST_F(Appliance, DomainNamesThatCantBeUpperCasedAreRefusedBeforeAnythingChanges) {
  struct Case {
    const char *name;
    unsigned join_type;
    std::string domain;
    int rc;
    std::string workgroup;  // in smb.conf afterwards, for a leave that worked
  };
  // The limit is 1023 bytes: 1023 letters pass and 1024 don't. The long domain reaches 1024 as
  // 1012 letters plus the 12 of ".example.com". In valid UTF-8 the bytes C3 BC become C3 9C, which
  // are two bytes again; a lone FC or E9 is no valid sequence and is refused.
  const Case cases[] = {
      {"a non-ASCII workgroup", 0, "m\xc3\xbcnchen", 0, "M\xc3\x9cNCHEN"},
      {"a workgroup that just fits", 0, std::string(1023, 'w'), 0, std::string(1023, 'W')},
      {"a workgroup one byte too long", 0, std::string(1024, 'w'), -1, ""},
      {"a workgroup that is no UTF-8", 0, "m\xfcnchen", -1, ""},
      {"a domain one byte too long", 1, std::string(1012, 'a') + ".example.com", -1, ""},
      {"a domain that is no UTF-8", 1, "t\xe9st.example", -1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Lay(false);
    ResetTools();
    InstallTools();
    sandbox::ClearSyslog();
    Request r(c.join_type, c.domain, true);
    EXPECT_EQ(VELKWinsJoinDomain(r.get()), c.rc);
    // The rows that succeed end here, since what follows describes a refusal.
    if (c.rc == 0) {
      EXPECT_EQ(JoinState(), "VELKWinsJoinDomain: success");
      EXPECT_EQ(Global()["workgroup"], c.workgroup);
      continue;
    }
    EXPECT_EQ(JoinState(), kSystemError);
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, ") VLIBCUnicodeUTF8StrUpper error:"));
    EXPECT_EQ(sandbox::ReadFile(kSmbConf), kWorkgroupConf);
    EXPECT_FALSE(sandbox::Exists(kSmbConfBak)) << "refused before the backups";
    EXPECT_EQ(sandbox::ReadFile(P("domain_user")), "old users\n");
    // An empty filter matches whatever net was asked, so this says that net was not run at all.
    EXPECT_TRUE(NetRuns({}).empty());
  }
}

// net would read what follows a "%" of the account as the password, from
// its command line; a name beginning with "-" would reach the appliance's
// programs as an option.
TEST_F(Appliance, TextsAToolWouldMisreadAreRefusedBeforeAnythingChanges) {
  struct Case {
    const char *name;
    const char *domain, *user, *realm, *workgroup;
  };
  const Case cases[] = {
      {"an account holding a percent sign", "test.example", "admin%Canary", "", ""},
      {"the same behind a domain prefix", "test.example", "TEST\\admin%Canary", "", ""},
      {"a domain that looks like an option", "-d10x.example.test", "alice", "", ""},
      {"a realm that looks like an option", "test.example", "alice", "-d10x.example.test", ""},
      {"a workgroup that looks like an option", "test.example", "alice", "", "-d10"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Lay(false);
    ResetTools();
    InstallTools();
    // Run records carry over from row to row, so the counts are compared with those from before
    // the call and not with zero.
    const size_t clock_runs = clock_.Runs().size(), dctest_runs = dctest_.Runs().size();
    Request r(1, c.domain, true);
    r.user = c.user;
    std::snprintf(r.p.szRealm, sizeof r.p.szRealm, "%s", c.realm);
    std::snprintf(r.p.szWorkgroup, sizeof r.p.szWorkgroup, "%s", c.workgroup);
    VLIBCErrSetEx(0, "", 0);
    EXPECT_EQ(VELKWinsJoinDomain(r.get()), -1);
    EXPECT_EQ(VLIBCErrGet(), 0x0D00);
    EXPECT_EQ(JoinState(), kSystemError);
    EXPECT_EQ(sandbox::ReadFile(kSmbConf), kWorkgroupConf);
    EXPECT_FALSE(sandbox::Exists(kSmbConfBak)) << "refused before the backups";
    EXPECT_TRUE(NetRuns({}).empty());
    EXPECT_EQ(clock_.Runs().size(), clock_runs);
    EXPECT_EQ(dctest_.Runs().size(), dctest_runs);
  }
}

TEST_F(Appliance, JoinAccountWithADomainPrefixOrARealmIsUsedBare) {
  StartKdc();
  OpenSmbPort();
  // What stands before a backslash and what follows an "@" are both cut off:
  // "test.example\alice@OTHER" becomes "alice". The realm OTHER is ignored as well, for the ticket
  // is still one of TEST.EXAMPLE.
  for (const char *user : {"alice", "TEST\\alice", "alice@TEST.EXAMPLE", "test.example\\alice@OTHER"}) {
    SCOPED_TRACE(user);
    Lay(false);
    ResetTools();
    InstallTools();
    Request r(1, "test.example", true);
    r.user = user;
    ASSERT_EQ(VELKWinsJoinDomain(r.get()), 0);
    EXPECT_EQ(r.user, user) << "the caller's text is not changed";
    EXPECT_EQ(testkdc::ReadCache("FILE:/tmp/join-cc").principal, "alice@TEST.EXAMPLE");
    auto joins = NetRuns({"ads", "join"});
    ASSERT_EQ(joins.size(), 1u);
    EXPECT_EQ(joins[0].argv[3], "-U");
    EXPECT_EQ(joins[0].argv[4], "alice");
    auto auth = NetRuns({"setauthuser"});
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_EQ(auth[0].argv, (Lines{kNet, "setauthuser", "-U", "alice"}));
  }
}

TEST_F(Appliance, DcListsWithEmptyItemsPortsAndStarsAnswerTheJoin) {
  StartKdc();
  OpenSmbPort();
  struct Case {
    const char *dclist;
    Lines asked;  // "net ads info" runs: option and target
    const char *state;
  };
  const Lines listed = {"-w 127.0.0.1", "-S 127.0.0.1"};
  const char *success = "VELKWinsJoinDomain: success";
  const Case cases[] = {
      {",127.0.0.1:389,,", listed, success},
      {"*,127.0.0.1:389", listed, success},
      {"127.0.0.1:389,*", listed, success},
      {",*,,127.0.0.1,", listed, success},
      {"127.0.0.1, 127.0.0.1:88", listed, success},
      {"127.0.0.1:389 ,\t*", listed, success},
      // A star alone names no controller: the KDCs that DNS finds name the
      // workgroup. The list's own lookup failed first; the join went on and
      // succeeded, and its state says so.
      {"*", {"-S 127.0.0.1"}, success},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.dclist);
    Lay(false);
    ResetTools();
    InstallTools();
    Request r(1, "test.example", true);
    std::snprintf(r.p.szDCList, sizeof r.p.szDCList, "%s", c.dclist);
    ASSERT_EQ(VELKWinsJoinDomain(r.get()), 0);
    EXPECT_EQ(JoinState(), c.state);
    Lines asked;
    for (const auto &run : NetRuns({"ads", "info"})) asked.push_back(run.argv[3] + " " + run.argv[4]);
    EXPECT_EQ(asked, c.asked);
    std::map<std::string, std::string> global = Global();
    // The parsing is for the lookups alone; smb.conf gets the list with its commas, stars and
    // blanks as they were.
    EXPECT_EQ(global["password server"], c.dclist) << "the list as the caller gave it";
    EXPECT_EQ(global["realm"], "TEST.EXAMPLE");
    EXPECT_EQ(global["workgroup"], "TEST");
    EXPECT_EQ(r.p.szDCList, std::string(c.dclist)) << "the caller's record is not changed";
  }
}

}  // namespace
}  // namespace joinfix
