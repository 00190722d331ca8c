// PID files in /tmp, where anyone can plant a file or a link under the name:
// written whole and never through a link, trusted only as a plain file of
// our own with a real process id in it.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sandbox/sandbox.h"
#include "vlibc.h"

namespace {

const std::string kPid = "/tmp/x.pid";

TEST(PidFile, CreateWritesOurPidAndReadGivesItBack) {
  ASSERT_EQ(VLIBCProcPidFileCreate(kPid.c_str()), 0);
  EXPECT_EQ(sandbox::ReadFile(kPid), std::to_string(getpid()) + "\n");
  struct stat st;
  ASSERT_EQ(lstat(kPid.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(VLIBCReadPidFile(kPid.c_str()), getpid());
  // Again over the old one; no temporary file stays behind.
  ASSERT_EQ(VLIBCProcPidFileCreate(kPid.c_str()), 0);
  EXPECT_EQ(sandbox::DirNames("/tmp", "x.pid"), std::vector<std::string>{"x.pid"});
}

TEST(PidFile, CreateReplacesALinkInsteadOfWritingThroughIt) {
  for (const char *old : {"/tmp/x.pid", "/tmp/dangling.pid", "/tmp/would-be-created"})
    sandbox::Remove(old);
  sandbox::WriteFile("/tmp/victim", "precious\n");
  ASSERT_EQ(symlink("/tmp/victim", kPid.c_str()), 0);
  ASSERT_EQ(symlink("/tmp/would-be-created", "/tmp/dangling.pid"), 0);

  ASSERT_EQ(VLIBCProcPidFileCreate(kPid.c_str()), 0);
  ASSERT_EQ(VLIBCProcPidFileCreate("/tmp/dangling.pid"), 0);

  EXPECT_EQ(sandbox::ReadFile("/tmp/victim"), "precious\n");
  EXPECT_FALSE(sandbox::Exists("/tmp/would-be-created"));
  for (const char *path : {"/tmp/x.pid", "/tmp/dangling.pid"}) {
    struct stat st;
    ASSERT_EQ(lstat(path, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
    EXPECT_EQ(VLIBCReadPidFile(path), getpid()) << path;
  }
}

TEST(PidFile, AReaderNeverSeesAHalfWrittenFile) {
  sandbox::Remove(kPid);
  // One process rewrites the file over and over; once the file has been
  // seen, every later read must find a whole id in it.
  pid_t writer = fork();
  if (writer == 0) {
    for (int i = 0; i < 2000; i++) VLIBCProcPidFileCreate(kPid.c_str());
    _exit(0);
  }
  bool seen = false;
  int torn = 0;
  for (;;) {
    int status;
    bool done = waitpid(writer, &status, WNOHANG) == writer;
    int pid = VLIBCReadPidFile(kPid.c_str());
    if (pid == writer) seen = true;
    else if (seen) torn++;
    if (done) break;
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(torn, 0);
}

TEST(PidFile, ReadTrustsOnlyAPlainFileOfOursWithARealProcessId) {
  struct Case {
    const char *what;
    std::function<bool()> plant;  // false: the case can't be set up here
    int expected;                 // the id, or -1
    int code;                     // the error code when -1
  };
  const Case cases[] = {
      {"an id and a line feed", [] { sandbox::WriteFile(kPid, "4242\n"); return true; }, 4242, 0},
      {"an id without a line feed", [] { sandbox::WriteFile(kPid, "4242"); return true; }, 4242,
       0},
      {"no file", [] { return true; }, -1, VLIBC_ERR_OPEN},
      {"a link to a good PID file",
       [] {
         sandbox::WriteFile("/tmp/real.pid", "4242\n");
         return symlink("/tmp/real.pid", kPid.c_str()) == 0;
       },
       -1, VLIBC_ERR_OPEN},
      {"a directory", [] { return mkdir(kPid.c_str(), 0755) == 0; }, -1, VLIBC_ERR_OPEN},
      {"a FIFO (and the read does not hang)",
       [] { return mkfifo(kPid.c_str(), 0644) == 0; }, -1, VLIBC_ERR_OPEN},
      {"another user's file",
       [] {
         sandbox::WriteFile(kPid, "4242\n");
         return chown(kPid.c_str(), geteuid() + 4321, static_cast<gid_t>(-1)) == 0;
       },
       -1, VLIBC_ERR_OPEN},
      {"an empty file", [] { sandbox::WriteFile(kPid, ""); return true; }, -1, VLIBC_ERR_READ},
      {"garbage", [] { sandbox::WriteFile(kPid, "garbage\n"); return true; }, -1,
       VLIBC_ERR_READ},
      {"digits and garbage", [] { sandbox::WriteFile(kPid, "12ab\n"); return true; }, -1,
       VLIBC_ERR_READ},
      {"two ids", [] { sandbox::WriteFile(kPid, "12\n34\n"); return true; }, -1,
       VLIBC_ERR_READ},
      {"init's id", [] { sandbox::WriteFile(kPid, "1\n"); return true; }, -1, VLIBC_ERR_READ},
      {"zero", [] { sandbox::WriteFile(kPid, "0\n"); return true; }, -1, VLIBC_ERR_READ},
      {"a negative id", [] { sandbox::WriteFile(kPid, "-5\n"); return true; }, -1,
       VLIBC_ERR_READ},
      {"an id too large", [] { sandbox::WriteFile(kPid, "99999999999\n"); return true; }, -1,
       VLIBC_ERR_READ},
  };
  for (const Case &c : cases) {
    sandbox::Remove(kPid);
    rmdir(kPid.c_str());
    if (!c.plant()) {
      // Only root may give a file away; anything else failing is ours.
      if (geteuid() != 0) continue;
      ADD_FAILURE() << "can't set up: " << c.what;
      continue;
    }
    VLIBCErrSetEx(0, "", 0);
    EXPECT_EQ(VLIBCReadPidFile(kPid.c_str()), c.expected) << c.what;
    if (c.expected == -1) {
      EXPECT_EQ(VLIBCErrGet(), c.code) << c.what;
    }
  }
}

}  // namespace
