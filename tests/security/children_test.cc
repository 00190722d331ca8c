// What the library's own calls hand the programs they run: descriptors 0-2
// only, default signals, an empty mask and no secret on the command line,
// whatever the caller has open, ignored or blocked; time-outs that take a
// stubborn tool's whole process group; many runs that leave no zombie or
// descriptor behind; big outputs that don't wedge a runner; and tools that
// leave without reading what we write to them.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sandbox/sandbox.h"
#include "velkwins.h"
#include "vlibc.h"

namespace {

using Strings = std::vector<std::string>;

constexpr char kNet[] = "/usr/local/bin/net";
constexpr char kSmbpasswd[] = "/usr/local/bin/smbpasswd";
constexpr char kOut[] = "/usr/velk/etc/private/exec_out";
constexpr char kSecret[] = "Child-Secret-7c1e";
constexpr char kNewSecret[] = "Child-NewSecret-93ab";

// An appliance joined to TEST, with a controller to send password changes to.
void Joined() {
  sandbox::WriteFile("/etc/velkinfo.conf", "domainjoined=\"yes\"\n");
  sandbox::WriteFile("/etc/samba/smb.conf",
                     "[global]\n\tworkgroup = TEST\n\trealm = TEST.EXAMPLE\n\tsecurity = ads\n");
  sandbox::WriteFile("/usr/velk/etc/private/adsinfo", "KDC_server=127.0.0.1\n");
}

// Fields of /proc/<pid>/stat after the command name: state, ppid, pgrp.
struct Stat {
  char state = '?';
  pid_t ppid = 0, pgrp = 0;
};
// Not through a stream: a process that ends meanwhile fails the read with
// ESRCH, which a stream turns into an exception.
bool ReadStat(pid_t pid, Stat *st) {
  const std::string all = sandbox::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = all.rfind(')');
  if (paren == std::string::npos) return false;
  return std::sscanf(all.c_str() + paren + 1, " %c %d %d", &st->state, &st->ppid, &st->pgrp) ==
         3;
}

std::vector<pid_t> AllPids() {
  std::vector<pid_t> out;
  DIR *d = opendir("/proc");
  if (d == nullptr) return out;
  while (dirent *e = readdir(d)) {
    char *end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0') out.push_back(static_cast<pid_t>(pid));
  }
  closedir(d);
  return out;
}

// Our children that have ended and wait to be collected.
int Zombies() {
  int n = 0;
  for (pid_t pid : AllPids()) {
    Stat st;
    if (ReadStat(pid, &st) && st.ppid == getpid() && st.state == 'Z') n++;
  }
  return n;
}

// Live (not zombie) members of a process group.
int LiveMembers(pid_t pgrp) {
  int n = 0;
  for (pid_t pid : AllPids()) {
    Stat st;
    if (ReadStat(pid, &st) && st.pgrp == pgrp && st.state != 'Z' && st.state != 'X') n++;
  }
  return n;
}

int OpenDescriptors() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n - 1;  // the directory's own
}

bool WithinSeconds(double seconds, const std::function<bool()> &done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// ---- what a child gets -------------------------------------------------------

TEST(Children, EveryCallThatRunsAToolStartsItCleanAndKeepsSecretsOffItsCommandLine) {
  Joined();
  sandbox::FakeProgram net(kNet);
  net.On({"getauthuser"}).Prints(std::string("TEST\\alice%") + kSecret + "\n");
  net.Otherwise().Prints("ok\n").Exits(0);
  net.Install();
  sandbox::FakeProgram smbpasswd(kSmbpasswd);
  smbpasswd.Otherwise().ReadsStdin().Exits(0);
  smbpasswd.Install();

  struct Case {
    const char *what;  // which runner the call uses
    const char *tool;
    const char *first_arg;
    std::function<bool()> call;
  };
  const Case cases[] = {
      {"the join account's store (exec with an environment)", kNet, "setauthuser",
       [] {
         VELKWinsSetAuthUser("TEST", "alice", kSecret);
         return true;
       }},
      {"the join account's read-back (a pipe read)", kNet, "getauthuser",
       [] {
         char dom[64], user[64], pass[64];
         return VELKWinsGetAuthUser(dom, sizeof dom, user, sizeof user, pass, sizeof pass) == 0 &&
                std::strcmp(pass, kSecret) == 0;
       }},
      {"the join test (a timed run)", kNet, "ads", [] { return VELKWinsTestJoin(1) == 0; }},
      {"the command runner", kNet, "lookup",
       [] {
         return VELKWinsExcuteCmdToFile(kOut, "r", "w", kNet, "lookup", "ldap", "TEST",
                                        static_cast<char *>(nullptr)) == 0;
       }},
      {"the password change (a pipe written)", kSmbpasswd, "-s",
       [] { return VELKWinsChangeUserPassword("TEST\\alice", kSecret, kNewSecret) == 0; }},
  };

  // In a child of the test, whose descriptors and signals may be spoilt.
  int rc = sandbox::RunInChild([&] {
    int loose = open("/dev/null", O_RDONLY);  // inheritable, low and high
    if (loose < 3 || dup2(loose, 90) != 90) return 100;
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return 101;  // a pipe a child could hold open
    for (int sig : {SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) signal(sig, SIG_IGN);
    signal(SIGUSR2, [](int) {});
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGALRM);
    sigprocmask(SIG_BLOCK, &block, nullptr);
    for (size_t i = 0; i < std::size(cases); i++)
      if (!cases[i].call()) return static_cast<int>(i) + 1;
    // The caller's own dispositions and mask are as it left them.
    struct sigaction now {};
    sigaction(SIGPIPE, nullptr, &now);
    if (now.sa_handler != SIG_IGN) return 98;
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, SIGUSR1) && sigismember(&mask, SIGALRM) ? 0 : 99;
  });
  ASSERT_EQ(rc, 0);

  std::vector<sandbox::FakeProgram::Run> runs = net.Runs();
  for (const auto &r : smbpasswd.Runs()) runs.push_back(r);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto it = std::find_if(runs.begin(), runs.end(), [&](const sandbox::FakeProgram::Run &r) {
      return r.argv.size() > 1 && r.argv[0] == c.tool && r.argv[1] == c.first_arg;
    });
    ASSERT_NE(it, runs.end());
    for (int fd : it->open_fds) EXPECT_LE(fd, 2) << "descriptor " << fd << " inherited";
    EXPECT_EQ(it->non_default_signals, std::vector<int>{});
    EXPECT_FALSE(it->blocked_signals);
    for (const std::string &arg : it->argv) {
      EXPECT_EQ(arg.find(kSecret), std::string::npos) << arg;
      EXPECT_EQ(arg.find(kNewSecret), std::string::npos) << arg;
    }
  }
  // The secrets did reach the tools, by their own channels.
  auto store = std::find_if(runs.begin(), runs.end(), [](const sandbox::FakeProgram::Run &r) {
    return r.argv.size() > 1 && r.argv[1] == "setauthuser";
  });
  ASSERT_NE(store, runs.end());
  EXPECT_EQ(store->env.at("PASSWD"), kSecret);
  auto change = smbpasswd.Runs();
  ASSERT_EQ(change.size(), 1u);
  EXPECT_EQ(change[0].stdin_data,
            std::string(kSecret) + "\n" + kNewSecret + "\n" + kNewSecret + "\n");
}

// ---- time-outs ------------------------------------------------------------------

// Ignores SIGTERM, as does the grandchild it leaves behind; both note
// their pids.
constexpr char kStubborn[] =
    "#!/bin/sh\n"
    "trap '' TERM\n"
    "echo $$ > /tmp/stubborn.pid\n"
    "/bin/sh -c 'echo $$ > /tmp/grandchild.pid; exec /bin/sleep 60' &\n"
    "while :; do /bin/sleep 1; done\n";

TEST(Children, ATimeOutEndsAToolThatIgnoresSigtermAndItsGrandchildWithItsGroup) {
  sandbox::WriteFile("/usr/local/bin/stubborn", kStubborn, 0755);
  struct Case {
    const char *what;
    std::function<int()> run;
  };
  const Case cases[] = {
      {"TimedExecWithEnv",
       [] {
         return VLIBCTimedExecWithEnv(1, "/usr/local/bin/stubborn", static_cast<char *>(nullptr));
       }},
      {"TimedExecvEnv",
       [] {
         char *argv[] = {const_cast<char *>("stubborn"), nullptr};
         char *env[] = {const_cast<char *>("PASSWD=x"), nullptr};
         return VLIBCTimedExecvEnv(1, "/usr/local/bin/stubborn", argv, env);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sandbox::Remove("/tmp/stubborn.pid");
    sandbox::Remove("/tmp/grandchild.pid");
    VLIBCErrSetEx(0, "", 0);
    EXPECT_EQ(c.run(), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_TIMEOUT);
    pid_t child = std::atoi(sandbox::ReadFile("/tmp/stubborn.pid").c_str());
    ASSERT_GT(child, 1);
    ASSERT_TRUE(WithinSeconds(5, [] { return sandbox::Exists("/tmp/grandchild.pid"); }));
    EXPECT_TRUE(WithinSeconds(5, [&] { return LiveMembers(child) == 0; }))
        << "members of the tool's group still run";
    EXPECT_EQ(Zombies(), 0) << "the tool was collected";
  }
}

// ---- many runs ---------------------------------------------------------------------

TEST(Children, AThousandRunsThroughEveryRunnerLeaveNoZombieAndNoDescriptor) {
  char *true_argv[] = {const_cast<char *>("/bin/true"), nullptr};
  const std::vector<std::function<int()>> runners = {
      [&] { return VLIBCExecv("/bin/true", true_argv, 1); },
      [&] { return VLIBCExec("/bin/true", nullptr, nullptr, nullptr, nullptr); },
      [&] { return VLIBCTimedExecvEnv(10, "/bin/true", true_argv, nullptr); },
      [&] { return VLIBCPclose(VLIBCPopenv("/bin/true", "r", true_argv)); },
      [&] { return VLIBCPclose(VLIBCPopenv("/bin/true", "w", true_argv)); },
      [&] { return VELKWinsExcuteCmdVToFile(kOut, "r", "w", true_argv); },
      // a tool that fails to start: nothing left to collect either
      [&] { return VLIBCExecv("/nonexistent", true_argv, 1) == -1 ? 0 : 1; },
  };
  const int before = OpenDescriptors();
  int failed = 0;
  for (int i = 0; i < 1000; i++)
    if (runners[i % runners.size()]() != 0) failed++;
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(Zombies(), 0);
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child is still ours";
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(OpenDescriptors(), before);
}

// ---- big outputs and inputs -----------------------------------------------------------

TEST(Children, TenMebibytesPassEveryStreamWholeWithoutWedgingTheRunner) {
  std::string big(10 << 20, '\0');
  std::mt19937 rng(11);
  for (char &ch : big) ch = static_cast<char>(rng());
  sandbox::WriteFile("/tmp/big", big);
  sandbox::FakeProgram net(kNet);
  // The account line, then far more than a pipe holds.
  net.On({"getauthuser"}).Prints("TEST\\alice%pw\n" + big);
  net.Install();
  Joined();

  struct Case {
    const char *what;
    std::function<bool()> run;
  };
  const Case cases[] = {
      {"the command runner copies it all",
       [] {
         return VELKWinsExcuteCmdToFile(kOut, "r", "w", "/bin/cat", "/tmp/big",
                                        static_cast<char *>(nullptr)) == 0 &&
                sandbox::ReadFile(kOut) == sandbox::ReadFile("/tmp/big");
       }},
      {"a pipe read to its end",
       [] {
         FILE *f = VLIBCPopen("/bin/cat", "r", "/tmp/big", static_cast<char *>(nullptr));
         if (f == nullptr) return false;
         std::string got;
         char buf[65536];
         size_t n;
         while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) got.append(buf, n);
         return VLIBCPclose(f) == 0 && got == sandbox::ReadFile("/tmp/big");
       }},
      {"a pipe written to its end",
       [] {
         FILE *f = VLIBCPopen("/bin/sh", "w", "-c", "cat > /tmp/in", static_cast<char *>(nullptr));
         if (f == nullptr) return false;
         std::string data = sandbox::ReadFile("/tmp/big");
         bool wrote = std::fwrite(data.data(), 1, data.size(), f) == data.size();
         return VLIBCPclose(f) == 0 && wrote && sandbox::ReadFile("/tmp/in") == data;
       }},
      {"a reader that wants one line closes on a tool still writing",
       [] {
         char dom[64], user[64], pass[64];
         return VELKWinsGetAuthUser(dom, sizeof dom, user, sizeof user, pass, sizeof pass) == 0 &&
                std::strcmp(pass, "pw") == 0;
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A wedged runner ends the child by the alarm instead of hanging the case.
    int rc = sandbox::RunInChild([&] {
      alarm(60);
      return c.run() ? 0 : 1;
    });
    EXPECT_EQ(rc, 0) << (rc == 128 + SIGALRM ? "wedged" : "wrong data or status");
  }
}

// ---- tools that don't read ------------------------------------------------------------

TEST(Children, APasswordChangeToAToolThatLeftUnreadDoesNotKillTheCaller) {
  Joined();
  sandbox::FakeProgram smbpasswd(kSmbpasswd);
  smbpasswd.Otherwise().Exits(3);  // leaves without touching its input
  smbpasswd.Install();
  // More than a pipe holds: the write meets the closed end for certain.
  const std::string long_old(1 << 20, 'o');

  struct Case {
    const char *what;
    bool pipe_blocked_and_pending;  // the caller's own SIGPIPE, waiting
  };
  const Case cases[] = {
      {"SIGPIPE at its default", false},
      {"the caller's own SIGPIPE blocked and pending", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    int rc = sandbox::RunInChild([&] {
      signal(SIGPIPE, SIG_DFL);
      sigset_t pipe_set;
      sigemptyset(&pipe_set);
      sigaddset(&pipe_set, SIGPIPE);
      if (c.pipe_blocked_and_pending) {
        sigprocmask(SIG_BLOCK, &pipe_set, nullptr);
        raise(SIGPIPE);
      }
      int result = VELKWinsChangeUserPassword("TEST\\alice", long_old.c_str(), kNewSecret);
      sigset_t pending, mask;
      sigpending(&pending);
      sigprocmask(SIG_BLOCK, nullptr, &mask);
      if (sigismember(&pending, SIGPIPE) != c.pipe_blocked_and_pending) return 10;
      if (sigismember(&mask, SIGPIPE) != c.pipe_blocked_and_pending) return 11;
      return result == 3 ? 0 : 12;
    });
    EXPECT_EQ(rc, 0) << (rc == 128 + SIGPIPE ? "killed by SIGPIPE" : "");
  }
  EXPECT_EQ(smbpasswd.Runs().size(), 2u);
}

}  // namespace
