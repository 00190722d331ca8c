#include "passthrough.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char **environ;

namespace velkadapter {
namespace {

int ExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 127;
}

}  // namespace

std::string StockPath(const std::string &tool) { return "/usr/bin/" + tool; }

int ExecStock(const std::string &tool, int argc, char **argv) {
  std::string path = StockPath(tool);
  std::vector<char *> args;
  args.push_back(path.data());
  for (int i = 1; i < argc; i++) args.push_back(argv[i]);
  args.push_back(nullptr);
  execv(path.c_str(), args.data());
  std::fprintf(stderr, "%s: can't run %s: %s\n", tool.c_str(), path.c_str(), std::strerror(errno));
  return 127;
}

namespace {

// Spawns the tool; its standard output goes to out_fd when that is not -1.
// The child's pid, or -1 with a line on stderr.
pid_t Spawn(const std::string &tool, const std::vector<std::string> &args, int out_fd) {
  std::string path = StockPath(tool);
  std::vector<char *> argv;
  argv.push_back(path.data());
  std::vector<std::string> copy(args);
  for (std::string &a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::fprintf(stderr, "%s: can't run %s: %s\n", tool.c_str(), path.c_str(), std::strerror(rc));
    return -1;
  }
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 127;
  }
  return ExitCode(status);
}

}  // namespace

int RunStockPassingOutput(const std::string &tool, const std::vector<std::string> &args) {
  pid_t pid = Spawn(tool, args, -1);
  return pid < 0 ? 127 : Wait(pid);
}

int RunStock(const std::string &tool, const std::vector<std::string> &args, std::string *out) {
  out->clear();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return 127;
  pid_t pid = Spawn(tool, args, fds[1]);
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return 127;
  }
  char buf[8192];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  return Wait(pid);
}

bool WriteOut(const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace velkadapter
