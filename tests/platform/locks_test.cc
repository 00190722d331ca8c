// Named locks: re-entrant inside a process, exclusive between processes,
// given up after the seconds asked for, and not lost to the classic traps
// (another descriptor of the lock file closed, a forked child unlocking).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sandbox/sandbox.h"
#include "vlibc.h"

namespace {

constexpr unsigned kSmbRead = 0x45, kSmbWrite = 0x46, kSmbBase = 0x40;
constexpr unsigned kWinsWrite = 0x8C6, kWinsBase = 0x8C0;

struct Attempt {
  bool got;
  double seconds;  // how long the take took
};

// Another process tries to take the lock (and lets it go by exiting).
Attempt TryFromOtherProcess(unsigned word, int seconds) {
  auto start = std::chrono::steady_clock::now();
  int rc = sandbox::RunInChild([&] {
    if (VLIBCFileLock(word, seconds) != 0) return VLIBCErrGet() == VLIBC_ERR_LOCK ? 1 : 2;
    return 0;
  });
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(rc == 0 || rc == 1) << "child result " << rc;
  return {rc == 0, took.count()};
}

// A process that takes the lock, says so through a pipe, and waits to be killed.
pid_t StartHolder(unsigned word) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    char c = VLIBCFileLock(word, 5) == 0 ? 'y' : 'n';
    (void)!write(p[1], &c, 1);
    for (;;) pause();
  }
  close(p[1]);
  char c = 0;
  EXPECT_EQ(read(p[0], &c, 1), 1);
  close(p[0]);
  EXPECT_EQ(c, 'y');
  return pid;
}

TEST(Locks, OnlyTheOutermostReleaseFreesTheLockForOtherProcesses) {
  ASSERT_EQ(VLIBCFileLock(kSmbWrite, 10), 0);
  ASSERT_EQ(VLIBCFileLock(kSmbWrite, 10), 0);  // again, same process: no wait
  ASSERT_EQ(VLIBCFileUnlock(kSmbBase), 0);

  // Still held at depth 1: another process gives up after its second.
  Attempt blocked = TryFromOtherProcess(kSmbWrite, 1);
  EXPECT_FALSE(blocked.got);
  EXPECT_GE(blocked.seconds, 0.9);
  EXPECT_LT(blocked.seconds, 3.0);
  EXPECT_FALSE(TryFromOtherProcess(kSmbRead, 1).got);

  ASSERT_EQ(VLIBCFileUnlock(kSmbBase), 0);
  Attempt free = TryFromOtherProcess(kSmbWrite, 1);
  EXPECT_TRUE(free.got);
  EXPECT_LT(free.seconds, 0.9);

  VLIBCErrSetEx(0, "", 0);
  EXPECT_EQ(VLIBCFileUnlock(kSmbBase), -1);  // one release too many
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_UNLOCK);
}

TEST(Locks, ReadersShareAndWritersExclude) {
  ASSERT_EQ(VLIBCFileLock(kSmbRead, 10), 0);
  EXPECT_TRUE(TryFromOtherProcess(kSmbRead, 1).got);
  EXPECT_FALSE(TryFromOtherProcess(kSmbWrite, 1).got);

  // A reader asking to write is upgraded; then nobody else gets in.
  ASSERT_EQ(VLIBCFileLock(kSmbWrite, 10), 0);
  EXPECT_FALSE(TryFromOtherProcess(kSmbRead, 1).got);

  // Another base word is another lock.
  EXPECT_TRUE(TryFromOtherProcess(kWinsWrite, 1).got);

  EXPECT_EQ(VLIBCFileUnlock(kSmbBase), 0);
  EXPECT_EQ(VLIBCFileUnlock(kSmbBase), 0);
  EXPECT_TRUE(TryFromOtherProcess(kSmbWrite, 1).got);
}

TEST(Locks, ARefusedUpgradeKeepsTheSharedLock) {
  pid_t reader = StartHolder(kSmbRead);
  ASSERT_EQ(VLIBCFileLock(kSmbRead, 10), 0);
  EXPECT_EQ(VLIBCFileLock(kSmbWrite, 1), -1);  // the other reader stays
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_LOCK);
  kill(reader, SIGKILL);
  waitpid(reader, nullptr, 0);
  // We still read: no writer gets in, and one release (not two) is ours.
  EXPECT_FALSE(TryFromOtherProcess(kSmbWrite, 1).got);
  EXPECT_EQ(VLIBCFileUnlock(kSmbBase), 0);
  EXPECT_EQ(VLIBCFileUnlock(kSmbBase), -1);
  EXPECT_TRUE(TryFromOtherProcess(kSmbWrite, 1).got);
}

TEST(Locks, ZeroSecondsIsOneTryAndTheWaitEndsWhenTheHolderReleases) {
  pid_t holder = StartHolder(kWinsWrite);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(VLIBCFileLock(kWinsWrite, 0), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_LOCK);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
            0.5);

  // A holder killed outright frees the lock; a waiter gets it at once.
  std::thread killer([holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(holder, SIGKILL);
  });
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(VLIBCFileLock(kWinsWrite, 10), 0);
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  killer.join();
  waitpid(holder, nullptr, 0);
  EXPECT_GE(waited, 0.2);
  EXPECT_LT(waited, 3.0);
  EXPECT_EQ(VLIBCFileUnlock(kWinsBase), 0);
}

TEST(Locks, ClosingAnotherDescriptorOfTheLockFileKeepsTheLock) {
  ASSERT_EQ(VLIBCFileLock(kSmbWrite, 10), 0);
  // The trap of process-wide fcntl locks: some other code opens and closes
  // the same file. Do that to every lock file there is.
  DIR *dir = opendir("/run/lock/velk");
  ASSERT_NE(dir, nullptr);
  int files = 0;
  while (dirent *e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = openat(dirfd(dir), e->d_name, O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << e->d_name;
    close(fd);
    files++;
  }
  closedir(dir);
  EXPECT_GE(files, 1);
  EXPECT_FALSE(TryFromOtherProcess(kSmbWrite, 1).got);
  EXPECT_EQ(VLIBCFileUnlock(kSmbBase), 0);
}

TEST(Locks, AForkedChildCannotReleaseItsParentsLock) {
  ASSERT_EQ(VLIBCFileLock(kSmbWrite, 10), 0);
  // The child inherits the descriptor, not the holding: its release fails
  // and, on its way out, it must not take the parent's lock with it.
  EXPECT_EQ(sandbox::RunInChild([] {
              if (VLIBCFileUnlock(kSmbBase) != -1) return 1;
              return VLIBCErrGet() == VLIBC_ERR_UNLOCK ? 0 : 2;
            }),
            0);
  EXPECT_FALSE(TryFromOtherProcess(kSmbWrite, 1).got);
  EXPECT_EQ(VLIBCFileUnlock(kSmbBase), 0);
}

TEST(Locks, OtherThreadsOfTheHolderGetInWithoutWaiting) {
  ASSERT_EQ(VLIBCFileLock(kSmbWrite, 10), 0);
  int rc = -2;
  auto start = std::chrono::steady_clock::now();
  std::thread([&] {
    rc = VLIBCFileLock(kSmbWrite, 5);
    if (rc == 0) rc = VLIBCFileUnlock(kSmbBase);
  }).join();
  EXPECT_EQ(rc, 0);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
            0.5);
  EXPECT_FALSE(TryFromOtherProcess(kSmbWrite, 1).got);
  EXPECT_EQ(VLIBCFileUnlock(kSmbBase), 0);
}

TEST(Locks, RefusesAWordThatIsNeitherSharedNorExclusive) {
  for (unsigned word : {0x40u, 0x44u, 0x47u, 0x4Fu}) {
    VLIBCErrSetEx(0, "", 0);
    EXPECT_EQ(VLIBCFileLock(word, 1), -1) << std::hex << word;
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BADARG) << std::hex << word;
  }
  EXPECT_EQ(VLIBCFileUnlock(kSmbBase), -1);  // nothing was taken
}

}  // namespace
