/*
 * Forks test children, holds them at a pipe until the parent lets go, and turns their wait
 * statuses into plain codes. Nothing is ever written to the gate's pipe: the children wake when
 * its last write end closes, so the gate must exist before they are forked. Reap and ReapUntil
 * both take a child's status from the kernel, so a child reaped by one can't be reaped by the
 * other.
 */
#include "procs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace conc {

Gate::Gate() {
  if (pipe2(fds_, O_CLOEXEC) != 0) std::abort();
}

Gate::~Gate() {
  for (int fd : fds_)
    if (fd >= 0) close(fd);
}

void Gate::Wait() {
  // Our copy of the write end would keep the pipe open for ever.
  if (fds_[1] >= 0) close(fds_[1]);
  // The -1 keeps the destructor from closing a descriptor number that may have been reused since.
  fds_[1] = -1;
  char c;
  // The read returns 0 at end of file, once the parent and all siblings have closed their write
  // ends.
  while (read(fds_[0], &c, 1) < 0 && errno == EINTR) {
  }
}

void Gate::Open() {
  if (fds_[1] >= 0) close(fds_[1]);
  fds_[1] = -1;
}

pid_t Spawn(const std::function<int()> &fn) {
  // Unflushed output would be copied into the child and could be printed twice.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  return pid;
}

namespace {

// SIGKILL, for example, gives 128 + 9 = 137.
int CodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

int Reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return CodeOf(status);
}

std::vector<pid_t> ReapUntil(const std::vector<pid_t> &pids, size_t enough, double seconds,
                             std::vector<std::pair<pid_t, int>> *codes) {
  std::vector<pid_t> reaped;
  std::vector<pid_t> left = pids;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds));
  while (reaped.size() < enough && !left.empty() &&
         std::chrono::steady_clock::now() < deadline) {
    bool any = false;
    for (size_t i = 0; i < left.size();) {
      int status = 0;
      // Polls the listed pids one by one, so that the status of some other child is not consumed.
      if (waitpid(left[i], &status, WNOHANG) == left[i]) {
        codes->emplace_back(left[i], CodeOf(status));
        reaped.push_back(left[i]);
        left.erase(left.begin() + static_cast<long>(i));
        any = true;
      } else {
        i++;
      }
    }
    if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return reaped;
}

bool Alive(pid_t pid) {
  // Signal 0 also succeeds for a zombie, hence the look at its state below.
  if (kill(pid, 0) != 0) return false;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  std::string stat;
  if (!Snapshot(path, &stat)) return false;
  // "pid (comm) S ...": the state follows the last ')'.
  size_t close_paren = stat.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < stat.size() &&
         stat[close_paren + 2] != 'Z' && stat[close_paren + 2] != 'X';
}

Output Capture(const std::vector<std::string> &argv) {
  Output result;
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return result;
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 2);
    execv(args[0], args.data());
    _exit(127);
  }
  // With our write end open, the read below would never see end of file.
  close(p[1]);
  char buf[4096];
  for (;;) {
    ssize_t n = read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.out.append(buf, static_cast<size_t>(n));
  }
  close(p[0]);
  // Reaped after the pipe is drained: a child blocked on a full pipe would never exit.
  result.code = pid < 0 ? -1 : Reap(pid);
  return result;
}

void Figures(const char *fmt, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  std::printf("[ figures  ] %s\n", line);
  std::fflush(stdout);
}

bool Snapshot(const std::string &path, std::string *content) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  content->clear();
  char buf[16384];
  bool ok = true;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // What was read before an error stays in *content, but the result is false.
    if (n < 0) ok = false;
    if (n <= 0) break;
    content->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return ok;
}

}  // namespace conc
