// The command runner and the PID-file test.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "sandbox/sandbox.h"
#include "velkwins.h"
#include "vlibc.h"

namespace {

// Every test here writes to or looks for this one path. The tests that expect it absent do not
// remove it first, so they need to start without a file left by another test.
constexpr char kOut[] = "/usr/velk/etc/private/exec_out";
constexpr char kTool[] = "/usr/local/bin/tool";

TEST(CommandRunner, CopiesOutputAndReturnsExitStatus) {
  struct Case {
    const char *name;
    std::string printed;
    int exit_status;
    // Zero means the program exits normally with exit_status. Any other value is the signal that
    // ends it, and the expected result is then 128 plus that number, so SIGKILL (9) gives 137.
    int die_by;
    const char *oflag;
    std::string before;
    std::string file_after;
    int result;
  };
  const std::string long_line = std::string(5000, 'x') + "\n";
  // The explicit length keeps the NULs: a, NUL, b, 0xff, line feed, NUL make six bytes. Built from
  // the bare literal, the string would stop after "a".
  const std::string binary("a\0b\xff\n\0", 6);
  const Case cases[] = {
      {"nothing printed rewrites the file empty", "", 0, 0, "w", "old\n", "", 0},
      {"lines arrive as printed", "a=1\nb=2\n", 0, 0, "w", "old\n", "a=1\nb=2\n", 0},
      {"a line longer than the buffer is whole", long_line, 0, 0, "w", "", long_line, 0},
      {"binary bytes and NULs are kept", binary, 0, 0, "w", "", binary, 0},
      {"no final line feed", "tail", 0, 0, "w", "", "tail", 0},
      {"exit status 1 is 1, not a failure of ours", "out\n", 1, 0, "w", "", "out\n", 1},
      {"exit status 255", "", 255, 0, "w", "", "", 255},
      {"append mode adds to the file", "two\n", 0, 0, "a", "one\n", "one\ntwo\n", 0},
      {"a program killed by a signal", "partial\n", 0, SIGKILL, "w", "", "partial\n",
       128 + SIGKILL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The earlier content shows what the open mode does: "w" has to drop "old\n" even when nothing
    // is printed, while "a" has to keep "one\n" in front of the new text.
    sandbox::WriteFile(kOut, c.before);
    sandbox::FakeProgram tool(kTool);
    auto &rule = tool.Otherwise().Prints(c.printed).Exits(c.exit_status);
    // This is set on the same rule as the output, so the program prints "partial\n" before it
    // dies, and that text must still reach the file.
    if (c.die_by) rule.DiesBy(c.die_by);
    tool.Install();
    // The code is cleared before the run so that the check after it sees only what this call set,
    // not a leftover from an earlier case.
    VLIBCErrSetEx(0, "", 0);
    EXPECT_EQ(VELKWinsExcuteCmdToFile(kOut, "r", c.oflag, kTool, "arg", (char *)nullptr),
              c.result);
    EXPECT_EQ(sandbox::ReadFile(kOut), c.file_after);
    EXPECT_EQ(VLIBCErrGet(), 0) << "a program's own status sets no error code";
  }
}

TEST(CommandRunner, PassesTheVectorAsGiven) {
  sandbox::FakeProgram tool(kTool);
  tool.Install();
  // These arguments show up any joining or re-parsing: a shell would drop the empty one, split
  // "two words" and run the touch. They are arrays because the vector takes pointers to writable
  // char.
  char a0[] = "/usr/local/bin/tool", a1[] = "", a2[] = "two words", a3[] = "$(touch /tmp/x)",
       a4[] = "-U";
  char *argv[] = {a0, a1, a2, a3, a4, nullptr};
  ASSERT_EQ(VELKWinsExcuteCmdVToFile(kOut, "r", "w", argv), 0);
  auto runs = tool.Runs();
  // This has to be an ASSERT, since runs[0] below would be out of bounds if the program had not
  // run.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].argv,
            (std::vector<std::string>{a0, "", "two words", "$(touch /tmp/x)", "-U"}));
  EXPECT_FALSE(sandbox::Exists("/tmp/x")) << "no shell saw the arguments";
}

TEST(CommandRunner, RefusesNullArgumentsWithTheDocumentedText) {
  char prog[] = "/usr/local/bin/tool";
  char *argv[] = {prog, nullptr};
  struct Case {
    const char *path, *pflag, *oflag;
    char *const *argv;
    // The condition as it stands in the log line, matched letter for letter. One text is spelled
    // with NULL and the others with ((void *)0), so a reworded check in the runner fails here.
    const char *text;
  };
  const Case cases[] = {
      {nullptr, "r", "w", argv, "((void *)0) != szFilePath"},
      {kOut, nullptr, "w", argv, "((void *)0) != szPOpenFlag"},
      {kOut, "r", nullptr, argv, "((void *)0) != szOFlag"},
      {kOut, "r", "w", nullptr, "NULL != argv"},
  };
  sandbox::FakeProgram tool(kTool);
  tool.Install();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    sandbox::ClearSyslog();
    // Each case expects the same code, so without this reset the value left by one case would
    // satisfy the check of the next.
    VLIBCErrSetEx(0, "", 0);
    EXPECT_EQ(VELKWinsExcuteCmdVToFile(c.path, c.pflag, c.oflag, c.argv), -1);
    EXPECT_EQ(VLIBCErrGet(), 0x0D00);
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, std::string("Invaild Argument (") + c.text + ")=[0]"));
    EXPECT_TRUE(sandbox::LoggedAny("domain_exec:"));
  }
  // Checked once after the loop: none of the refused calls may have started the program.
  EXPECT_TRUE(tool.Runs().empty());

  // The variadic form checks its two modes itself, with its own texts.
  sandbox::ClearSyslog();
  EXPECT_EQ(VELKWinsExcuteCmdToFile(kOut, nullptr, "w", kTool, (char *)nullptr), -1);
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "(((void *)0) != szPOpenFlag)=[0]"));
  EXPECT_EQ(VELKWinsExcuteCmdToFile(kOut, "r", nullptr, kTool, (char *)nullptr), -1);
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "(NULL != szOFlag)=[0]"));
}

// An empty argument list is a quiet failure, unlike a null mode: the result is -1, but no error
// code is set, nothing is logged and no file is made.
TEST(CommandRunner, NullProgramInTheVariadicFormDoesNothing) {
  sandbox::ClearSyslog();
  VLIBCErrSetEx(0, "", 0);
  EXPECT_EQ(VELKWinsExcuteCmdToFile(kOut, "r", "w", (char *)nullptr), -1);
  EXPECT_FALSE(sandbox::Exists(kOut));
  EXPECT_EQ(VLIBCErrGet(), 0);
  EXPECT_TRUE(sandbox::Syslog().empty());
}

// The program is started before the output file is opened, so when the open fails there is already
// a child to deal with. The caller gets -1 and 0x0900, yet the run is still recorded.
TEST(CommandRunner, UnwritableOutputStillRunsAndWaitsForTheProgram) {
  sandbox::FakeProgram tool(kTool);
  tool.Otherwise().Prints("lost\n");
  tool.Install();
  EXPECT_EQ(VELKWinsExcuteCmdToFile("/nonexistent/dir/out", "r", "w", kTool, (char *)nullptr),
            -1);
  EXPECT_EQ(VLIBCErrGet(), 0x0900);
  EXPECT_EQ(tool.Runs().size(), 1u);
}

TEST(CommandRunner, MissingProgramFails) {
  EXPECT_EQ(VELKWinsExcuteCmdToFile(kOut, "r", "w", "/usr/local/bin/absent", (char *)nullptr),
            -1);
  EXPECT_FALSE(sandbox::Exists(kOut)) << "the file is opened only after the program started";
}

TEST(CommandRunner, OutputFileIsNotInheritedByThePrograms) {
  sandbox::FakeProgram tool(kTool);
  tool.Install();
  ASSERT_EQ(VELKWinsExcuteCmdToFile(kOut, "r", "w", kTool, (char *)nullptr), 0);
  auto runs = tool.Runs();
  ASSERT_EQ(runs.size(), 1u);
  // Descriptors 0 to 2 are the standard streams. Anything higher was open in the runner and
  // survived the exec, which the output file must not do.
  for (int fd : runs[0].open_fds) EXPECT_LE(fd, 2) << "descriptor " << fd << " leaked";
}

// Returns an id that no longer names a process. The waitpid is needed because an unreaped child
// still holds its id and would look alive. The child leaves through _exit so that it does not run
// the exit handlers it shares with the test program.
pid_t ExitedPid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

TEST(PidFile, LiveProcessKeepsItsFile) {
  constexpr char kPid[] = "/tmp/domain_user.pid";
  pid_t child = fork();
  if (child == 0) {
    // The child sleeps here until the test kills it. The _exit after it keeps the child from ever
    // running on into the test body.
    pause();
    _exit(0);
  }
  sandbox::WriteFile(kPid, std::to_string(child) + "\n");
  EXPECT_EQ(VELKWinsCheckPidFile(kPid), child);
  EXPECT_TRUE(sandbox::Exists(kPid));
  kill(child, SIGKILL);
  // Reaping comes before the second check, because a killed but unreaped child still counts as an
  // existing process.
  waitpid(child, nullptr, 0);

  // Gone now: the stale file is removed.
  EXPECT_EQ(VELKWinsCheckPidFile(kPid), -1);
  EXPECT_FALSE(sandbox::Exists(kPid));
}

// Kept at namespace scope because the lambdas in the table below use it and cannot capture a
// local.
constexpr char kGroupPid[] = "/tmp/domain_group.pid";

TEST(PidFile, UntrustedOrEmptyFilesNameNoProcess) {
  const char *kPid = kGroupPid;
  // The test's own id is certain to be alive, so where a file holding it is refused, the reason
  // must be the file and not the process.
  const std::string live = std::to_string(getpid()) + "\n";
  struct Case {
    const char *name;
    // A plain function pointer, so only lambdas without captures fit; the text with the live id is
    // handed in instead.
    void (*make)(const std::string &live);
    bool stays;
  };
  const Case cases[] = {
      {"no file", [](const std::string &) {}, false},
      {"a link to a live process's file",
       [](const std::string &l) {
         sandbox::WriteFile("/tmp/real.pid", l);
         // Following the link would find a live id and return a positive number, so a result of 0
         // or less shows that the link itself was rejected.
         symlink("/tmp/real.pid", kGroupPid);
       },
       true},
      {"owned by another user",
       [](const std::string &l) {
         sandbox::WriteFile(kGroupPid, l);
         chown(kGroupPid, 4242, 4242);
       },
       true},
      {"no number", [](const std::string &) { sandbox::WriteFile(kGroupPid, "garbage\n"); }, true},
      {"id 1", [](const std::string &) { sandbox::WriteFile(kGroupPid, "1\n"); }, true},
      {"id 0", [](const std::string &) { sandbox::WriteFile(kGroupPid, "0\n"); }, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The file of the case before is still there in most cases. Without this, a write after the
    // link case would go through the link into /tmp/real.pid.
    sandbox::Remove(kPid);
    c.make(live);
    EXPECT_LE(VELKWinsCheckPidFile(kPid), 0);
    EXPECT_EQ(sandbox::Exists(kPid), c.stays) << "only a stale id removes the file";
  }
}

TEST(PidFile, ExitedProcessFromPlatformWriterIsStale) {
  constexpr char kPid[] = "/tmp/domain_list.pid";
  ASSERT_GE(VLIBCProcPidFileCreate(kPid), 0);
  EXPECT_EQ(VELKWinsCheckPidFile(kPid), getpid());
  // The same file first named this live process and was accepted, so only the changed id can
  // account for the removal that follows.
  sandbox::WriteFile(kPid, std::to_string(ExitedPid()) + "\n");
  EXPECT_EQ(VELKWinsCheckPidFile(kPid), -1);
  EXPECT_FALSE(sandbox::Exists(kPid));
}

}  // namespace
