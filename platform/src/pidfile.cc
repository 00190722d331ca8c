// PID files. They live in /tmp, where anyone may plant a file or a link
// under the name we expect, so the writer never opens the name itself and
// the reader trusts only a plain file of our own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal.h"
#include "kvparse.h"

namespace vlibc {
namespace {

constexpr char kSource[] = "pidfile";

// Not AtomicReplace: that one keeps the old file's owner, and the old file
// may be a stranger's.
int Create(const char *path) {
  if (path == nullptr || *path == '\0') {
    VLIBC_SET_ERR(VLIBC_ERR_BADARG);
    return -1;
  }
  const std::string target(path);
  const std::string text = std::to_string(getpid()) + "\n";
  std::string tmp;
  int fd = CreateTempBeside(target, 0644, &tmp);
  if (fd < 0) {
    VLIBC_SET_ERR(ErrnoCode(Op::kOpen, errno));
    return -1;
  }
  Fd file(fd);
  // rename replaces whatever is at the target, a link included, and never
  // follows it.
  bool ok = WriteAll(file.get(), text) && fsync(file.get()) == 0;
  int err = errno;
  if (ok) {
    ok = close(file.release()) == 0 && rename(tmp.c_str(), path) == 0;
    err = errno;
  }
  if (!ok) {
    unlink(tmp.c_str());
    VLIBC_SET_ERR(ErrnoCode(Op::kWrite, err));
    return -1;
  }
  return 0;
}

// Decimal digits with blanks around them, nothing else; -1 when not so.
long ParsePid(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) i++;
  size_t digits = i;
  long v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    v = v * 10 + (s[i] - '0');
    if (v > INT_MAX) return -1;
    i++;
  }
  if (i == digits) return -1;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) i++;
  return i == s.size() ? v : -1;
}

int Read(const char *path) {
  if (path == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BADARG);
    return -1;
  }
  // O_NONBLOCK: a FIFO planted under the name must not hang us at open.
  Fd file(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) {
    VLIBC_SET_ERR(ErrnoCode(Op::kOpen, errno));
    return -1;
  }
  struct stat st;
  if (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    VLIBC_SET_ERR(VLIBC_ERR_OPEN);
    return -1;
  }
  // A process id and a line feed are short; anything longer is no PID file.
  char buf[64];
  size_t len = 0;
  for (;;) {
    ssize_t n = read(file.get(), buf + len, sizeof buf - len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      VLIBC_SET_ERR(ErrnoCode(Op::kRead, errno));
      return -1;
    }
    if (n == 0 || (len += static_cast<size_t>(n)) == sizeof buf) break;
  }
  long pid = len < sizeof buf ? ParsePid(std::string_view(buf, len)) : -1;
  // 1 is init and 0 or less would reach whole groups through kill().
  if (pid <= 1) {
    VLIBC_SET_ERR(VLIBC_ERR_READ);
    return -1;
  }
  return static_cast<int>(pid);
}

}  // namespace
}  // namespace vlibc

extern "C" int VLIBCProcPidFileCreate(const char *szPath) {
  return vlibc::Guarded(vlibc::kSource, -1, [&] { return vlibc::Create(szPath); });
}

extern "C" int VLIBCReadPidFile(const char *szPath) {
  return vlibc::Read(szPath);
}
