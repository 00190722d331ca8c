// Named locks between processes: one lock file per base word under
// /run/lock/velk, an open file description lock on it, and a process-wide
// table of what we hold.
//
// Classic fcntl locks belong to the process and vanish when *any* descriptor
// of the file is closed, so a library that opens the file for some other
// reason silently drops its caller's lock. Open file description locks
// belong to our one descriptor instead: other descriptors come and go, and a
// holder that dies frees the lock with its descriptor. (flock would do as
// well, but a refused flock upgrade has already given up the shared lock;
// an OFD upgrade that is refused keeps it.) Neither kind stops the same
// process from taking a lock twice through two descriptors, hence the table
// with depth counts.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <new>

#include <sys/file.h>
#include "internal.h"

namespace vlibc {
namespace {

constexpr char kSource[] = "lock";
constexpr char kLockDir[] = "/run/lock/velk";

struct Held {
  int fd = -1;
  int depth = 0;
  bool exclusive = false;
  bool busy = false;  // a thread is waiting for the OS lock, mutex released
};

std::mutex g_mu;
std::map<unsigned, Held> *g_table;  // never destroyed: see Table()

void ForgetInChild() {
  // The child has copies of our descriptors, not our locks' ownership:
  // closing a copy leaves the parent's lock alone (unlocking would not).
  // g_mu was taken by the prepare handler in the thread that forked.
  if (g_table != nullptr) {
    for (auto &entry : *g_table)
      if (entry.second.fd >= 0) close(entry.second.fd);
    g_table->clear();
  }
  g_mu.unlock();
}

std::map<unsigned, Held> &Table() {
  static bool registered = [] {
    g_table = new std::map<unsigned, Held>;
    pthread_atfork([] { g_mu.lock(); }, [] { g_mu.unlock(); }, ForgetInChild);
    return true;
  }();
  (void)registered;
  return *g_table;
}

void Nap() {
  timespec ts{0, 10 * 1000 * 1000};
  nanosleep(&ts, nullptr);
}

int OpenLockFile(unsigned base) {
  mkdir("/run/lock", 0755);
  mkdir(kLockDir, 0755);
  char path[64];
  std::snprintf(path, sizeof path, "%s/lock.0x%04x", kLockDir, base);
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  // Someone else's lock file we may only read: shared locks still work.
  if (fd < 0 && errno == EACCES) fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  return fd;
}

// 0, or an errno value (EAGAIN when someone else holds it).
int TryLock(int fd, bool exclusive) {
  struct flock fl {};
  fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
  fl.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
  return (errno == EACCES) ? EAGAIN : errno;
}

int Lock(unsigned word, int seconds) {
  unsigned kind = word & 0xF;
  if (kind != 5 && kind != 6) {
    VLIBC_SET_ERR(VLIBC_ERR_BADARG);
    return -1;
  }
  const unsigned base = word & ~0xFu;
  const bool exclusive = kind == 6;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(seconds > 0 ? seconds : 0);

  std::unique_lock<std::mutex> lk(g_mu);
  auto &table = Table();
  for (;;) {
    Held &h = table[base];
    if (h.depth > 0 && (!exclusive || h.exclusive)) {
      h.depth++;
      return 0;
    }
    if (!h.busy) break;
    // Another of our threads is waiting for this lock; it decides first.
    if (std::chrono::steady_clock::now() >= deadline) {
      VLIBC_SET_ERR(VLIBC_ERR_LOCK);
      return -1;
    }
    lk.unlock();
    Nap();
    lk.lock();
  }

  // Not held, or held shared and wanted exclusive: ask the OS.
  Held &h = table[base];
  if (h.fd < 0) {
    h.fd = OpenLockFile(base);
    if (h.fd < 0) {
      int err = errno;
      table.erase(base);
      VLIBC_SET_ERR(ErrnoCode(Op::kLock, err));
      return -1;
    }
  }
  const int fd = h.fd;
  h.busy = true;
  lk.unlock();
  int err;
  for (;;) {
    err = TryLock(fd, exclusive);
    if (err != EAGAIN && err != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    Nap();
  }
  lk.lock();
  // `h` is still ours: nobody else removes an entry that is busy.
  h.busy = false;
  if (err == 0) {
    h.depth++;
    h.exclusive = h.exclusive || exclusive;
    return 0;
  }
  if (h.depth == 0) {
    close(h.fd);
    table.erase(base);
  }
  VLIBC_SET_ERR(err == EAGAIN || err == EINTR ? VLIBC_ERR_LOCK : ErrnoCode(Op::kLock, err));
  return -1;
}

int Unlock(unsigned base) {
  base &= ~0xFu;
  std::unique_lock<std::mutex> lk(g_mu);
  auto &table = Table();
  for (;;) {
    auto it = table.find(base);
    if (it == table.end() || it->second.depth == 0) {
      // Nothing held (an entry at depth 0 belongs to a first take under way).
      VLIBC_SET_ERR(VLIBC_ERR_UNLOCK);
      return -1;
    }
    Held &h = it->second;
    if (h.depth > 1) {
      h.depth--;
      return 0;
    }
    if (!h.busy) {
      struct flock fl {};
      fl.l_type = F_UNLCK;
      fl.l_whence = SEEK_SET;
      fcntl(h.fd, F_OFD_SETLK, &fl);
      close(h.fd);
      table.erase(it);
      return 0;
    }
    // The last level, with an upgrade under way on the same descriptor: let
    // it finish before the descriptor goes.
    lk.unlock();
    Nap();
    lk.lock();
  }
}

}  // namespace
}  // namespace vlibc

extern "C" int VLIBCFileLock(unsigned int word, int seconds) {
  return vlibc::Guarded(vlibc::kSource, -1, [&] { return vlibc::Lock(word, seconds); });
}

extern "C" int VLIBCFileUnlock(unsigned int base) {
  return vlibc::Guarded(vlibc::kSource, -1, [&] { return vlibc::Unlock(base); });
}

namespace vlibc {

ScopedFileLock::ScopedFileLock(const char *lock_file) {
  mkdir("/run/lock", 0755);
  mkdir("/run/lock/velk", 0755);
  fd_ = open(lock_file, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd_ < 0) return;
  int rc;
  while ((rc = flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    close(fd_);
    fd_ = -1;
  }
}

ScopedFileLock::~ScopedFileLock() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace vlibc
