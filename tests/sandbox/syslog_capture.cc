// Captured syslog: our own datagram socket at /dev/log inside the sandbox.
//
// glibc's syslog(3) sends one datagram per line, "<PRI>Mmm dd hh:mm:ss
// TAG: MSG" or "TAG[PID]: MSG" with LOG_PID, the message byte for byte
// (a trailing newline stays). A background thread takes datagrams off the
// socket as they come: the kernel queues only a handful of datagrams per
// socket, and a sender blocks while the queue is full, so a burst must be
// drained continuously. Every receive happens under one mutex, so Syslog()
// can take in what is still queued and keep the arrival order.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sandbox/sandbox.h"

namespace sandbox {
namespace {

constexpr char kLogPath[] = "/dev/log";

struct Capture {
  std::mutex mu;
  int fd = -1;
  pid_t owner = 0;  // a forked child must not take lines meant for us
  std::vector<LogLine> lines;
  std::vector<char> buf = std::vector<char>(1 << 20);
  std::atomic<bool> running{false};
};

Capture &State() {
  static Capture *c = new Capture;  // never destroyed: the thread outlives main()
  return *c;
}

[[noreturn]] void Die(const char *what) {
  std::fprintf(stderr, "syslog capture: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "Mmm dd hh:mm:ss " as glibc writes it (the day is blank-padded).
bool LooksLikeTimestamp(std::string_view s) {
  return s.size() >= 16 && s[3] == ' ' && s[6] == ' ' && s[9] == ':' && s[12] == ':' &&
         s[15] == ' ' && IsDigit(s[7]) && IsDigit(s[8]) && IsDigit(s[13]) && IsDigit(s[14]);
}

LogLine Parse(std::string_view d) {
  LogLine line{};
  line.priority = 0;
  line.facility = 0;
  if (d.size() > 2 && d[0] == '<') {
    size_t end = d.find('>');
    if (end != std::string_view::npos && end > 1 && end <= 4) {
      int pri = 0;
      bool ok = true;
      for (size_t i = 1; i < end; i++) {
        if (!IsDigit(d[i])) ok = false;
        pri = pri * 10 + (d[i] - '0');
      }
      if (ok) {
        line.priority = pri & 7;
        line.facility = pri >> 3;
        d.remove_prefix(end + 1);
      }
    }
  }
  if (LooksLikeTimestamp(d)) d.remove_prefix(16);
  size_t colon = d.find(": ");
  if (colon == std::string_view::npos) {
    line.text = std::string(d);
    return line;
  }
  std::string_view tag = d.substr(0, colon);
  line.text = std::string(d.substr(colon + 2));
  // "tag[pid]"
  if (!tag.empty() && tag.back() == ']') {
    size_t open = tag.rfind('[');
    if (open != std::string_view::npos && open + 2 < tag.size()) {
      std::string_view num = tag.substr(open + 1, tag.size() - open - 2);
      bool digits = true;
      pid_t pid = 0;
      for (char c : num) {
        if (!IsDigit(c)) digits = false;
        pid = pid * 10 + (c - '0');
      }
      if (digits) {
        line.pid = pid;
        tag = tag.substr(0, open);
      }
    }
  }
  line.tag = std::string(tag);
  return line;
}

// Takes in every datagram queued now. Caller holds c.mu.
void DrainLocked(Capture &c) {
  if (c.fd < 0 || getpid() != c.owner) return;
  for (;;) {
    ssize_t n = recv(c.fd, c.buf.data(), c.buf.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // EAGAIN: nothing more queued
    }
    c.lines.push_back(Parse(std::string_view(c.buf.data(), static_cast<size_t>(n))));
  }
}

void Receiver(Capture *c) {
  c->running.store(true);
  pollfd p{c->fd, POLLIN, 0};
  for (;;) {
    if (poll(&p, 1, -1) < 0 && errno != EINTR) return;
    std::lock_guard<std::mutex> lock(c->mu);
    DrainLocked(*c);
  }
}

}  // namespace

void StartSyslogCapture() {
  Capture &c = State();
  std::lock_guard<std::mutex> lock(c.mu);
  if (c.fd >= 0) return;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, kLogPath, sizeof kLogPath);
  unlink(kLogPath);
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) Die("bind /dev/log");
  chmod(kLogPath, 0666);  // senders that dropped privileges log too
  int size = 8 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  c.fd = fd;
  c.owner = getpid();
  // A child forked while the thread holds the mutex would find it locked
  // forever; fork only between receives.
  pthread_atfork([] { State().mu.lock(); }, [] { State().mu.unlock(); },
                 [] { State().mu.unlock(); });

  // The thread takes no signals: a test that blocks one in its own thread to
  // wait for it must not have it handled here behind its back.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  std::thread(Receiver, &c).detach();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // A new thread allocates while it starts (the sanitizers' allocator
  // among others), outside any lock the fork handlers take: a test that
  // forks at once would leave its child a locked allocator. Fork only once
  // the thread is in its loop.
  while (!c.running.load()) usleep(100);
}

std::vector<LogLine> Syslog() {
  Capture &c = State();
  std::lock_guard<std::mutex> lock(c.mu);
  DrainLocked(c);
  return c.lines;
}

void ClearSyslog() {
  Capture &c = State();
  std::lock_guard<std::mutex> lock(c.mu);
  DrainLocked(c);
  c.lines.clear();
}

bool Logged(int priority, const std::string &needle) {
  for (const LogLine &l : Syslog())
    if (l.priority == priority && l.text.find(needle) != std::string::npos) return true;
  return false;
}

bool LoggedAny(const std::string &needle) {
  for (const LogLine &l : Syslog())
    if (l.text.find(needle) != std::string::npos) return true;
  return false;
}

}  // namespace sandbox
