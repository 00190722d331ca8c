// The test harness: a throw-away view of the whole file system per test
// process, captured syslog, and fake programs written by the tests.
//
// Every test program links velk_sandbox and uses its main(): before any test
// runs, the process enters a private mount namespace whose root is an
// overlay over the host's "/" with a tmpfs upper layer, with fresh /tmp,
// /run and /dev (device nodes bound from the host, /dev/log our own socket).
// Tests therefore use the real absolute paths (/etc/samba/smb.conf,
// /usr/velk/etc/private/..., /usr/local/bin/net) and nothing they write
// reaches the host. The appliance's standard directories exist
// (/usr/velk/etc/private, /usr/velk/sbin, /etc/samba, /var/log,
// /usr/local/bin, /var/lib/samba). ctest runs each test case in its own process, so each
// case starts from a clean view.
#ifndef VELK_TESTS_SANDBOX_H
#define VELK_TESTS_SANDBOX_H

#include <sys/types.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace sandbox {

// Enters the sandbox. Returns false (with the reason in *why) when the
// machine does not allow it; main() then skips the program.
bool Enter(std::string *why);
bool Entered();
// A file that exists only inside a sandbox (in its own /run): a helper
// program the tests run checks for it before touching real paths.
inline constexpr char kSandboxMarker[] = "/run/velk-sandbox";

// Harness internals: main() starts the syslog capture right after Enter().
void StartSyslogCapture();

// A directory descriptor of the host's real root, opened before the overlay
// was mounted (O_PATH, close-on-exec): lets a test prove that what it wrote
// did not reach the host.
int HostRootFd();

// ---- files --------------------------------------------------------------

// Writes a whole file, creating its directories (mode 0755). Aborts the test
// program on failure (a harness fault, not a test result).
void WriteFile(const std::string &path, const std::string &content,
               mode_t mode = 0644);
// The file's content; empty when it can't be read (see Exists).
std::string ReadFile(const std::string &path);
bool Exists(const std::string &path);  // lstat: a dangling link counts
void MakeDirs(const std::string &path, mode_t mode = 0755);
// The lines of a text without their line feeds; a last line without one
// counts too.
std::vector<std::string> SplitLines(const std::string &text);
// Without the blanks and tabs around it.
std::string Trim(const std::string &s);
// The "key = value" lines of one section ("global" for "[global]") of an
// ini-style file such as smb.conf, keys and values trimmed; empty when the
// file or the section is missing.
std::map<std::string, std::string> IniSection(const std::string &path,
                                              const std::string &section);
void Remove(const std::string &path);  // a missing file is fine
// The names in a directory that begin with prefix, sorted; "." and ".."
// never. Empty when the directory can't be read.
std::vector<std::string> DirNames(const std::string &dir, const std::string &prefix = "");

// ---- syslog ---------------------------------------------------------------

struct LogLine {
  int priority;      // 0..7 (LOG_EMERG..LOG_DEBUG); the facility is dropped
  int facility;      // as sent, already shifted right by 3
  std::string tag;   // the sender's tag (program name)
  std::string text;  // the message as sent, newline included if it had one
  pid_t pid = 0;     // the sender's pid when it logged with LOG_PID, else 0
};

// Everything logged to /dev/log inside the sandbox so far, by any process,
// in arrival order. The call first takes in what is queued, so a line sent
// before it is always there.
std::vector<LogLine> Syslog();
void ClearSyslog();
// True when a line at that priority contains `needle`.
bool Logged(int priority, const std::string &needle);
// True when any line at any priority contains `needle`.
bool LoggedAny(const std::string &needle);

// ---- fake programs -----------------------------------------------------------

// A fake of a program at an absolute path (e.g. /usr/local/bin/net). The
// test scripts answers by rules; the first rule whose argument patterns
// match wins. Every run is recorded.
//
//   sandbox::FakeProgram net("/usr/local/bin/net");
//   net.On({"ads", "info"}).Prints("Realm=CORP.EXAMPLE\n");
//   net.On({"ads", "join", "*"}).Exits(1).Times(1);   // first join fails
//   net.Otherwise().Exits(0);
//   net.Install();
//   ... run the code ...
//   auto runs = net.Runs();   // runs[0].argv, runs[0].env, runs[0].stdin_data
class FakeProgram {
 public:
  class Rule {
   public:
    // What the fake prints on standard output / error.
    Rule &Prints(const std::string &out);
    Rule &PrintsToStderr(const std::string &err);
    Rule &Exits(int status);
    // Kills itself with this signal after printing (exit status ignored).
    Rule &DiesBy(int signo);
    // Sleeps this long before printing and exiting (a hanging tool).
    Rule &Sleeps(double seconds);
    // Reads standard input to its end and records it (otherwise it is not
    // touched).
    Rule &ReadsStdin();
    // The rule applies at most n times; later runs fall to the next rule.
    Rule &Times(int n);
    // A /bin/sh script run after printing, with the fake's arguments as
    // "$@" (argv[1]...); for side effects such as writing files. Its exit
    // status is ignored.
    Rule &Runs(const std::string &shell_script);

   private:
    friend class FakeProgram;
    std::vector<std::string> patterns_;  // fnmatch patterns for argv[1..]
    bool exact_ = false;
    std::string out_, err_, script_;
    int status_ = 0, signo_ = 0, times_ = -1;
    double sleep_ = 0;
    bool read_stdin_ = false;
  };

  struct Run {
    std::vector<std::string> argv;             // argv[0] included
    std::map<std::string, std::string> env;    // the environment it got
    std::string stdin_data;                    // when the rule read stdin
    std::vector<int> open_fds;                 // descriptors open at start
    std::vector<int> non_default_signals;      // dispositions not SIG_DFL
    bool blocked_signals = false;              // a non-empty signal mask
    pid_t pid = 0, pgid = 0, sid = 0;
  };

  explicit FakeProgram(std::string path);

  // Matches when argv[1..] begin with arguments matching these fnmatch
  // patterns (more arguments may follow).
  Rule &On(std::vector<std::string> patterns);
  // Matches when argv[1..] are exactly these patterns, no more.
  Rule &OnExactly(std::vector<std::string> patterns);
  // The rule used when no other matches (default: print nothing, exit 0).
  Rule &Otherwise();

  // Writes the rules and puts the fake at its path (mode 0755). May be
  // called again after changing the rules; records are kept, and the new
  // rules' Times() budgets start afresh.
  void Install();
  // The runs so far, in order.
  std::vector<Run> Runs() const;
  const std::string &path() const { return path_; }

 private:
  std::string path_;
  std::string state_dir_;
  std::deque<Rule> rules_;  // a deque: a Rule & handed out stays valid
  Rule otherwise_;
};

// ---- processes ---------------------------------------------------------------

// Runs fn in a forked child and returns its exit status (fn's return value),
// or 128 + signal; -1 when the child can't be started or waited for. For
// tests that need a second process.
int RunInChild(const std::function<int()> &fn);

// A live process whose PID file is at `path` (written as the platform
// writes one: its id and a line feed) by the time the constructor returns;
// killed and reaped with the object.
class PidFileHolder {
 public:
  explicit PidFileHolder(const std::string &path);
  PidFileHolder(const PidFileHolder &) = delete;
  PidFileHolder &operator=(const PidFileHolder &) = delete;
  ~PidFileHolder();
  pid_t pid() const { return pid_; }
  // What the PID file holds.
  std::string text() const { return std::to_string(pid_) + "\n"; }

 private:
  pid_t pid_ = -1;
};

}  // namespace sandbox

#endif  // VELK_TESTS_SANDBOX_H
