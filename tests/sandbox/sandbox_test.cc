// The harness's own tests: the throw-away file system view, the captured
// syslog and the fake programs behave as the tests of the library rely on.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sandbox/sandbox.h"

namespace {

using sandbox::FakeProgram;

// When a program couldn't be started, this stays as built: both outputs empty and status -1. On
// Linux that value passes neither WIFEXITED nor WIFSIGNALED, so it can't be taken for a real end.
struct Result {
  std::string out, err;
  int status = -1;  // as waitpid gives it
};

// Builds the null-terminated pointer array execve wants. The pointers borrow the strings' own
// storage, so v must outlive the result and must not change meanwhile; the const_cast only fits
// execve's signature.
std::vector<char *> CStrings(const std::vector<std::string> &v) {
  std::vector<char *> p;
  for (const std::string &s : v) p.push_back(const_cast<char *>(s.c_str()));
  p.push_back(nullptr);
  return p;
}

// Starts path with exactly this argv and environment; its stdin, stdout and
// stderr are pipes. `setup` runs in the child just before the exec.
pid_t Start(const std::string &path, const std::vector<std::string> &argv,
            const std::vector<std::string> &env, int pipes[3],
            const std::function<void()> &setup = nullptr) {
  // Close-on-exec on all six ends leaves the program with only the copies dup2 makes on 0, 1 and
  // 2, since dup2 clears the flag on its copy. Without it the child would keep the write end of
  // its own stdin and never see end of file there.
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return -1;
  // Built before the fork, so the child finds both arrays ready. argv and env are the caller's and
  // outlive the call.
  std::vector<char *> args = CStrings(argv), envp = CStrings(env);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // A blocked-signal mask survives exec, so the child starts with an empty one whatever the test
    // process had. This comes before setup so that a setup may block signals of its own.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (setup) setup();
    execve(path.c_str(), args.data(), envp.data());
    // Reached only when execve failed; 127 is the status a shell gives for a command it can't
    // find. _exit rather than exit keeps the child from flushing stdio buffers and running exit
    // handlers copied from the parent.
    _exit(127);
  }
  // The parent must drop the child's ends: while it held out[1] or err[1] itself, reading the
  // outputs would never come to end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // pipes[0] is the end to write the child's input to, pipes[1] and pipes[2] the ends to read its
  // stdout and stderr from. The caller now owns them; Finish() closes them and skips an entry set
  // to -1.
  pipes[0] = in[1];
  pipes[1] = out[0];
  pipes[2] = err[0];
  return pid;
}

// Feeds `input`, collects both outputs at once (either may be large), waits.
Result Finish(pid_t pid, int pipes[3], const std::string &input) {
  Result r;
  // The child may leave without reading: no SIGPIPE for us.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  // With the signal blocked, a write to a pipe without a reader fails with EPIPE and leaves
  // SIGPIPE pending instead of ending the test process. The old mask is kept for the restore
  // below.
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  size_t fed = 0;
  // Closing at once gives a child that does read an immediate end of file.
  if (input.empty()) {
    close(pipes[0]);
    pipes[0] = -1;
  } else {
    // POLLOUT promises only some room. A blocking write of a large rest could wait on a child that
    // is itself stuck on a full stdout, and neither would move; non-blocking, write takes what
    // fits and returns.
    fcntl(pipes[0], F_SETFL, O_NONBLOCK);
  }
  // Runs until all three ends are closed. A closed one is marked -1, which poll ignores, so the
  // same three slots serve throughout.
  while (pipes[0] >= 0 || pipes[1] >= 0 || pipes[2] >= 0) {
    pollfd p[3] = {{pipes[0], POLLOUT, 0}, {pipes[1], POLLIN, 0}, {pipes[2], POLLIN, 0}};
    if (poll(p, 3, -1) < 0) continue;
    // Any event counts, not just POLLOUT: when the reader is gone poll reports POLLERR, and the
    // write below then fails and ends the feeding.
    if (pipes[0] >= 0 && p[0].revents) {
      ssize_t n = write(pipes[0], input.data() + fed, input.size() - fed);
      if (n > 0) fed += static_cast<size_t>(n);
      // A failed write, such as EPIPE from a child that left, drops the rest of the input without
      // an error. Closing after the last byte is what gives the child its end of file.
      if (n < 0 || fed == input.size()) {
        close(pipes[0]);
        pipes[0] = -1;
      }
    }
    // POLLHUP also leads to a read: data still in the pipe comes first, then 0, which closes this
    // side. End of file needs every holder of the write end gone, including processes the child
    // started.
    for (int i = 1; i <= 2; i++) {
      if (pipes[i] < 0 || !p[i].revents) continue;
      char buf[65536];
      ssize_t n = read(pipes[i], buf, sizeof buf);
      if (n > 0) {
        (i == 1 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      } else {
        close(pipes[i]);
        pipes[i] = -1;
      }
    }
  }
  // Takes a SIGPIPE left pending by a failed write, with a zero timeout so that nothing waits when
  // there is none. It must come before the old mask returns, or the signal would be delivered at
  // that moment.
  timespec zero{0, 0};
  while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // Both outputs have ended by now, so the child can't be stuck on a full pipe while this waits
  // for it.
  waitpid(pid, &r.status, 0);
  return r;
}

Result Exec(const std::string &path, const std::vector<std::string> &argv,
            const std::vector<std::string> &env = {}, const std::string &input = "",
            const std::function<void()> &setup = nullptr) {
  int pipes[3];
  pid_t pid = Start(path, argv, env, pipes, setup);
  if (pid < 0) return {};
  return Finish(pid, pipes, input);
}

// A real exit status is 0 to 255, so -1 stands apart: the program was killed by a signal or never
// started.
int ExitCode(const Result &r) { return WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1; }

std::vector<std::string> Names(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

// Reads a file below the host's root. The path must have no leading slash, because openat ignores
// its directory descriptor for an absolute path and would read the sandbox's view. A file that
// can't be opened reads as empty.
std::string HostFile(const char *relative) {
  std::string out;
  int fd = openat(sandbox::HostRootFd(), relative, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

// ---- the file system view ----------------------------------------------------

TEST(SandboxFiles, WritesInsideNeverReachTheHost) {
  // Stops the test before its first write to a real path unless the private view is in place.
  ASSERT_TRUE(sandbox::Entered());
  const std::string before = HostFile("etc/debian_version");
  ASSERT_FALSE(before.empty());
  // Keeps the result, 0 or -1, rather than demanding the file: a host without /etc/hostname passes
  // too, as long as the answer is the same afterwards.
  const int host_hostname = faccessat(sandbox::HostRootFd(), "etc/hostname", F_OK, 0);

  // Three kinds of change are tried: a new directory and file, a rewrite of an existing file, and
  // a removal.
  sandbox::WriteFile("/etc/velk-probe/new.conf", "created inside\n");
  sandbox::WriteFile("/etc/debian_version", "changed inside\n");
  sandbox::Remove("/etc/hostname");
  EXPECT_EQ(sandbox::ReadFile("/etc/velk-probe/new.conf"), "created inside\n");
  EXPECT_EQ(sandbox::ReadFile("/etc/debian_version"), "changed inside\n");

  struct stat st;
  EXPECT_NE(fstatat(sandbox::HostRootFd(), "etc/velk-probe", &st, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_NE(faccessat(sandbox::HostRootFd(), "etc/velk-probe/new.conf", F_OK, 0), 0);
  EXPECT_EQ(HostFile("etc/debian_version"), before);
  EXPECT_FALSE(sandbox::Exists("/etc/hostname"));
  EXPECT_EQ(faccessat(sandbox::HostRootFd(), "etc/hostname", F_OK, 0), host_hostname)
      << "a removal inside must leave the host's file";
}

TEST(SandboxFiles, TmpStartsEmptyAndDevLogIsOurOwn) {
  // Only the project's own tree may show there, when it was built under /tmp.
  std::vector<std::string> expected;
  char exe[4096] = "";
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  // For an exe of /tmp/build/tests/run, rest is "build/tests/run" and the one expected name is
  // "build". A program outside /tmp expects an empty directory.
  if (n > 0 && std::strncmp(exe, "/tmp/", 5) == 0) {
    std::string rest(exe + 5, static_cast<size_t>(n) - 5);
    expected.push_back(rest.substr(0, rest.find('/')));
  }
  EXPECT_EQ(Names("/tmp"), expected);
  struct stat st;
  ASSERT_EQ(stat("/tmp", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);

  ASSERT_EQ(lstat("/dev/log", &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  struct stat host;
  // Device and inode together identify a file, so both being equal would mean the host's own
  // socket. A host without /dev/log has nothing to compare.
  if (fstatat(sandbox::HostRootFd(), "dev/log", &host, AT_SYMLINK_NOFOLLOW) == 0) {
    EXPECT_FALSE(host.st_dev == st.st_dev && host.st_ino == st.st_ino);
  }
  EXPECT_EQ(sandbox::ReadFile("/dev/null"), "");
}

// ---- syslog -------------------------------------------------------------------

TEST(SandboxSyslog, RecordsPriorityFacilityTagAndTextAsSent) {
  // The LOG_ facility constants come already shifted left by 3, with the priority in the low three
  // bits. LOG_LOCAL3 | LOG_WARNING is 152 + 4 = 156, which splits into facility 156 >> 3 = 19 and
  // priority 156 & 7 = 4. A call that names no facility gets LOG_USER, 1 after the shift.
  struct Case {
    int pri;
    const char *text;
    int priority, facility;
  } cases[] = {
      {LOG_ERR, "join.cc:120 join failed [0x0D00 files.cc:42]", LOG_ERR, LOG_USER >> 3},
      {LOG_DEBUG, "dlopen failed: libx.so: no such file\n", LOG_DEBUG, LOG_USER >> 3},
      {LOG_LOCAL3 | LOG_WARNING, "Realm: CORP.EXAMPLE", LOG_WARNING, LOG_LOCAL3 >> 3},
      {LOG_EMERG, "", LOG_EMERG, LOG_USER >> 3},
  };
  sandbox::ClearSyslog();
  for (const Case &c : cases) syslog(c.pri, "%s", c.text);
  openlog("velk-tagged", LOG_PID, LOG_DAEMON);
  syslog(LOG_NOTICE, "with a pid");
  openlog(nullptr, 0, LOG_USER);  // closelog() alone keeps the options
  closelog();

  std::vector<sandbox::LogLine> got = sandbox::Syslog();
  // The extra one is the line sent after openlog(). The exact count also shows that the empty
  // message was recorded and that nothing older survived the clear.
  ASSERT_EQ(got.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].text);
    EXPECT_EQ(got[i].priority, cases[i].priority);
    EXPECT_EQ(got[i].facility, cases[i].facility);
    EXPECT_EQ(got[i].text, cases[i].text);
    // With no openlog() tag in force, glibc sends the program's short name.
    EXPECT_EQ(got[i].tag, program_invocation_short_name);
    EXPECT_EQ(got[i].pid, 0);
  }
  EXPECT_EQ(got.back().tag, "velk-tagged");
  EXPECT_EQ(got.back().pid, getpid());
  EXPECT_EQ(got.back().facility, LOG_DAEMON >> 3);
  EXPECT_EQ(got.back().text, "with a pid");
}

TEST(SandboxSyslog, LoggedMatchesPriorityAndClearForgets) {
  sandbox::ClearSyslog();
  syslog(LOG_ERR, "kinit failed for %s", "admin@CORP");
  syslog(LOG_DEBUG, "rename of %s ignored", "/tmp/x");

  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "kinit failed for admin@CORP"));
  // The text was logged, but as LOG_ERR: Logged() needs the priority and the text to match on the
  // same line.
  EXPECT_FALSE(sandbox::Logged(LOG_DEBUG, "kinit failed"));
  EXPECT_FALSE(sandbox::Logged(LOG_ERR, "rename of"));
  EXPECT_TRUE(sandbox::Logged(LOG_DEBUG, "rename of /tmp/x"));
  EXPECT_TRUE(sandbox::LoggedAny("ignored"));
  EXPECT_FALSE(sandbox::LoggedAny("never logged"));

  sandbox::ClearSyslog();
  EXPECT_TRUE(sandbox::Syslog().empty());
  EXPECT_FALSE(sandbox::LoggedAny("kinit"));
}

// The parent sits in RunInChild while the child logs, so the capture must take in 5000 lines
// without the parent calling Syslog(). A full socket queue would hold the child up, which the time
// limit below catches.
TEST(SandboxSyslog, BurstsFromOtherProcessesArriveWholeAndInOrder) {
  constexpr int kLines = 5000;
  sandbox::ClearSyslog();
  syslog(LOG_INFO, "parent first");
  auto start = std::chrono::steady_clock::now();
  int status = sandbox::RunInChild([] {
    for (int i = 0; i < kLines; i++) syslog(LOG_ERR, "child line %d", i);
    sandbox::Syslog();  // a forked child looking must not take lines from the parent
    return 0;
  });
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(status, 0);
  EXPECT_LT(seconds, 10.0) << "senders were held up";

  // A program of its own, logging through the same socket.
  ASSERT_EQ(std::system("logger -t velk-logger -p user.err 'from logger'"), 0);

  std::vector<sandbox::LogLine> got = sandbox::Syslog();
  // One line from the parent, 5000 from the child and one from logger make 5002, with child line i
  // at index 1 + i.
  ASSERT_EQ(got.size(), 2u + kLines);
  EXPECT_EQ(got[0].text, "parent first");
  for (int i = 0; i < kLines; i++) {
    ASSERT_EQ(got[1 + i].text, "child line " + std::to_string(i));
    ASSERT_EQ(got[1 + i].priority, LOG_ERR);
  }
  EXPECT_EQ(got.back().tag, "velk-logger");
  EXPECT_EQ(got.back().priority, LOG_ERR);
  EXPECT_EQ(got.back().text, "from logger");
}

// ---- processes -----------------------------------------------------------------

TEST(SandboxProcess, RunInChildGivesTheChildsEndAndNeverASuccessItDidNotSee) {
  // raise(SIGKILL) never returns, so that case ends as 128 + 9 = 137. With SIGCHLD ignored the
  // kernel discards the child's status and waiting fails, so even a child that returned 0 must
  // give -1.
  struct Case {
    const char *what;
    bool reaped_by_kernel;  // SIGCHLD ignored: the wait finds no child
    std::function<int()> fn;
    int expected;
  } cases[] = {
      {"exit 0", false, [] { return 0; }, 0},
      {"exit 7", false, [] { return 7; }, 7},
      {"killed", false, [] { return raise(SIGKILL); }, 128 + SIGKILL},
      {"exit 0 that no wait saw", true, [] { return 0; }, -1},
      {"exit 7 that no wait saw", true, [] { return 7; }, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    if (c.reaped_by_kernel) {
      ASSERT_EQ(sigaction(SIGCHLD, &ignore, &old), 0);
    }
    int got = sandbox::RunInChild(c.fn);
    // Restored before the check and the next case: left ignored, it would make every later wait
    // lose its child's status too.
    if (c.reaped_by_kernel) sigaction(SIGCHLD, &old, nullptr);
    EXPECT_EQ(got, c.expected);
  }
}

// ---- fake programs ---------------------------------------------------------------

TEST(SandboxFake, RecordsArgvAndEnvironmentByteForByte) {
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> env;
  } cases[] = {
      {{"net"}, {}},
      {{"/usr/local/bin/net", "ads", "join", "-U", "admin"}, {"PASSWD=s3=cr et", "LANG=C"}},
      {{"net", "", "x", ""}, {"EMPTY=", "A=1"}},
      {{"net", "two\nlines", "with space", "k=v", "arg 5\nenv 3\n", std::string("\xff\x01\x7f")},
       {"MULTI=line1\nline2", "EQ=a=b=c", "NOEQUALS"}},
  };
  // Without rules, the default answer serves each run: no output and status 0.
  FakeProgram net("/usr/local/bin/net");
  net.Install();
  for (const Case &c : cases) {
    Result r = Exec(net.path(), c.argv, c.env);
    EXPECT_EQ(ExitCode(r), 0);
    EXPECT_EQ(r.out, "");
  }
  std::vector<FakeProgram::Run> runs = net.Runs();
  ASSERT_EQ(runs.size(), std::size(cases));
  for (size_t i = 0; i < runs.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(runs[i].argv, cases[i].argv);
    std::map<std::string, std::string> want;
    for (const std::string &e : cases[i].env) {
      // Only the first '=' separates: "EQ=a=b=c" gives key EQ and value "a=b=c". "NOEQUALS" has
      // none, so the whole entry is the key and the value is empty, just as for "EMPTY=".
      size_t eq = e.find('=');
      want[e.substr(0, eq)] = eq == std::string::npos ? "" : e.substr(eq + 1);
    }
    EXPECT_EQ(runs[i].env, want);
    EXPECT_EQ(runs[i].stdin_data, "");
  }
}

TEST(SandboxFake, RecordsDescriptorsSignalsAndSession) {
  FakeProgram tool("/usr/velk/sbin/velk-probe");
  tool.Install();

  // Whatever the test process inherited is cleared first: the cases are ours.
  auto clean = [] {
    // Runs after the dup2 calls in Start(), so closing from 3 up leaves the three standard
    // streams. Ignored signals survive an exec, hence the reset to default; SIGKILL and SIGSTOP
    // refuse it, which does no harm.
    close_range(3, ~0U, 0);
    for (int sig = 1; sig < NSIG; sig++) signal(sig, SIG_DFL);
  };
  Result plain = Exec(tool.path(), {"velk-probe"}, {}, "", clean);
  // Each oddity outlasts the exec: a dup2 copy isn't close-on-exec, and ignored signals, the mask
  // and the session are inherited. clean() must come first, as it would undo the open descriptor
  // and the ignored signal.
  Result odd = Exec(tool.path(), {"velk-probe"}, {}, "", [&] {
    clean();
    dup2(1, 7);  // a descriptor left open for the child
    signal(SIGUSR1, SIG_IGN);
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGUSR2);
    sigprocmask(SIG_BLOCK, &s, nullptr);
    setsid();
  });
  ASSERT_EQ(ExitCode(plain), 0);
  ASSERT_EQ(ExitCode(odd), 0);

  std::vector<FakeProgram::Run> runs = tool.Runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].open_fds, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(runs[0].non_default_signals, std::vector<int>{});
  EXPECT_FALSE(runs[0].blocked_signals);
  // Start() changes neither group nor session, so the plain run shares the test's own. After
  // setsid() the odd run leads both, and its pid equals both ids.
  EXPECT_EQ(runs[0].pgid, getpgrp());
  EXPECT_EQ(runs[0].sid, getsid(0));
  EXPECT_NE(runs[0].pid, getpid());

  EXPECT_EQ(runs[1].open_fds, (std::vector<int>{0, 1, 2, 7}));
  EXPECT_EQ(runs[1].non_default_signals, std::vector<int>{SIGUSR1});
  EXPECT_TRUE(runs[1].blocked_signals);
  EXPECT_EQ(runs[1].sid, runs[1].pid);
  EXPECT_EQ(runs[1].pgid, runs[1].pid);
}

TEST(SandboxFake, ReadsAndRecordsStdinOnlyWhenTheRuleSaysSo) {
  std::string input;
  // Since 7 is odd, i * 7 passes through all 256 byte values. The total is far more than a Linux
  // pipe holds by default, so feeding takes many rounds.
  for (int i = 0; i < 300000; i++) input += static_cast<char>(i * 7);  // NULs included
  FakeProgram smbpasswd("/usr/bin/smbpasswd");
  smbpasswd.On({"-s"}).ReadsStdin().Prints("done\n");
  smbpasswd.Install();

  Result reads = Exec(smbpasswd.path(), {"smbpasswd", "-s", "admin"}, {}, input);
  // "-a" doesn't match the "-s" rule, so the default answers and leaves the input unread.
  Result ignores = Exec(smbpasswd.path(), {"smbpasswd", "-a"}, {}, "secret\n");
  EXPECT_EQ(reads.out, "done\n");
  EXPECT_EQ(ExitCode(reads), 0);
  EXPECT_EQ(ExitCode(ignores), 0);

  std::vector<FakeProgram::Run> runs = smbpasswd.Runs();
  ASSERT_EQ(runs.size(), 2u);
  // A plain truth check, so a mismatch prints the size instead of 300000 bytes of binary.
  EXPECT_TRUE(runs[0].stdin_data == input) << runs[0].stdin_data.size() << " bytes recorded";
  EXPECT_EQ(runs[1].stdin_data, "");
}

TEST(SandboxFake, AnswersByTheFirstMatchingRuleWithinItsBudget) {
  FakeProgram net("/usr/bin/net");
  net.On({"ads", "info"}).Prints("Realm: CORP.EXAMPLE\n");
  // Shares its patterns with the next rule and must stand before it: the first join takes this
  // one, and once its single use is spent later joins fall through.
  net.On({"ads", "join", "*"}).PrintsToStderr("Failed to join\n").Exits(1).Times(1);
  net.On({"ads", "join", "*"}).Prints("Joined\n");
  net.OnExactly({"status"}).Exits(3);
  // "-b axe" matches: b is in the set, then ? takes a, x is itself and * takes the e. "-d axe"
  // fails on the first pattern.
  net.On({"-[abc]", "?x*"}).Prints("pattern\n");
  // A budget of 0 means the rule never applies, so "never" gets the fallback answer.
  net.On({"never"}).Prints("never\n").Times(0);
  net.Otherwise().Prints("other\n").Exits(42);
  net.Install();

  // The order matters, since the runs share one set of budgets: the same join command appears
  // twice and must first fail, then succeed.
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int code;
  } cases[] = {
      {{"ads", "info", "-S", "dc1"}, "Realm: CORP.EXAMPLE\n", "", 0},  // more args may follow
      {{"ads", "join", "-Uadmin"}, "", "Failed to join\n", 1},
      {{"ads", "join", "-Uadmin"}, "Joined\n", "", 0},  // the budget is used up
      {{"ads", "join"}, "other\n", "", 42},              // too few arguments
      {{"status"}, "", "", 3},
      {{"status", "-v"}, "other\n", "", 42},  // exactly means no more
      {{"-b", "axe"}, "pattern\n", "", 0},
      {{"-d", "axe"}, "other\n", "", 42},
      {{"never"}, "other\n", "", 42},
      {{}, "other\n", "", 42},
  };
  for (const Case &c : cases) {
    std::vector<std::string> argv = {"net"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(testing::PrintToString(argv));
    Result r = Exec(net.path(), argv);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(ExitCode(r), c.code);
  }
  EXPECT_EQ(net.Runs().size(), std::size(cases));

  FakeProgram quiet("/usr/bin/wbinfo");
  quiet.On({"-t"}).Prints("checking the trust secret succeeded\n");
  quiet.Install();
  Result unmatched = Exec(quiet.path(), {"wbinfo", "-u"});
  EXPECT_EQ(unmatched.out, "");
  EXPECT_EQ(unmatched.err, "");
  EXPECT_EQ(ExitCode(unmatched), 0);
}

TEST(SandboxFake, DiesBySignalAfterPrinting) {
  FakeProgram tool("/usr/sbin/velk-crash");
  // The signal wins over the status of 3, and the printed text must still arrive.
  tool.Otherwise().Prints("last words\n").Exits(3).DiesBy(SIGTERM);
  tool.Install();
  Result r = Exec(tool.path(), {"velk-crash"});
  EXPECT_EQ(r.out, "last words\n");
  ASSERT_TRUE(WIFSIGNALED(r.status));
  EXPECT_EQ(WTERMSIG(r.status), SIGTERM);
}

TEST(SandboxFake, LargeBinaryOutputArrivesWhole) {
  // 3 MiB and 1.5 MiB, both beyond a default pipe, so the fake can finish only if the two outputs
  // are drained side by side. The periods 251 and 13 share no factor with power-of-two block
  // sizes, so a lost or repeated block shows up as a mismatch.
  std::string out(3 << 20, '\0'), err(3 << 19, '\0');
  for (size_t i = 0; i < out.size(); i++) out[i] = static_cast<char>(i % 251);
  for (size_t i = 0; i < err.size(); i++) err[i] = static_cast<char>(i % 13);
  FakeProgram tool("/usr/bin/velk-dump");
  tool.Otherwise().Prints(out).PrintsToStderr(err).Exits(0);
  tool.Install();
  Result r = Exec(tool.path(), {"velk-dump"});
  EXPECT_EQ(ExitCode(r), 0);
  EXPECT_TRUE(r.out == out) << r.out.size() << " bytes on stdout";
  EXPECT_TRUE(r.err == err) << r.err.size() << " bytes on stderr";
}

TEST(SandboxFake, ReaderLeavingEarlyDoesNotMakeTheFakeFail) {
  FakeProgram tool("/usr/bin/velk-chatty");
  tool.Otherwise().Prints(std::string(1 << 20, 'x')).Exits(4);
  tool.Install();
  int pipes[3];
  pid_t pid = Start(tool.path(), {"velk-chatty"}, {}, pipes);
  ASSERT_GT(pid, 0);
  // Even if the fake fills the pipe before this close, most of its 1 MiB is still unwritten, so it
  // is sure to meet the missing reader. The -1 keeps Finish() from using the closed descriptor.
  close(pipes[1]);  // nobody reads stdout
  pipes[1] = -1;
  Result r = Finish(pid, pipes, "");
  EXPECT_EQ(ExitCode(r), 4);
}

TEST(SandboxFake, RecordsTheRunBeforeSleeping) {
  FakeProgram hang("/usr/bin/velk-hang");
  hang.On({"forever"}).Sleeps(60);
  hang.Otherwise().Sleeps(0.3).Prints("awake\n");
  hang.Install();

  auto start = std::chrono::steady_clock::now();
  Result slow = Exec(hang.path(), {"velk-hang"});
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(slow.out, "awake\n");
  EXPECT_GE(seconds, 0.3);
  EXPECT_LT(seconds, 5.0);

  int pipes[3];
  pid_t pid = Start(hang.path(), {"velk-hang", "forever"}, {}, pipes);
  ASSERT_GT(pid, 0);
  // Waits up to 500 times 10 ms, about 5 seconds, for the second record to appear while the fake
  // still has most of its 60 seconds to sleep.
  for (int i = 0; i < 500 && hang.Runs().size() < 2; i++) usleep(10000);
  // With WNOHANG, 0 means the child is alive and has not been reaped, so Finish() can still
  // collect its status after the kill.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "still sleeping";
  kill(pid, SIGKILL);
  Result killed = Finish(pid, pipes, "");
  EXPECT_TRUE(WIFSIGNALED(killed.status));
  std::vector<FakeProgram::Run> runs = hang.Runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1].argv, (std::vector<std::string>{"velk-hang", "forever"}));
  EXPECT_EQ(runs[1].pid, pid);
}

TEST(SandboxFake, ScriptGetsTheArgumentsAndRunsAfterPrinting) {
  FakeProgram net("/usr/local/sbin/net");
  net.On({"ads", "keytab"})
      .Prints("first\n")
      .Runs("printf '%s|' \"$@\" > /run/velk-args; echo from-script; exit 9")
      .Exits(2);
  net.Install();
  Result r = Exec(net.path(), {"net", "ads", "keytab", "a b", "c\nd", ""}, {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(r.out, "first\nfrom-script\n");
  EXPECT_EQ(ExitCode(r), 2) << "the script's status is not the fake's";
  // The shell's printf repeats its format for each argument, so every one ends in a bar and the
  // last, empty one adds a bar alone. The program name isn't among them.
  EXPECT_EQ(sandbox::ReadFile("/run/velk-args"), "ads|keytab|a b|c\nd||");
}

TEST(SandboxFake, ConcurrentRunsEachRecordAndShareTheBudget) {
  constexpr int kRuns = 24;
  FakeProgram net("/usr/sbin/net");
  net.On({"ads"}).Prints("A").Times(5);
  net.Otherwise().Prints("B");
  net.Install();

  std::vector<pid_t> pids(kRuns);
  std::vector<std::array<int, 3>> pipes(kRuns);
  // All 24 are started before any is waited for, so their runs can overlap and compete for the
  // five uses of the rule.
  for (int i = 0; i < kRuns; i++)
    pids[i] = Start(net.path(), {"net", "ads", std::to_string(i)}, {}, pipes[i].data());
  std::string answers;
  for (int i = 0; i < kRuns; i++) {
    ASSERT_GT(pids[i], 0);
    Result r = Finish(pids[i], pipes[i].data(), "");
    EXPECT_EQ(ExitCode(r), 0);
    answers += r.out;
  }
  // Which runs get an A is open; only the totals are fixed, 5 and 24 - 5 = 19.
  EXPECT_EQ(std::count(answers.begin(), answers.end(), 'A'), 5);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), 'B'), kRuns - 5);

  std::vector<FakeProgram::Run> runs = net.Runs();
  ASSERT_EQ(runs.size(), static_cast<size_t>(kRuns));
  std::vector<std::string> seen;
  for (const FakeProgram::Run &run : runs) {
    ASSERT_EQ(run.argv.size(), 3u);
    seen.push_back(run.argv[2]);
  }
  // Records come in no fixed order here, so the numbers are sorted first. unique() then returns
  // the end only if no two neighbours are equal.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end()) << "a run recorded twice";
}

TEST(SandboxFake, SeveralFakesKeepTheirOwnRulesAndRecords) {
  FakeProgram net("/opt/velk/bin/net"), kinit("/opt/velk/bin/kinit");
  net.Otherwise().Prints("net\n");
  kinit.Otherwise().Prints("kinit\n").Exits(1);
  net.Install();
  kinit.Install();
  EXPECT_EQ(Exec(net.path(), {"net", "one"}).out, "net\n");
  EXPECT_EQ(ExitCode(Exec(kinit.path(), {"kinit", "two"})), 1);
  EXPECT_EQ(Exec(net.path(), {"net", "three"}).out, "net\n");

  ASSERT_EQ(net.Runs().size(), 2u);
  EXPECT_EQ(net.Runs()[1].argv[1], "three");
  ASSERT_EQ(kinit.Runs().size(), 1u);
  EXPECT_EQ(kinit.Runs()[0].argv[1], "two");

  // New rules apply at once, with fresh budgets; the records stay.
  net.On({"*"}).Prints("changed\n").Times(1);
  // The new rule stands ahead of the fallback: "four" uses up its single turn and "five" gets the
  // old answer. Two earlier runs and these two make four records.
  net.Install();
  EXPECT_EQ(Exec(net.path(), {"net", "four"}).out, "changed\n");
  EXPECT_EQ(Exec(net.path(), {"net", "five"}).out, "net\n");
  EXPECT_EQ(net.Runs().size(), 4u);
}

TEST(SandboxFake, ReplacesAProgramThroughALinkedDirectoryInsideOnly) {
  struct stat before, after;
  ASSERT_EQ(fstatat(sandbox::HostRootFd(), "usr/bin/true", &before, 0), 0);
  FakeProgram fake_true("/bin/true");  // /bin may be a link to /usr/bin
  fake_true.Otherwise().Exits(5);
  fake_true.Install();

  EXPECT_EQ(ExitCode(Exec("/bin/true", {"true"})), 5);
  EXPECT_EQ(ExitCode(Exec("/usr/bin/true", {"true"})), 5);
  EXPECT_EQ(fake_true.Runs().size(), 2u);
  ASSERT_EQ(fstatat(sandbox::HostRootFd(), "usr/bin/true", &after, 0), 0);
  // A replaced file would have another inode, and one overwritten in place would most likely have
  // another size.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_size, before.st_size);
}

}  // namespace
