// Running programs: Exec (wait for the exit status), timed Exec (kill the
// group when the time is up) and Popen/Pclose (a stream to the child).
//
// Children are started with posix_spawn, not fork: the child runs no code of
// ours (no atfork handlers, no half-copied locks), and a program that can't
// be executed is reported by posix_spawn itself, so "can't be started" is
// told apart from "ran and failed".
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal.h"

extern char **environ;

namespace vlibc {
namespace {

constexpr char kSource[] = "process";

// ---- descriptors ------------------------------------------------------------

// A pipe end that landed on 0-2 (the caller closed one of its standard
// descriptors) would be clobbered by the child's dup2 onto 0 or 1; move it up.
bool AboveStdio(Fd *fd) {
  if (fd->get() > 2) return true;
  int moved = fcntl(fd->get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  fd->reset(moved);
  return true;
}

bool MakePipe(Fd *read_end, Fd *write_end) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  read_end->reset(p[0]);
  write_end->reset(p[1]);
  return AboveStdio(read_end) && AboveStdio(write_end);
}

// ---- argument vectors and environments --------------------------------------

using Argv = std::vector<char *>;

// argv[0] = the program, then the variable arguments up to the first NULL.
Argv ArgvFromList(const char *prog, va_list ap) {
  Argv argv{const_cast<char *>(prog)};
  for (;;) {
    char *arg = va_arg(ap, char *);
    if (arg == nullptr) break;
    argv.push_back(arg);
  }
  argv.push_back(nullptr);
  return argv;
}

// A vector given whole; none means the program alone.
Argv ArgvFromVector(const char *prog, char *const argv[]) {
  Argv out;
  if (argv == nullptr) {
    out.push_back(const_cast<char *>(prog));
  } else {
    for (size_t i = 0; argv[i] != nullptr; i++) out.push_back(argv[i]);
  }
  out.push_back(nullptr);
  return out;
}

std::string_view NameOf(const char *item) {
  const char *eq = std::strchr(item, '=');
  return eq ? std::string_view(item, static_cast<size_t>(eq - item)) : std::string_view(item);
}

bool IsAssignment(const char *item) {
  const char *eq = std::strchr(item, '=');
  return eq != nullptr && eq != item;
}

// The caller's environment with envAdd laid over it. Pointers only: the
// strings stay the caller's, and the caller's environ is never touched.
// false: an envAdd item is not "NAME=value".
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
  // Of two items with the same name the later one counts.
  for (size_t i = 0; i < adds.size(); i++)
    if (!overridden(NameOf(adds[i]), i + 1)) out->push_back(adds[i]);
  out->push_back(nullptr);
  return true;
}

// ---- the child process --------------------------------------------------------

struct SpawnOptions {
  int stdin_fd = -1;   // becomes the child's 0 when >= 0
  int stdout_fd = -1;  // becomes the child's 1 when >= 0
  bool own_group = false;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr &) = delete;
  SpawnAttr &operator=(const SpawnAttr &) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t *get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_;
};

class SpawnActions {
 public:
  SpawnActions() { ok_ = posix_spawn_file_actions_init(&fa_) == 0; }
  ~SpawnActions() {
    if (ok_) posix_spawn_file_actions_destroy(&fa_);
  }
  SpawnActions(const SpawnActions &) = delete;
  SpawnActions &operator=(const SpawnActions &) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t *get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
  bool ok_;
};

// Returns 0 or an errno value.
int PrepareSpawn(const SpawnOptions &opt, SpawnAttr *attr, SpawnActions *fa) {
  if (!attr->ok() || !fa->ok()) return ENOMEM;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (opt.own_group) flags |= POSIX_SPAWN_SETPGROUP;
  int err = posix_spawnattr_setflags(attr->get(), flags);
  if (err == 0) err = posix_spawnattr_setsigdefault(attr->get(), &all);
  if (err == 0) err = posix_spawnattr_setsigmask(attr->get(), &none);
  if (err == 0 && opt.own_group) err = posix_spawnattr_setpgroup(attr->get(), 0);
  if (err == 0 && opt.stdin_fd >= 0)
    err = posix_spawn_file_actions_adddup2(fa->get(), opt.stdin_fd, 0);
  if (err == 0 && opt.stdout_fd >= 0)
    err = posix_spawn_file_actions_adddup2(fa->get(), opt.stdout_fd, 1);
  if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(fa->get(), 3);
  return err;
}

// Owns a started child until it is waited for: every path reaps it.
class Child {
 public:
  Child() = default;
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  ~Child() {
    if (pid_ > 0) Wait();
  }

  // 0, or an errno value: the program could not be started (EINVAL: an
  // envAdd item is not "NAME=value").
  int Spawn(const char *prog, const Argv &argv, char *const env_add[],
            const SpawnOptions &opt) {
    std::vector<char *> envp;
    if (!MergeEnv(env_add, &envp)) return EINVAL;
    SpawnAttr attr;
    SpawnActions fa;
    int err = PrepareSpawn(opt, &attr, &fa);
    if (err != 0) return err;
    pid_t pid = -1;
    err = posix_spawn(&pid, prog, fa.get(), attr.get(), argv.data(), envp.data());
    if (err != 0) return err;
    pid_ = pid;
    return 0;
  }

  // The raw wait status, or -1.
  int Wait() {
    int status = 0;
    pid_t r;
    do {
      r = waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    pid_ = -1;
    return r < 0 ? -1 : status;
  }

  pid_t pid() const { return pid_; }

  // Waits at most `seconds`; false when the time ran out (the child still
  // runs). *status: the raw wait status when it ended.
  bool WaitFor(int seconds, int *status) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
    for (;;) {
      pid_t r = waitpid(pid_, status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return true;
      }
      if (r < 0 && errno != EINTR) {
        pid_ = -1;
        *status = -1;
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (pidfd.get() >= 0) {
        pollfd p{pidfd.get(), POLLIN, 0};
        poll(&p, 1, static_cast<int>(left.count()));
      } else {
        // No pidfd on this kernel: look again every 10 ms.
        timespec ts{0, 10 * 1000 * 1000};
        nanosleep(&ts, nullptr);
      }
    }
  }

  // Kills the group the child leads, then reaps the child.
  void KillGroup() {
    if (pid_ > 1) kill(-pid_, SIGKILL);
    Wait();
  }

  pid_t Release() {
    pid_t pid = pid_;
    pid_ = -1;
    return pid;
  }

 private:
  pid_t pid_ = -1;
};

int ExitCodeOf(int status) {
  if (status < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int SpawnFailed(int err) {
  VLIBC_SET_ERR(err == EINVAL ? VLIBC_ERR_BADARG : ErrnoCode(Op::kExec, err));
  return -1;
}

// ---- Exec ----------------------------------------------------------------------

// seconds <= 0: no time-out.
int Run(int seconds, const char *prog, const Argv &argv, char *const env_add[]) {
  if (prog == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BADARG);
    return -1;
  }
  SpawnOptions opt;
  opt.own_group = seconds > 0;
  Child child;
  int err = child.Spawn(prog, argv, env_add, opt);
  if (err != 0) return SpawnFailed(err);
  if (seconds <= 0) return ExitCodeOf(child.Wait());
  int status = -1;
  if (!child.WaitFor(seconds, &status)) {
    child.KillGroup();
    VLIBC_SET_ERR(VLIBC_ERR_TIMEOUT);
    return -1;
  }
  return ExitCodeOf(status);
}

// ---- Popen / Pclose ----------------------------------------------------------------

struct PipeChild {
  pid_t pid;
  bool writing;
};

// The streams we handed out, so Pclose knows which child to wait for.
class StreamTable {
 public:
  void Add(FILE *f, PipeChild c) {
    std::lock_guard<std::mutex> g(mu_);
    map_[f] = c;
  }
  bool Take(FILE *f, PipeChild *c) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = map_.find(f);
    if (it == map_.end()) return false;
    *c = it->second;
    map_.erase(it);
    return true;
  }
  bool Find(FILE *f, PipeChild *c) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = map_.find(f);
    if (it == map_.end()) return false;
    *c = it->second;
    return true;
  }

 private:
  std::mutex mu_;
  std::unordered_map<FILE *, PipeChild> map_;
};

StreamTable &Streams() {
  // Never destroyed: a stream may still be closed while the process exits.
  static StreamTable *table = new StreamTable;
  return *table;
}

// "r" or "w"; a trailing "e" (close-on-exec) is accepted, our end always is.
bool ValidMode(const char *mode) {
  return mode != nullptr && (mode[0] == 'r' || mode[0] == 'w') &&
         (mode[1] == '\0' || (mode[1] == 'e' && mode[2] == '\0'));
}

FILE *Open(const char *prog, const char *mode, const Argv &argv, char *const env_add[]) {
  if (prog == nullptr || !ValidMode(mode)) {
    VLIBC_SET_ERR(VLIBC_ERR_BADARG);
    return nullptr;
  }
  const bool writing = mode[0] == 'w';
  Fd read_end, write_end;
  if (!MakePipe(&read_end, &write_end)) {
    VLIBC_SET_ERR(ErrnoCode(Op::kOpen, errno));
    return nullptr;
  }
  SpawnOptions opt;
  if (writing)
    opt.stdin_fd = read_end.get();
  else
    opt.stdout_fd = write_end.get();
  Child child;
  int err = child.Spawn(prog, argv, env_add, opt);
  if (err != 0) {
    SpawnFailed(err);
    return nullptr;
  }
  // The child's end must go now, or we would never see its end of file.
  Fd ours = writing ? std::move(write_end) : std::move(read_end);
  read_end.reset();
  write_end.reset();
  FILE *f = fdopen(ours.get(), writing ? "w" : "r");
  if (f == nullptr) {
    VLIBC_SET_ERR(ErrnoCode(Op::kOpen, errno));
    return nullptr;  // `ours` closes; the child sees EOF and is reaped
  }
  ours.release();
  try {
    Streams().Add(f, PipeChild{child.pid(), writing});
  } catch (...) {
    std::fclose(f);  // then `child` reaps
    throw;
  }
  child.Release();
  return f;
}

// A write into a pipe whose reader is gone raises SIGPIPE in the writing
// thread, and its default would end the caller. `io` runs with SIGPIPE
// blocked; only a SIGPIPE that it caused is taken away before the old mask
// comes back.
template <typename Io>
auto WithoutSigpipe(Io io) {
  sigset_t pipe_set, old_mask, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  sigemptyset(&pending);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  auto rc = io();
  if (!was_pending) {
    timespec zero{0, 0};
    int saved = errno;
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
    errno = saved;
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return rc;
}

// fclose may flush.
int CloseWithoutSigpipe(FILE *f) {
  return WithoutSigpipe([f] { return std::fclose(f); });
}

int Write(FILE *f, const void *data, size_t size) {
  bool ours = false;
  if (f != nullptr) {
    PipeChild c;
    ours = Streams().Find(f, &c) && c.writing;
  }
  if (!ours || (data == nullptr && size > 0)) {
    VLIBC_SET_ERR(VLIBC_ERR_BADARG);
    return -1;
  }
  bool ok = WithoutSigpipe(
      [&] { return std::fwrite(data, 1, size, f) == size && std::fflush(f) == 0; });
  if (!ok) {
    VLIBC_SET_ERR(VLIBC_ERR_WRITE);
    return -1;
  }
  return 0;
}

int Close(FILE *f) {
  PipeChild c;
  // Out of the table before fclose: once closed, the same FILE * may be
  // handed out again by another thread's Popen.
  if (f == nullptr || !Streams().Take(f, &c)) {
    VLIBC_SET_ERR(VLIBC_ERR_BADARG);
    return -1;
  }
  if (c.writing)
    CloseWithoutSigpipe(f);
  else
    std::fclose(f);
  int status = 0;
  pid_t r;
  do {
    r = waitpid(c.pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  return r < 0 ? -1 : status;
}

}  // namespace
}  // namespace vlibc

using vlibc::Argv;
using vlibc::Guarded;

extern "C" int VLIBCExec(const char *szProg, const char *a1, const char *a2,
                         const char *a3, const char *a4) {
  return Guarded(vlibc::kSource, -1, [&] {
    Argv argv{const_cast<char *>(szProg)};
    for (const char *a : {a1, a2, a3, a4}) {
      if (a == nullptr) break;
      argv.push_back(const_cast<char *>(a));
    }
    argv.push_back(nullptr);
    return vlibc::Run(0, szProg, argv, nullptr);
  });
}

extern "C" int VLIBCExecv(const char *szProg, char *const argv[], int flags) {
  return VLIBCExecvEnv(szProg, argv, nullptr, flags);
}

extern "C" int VLIBCExecvEnv(const char *szProg, char *const argv[],
                             char *const envAdd[], int flags) {
  return Guarded(vlibc::kSource, -1, [&] {
    return vlibc::Run(0, szProg, vlibc::ArgvFromVector(szProg, argv), envAdd);
  });
}

extern "C" int VLIBCTimedExecWithEnv(int seconds, const char *szProg, ...) {
  va_list ap;
  va_start(ap, szProg);
  int rc = Guarded(vlibc::kSource, -1, [&] {
    Argv argv = vlibc::ArgvFromList(szProg, ap);
    return vlibc::Run(seconds, szProg, argv, nullptr);
  });
  va_end(ap);
  return rc;
}

extern "C" int VLIBCTimedExecvEnv(int seconds, const char *szProg, char *const argv[],
                                  char *const envAdd[]) {
  return Guarded(vlibc::kSource, -1, [&] {
    return vlibc::Run(seconds, szProg, vlibc::ArgvFromVector(szProg, argv), envAdd);
  });
}

extern "C" FILE *VLIBCPopen(const char *szProg, const char *szMode, ...) {
  va_list ap;
  va_start(ap, szMode);
  FILE *f = Guarded(vlibc::kSource, nullptr, [&] {
    Argv argv = vlibc::ArgvFromList(szProg, ap);
    return vlibc::Open(szProg, szMode, argv, nullptr);
  });
  va_end(ap);
  return f;
}

extern "C" FILE *VLIBCPopenv(const char *szProg, const char *szMode, char *const argv[]) {
  return VLIBCPopenvEnv(szProg, szMode, argv, nullptr);
}

extern "C" FILE *VLIBCPopenvEnv(const char *szProg, const char *szMode,
                                char *const argv[], char *const envAdd[]) {
  return Guarded(vlibc::kSource, nullptr, [&] {
    return vlibc::Open(szProg, szMode, vlibc::ArgvFromVector(szProg, argv), envAdd);
  });
}

extern "C" int VLIBCPwrite(FILE *pStream, const void *pData, size_t cbData) {
  return Guarded(vlibc::kSource, -1, [&] { return vlibc::Write(pStream, pData, cbData); });
}

extern "C" int VLIBCPclose(FILE *pStream) {
  return Guarded(vlibc::kSource, -1, [&] { return vlibc::Close(pStream); });
}
