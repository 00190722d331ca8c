// Whether a unit runs: systemd's answer when systemd runs the machine, else
// the unit runner's PID file.
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <new>
#include <string>
#include <string_view>

#include "internal.h"
#include "velksvc.h"

namespace vlibc {
namespace {

constexpr char kSource[] = "units_status";
constexpr char kSystemdRunning[] = "/run/systemd/system";
constexpr char kSystemctl[] = "/usr/bin/systemctl";
constexpr char kRunnerDir[] = "/run/velk/units/";

// The name goes onto systemctl's command line and into a path: an option or
// a path step would ask about something else.
bool IsUnitName(const char *unit) {
  if (unit == nullptr) return false;
  std::string_view name(unit);
  return !name.empty() && name.front() != '-' && name.find('/') == std::string_view::npos &&
         name != "." && name != "..";
}

int ActiveStatusGet(const char *unit) {
  if (!IsUnitName(unit)) {
    VLIBC_SET_ERR(VLIBC_ERR_BADARG);
    return 0;
  }
  struct stat st;
  if (stat(kSystemdRunning, &st) == 0 && S_ISDIR(st.st_mode))
    return VLIBCExec(kSystemctl, "is-active", "--quiet", unit, nullptr) == 0 ? 1 : 0;

  const std::string pid_file = std::string(kRunnerDir) + unit + ".pid";
  // No PID file is a unit that is not running, not a failure.
  KeptErrState no_failure;
  int pid = VLIBCReadPidFile(pid_file.c_str());
  if (pid <= 0) return 0;
  // EPERM: alive, only not ours to signal.
  return kill(pid, 0) == 0 || errno == EPERM ? 1 : 0;
}

}  // namespace
}  // namespace vlibc

extern "C" int VELKCSystemdActiveStatusGet(const char *szUnit) {
  return vlibc::Guarded(vlibc::kSource, 0, [&] { return vlibc::ActiveStatusGet(szUnit); });
}
