// The directory-service plug-ins after a join or leave: which of the leave
// and join actions run, in which order and with which arguments, given the
// membership before the change and the membership now.
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sandbox/sandbox.h"
#include "velkwins.h"

namespace {

using Lines = std::vector<std::string>;

// Each case writes the files that describe the membership now, hands VELKWinsJoinPlugin the
// membership before, and compares the log with the expected lines. The recorder plug-ins append
// one line per run, so the order of lines is the order of runs and the log must be emptied between
// cases. The plug-ins themselves stay installed across the cases of a test.
constexpr char kLog[] = "/tmp/dirsvs.log";
constexpr char kPlugins[] = "/usr/velk/etc/plugins/dirsvs";
constexpr char kVelkInfo[] = "/etc/velkinfo.conf";
constexpr char kSmbConf[] = "/etc/samba/smb.conf";
constexpr char kDomainInfo[] = "/usr/velk/etc/private/domain_info";
constexpr char kWinbindPid[] = "/run/velk/units/pkg-velksamba-winbindd.pid";
constexpr char kSid1[] = "S-1-5-21-1004336348-1177238915-682003330";
constexpr char kSid2[] = "S-1-5-21-2222222222-3333333333-444444444";

// Appends "<action>|arg1|arg2..." to the log.
const char kRecorder[] =
    "#!/bin/sh\n"
    "line=$(basename \"$(dirname \"$0\")\")\n"
    "for a in \"$@\"; do line=\"$line|$a\"; done\n"
    "printf '%s\\n' \"$line\" >> /tmp/dirsvs.log\n";

// One script serves both actions, as it takes the action's name from the directory it lies in.
void InstallPlugins() {
  for (const char *action : {"dirsvs_join", "dirsvs_leave"})
    sandbox::WriteFile(std::string(kPlugins) + "/" + action + "/10-record", kRecorder, 0755);
}

// The recorder's line for a leave: the action, then its four arguments, joined by bars. Leave("")
// ends in "DOMAIN=|RESULT=0", so an absent name still shows as an argument.
std::string Leave(const std::string &domain) {
  return "dirsvs_leave|PHASE=5|TYPE=domain|DOMAIN=" + domain + "|RESULT=0";
}
std::string Join(const std::string &domain) {
  return "dirsvs_join|PHASE=5|TYPE=domain|DOMAIN=" + domain + "|RESULT=0";
}

// Only text closed by a newline counts as a run. A log that was never written has to read as no
// lines, which the cases expecting no run rely on.
Lines Runs() {
  Lines out;
  std::string all = sandbox::ReadFile(kLog), cur;
  for (char c : all) {
    if (c == '\n') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  return out;
}

// The membership now. realm/workgroup nullptr: smb.conf lacks the key;
// sid nullptr: the domain's SID can't be read (winbind is not running).
struct Membership {
  bool joined;
  // Picks the name the plug-ins get: the realm with security = ads (CORP.EXAMPLE), otherwise the
  // workgroup (CORP).
  bool ads;
  const char *realm;
  const char *workgroup;
  const char *sid;
};

void SetUpNow(const Membership &m) {
  sandbox::WriteFile(kVelkInfo, std::string("domainjoined=\"") + (m.joined ? "yes" : "no") + "\"\n");
  std::string global = std::string("[global]\n\tsecurity = ") + (m.ads ? "ads" : "user") + "\n";
  if (m.realm) global += std::string("\trealm = ") + m.realm + "\n";
  if (m.workgroup) global += std::string("\tworkgroup = ") + m.workgroup + "\n";
  sandbox::WriteFile(kSmbConf, global);
  // Leftovers of the case before would make a SID readable again. "current SID unreadable" follows
  // a case with kSid1 in place; had that stayed, the SIDs would match and no plug-in would run.
  sandbox::Remove(kDomainInfo);
  sandbox::Remove(kWinbindPid);
  if (m.sid) {
    sandbox::WriteFile(kDomainInfo, std::string("ads:domain_sid=") + m.sid + "\n");
    // The unit runner's PID file naming a live process: this one.
    sandbox::WriteFile(kWinbindPid, std::to_string(getpid()) + "\n");
  }
  // The recorder only appends, so without this the runs of the case before would count again.
  sandbox::Remove(kLog);
}

// The workgroup key is set here too, so having a name does not make the appliance a member; the
// joined flag does.
const Membership kNotJoined{false, false, nullptr, "WORKGROUP", nullptr};
const Membership kCorpAds{true, true, "CORP.EXAMPLE", "CORP", kSid1};
const Membership kOtherAds{true, true, "OTHER.EXAMPLE", "OTHER", kSid2};
const Membership kCorpNoSid{true, true, "CORP.EXAMPLE", "CORP", nullptr};
// A member without ads security or a realm, known by its workgroup alone.
const Membership kCorpWorkgroup{true, false, nullptr, "CORP", nullptr};

// With membership on one side only, just that side's action runs. With membership on both sides,
// sid_valid chooses the test: set, the SIDs must match; unset, the names must match exactly, case
// included. A mismatch, or a SID missing on either side while the flag is set, counts as another
// domain and gives the leave first, then the join.
TEST(JoinPlugin, RunsTheLeaveOfTheOldDomainThenTheJoinOfTheNewOneOnlyWhenTheDomainChanged) {
  struct Case {
    const char *what;
    const char *prev_name;
    const char *prev_sid;
    bool was_joined;
    // Whether prev_sid takes part in the comparison; it is passed separately, so the cases can set
    // it without a SID or leave it unset with one.
    bool sid_valid;
    Membership now;
    Lines runs;
  };
  const Case cases[] = {
      {"first join", "WORKGROUP", nullptr, false, false, kCorpAds, {Join("CORP.EXAMPLE")}},
      {"first join, workgroup mode", "WORKGROUP", nullptr, false, false, kCorpWorkgroup,
       {Join("CORP")}},
      {"neither before nor now", "WORKGROUP", nullptr, false, false, kNotJoined, {}},
      {"leave", "CORP.EXAMPLE", kSid1, true, true, kNotJoined, {Leave("CORP.EXAMPLE")}},
      {"leave without a SID", "CORP", nullptr, true, false, kNotJoined, {Leave("CORP")}},
      {"re-join, same SID", "CORP.EXAMPLE", kSid1, true, true, kCorpAds, {}},
      // The SID decides, not the spelling of the name.
      {"re-join, same SID, other name", "corp.example", kSid1, true, true, kCorpAds, {}},
      {"another domain", "CORP.EXAMPLE", kSid1, true, true, kOtherAds,
       {Leave("CORP.EXAMPLE"), Join("OTHER.EXAMPLE")}},
      {"same name, other SID", "CORP.EXAMPLE", kSid2, true, true, kCorpAds,
       {Leave("CORP.EXAMPLE"), Join("CORP.EXAMPLE")}},
      {"valid SID flag without a SID", "CORP.EXAMPLE", nullptr, true, true, kCorpAds,
       {Leave("CORP.EXAMPLE"), Join("CORP.EXAMPLE")}},
      {"current SID unreadable", "CORP.EXAMPLE", kSid1, true, true, kCorpNoSid,
       {Leave("CORP.EXAMPLE"), Join("CORP.EXAMPLE")}},
      {"no valid SID, same name", "CORP.EXAMPLE", nullptr, true, false, kCorpAds, {}},
      {"no valid SID, same workgroup", "CORP", nullptr, true, false, kCorpWorkgroup, {}},
      {"no valid SID, names differ in case", "corp.example", nullptr, true, false, kCorpAds,
       {Leave("corp.example"), Join("CORP.EXAMPLE")}},
      // Without the flag a SID passed along is not compared.
      {"no valid SID, SID given, names differ", "OLD.EXAMPLE", kSid1, true, false, kCorpAds,
       {Leave("OLD.EXAMPLE"), Join("CORP.EXAMPLE")}},
      {"no previous name", nullptr, nullptr, true, false, kNotJoined, {Leave("")}},
  };
  // Once is enough, since SetUpNow leaves the plug-in directory alone.
  InstallPlugins();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SetUpNow(c.now);
    VELKWinsJoinPlugin(c.prev_name, c.prev_sid, c.was_joined, c.sid_valid);
    // Comparing whole lists catches a missing run, an extra one and a swapped order alike.
    EXPECT_EQ(Runs(), c.runs);
  }
}

// The key that is missing is the one the security mode calls for, while the other is present: a
// workgroup does not stand in for the realm, nor a realm for the workgroup. The old name is known,
// yet its leave is held back too.
TEST(JoinPlugin, AFailureToReadTheCurrentNameRunsNoPluginAtAll) {
  struct Case {
    Membership now;
    // Ends after the error code and a blank, so the rest of the line is not checked.
    std::string logged;
  };
  const Case cases[] = {
      {{true, true, nullptr, "CORP", kSid1}, "Fail to get realm, velkerr=[0x0C00 "},
      {{true, false, "CORP.EXAMPLE", nullptr, nullptr}, "Fail to get workgroup, velkerr=[0x0C00 "},
  };
  InstallPlugins();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.logged);
    SetUpNow(c.now);
    // Otherwise the "domain_join1:" line of the first case would satisfy the second.
    sandbox::ClearSyslog();
    // Were the name read, this would be a leave and a join.
    VELKWinsJoinPlugin("OLD.EXAMPLE", kSid2, 1, 1);
    EXPECT_EQ(Runs(), Lines{});
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, "domain_join1:"));
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, c.logged));
  }
}

// A broken join also stops the leave, which would come first, so both actions must be prepared
// before either runs.
TEST(JoinPlugin, PluginsThatCannotBePreparedRunNeitherAction) {
  for (const char *broken : {"dirsvs_join", "dirsvs_leave"}) {
    SCOPED_TRACE(broken);
    // The round before left a plain file where an action's directory belongs, and the recorder
    // can't be written beneath a file.
    std::filesystem::remove_all(kPlugins);
    InstallPlugins();
    // A file where the action's directory belongs can't be listed.
    std::filesystem::remove_all(std::string(kPlugins) + "/" + broken);
    sandbox::WriteFile(std::string(kPlugins) + "/" + broken, "in the way\n");
    SetUpNow(kOtherAds);
    sandbox::ClearSyslog();
    // The SIDs differ, kSid1 before and kSid2 now, so both actions would be due.
    VELKWinsJoinPlugin("CORP.EXAMPLE", kSid1, 1, 1);
    EXPECT_EQ(Runs(), Lines{});
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, "domain_join1:"));
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, " failed Init Plugins"));
  }
}

// A missing directory, unlike one that can't be listed, is no failure. The case needs dirsvs_leave
// to be absent, so it writes the join's recorder itself and does not call InstallPlugins.
TEST(JoinPlugin, AnActionWithoutPluginsLeavesTheOtherToRun) {
  sandbox::WriteFile(std::string(kPlugins) + "/dirsvs_join/10-record", kRecorder, 0755);
  SetUpNow(kOtherAds);
  sandbox::ClearSyslog();
  VELKWinsJoinPlugin("CORP.EXAMPLE", kSid1, 1, 1);
  EXPECT_EQ(Runs(), Lines{Join("OTHER.EXAMPLE")});
  EXPECT_FALSE(sandbox::LoggedAny("failed Init Plugins"));
}

}  // namespace
