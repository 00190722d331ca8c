// A program run as a child: the program path itself (no search, no shell),
// the argument vector as given, the caller's environment with added
// "NAME=value" items, each of the standard descriptors chosen, and nothing
// else of ours: every descriptor above 2 is closed in the child, whatever
// was opened without close-on-exec. The child is waited for by its own pid
// only, on every path. The exit code is made here and nowhere else.
#ifndef VELK_CHILD_PROCESS_H
#define VELK_CHILD_PROCESS_H

#include <signal.h>
#include <sys/types.h>

namespace velk::childproc {

// The exit code callers compare: the exit status, or 128 + the signal that
// ended the program; -1 for -1 (no child to wait for) or anything else.
int ExitCodeOf(int wait_status);
// The same from a SIGCHLD's siginfo (an event loop's child source).
int ExitCodeOf(const siginfo_t &si);

// What one of the child's descriptors 0-2 is.
struct Stdio {
  enum Kind {
    kOurs,  // the caller's own
    kNull,  // /dev/null
    kPipe,  // a pipe whose other end the caller gets (Child::Fd)
    kFd,    // the caller's descriptor `fd`, which stays the caller's
  };
  Kind kind = kOurs;
  int fd = -1;

  static Stdio Ours() { return {kOurs, -1}; }
  static Stdio Null() { return {kNull, -1}; }
  static Stdio Pipe() { return {kPipe, -1}; }
  static Stdio Descriptor(int fd) { return {kFd, fd}; }
};

struct ChildOptions {
  Stdio in, out, err;
  // "NAME=value" items laid over the caller's environment, NULL-terminated;
  // of two with the same name the later one counts. The strings and the
  // caller's environ are never changed.
  char *const *env_add = nullptr;
  // The child leads a process group of its own (so KillGroup reaches
  // whatever it starts).
  bool own_group = false;
  // Default dispositions for every signal and an empty signal mask in the
  // child; false leaves them as exec leaves the caller's.
  bool default_signals = true;
};

class Child {
 public:
  Child() = default;
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  // Closes the caller's pipe ends, then waits for a child not waited for.
  ~Child();

  // Starts path with argv (argv[0] included). 0, or an errno value: the
  // program could not be started (EINVAL: an env_add item is not
  // "NAME=value"); pipe_failed() tells a pipe that could not be made.
  // Once per Child.
  int Start(const char *path, char *const argv[], const ChildOptions &opt);
  bool pipe_failed() const { return pipe_failed_; }

  // The caller's end of the pipe to the child's descriptor n (0-2), or -1.
  int Fd(int n) const { return n >= 0 && n <= 2 ? pipe_[n] : -1; }
  // That end, now the caller's to close.
  int TakeFd(int n);
  void CloseFd(int n);

  pid_t pid() const { return pid_; }

  // The raw wait status, or -1 (errno says why) when it can't be waited for.
  int WaitStatus();
  // The exit code of ExitCodeOf.
  int Wait() { return ExitCodeOf(WaitStatus()); }
  // Waits at most `seconds`; false when the time ran out and the child still
  // runs. *wait_status: the raw wait status when it ended (-1: can't wait).
  bool WaitFor(int seconds, int *wait_status);
  // Kills the group the child leads (SIGKILL), then reaps the child.
  void KillGroup();
  // The child is no longer this object's to wait for.
  pid_t Release();

 private:
  pid_t pid_ = -1;
  int pipe_[3] = {-1, -1, -1};
  bool pipe_failed_ = false;
};

}  // namespace velk::childproc

#endif  // VELK_CHILD_PROCESS_H
