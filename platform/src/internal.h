// Shared helpers of the platform's own sources. Not installed.
#ifndef VLIBC_INTERNAL_H
#define VLIBC_INTERNAL_H

#include <ifaddrs.h>
#include <netdb.h>
#include <sys/types.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>

#include "vlibc.h"

// Each source file defines `static constexpr char kSource[] = "...";`.
#define VLIBC_SET_ERR(code) VLIBCErrSetEx((code), kSource, __LINE__)

namespace vlibc {

// The one place where errno becomes an error code, per kind of operation.
enum class Op { kOpen, kRead, kWrite, kExec, kLock };
int ErrnoCode(Op op, int err);

// Owns a descriptor: closed when the owner goes or is given another one.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd &&o) noexcept : fd_(o.release()) {}
  Fd &operator=(Fd &&o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Owners of the interface list (getifaddrs) and of a name lookup's answer
// (getaddrinfo).
struct IfAddrsFree {
  void operator()(ifaddrs *p) const { freeifaddrs(p); }
};
using IfAddrs = std::unique_ptr<ifaddrs, IfAddrsFree>;
struct AddrInfoFree {
  void operator()(addrinfo *p) const { freeaddrinfo(p); }
};
using AddrInfo = std::unique_ptr<addrinfo, AddrInfoFree>;

// All of `data` written to fd, EINTR retried. false with errno set (a
// write that makes no progress counts as a full disk).
bool WriteAll(int fd, std::string_view data);

// Reads a whole file. false when it can't be opened or read (errno kept).
bool ReadWholeFile(const std::string &path, std::string *out);

// Replaces `path` with `content`: a temporary file in the same directory
// (O_EXCL, O_CLOEXEC), write, fsync, fchmod to the old file's mode (or
// `new_mode` when there was none) and owner, rename, fsync of the
// directory. A failure removes the temporary and leaves the old file. 0 or
// -1 with the error code set under `source`: that of `create_op` when the
// temporary can't be created, VLIBC_ERR_WRITE for any later step.
int AtomicReplace(const std::string &path, std::string_view content,
                  mode_t new_mode, const char *source, Op create_op = Op::kWrite);

// A writer killed before its rename leaves its temporary beside the
// target; the next writer removes those of processes that are gone.
// CreateTempBeside and VLIBCFileITmpName call it.
void RemoveDeadTemporaries(const std::string &path);

// Opens a fresh temporary beside `path` for writing ("<path>.<pid>.<random>.velktmp",
// O_EXCL, O_NOFOLLOW, O_CLOEXEC, with `mode`) after removing those of
// writers that are gone; a name planted in advance only costs another try.
// The descriptor with its name in *tmp, or -1 with errno set.
int CreateTempBeside(const std::string &path, mode_t mode, std::string *tmp);

// True when the text holds a CR, LF or NUL (it would break a line format).
inline bool HasLineBreak(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Copies `value` into a caller's buffer, cut to fit and NUL-terminated;
// nothing is written when cb <= 0 or buf is null.
void CopyOut(std::string_view value, char *buf, int cb);

// The C edge of a platform function: no exception crosses it. One that
// would gives the function's `failed` result, with VLIBC_ERR_NOMEM recorded
// under `source` for an allocation failure and VLIBC_ERR_NOTAVAIL for any
// other (a fault inside, which the caller's memory has no part in).
template <typename Fn>
auto Guarded(const char *source, std::invoke_result_t<Fn &> failed, Fn &&fn) noexcept
    -> std::invoke_result_t<Fn &> {
  try {
    return fn();
  } catch (const std::bad_alloc &) {
    VLIBCErrSetEx(VLIBC_ERR_NOMEM, source, __LINE__);
  } catch (...) {
    VLIBCErrSetEx(VLIBC_ERR_NOTAVAIL, source, __LINE__);
  }
  return failed;
}

// Leaves the error state as the scope found it. For questions answered
// "no" from a file that is missing or silent: that is an answer, not a
// failure, and must not leave a code for the caller to find.
class KeptErrState {
 public:
  KeptErrState();
  ~KeptErrState();
  KeptErrState(const KeptErrState &) = delete;
  KeptErrState &operator=(const KeptErrState &) = delete;

 private:
  int code_;
  int line_;
  char file_[64];
};

// An exclusive flock on a lock file of /run/lock/velk/, held for the
// scope. The lock file is never replaced (unlike the store it guards), so
// the lock can't be lost by a rename. held() is false when it could not be
// taken.
class ScopedFileLock {
 public:
  explicit ScopedFileLock(const char *lock_file);
  ~ScopedFileLock();
  ScopedFileLock(const ScopedFileLock &) = delete;
  ScopedFileLock &operator=(const ScopedFileLock &) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace vlibc

#endif  // VLIBC_INTERNAL_H
