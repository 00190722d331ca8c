// The replacement writer: a temporary beside the target, renamed over it.
#include "frame/replacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace velk::frame {
namespace {

constexpr char kJournal[] = "-journal";

// close(2) that keeps the errno of the failure before it.
bool CloseKeepingErrno(int fd, bool ok) {
  int err = errno;
  bool closed = close(fd) == 0;
  if (!ok) errno = err;
  return ok && closed;
}

}  // namespace

bool SyncDirectoryOf(const std::string &path) {
  const size_t slash = path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  return CloseKeepingErrno(fd, fsync(fd) == 0);
}

Replacement::~Replacement() {
  int err = errno;
  Discard();
  errno = err;
}

void Replacement::Discard() {
  if (stream_ != nullptr) std::fclose(stream_);
  else if (fd_ >= 0) close(fd_);
  stream_ = nullptr;
  fd_ = -1;
  if (!path_.empty() && !left_) {
    if (own_ && !committed_) unlink(path_.c_str());
    // SQLite's journal of the temporary means nothing once the temporary
    // is gone or renamed.
    unlink((path_ + kJournal).c_str());
  }
  own_ = synced_ = committed_ = false;
}

bool Replacement::Create(mode_t new_mode) {
  Discard();
  left_ = false;
  path_ = FreeTemporaryName(target_.c_str());
  unlink((path_ + kJournal).c_str());

  struct stat old {};
  const bool have_old = lstat(target_.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  // Private until it has its final mode.
  fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd_ < 0) return false;
  own_ = true;
  // Through the descriptor: the name could be swapped under us, the file
  // can't. Only root can give a file away; anyone else keeps files of their own.
  bool ok = fchmod(fd_, have_old ? (old.st_mode & 07777) : (new_mode & 07777)) == 0 &&
            (!have_old || geteuid() != 0 || fchown(fd_, old.st_uid, old.st_gid) == 0);
  if (!ok) {
    int err = errno;
    Discard();
    errno = err;
  }
  return ok;
}

std::FILE *Replacement::Stream() {
  if (stream_ == nullptr && fd_ >= 0) stream_ = fdopen(fd_, "w");
  return stream_;
}

bool Replacement::Write(std::string_view data) {
  if (fd() < 0) {
    errno = EBADF;
    return false;
  }
  while (!data.empty()) {
    ssize_t n = write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {  // no progress and no reason: call it a full disk
      errno = ENOSPC;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool Replacement::Close() {
  synced_ = false;
  bool ok = true;
  if (stream_ != nullptr) ok = std::fclose(stream_) == 0;
  else if (fd_ >= 0) ok = close(fd_) == 0;
  stream_ = nullptr;
  fd_ = -1;
  return ok;
}

bool Replacement::Sync() {
  bool ok;
  if (stream_ != nullptr) {
    ok = std::fflush(stream_) == 0 && fsync(fileno(stream_)) == 0;
    int err = errno;
    ok = std::fclose(stream_) == 0 && ok;
    if (!ok) errno = err;
    stream_ = nullptr;
    fd_ = -1;
  } else if (fd_ >= 0) {
    ok = CloseKeepingErrno(fd_, fsync(fd_) == 0);
    fd_ = -1;
  } else if (own_) {
    // Written by someone else through the path: what they left must reach
    // the disk before the rename makes it the file others read.
    int fd = open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    ok = fd >= 0 && CloseKeepingErrno(fd, fsync(fd) == 0);
  } else {
    errno = ENOENT;
    ok = false;
  }
  synced_ = ok;
  return ok;
}

bool Replacement::Commit() {
  if (!synced_ && !Sync()) return false;
  if (rename(path_.c_str(), target_.c_str()) != 0) return false;
  committed_ = true;
  // The rename is done and can't be undone; a directory that can't be
  // synced (some file systems refuse) doesn't make it a failure.
  SyncDirectoryOf(target_);
  return true;
}

Replacement::Placed Replacement::CommitIfAbsent() {
  if (!synced_ && !Sync()) return Placed::kFailed;
  if (renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return Placed::kTargetPresent;
    if (errno != EINVAL && errno != ENOSYS) return Placed::kFailed;
    // A file system without that rename: a hard link is refused just as
    // atomically when the name is taken.
    if (link(path_.c_str(), target_.c_str()) != 0)
      return errno == EEXIST ? Placed::kTargetPresent : Placed::kFailed;
    unlink(path_.c_str());
  }
  committed_ = true;
  SyncDirectoryOf(target_);
  return Placed::kDone;
}

}  // namespace velk::frame
