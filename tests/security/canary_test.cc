// A password no one else could have typed, carried through every call that
// handles one (whole joins that succeed and fail, the Kerberos logins, the
// join account's store and read-back, the password change), while a
// sampler process reads the command line of every process again and again.
// Afterwards the password is in no command line it saw, in no syslog line,
// in no file the run wrote, and no core file was left.
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "join/join_fixture.h"
#include "sandbox/sandbox.h"
#include "velkwins.h"
#include "vlibc.h"

namespace {

using joinfix::Appliance;
using joinfix::Request;

constexpr char kSmbpasswd[] = "/usr/local/bin/smbpasswd";
constexpr char kSamplerStop[] = "/run/sampler.stop";
constexpr char kSamplerOut[] = "/run/sampler.out";
// The harness's own record of what each fake program was given (its
// environment and standard input included): holding what the tools were
// handed is that directory's job.
constexpr char kFakeRecords[] = "/run/velkfake";

// 16 hex digits drawn afresh for each run: nothing else holds them.
std::string UniqueTag() {
  std::random_device rd;
  char buf[17];
  std::snprintf(buf, sizeof buf, "%08x%08x", rd(), rd());
  return buf;
}

std::string ReadAll(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

bool Holds(const std::string &text, const std::vector<std::string> &needles) {
  for (const std::string &n : needles)
    if (text.find(n) != std::string::npos) return true;
  return false;
}

// Reads /proc/*/cmdline of every process, sweep after sweep, until the stop
// file appears; then writes "<sweeps> <reads>" and each command line that
// held a needle to kSamplerOut.
pid_t StartSampler(const std::vector<std::string> &needles) {
  std::fflush(nullptr);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) return pid;
  // A test that stops early never writes the stop file: go with it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(3);
  long sweeps = 0, reads = 0;
  std::string hits;
  char buf[65536];
  while (access(kSamplerStop, F_OK) != 0) {
    DIR *proc = opendir("/proc");
    if (proc == nullptr) _exit(2);
    while (dirent *e = readdir(proc)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      std::string path = std::string("/proc/") + e->d_name + "/cmdline";
      FILE *f = std::fopen(path.c_str(), "re");
      if (f == nullptr) continue;
      std::string cmd;
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) cmd.append(buf, n);
      std::fclose(f);
      reads++;
      if (Holds(cmd, needles)) {
        for (char &c : cmd)
          if (c == '\0') c = ' ';
        if (hits.find(cmd + "\n") == std::string::npos) hits += cmd + "\n";  // once each
      }
    }
    closedir(proc);
    sweeps++;
  }
  FILE *out = std::fopen(kSamplerOut, "we");
  if (out == nullptr) _exit(3);
  std::fprintf(out, "%ld %ld\n%s", sweeps, reads, hits.c_str());
  std::fclose(out);
  _exit(0);
}

// Every regular file under root (links not followed) changed since `since`,
// but those under `skip`.
void Walk(const std::string &root, time_t since, const std::string &skip,
          const std::function<void(const std::string &, const struct stat &)> &fn) {
  DIR *d = opendir(root.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent *e = readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.push_back(e->d_name);
  closedir(d);
  for (const std::string &name : names) {
    std::string path = (root == "/" ? "" : root) + "/" + name;
    if (path == skip) continue;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      Walk(path, since, skip, fn);
    else if (S_ISREG(st.st_mode) && st.st_mtime >= since)
      fn(path, st);
  }
}

bool IsCoreName(const std::string &path) {
  std::string base = path.substr(path.rfind('/') + 1);
  return base == "core" || base.rfind("core.", 0) == 0;
}

// kadmin.local's query line splits at blanks; a double quote opens and
// closes a quoted part, in which a doubled quote is one.
std::string QuotedForKadmin(const std::string &s) {
  std::string out = "\"";
  for (char c : s) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

class Canary : public Appliance {};

TEST_F(Canary, APasswordTravelsByNoCommandLineLogLineOrFile) {
  const time_t start = time(nullptr) - 1;
  const std::string tag = UniqueTag(), tag2 = UniqueTag();
  // %, quotes, a backslash and a dollar for shells and formats; UTF-8 beyond
  // Latin-1 for anything that re-encodes.
  const std::string secret = "Cy%'\"\\$ü€-" + tag + "-日本";
  const std::string secret2 = "Nw%'\"\\$ø→-" + tag2 + "-ß";
  const std::vector<std::string> needles = {tag, tag2, secret, secret2};

  std::string why;
  if (!testkdc::TestKdc::Available(&why)) GTEST_SKIP() << why;
  kdc_ = std::make_unique<testkdc::TestKdc>(
      joinfix::kRealm, testkdc::TestKdc::Principals{{"alice", QuotedForKadmin(secret)}});
  ASSERT_TRUE(kdc_->Start(&why)) << why;
  OpenSmbPort();
  // The realm was made with the password on kadmin.local's command line;
  // the sampler starts after that, with the library's part.
  sandbox::Remove(kSamplerStop);
  pid_t sampler = StartSampler(needles);
  ASSERT_GT(sampler, 0);

  sandbox::FakeProgram smbpasswd(kSmbpasswd);
  smbpasswd.On({"-s", "-r", "*", "-U", "fails"}).ReadsStdin().Exits(1);
  smbpasswd.Otherwise().ReadsStdin().Exits(0);
  smbpasswd.Install();

  struct Join {
    const char *what;
    std::string password;
    bool net_join_fails;
    int result;
  };
  const Join joins[] = {
      {"a login refused for a wrong password", secret2, false, -1},
      {"a join command that fails", secret, true, -1},
      {"a join that succeeds", secret, false, 0},
  };
  for (const Join &j : joins) {
    SCOPED_TRACE(j.what);
    Lay(false);
    BootUnits();
    ResetTools();
    if (j.net_join_fails) net_.On({"ads", "join"}).Prints("Failed to join domain\n").Exits(1);
    net_.On({"getauthuser"}).Prints("TEST\\alice%" + secret + "\n");
    InstallTools();
    Request r(1, "test.example", false);
    r.password = j.password;
    EXPECT_EQ(VELKWinsJoinDomain(r.get()), j.result);
    if (j.result == 0) {
      auto store = NetRuns({"setauthuser"});
      ASSERT_EQ(store.size(), 1u);
      EXPECT_EQ(store[0].env["PASSWD"], secret) << "the password arrived whole";
    }
  }

  // The joined appliance's account tools and logins.
  char dom[64] = "", user[64] = "", pass[256] = "";
  EXPECT_EQ(VELKWinsGetAuthUser(dom, sizeof dom, user, sizeof user, pass, sizeof pass), 0);
  EXPECT_EQ(std::string(pass), secret);
  VELKWinsSetAuthUser("TEST", "alice", secret2.c_str());
  EXPECT_EQ(VELKWinsChangeUserPassword("TEST\\alice", secret.c_str(), secret2.c_str()), 0);
  EXPECT_EQ(VELKWinsChangeUserPassword("TEST\\fails", secret2.c_str(), secret.c_str()), 1);
  auto changes = smbpasswd.Runs();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].stdin_data, secret + "\n" + secret2 + "\n" + secret2 + "\n");
  EXPECT_EQ(VELKWinsKinit("alice@TEST.EXAMPLE", secret.c_str()), 0);
  EXPECT_EQ(VELKWinsKinit("alice@TEST.EXAMPLE", secret2.c_str()), 1);
  Request login(1, "test.example", false);
  login.password = secret;
  std::snprintf(login.p.szRealm, sizeof login.p.szRealm, "%s", joinfix::kRealm);
  EXPECT_EQ(VELKWinsDoKrb5Login(login.get(), 1), 0);
  login.password = secret2;
  EXPECT_EQ(VELKWinsDoKrb5Login(login.get(), 1), 1);

  // What every tool was started with, the short-lived ones the sampler may
  // have missed included: the clock tool and the detached diagnosis too.
  for (int i = 0; i < 500 && dctest_.Runs().empty(); i++) usleep(20000);  // it runs detached
  size_t tool_runs = 0;
  for (const sandbox::FakeProgram *tool : {&net_, &clock_, &dctest_, &smbpasswd}) {
    for (const sandbox::FakeProgram::Run &run : tool->Runs()) {
      SCOPED_TRACE(tool->path());
      tool_runs++;
      for (const std::string &arg : run.argv) EXPECT_FALSE(Holds(arg, needles)) << arg;
      for (int fd : run.open_fds) EXPECT_LE(fd, 2);
      EXPECT_EQ(run.non_default_signals, std::vector<int>{});
      EXPECT_FALSE(run.blocked_signals);
    }
  }
  EXPECT_FALSE(clock_.Runs().empty());
  EXPECT_FALSE(dctest_.Runs().empty()) << "the failed join's diagnosis ran";
  std::cout << "[ tools    ] " << tool_runs << " runs of fake tools checked\n";

  sandbox::WriteFile(kSamplerStop, "");
  int status = 0;
  ASSERT_EQ(waitpid(sampler, &status, 0), sampler);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  long sweeps = 0, reads = 0;
  std::string report = sandbox::ReadFile(kSamplerOut);
  ASSERT_EQ(std::sscanf(report.c_str(), "%ld %ld", &sweeps, &reads), 2);
  std::string hits = report.substr(report.find('\n') + 1);
  std::cout << "[ sampler  ] " << sweeps << " sweeps of /proc, " << reads
            << " command lines read\n";
  RecordProperty("sampler_sweeps", static_cast<int>(sweeps));
  RecordProperty("sampler_reads", static_cast<int>(reads));
  EXPECT_GT(sweeps, 0);
  EXPECT_EQ(hits, "") << "command lines that held the password";

  // Syslog at every priority, the library's failures included.
  EXPECT_TRUE(sandbox::LoggedAny("Password incorrect")) << "the failures were logged";
  for (const sandbox::LogLine &line : sandbox::Syslog())
    EXPECT_FALSE(Holds(line.tag + " " + line.text, needles))
        << "priority " << line.priority << ": " << line.text;

  // Every file the run wrote or changed, but the fakes' own records.
  int files = 0;
  for (const char *root : {"/etc", "/usr/velk", "/var", "/tmp", "/run"}) {
    Walk(root, start, kFakeRecords, [&](const std::string &path, const struct stat &) {
      files++;
      EXPECT_FALSE(Holds(ReadAll(path), needles)) << path;
      EXPECT_FALSE(IsCoreName(path)) << path;
    });
  }
  std::cout << "[ files    ] " << files << " files written during the run, none with it\n";
  EXPECT_GT(files, 0);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  for (const std::string &dir : {std::string("/"), std::string(cwd)}) {
    DIR *d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    while (dirent *e = readdir(d)) EXPECT_FALSE(IsCoreName(dir + "/" + e->d_name)) << e->d_name;
    closedir(d);
  }
}

}  // namespace
