// Running programs: the argument vector exactly as given and no shell, a
// clean start (descriptors 0-2 only, default signals, the environment asked
// for), exit and wait statuses, programs that can't be started, time-outs
// that take the whole process group, and streams that never kill the caller
// with SIGPIPE.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sandbox/sandbox.h"
#include "vlibc.h"

namespace {

using Strings = std::vector<std::string>;

// Reads a stream to its end and closes it: the text and the wait status.
std::string Drain(FILE *f, int *status) {
  // Reading to the end comes before the close, so a program with more output than a pipe holds can
  // finish writing. The bytes are appended by count, not as a C string, because the /proc report
  // has a NUL after each argument.
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  *status = VLIBCPclose(f);
  return out;
}

// Each separator ends a piece, so empty pieces in the middle are kept, while a separator at the
// very end adds nothing: "a,,b," split on ',' gives {"a", "", "b"}. That suits /proc cmdline,
// where a NUL ends every argument, the last one included, and an empty argument must not get lost.
Strings SplitOn(const std::string &s, char sep) {
  Strings parts;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

// The argument vector a program was started with, as the shell that ran
// `kReport` saw it in its own /proc entry.
const char kReport[] = "cat /proc/$$/cmdline > /tmp/argv";
// For the "r" streams, where the test reads the child's standard output and needs no file.
const char kReportToStdout[] = "cat /proc/$$/cmdline";
// Exists only if some shell has expanded kSubst, so its absence after all the runs shows that the
// arguments stayed plain text.
const std::string kPwned = "/tmp/pwned";
const char kSubst[] = "$(touch /tmp/pwned)";

// Valid only once the program has been waited for; before that the file may be missing or half
// written.
Strings ReportedArgv() { return SplitOn(sandbox::ReadFile("/tmp/argv"), '\0'); }

// Whether a process has ended (gone, or a zombie waiting for its parent).
// Not through a stream: a process that ends meanwhile fails the read with
// ESRCH, which a stream turns into an exception.
bool Ended(pid_t pid) {
  // The stat line reads like "12 (a) b) Z 1": the name in parentheses may itself hold blanks and
  // ')', so the last ')' is the one to look for, and the state letter stands two characters after
  // it. Text without a ')' or cut short counts as ended.
  const std::string all = sandbox::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = all.rfind(')');
  return paren == std::string::npos || paren + 2 >= all.size() || all[paren + 2] == 'Z' ||
         all[paren + 2] == 'X';
}

// Polls, because a process that is not the caller's child can't be waited for, and because a look
// at /proc leaves a zombie in place for its parent to collect.
bool EndsWithin(pid_t pid, double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (Ended(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One more look after the deadline, so an end during the last sleep still counts; with 0 seconds
  // this is the only look.
  return Ended(pid);
}

// Empty or non-numeric text gives 0, so callers check for a pid above 1 before they use it.
int PidFrom(const std::string &path) { return std::atoi(sandbox::ReadFile(path).c_str()); }

// ---- the argument vector ----------------------------------------------------

TEST(Process, EveryEntryPointPassesTheArgumentsExactlyAndRunsNoShell) {
  // The name in argv[0] differs from the path /bin/sh, to show that the vector is passed on
  // unchanged. After "-c" and the script, sh takes the rest as $0, $1 and so on without
  // interpreting them, so an expanded "*" or a lost "" could only come from the code that starts
  // the program.
  char *vec[] = {const_cast<char *>("custom-argv0"), const_cast<char *>("-c"),
                 const_cast<char *>(kReport), const_cast<char *>(""),
                 const_cast<char *>("two words"), const_cast<char *>(kSubst),
                 const_cast<char *>("*"), const_cast<char *>("a'b\"c\\"),
                 const_cast<char *>("-n"), nullptr};
  char *vec_out[] = {const_cast<char *>("custom-argv0"), const_cast<char *>("-c"),
                     const_cast<char *>(kReportToStdout), const_cast<char *>(""),
                     const_cast<char *>(kSubst), nullptr};
  const Strings whole = {"custom-argv0", "-c", kReport, "", "two words", kSubst, "*",
                         "a'b\"c\\", "-n"};
  const Strings whole_out = {"custom-argv0", "-c", kReportToStdout, "", kSubst};

  // A run leaves its result in the int and either returns the report or leaves it in /tmp/argv.
  struct Case {
    const char *what;
    std::function<std::string(int *)> run;  // the reported argv text, or "" for the file
    Strings expected;
  };
  const Case cases[] = {
      {"Exec with four arguments",
       [](int *rc) {
         *rc = VLIBCExec("/bin/sh", "-c", kReport, "", kSubst);
         return std::string();
       },
       {"/bin/sh", "-c", kReport, "", kSubst}},
      {"Exec stops at the first null argument",
       [](int *rc) {
         *rc = VLIBCExec("/bin/sh", "-c", kReport, nullptr, "never");
         return std::string();
       },
       {"/bin/sh", "-c", kReport}},
      {"Execv",
       [&](int *rc) {
         *rc = VLIBCExecv("/bin/sh", vec, 1);
         return std::string();
       },
       whole},
      {"ExecvEnv",
       [&](int *rc) {
         *rc = VLIBCExecvEnv("/bin/sh", vec, nullptr, 1);
         return std::string();
       },
       whole},
      {"TimedExecWithEnv",
       [](int *rc) {
         *rc = VLIBCTimedExecWithEnv(10, "/bin/sh", "-c", kReport, "", "two words", kSubst,
                                     static_cast<char *>(nullptr));
         return std::string();
       },
       {"/bin/sh", "-c", kReport, "", "two words", kSubst}},
      {"TimedExecvEnv",
       [&](int *rc) {
         *rc = VLIBCTimedExecvEnv(10, "/bin/sh", vec, nullptr);
         return std::string();
       },
       whole},
      {"Popen",
       [](int *rc) {
         // The variable argument list ends at a null of pointer type, hence the cast.
         FILE *f = VLIBCPopen("/bin/sh", "r", "-c", kReportToStdout, "", kSubst,
                              static_cast<char *>(nullptr));
         // A failed start is turned into status -1, so the check in the loop below names the case
         // instead of Drain reading from a null stream.
         if (f == nullptr) {
           *rc = -1;
           return std::string();
         }
         return Drain(f, rc);
       },
       {"/bin/sh", "-c", kReportToStdout, "", kSubst}},
      {"Popenv",
       [&](int *rc) {
         FILE *f = VLIBCPopenv("/bin/sh", "r", vec_out);
         if (f == nullptr) {
           *rc = -1;
           return std::string();
         }
         return Drain(f, rc);
       },
       whole_out},
      {"PopenvEnv for writing",
       [&](int *rc) {
         // With "w" the pipe is the child's standard input, so the report has to go through the
         // file. The close waits for the child, and the file is complete when it returns.
         FILE *f = VLIBCPopenvEnv("/bin/sh", "w", vec, nullptr);
         if (f == nullptr) {
           *rc = -1;
           return std::string();
         }
         *rc = VLIBCPclose(f);
         return std::string();
       },
       whole},
  };
  for (const Case &c : cases) {
    // Without this, a case that starts nothing could pass on the report of the case before it.
    sandbox::Remove("/tmp/argv");
    // A value none of the cases sets on purpose, so a run that never stored its result is noticed.
    int rc = -2;
    std::string out = c.run(&rc);
    EXPECT_EQ(rc, 0) << c.what;
    Strings got = out.empty() ? ReportedArgv() : SplitOn(out, '\0');
    EXPECT_EQ(got, c.expected) << c.what;
  }
  EXPECT_FALSE(sandbox::Exists(kPwned)) << "an argument was run through a shell";
}

// ---- how the child starts ------------------------------------------------------

TEST(Process, ChildrenStartCleanWhateverTheCallerHasOpenIgnoredOrBlocked) {
  sandbox::FakeProgram probe("/usr/local/bin/velk-probe");
  probe.Otherwise().Exits(0);
  probe.Install();
  const char *prog = "/usr/local/bin/velk-probe";
  char *argv[] = {const_cast<char *>(prog), nullptr};

  // own_group marks the runs that must lead a process group of their own: the timed one, since a
  // time-out kills by group.
  struct Case {
    const char *what;
    std::function<int()> run;
    bool own_group;
  };
  // The order matters: the recorded runs are matched to these cases by index.
  const Case cases[] = {
      {"Exec", [&] { return VLIBCExec(prog, nullptr, nullptr, nullptr, nullptr); }, false},
      {"ExecvEnv", [&] { return VLIBCExecvEnv(prog, argv, nullptr, 1); }, false},
      {"TimedExecWithEnv",
       [&] { return VLIBCTimedExecWithEnv(10, prog, static_cast<char *>(nullptr)); }, true},
      {"Popen r", [&] { return VLIBCPclose(VLIBCPopenv(prog, "r", argv)); }, false},
      {"Popen w", [&] { return VLIBCPclose(VLIBCPopenv(prog, "w", argv)); }, false},
  };
  // In a child of the test, so the test's own descriptors and signals stay
  // as they are.
  int rc = sandbox::RunInChild([&] {
    // Opened without O_CLOEXEC, so a plain fork and exec would pass both copies on. With 0 to 2 in
    // use the first lands at 3 or above, and 77 catches code that closes only the lowest few.
    int low = open("/dev/null", O_RDONLY);  // inheritable, low and high
    if (low < 3 || dup2(low, 77) != 77) return 100;
    // An ignored signal stays ignored across exec, while one with a handler goes back to its
    // default by itself. SIGTERM and SIGHUP therefore need an explicit reset in the child, and
    // SIGUSR2 covers the handler case.
    signal(SIGTERM, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    signal(SIGUSR2, [](int) {});
    // The blocked mask is inherited across exec as well; a program started with SIGINT blocked
    // could not be interrupted.
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGINT);
    sigprocmask(SIG_BLOCK, &block, nullptr);
    // The exit code tells which case failed: 1 for the first up to 5 for the last, well clear of
    // 99 and 100.
    for (size_t i = 0; i < std::size(cases); i++)
      if (cases[i].run() != 0) return static_cast<int>(i) + 1;
    // The caller's own disposition is untouched.
    struct sigaction now {};
    sigaction(SIGTERM, nullptr, &now);
    return now.sa_handler == SIG_IGN ? 0 : 99;
  });
  ASSERT_EQ(rc, 0);

  auto all = probe.Runs();
  ASSERT_GE(all.size(), std::size(cases));
  // Takes the last five records, one for each case and in the same order.
  std::vector<sandbox::FakeProgram::Run> runs(all.end() - std::size(cases), all.end());
  for (size_t i = 0; i < runs.size(); i++) {
    const auto &run = runs[i];
    const char *what = cases[i].what;
    for (int fd : run.open_fds) EXPECT_LE(fd, 2) << what;
    // The limit above would also hold for a child with nothing open at all, so standard output is
    // asked for by number.
    EXPECT_NE(std::find(run.open_fds.begin(), run.open_fds.end(), 1), run.open_fds.end())
        << what;
    EXPECT_EQ(run.non_default_signals, std::vector<int>{}) << what;
    EXPECT_FALSE(run.blocked_signals) << what;
    // getpgrp() is called in the test itself, not in the child that ran the cases, so this also
    // relies on that child having stayed in the test's group.
    if (cases[i].own_group)
      EXPECT_EQ(run.pgid, run.pid) << what << ": leads its own group";
    else
      EXPECT_EQ(run.pgid, getpgrp()) << what << ": stays in the caller's group";
  }
}

TEST(Process, EnvAddReachesTheChildOnlyAndReplacesTheCallersValue) {
  // One variable the child should inherit as it is, and one that the added entries below must
  // replace.
  setenv("VELK_KEEP", "kept", 1);
  setenv("VELK_OVER", "old", 1);
  char *argv[] = {const_cast<char *>("env"), nullptr};
  // The last value holds a blank and a second '=': only the first '=' separates the name from the
  // value.
  char *add[] = {const_cast<char *>("VELK_NEW=fresh"), const_cast<char *>("VELK_OVER=new"),
                 const_cast<char *>("PASSWD=se cret=x"), nullptr};

  struct Case {
    const char *what;
    std::function<std::string()> run;
  };
  const Case cases[] = {
      {"PopenvEnv",
       [&] {
         int st;
         return Drain(VLIBCPopenvEnv("/usr/bin/env", "r", argv, add), &st);
       }},
      {"ExecvEnv",
       [&] {
         // These two entry points give no stream to read, so a shell writes its environment to a
         // file.
         char *sh[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                       const_cast<char *>("env > /tmp/env"), nullptr};
         VLIBCExecvEnv("/bin/sh", sh, add, 1);
         return sandbox::ReadFile("/tmp/env");
       }},
      {"TimedExecvEnv",
       [&] {
         char *sh[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                       const_cast<char *>("env > /tmp/env"), nullptr};
         VLIBCTimedExecvEnv(10, "/bin/sh", sh, add);
         return sandbox::ReadFile("/tmp/env");
       }},
  };
  for (const Case &c : cases) {
    sandbox::Remove("/tmp/env");
    Strings env = SplitOn(c.run(), '\n');
    auto count = [&](const std::string &item) {
      return std::count(env.begin(), env.end(), item);
    };
    // Counts entries by name, since an environment may hold the same name twice: "VELK_OVER=old"
    // left beside "VELK_OVER=new" would pass the check for the new value but give 2 here.
    auto count_name = [&](const std::string &name) {
      return std::count_if(env.begin(), env.end(),
                           [&](const std::string &e) { return e.rfind(name + "=", 0) == 0; });
    };
    EXPECT_EQ(count("VELK_KEEP=kept"), 1) << c.what;
    EXPECT_EQ(count("VELK_NEW=fresh"), 1) << c.what;
    EXPECT_EQ(count("VELK_OVER=new"), 1) << c.what;
    EXPECT_EQ(count_name("VELK_OVER"), 1) << c.what;
    EXPECT_EQ(count("PASSWD=se cret=x"), 1) << c.what;
  }
  // The additions must be made for the child alone; a setenv in the caller would show up here.
  EXPECT_EQ(getenv("VELK_NEW"), nullptr);
  EXPECT_EQ(getenv("PASSWD"), nullptr);
  EXPECT_STREQ(getenv("VELK_OVER"), "old");

  char *bad[] = {const_cast<char *>("NO_EQUALS_SIGN"), nullptr};
  // Cleared first, so the code read below can't be left over from an earlier call.
  VLIBCErrSetEx(0, "", 0);
  EXPECT_EQ(VLIBCExecvEnv("/usr/bin/env", argv, bad, 1), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BADARG);
}

// ---- results ----------------------------------------------------------------------

TEST(Process, ExecGivesTheExitStatusAndPcloseTheRawWaitStatus) {
  // The two kinds of result differ for a signal: SIGTERM is 15, so Exec returns 128 + 15 = 143,
  // while the raw status from the close still says "ended by signal 15".
  struct Case {
    const char *script;
    int exit_code;    // what the Exec functions return
    bool signalled;   // how the raw status reads
    int number;       // exit status or signal
  };
  const Case cases[] = {
      {"exit 0", 0, false, 0},
      {"exit 1", 1, false, 1},
      {"exit 255", 255, false, 255},
      {"kill -TERM $$", 128 + SIGTERM, true, SIGTERM},
      {"kill -KILL $$", 128 + SIGKILL, true, SIGKILL},
  };
  for (const Case &c : cases) {
    char *argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                    const_cast<char *>(c.script), nullptr};
    EXPECT_EQ(VLIBCExec("/bin/sh", "-c", c.script, nullptr, nullptr), c.exit_code) << c.script;
    EXPECT_EQ(VLIBCExecv("/bin/sh", argv, 1), c.exit_code) << c.script;
    EXPECT_EQ(VLIBCTimedExecWithEnv(10, "/bin/sh", "-c", c.script,
                                    static_cast<char *>(nullptr)),
              c.exit_code)
        << c.script;
    for (const char *mode : {"r", "w"}) {
      FILE *f = VLIBCPopenv("/bin/sh", mode, argv);
      ASSERT_NE(f, nullptr) << c.script;
      int status = VLIBCPclose(f);
      if (c.signalled) {
        EXPECT_TRUE(WIFSIGNALED(status)) << c.script << " " << mode;
        EXPECT_EQ(WTERMSIG(status), c.number) << c.script << " " << mode;
      } else {
        EXPECT_TRUE(WIFEXITED(status)) << c.script << " " << mode;
        // The exit status sits in the second byte of the wait status: "exit 255" gives 0xFF00, and
        // the shift and mask bring back 255.
        EXPECT_EQ((status >> 8) & 0xFF, c.number) << c.script << " " << mode;
      }
    }
  }
}

TEST(Process, AProgramThatCannotBeStartedIsReportedAsSuch) {
  // A valid script with mode 0644, so the missing execute permission is the only reason it can't
  // start.
  sandbox::WriteFile("/tmp/not-executable", "#!/bin/sh\nexit 0\n", 0644);
  struct Case {
    const char *prog;
    const char *why;
  };
  const Case cases[] = {
      {"/nonexistent/prog", "missing"},
      {"true", "a bare name: no search of PATH"},
      {"/bin/true --help", "a command line is not a path"},
      {"/tmp/not-executable", "not executable"},
      {"/tmp", "a directory"},
  };
  for (const Case &c : cases) {
    char *argv[] = {const_cast<char *>(c.prog), nullptr};
    // Reset before every call, so each entry point has to set the error itself.
    VLIBCErrSetEx(0, "", 0);
    EXPECT_EQ(VLIBCExec(c.prog, nullptr, nullptr, nullptr, nullptr), -1) << c.why;
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_OPEN) << c.why;
    VLIBCErrSetEx(0, "", 0);
    EXPECT_EQ(VLIBCTimedExecvEnv(5, c.prog, argv, nullptr), -1) << c.why;
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_OPEN) << c.why;
    for (const char *mode : {"r", "w"}) {
      VLIBCErrSetEx(0, "", 0);
      EXPECT_EQ(VLIBCPopenv(c.prog, mode, argv), nullptr) << c.why;
      EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_OPEN) << c.why;
    }
  }
  // Nothing was left behind to reap.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Process, WaitingTakesOnlyOurOwnChild) {
  // A child of the caller's own that has already ended must still be there
  // for the caller to collect.
  pid_t mine = fork();
  // _exit skips the exit handlers and stdio buffers copied from the test process, which would
  // otherwise run or be written twice.
  if (mine == 0) _exit(7);
  // Ended counts a zombie as ended but doesn't collect it, so from here on the child lies ready
  // for any wait that asks for "any child".
  ASSERT_TRUE(EndsWithin(mine, 5));
  EXPECT_EQ(VLIBCExec("/bin/sh", "-c", "exit 0", nullptr, nullptr), 0);
  EXPECT_EQ(VLIBCTimedExecWithEnv(5, "/bin/sh", "-c", "exit 0", static_cast<char *>(nullptr)),
            0);
  int st = VLIBCPclose(VLIBCPopen("/bin/sh", "r", "-c", "exit 0", static_cast<char *>(nullptr)));
  EXPECT_EQ(st, 0);
  int status = 0;
  // Had one of the three calls above waited for any child, this one would already be collected and
  // waitpid would return -1.
  ASSERT_EQ(waitpid(mine, &status, 0), mine);
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

// ---- time-outs ---------------------------------------------------------------------

TEST(Process, ATimeOutKillsTheWholeProcessGroupAndLeavesTheTimeOutCode) {
  // The child leads its group; its own child ignores SIGTERM, so only a
  // kill of the whole group with SIGKILL ends both.
  const char script[] =
      "echo $$ > /tmp/child.pid;"
      "(trap '' TERM; exec sleep 60) & echo $! > /tmp/grandchild.pid; sleep 60";
  VLIBCErrSetEx(0, "", 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(VLIBCTimedExecWithEnv(1, "/bin/sh", "-c", script, static_cast<char *>(nullptr)),
            -1);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_TIMEOUT);
  // The lower limit leaves a little room for timer rounding on the 1 second asked for; the upper
  // one is far below the 60 second sleeps, so the call can't have waited for them.
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 5.0);

  // The second pid comes from $!, the background subshell. Its exec keeps that pid and the ignored
  // SIGTERM, so this is the sleep itself.
  pid_t child = PidFrom("/tmp/child.pid"), grandchild = PidFrom("/tmp/grandchild.pid");
  ASSERT_GT(child, 1);
  ASSERT_GT(grandchild, 1);
  // No waiting here, as the call has to collect its own child before it returns. The grandchild is
  // not the caller's to wait for, so it gets some time to disappear.
  EXPECT_TRUE(Ended(child)) << "the child is reaped before the call returns";
  EXPECT_TRUE(EndsWithin(grandchild, 5));
}

TEST(Process, ARunThatEndsInTimeOrHasNoTimeOutGivesItsStatus) {
  struct Case {
    int seconds;
    const char *script;
    int expected;
  };
  // The one-second sleeps show that 0 and -1 are not taken for a time-out that has already passed.
  const Case cases[] = {
      {10, "exit 3", 3},
      {0, "sleep 1; exit 4", 4},   // 0: no time-out at all
      {-1, "sleep 1; exit 5", 5},
  };
  for (const Case &c : cases) {
    VLIBCErrSetEx(0, "", 0);
    EXPECT_EQ(VLIBCTimedExecWithEnv(c.seconds, "/bin/sh", "-c", c.script,
                                    static_cast<char *>(nullptr)),
              c.expected)
        << c.script;
    // A program that ran and failed is a result, not an error: the status comes back and the error
    // code stays 0.
    EXPECT_EQ(VLIBCErrGet(), 0) << c.script;
  }
}

// ---- streams --------------------------------------------------------------------------

TEST(Process, PopenCarriesDataBothWays) {
  int status = -1;
  FILE *r = VLIBCPopen("/bin/sh", "r", "-c", "printf 'one\\ntwo\\n'", static_cast<char *>(nullptr));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(Drain(r, &status), "one\ntwo\n");
  EXPECT_EQ(status, 0);

  FILE *w = VLIBCPopen("/bin/sh", "w", "-c", "cat > /tmp/in", static_cast<char *>(nullptr));
  ASSERT_NE(w, nullptr);
  // The writer has to block until cat reads, so a write that stopped at a full pipe would come up
  // short.
  std::string big(200000, 'x');  // more than a pipe holds
  EXPECT_EQ(std::fwrite(big.data(), 1, big.size(), w), big.size());
  // The close sends what is still buffered and ends cat's input, then waits for it, so the file
  // can be compared right after.
  EXPECT_EQ(VLIBCPclose(w), 0);
  EXPECT_EQ(sandbox::ReadFile("/tmp/in"), big);
}

TEST(Process, WritingToAChildThatLeftDoesNotKillTheCaller) {
  // SIGPIPE keeps its default action here: if it reached us, we would die by it.
  int rc = sandbox::RunInChild([] {
    signal(SIGPIPE, SIG_DFL);
    // The shell closes its input first and only then creates the marker file, so once the marker
    // is there no reader is left on the pipe.
    FILE *f = VLIBCPopen("/bin/sh", "w", "-c", "exec 0<&-; : > /tmp/closed; exit 0",
                         static_cast<char *>(nullptr));
    if (f == nullptr) return 10;
    // Waits up to 500 times 10 ms, about 5 seconds, for the marker.
    for (int i = 0; i < 500 && !sandbox::Exists("/tmp/closed"); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // So short a text normally stays in the stdio buffer, and the broken pipe is then met when the
    // close flushes it.
    std::fputs("nobody reads this\n", f);
    int status = VLIBCPclose(f);
    // Both sets are read after the close: a SIGPIPE that was blocked and forgotten would be
    // pending, and a block never undone would show in the mask. Each failure has its own exit
    // code.
    sigset_t pending, mask;
    sigpending(&pending);
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    if (sigismember(&pending, SIGPIPE)) return 11;  // none left behind
    if (sigismember(&mask, SIGPIPE)) return 12;     // the mask is as it was
    return status == 0 ? 0 : 13;
  });
  EXPECT_EQ(rc, 0);
}

// The write that the password change makes into smbpasswd's input: all of
// it reaches a child that reads; a child that left costs -1, never the
// caller's life; only our own "w" streams are written.
TEST(Process, PwriteWritesAllAndNeverRaisesSigpipe) {
  FILE *w = VLIBCPopen("/bin/sh", "w", "-c", "cat > /tmp/in", static_cast<char *>(nullptr));
  ASSERT_NE(w, nullptr);
  const std::string big(200000, 'x');  // more than a pipe holds
  // Unlike fwrite, which gives a count, this returns 0 when all has been written.
  EXPECT_EQ(VLIBCPwrite(w, big.data(), big.size()), 0);
  EXPECT_EQ(VLIBCPclose(w), 0);
  EXPECT_EQ(sandbox::ReadFile("/tmp/in"), big);

  int rc = sandbox::RunInChild([&] {
    signal(SIGPIPE, SIG_DFL);
    FILE *f = VLIBCPopen("/bin/sh", "w", "-c", "exit 0", static_cast<char *>(nullptr));
    if (f == nullptr) return 10;
    // The size makes this certain without waiting for the child: a short text could fit in the
    // pipe and succeed before the shell exits, but 200000 bytes block until the reading end is
    // gone and the write fails.
    if (VLIBCPwrite(f, big.data(), big.size()) != -1) return 11;
    if (VLIBCErrGet() != VLIBC_ERR_WRITE) return 12;
    VLIBCPclose(f);
    sigset_t pending, mask;
    sigpending(&pending);
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    if (sigismember(&pending, SIGPIPE)) return 13;
    return sigismember(&mask, SIGPIPE) ? 14 : 0;
  });
  EXPECT_EQ(rc, 0) << "128 + 13 means SIGPIPE ended the caller";

  FILE *r = VLIBCPopen("/bin/sh", "r", "-c", "exit 0", static_cast<char *>(nullptr));
  ASSERT_NE(r, nullptr);
  FILE *plain = std::fopen("/dev/null", "w");
  ASSERT_NE(plain, nullptr);
  // A stream opened for reading, one that Popen didn't make, and none at all.
  for (FILE *f : {r, plain, static_cast<FILE *>(nullptr)}) {
    EXPECT_EQ(VLIBCPwrite(f, "x", 1), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BADARG);
  }
  std::fclose(plain);
  VLIBCPclose(r);
}

TEST(Process, ASigpipeTheCallerAlreadyHadStaysPending) {
  int rc = sandbox::RunInChild([] {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    // Blocked before it is raised: the signal then stays pending instead of ending this process.
    sigprocmask(SIG_BLOCK, &pipe_set, nullptr);
    raise(SIGPIPE);
    FILE *f = VLIBCPopen("/bin/sh", "w", "-c", "exit 0", static_cast<char *>(nullptr));
    if (f == nullptr) return 10;
    // Whatever the close does to keep SIGPIPE away, it must not swallow the one that was pending
    // before.
    if (VLIBCPclose(f) != 0) return 11;
    sigset_t pending, mask;
    sigpending(&pending);
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    if (!sigismember(&pending, SIGPIPE)) return 12;  // it was the caller's
    return sigismember(&mask, SIGPIPE) ? 0 : 13;      // and still blocked
  });
  EXPECT_EQ(rc, 0);
}

TEST(Process, PcloseKnowsOnlyItsOwnStreams) {
  FILE *plain = std::fopen("/dev/null", "r");
  ASSERT_NE(plain, nullptr);
  // A refused stream is left open, and the test closes it itself.
  EXPECT_EQ(VLIBCPclose(plain), -1);
  std::fclose(plain);
  EXPECT_EQ(VLIBCPclose(nullptr), -1);

  // The mode must be exactly "r" or "w"; the longer forms that fopen knows are refused too.
  for (const char *mode : {"", "rw", "x", "r+", "a"}) {
    VLIBCErrSetEx(0, "", 0);
    EXPECT_EQ(VLIBCPopen("/bin/true", mode, static_cast<char *>(nullptr)), nullptr) << mode;
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BADARG) << mode;
  }
}

TEST(Process, StreamsOfManyThreadsEachCloseWithTheirOwnChildsStatus) {
  std::vector<std::thread> threads;
  // One counter per thread, each written by its own thread and read after the joins, so no lock is
  // needed. The vector must not change size while they run.
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; t++) {
    // The thread number is captured by value, because the loop changes t while the threads are
    // running.
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 15; i++) {
        // With 8 threads of 15 runs the codes go from 0 to 7 * 15 + 14 = 119, all different and
        // within the 0 to 255 an exit status can hold. A status or output taken from another
        // thread's child therefore can't match by chance.
        std::string code = std::to_string((t * 15 + i) % 200);
        std::string script = "echo " + code + "; exit " + code;
        FILE *f = VLIBCPopen("/bin/sh", "r", "-c", script.c_str(), static_cast<char *>(nullptr));
        if (f == nullptr) {
          wrong[t]++;
          continue;
        }
        int status = -1;
        std::string out = Drain(f, &status);
        // The text and the exit status are both compared with this run's own code, so a mix-up of
        // either the pipes or the pids is caught.
        if (out != code + "\n" || !WIFEXITED(status) || WEXITSTATUS(status) != std::stoi(code))
          wrong[t]++;
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

}  // namespace
