// The SMB daemons stopped and started for the join's reason, against real
// units of the platform's unit runner (fake daemons: /bin/sleep stays up,
// /bin/false exits at once, ExecStop=/bin/false refuses to stop).
#include <dirent.h>
#include <signal.h>
#include <sys/mount.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "join/join_steps.h"
#include "sandbox/sandbox.h"
#include "velksvc.h"

namespace {

using Strings = std::vector<std::string>;

// The cases drive WINIServiceCtrlByReason, whose first argument chooses start or stop and whose
// second marks a leave, and then look at the units themselves. A stop files the join's reason in a
// unit's .reasons file and a start takes it out again; a unit stays down while another reason
// remains. Failures are staged by rewriting unit files between the calls, so the order of
// rewriting, stopping and starting matters.
const std::string kUnitDir = "/usr/velk/etc/units/";
const std::string kState = "/run/velk/units/";
constexpr char kNmbd[] = "pkg-velksamba-nmbd";
constexpr char kSmbd[] = "pkg-velksamba-smbd";
constexpr char kWinbind[] = "pkg-velksamba-winbindd";
constexpr char kUp[] = "ExecStart=/bin/sleep 1000\n";
constexpr char kDiesAtOnce[] = "ExecStart=/bin/false\n";
// The daemon stays up but its stop command fails, so the unit is still active after a stop.
constexpr char kRefusesToStop[] = "ExecStart=/bin/sleep 1000\nExecStop=/bin/false\n";

void WriteUnit(const std::string &unit, const std::string &content) {
  sandbox::WriteFile(kUnitDir + unit + ".unit", content);
}

// One reason per line; a unit that nothing holds has no such file and reads as empty.
std::string Reasons(const std::string &unit) { return sandbox::ReadFile(kState + unit + ".reasons"); }
bool Active(const char *unit) { return VELKCSystemdActiveStatusGet(unit) == 1; }

// The error lines of this family, without their "domain_join1:<line> " head.
Strings ErrorLines() {
  Strings out;
  for (const auto &l : sandbox::Syslog()) {
    // These checks run for each line in the log, so a message of another priority or family fails
    // the case that reads it.
    EXPECT_EQ(l.priority, LOG_ERR) << l.text;
    const std::string head = "domain_join1:";
    EXPECT_EQ(l.text.rfind(head, 0), 0u) << l.text;
    size_t space = l.text.find(' ');
    // A line without a blank is kept whole, so it shows up in the comparison.
    out.push_back(space == std::string::npos ? l.text : l.text.substr(space + 1));
  }
  return out;
}

class ServiceCtrl : public ::testing::Test {
 protected:
  // The three units, running, as the appliance has them before a join.
  void SetUp() override {
    // This directory exists where systemd runs the machine; the cases need the platform's own unit
    // runner.
    ASSERT_FALSE(sandbox::Exists("/run/systemd/system"));
    for (const char *unit : {kNmbd, kSmbd, kWinbind}) WriteUnit(unit, kUp);
    VLIBCSzList *units = VLIBCSzListAlloc(3);
    for (const char *unit : {kNmbd, kSmbd, kWinbind}) VLIBCSzListPush(&units, unit);
    // Zero means failure here, unlike most system calls.
    ASSERT_NE(VELKCSystemdServiceStartGroupByReason("boot", units, nullptr), 0);
    VLIBCSzListFree(units);
    // ErrorLines reads the whole log, so messages from the boot start must not remain in it.
    sandbox::ClearSyslog();
  }
  // No PID namespace here: whatever the runner started ends with the test.
  void TearDown() override {
    DIR *d = opendir(kState.c_str());
    if (d == nullptr) return;
    while (dirent *e = readdir(d)) {
      std::string name = e->d_name;
      if (name.size() < 5 || name.substr(name.size() - 4) != ".pid") continue;
      pid_t pid = std::atoi(sandbox::ReadFile(kState + name).c_str());
      // The minus sign signals the whole process group. Text that is no number gives 0, which
      // would hit the test's own group, and 1 would become -1, nearly every process; hence the
      // check.
      if (pid > 1) kill(-pid, SIGKILL);
    }
    closedir(d);
  }
};

// The reason must be on file while the units are down, and the file itself gone, not just empty,
// once they are up. Neither direction logs anything on success.
TEST_F(ServiceCtrl, StopThenStartTakesAllThreeDownAndUpForTheJoinsReason) {
  EXPECT_EQ(WINIServiceCtrlByReason(false, false), 1);
  for (const char *unit : {kNmbd, kSmbd, kWinbind}) {
    SCOPED_TRACE(unit);
    EXPECT_FALSE(Active(unit));
    EXPECT_EQ(Reasons(unit), "VELKWinsJoinDomain\n");
  }
  EXPECT_EQ(WINIServiceCtrlByReason(true, false), 1);
  for (const char *unit : {kNmbd, kSmbd, kWinbind}) {
    SCOPED_TRACE(unit);
    EXPECT_TRUE(Active(unit));
    EXPECT_FALSE(sandbox::Exists(kState + unit + ".reasons"));
  }
  EXPECT_TRUE(sandbox::Syslog().empty());
}

// After the join's stop, smbd is held by two reasons. The start drops only its own, so "upgrade"
// keeps smbd down, and that still counts as success.
TEST_F(ServiceCtrl, AStartNeverStartsAUnitAnotherReasonHoldsDown) {
  VLIBCSzList *units = VLIBCSzListAlloc(1);
  VLIBCSzListPush(&units, kSmbd);
  ASSERT_NE(VELKCSystemdServiceStopGroupByReason("upgrade", units, nullptr), 0);
  VLIBCSzListFree(units);
  ASSERT_EQ(WINIServiceCtrlByReason(false, false), 1);
  EXPECT_EQ(WINIServiceCtrlByReason(true, false), 1);
  EXPECT_TRUE(Active(kNmbd));
  EXPECT_FALSE(Active(kSmbd));
  EXPECT_EQ(Reasons(kSmbd), "upgrade\n");
}

// Without a leave, a failed start gives 0 and the unit stays held by the join's reason. After a
// leave the result is 1: a failed smbd is logged and its reason dropped, while a failed winbind is
// not logged and stays held. With both failing, the log therefore names smbd alone and only
// winbind keeps its reason.
TEST_F(ServiceCtrl, FailedStartsAfterALeaveAreForgivenAndReleasedOthersFail) {
  struct Case {
    const char *what;
    std::vector<const char *> dying;  // units whose daemon exits at once
    bool leaving;
    int result;
    Strings logged;
    Strings held;  // units still held by the join's reason afterwards
  };
  const Case cases[] = {
      {"leave, only winbind fails", {kWinbind}, true, 1, {}, {kWinbind}},
      {"leave, smbd fails",
       {kSmbd},
       true,
       1,
       {"failed to start services (pkg-velksamba-smbd) by reason",
        "leave domain ignore start fail"},
       {}},
      {"leave, smbd and winbind fail: winbind is not named",
       {kSmbd, kWinbind},
       true,
       1,
       {"failed to start services (pkg-velksamba-smbd) by reason",
        "leave domain ignore start fail"},
       {kWinbind}},
      {"no leave, smbd fails", {kSmbd}, false, 0,
       {"failed to start services (pkg-velksamba-smbd) by reason"}, {kSmbd}},
      {"no leave, winbind fails", {kWinbind}, false, 0,
       {"failed to start services (pkg-velksamba-winbindd) by reason"}, {kWinbind}},
      {"no leave, all fail",
       {kNmbd, kSmbd, kWinbind},
       false,
       0,
       {"failed to start services (pkg-velksamba-nmbd, pkg-velksamba-smbd, "
        "pkg-velksamba-winbindd) by reason"},
       {kNmbd, kSmbd, kWinbind}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    for (const char *unit : {kNmbd, kSmbd, kWinbind}) WriteUnit(unit, kUp);
    ASSERT_EQ(WINIServiceCtrlByReason(false, false), 1);
    // Changed only after the stop, so the daemons go down normally and fail just at the start
    // under test.
    for (const char *unit : c.dying) WriteUnit(unit, kDiesAtOnce);
    sandbox::ClearSyslog();

    EXPECT_EQ(WINIServiceCtrlByReason(true, c.leaving), c.result);
    EXPECT_EQ(ErrorLines(), c.logged);
    for (const char *unit : {kNmbd, kSmbd, kWinbind}) {
      SCOPED_TRACE(unit);
      // The list holds pointers, so the string_view is there to compare the text and not the
      // addresses.
      bool dies = std::find(c.dying.begin(), c.dying.end(), std::string_view(unit)) !=
                  c.dying.end();
      bool held = std::find(c.held.begin(), c.held.end(), unit) != c.held.end();
      EXPECT_EQ(Active(unit), !dies);
      EXPECT_EQ(Reasons(unit), held ? "VELKWinsJoinDomain\n" : "");
    }
    // Back to the start: everything up, nothing held.
    for (const char *unit : {kNmbd, kSmbd, kWinbind}) WriteUnit(unit, kUp);
    // Also lets go of the units this case left held; otherwise they would be down when the next
    // case begins.
    ASSERT_EQ(WINIServiceCtrlByReason(true, false), 1);
  }
}

// One refusal does not call off the rest: nmbd goes down and stays down, while the two that refuse
// keep running and are named in a single line.
TEST_F(ServiceCtrl, AFailedStopIsAFailureThatNamesTheUnits) {
  WriteUnit(kSmbd, kRefusesToStop);
  WriteUnit(kWinbind, kRefusesToStop);
  EXPECT_EQ(WINIServiceCtrlByReason(false, false), 0);
  EXPECT_EQ(ErrorLines(), (Strings{"failed to stop services (pkg-velksamba-smbd, "
                                   "pkg-velksamba-winbindd) by reason"}));
  EXPECT_FALSE(Active(kNmbd));
  EXPECT_TRUE(Active(kSmbd));
  EXPECT_TRUE(Active(kWinbind));
}

TEST_F(ServiceCtrl, ALeaveFailsWhenTheReasonCannotBeDropped) {
  // Stopped while the state can still be written, so the reasons are on file before the directory
  // becomes read-only.
  ASSERT_EQ(WINIServiceCtrlByReason(false, false), 1);
  WriteUnit(kSmbd, kDiesAtOnce);
  // The runner's state can't be written: no start, no release.
  if (mount(kState.c_str(), kState.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      mount(nullptr, kState.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
    GTEST_SKIP() << "no read-only bind mount here";
  // The bind mount and the read-only switch are two calls, because Linux ignores the read-only
  // flag on a first bind.
  sandbox::ClearSyslog();
  // A leave forgives failed starts only if the reason can then be dropped. Here that fails too, so
  // the result is 0 despite the leave.
  EXPECT_EQ(WINIServiceCtrlByReason(true, true), 0);
  Strings lines = ErrorLines();
  // An assertion, since the lines below index into the list.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "failed to start services (pkg-velksamba-nmbd, pkg-velksamba-smbd) by reason");
  EXPECT_EQ(lines[1], "failed to clear reason");
  // Makes the state directory writable again for whatever runs next.
  umount(kState.c_str());
}

}  // namespace
