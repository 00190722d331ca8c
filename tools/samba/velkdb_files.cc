// Files replaced by rename.
#include "velkdb_files.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "ldap_client.h"
#include "vlibc.h"

namespace velkadapter {
namespace {

// Stopping the domain updates ends a fetch with SIGTERM to its process
// group. What it had half written must not stay behind: the temporaries are
// known to a handler that removes them before the signal takes its course.
// (A fetch killed outright leaves them to the next run, which removes the
// temporaries of writers that are gone before it names its own.) The
// machine account's credential cache and its directory are known to it too.
constexpr int kMaxTemps = 12;
char g_temp_paths[kMaxTemps][4096];
volatile sig_atomic_t g_temp_used[kMaxTemps];

void RemoveTempsAndDie(int sig) {
  for (int i = 0; i < kMaxTemps; i++)
    if (g_temp_used[i]) unlink(g_temp_paths[i]);
  for (int i = 0; i < kMaxTemps; i++)
    if (g_temp_used[i]) rmdir(g_temp_paths[i]);
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

int RegisterStopCleanup(const std::string &path) {
  if (path.size() >= sizeof g_temp_paths[0]) return -1;
  for (int i = 0; i < kMaxTemps; i++) {
    if (g_temp_used[i]) continue;
    std::memcpy(g_temp_paths[i], path.c_str(), path.size() + 1);
    // The handler must never see the flag before the path.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_temp_used[i] = 1;
    return i;
  }
  return -1;
}

void UnregisterStopCleanup(int slot) {
  if (slot >= 0) g_temp_used[slot] = 0;
}

void RemoveTempsOnStop() {
  struct sigaction sa = {};
  sa.sa_handler = RemoveTempsAndDie;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction old;
    // A signal the caller had us ignore stays ignored.
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
      sigaction(sig, &sa, nullptr);
  }
}

TempFile::~TempFile() {
  file_.reset();
  UnregisterStopCleanup(slot_);
}

bool TempFile::Create(const std::string &target, std::string *err) {
  slot_ = RegisterStopCleanup(velk::frame::TemporaryName(target.c_str()));
  file_.emplace(target.c_str());
  if (!file_->Create()) {
    *err = "can't create " + path() + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool TempFile::CopyFrom(const std::string &source, std::string *err) {
  const int to = file_->fd();
  const int from = open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  bool ok = from >= 0 && to >= 0;
  // In the kernel where it can; else through a buffer.
  bool by_kernel = true;
  while (ok) {
    ssize_t n = -1;
    if (by_kernel) {
      n = copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        by_kernel = false;
        continue;
      }
    } else {
      char buf[1 << 16];
      n = read(from, buf, sizeof buf);
      for (ssize_t done = 0; n > 0 && done < n;) {
        ssize_t w = write(to, buf + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          n = -1;
          break;
        }
        done += w;
      }
    }
    if (n == 0) break;
    if (n < 0 && errno != EINTR) ok = false;
  }
  const int saved = errno;
  if (from >= 0) close(from);
  if (!ok) *err = "can't copy " + source + " to " + path() + ": " + std::strerror(saved);
  return ok;
}

bool TempFile::Sync(std::string *err, const char *what) {
  bool ok = file_->Sync();
  if (!ok) *err = "can't write " + path() + what + ": " + std::strerror(errno);
  return ok;
}

bool TempFile::Commit(std::string *err) {
  if (!file_->Commit()) {
    *err = "can't move " + path() + " to " + file_->target() + ": " + std::strerror(errno);
    return false;
  }
  UnregisterStopCleanup(slot_);
  slot_ = -1;
  return true;
}

bool PutLink(const std::string &link, const std::string &target, std::string *err) {
  char now[4096];
  ssize_t n = readlink(link.c_str(), now, sizeof now - 1);
  if (n >= 0 && std::string_view(now, static_cast<size_t>(n)) == target) return true;
  char name[4096];
  if (VLIBCFileITmpName(link.c_str(), name, sizeof name) != 0) {
    *err = "can't name a temporary beside " + link;
    return false;
  }
  const std::string tmp = name;
  if (symlink(target.c_str(), tmp.c_str()) != 0 || rename(tmp.c_str(), link.c_str()) != 0) {
    *err = "can't link " + link + " to " + target + ": " + std::strerror(errno);
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace velkadapter
