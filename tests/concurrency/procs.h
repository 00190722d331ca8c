// Processes for the load tests: children started together behind a gate,
// their exit codes, and the figures each test prints.
#ifndef VELK_TESTS_CONCURRENCY_PROCS_H
#define VELK_TESTS_CONCURRENCY_PROCS_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace conc {

// Children block on it until Open(); then all go at once.
class Gate {
 public:
  Gate();
  ~Gate();
  Gate(const Gate &) = delete;
  Gate &operator=(const Gate &) = delete;
  // In a child: returns when the gate opens.
  void Wait();
  // In the parent: lets every waiting child go.
  void Open();

 private:
  int fds_[2];
};

// Forks; the child runs fn and _exits with its result (no gtest teardown,
// no exit handlers of the parent's).
pid_t Spawn(const std::function<int()> &fn);
// The child's exit code, or 128 + the signal that ended it.
int Reap(pid_t pid);
// Reaps children as they end, for up to `seconds`, until `enough` of them
// have ended; their codes in *codes (pid -> code). The pids reaped.
std::vector<pid_t> ReapUntil(const std::vector<pid_t> &pids, size_t enough, double seconds,
                             std::vector<std::pair<pid_t, int>> *codes);
// True while the process exists and is not a zombie.
bool Alive(pid_t pid);

// A program run to its end: exit code (or 128 + signal) and standard output.
struct Output {
  int code = -1;
  std::string out;
};
Output Capture(const std::vector<std::string> &argv);

// One line of figures for the log of the run ("[ figures  ] ...").
void Figures(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// A whole file as one read sees it (one open, read to its end); false when
// it can't be opened.
bool Snapshot(const std::string &path, std::string *content);

}  // namespace conc

#endif  // VELK_TESTS_CONCURRENCY_PROCS_H
