/*
 * Turns snapshots of this process's children into progress lines on stdout. Each Poll compares the
 * pids found under /proc with running_, what earlier polls saw: a pid that is gone is reported as
 * ended, one still there may get a reminder, and a new one is described from its command line by
 * DescribeStep. Times are therefore as coarse as the polling, and a program that starts and ends
 * between two polls leaves no line. Finish reports whatever running_ still holds.
 */
#include "join_steps.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <set>
#include <sstream>

#include "cli.h"

namespace velkwin {
namespace {

constexpr std::chrono::seconds kReminder{5};

std::string Base(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The value after option opt, or "".
std::string After(const std::vector<std::string> &argv, const char *opt) {
  // The search starts past the program's name and stops one short of the end, so an option given
  // last, without a value, yields "".
  for (size_t i = 1; i + 1 < argv.size(); i++)
    if (argv[i] == opt) return argv[i + 1];
  return "";
}

// What a /proc file holds now; "" once its process is gone. A process may
// end while we read it (ESRCH): that is no error of ours, and no stream
// exception may take velkwin down for it.
std::string ProcFile(const std::string &path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Half a file is dropped, since a cut command line or pid list would pass for a whole one.
      out.clear();
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

// The children of every thread of this process.
std::set<pid_t> Children() {
  // The kernel lists a child under the thread that forked it, so the lists of all threads are
  // merged; reading one thread's alone would miss programs started from another.
  std::set<pid_t> out;
  DIR *d = opendir("/proc/self/task");
  if (!d) return out;
  while (struct dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::istringstream in(ProcFile(std::string("/proc/self/task/") + e->d_name + "/children"));
    for (pid_t pid; in >> pid;) out.insert(pid);
  }
  closedir(d);
  return out;
}

std::vector<std::string> CommandLine(pid_t pid) {
  const std::string all = ProcFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> argv;
  std::string cur;
  // Arguments are separated by NUL bytes: "net\0ads\0info\0" gives three strings. An empty
  // argument keeps its place, and a last one without its NUL is added after the loop.
  for (char c : all) {
    if (c == '\0') {
      argv.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) argv.push_back(cur);
  return argv;
}

std::string Seconds(std::chrono::steady_clock::duration d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s",
                std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 1000.0);
  return buf;
}

}  // namespace

StepText DescribeStep(const std::vector<std::string> &argv) {
  if (argv.empty()) return {};
  const std::string prog = Base(argv[0]);
  // Gives "" past the end, so the comparisons below need no check of the length.
  auto arg = [&](size_t i) { return i < argv.size() ? argv[i] : std::string(); };
  const std::string server = After(argv, "-S");
  const std::string dc = server.empty() ? "a domain controller" : server;
  if (prog == "net") {
    const std::string a1 = arg(1), a2 = arg(2);
    if (a1 == "ads" && a2 == "info")
      return {"asking " + dc + " for the domain's realm (net ads info)", "an answer from " + dc};
    if (a1 == "ads" && a2 == "lookup")
      return {"asking " + dc + " for the domain's NetBIOS name (net ads lookup)",
              "an answer from " + dc};
    if (a1 == "lookup")
      return {"looking up the domain's " + a2 + " servers (net lookup)", "the DNS server"};
    if (a1 == "ads" && a2 == "join")
      return {"creating the computer account (net ads join)",
              "the domain controller to create the account"};
    if (a1 == "ads" && a2 == "leave")
      return {"removing the computer account (net ads leave)", "the domain controller"};
    if (a1 == "ads" && a2 == "testjoin")
      return {"testing the computer account (net ads testjoin)", "the domain controller"};
    if (a1 == "setauthuser") return {};  // quick, and about a secret's store
    return {"running net " + a1 + (a2.empty() ? "" : " " + a2), "net to finish"};
  }
  if (prog == "nmblookup")
    return {"asking over NetBIOS for the domain's name (nmblookup)", "a NetBIOS answer"};
  if (prog == "velksyncdctime")
    return {"reading the domain controller's clock", "the domain controller's time"};
  if (prog == "ntpdate")
    return {"measuring the clock against the time source (ntpdate)", "the time server"};
  if (prog == "wbinfo") return {"asking winbind (wbinfo " + arg(1) + ")", "winbind"};
  if (prog == "velkdctest")
    return {"running the domain diagnostic (velkdctest)", "the diagnostic"};
  return {};  // copies of files and the like: quick and not news
}

void JoinSteps::Poll() {
  const std::set<pid_t> now = Children();
  const auto t = std::chrono::steady_clock::now();
  // The iterator moves on in two ways: erase returns the next entry, and only an entry that stays
  // reaches the ++it.
  for (auto it = running_.begin(); it != running_.end();) {
    if (now.count(it->first) == 0) {
      End(it->second);
      it = running_.erase(it);
      continue;
    }
    Running &r = it->second;
    // The threshold grows with the reminders printed: 5 s, then 10 s, then 15 s. At most one is
    // printed for each poll, so if the first poll to notice comes at 12 s, the next poll prints
    // the second.
    if (t - r.start >= kReminder * (r.reminders + 1)) {
      r.reminders++;
      std::printf("  ... still waiting for %s (%s)\n", Printable(r.text.waiting).c_str(),
                  Seconds(t - r.start).c_str());
      std::fflush(stdout);
    }
    ++it;
  }
  for (pid_t pid : now) {
    if (running_.count(pid)) continue;
    // A child that has ended since the listing gives an empty command line, hence an empty text,
    // and is skipped below.
    StepText text = DescribeStep(CommandLine(pid));
    // Not remembered when not worth a line: a child caught between its
    // fork and its exec still shows velkwin's own command line.
    if (text.doing.empty()) continue;
    running_[pid] = Running{text, t, 0};
    std::printf("  %s ...\n", Printable(text.doing).c_str());
    std::fflush(stdout);
  }
}

// The duration runs to the moment of this call, not to the program's actual exit, so it can be too
// long by up to one polling interval.
void JoinSteps::End(const Running &r) {
  std::printf("  %s: done in %s\n", Printable(r.text.doing).c_str(),
              Seconds(std::chrono::steady_clock::now() - r.start).c_str());
  std::fflush(stdout);
}

void JoinSteps::Finish() {
  // End leaves the map alone, so the loop may walk it; clearing it afterwards makes a second
  // Finish print nothing.
  for (const auto &[pid, r] : running_) End(r);
  running_.clear();
}

}  // namespace velkwin
