// The command runner: run a program, keep what it printed in a file, return
// its exit status; start a program detached. Also the PID-file test the
// cache builders use to run one at a time.
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <string>
#include <vector>

#include "child_process.h"
#include "frame/c_edge.h"
#include "frame/owners.h"
#include "frame/runner.h"
#include "velkwins.h"

namespace velk::frame {
namespace {

constexpr char kSource[] = "domain_exec";

int ExecToFile(const char *szFilePath, const char *szPOpenFlag, const char *szOFlag,
               char *const argv[]) {
  VELK_CHECK_ARG(szFilePath != nullptr, "((void *)0) != szFilePath");
  VELK_CHECK_ARG(szPOpenFlag != nullptr, "((void *)0) != szPOpenFlag");
  VELK_CHECK_ARG(szOFlag != nullptr, "((void *)0) != szOFlag");
  VELK_CHECK_ARG(argv != nullptr, "NULL != argv");

  return RunToFile(szFilePath, szPOpenFlag, szOFlag, argv, nullptr);
}

}  // namespace

int RunToFile(const char *szFilePath, const char *szPOpenFlag, const char *szOFlag,
              char *const argv[], char *const envAdd[]) {
  // The program starts before the output file is opened.
  PipeStream child(VLIBCPopenvEnv(argv[0], szPOpenFlag, argv, envAdd));
  if (!child) return -1;

  // Our own descriptor must not leak into programs started meanwhile.
  std::string mode = std::string(szOFlag) + "e";
  File out(std::fopen(szFilePath, mode.c_str()));
  if (!out) {
    VELK_ERR_SET(err::kOpen);
    child.Close();
    return -1;
  }

  // Bytes are copied as they came, NULs and over-long lines included.
  char buf[1024];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf - 1, child.get());
    if (n == 0) break;
    if (std::fwrite(buf, 1, n, out.get()) != n) {
      child.Close();
      return -1;
    }
  }
  int status = child.Close();
  // A flush that fails at close lost output: that is a failed write too.
  if (std::fclose(out.release()) != 0) return -1;
  return childproc::ExitCodeOf(status);
}

void StartDetached(char *const argv[]) {
  pid_t pid = fork();
  if (pid < 0) return;
  if (pid == 0) {
    // Only async-signal-safe calls from here on: the caller may have threads.
    if (fork() != 0) _exit(0);
    setsid();
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      if (null > 2) close(null);
    }
    // The caller's other descriptors (its locks among them) are not the
    // program's business.
    close_range(3, ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; sig++) signal(sig, SIG_DFL);
    execv(argv[0], argv);
    _exit(0);
  }
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

namespace {

int CheckPidFile(const char *szPidFile) {
  int pid = VLIBCReadPidFile(szPidFile);
  if (pid <= 0) return pid;
  // EPERM: the process exists but is not ours to signal; it still holds the file.
  if (kill(pid, 0) == 0 || errno == EPERM) return pid;
  unlink(szPidFile);
  return -1;
}

}  // namespace
}  // namespace velk::frame

using velk::frame::Guard;

extern "C" int VELKWinsExcuteCmdVToFile(const char *szFilePath, const char *szPOpenFlag,
                                        const char *szOFlag, char *const argv[]) {
  return Guard("domain_exec", [&] {
    return velk::frame::ExecToFile(szFilePath, szPOpenFlag, szOFlag, argv);
  });
}

extern "C" int VELKWinsExcuteCmdToFile(const char *szFilePath, const char *szPOpenFlag,
                                       const char *szOFlag, ...) {
  constexpr const char *kSource = "domain_exec";
  VELK_CHECK_ARG(szPOpenFlag != nullptr, "((void *)0) != szPOpenFlag");
  VELK_CHECK_ARG(szOFlag != nullptr, "NULL != szOFlag");
  std::vector<char *> argv;
  va_list ap;
  va_start(ap, szOFlag);
  int rc = Guard(kSource, [&] {
    for (;;) {
      char *arg = va_arg(ap, char *);
      argv.push_back(arg);
      if (arg == nullptr) break;
    }
    return 0;
  });
  va_end(ap);
  if (rc != 0 || argv.front() == nullptr) return -1;
  return VELKWinsExcuteCmdVToFile(szFilePath, szPOpenFlag, szOFlag, argv.data());
}

extern "C" int VELKWinsCheckPidFile(const char *szPidFile) {
  return Guard("domain_exec", [&] { return velk::frame::CheckPidFile(szPidFile); });
}
