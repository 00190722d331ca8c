// Units stopped and started for reasons: the unit runner's real processes
// (started detached, tracked by PID file, stopped by group), units that
// fail to start or to stop, reasons that keep a unit down for another
// caller, systemctl while systemd runs, and enabled markers.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "sandbox/sandbox.h"
#include "velksvc.h"
#include "vlibc.h"

namespace {

using Strings = std::vector<std::string>;

// Ends in a slash because unit names are appended directly: "pkg-a" becomes
// /usr/velk/etc/units/pkg-a.unit. The enabled markers are looked for in "enabled/" below it.
const std::string kUnitDir = "/usr/velk/etc/units/";
// Holds "<unit>.pid" and "<unit>.reasons" for each unit. The tests read these files as evidence of
// what the runner did, and one test overwrites a PID file to stage a reused pid.
const std::string kState = "/run/velk/units/";

void WriteUnit(const std::string &unit, const std::string &content) {
  sandbox::WriteFile(kUnitDir + unit + ".unit", content);
}

struct ListFree {
  void operator()(VLIBCSzList *l) const { VLIBCSzListFree(l); }
};
using List = std::unique_ptr<VLIBCSzList, ListFree>;

// Push takes the address of the list pointer and may replace the list as it grows, so the raw
// pointer gets its owner only after the last push.
List Units(const Strings &names) {
  VLIBCSzList *l = VLIBCSzListAlloc(4);
  for (const std::string &n : names) VLIBCSzListPush(&l, n.c_str());
  return List(l);
}

// A null list gives no items. Stop and Start rely on this, since their failed list begins as null
// and may still be null when no unit failed.
Strings Items(const VLIBCSzList *l) {
  Strings out;
  for (int i = 0; l != nullptr && i < l->nItem; i++) out.push_back(VLIBCSzListGet(l, i));
  return out;
}

// A group call; the result and the units it reported as failed.
struct Outcome {
  int rc;
  Strings failed;
};

// The strings are copied out before the C list is freed, so the Outcome owns what it reports. An
// rc of 1 means the whole group is done, 0 that at least one unit failed or an argument was bad.
Outcome Stop(const std::string &reason, const Strings &names) {
  List units = Units(names);
  VLIBCSzList *failed = nullptr;
  int rc = VELKCSystemdServiceStopGroupByReason(reason.c_str(), units.get(), &failed);
  Outcome o{rc, Items(failed)};
  VLIBCSzListFree(failed);
  return o;
}

Outcome Start(const std::string &reason, const Strings &names) {
  List units = Units(names);
  VLIBCSzList *failed = nullptr;
  int rc = VELKCSystemdServiceStartGroupByReason(reason.c_str(), units.get(), &failed);
  Outcome o{rc, Items(failed)};
  VLIBCSzListFree(failed);
  return o;
}

// Drops the reason without starting the units. This call hands back no list of failed units, so
// the tests have only its result, 1 or 0, and the reasons files to go by.
int Release(const std::string &reason, const Strings &names) {
  List units = Units(names);
  return VELKCSystemdServiceReasonRemoveGroup(reason.c_str(), units.get(), 0);
}

// Empty text gives -1 and text without a leading number gives 0, so a test that needs a real
// process checks for a pid above 1. atoi stops at the line break: "1234\n" gives 1234.
pid_t Tracked(const std::string &unit) {
  std::string text = sandbox::ReadFile(kState + unit + ".pid");
  return text.empty() ? -1 : std::atoi(text.c_str());
}

// One reason a line, in the order they were taken, such as "join\nupgrade\n". Tests compare with
// "" to say that nothing holds the unit.
std::string Reasons(const std::string &unit) { return sandbox::ReadFile(kState + unit + ".reasons"); }

// Gone or a zombie nobody reaped.
bool Gone(pid_t pid) {
  std::string stat = sandbox::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  // The line reads "pid (name) state parent ...", and the name may itself contain spaces or
  // parentheses, so the search is for the last ')'. In "1234 (sleep) S 1" that is index 11, and
  // the state is at 13.
  size_t paren = stat.rfind(')');
  return stat.at(paren + 2) == 'Z';
}

// The names are sorted as text, so the order readdir gives doesn't matter. A directory that can't
// be opened gives an empty result, which can't pass for the three standard descriptors.
Strings OpenFds(pid_t pid) {
  Strings out;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') out.push_back(e->d_name);
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::string LinkOf(const std::string &path) {
  char buf[256];
  // readlink writes no terminating NUL, so the string is built from the returned length. A target
  // longer than 255 bytes would come back cut.
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// The sandbox has no PID namespace: every unit the runner started is ended
// here, whatever the test did.
class Runner : public ::testing::Test {
 protected:
  // The runner's own processes are used only where /run/systemd/system is absent; the systemd test
  // at the end creates that directory to get the other path.
  void SetUp() override { ASSERT_FALSE(sandbox::Exists("/run/systemd/system")); }
  void TearDown() override {
    DIR *d = opendir(kState.c_str());
    if (d == nullptr) return;
    while (dirent *e = readdir(d)) {
      std::string name = e->d_name;
      // The length check comes first because size() - 4 would wrap around for a shorter name.
      // "x.pid" is the shortest name taken; "pkg-a.reasons" is passed over.
      if (name.size() < 5 || name.substr(name.size() - 4) != ".pid") continue;
      pid_t pid = std::atoi(sandbox::ReadFile(kState + name).c_str());
      // The guard matters: kill(0) would signal the test's own group, and kill(-1) every process
      // it may signal. Empty or unreadable text turns into 0 here.
      if (pid > 1) {
        // The negative pid reaches the whole group; the second call covers a process that doesn't
        // lead a group of that number.
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
      }
    }
    closedir(d);
    for (pid_t pid : extra_)
      if (pid > 1) kill(pid, SIGKILL);
  }
  // Processes that no PID file is sure to name at the end of a test, such as a unit's child or a
  // stranger forked by the test.
  std::vector<pid_t> extra_;
};

// ---- the runner's processes -------------------------------------------------------

TEST_F(Runner, StartRunsTheCommandDetachedAndStopEndsItsGroup) {
  WriteUnit("pkg-sleeper", "# a daemon that stays\nExecStart = /bin/sleep 1000\n");

  Outcome started = Start("R", {"pkg-sleeper"});
  EXPECT_EQ(started.rc, 1);
  EXPECT_TRUE(started.failed.empty());
  pid_t pid = Tracked("pkg-sleeper");
  ASSERT_GT(pid, 1);
  EXPECT_FALSE(Gone(pid));
  EXPECT_EQ(VELKCSystemdActiveStatusGet("pkg-sleeper"), 1);
  // Its own session and group, not our child, nothing of ours open.
  EXPECT_EQ(getpgid(pid), pid);
  EXPECT_EQ(getsid(pid), pid);
  std::string stat = sandbox::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The parent's pid follows the state: in "1234 (sleep) S 1" the ')' is at 11 and the parent at
  // 15, hence + 4.
  EXPECT_NE(std::atoi(stat.c_str() + stat.rfind(')') + 4), getpid());
  EXPECT_EQ(OpenFds(pid), (Strings{"0", "1", "2"}));
  EXPECT_EQ(LinkOf("/proc/" + std::to_string(pid) + "/fd/1"), "/dev/null");
  // Arguments in cmdline each end in a NUL, so the length is given: 10 + 1 + 4 + 1 = 16. The
  // literal is split because "\01000" would be read as the octal escape \010 followed by "00".
  EXPECT_EQ(sandbox::ReadFile("/proc/" + std::to_string(pid) + "/cmdline"),
            std::string("/bin/sleep\0" "1000\0", 16));

  // Starting a running unit starts no second copy.
  EXPECT_EQ(Start("R", {"pkg-sleeper"}).rc, 1);
  EXPECT_EQ(Tracked("pkg-sleeper"), pid);

  Outcome stopped = Stop("R", {"pkg-sleeper"});
  EXPECT_EQ(stopped.rc, 1);
  EXPECT_TRUE(stopped.failed.empty());
  // Checked with no waiting loop: Stop has to return only after the process has ended.
  EXPECT_TRUE(Gone(pid));
  EXPECT_FALSE(sandbox::Exists(kState + "pkg-sleeper.pid"));
  EXPECT_EQ(VELKCSystemdActiveStatusGet("pkg-sleeper"), 0);
  EXPECT_EQ(Reasons("pkg-sleeper"), "R\n");
  // Stopping a stopped unit is done already.
  EXPECT_EQ(Stop("R", {"pkg-sleeper"}).rc, 1);
  EXPECT_EQ(Reasons("pkg-sleeper"), "R\n");
}

TEST_F(Runner, AProcessThatGotTheUnitsPidLaterIsNeverTakenForIt) {
  WriteUnit("pkg-crashed", "ExecStart=/bin/sleep 1000\n");
  ASSERT_EQ(Start("R", {"pkg-crashed"}).rc, 1);
  // The unit dies by itself; a stranger in a group of its own now has the
  // pid the runner recorded (written in by hand: pids are not ours to pick).
  kill(-Tracked("pkg-crashed"), SIGKILL);
  pid_t stranger = fork();
  if (stranger == 0) {
    setpgid(0, 0);
    pause();
    _exit(0);
  }
  // Both parent and child set the group, so it exists before the test goes on, whichever of them
  // runs first.
  setpgid(stranger, stranger);
  extra_.push_back(stranger);
  // The file now names a live process that leads its own group, so checking only that the pid
  // exists would accept the stranger as the unit.
  sandbox::WriteFile(kState + "pkg-crashed.pid", std::to_string(stranger) + "\n");

  EXPECT_EQ(Stop("R", {"pkg-crashed"}).rc, 1);
  // With WNOHANG, 0 means the child is still running; had it been killed, its pid would come back.
  EXPECT_EQ(waitpid(stranger, nullptr, WNOHANG), 0) << "the stranger was signalled";
  EXPECT_FALSE(sandbox::Exists(kState + "pkg-crashed.pid"));
  // Stop has removed the file, so it is written again to put Start to the same test: it must
  // launch a new process and not take the unit for running.
  sandbox::WriteFile(kState + "pkg-crashed.pid", std::to_string(stranger) + "\n");
  EXPECT_EQ(Start("R", {"pkg-crashed"}).rc, 1);
  EXPECT_NE(Tracked("pkg-crashed"), stranger);
  EXPECT_EQ(waitpid(stranger, nullptr, WNOHANG), 0);
}

TEST_F(Runner, StopEndsTheChildrenOfTheUnitToo) {
  // The shell stays as the unit's tracked process and waits for its sleep. Only the script's own
  // file names the child, so a stop that signalled just the tracked pid would leave it running.
  sandbox::WriteFile("/usr/local/bin/family",
                     "#!/bin/sh\n/bin/sleep 1000 &\necho $! > /run/child.pid\nwait\n", 0755);
  WriteUnit("pkg-family", "ExecStart=/usr/local/bin/family\n");
  ASSERT_EQ(Start("R", {"pkg-family"}).rc, 1);
  pid_t child = std::atoi(sandbox::ReadFile("/run/child.pid").c_str());
  ASSERT_GT(child, 1);
  extra_.push_back(child);
  EXPECT_EQ(Stop("R", {"pkg-family"}).rc, 1);
  // Allows the child up to 100 * 20 ms = 2 s to disappear after the tracked process has gone.
  for (int i = 0; i < 100 && !Gone(child); i++) usleep(20000);
  EXPECT_TRUE(Gone(child));
}

TEST_F(Runner, ForkingUnitIsTrackedByTheDaemonItsPidFileNames) {
  // The started script exits at once with 0, leaving its background sleep as the daemon, so the
  // unit counts as up only through the pid in PIDFile.
  sandbox::WriteFile("/usr/local/bin/forker",
                     "#!/bin/sh\n/bin/sleep 1000 &\necho $! > /run/forker.pid\nexit 0\n", 0755);
  // A stale file from an earlier run must not be taken for the daemon.
  sandbox::WriteFile("/run/forker.pid", std::to_string(getpid()) + "\n");
  WriteUnit("pkg-forker", "ExecStart=/usr/local/bin/forker\nPIDFile=/run/forker.pid\n");

  ASSERT_EQ(Start("R", {"pkg-forker"}).rc, 1);
  pid_t daemon = Tracked("pkg-forker");
  ASSERT_GT(daemon, 1);
  // The stale file named the test process itself, which is alive, so a check for a live pid alone
  // would not have turned it down.
  EXPECT_NE(daemon, getpid());
  EXPECT_EQ(std::to_string(daemon) + "\n", sandbox::ReadFile("/run/forker.pid"));
  EXPECT_EQ(Stop("R", {"pkg-forker"}).rc, 1);
  EXPECT_TRUE(Gone(daemon));
}

TEST_F(Runner, UnitsThatFailToStartAreReportedInOrderAndTheRestStart) {
  WriteUnit("pkg-good1", "ExecStart=/bin/sleep 1000\n");
  WriteUnit("pkg-good2", "ExecStart=/bin/sleep 1000\n");
  WriteUnit("pkg-false", "ExecStart=/bin/false\n");                 // exits at once
  WriteUnit("pkg-noexec", "ExecStart=/nonexistent/daemon\n");       // can't be run
  WriteUnit("pkg-relative", "ExecStart=sleep 1000\n");              // not absolute
  WriteUnit("pkg-nostart", "PIDFile=/run/x.pid\n");                 // no command
  WriteUnit("pkg-typo", "ExecStart=/bin/sleep 1000\nRestart=always\n");  // unknown key
  // The command succeeds but the PID file never appears, so this start fails only once the wait
  // for it runs out.
  WriteUnit("pkg-nopid", "ExecStart=/bin/true\nPIDFile=/run/never.pid\n");
  // A good unit stands at each end: pkg-good2 comes up only if the failures before it don't end
  // the group call.
  const Strings group = {"pkg-good1", "pkg-false",   "pkg-noexec", "pkg-missing",
                         "pkg-relative", "pkg-nostart", "pkg-typo", "pkg-nopid", "pkg-good2"};

  auto t0 = std::chrono::steady_clock::now();
  Outcome o = Start("R", group);
  EXPECT_EQ(o.rc, 0);
  EXPECT_EQ(o.failed, (Strings{"pkg-false", "pkg-noexec", "pkg-missing", "pkg-relative",
                               "pkg-nostart", "pkg-typo", "pkg-nopid"}));
  EXPECT_EQ(VELKCSystemdActiveStatusGet("pkg-good1"), 1);
  EXPECT_EQ(VELKCSystemdActiveStatusGet("pkg-good2"), 1);
  for (const char *unit : {"pkg-false", "pkg-noexec", "pkg-nopid"}) {
    SCOPED_TRACE(unit);
    EXPECT_EQ(VELKCSystemdActiveStatusGet(unit), 0);
    EXPECT_FALSE(sandbox::Exists(kState + unit + ".pid"));
  }
  // Only the forking unit waits for its PID file (5 s); the others are quick.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
}

TEST_F(Runner, StopFailsWhenTheUnitRefusesAndCountsAKilledUnitAsStopped) {
  // ExecStop speaks for the unit: nonzero means it will not stop now.
  WriteUnit("pkg-refuses", "ExecStart=/bin/sleep 1000\nExecStop=/bin/false\n");
  WriteUnit("pkg-agrees", "ExecStart=/bin/sleep 1000\nExecStop=/bin/true\n");
  // An ignored signal stays ignored across exec, so the sleep ignores SIGTERM as well. exec also
  // keeps the pid, so the tracked process is the sleep itself.
  sandbox::WriteFile("/usr/local/bin/stubborn", "#!/bin/sh\ntrap '' TERM\nexec /bin/sleep 1000\n",
                     0755);
  WriteUnit("pkg-stubborn", "ExecStart=/usr/local/bin/stubborn\nTimeoutStopSec=1\n");
  ASSERT_EQ(Start("R", {"pkg-refuses", "pkg-agrees", "pkg-stubborn"}).rc, 1);
  // Read before the stop, because the PID file is removed once a unit has stopped.
  pid_t refuses = Tracked("pkg-refuses"), agrees = Tracked("pkg-agrees"),
        stubborn = Tracked("pkg-stubborn");

  auto t0 = std::chrono::steady_clock::now();
  Outcome o = Stop("R", {"pkg-refuses", "pkg-agrees", "pkg-stubborn", "pkg-missing"});
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(o.rc, 0);
  EXPECT_EQ(o.failed, (Strings{"pkg-refuses", "pkg-missing"}));
  EXPECT_FALSE(Gone(refuses));
  EXPECT_EQ(VELKCSystemdActiveStatusGet("pkg-refuses"), 1);
  EXPECT_EQ(Reasons("pkg-refuses"), "");  // not stopped, so not held
  // The unit's ExecStop, /bin/true, ends nothing by itself, so the runner must still end the
  // process after the command agrees.
  EXPECT_TRUE(Gone(agrees));
  EXPECT_TRUE(Gone(stubborn));
  EXPECT_EQ(Reasons("pkg-stubborn"), "R\n");
  EXPECT_GE(took, std::chrono::seconds(1));  // SIGTERM was given its time
}

// ---- reasons -------------------------------------------------------------------------

TEST_F(Runner, AUnitStoppedForTwoReasonsStartsOnlyWhenBothLetGo) {
  WriteUnit("pkg-shared", "ExecStart=/bin/sleep 1000\n");
  ASSERT_EQ(Start("boot", {"pkg-shared"}).rc, 1);
  EXPECT_EQ(Stop("join", {"pkg-shared"}).rc, 1);
  EXPECT_EQ(Stop("upgrade", {"pkg-shared"}).rc, 1);
  EXPECT_EQ(Stop("join", {"pkg-shared"}).rc, 1);  // a reason is held once
  EXPECT_EQ(Reasons("pkg-shared"), "join\nupgrade\n");

  // The join is done, the upgrade is not: the unit stays down.
  Outcome o = Start("join", {"pkg-shared"});
  // The result is 1 though the unit stays down: the caller's own reason was let go, and being held
  // by somebody else is no failure.
  EXPECT_EQ(o.rc, 1);
  EXPECT_TRUE(o.failed.empty());
  EXPECT_EQ(VELKCSystemdActiveStatusGet("pkg-shared"), 0);
  EXPECT_EQ(Reasons("pkg-shared"), "upgrade\n");

  EXPECT_EQ(Start("upgrade", {"pkg-shared"}).rc, 1);
  EXPECT_EQ(VELKCSystemdActiveStatusGet("pkg-shared"), 1);
  // Letting go of the last reason removes the file and doesn't leave an empty one.
  EXPECT_FALSE(sandbox::Exists(kState + "pkg-shared.reasons"));
}

TEST_F(Runner, AFailedStartKeepsTheReasonUntilItIsDropped) {
  WriteUnit("pkg-false", "ExecStart=/bin/false\n");
  WriteUnit("pkg-down", "ExecStart=/bin/sleep 1000\n");
  // Neither unit was ever started, yet the stop counts as done and records the reason for both.
  ASSERT_EQ(Stop("join", {"pkg-false", "pkg-down"}).rc, 1);

  Outcome o = Start("join", {"pkg-false"});
  EXPECT_EQ(o.rc, 0);
  EXPECT_EQ(o.failed, (Strings{"pkg-false"}));
  EXPECT_EQ(Reasons("pkg-false"), "join\n");

  // Dropping never starts anything; a unit without the reason is done too.
  EXPECT_EQ(Release("join", {"pkg-false", "pkg-down", "pkg-never-held"}), 1);
  EXPECT_EQ(Reasons("pkg-false"), "");
  EXPECT_EQ(Reasons("pkg-down"), "");
  // pkg-down has a command that would run, so its being inactive shows that the release started
  // nothing.
  EXPECT_EQ(VELKCSystemdActiveStatusGet("pkg-down"), 0);
}

TEST_F(Runner, BadReasonsListsAndNamesFailEveryUnitConcerned) {
  WriteUnit("pkg-a", "ExecStart=/bin/sleep 1000\n");
  struct Case {
    const char *what;
    const char *reason;
    Strings units;
    Strings failed;
  };
  const Case cases[] = {
      {"empty reason", "", {"pkg-a"}, {"pkg-a"}},
      {"reason with a line break", "join\nupgrade", {"pkg-a"}, {"pkg-a"}},
      {"option-like name", "R", {"--all", "pkg-a"}, {"--all"}},
      {"path in a name", "R", {"../units/pkg-a", ".", ".."}, {"../units/pkg-a", ".", ".."}},
      {"empty name", "R", {""}, {""}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Bad names fail one by one: with {"--all", "pkg-a"} only "--all" is listed, yet the group's
    // result is 0. A bad reason fails each unit in the list.
    Outcome o = Start(c.reason, c.units);
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.failed, c.failed);
    EXPECT_EQ(Release(c.reason, c.units), 0);
  }
  EXPECT_FALSE(sandbox::Exists(kState + "pkg-a.reasons"));
  VLIBCSzList *failed = nullptr;
  EXPECT_EQ(VELKCSystemdServiceStopGroupByReason(nullptr, Units({"pkg-a"}).get(), &failed), 0);
  EXPECT_EQ(Items(failed), (Strings{"pkg-a"}));
  // A list given is appended to; no list wanted is fine.
  EXPECT_EQ(VELKCSystemdServiceStopGroupByReason("R", nullptr, &failed), 0);
  EXPECT_EQ(VELKCSystemdServiceStartGroupByReason("R", Units({"-x"}).get(), &failed), 0);
  EXPECT_EQ(Items(failed), (Strings{"pkg-a", "-x"}));
  VLIBCSzListFree(failed);
  EXPECT_EQ(VELKCSystemdServiceStartGroupByReason("R", Units({"-x"}).get(), nullptr), 0);
  // The error code is there even when the caller passed no list for the failed units.
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BADARG);
}

// ---- enabled markers ------------------------------------------------------------------

TEST_F(Runner, EnableAndDisableKeepAMarkerAndTouchNoProcess) {
  WriteUnit("pkg-winbind", "ExecStart=/bin/sleep 1000\n");
  const std::string marker = kUnitDir + "enabled/pkg-winbind";
  // Enable and Disable return nonzero for success and 0 for failure. Repeating either one, as
  // below, succeeds too.
  EXPECT_NE(VELKCSystemdEnable("pkg-winbind"), 0);
  EXPECT_TRUE(sandbox::Exists(marker));
  EXPECT_NE(VELKCSystemdEnable("pkg-winbind"), 0);
  EXPECT_EQ(VELKCSystemdActiveStatusGet("pkg-winbind"), 0);
  EXPECT_NE(VELKCSystemdDisable("pkg-winbind"), 0);
  EXPECT_FALSE(sandbox::Exists(marker));
  EXPECT_NE(VELKCSystemdDisable("pkg-winbind"), 0);

  // pkg-missing is a proper name without a unit file; the others are refused as names. All of them
  // must fail without leaving a marker.
  for (const char *bad : {"pkg-missing", "", "-q", "../enabled/x", ".."}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(VELKCSystemdEnable(bad), 0);
    EXPECT_EQ(VELKCSystemdDisable(bad), 0);
  }
  EXPECT_EQ(VELKCSystemdEnable(nullptr), 0);
  EXPECT_FALSE(sandbox::Exists(kUnitDir + "enabled/pkg-missing"));
}

// ---- with systemd ---------------------------------------------------------------------

TEST(SystemdUnits, SystemctlDoesTheWorkAndTheReasonsStayOurs) {
  // This directory is what makes the library take systemd as running and call systemctl.
  sandbox::MakeDirs("/run/systemd/system");
  sandbox::FakeProgram systemctl("/bin/systemctl");
  systemctl.OnExactly({"stop", "pkg-stuck.service"}).Exits(1);
  systemctl.OnExactly({"start", "pkg-broken.service"}).Exits(1);
  systemctl.OnExactly({"enable", "pkg-gone.service"}).Exits(1);
  systemctl.Otherwise().Exits(0);
  systemctl.Install();
  // Runner unit files mean nothing while systemd runs the units.
  WriteUnit("pkg-ok", "ExecStart=/bin/false\n");

  Outcome stopped = Stop("join", {"pkg-ok", "pkg-stuck", "pkg-broken", "pkg-held"});
  EXPECT_EQ(stopped.rc, 0);
  EXPECT_EQ(stopped.failed, Strings{"pkg-stuck"});
  EXPECT_EQ(Reasons("pkg-ok"), "join\n");
  EXPECT_EQ(Reasons("pkg-stuck"), "");
  // The unit is already down for "join", but systemctl is asked again, which is why its stop
  // appears twice in the calls below.
  ASSERT_EQ(Stop("upgrade", {"pkg-held"}).rc, 1);

  Outcome started = Start("join", {"pkg-ok", "pkg-broken", "pkg-held"});
  EXPECT_EQ(started.rc, 0);
  EXPECT_EQ(started.failed, Strings{"pkg-broken"});
  EXPECT_EQ(Reasons("pkg-broken"), "join\n");
  EXPECT_EQ(Reasons("pkg-held"), "upgrade\n");

  EXPECT_NE(VELKCSystemdEnable("pkg-ok"), 0);
  EXPECT_NE(VELKCSystemdDisable("pkg-ok"), 0);
  EXPECT_EQ(VELKCSystemdEnable("pkg-gone"), 0);
  EXPECT_EQ(VELKCSystemdEnable("--now"), 0);  // never reaches systemctl

  Strings calls;
  for (const auto &run : systemctl.Runs()) {
    ASSERT_EQ(run.argv.size(), 3u);
    EXPECT_EQ(run.argv[0], "/bin/systemctl");
    calls.push_back(run.argv[1] + " " + run.argv[2]);
  }
  // The absences count as well: no start for pkg-held, which "upgrade" still holds, and no call at
  // all for "--now". Names are passed on with ".service" added.
  EXPECT_EQ(calls, (Strings{"stop pkg-ok.service", "stop pkg-stuck.service",
                            "stop pkg-broken.service", "stop pkg-held.service",
                            "stop pkg-held.service", "start pkg-ok.service",
                            "start pkg-broken.service", "enable pkg-ok.service",
                            "disable pkg-ok.service", "enable pkg-gone.service"}));
}

}  // namespace
