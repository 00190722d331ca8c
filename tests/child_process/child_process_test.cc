// The one child-process type: exit codes (128 + signal from a wait status
// and from a siginfo alike), nothing but 0-2 reaching the child, each
// standard descriptor's choice, the added environment, the signal state,
// programs that can't be started, a child that must be killed, and the
// child reaped on every path.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "child_process.h"

namespace {

using velk::childproc::Child;
using velk::childproc::ChildOptions;
using velk::childproc::ExitCodeOf;
using velk::childproc::Stdio;

// sh -c SCRIPT as the child.
struct Shell {
  // argv_[2] points into script_, and a short string keeps its characters inside the object
  // itself, so a copied or moved Shell could hand the child a pointer into the old one. Build it
  // in place and keep it until Start returns.
  explicit Shell(std::string script) : script_(std::move(script)) {
    argv_ = {const_cast<char *>("sh"), const_cast<char *>("-c"), script_.data(), nullptr};
  }
  int Start(Child *child, const ChildOptions &opt = {}) {
    return child->Start("/bin/sh", argv_.data(), opt);
  }

 private:
  std::string script_;
  std::vector<char *> argv_;
};

// Reads to end of file, which on a pipe comes only once every copy of the write end is closed. An
// error other than EINTR also ends it, with the text so far.
std::string ReadAll(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

// The child writes through the same open file as the caller, so its output moves the shared
// offset; without the seek the read would begin after that output.
std::string ReadFromStart(int fd) {
  lseek(fd, 0, SEEK_SET);
  return ReadAll(fd);
}

// Repeats because a write to a pipe may take only part of the text. ASSERT_GT needs a void
// function and returns from this one alone: the caller goes on after a failure.
void WriteAll(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0);
    done += static_cast<size_t>(n);
  }
}

// In each script $$ is the shell's own process id, so the signal ends the direct child and shows
// up in its wait status. SIGPIPE is 13, which gives 128 + 13 = 141, the same as "exit 141".
TEST(ChildProcess, ExitCodeIsTheStatusOr128PlusTheSignalThatEndedIt) {
  struct Case {
    const char *script;
    int code;
  } cases[] = {
      {"exit 0", 0},
      {"exit 7", 7},
      {"exit 141", 141},
      {"kill -TERM $$", 128 + SIGTERM},
      {"kill -KILL $$", 128 + SIGKILL},
      {"kill -PIPE $$", 128 + SIGPIPE},
  };
  for (const Case &c : cases) {
    Shell sh(c.script);
    Child child;
    ASSERT_EQ(sh.Start(&child), 0) << c.script;
    int status = child.WaitStatus();
    EXPECT_EQ(ExitCodeOf(status), c.code) << c.script;
    // An exit status of 141 and a SIGPIPE give the same code but not the
    // same wait status: callers that must tell them apart still can.
    EXPECT_EQ(WIFSIGNALED(status), std::string(c.script).rfind("kill", 0) == 0) << c.script;
  }
  // -1 is no wait status and comes back as it is, apart from every real exit code.
  EXPECT_EQ(ExitCodeOf(-1), -1);
}

// si_status holds the exit status for CLD_EXITED but the signal number for CLD_KILLED and
// CLD_DUMPED, so si_code decides whether 128 is added: 3 stays 3, SIGKILL (9) becomes 137.
TEST(ChildProcess, AnEventLoopsSiginfoGivesTheSameCodes) {
  struct Case {
    int how;
    int number;
    int code;
  } cases[] = {
      {CLD_EXITED, 0, 0},
      {CLD_EXITED, 3, 3},
      {CLD_KILLED, SIGKILL, 128 + SIGKILL},
      {CLD_DUMPED, SIGABRT, 128 + SIGABRT},
  };
  for (const Case &c : cases) {
    siginfo_t si{};
    si.si_code = c.how;
    si.si_status = c.number;
    EXPECT_EQ(ExitCodeOf(si), c.code) << c.how << " " << c.number;
  }
}

TEST(ChildProcess, NoDescriptorButZeroToTwoReachesTheChild) {
  // Opened without close-on-exec, as a careless caller would.
  int leaked = open("/dev/null", O_RDONLY);
  // A number of 0 to 2 would prove nothing, since the child has those anyway.
  ASSERT_GT(leaked, 2);
  Shell sh("[ -e /proc/self/fd/" + std::to_string(leaked) + " ] && exit 1; exit 0");
  Child child;
  ASSERT_EQ(sh.Start(&child), 0);
  EXPECT_EQ(child.Wait(), 0) << "descriptor " << leaked << " reached the child";
  close(leaked);
}

TEST(ChildProcess, EachStandardDescriptorIsWhatTheCallerChose) {
  int file = memfd_create("child-test", MFD_CLOEXEC);
  ASSERT_GE(file, 0);
  struct Case {
    const char *name;
    const char *script;
    Stdio in, out, err;
    std::string input, out_text, err_text, file_text;
  } cases[] = {
      {"pipe in, pipe out", "cat", Stdio::Pipe(), Stdio::Pipe(), Stdio::Ours(), "old\nnew\n",
       "old\nnew\n", "", ""},
      {"null in", "cat; echo end", Stdio::Null(), Stdio::Pipe(), Stdio::Ours(), "", "end\n", "",
       ""},
      {"null out, pipe err", "echo out; echo err >&2", Stdio::Ours(), Stdio::Null(), Stdio::Pipe(),
       "", "", "err\n", ""},
      {"pipe out, null err", "echo out; echo err >&2", Stdio::Ours(), Stdio::Pipe(), Stdio::Null(),
       "", "out\n", "", ""},
      {"err into the caller's file", "echo out; echo err >&2", Stdio::Ours(), Stdio::Pipe(),
       Stdio::Descriptor(file), "", "out\n", "", "err\n"},
  };
  for (const Case &c : cases) {
    // Truncating leaves the offset alone. It is still 0 when the last case writes its "err\n",
    // because the cases before it left the file empty.
    ASSERT_EQ(ftruncate(file, 0), 0);
    ChildOptions opt;
    opt.in = c.in;
    opt.out = c.out;
    opt.err = c.err;
    Shell sh(c.script);
    Child child;
    ASSERT_EQ(sh.Start(&child, opt), 0) << c.name;
    EXPECT_EQ(child.Fd(0) >= 0, c.in.kind == Stdio::kPipe) << c.name;
    EXPECT_EQ(child.Fd(1) >= 0, c.out.kind == Stdio::kPipe) << c.name;
    EXPECT_EQ(child.Fd(2) >= 0, c.err.kind == Stdio::kPipe) << c.name;
    // cat ends only when its input does, so the pipe is closed before the output is read;
    // otherwise both sides would wait. Writing everything first works because the input is a few
    // bytes and fits in the pipe.
    if (child.Fd(0) >= 0) {
      WriteAll(child.Fd(0), c.input);
      child.CloseFd(0);
    }
    // No case has pipes for both output and errors, so reading one to its end before the other
    // can't block a child that is filling the second.
    std::string out = child.Fd(1) >= 0 ? ReadAll(child.Fd(1)) : "";
    std::string err = child.Fd(2) >= 0 ? ReadAll(child.Fd(2)) : "";
    EXPECT_EQ(child.Wait(), 0) << c.name;
    EXPECT_EQ(out, c.out_text) << c.name;
    EXPECT_EQ(err, c.err_text) << c.name;
    EXPECT_EQ(ReadFromStart(file), c.file_text) << c.name;
  }
  close(file);
}

TEST(ChildProcess, PipesStayApartWhenTheCallerHasNoStandardDescriptors) {
  // A pipe made while 0 and 1 are closed lands on them; the child must
  // still read our pipe and write into the other, not its own ends.
  int saved_in = fcntl(0, F_DUPFD_CLOEXEC, 3);
  // The copies are numbered 3 or higher, out of the way of the two descriptors closed below, and
  // are close-on-exec so that the child doesn't inherit them.
  int saved_out = fcntl(1, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(saved_in, 0);
  ASSERT_GE(saved_out, 0);
  close(0);
  close(1);
  ChildOptions opt;
  opt.in = Stdio::Pipe();
  opt.out = Stdio::Pipe();
  Shell sh("cat");
  Child child;
  // From the closes above to the dup2 calls below nothing asserts in this body: an early return
  // would leave the whole test process without its standard input and output. Results are kept and
  // checked after the restore.
  int rc = sh.Start(&child, opt);
  bool above = child.Fd(0) > 2 && child.Fd(1) > 2;
  std::string out;
  if (rc == 0) {
    WriteAll(child.Fd(0), "through\n");
    child.CloseFd(0);
    out = ReadAll(child.Fd(1));
  }
  int code = child.Wait();
  dup2(saved_in, 0);
  dup2(saved_out, 1);
  close(saved_in);
  close(saved_out);
  ASSERT_EQ(rc, 0);
  EXPECT_TRUE(above);
  EXPECT_EQ(out, "through\n");
  EXPECT_EQ(code, 0);
}

TEST(ChildProcess, AddedEnvironmentLiesOverTheCallersAndLeavesItAlone) {
  setenv("VELK_CHILD_KEPT", "caller", 1);
  setenv("VELK_CHILD_OVER", "caller", 1);
  char kept_over[] = "VELK_CHILD_OVER=first";
  char later[] = "VELK_CHILD_OVER=added";
  char fresh[] = "VELK_CHILD_NEW=a=b";
  // The same name is given twice, and the later item must win. The value of VELK_CHILD_NEW holds a
  // second "=", so only the first may split name from value.
  char *add[] = {kept_over, fresh, later, nullptr};
  ChildOptions opt;
  opt.out = Stdio::Pipe();
  opt.env_add = add;
  // The count from the environment exec gave the shell, not the one it
  // made of it.
  Shell sh("echo \"$VELK_CHILD_KEPT $VELK_CHILD_OVER $VELK_CHILD_NEW\";"
           "tr '\\0' '\\n' </proc/$$/environ | grep -c ^VELK_CHILD_OVER=");
  Child child;
  ASSERT_EQ(sh.Start(&child, opt), 0);
  // The 1 is the number of VELK_CHILD_OVER entries: the caller's and both added ones must come
  // down to a single one, not just be shadowed.
  EXPECT_EQ(ReadAll(child.Fd(1)), "caller added a=b\n1\n");
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_STREQ(getenv("VELK_CHILD_OVER"), "caller");
  EXPECT_EQ(getenv("VELK_CHILD_NEW"), nullptr);
  unsetenv("VELK_CHILD_KEPT");
  unsetenv("VELK_CHILD_OVER");
}

TEST(ChildProcess, WhatCanNotBeStartedIsAnErrnoAndNoChild) {
  char bad_item[] = "NO_EQUALS_SIGN";
  char empty_name[] = "=value";
  struct Case {
    const char *name;
    const char *path;
    char *add;
    int err;
  } cases[] = {
      {"missing program", "/nonexistent/program", nullptr, ENOENT},
      {"not a program", "/dev/null", nullptr, EACCES},
      {"item without =", "/bin/true", bad_item, EINVAL},
      {"item without a name", "/bin/true", empty_name, EINVAL},
  };
  for (const Case &c : cases) {
    char *argv[] = {const_cast<char *>(c.path), nullptr};
    // Without an item this is an empty list, so the first two cases fail on the program alone.
    char *add[] = {c.add, nullptr};
    ChildOptions opt;
    opt.out = Stdio::Pipe();
    opt.env_add = add;
    Child child;
    EXPECT_EQ(child.Start(c.path, argv, opt), c.err) << c.name;
    // The error belongs to the program or the environment, not to making the pipe, and the caller
    // can tell the two apart.
    EXPECT_FALSE(child.pipe_failed()) << c.name;
    EXPECT_EQ(child.pid(), -1) << c.name;
    EXPECT_EQ(child.Fd(1), -1) << c.name;
    EXPECT_EQ(child.Wait(), -1) << c.name;
  }
}

TEST(ChildProcess, SignalsStartAtTheirDefaultsUnlessTheCallerKeepsItsOwn) {
  struct sigaction ignore = {}, old = {};
  // An ignored signal stays ignored across exec, while a handler would be reset by exec itself, so
  // only SIG_IGN can show whether the child's signals were put back.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGTERM, &ignore, &old), 0);
  struct Case {
    bool default_signals;
    int code;
  } cases[] = {{true, 128 + SIGTERM}, {false, 0}};
  for (const Case &c : cases) {
    ChildOptions opt;
    opt.default_signals = c.default_signals;
    Shell sh("kill -TERM $$; exit 0");
    Child child;
    ASSERT_EQ(sh.Start(&child, opt), 0);
    EXPECT_EQ(child.Wait(), c.code) << c.default_signals;
  }
  sigaction(SIGTERM, &old, nullptr);
}

TEST(ChildProcess, AChildThatOutlivesItsTimeIsKilledWithItsGroup) {
  ChildOptions opt;
  opt.own_group = true;
  opt.out = Stdio::Pipe();
  // It blocks until it is killed; the grandchild holds the pipe too, so
  // only the whole group's end closes it.
  Shell sh("sleep 1000 & echo started; wait");
  Child child;
  ASSERT_EQ(sh.Start(&child, opt), 0);
  EXPECT_EQ(getpgid(child.pid()), child.pid());
  char line[8];
  // Waiting for this line makes sure that the shell has already started its sleep, so the group
  // holds two processes when it is killed.
  ASSERT_EQ(read(child.Fd(1), line, sizeof line), 8);  // "started\n"
  int status = 0;
  EXPECT_FALSE(child.WaitFor(1, &status));
  child.KillGroup();
  EXPECT_EQ(child.pid(), -1);
  EXPECT_EQ(ReadAll(child.Fd(1)), "") << "the grandchild outlived its group";

  Shell quick("exit 3");
  Child done;
  ASSERT_EQ(quick.Start(&done, opt), 0);
  // The other answer of WaitFor: true for a child that ended in time, with the raw wait status
  // still to be decoded.
  ASSERT_TRUE(done.WaitFor(60, &status));
  EXPECT_EQ(ExitCodeOf(status), 3);
}

TEST(ChildProcess, AChildLeftAloneIsReapedWhenItsOwnerGoes) {
  pid_t pid = -1;
  {
    ChildOptions opt;
    opt.in = Stdio::Pipe();
    Shell sh("cat >/dev/null");
    Child child;
    ASSERT_EQ(sh.Start(&child, opt), 0);
    pid = child.pid();
    // Neither its input closed nor waited for: the owner does both.
  }
  // ECHILD means there is no such child left to wait for. A child still running would give 0 here,
  // and an unreaped one its pid.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
