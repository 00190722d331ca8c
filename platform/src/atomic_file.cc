// Reading a whole file, and replacing one so that a reader (or a crash)
// sees the old file or the new one, whole, never a mix.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "internal.h"
#include "kvparse.h"

namespace vlibc {
namespace {

uint64_t RandomBits() {
  uint64_t bits = 0;
  if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bits))
    return bits;
  // No entropy yet (early boot): names only need to differ, not be secret;
  // O_EXCL catches a clash.
  static std::atomic<uint64_t> counter{0};
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return (static_cast<uint64_t>(ts.tv_sec) << 32) ^ static_cast<uint64_t>(ts.tv_nsec) ^
         (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
}

std::string DirOf(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool IsLowerHex16(std::string_view s) {
  if (s.size() != 16) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Ends every temporary's name, so that no other file beside a target (a
// domain's file whose name holds a dot, a person's dated copy) is taken
// for one.
constexpr std::string_view kMark = ".velktmp";

// The id of the process that made `rest`, a temporary name's tail after
// "<target>." ("<pid>.<16 hex>.velktmp", once or more, dot-separated: a
// temporary of a temporary); 0 when the tail is not one of ours.
pid_t TempOwner(std::string_view rest) {
  pid_t owner = 0;
  while (!rest.empty()) {
    size_t dot = rest.find('.');
    if (dot == std::string_view::npos || !IsDigits(rest.substr(0, dot)) || dot > 7) return 0;
    std::string_view hex = rest.substr(dot + 1, 16);
    if (!IsLowerHex16(hex)) return 0;
    if (owner == 0) owner = static_cast<pid_t>(std::stol(std::string(rest.substr(0, dot))));
    rest.remove_prefix(dot + 1 + 16);
    if (rest.substr(0, kMark.size()) != kMark) return 0;
    rest.remove_prefix(kMark.size());
    if (!rest.empty()) {
      if (rest[0] != '.') return 0;
      rest.remove_prefix(1);
    }
  }
  return owner;
}

}  // namespace

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {  // no progress and no reason: call it a full disk
      errno = ENOSPC;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void RemoveDeadTemporaries(const std::string &path) {
  size_t slash = path.rfind('/');
  const std::string base = path.substr(slash == std::string::npos ? 0 : slash + 1) + ".";
  DIR *dir = opendir(DirOf(path).c_str());
  if (dir == nullptr) return;
  const pid_t self = getpid();
  while (struct dirent *ent = readdir(dir)) {
    std::string_view name = ent->d_name;
    if (name.size() <= base.size() || name.compare(0, base.size(), base) != 0) continue;
    if (ent->d_type != DT_REG && ent->d_type != DT_LNK && ent->d_type != DT_UNKNOWN) continue;
    pid_t owner = TempOwner(name.substr(base.size()));
    if (owner <= 1 || owner == self) continue;
    if (kill(owner, 0) == 0 || errno != ESRCH) continue;
    unlinkat(dirfd(dir), ent->d_name, 0);  // a directory is refused, as it should be
  }
  closedir(dir);
}

std::string TempNameBeside(const std::string &path) {
  char tail[64];
  std::snprintf(tail, sizeof tail, ".%ld.%016llx", static_cast<long>(getpid()),
                static_cast<unsigned long long>(RandomBits()));
  return path + tail + std::string(kMark);
}

int CreateTempBeside(const std::string &path, mode_t mode, std::string *tmp) {
  RemoveDeadTemporaries(path);
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; attempt++) {
    *tmp = TempNameBeside(path);
    fd = open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  return fd;
}

bool ReadWholeFile(const std::string &path, std::string *out) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return false;
  std::string data;
  struct stat st {};
  if (fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    data.reserve(static_cast<size_t>(st.st_size));
  char chunk[16384];
  for (;;) {
    ssize_t n = read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    data.append(chunk, static_cast<size_t>(n));
  }
  *out = std::move(data);
  return true;
}

int AtomicReplace(const std::string &path, std::string_view content, mode_t new_mode,
                  const char *source, Op create_op) {
  auto fail = [&](int err, int line) {
    VLIBCErrSetEx(ErrnoCode(Op::kWrite, err), source, line);
    return -1;
  };
  // The name is replaced, never written through: a link at `path` is
  // replaced by the new file (so a planted link can't aim our write at
  // another file). Mode and owner come from the old file when it is a
  // regular one.
  struct stat old {};
  bool have_old = lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  mode_t mode = have_old ? (old.st_mode & 07777) : (new_mode & 07777);

  std::string tmp;
  int raw = CreateTempBeside(path, 0600, &tmp);
  if (raw < 0) {
    VLIBCErrSetEx(ErrnoCode(create_op, errno), source, __LINE__);
    return -1;
  }
  Fd fd(raw);

  // Until the rename, any failure leaves the old file and takes the
  // temporary away.
  auto abandon = [&](int line) {
    int err = errno;
    unlink(tmp.c_str());
    return fail(err, line);
  };
  if (!WriteAll(fd.get(), content)) return abandon(__LINE__);
  if (fsync(fd.get()) != 0) return abandon(__LINE__);
  if (fchmod(fd.get(), mode) != 0) return abandon(__LINE__);
  // Only root can give a file away; anyone else writes files of their own.
  if (have_old && geteuid() == 0 && fchown(fd.get(), old.st_uid, old.st_gid) != 0)
    return abandon(__LINE__);
  if (close(fd.release()) != 0) return abandon(__LINE__);
  if (rename(tmp.c_str(), path.c_str()) != 0) return abandon(__LINE__);

  // The rename is done and can't be undone; a directory that can't be
  // synced (some file systems refuse) doesn't make the write a failure.
  Fd dir(open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) fsync(dir.get());
  return 0;
}

}  // namespace vlibc
