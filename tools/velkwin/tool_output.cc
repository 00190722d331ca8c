#include "tool_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "cli.h"
#include "frame/write_all.h"

namespace velkwin {
namespace {

// Past this the log starts afresh, one generation kept.
constexpr off_t kMaxLog = 1 << 20;

// A stdio stream on a copy of fd that no child inherits.
FILE *Reopen(int fd, const char *mode) {
  // The minimum of 3 keeps the copy off the standard descriptors, where the later dup2 would
  // overwrite it.
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return nullptr;
  FILE *f = fdopen(copy, mode);
  if (!f) close(copy);
  return f;
}

}  // namespace

ToolOutput::ToolOutput(bool verbose, const std::vector<std::string> &argv) : verbose_(verbose) {
  struct stat st;
  if (stat(kToolLog, &st) == 0 && st.st_size > kMaxLog) {
    std::string old = std::string(kToolLog) + ".1";
    rename(kToolLog, old.c_str());
  }
  int log = open(kToolLog, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (log < 0) return;
  std::fflush(stdout);
  std::fflush(stderr);
  FILE *out = Reopen(1, "w"), *err = Reopen(2, "w");
  if (!out || !err) {
    if (out) std::fclose(out);
    if (err) std::fclose(err);
    close(log);
    return;
  }
  // glibc's standard streams are plain variables that may be set.
  stdout = out;
  stderr = err;
  setvbuf(stderr, nullptr, _IONBF, 0);
  show_fd_ = fileno(err);

  char when[32] = "";
  time_t now = time(nullptr);
  struct tm tm;
  if (localtime_r(&now, &tm)) strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  std::string head = std::string("== ") + when + " velkwin[" + std::to_string(getpid()) + "]:";
  for (const std::string &a : argv) head += " " + Printable(a);
  head += "\n";
  velk::frame::WriteAll(log, head);
  start_ = lseek(log, 0, SEEK_END);

  dup2(log, 1);
  dup2(log, 2);
  close(log);
  if (verbose_ && start_ >= 0) follower_ = std::thread([this] { Follow(); });
}

ToolOutput::~ToolOutput() {
  if (!follower_.joinable()) return;
  stop_ = true;
  follower_.join();
}

bool ToolOutput::Copy(int from) {
  char buf[4096];
  ssize_t n = read(from, buf, sizeof buf);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) return false;
  velk::frame::WriteAll(show_fd_, std::string_view(buf, static_cast<size_t>(n)));
  return true;
}

void ToolOutput::Follow() {
  int fd = open(kToolLog, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 || lseek(fd, start_, SEEK_SET) < 0) {
    if (fd >= 0) close(fd);
    return;
  }
  for (;;) {
    // Read before the copying, not after: lines logged before the stop are then still copied in
    // this last round.
    bool last = stop_;  // read to the end once more after the stop
    while (Copy(fd)) {
    }
    if (last) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  close(fd);
}

}  // namespace velkwin
