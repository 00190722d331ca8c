// Units: stop, start, enable and disable, and the reasons a unit is held
// stopped for.
//
// Sections: names and state files; reasons; the unit runner (unit files,
// starting, stopping); systemctl; the group operations; the C edge.
//
// While systemd runs the machine the units are its services and systemctl
// does the work. Without it (containers, the test sandbox) our own small
// runner does: it starts a unit's command detached, tracks it by the PID
// file that VELKCSystemdActiveStatusGet reads, and stops it by signals.
// Reasons are ours in both cases.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal.h"
#include "kvparse.h"
#include "velksvc.h"

namespace vlibc {
namespace {

constexpr char kSource[] = "units";
constexpr char kSystemdRunning[] = "/run/systemd/system";
constexpr char kSystemctl[] = "/bin/systemctl";
constexpr char kUnitDir[] = "/usr/velk/etc/units/";
constexpr char kEnabledDir[] = "/usr/velk/etc/units/enabled/";
constexpr char kStateDir[] = "/run/velk/units/";
constexpr char kLockFile[] = "/run/lock/velk/units.lock";

// How long a started command must stay up to count as started, how long a
// forking one has to write its PIDFile, how long a stop waits by default.
constexpr auto kStartSettle = std::chrono::milliseconds(200);
constexpr auto kPidFileWait = std::chrono::seconds(5);
constexpr int kDefaultStopSeconds = 5;
constexpr auto kKillWait = std::chrono::seconds(2);
constexpr int kExecStopSeconds = 30;
// Units get systemd's environment, not the caller's.
constexpr char kUnitPath[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// ---- names and state files ---------------------------------------------------

// The name goes onto systemctl's command line and into paths.
bool IsUnitName(const char *unit) {
  if (unit == nullptr) return false;
  std::string_view name(unit);
  return !name.empty() && name.front() != '-' && name.find('/') == std::string_view::npos &&
         name != "." && name != ".." && !HasLineBreak(name);
}

bool IsReason(const char *reason) {
  return reason != nullptr && *reason != '\0' && !HasLineBreak(reason);
}

bool SystemdRuns() {
  struct stat st;
  return stat(kSystemdRunning, &st) == 0 && S_ISDIR(st.st_mode);
}

std::string PidFileOf(const std::string &unit) { return kStateDir + unit + ".pid"; }
std::string StartFileOf(const std::string &unit) { return kStateDir + unit + ".start"; }
std::string ReasonsFileOf(const std::string &unit) { return kStateDir + unit + ".reasons"; }
std::string UnitFileOf(const std::string &unit) { return kUnitDir + unit + ".unit"; }

void MakeStateDir() {
  mkdir("/run/velk", 0755);
  mkdir(kStateDir, 0755);
}

// One unit operation at a time across processes: a stop and a start for two
// reasons must not interleave their read-change-write of the reasons. The
// lock file is never replaced.
class UnitsLock : public ScopedFileLock {
 public:
  UnitsLock() : ScopedFileLock(kLockFile) {}
};

// Alive and not a zombie: an orphan that nobody reaps still answers kill(0).
bool Alive(pid_t pid) {
  if (pid <= 1) return false;
  if (kill(pid, 0) != 0 && errno != EPERM) return false;
  std::string stat;
  if (!ReadWholeFile("/proc/" + std::to_string(pid) + "/stat", &stat)) return true;
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'Z';
}

bool WaitGone(pid_t pid, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (Alive(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The process's start time in clock ticks since boot (field 22 of its
// stat line); empty when it is gone.
std::string StartTime(pid_t pid) {
  std::string stat;
  if (pid <= 1 || !ReadWholeFile("/proc/" + std::to_string(pid) + "/stat", &stat)) return "";
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return "";
  // Fields after the name: state is 3, starttime 22.
  for (int field = 3; field <= 22; field++) {
    at = stat.find(' ', at + 1);
    if (at == std::string::npos) return "";
  }
  return stat.substr(at + 1, stat.find(' ', at + 1) - at - 1);
}

// The unit's process while it runs. A pid outlives its process in the file
// when the unit dies by itself; the start time recorded beside it tells a
// later process that got the same pid from the unit.
pid_t RunningPid(const std::string &unit) {
  pid_t pid = VLIBCReadPidFile(PidFileOf(unit).c_str());
  if (!Alive(pid)) return -1;
  std::string recorded;
  if (!ReadWholeFile(StartFileOf(unit), &recorded)) return -1;
  std::string now = StartTime(pid);
  return !now.empty() && recorded == now + "\n" ? pid : -1;
}

bool Track(const std::string &unit, pid_t pid) {
  MakeStateDir();
  std::string start = StartTime(pid);
  // The PID file too is written whole under a fresh name and renamed over
  // the old one: always ours, never written through a link.
  return !start.empty() && AtomicReplace(StartFileOf(unit), start + "\n", 0644, kSource) == 0 &&
         AtomicReplace(PidFileOf(unit), std::to_string(pid) + "\n", 0644, kSource) == 0;
}

void Untrack(const std::string &unit) {
  unlink(PidFileOf(unit).c_str());
  unlink(StartFileOf(unit).c_str());
}

// ---- reasons -------------------------------------------------------------------------

std::vector<std::string> ReadReasons(const std::string &unit) {
  std::vector<std::string> out;
  std::string data;
  if (!ReadWholeFile(ReasonsFileOf(unit), &data)) return out;
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\n', start);
    if (end == std::string::npos) end = data.size();
    std::string line = data.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(line);
    start = end + 1;
  }
  return out;
}

bool WriteReasons(const std::string &unit, const std::vector<std::string> &reasons) {
  const std::string path = ReasonsFileOf(unit);
  if (reasons.empty()) {
    if (unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    VLIBC_SET_ERR(ErrnoCode(Op::kWrite, errno));
    return false;
  }
  std::string text;
  for (const std::string &r : reasons) text += r + "\n";
  MakeStateDir();
  return AtomicReplace(path, text, 0644, kSource) == 0;
}

bool AddReason(const std::string &unit, const std::string &reason) {
  std::vector<std::string> reasons = ReadReasons(unit);
  for (const std::string &r : reasons)
    if (r == reason) return true;
  reasons.push_back(reason);
  return WriteReasons(unit, reasons);
}

bool DropReason(const std::string &unit, const std::string &reason) {
  std::vector<std::string> reasons = ReadReasons(unit), kept;
  for (const std::string &r : reasons)
    if (r != reason) kept.push_back(r);
  return kept.size() == reasons.size() || WriteReasons(unit, kept);
}

// ---- the unit runner: unit files ---------------------------------------------------

struct UnitFile {
  std::vector<std::string> start;  // program and arguments
  std::vector<std::string> stop;   // empty: none
  std::string pid_file;            // empty: the started process is the unit
  int stop_seconds = kDefaultStopSeconds;
};

std::vector<std::string> SplitBlanks(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) i++;
    size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') i++;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The unit file's keys; nullopt for a missing, unreadable or invalid file
// (no ExecStart, a program path that is not absolute, an unknown key).
std::optional<UnitFile> ParseUnitFile(std::string_view data) {
  UnitFile unit;
  bool have_start = false;
  while (!data.empty()) {
    size_t end = data.find('\n');
    std::string_view line = Trim(data.substr(0, end));
    data.remove_prefix(end == std::string_view::npos ? data.size() : end + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
    if (key == "ExecStart" || key == "ExecStop") {
      std::vector<std::string> argv = SplitBlanks(value);
      if (argv.empty() || argv[0].front() != '/') return std::nullopt;
      (key == "ExecStart" ? unit.start : unit.stop) = std::move(argv);
      have_start = have_start || key == "ExecStart";
    } else if (key == "PIDFile") {
      if (value.empty() || value.front() != '/') return std::nullopt;
      unit.pid_file = std::string(value);
    } else if (key == "TimeoutStopSec") {
      int seconds = 0;
      for (char c : value) {
        if (c < '0' || c > '9' || seconds > 3600) return std::nullopt;
        seconds = seconds * 10 + (c - '0');
      }
      if (value.empty() || seconds <= 0 || seconds > 3600) return std::nullopt;
      unit.stop_seconds = seconds;
    } else {
      return std::nullopt;
    }
  }
  if (!have_start) return std::nullopt;
  return unit;
}

std::optional<UnitFile> LoadUnit(const std::string &unit) {
  std::string data;
  if (!ReadWholeFile(UnitFileOf(unit), &data)) {
    VLIBC_SET_ERR(VLIBC_ERR_NOTFOUND);
    return std::nullopt;
  }
  std::optional<UnitFile> parsed = ParseUnitFile(data);
  if (!parsed) VLIBC_SET_ERR(VLIBC_ERR_READ);
  return parsed;
}

// ---- the unit runner: starting ------------------------------------------------------

std::vector<char *> Pointers(std::vector<std::string> &items) {
  std::vector<char *> out;
  for (std::string &s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

bool ReadFull(int fd, void *buf, size_t len) {
  auto *p = static_cast<char *>(buf);
  while (len > 0) {
    ssize_t n = read(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Runs the command detached: its own session and process group, stdin, out
// and err on /dev/null, descriptors 0-2 only, default signals. Forked twice
// so that the unit is no child of the caller's and never lingers as its
// zombie. The pid of the command, or -1 when it could not be executed.
//
// fork, not posix_spawn: the middle process must exit without exec. Between
// fork and exec only async-signal-safe calls run.
pid_t SpawnDetached(std::vector<std::string> argv_items) {
  std::vector<char *> argv = Pointers(argv_items);
  std::string path_var = kUnitPath;
  char *envp[] = {path_var.data(), nullptr};
  Fd devnull(open("/dev/null", O_RDWR | O_CLOEXEC));
  // Two pipes: the middle process reports the pid, the unit a failed exec;
  // on one pipe the two writes could come in either order.
  int p[2], q[2] = {-1, -1};
  if (devnull.get() < 0 || pipe2(p, O_CLOEXEC) != 0) {
    VLIBC_SET_ERR(ErrnoCode(Op::kExec, errno));
    return -1;
  }
  Fd pid_rd(p[0]), pid_wr(p[1]);
  if (pipe2(q, O_CLOEXEC) != 0) {
    VLIBC_SET_ERR(ErrnoCode(Op::kExec, errno));
    return -1;
  }
  Fd exec_rd(q[0]), exec_wr(q[1]);

  pid_t middle = fork();
  if (middle < 0) {
    VLIBC_SET_ERR(ErrnoCode(Op::kExec, errno));
    return -1;
  }
  if (middle == 0) {
    pid_t unit = fork();
    if (unit == 0) {
      setsid();
      sigset_t none;
      sigemptyset(&none);
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int s = 1; s < NSIG; s++) sigaction(s, &dfl, nullptr);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      dup2(devnull.get(), 0);
      dup2(devnull.get(), 1);
      dup2(devnull.get(), 2);
      close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      execve(argv[0], argv.data(), envp);
      int err = errno;
      (void)!write(exec_wr.get(), &err, sizeof err);
      _exit(127);
    }
    (void)!write(pid_wr.get(), &unit, sizeof unit);
    _exit(0);
  }
  pid_wr.reset();
  exec_wr.reset();
  int status;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t unit = -1;
  int err = 0;
  if (!ReadFull(pid_rd.get(), &unit, sizeof unit) || unit <= 1) {
    VLIBC_SET_ERR(VLIBC_ERR_OPEN);
    return -1;
  }
  // End of file: the exec happened. An errno: it failed.
  if (ReadFull(exec_rd.get(), &err, sizeof err)) {
    VLIBC_SET_ERR(ErrnoCode(Op::kExec, err));
    return -1;
  }
  return unit;
}

// The group the unit leads, or the process alone when it shares a group
// with us (then the group is ours, not the unit's).
pid_t SignalTarget(pid_t pid) {
  pid_t group = getpgid(pid);
  if (group > 1 && group != getpgrp()) return -group;
  return pid;
}

// Ends what is left of a start that failed: the command's own group, and
// the daemon it forked when that one left the group.
void Abandon(pid_t leader, pid_t daemon) {
  if (daemon > 1 && daemon != leader && Alive(daemon)) kill(SignalTarget(daemon), SIGKILL);
  if (leader > 1) kill(-leader, SIGKILL);
}

// A forking command names its daemon in its own PID file; the daemon, not
// the command, is then the unit.
pid_t AwaitDaemon(const std::string &pid_file) {
  const auto deadline = std::chrono::steady_clock::now() + kPidFileWait;
  for (;;) {
    int pid = VLIBCReadPidFile(pid_file.c_str());
    if (pid > 1 && Alive(pid)) return pid;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool RunnerStart(const std::string &name) {
  std::optional<UnitFile> unit = LoadUnit(name);
  if (!unit) return false;
  if (RunningPid(name) > 1) return true;

  // A PID file left from an earlier run could name a stranger.
  if (!unit->pid_file.empty()) unlink(unit->pid_file.c_str());
  pid_t leader = SpawnDetached(unit->start);
  if (leader <= 1) return false;
  pid_t tracked = leader;
  if (!unit->pid_file.empty()) tracked = AwaitDaemon(unit->pid_file);
  if (tracked <= 1 || !Track(name, tracked)) {
    Untrack(name);
    Abandon(leader, tracked);
    if (tracked <= 1) VLIBC_SET_ERR(VLIBC_ERR_OPEN);
    return false;
  }
  // A command that exits at once did not start.
  if (WaitGone(tracked, kStartSettle)) {
    Untrack(name);
    Abandon(leader, tracked);
    VLIBC_SET_ERR(VLIBC_ERR_OPEN);
    return false;
  }
  return true;
}

// ---- the unit runner: stopping ---------------------------------------------------

bool RunnerStop(const std::string &name) {
  std::optional<UnitFile> unit = LoadUnit(name);
  if (!unit) return false;
  const pid_t pid = RunningPid(name);
  if (pid <= 1) {
    Untrack(name);
    return true;
  }
  if (!unit->stop.empty()) {
    std::vector<char *> argv = Pointers(unit->stop);
    std::string path_var = kUnitPath;
    char *env[] = {path_var.data(), nullptr};
    int rc = VLIBCTimedExecvEnv(kExecStopSeconds, argv[0], argv.data(), env);
    // The unit refused to stop: it is left running as it is.
    if (rc != 0) {
      if (rc > 0) VLIBC_SET_ERR(VLIBC_ERR_WRITE);
      return false;
    }
  }
  if (Alive(pid)) {
    const pid_t target = SignalTarget(pid);
    if (kill(target, SIGTERM) != 0 && errno == EPERM) {
      VLIBC_SET_ERR(VLIBC_ERR_WRITE);
      return false;
    }
    if (!WaitGone(pid, std::chrono::seconds(unit->stop_seconds))) {
      // Killed after the time-out still counts as stopped: it no longer runs.
      kill(target, SIGKILL);
      if (!WaitGone(pid, kKillWait)) {
        VLIBC_SET_ERR(VLIBC_ERR_WRITE);
        return false;
      }
    }
  }
  Untrack(name);
  return true;
}

// ---- systemctl -----------------------------------------------------------------------

bool Systemctl(const char *verb, const std::string &name) {
  const std::string service = name + ".service";
  return VLIBCExec(kSystemctl, verb, service.c_str(), nullptr, nullptr) == 0;
}

bool StopUnit(const std::string &name) {
  return SystemdRuns() ? Systemctl("stop", name) : RunnerStop(name);
}

bool StartUnit(const std::string &name) {
  return SystemdRuns() ? Systemctl("start", name) : RunnerStart(name);
}

// ---- the group operations ---------------------------------------------------------------

enum class Action { kStop, kStart, kRelease };

// One unit for the reason; true when done.
bool ActOn(Action action, const std::string &reason, const std::string &name) {
  switch (action) {
    case Action::kStop:
      // The reason holds the unit only once it is stopped.
      return StopUnit(name) && AddReason(name, reason);
    case Action::kStart: {
      bool others = false;
      for (const std::string &r : ReadReasons(name)) others = others || r != reason;
      // Another reason still wants it stopped: ours lets go, it stays down.
      if (others) return DropReason(name, reason);
      // A unit that would not start stays held by the reason.
      return StartUnit(name) && DropReason(name, reason);
    }
    case Action::kRelease:
      return DropReason(name, reason);
  }
  return false;
}

bool PushFailed(VLIBCSzList **failed, const char *name) {
  if (failed == nullptr) return true;
  if (*failed == nullptr && (*failed = VLIBCSzListAlloc(4)) == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_NOMEM);
    return false;
  }
  return VLIBCSzListPush(failed, name) >= 0;
}

int Group(Action action, const char *reason, const VLIBCSzList *units, VLIBCSzList **failed) {
  if (!IsReason(reason) || units == nullptr || units->nItem < 0) {
    VLIBC_SET_ERR(VLIBC_ERR_BADARG);
    if (units != nullptr)
      for (int i = 0; i < units->nItem; i++) PushFailed(failed, VLIBCSzListGet(units, i));
    return 0;
  }
  UnitsLock lock;
  bool all = true;
  for (int i = 0; i < units->nItem; i++) {
    const char *name = VLIBCSzListGet(units, i);
    bool done = false;
    if (!IsUnitName(name)) {
      VLIBC_SET_ERR(VLIBC_ERR_BADARG);
    } else if (!lock.held()) {
      VLIBC_SET_ERR(VLIBC_ERR_LOCK);
    } else {
      done = ActOn(action, reason, name);
    }
    if (!done) {
      all = false;
      if (name != nullptr && !PushFailed(failed, name)) return 0;
    }
  }
  return all ? 1 : 0;
}

int EnableOrDisable(const char *unit, bool enable) {
  if (!IsUnitName(unit)) {
    VLIBC_SET_ERR(VLIBC_ERR_BADARG);
    return 0;
  }
  const std::string name(unit);
  if (SystemdRuns()) return Systemctl(enable ? "enable" : "disable", name) ? 1 : 0;
  // As systemctl: only a unit that exists can be enabled or disabled.
  if (access(UnitFileOf(name).c_str(), F_OK) != 0) {
    VLIBC_SET_ERR(VLIBC_ERR_NOTFOUND);
    return 0;
  }
  const std::string marker = kEnabledDir + name;
  if (!enable) {
    if (unlink(marker.c_str()) == 0 || errno == ENOENT) return 1;
    VLIBC_SET_ERR(ErrnoCode(Op::kWrite, errno));
    return 0;
  }
  mkdir(kEnabledDir, 0755);
  Fd fd(open(marker.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) {
    VLIBC_SET_ERR(ErrnoCode(Op::kOpen, errno));
    return 0;
  }
  return 1;
}

}  // namespace
}  // namespace vlibc

// ---- the C edge --------------------------------------------------------------------------

extern "C" int VELKCSystemdServiceStopGroupByReason(const char *szReason,
                                                    const VLIBCSzList *pUnits,
                                                    VLIBCSzList **ppFailed) {
  return vlibc::Guarded(vlibc::kSource, 0, [&] {
    return vlibc::Group(vlibc::Action::kStop, szReason, pUnits, ppFailed);
  });
}

extern "C" int VELKCSystemdServiceStartGroupByReason(const char *szReason,
                                                     const VLIBCSzList *pUnits,
                                                     VLIBCSzList **ppFailed) {
  return vlibc::Guarded(vlibc::kSource, 0, [&] {
    return vlibc::Group(vlibc::Action::kStart, szReason, pUnits, ppFailed);
  });
}

extern "C" int VELKCSystemdServiceReasonRemoveGroup(const char *szReason,
                                                    const VLIBCSzList *pUnits, int flags) {
  return vlibc::Guarded(vlibc::kSource, 0, [&] {
    return vlibc::Group(vlibc::Action::kRelease, szReason, pUnits, nullptr);
  });
}

extern "C" int VELKCSystemdEnable(const char *szUnit) {
  return vlibc::Guarded(vlibc::kSource, 0, [&] { return vlibc::EnableOrDisable(szUnit, true); });
}

extern "C" int VELKCSystemdDisable(const char *szUnit) {
  return vlibc::Guarded(vlibc::kSource, 0, [&] { return vlibc::EnableOrDisable(szUnit, false); });
}
