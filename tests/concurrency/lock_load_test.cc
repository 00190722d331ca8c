// The smb.conf write lock under load: many processes updating one key lose
// no update; a lock taken twice survives an unrelated close and one
// release; a holder killed outright leaves the lock free at once.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "procs.h"
#include "sandbox/sandbox.h"
#include "velksvc.h"
#include "velkwins.h"
#include "vlibc.h"

namespace {

constexpr char kSmbConf[] = "/etc/samba/smb.conf";
constexpr char kCounter[] = "velk counter";
constexpr unsigned kSmbWrite = 0x46, kSmbRead = 0x45, kSmbBase = 0x40;
constexpr unsigned kWinsWrite = 0x8C6;
constexpr char kShares[] = "\n[data]\n\tpath = /srv/data\n\tcomment = Shared data\n";

void SmbConfWithCounter(int value) {
  sandbox::WriteFile(kSmbConf, "[global]\n\tworkgroup = CORP\n\t" + std::string(kCounter) +
                                   " = " + std::to_string(value) + "\n" + kShares);
}

// The counter as the platform's reader gives it; -1 when unreadable.
long Counter() {
  char buf[32] = {};
  if (VLIBCFileGetSectionValue(kSmbConf, "global", kCounter, buf, sizeof buf) <= 0) return -1;
  char *end = nullptr;
  long v = std::strtol(buf, &end, 10);
  return *end == '\0' ? v : -1;
}

// One increment the way a caller of the library does it: the write lock
// around read and write, the key set by the library's setter (which takes
// the same lock again inside). 0, or the step that failed.
int Increment(std::atomic<int> *holding = nullptr) {
  if (VLIBCFileLock(kSmbWrite, 60) != 0) return 2;
  if (holding) holding->store(1);
  long v = Counter();
  int rc = 0;
  if (v < 0) rc = 3;
  else if (VELKWinsSetGlobalSectionKey(kCounter, std::to_string(v + 1).c_str()) != 0) rc = 4;
  if (holding) holding->store(0);
  if (VLIBCFileUnlock(kSmbBase) != 0 && rc == 0) rc = 5;
  return rc;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(LockLoad, SixtyFourProcessesIncrementingOneKeyUnderTheWriteLockLoseNoUpdate) {
  constexpr int kProcesses = 64, kEach = 100;
  SmbConfWithCounter(0);
  conc::Gate gate;
  std::vector<pid_t> pids;
  for (int i = 0; i < kProcesses; i++) {
    pids.push_back(conc::Spawn([&] {
      gate.Wait();
      for (int n = 0; n < kEach; n++)
        if (int rc = Increment(); rc != 0) return rc;
      // Every take was given back.
      return VLIBCFileUnlock(kSmbBase) == -1 ? 0 : 6;
    }));
    ASSERT_GT(pids.back(), 0);
  }
  auto start = std::chrono::steady_clock::now();
  gate.Open();
  int failed = 0;
  for (pid_t pid : pids) {
    int code = conc::Reap(pid);
    if (code != 0) failed++;
    EXPECT_EQ(code, 0) << "process " << pid;
  }
  double took = SecondsSince(start);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(Counter(), kProcesses * kEach);
  // The rest of the file came through all those rewrites unchanged.
  std::string conf = sandbox::ReadFile(kSmbConf);
  EXPECT_EQ(conf, "[global]\n\tworkgroup = CORP\n\t" + std::string(kCounter) + " = " +
                      std::to_string(kProcesses * kEach) + "\n" + kShares);
  conc::Figures("%d processes x %d increments under the smb.conf write lock: counter %ld, "
                "%.2f s",
                kProcesses, kEach, Counter(), took);
}

// Messages between the test and a holder process, a byte each way.
class Holder {
 public:
  // The holder runs `setup`, reports its result, then waits for "release
  // once more" (and reports that result), then for the end.
  explicit Holder(std::function<char()> setup, unsigned base) {
    if (pipe2(to_, O_CLOEXEC) != 0 || pipe2(from_, O_CLOEXEC) != 0) std::abort();
    pid_ = conc::Spawn([&, base] {
      close(to_[1]);
      close(from_[0]);
      char c = setup();
      Send(from_[1], c);
      if (Receive(to_[0]) != 'r') return 1;
      Send(from_[1], VLIBCFileUnlock(base) == 0 ? 'y' : 'n');
      Receive(to_[0]);  // the end: the pipe closes
      return 0;
    });
    close(to_[0]);
    close(from_[1]);
  }
  ~Holder() {
    close(to_[1]);
    close(from_[0]);
    conc::Reap(pid_);
  }
  char Reply() { return Receive(from_[0]); }
  char ReleaseOnceMore() {
    Send(to_[1], 'r');
    return Receive(from_[0]);
  }
  pid_t pid() const { return pid_; }

 private:
  static void Send(int fd, char c) { (void)!write(fd, &c, 1); }
  static char Receive(int fd) {
    char c = 0;
    while (read(fd, &c, 1) < 0 && errno == EINTR) {
    }
    return c;
  }
  int to_[2], from_[2];
  pid_t pid_;
};

std::string LockFile(unsigned base) {
  char path[64];
  std::snprintf(path, sizeof path, "/run/lock/velk/lock.0x%04x", base);
  return path;
}

// Some other code of the holder opens and closes the lock file: the
// classic trap that drops a process's fcntl locks.
bool OpenAndCloseLockFile(unsigned base) {
  for (int flags : {O_RDONLY, O_RDWR}) {
    int fd = open(LockFile(base).c_str(), flags | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
  }
  return true;
}

TEST(LockLoad, ALockHeldTwiceSurvivesAnUnrelatedCloseAndOneRelease) {
  SmbConfWithCounter(0);
  struct Case {
    const char *what;
    unsigned first;
    std::function<bool()> second;  // the holder's second take
    unsigned base;
  } cases[] = {
      {"smb.conf write lock taken twice", kSmbWrite,
       [] { return VLIBCFileLock(kSmbWrite, 5) == 0; }, kSmbBase},
      {"smb.conf read inside the write", kSmbWrite,
       [] { return VLIBCFileLock(kSmbRead, 5) == 0; }, kSmbBase},
      // The setter takes and releases the lock inside: a depth of 2 while
      // it runs, then 1; a second take of our own keeps depth 2 for the test.
      {"the [global] setter inside the write lock", kSmbWrite,
       [] {
         return VELKWinsSetGlobalSectionKey(kCounter, "1") == 0 &&
                VLIBCFileLock(kSmbWrite, 5) == 0;
       },
       kSmbBase},
      {"WINS lock taken twice", kWinsWrite, [] { return VLIBCFileLock(kWinsWrite, 5) == 0; },
       0x8C0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const unsigned exclusive = c.base | 6, shared = c.base | 5;
    Holder holder(
        [&] {
          if (VLIBCFileLock(c.first, 5) != 0 || !c.second()) return 'n';
          if (!OpenAndCloseLockFile(c.base)) return 'o';
          return VLIBCFileUnlock(c.base) == 0 ? 'y' : 'u';
        },
        c.base);
    ASSERT_EQ(holder.Reply(), 'y');
    // Depth 1 is still a lock: no writer, no reader of another process.
    EXPECT_EQ(VLIBCFileLock(exclusive, 0), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_LOCK);
    EXPECT_EQ(VLIBCFileLock(shared, 0), -1);

    ASSERT_EQ(holder.ReleaseOnceMore(), 'y');
    EXPECT_EQ(VLIBCFileLock(exclusive, 0), 0);
    EXPECT_EQ(VLIBCFileUnlock(c.base), 0);
  }
  conc::Figures("%zu ways of holding a lock twice: after an unrelated open and close of the "
                "lock file and one release, still refused to another process; free after the "
                "outer release",
                std::size(cases));
}

TEST(LockLoad, AHolderKilledWithSigkillLeavesTheLockFreeAtOnce) {
  SmbConfWithCounter(0);
  // A holder at depth 2, idle.
  {
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    pid_t pid = conc::Spawn([&] {
      char c = VLIBCFileLock(kSmbWrite, 5) == 0 && VLIBCFileLock(kSmbWrite, 5) == 0 ? 'y' : 'n';
      (void)!write(ready[1], &c, 1);
      for (;;) pause();
      return 0;
    });
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    ASSERT_EQ(c, 'y');
    EXPECT_EQ(VLIBCFileLock(kSmbWrite, 0), -1);
    kill(pid, SIGKILL);
    EXPECT_EQ(conc::Reap(pid), 128 + SIGKILL);
    EXPECT_EQ(VLIBCFileLock(kSmbWrite, 0), 0);  // one try, no wait
    EXPECT_EQ(VLIBCFileUnlock(kSmbBase), 0);
  }

  // Holders busy with read-modify-write increments, killed at random
  // moments: the lock is free at the first try, smb.conf whole.
  constexpr int kRounds = 20;
  auto *holding = static_cast<std::atomic<int> *>(
      mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
           MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(holding, MAP_FAILED);
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay_us(0, 30000);
  int killed_holding = 0;
  long last = 0;
  for (int round = 0; round < kRounds; round++) {
    SCOPED_TRACE(round);
    holding->store(0);
    pid_t pid = conc::Spawn([&] {
      for (;;)
        if (Increment(holding) != 0) return 1;
    });
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    kill(pid, SIGKILL);
    EXPECT_EQ(conc::Reap(pid), 128 + SIGKILL);
    killed_holding += holding->load();
    EXPECT_EQ(VLIBCFileLock(kSmbWrite, 0), 0);
    EXPECT_EQ(VLIBCFileUnlock(kSmbBase), 0);
    long now = Counter();
    EXPECT_GE(now, last);
    last = now;
    EXPECT_NE(sandbox::ReadFile(kSmbConf).find(kShares), std::string::npos);
  }
  munmap(holding, sizeof(std::atomic<int>));
  conc::Figures("%d holders killed at random moments (seed %u), %d of them holding the lock; "
                "%ld increments done; the lock was free at the first try each time",
                kRounds, seed, killed_holding, last);
}

}  // namespace
