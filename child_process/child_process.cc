// Children are started with posix_spawn, not fork: the child runs no code of
// ours (no atfork handlers, no half-copied locks), and a program that can't
// be executed is reported by posix_spawn itself, so "can't be started" is
// told apart from "ran and failed".
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <vector>

extern char **environ;

namespace velk::childproc {
namespace {

// The one place the two ends of a program are told apart.
int CodeOf(bool exited, int number) { return exited ? number : 128 + number; }

void CloseQuietly(int *fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// A pipe end that landed on 0-2 (the caller closed one of its standard
// descriptors) would be clobbered by the child's dup2 onto 0, 1 or 2; move
// it up.
bool AboveStdio(int *fd) {
  if (*fd > 2) return true;
  int moved = fcntl(*fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  close(*fd);
  *fd = moved;
  return true;
}

std::string_view NameOf(const char *item) {
  const char *eq = std::strchr(item, '=');
  return eq ? std::string_view(item, static_cast<size_t>(eq - item)) : std::string_view(item);
}

bool IsAssignment(const char *item) {
  const char *eq = std::strchr(item, '=');
  return eq != nullptr && eq != item;
}

// The caller's environment with env_add laid over it. Pointers only.
// false: an env_add item is not "NAME=value".
bool MergeEnv(char *const env_add[], std::vector<char *> *out) {
  std::vector<char *> adds;
  if (env_add != nullptr) {
    for (size_t i = 0; env_add[i] != nullptr; i++) {
      if (!IsAssignment(env_add[i])) return false;
      adds.push_back(env_add[i]);
    }
  }
  auto overridden = [&](std::string_view name, size_t from) {
    for (size_t j = from; j < adds.size(); j++)
      if (NameOf(adds[j]) == name) return true;
    return false;
  };
  out->clear();
  for (char **e = environ; e != nullptr && *e != nullptr; e++)
    if (!overridden(NameOf(*e), 0)) out->push_back(*e);
  for (size_t i = 0; i < adds.size(); i++)
    if (!overridden(NameOf(adds[i]), i + 1)) out->push_back(adds[i]);
  out->push_back(nullptr);
  return true;
}

// A posix_spawn attribute or file-action object, destroyed with its scope
// when it was made.
template <typename T, int (*kInit)(T *), int (*kDestroy)(T *)>
class SpawnObject {
 public:
  SpawnObject() { ok_ = kInit(&obj_) == 0; }
  ~SpawnObject() {
    if (ok_) kDestroy(&obj_);
  }
  SpawnObject(const SpawnObject &) = delete;
  SpawnObject &operator=(const SpawnObject &) = delete;
  bool ok() const { return ok_; }
  T *get() { return &obj_; }

 private:
  T obj_;
  bool ok_;
};

using SpawnAttr = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;
using SpawnActions = SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init,
                                 posix_spawn_file_actions_destroy>;

int SetAttr(const ChildOptions &opt, SpawnAttr *attr) {
  short flags = 0;
  if (opt.default_signals) flags |= POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (opt.own_group) flags |= POSIX_SPAWN_SETPGROUP;
  int err = posix_spawnattr_setflags(attr->get(), flags);
  if (err == 0 && opt.default_signals) {
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    err = posix_spawnattr_setsigdefault(attr->get(), &all);
    if (err == 0) err = posix_spawnattr_setsigmask(attr->get(), &none);
  }
  if (err == 0 && opt.own_group) err = posix_spawnattr_setpgroup(attr->get(), 0);
  return err;
}

}  // namespace

int ExitCodeOf(int wait_status) {
  if (wait_status < 0) return -1;
  if (WIFEXITED(wait_status)) return CodeOf(true, WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) return CodeOf(false, WTERMSIG(wait_status));
  return -1;
}

int ExitCodeOf(const siginfo_t &si) { return CodeOf(si.si_code == CLD_EXITED, si.si_status); }

Child::~Child() {
  for (int n = 0; n <= 2; n++) CloseFd(n);
  if (pid_ > 0) WaitStatus();
}

int Child::Start(const char *path, char *const argv[], const ChildOptions &opt) {
  if (pid_ > 0) return EBUSY;
  pipe_failed_ = false;
  std::vector<char *> envp;
  if (!MergeEnv(opt.env_add, &envp)) return EINVAL;
  SpawnAttr attr;
  SpawnActions fa;
  if (!attr.ok() || !fa.ok()) return ENOMEM;
  int err = SetAttr(opt, &attr);

  // The child's ends of its pipes; ours go to pipe_ once it runs.
  int theirs[3] = {-1, -1, -1};
  int ours[3] = {-1, -1, -1};
  auto drop = [&] {
    for (int n = 0; n <= 2; n++) {
      CloseQuietly(&theirs[n]);
      CloseQuietly(&ours[n]);
    }
  };
  const Stdio *stdio[3] = {&opt.in, &opt.out, &opt.err};
  for (int n = 0; n <= 2 && err == 0; n++) {
    switch (stdio[n]->kind) {
      case Stdio::kOurs:
        break;
      case Stdio::kNull:
        err = posix_spawn_file_actions_addopen(fa.get(), n, "/dev/null",
                                               n == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::kFd:
        err = posix_spawn_file_actions_adddup2(fa.get(), stdio[n]->fd, n);
        break;
      case Stdio::kPipe: {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) {
          err = errno;
          pipe_failed_ = true;
          break;
        }
        // p[0] reads: the child's for its standard input, ours otherwise.
        theirs[n] = n == 0 ? p[0] : p[1];
        ours[n] = n == 0 ? p[1] : p[0];
        if (!AboveStdio(&theirs[n]) || !AboveStdio(&ours[n])) {
          err = errno;
          pipe_failed_ = true;
          break;
        }
        err = posix_spawn_file_actions_adddup2(fa.get(), theirs[n], n);
        break;
      }
    }
  }
  // Nothing of ours but 0-2 reaches the program.
  if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);
  pid_t pid = -1;
  if (err == 0) err = posix_spawn(&pid, path, fa.get(), attr.get(), argv, envp.data());
  if (err != 0) {
    drop();
    return err;
  }
  pid_ = pid;
  // The child's ends must go now, or we would never see its end of file.
  for (int n = 0; n <= 2; n++) {
    CloseQuietly(&theirs[n]);
    pipe_[n] = ours[n];
  }
  return 0;
}

int Child::TakeFd(int n) {
  if (n < 0 || n > 2) return -1;
  int fd = pipe_[n];
  pipe_[n] = -1;
  return fd;
}

void Child::CloseFd(int n) {
  if (n >= 0 && n <= 2) CloseQuietly(&pipe_[n]);
}

int Child::WaitStatus() {
  if (pid_ <= 0) {
    errno = ECHILD;
    return -1;
  }
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  pid_ = -1;
  return r < 0 ? -1 : status;
}

bool Child::WaitFor(int seconds, int *wait_status) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  struct PidFd {
    int fd;
    ~PidFd() {
      if (fd >= 0) close(fd);
    }
  } held{pidfd};
  for (;;) {
    pid_t r = waitpid(pid_, wait_status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return true;
    }
    if (r < 0 && errno != EINTR) {
      pid_ = -1;
      *wait_status = -1;
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (held.fd >= 0) {
      pollfd p{held.fd, POLLIN, 0};
      poll(&p, 1, static_cast<int>(left.count()));
    } else {
      // No pidfd on this kernel: look again every 10 ms.
      timespec ts{0, 10 * 1000 * 1000};
      nanosleep(&ts, nullptr);
    }
  }
}

void Child::KillGroup() {
  if (pid_ > 1) kill(-pid_, SIGKILL);
  WaitStatus();
}

pid_t Child::Release() {
  pid_t pid = pid_;
  pid_ = -1;
  return pid;
}

}  // namespace velk::childproc
