// Running programs: Exec (wait for the exit status), timed Exec (kill the
// group when the time is up) and Popen/Pclose (a stream to the child), all
// on the one child-process type (child_process/).
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "child_process.h"
#include "internal.h"

namespace vlibc {
namespace {

using velk::childproc::Child;
using velk::childproc::ChildOptions;
using velk::childproc::ExitCodeOf;
using velk::childproc::Stdio;

constexpr char kSource[] = "process";

// ---- argument vectors -----------------------------------------------------------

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
  ChildOptions opt;
  opt.env_add = env_add;
  opt.own_group = seconds > 0;
  Child child;
  int err = child.Start(prog, argv.data(), opt);
  if (err != 0) return SpawnFailed(err);
  if (seconds <= 0) return child.Wait();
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
  std::unique_ptr<Child> child;
  bool writing = false;
};

// The streams we handed out, so Pclose knows which child to wait for.
class StreamTable {
 public:
  // The child stays the caller's when the table can't take it.
  void Add(FILE *f, std::unique_ptr<Child> *child, bool writing) {
    std::lock_guard<std::mutex> g(mu_);
    PipeChild &slot = map_[f];
    slot.child = std::move(*child);
    slot.writing = writing;
  }
  bool Take(FILE *f, PipeChild *c) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = map_.find(f);
    if (it == map_.end()) return false;
    *c = std::move(it->second);
    map_.erase(it);
    return true;
  }
  bool IsWriting(FILE *f) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = map_.find(f);
    return it != map_.end() && it->second.writing;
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
  ChildOptions opt;
  opt.env_add = env_add;
  (writing ? opt.in : opt.out) = Stdio::Pipe();
  auto child = std::make_unique<Child>();
  int err = child->Start(prog, argv.data(), opt);
  if (err != 0) {
    if (child->pipe_failed())
      VLIBC_SET_ERR(ErrnoCode(Op::kOpen, err));
    else
      SpawnFailed(err);
    return nullptr;
  }
  Fd ours(child->TakeFd(writing ? 0 : 1));
  FILE *f = fdopen(ours.get(), writing ? "w" : "r");
  if (f == nullptr) {
    VLIBC_SET_ERR(ErrnoCode(Op::kOpen, errno));
    return nullptr;  // `ours` closes; the child sees EOF and is reaped
  }
  ours.release();
  try {
    Streams().Add(f, &child, writing);
  } catch (...) {
    std::fclose(f);  // then `child` reaps
    throw;
  }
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
  bool ours = f != nullptr && Streams().IsWriting(f);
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
  return c.child->WaitStatus();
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
