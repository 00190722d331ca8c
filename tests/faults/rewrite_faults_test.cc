// Every writer of a shared file, killed at each step of its rewrite and
// fed I/O errors at each step, and once more on a tmpfs too small for it.
//
// A driver program does one rewrite under strace. For each system call of
// the write family, the syncs, the renames and openat, and for N = 1, 2,
// ... counted from the driver's mark, strace kills the driver (or fails the
// call with ENOSPC / EIO, at the N-th call only or from it on) until a run
// passes without an injection. After every run each target is its old file
// or its new one, whole and with its mode. After a kill, one clean run
// must leave the directories as a clean run from the start leaves them: a
// temporary of the dead writer is cleaned up. After an I/O error the call
// reports failure with the old files in place, or success with the new
// ones, and leaves neither a temporary nor a descriptor behind.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "faults/report.h"
#include "sandbox/sandbox.h"
#include "vlibc.h"

extern char **environ;

namespace {

constexpr char kStrace[] = "/usr/bin/strace";
constexpr char kReport[] = "/run/velk-fault.report";
constexpr char kTrace[] = "/run/velk-fault.trace";
constexpr char kSmbConf[] = "/etc/samba/smb.conf";
constexpr char kSmbInfo[] = "/etc/samba/smbinfo.conf";
constexpr char kVelkInfo[] = "/etc/velkinfo.conf";
constexpr char kDomainList[] = "/usr/velk/etc/private/domain_list";
constexpr char kStateFile[] = "/var/log/winlock.state";
constexpr char kWorkgroup[] = "/usr/velk/etc/private/workgroup";
constexpr char kAdsInfo[] = "/usr/velk/etc/private/adsinfo";
constexpr char kDomainInfo[] = "/usr/velk/etc/private/domain_info";
constexpr char kSmbLib[] = "/var/packages/SMBService/target/usr/lib/libvelksmb.so";
// Far beyond any writer here: a loop that gets this far never ends.
constexpr int kMaxSteps = 3000;

const std::vector<std::string> kSyscalls = {"write",  "pwrite64",  "writev",
                                            "fsync",  "fdatasync", "rename",
                                            "renameat", "renameat2", "openat"};

// ---- files and their states -----------------------------------------------------

struct FileSpec {
  std::string path, content;
  mode_t mode;
};

struct State {
  bool exists = false;
  std::string content;
  mode_t mode = 0;
  bool operator==(const State &o) const {
    return exists == o.exists && content == o.content && mode == o.mode;
  }
  bool operator<(const State &o) const {
    return std::tie(exists, content, mode) < std::tie(o.exists, o.content, o.mode);
  }
};

State StateOf(const std::string &path) {
  State s;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.mode = st.st_mode & 07777;
  s.content = S_ISREG(st.st_mode) ? sandbox::ReadFile(path) : "<not a regular file>";
  return s;
}

std::set<std::string> Listing(const std::string &dir) {
  VLIBCSzList *list = nullptr;
  std::set<std::string> names;
  if (VLIBCFileEnumDir(dir.c_str(), nullptr, &list, 0) >= 0)
    for (int i = 0; i < list->nItem; i++) names.insert(VLIBCSzListGet(list, i));
  VLIBCSzListFree(list);
  return names;
}

std::string Join(const std::set<std::string> &names) {
  std::string text;
  for (const auto &n : names) text += n + " ";
  return text;
}

std::string DirOf(const std::string &path) { return path.substr(0, path.rfind('/')); }

// ---- the writers ------------------------------------------------------------------

enum class Result {
  kZeroOrMinusOne,    // 0 done, -1 failed
  kPositive,          // > 0 done, < 0 failed (0: nothing to write to)
  kNonNegative,       // >= 0 done, < 0 failed
  kOneOrMinusOne,     // 1 written, -1 failed
  kNone,              // returns nothing: only the files tell
};

struct Writer {
  std::string name;                // the driver's name for it
  std::vector<FileSpec> files;     // the fixture, before every run
  std::vector<std::string> targets;
  Result result;
  // A failure that the writer is documented to pass over (a rename that
  // fails "just goes through"), so success may come with the old file.
  bool success_may_keep_old = false;
  // The temporary stays when the rename fails (documented); the next run,
  // once this process is gone, takes it away.
  bool failed_rename_keeps_temporary = false;
  // Files that the documented clean-up after a killed run removes.
  std::vector<std::string> cleaned_after_kill;
  std::function<void()> fakes;
  // Whole files a reader may see between the old and the new, for writers
  // that replace the file more than once.
  std::function<std::vector<std::string>(const std::string &old)> between;
  // A writer whose old file is its own output: a first clean run from
  // these files makes it, and it joins the fixture (with mode 0640).
  std::vector<FileSpec> first_files;
  std::string tmpfs_dir;           // the directory that a full tmpfs covers
  std::vector<std::string> tmpfs_keep;
  // Files of that directory that a step before the rewrite writes in place
  // (the command runner's output file, opened "w"): a full disk leaves them
  // cut short, a fault of that step and not of this writer.
  std::vector<std::string> tmpfs_written_in_place;
};

bool Succeeded(Result r, int rc) {
  switch (r) {
    case Result::kZeroOrMinusOne: return rc == 0;
    case Result::kPositive: return rc > 0;
    case Result::kNonNegative: return rc >= 0;
    case Result::kOneOrMinusOne: return rc == 1;
    case Result::kNone: return true;
  }
  return false;
}

bool Failed(Result r, int rc) {
  switch (r) {
    case Result::kZeroOrMinusOne:
    case Result::kOneOrMinusOne: return rc == -1;
    case Result::kPositive:
    case Result::kNonNegative: return rc < 0;
    case Result::kNone: return false;
  }
  return false;
}

const char kSmbConfText[] =
    "# the appliance's SMB settings\n"
    "[global]\n"
    "\tworkgroup = CORP\n"
    "\trealm = CORP.EXAMPLE.COM\n"
    "\tserver string = before the rewrite\n"
    "\twins server = 10.1.1.1\n"
    "\n"
    "[share]\n"
    "\tpath = /volume1/share\n";

// The files every writer finds, in modes no writer would give a new file.
std::vector<FileSpec> Common() {
  return {
      {kSmbConf, kSmbConfText, 0640},
      {kSmbInfo, "[global]\n\tprev domain = CORP\n\n[kept elsewhere]\n\tnote = dropped\n", 0640},
      {kVelkInfo, "wins=\"none\"\ndomainjoined=\"no\"\nmodel=\"test\"\n", 0600},
  };
}

std::vector<FileSpec> With(std::vector<FileSpec> extra) {
  std::vector<FileSpec> files = Common();
  for (FileSpec &f : extra) {
    bool replaced = false;
    for (FileSpec &c : files)
      if (c.path == f.path) c = f, replaced = true;
    if (!replaced) files.push_back(f);
  }
  return files;
}

std::string RawUsers() {
  std::string raw;
  for (int i = 0; i < 40; i++)
    raw += "user" + std::to_string(i) + "\t" + std::to_string(1100 + i) + "\tUser number " +
           std::to_string(i) + "\n";
  return raw;
}

Writer Make(std::string name, std::vector<FileSpec> files, std::vector<std::string> targets,
            Result result) {
  Writer w;
  w.name = std::move(name);
  w.files = std::move(files);
  w.targets = std::move(targets);
  w.result = result;
  return w;
}

std::vector<Writer> Writers() {
  const std::string trusts_on = "[global]\n\tenable trusted domains = yes\n";
  std::vector<Writer> writers = {
      Make("smbconf-global", Common(), {kSmbConf}, Result::kPositive),
      Make("section-key", Common(), {kSmbConf}, Result::kZeroOrMinusOne),
      Make("wins", Common(), {kVelkInfo, kSmbConf}, Result::kZeroOrMinusOne),
      Make("smbinfo", Common(), {kSmbInfo}, Result::kZeroOrMinusOne),
      Make("velkinfo", Common(), {kVelkInfo}, Result::kNonNegative),
      Make("nsswitch",
           With({{"/etc/nsswitch.conf",
                  "# name services\npasswd:         files systemd\ngroup:          files\n"
                  "hosts:          files dns\n",
                  0640}}),
           {"/etc/nsswitch.conf"}, Result::kNonNegative),
      Make("krb5conf",
           With({{"/etc/krb5.conf", "[libdefaults]\n\tdefault_realm = OLD.EXAMPLE\n", 0640}}),
           {"/etc/krb5.conf"}, Result::kOneOrMinusOne),
      // The name is asked of the controller by "net ads info" into adsinfo
      // (the runner's file, beside the target) first.
      Make("workgroup",
           With({{kWorkgroup, "Workgroup=OLD\n", 0640},
                 {kAdsInfo, "LDAP_server=10.0.0.9\nworkgroup=OLD\n", 0640}}),
           {kWorkgroup}, Result::kZeroOrMinusOne),
      Make("domain-info",
           With({{kDomainInfo,
                  "ads:realm=CORP.EXAMPLE.COM\nads:dc_name=dc1.corp.example.com\n"
                  "rpc:server_type=Windows 2019\n",
                  0640}}),
           {kDomainInfo}, Result::kZeroOrMinusOne),
      Make("state",
           With({{kStateFile,
                  "VELKWinsJoinDomain=\"success\"\nwinstate_func=\"VELKWinsJoinDomain\"\n"
                  "winstate_error=\"success\"\n",
                  0640}}),
           {kStateFile}, Result::kZeroOrMinusOne),
      Make("domain-list", With({{kDomainList, "CORP\nOLDTRUST\n", 0640}}), {kDomainList},
           Result::kNone),
      Make("trust-info",
           With({{kSmbInfo, trusts_on, 0640},
                 {kDomainList, "CORP\nPARTNER\n", 0640},
                 {"/run/samba/winbind_domain_list", "CORP\nPARTNER\n", 0644},
                 {"/usr/velk/etc/private/trust_domain_info",
                  "[CORP]\n\tFQDN=CORP.EXAMPLE.COM\n\tSID=S-1-5-21-1-2-3\n", 0640}}),
           {"/usr/velk/etc/private/trust_domain_info"}, Result::kZeroOrMinusOne),
      Make("domain-ou",
           With({{kSmbInfo, "[global]\n", 0640},
                 {"/usr/velk/etc/private/domain_ou", "Old\t-\tOU=Old,DC=corp\n", 0640}}),
           {"/usr/velk/etc/private/domain_ou"}, Result::kZeroOrMinusOne),
      Make("plain-db",
           With({{kSmbInfo, "[global]\n", 0640},
                 {"/usr/velk/etc/private/domain_user.CORP", RawUsers(), 0640}}),
           {"/usr/velk/etc/private/.db.domain_user"}, Result::kZeroOrMinusOne),
  };
  for (Writer &w : writers) {
    // A failing rename of domain_list is documented to be passed over.
    if (w.name == "domain-list") w.success_may_keep_old = w.failed_rename_keeps_temporary = true;
    // An smbinfo.conf that can't be read says "trusted domains not
    // served", and then the update is documented to succeed doing nothing.
    if (w.name == "trust-info") w.success_may_keep_old = true;
    // A killed OU update leaves its PID file, which the stop-updating
    // clean-up removes.
    if (w.name == "domain-ou") w.cleaned_after_kill = {"/tmp/domain_list.pid"};
  }
  return writers;
}

// The extra set-up of writers that run programs or need the SMB service.
void CompleteWriter(Writer &w) {
  if (w.name == "trust-info") {
    w.fakes = [] {
      static sandbox::FakeProgram wbinfo("/usr/local/bin/wbinfo");
      wbinfo.On({"-e", "--verbose"})
          .Prints("[CORP]\n\tFQDN=CORP.EXAMPLE.COM\n\tSID=S-1-5-21-1-2-3\n"
                  "[PARTNER]\n\tFQDN=PARTNER.EXAMPLE.NET\n\tSID=S-1-5-21-7-8-9\n");
      wbinfo.Otherwise().Prints("CORP\nPARTNER\n");
      wbinfo.Install();
    };
  } else if (w.name == "workgroup") {
    // nmblookup answers when the ads info run could not be kept (a full
    // disk), so that the workgroup file's own write meets the fault too.
    w.fakes = [] {
      static sandbox::FakeProgram net("/usr/local/bin/net");
      net.On({"ads", "info", "-S", "10.0.0.5"})
          .Prints("LDAP_server=10.0.0.5\nRealm=CORP.EXAMPLE.COM\nworkgroup=corp\n");
      net.Install();
      static sandbox::FakeProgram nmblookup("/usr/local/bin/nmblookup");
      nmblookup.On({"-A", "10.0.0.5"})
          .Prints("Looking up status of 10.0.0.5\n\tCORP            <1c> - <GROUP> B <ACTIVE> \n");
      nmblookup.Install();
    };
    w.tmpfs_written_in_place = {"adsinfo"};
  } else if (w.name == "domain-ou") {
    w.fakes = [] {
      static sandbox::FakeProgram net("/usr/local/bin/net");
      net.On({"ads", "velkdb", "ou", "-P"})
          .Prints("Sales\t-\tOU=Sales,DC=corp,DC=example,DC=com\n"
                  "Staff\t-\tOU=Staff,DC=corp,DC=example,DC=com\n");
      net.Install();
    };
  } else if (w.name == "plain-db") {
    w.fakes = [] {
      sandbox::WriteFile(kSmbLib, sandbox::ReadFile(VELK_SMB_LIBRARY), 0755);
    };
    w.first_files = {{"/usr/velk/etc/private/domain_user.CORP", "old\t1000\tThe old one\n", 0640}};
  } else if (w.name == "state") {
    // Three replacements, each whole: the step key, then the function,
    // then the error text.
    w.between = [](const std::string &old) {
      std::vector<std::string> seen;
      const std::string scratch = "/run/velk-fault.state";
      sandbox::WriteFile(scratch, old);
      const char *steps[][2] = {{"VELKWinsJoinDomain", "start"},
                                {"winstate_func", "VELKWinsJoinDomain"}};
      for (const auto &step : steps) {
        VLIBCFileSetKeyValue(scratch.c_str(), step[0], step[1], nullptr);
        seen.push_back(sandbox::ReadFile(scratch));
      }
      sandbox::Remove(scratch);
      return seen;
    };
  }
  const std::string dir = DirOf(w.targets.back());
  w.tmpfs_dir = dir;
  for (const FileSpec &f : w.files)
    if (DirOf(f.path) == dir) w.tmpfs_keep.push_back(f.path.substr(dir.size() + 1));
}

// ---- running the driver -----------------------------------------------------------

struct Outcome {
  faults::Report report{};
  int status = -1;
  std::string trace;
};

int Spawn(const std::vector<std::string> &args, const std::vector<std::string> &env_add) {
  std::vector<std::string> env;
  for (char **e = environ; *e; e++) env.emplace_back(*e);
  for (const auto &e : env_add) env.push_back(e);
  std::vector<char *> argv, envp;
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto &e : env) envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// The driver once, under strace when `strace_args` is not empty; with
// `children`, the programs it runs are traced (and faulted) too.
Outcome Drive(const Writer &w, const std::vector<std::string> &strace_args,
              const std::vector<std::string> &env_add = {}, bool children = true) {
  sandbox::WriteFile(kReport, std::string(sizeof(faults::Report), '\0'), 0600);
  sandbox::Remove(kTrace);
  std::vector<std::string> args;
  if (!strace_args.empty()) {
    args = {kStrace, "-qq", "-o", kTrace};
    if (children) args.push_back("-f");
    args.insert(args.end(), strace_args.begin(), strace_args.end());
  }
  args.push_back(VELK_FAULT_DRIVER);
  args.push_back(w.name);
  std::vector<std::string> env = {std::string(faults::kReportEnv) + "=" + kReport,
                                  // LeakSanitizer can't run under a tracer.
                                  "ASAN_OPTIONS=detect_leaks=0"};
  env.insert(env.end(), env_add.begin(), env_add.end());
  Outcome run;
  run.status = Spawn(args, env);
  std::string bytes = sandbox::ReadFile(kReport);
  if (bytes.size() >= sizeof run.report) std::memcpy(&run.report, bytes.data(), sizeof run.report);
  if (!strace_args.empty()) run.trace = sandbox::ReadFile(kTrace);
  return run;
}

// ---- the fixture --------------------------------------------------------------------

class RewriteFaults : public testing::Test {
 protected:
  void Load(const std::string &name) {
    for (Writer &w : Writers())
      if (w.name == name) writer_ = w;
    ASSERT_EQ(writer_.name, name);
    CompleteWriter(writer_);
    if (writer_.fakes) writer_.fakes();
    if (!writer_.first_files.empty()) {
      for (const FileSpec &f : writer_.files) sandbox::WriteFile(f.path, f.content, f.mode);
      for (const FileSpec &f : writer_.first_files) sandbox::WriteFile(f.path, f.content, f.mode);
      Outcome first = Drive(writer_, {});
      ASSERT_TRUE(Succeeded(writer_.result, first.report.rc)) << "the first run failed";
      for (const std::string &t : writer_.targets)
        writer_.files.push_back({t, sandbox::ReadFile(t), 0640});
    }
    for (const FileSpec &f : writer_.files) sandbox::WriteFile(f.path, f.content, f.mode);
    for (const std::string &t : writer_.targets) dirs_.insert(DirOf(t));
    for (const std::string &d : dirs_) pristine_[d] = Listing(d);
    for (const std::string &t : writer_.targets) old_[t] = StateOf(t);

    // A clean run from the old files gives the new ones.
    Outcome clean = Drive(writer_, {});
    ASSERT_EQ(clean.report.done, 1) << "the driver did not finish a clean run";
    ASSERT_TRUE(Succeeded(writer_.result, clean.report.rc)) << "rc " << clean.report.rc;
    for (const std::string &t : writer_.targets) {
      new_[t] = StateOf(t);
      ASSERT_TRUE(new_[t].exists) << t;
      ASSERT_FALSE(new_[t] == old_[t]) << t << " was not changed by the rewrite";
      EXPECT_EQ(new_[t].mode, old_[t].mode) << t << ": the old mode was not kept";
    }
    for (const std::string &d : dirs_) written_[d] = Listing(d);
    if (writer_.between)
      for (const std::string &text : writer_.between(old_[writer_.targets[0]].content)) {
        State s = old_[writer_.targets[0]];
        s.content = text;
        between_.insert(s);
      }

    // Where each system call stands when the rewrite starts.
    Reset();
    std::string all;
    for (const std::string &s : kSyscalls) all += s + ",";
    Outcome counting = Drive(writer_, {"-e", "trace=" + all + "getppid"});
    ASSERT_EQ(counting.report.done, 1);
    std::istringstream lines(counting.trace);
    std::string main_pid;
    for (std::string line; std::getline(lines, line);) {
      size_t blank = line.find(' ');
      if (blank == std::string::npos) continue;
      std::string pid = line.substr(0, blank);
      if (main_pid.empty()) main_pid = pid;
      if (pid != main_pid) continue;
      // strace pads the pid column.
      std::string call = line.substr(line.find_first_not_of(' ', blank));
      call = call.substr(0, call.find('('));
      if (call == "getppid") break;
      before_mark_[call]++;
    }
    Reset();
  }

  // Back to the old files, with nothing else in the watched directories.
  void Reset() {
    for (const std::string &d : dirs_)
      for (const std::string &name : Listing(d))
        if (!pristine_[d].count(name)) sandbox::Remove(d + "/" + name);
    for (const FileSpec &f : writer_.files) sandbox::WriteFile(f.path, f.content, f.mode);
    for (const std::string &c : writer_.cleaned_after_kill) sandbox::Remove(c);
  }

  // Each target is its old file, its new one or (for a writer that
  // replaces it more than once) one of the whole files between.
  void ExpectWholeFiles(const std::string &what) {
    for (const std::string &t : writer_.targets) {
      State now = StateOf(t);
      EXPECT_TRUE(now == old_[t] || now == new_[t] || between_.count(now))
          << what << ": " << t << " is neither the old file nor the new one (mode "
          << std::oct << now.mode << std::dec << "):\n" << now.content;
    }
  }

  void ExpectDirectories(const std::map<std::string, std::set<std::string>> &want,
                         const std::string &what) {
    for (const std::string &d : dirs_) {
      std::set<std::string> now = Listing(d);
      EXPECT_EQ(now, want.at(d)) << what << ": " << d << " holds [" << Join(now)
                                 << "], expected [" << Join(want.at(d)) << "]";
    }
  }

  bool AllAre(const std::map<std::string, State> &states) {
    for (const std::string &t : writer_.targets)
      if (!(StateOf(t) == states.at(t))) return false;
    return true;
  }

  // Whether strace killed a process or failed a call in this run.
  static bool Injected(const Outcome &run) {
    return run.trace.find("(INJECTED)") != std::string::npos ||
           run.trace.find("killed by SIGKILL") != std::string::npos;
  }

  // Kill at every step of every call of the set.
  void KillAtEveryStep() {
    int runs = 0, kills = 0;
    for (const std::string &call : kSyscalls) {
      for (int n = before_mark_[call] + 1;; n++) {
        ASSERT_LT(n, before_mark_[call] + kMaxSteps) << call << ": the loop does not end";
        Outcome run = Drive(writer_, {"-e", "trace=" + call, "-e",
                                  "inject=" + call + ":signal=SIGKILL:when=" + std::to_string(n)});
        runs++;
        std::string what = "killed at " + call + " #" + std::to_string(n);
        ExpectWholeFiles(what);
        if (!Injected(run)) {
          EXPECT_EQ(run.report.done, 1) << call << " #" << n << ": no kill, yet no finish";
          break;
        }
        kills++;
        // What the dead writer left, a clean run takes away.
        for (const std::string &c : writer_.cleaned_after_kill) sandbox::Remove(c);
        Outcome again = Drive(writer_, {});
        EXPECT_TRUE(Succeeded(writer_.result, again.report.rc)) << what << ", then a clean run";
        ExpectDirectories(written_, what + ", then a clean run");
        if (HasFailure()) return;
        Reset();
      }
      Reset();
    }
    std::printf("[ figures ] %s: %d runs, %d killed\n", writer_.name.c_str(), runs, kills);
    RecordProperty("runs", runs);
    RecordProperty("kills", kills);
  }

  // One error at every step, and the same error from every step on.
  void ErrorAtEveryStep(const std::string &error) {
    int runs = 0, faults = 0;
    for (const std::string &call : kSyscalls) {
      for (const char *onward : {"", "+"}) {
        for (int n = before_mark_[call] + 1;; n++) {
          ASSERT_LT(n, before_mark_[call] + kMaxSteps) << call << ": the loop does not end";
          // Into the writer alone: a program that loses its output and
          // still exits 0 can't be told from one that printed nothing.
          Outcome run = Drive(writer_,
                              {"-e", "trace=" + call, "-e",
                               "inject=" + call + ":error=" + error +
                                   ":when=" + std::to_string(n) + onward},
                              {}, /*children=*/false);
          runs++;
          std::string what = error + " at " + call + " #" + std::to_string(n) + onward;
          ASSERT_EQ(run.report.done, 1) << what << ": the driver did not finish (status "
                                        << run.status << ", started " << run.report.started
                                        << "); its trace:\n" << run.trace;
          ExpectWholeFiles(what);
          EXPECT_EQ(run.report.fds_after, run.report.fds_before)
              << what << ": descriptors left open: " << run.report.leaked;
          if (!Injected(run)) {
            EXPECT_TRUE(Succeeded(writer_.result, run.report.rc)) << what;
            break;
          }
          faults++;
          int rc = run.report.rc;
          if (Succeeded(writer_.result, rc) && AllAre(new_)) {
            ExpectDirectories(written_, what + " (done all the same)");
          } else if (Failed(writer_.result, rc) ||
                     (writer_.success_may_keep_old && Succeeded(writer_.result, rc))) {
            // Nothing but the targets may have changed, each whole.
            std::map<std::string, std::set<std::string>> want = pristine_;
            for (const std::string &d : dirs_)
              for (const std::string &t : writer_.targets)
                if (DirOf(t) == d && StateOf(t).exists) want[d].insert(t.substr(d.size() + 1));
            if (writer_.targets.size() == 1 && writer_.between == nullptr) {
              EXPECT_TRUE(AllAre(old_)) << what << ": failed, yet the file changed";
            }
            if (writer_.failed_rename_keeps_temporary && call.find("rename") == 0 &&
                !(Listing(DirOf(writer_.targets[0])) == want[DirOf(writer_.targets[0])])) {
              Drive(writer_, {});
              ExpectDirectories(written_, what + ", then a clean run");
            } else {
              ExpectDirectories(want, what);
            }
          } else {
            ADD_FAILURE() << what << ": result " << rc << " with files that do not say so";
          }
          if (HasFailure()) return;
          Reset();
        }
        Reset();
      }
    }
    std::printf("[ figures ] %s, %s: %d runs, %d faults injected\n", writer_.name.c_str(),
                error.c_str(), runs, faults);
    RecordProperty("runs", runs);
    RecordProperty("faults", faults);
  }

  // The target's directory on a tmpfs that is full: the call fails and
  // leaves the directory as it was, and no descriptor open.
  void FullFileSystem() {
    std::string keep;
    for (const std::string &k : writer_.tmpfs_keep) keep += k + ":";
    Outcome run = Drive(writer_, {},
                    {std::string(faults::kTmpfsDirEnv) + "=" + writer_.tmpfs_dir,
                     std::string(faults::kTmpfsKeepEnv) + "=" + keep});
    ASSERT_EQ(run.report.tmpfs_used, 1) << run.report.tmpfs_note;
    ASSERT_EQ(run.report.done, 1) << "status " << run.status;
    if (writer_.result != Result::kNone) {
      EXPECT_TRUE(Failed(writer_.result, run.report.rc)) << "result " << run.report.rc;
    }
    std::string note = run.report.tmpfs_note;
    for (const std::string &name : writer_.tmpfs_written_in_place) {
      const std::string changed = "changed " + name + "; ";
      if (size_t at = note.find(changed); at != std::string::npos) note.erase(at, changed.size());
    }
    EXPECT_TRUE(note.empty()) << run.report.tmpfs_note;
    EXPECT_EQ(run.report.fds_after, run.report.fds_before)
        << "descriptors left open: " << run.report.leaked;
    std::printf("[ figures ] %s on a full tmpfs: result %d\n", writer_.name.c_str(),
                run.report.rc);
  }

  Writer writer_;
  std::set<std::string> dirs_;
  std::map<std::string, std::set<std::string>> pristine_, written_;
  std::map<std::string, State> old_, new_;
  std::set<State> between_;
  std::map<std::string, int> before_mark_;
};

#define VELK_FAULT_TESTS(Name, writer)                                          \
  TEST_F(RewriteFaults, Name##_KilledAtAnyStepLeavesOldOrNewFile) {             \
    Load(writer);                                                               \
    if (!HasFatalFailure()) KillAtEveryStep();                                  \
  }                                                                             \
  TEST_F(RewriteFaults, Name##_NoSpaceAtAnyStepFailsCleanly) {                  \
    Load(writer);                                                               \
    if (!HasFatalFailure()) ErrorAtEveryStep("ENOSPC");                         \
  }                                                                             \
  TEST_F(RewriteFaults, Name##_IoErrorAtAnyStepFailsCleanly) {                  \
    Load(writer);                                                               \
    if (!HasFatalFailure()) ErrorAtEveryStep("EIO");                            \
  }                                                                             \
  TEST_F(RewriteFaults, Name##_FullFileSystemFailsCleanly) {                    \
    Load(writer);                                                               \
    if (!HasFatalFailure()) FullFileSystem();                                   \
  }

VELK_FAULT_TESTS(SmbConfGlobal, "smbconf-global")
VELK_FAULT_TESTS(GlobalSectionKey, "section-key")
VELK_FAULT_TESTS(WinsServer, "wins")
VELK_FAULT_TESTS(SmbInfo, "smbinfo")
VELK_FAULT_TESTS(VelkInfo, "velkinfo")
VELK_FAULT_TESTS(Nsswitch, "nsswitch")
VELK_FAULT_TESTS(Krb5Conf, "krb5conf")
VELK_FAULT_TESTS(Workgroup, "workgroup")
VELK_FAULT_TESTS(DomainInfo, "domain-info")
VELK_FAULT_TESTS(JoinState, "state")
VELK_FAULT_TESTS(DomainList, "domain-list")
VELK_FAULT_TESTS(TrustDomainInfo, "trust-info")
VELK_FAULT_TESTS(DomainOu, "domain-ou")
VELK_FAULT_TESTS(PlainDatabase, "plain-db")

}  // namespace
