// The engine of every fake program. FakeProgram::Install() copies this binary
// to the fake's path, so a caller's exec runs it directly with exactly the
// argv it passed. It finds its state from its own path:
//
//   /run/velkfake/<path, '/' -> '_'>/
//     current           symlink to the rule set in force ("rules-N")
//     rules-N/rNNN/     one directory per rule, in order; rules-N/otherwise/
//       patterns        fnmatch patterns, each ended by a NUL
//       meta            "key value" lines: exact status signal sleep_ns times stdin
//       out err script  raw bytes
//       uses/           one O_EXCL marker per use when the rule has a budget
//     runs/NNNNNN       one record per run, in start order
//
// A record is a run of fields "<name> <length>\n<bytes>\n"; numbers are
// fields too. Fields, in order: pid pgid sid blocked fds signals, then one
// "arg" per argv element, one "env" per environment string, and "stdin"
// chunks appended while standard input is read. The record is written
// whole before anything else happens, so a fake that hangs or is killed
// still leaves it.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "frame/write_all.h"

extern char **environ;

namespace {

using velk::frame::WriteAll;

constexpr char kStateRoot[] = "/run/velkfake/";

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

bool ReadAll(const std::string &path, std::string *out) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
  }
}

void AddField(std::string *rec, const char *name, const std::string &value) {
  *rec += name;
  *rec += ' ';
  *rec += std::to_string(value.size());
  *rec += '\n';
  *rec += value;
  *rec += '\n';
}

std::string JoinInts(const std::vector<int> &v) {
  std::string s;
  for (int x : v) {
    if (!s.empty()) s += ' ';
    s += std::to_string(x);
  }
  return s;
}

// Everything about how we were started, gathered before we open any file.
std::string Snapshot(int argc, char **argv) {
  std::vector<int> fds;
  if (DIR *d = opendir("/proc/self/fd")) {
    int own = dirfd(d);
    while (dirent *e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      int fd = std::atoi(e->d_name);
      if (fd != own) fds.push_back(fd);
    }
    closedir(d);
  }
  std::vector<int> handled, blocked;
  sigset_t mask;
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  for (int sig = 1; sig <= 64; sig++) {
    if (sigismember(&mask, sig) == 1) blocked.push_back(sig);
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction sa;
    if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler != SIG_DFL) handled.push_back(sig);
  }
  std::string rec;
  AddField(&rec, "pid", std::to_string(getpid()));
  AddField(&rec, "pgid", std::to_string(getpgrp()));
  AddField(&rec, "sid", std::to_string(getsid(0)));
  AddField(&rec, "blocked", JoinInts(blocked));
  AddField(&rec, "fds", JoinInts(fds));
  AddField(&rec, "signals", JoinInts(handled));
  for (int i = 0; i < argc; i++) AddField(&rec, "arg", argv[i]);
  for (char **e = environ; e && *e; e++) AddField(&rec, "env", *e);
  return rec;
}

std::optional<std::string> StateDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  std::string self(buf, static_cast<size_t>(n));
  const std::string deleted = " (deleted)";  // replaced by a new Install()
  if (self.size() > deleted.size() &&
      self.compare(self.size() - deleted.size(), deleted.size(), deleted) == 0)
    self.resize(self.size() - deleted.size());
  for (char &c : self)
    if (c == '/') c = '_';
  return kStateRoot + self;
}

// Publishes the record under the next free number: written to a private
// name first, then linked into place (link fails on a taken name, like
// O_EXCL), so a reader never sees half a record.
std::string Record(const std::string &dir, const std::string &rec) {
  const std::string runs = dir + "/runs/";
  const std::string tmp = runs + ".new." + std::to_string(getpid());
  {
    Fd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0 || !WriteAll(fd.get(), rec)) return "";
  }
  long next = 0;  // start past the records there are; collisions move on
  if (DIR *d = opendir(runs.c_str())) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') next++;
    closedir(d);
  }
  for (;; next++) {
    char name[32];
    std::snprintf(name, sizeof name, "%06ld", next);
    std::string path = runs + name;
    if (link(tmp.c_str(), path.c_str()) == 0) {
      unlink(tmp.c_str());
      return path;
    }
    if (errno != EEXIST) {
      unlink(tmp.c_str());
      return "";
    }
  }
}

struct Rule {
  std::vector<std::string> patterns;
  bool exact = false, read_stdin = false;
  int status = 0, signo = 0;
  long times = -1;
  long long sleep_ns = 0;
  std::string out, err, script;
};

std::optional<Rule> LoadRule(const std::string &dir) {
  std::string meta, pats;
  if (!ReadAll(dir + "/meta", &meta) || !ReadAll(dir + "/patterns", &pats)) return std::nullopt;
  Rule r;
  ReadAll(dir + "/out", &r.out);
  ReadAll(dir + "/err", &r.err);
  ReadAll(dir + "/script", &r.script);
  for (size_t start = 0, nul; (nul = pats.find('\0', start)) != std::string::npos; start = nul + 1)
    r.patterns.push_back(pats.substr(start, nul - start));
  size_t pos = 0;
  while (pos < meta.size()) {
    size_t eol = meta.find('\n', pos);
    if (eol == std::string::npos) eol = meta.size();
    std::string line = meta.substr(pos, eol - pos);
    pos = eol + 1;
    size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    std::string key = line.substr(0, sp);
    long long v = std::strtoll(line.c_str() + sp + 1, nullptr, 10);
    if (key == "exact") r.exact = v != 0;
    else if (key == "stdin") r.read_stdin = v != 0;
    else if (key == "status") r.status = static_cast<int>(v);
    else if (key == "signal") r.signo = static_cast<int>(v);
    else if (key == "times") r.times = static_cast<long>(v);
    else if (key == "sleep_ns") r.sleep_ns = v;
  }
  return r;
}

bool Matches(const Rule &r, int argc, char **argv) {
  size_t given = static_cast<size_t>(argc > 0 ? argc - 1 : 0);
  if (given < r.patterns.size() || (r.exact && given != r.patterns.size())) return false;
  for (size_t i = 0; i < r.patterns.size(); i++)
    if (fnmatch(r.patterns[i].c_str(), argv[1 + i], 0) != 0) return false;
  return true;
}

// Takes one use of the rule's budget; one marker file per use keeps
// concurrent runs from taking the same one.
bool TakeUse(const Rule &r, const std::string &dir) {
  if (r.times < 0) return true;
  for (long i = 0; i < r.times; i++) {
    std::string marker = dir + "/uses/" + std::to_string(i);
    int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

std::optional<Rule> PickRule(const std::string &state, int argc, char **argv) {
  const std::string set = state + "/current/";
  for (int i = 0;; i++) {
    char name[16];
    std::snprintf(name, sizeof name, "r%03d", i);
    std::optional<Rule> r = LoadRule(set + name);
    if (!r) break;
    if (Matches(*r, argc, argv) && TakeUse(*r, set + name)) return r;
  }
  std::optional<Rule> r = LoadRule(set + "otherwise");
  if (r && TakeUse(*r, set + "otherwise")) return r;
  return std::nullopt;
}

void ReadStdin(const std::string &record) {
  Fd rec(record.empty() ? -1 : open(record.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = read(0, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (rec.get() >= 0) {
      std::string field;
      AddField(&field, "stdin", std::string(buf.data(), static_cast<size_t>(n)));
      WriteAll(rec.get(), field);
    }
  }
}

void Sleep(long long ns) {
  if (ns <= 0) return;
  timespec left{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void Print(const std::string &out, const std::string &err) {
  // A reader that went away is the caller's business, not a crash of ours.
  struct sigaction ign{}, old{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old);
  WriteAll(1, out);
  WriteAll(2, err);
  sigaction(SIGPIPE, &old, nullptr);
}

void RunScript(const std::string &script, int argc, char **argv) {
  if (script.empty()) return;
  std::vector<char *> args = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                              const_cast<char *>(script.c_str()), const_cast<char *>("sh")};
  for (int i = 1; i < argc; i++) args.push_back(argv[i]);
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return;
  if (pid == 0) {
    execv("/bin/sh", args.data());
    _exit(127);
  }
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

[[noreturn]] void Die(int signo, int status) {
  if (signo > 0) {
    signal(signo, SIG_DFL);
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, signo);
    sigprocmask(SIG_UNBLOCK, &s, nullptr);
    raise(signo);
  }
  _exit(status);
}

}  // namespace

int main(int argc, char **argv) {
  const std::string rec = Snapshot(argc, argv);
  std::optional<std::string> state = StateDir();
  if (!state) return 0;
  const std::string record = Record(*state, rec);
  std::optional<Rule> rule = PickRule(*state, argc, argv);
  if (!rule) return 0;
  if (rule->read_stdin) ReadStdin(record);
  Sleep(rule->sleep_ns);
  Print(rule->out, rule->err);
  RunScript(rule->script, argc, argv);
  Die(rule->signo, rule->status);
}
