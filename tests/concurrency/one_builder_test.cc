// One fetch of a kind at a time, by its PID file: many runs started at once
// leave the work to one; runs killed at any moment leave nothing that stops
// the next; a PID file planted by someone else, or naming no real process,
// is never trusted and never leads to a signal.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "procs.h"
#include "sandbox/sandbox.h"
#include "velkwins.h"
#include "vlibc.h"

namespace {

constexpr char kNet[] = "/usr/local/bin/net";
constexpr char kSmbConf[] = "/etc/samba/smb.conf";
constexpr char kSmbInfo[] = "/etc/samba/smbinfo.conf";
constexpr char kPrivate[] = "/usr/velk/etc/private/";
constexpr char kDomainList[] = "/usr/velk/etc/private/domain_list";
constexpr char kUserPid[] = "/tmp/domain_user.pid";
constexpr char kGroupPid[] = "/tmp/domain_group.pid";
constexpr char kListPid[] = "/tmp/domain_list.pid";
constexpr char kBusy[] = "Other process are updating the domain user/group.";
constexpr char kRelease[] = "/tmp/release";
constexpr char kNetStarted[] = "/tmp/net-started";
constexpr char kNetHold[] = "/tmp/net-hold";

// What the fetch command leaves behind: the raw lists of both kinds.
constexpr char kWriteRawLists[] =
    "d=/usr/velk/etc/private; "
    "printf 'alice\\t1104\\tCN=alice,CN=Users,DC=corp,DC=example\\n"
    "bob\\t1105\\tCN=bob,CN=Users,DC=corp,DC=example\\n' > $d/domain_user.CORP.$$ && "
    "mv $d/domain_user.CORP.$$ $d/domain_user.CORP; "
    "printf 'staff\\t1201\\tCN=staff,CN=Users,DC=corp,DC=example\\n' > $d/domain_group.CORP.$$ && "
    "mv $d/domain_group.CORP.$$ $d/domain_group.CORP; ";

// What a run's caller gets, as an exit code: 0 fetched, 1 refused, 2 other.
int FetchCode(int type) {
  VLIBCSzList *list = VLIBCSzListAlloc(4);
  VLIBCSzListPush(&list, "CORP");
  int rc = VELKWinsGetDomainUGByDomain(type, &list);
  VLIBCSzListFree(list);
  return rc == 0 ? 0 : rc == -1 ? 1 : 2;
}

int Count(const std::string &needle) {
  int n = 0;
  for (const auto &l : sandbox::Syslog()) n += l.text.find(needle) != std::string::npos;
  return n;
}

// A process that sits in a process group of its own: what a signal aimed
// through a PID file naming it would reach.
class Bystander {
 public:
  Bystander() {
    pid_ = conc::Spawn([] {
      setpgid(0, 0);
      for (;;) pause();
      return 0;
    });
    // Its group exists before anyone aims at it.
    for (int i = 0; i < 500 && getpgid(pid_) != pid_; i++) usleep(2000);
  }
  ~Bystander() {
    kill(pid_, SIGKILL);
    conc::Reap(pid_);
  }
  pid_t pid() const { return pid_; }
  bool Alive() const { return conc::Alive(pid_); }

 private:
  pid_t pid_;
};

// An Active Directory member of CORP, trusted domains not served, a user
// database already there (no first build), net a fake.
class OneBuilder : public testing::Test {
 protected:
  void SetUp() override {
    sandbox::WriteFile(kSmbConf,
                       "[global]\n\tworkgroup = CORP\n\trealm = CORP.EXAMPLE\n\tsecurity = ads\n");
    sandbox::WriteFile(kSmbInfo, "[global]\n\tenable trusted domains = no\n");
    sandbox::WriteFile(std::string(kPrivate) + ".db.domain_user", "");
  }
  sandbox::FakeProgram net_{kNet};
};

TEST_F(OneBuilder, FiftyRunsStartedAtOnceLeaveTheFetchToOne) {
  constexpr int kRuns = 50;
  // The fetch notes who holds the PID file, then waits until every other
  // run has returned, so that all of them meet it running.
  net_.On({"ads", "velkdb"})
      .Runs(std::string("cat /tmp/domain_user.pid > /tmp/seen.$$; "
                        "i=0; while [ ! -e /tmp/release ] && [ $i -lt 1500 ]; do "
                        "sleep 0.02; i=$((i+1)); done; ") +
            kWriteRawLists + "cat /tmp/domain_user.pid >> /tmp/seen.$$");
  net_.Install();

  conc::Gate gate;
  std::vector<pid_t> runs;
  for (int i = 0; i < kRuns; i++) {
    runs.push_back(conc::Spawn([&] {
      gate.Wait();
      return FetchCode(0);
    }));
    ASSERT_GT(runs.back(), 0);
  }
  auto start = std::chrono::steady_clock::now();
  gate.Open();
  std::vector<std::pair<pid_t, int>> codes;
  std::vector<pid_t> early = conc::ReapUntil(runs, kRuns - 1, 15, &codes);
  double refused_within =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sandbox::WriteFile(kRelease, "");
  std::vector<pid_t> rest;
  for (pid_t p : runs)
    if (std::find(early.begin(), early.end(), p) == early.end()) rest.push_back(p);
  conc::ReapUntil(rest, rest.size(), 60, &codes);
  ASSERT_EQ(codes.size(), static_cast<size_t>(kRuns));

  int fetched = 0, refused = 0;
  pid_t winner = 0;
  for (const auto &[pid, code] : codes) {
    if (code == 0) {
      fetched++;
      winner = pid;
    } else {
      EXPECT_EQ(code, 1) << "run " << pid;
      refused += code == 1;
    }
  }
  EXPECT_EQ(fetched, 1);
  EXPECT_EQ(refused, kRuns - 1);
  EXPECT_EQ(Count(kBusy), kRuns - 1);
  auto net_runs = net_.Runs();
  ASSERT_EQ(net_runs.size(), 1u);
  EXPECT_EQ(net_runs[0].pgid, winner);
  // The PID file named the one run from before its fetch to after it.
  std::vector<std::string> seen = sandbox::DirNames("/tmp", "seen.");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(sandbox::ReadFile("/tmp/" + seen[0]),
            std::to_string(winner) + "\n" + std::to_string(winner) + "\n");
  EXPECT_FALSE(sandbox::Exists(kUserPid));
  EXPECT_EQ(sandbox::ReadFile(kDomainList), "CORP\n");
  conc::Figures("%d fetch runs started at once: %d fetched, %d refused (the last %.2f s "
                "after the start), %zu net runs",
                kRuns, fetched, refused, refused_within, net_runs.size());
}

TEST_F(OneBuilder, ARunKilledAtAnyMomentDoesNotStopTheNext) {
  // While /tmp/net-hold exists the fetch holds on after it started: a run
  // killed then is killed mid-fetch, however late the kill comes.
  net_.On({"ads", "velkdb"})
      .Runs(std::string(": > ") + kNetStarted + "; while [ -e " + kNetHold +
            " ]; do sleep 0.01; done; " + kWriteRawLists);
  net_.Install();

  // The next run, left alone: it must fetch, as the leader of its group.
  auto next_run_fetches = [&](int round) {
    SCOPED_TRACE(round);
    size_t before = net_.Runs().size();
    pid_t pid = conc::Spawn([] { return FetchCode(0); });
    EXPECT_EQ(conc::Reap(pid), 0);
    auto runs = net_.Runs();
    bool ran = false;
    for (size_t i = before; i < runs.size(); i++) ran = ran || runs[i].pgid == pid;
    EXPECT_TRUE(ran);
    EXPECT_FALSE(sandbox::Exists(kUserPid));
  };

  // First a run killed in the middle of its fetch, for sure: its PID file
  // stays, naming a process that is gone.
  sandbox::Remove(kNetStarted);
  sandbox::WriteFile(kNetHold, "");
  pid_t victim = conc::Spawn([] { return FetchCode(0); });
  for (int i = 0; i < 6000 && !sandbox::Exists(kNetStarted); i++) usleep(5000);
  ASSERT_TRUE(sandbox::Exists(kNetStarted));
  // The run leads its own process group, the held fetch with it.
  kill(-victim, SIGKILL);
  EXPECT_EQ(conc::Reap(victim), 128 + SIGKILL);
  sandbox::Remove(kNetHold);
  EXPECT_EQ(sandbox::ReadFile(kUserPid), std::to_string(victim) + "\n");
  next_run_fetches(0);

  // Then runs killed at random moments, from before the PID file to after.
  constexpr int kRounds = 25;
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay_us(0, 60000);
  int killed = 0, stale = 0;
  for (int round = 1; round <= kRounds; round++) {
    pid_t pid = conc::Spawn([] { return FetchCode(0); });
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    kill(pid, SIGKILL);
    int code = conc::Reap(pid);
    EXPECT_TRUE(code == 128 + SIGKILL || code == 0) << code;
    killed += code == 128 + SIGKILL;
    stale += sandbox::Exists(kUserPid);
    next_run_fetches(round);
  }
  conc::Figures("%d runs killed with SIGKILL at random moments (seed %u): %d died mid-run, "
                "%d left a stale PID file (plus 1 killed mid-fetch); every next run fetched; "
                "%zu temporary PID files left in /tmp",
                kRounds, seed, killed, stale, sandbox::DirNames("/tmp", "domain_user.pid.").size());
}

TEST_F(OneBuilder, APidFilePlantedByAnotherUserOrAsALinkIsNotTrusted) {
  net_.On({"ads", "velkdb"}).Runs(kWriteRawLists);
  net_.Install();
  const std::string smb_conf = sandbox::ReadFile(kSmbConf);
  sandbox::WriteFile("/tmp/probe", "");
  if (chown("/tmp/probe", 65534, 65534) != 0)
    GTEST_SKIP() << "can't give a file to another user here";
  struct Case {
    const char *what;
    // Plants the file naming `pid`; the file a link points to, if any.
    std::function<std::string(pid_t pid)> plant;
    bool trusted;
  } cases[] = {
      {"a file of another user",
       [](pid_t pid) {
         sandbox::WriteFile(kUserPid, std::to_string(pid) + "\n");
         EXPECT_EQ(chown(kUserPid, 65534, 65534), 0);
         return std::string();
       },
       false},
      {"a link to a file naming a live process",
       [](pid_t pid) {
         sandbox::WriteFile("/var/tmp/planted.pid", std::to_string(pid) + "\n");
         EXPECT_EQ(symlink("/var/tmp/planted.pid", kUserPid), 0);
         return std::string("/var/tmp/planted.pid");
       },
       false},
      {"a link to smb.conf",
       [](pid_t) {
         EXPECT_EQ(symlink(kSmbConf, kUserPid), 0);
         return std::string(kSmbConf);
       },
       false},
      // The control: our own plain file is the mark of a live run.
      {"a file of ours", [](pid_t pid) {
         sandbox::WriteFile(kUserPid, std::to_string(pid) + "\n");
         return std::string();
       },
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bystander bystander;
    sandbox::WriteFile(std::string(kPrivate) + ".db.domain_user", "");
    sandbox::Remove(kUserPid);
    const std::string target = c.plant(bystander.pid());
    const std::string target_before = target.empty() ? "" : sandbox::ReadFile(target);

    EXPECT_EQ(VELKWinsCheckPidFile(kUserPid) == bystander.pid(), c.trusted);
    size_t before = net_.Runs().size();
    EXPECT_EQ(conc::Reap(conc::Spawn([] { return FetchCode(0); })), c.trusted ? 1 : 0);
    EXPECT_EQ(net_.Runs().size(), before + (c.trusted ? 0 : 1));
    EXPECT_TRUE(bystander.Alive());
    EXPECT_EQ(target.empty() ? std::string() : sandbox::ReadFile(target), target_before);
    // An untrusted file was replaced by the run's own, which went with it.
    EXPECT_EQ(sandbox::Exists(kUserPid), c.trusted);

    // Stopping the cache runs signals only a run that the file may name.
    sandbox::Remove(kUserPid);
    c.plant(bystander.pid());
    VELKWinsStopDomainUpdating();
    if (c.trusted) {
      for (int i = 0; i < 500 && bystander.Alive(); i++) usleep(2000);
      EXPECT_FALSE(bystander.Alive());
    } else {
      EXPECT_TRUE(bystander.Alive());
    }
    EXPECT_EQ(target.empty() ? std::string() : sandbox::ReadFile(target), target_before);
    sandbox::Remove(kUserPid);
  }
  EXPECT_EQ(sandbox::ReadFile(kSmbConf), smb_conf);
  conc::Figures("%zu planted PID files (another user's, links) not trusted by the test, the "
                "fetch or the stop; their bystander alive, their targets unchanged; our own "
                "file trusted (the control)",
                std::size(cases) - 1);
}

// ---- no signal from a PID file naming no process ------------------------------------

#if defined(__x86_64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr unsigned kAuditArch = 0;
#endif

// From here on the process (and whatever it starts) is killed by the
// kernel, before the call happens, when it aims a signal at process 0, 1
// or -1: the whole group, init, or every process there is.
bool ForbidSignalsToNoProcess() {
  constexpr unsigned kArgLow = offsetof(struct seccomp_data, args[0]);  // little-endian
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_kill, 5, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_tkill, 4, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_tgkill, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_rt_sigqueueinfo, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_rt_tgsigqueueinfo, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArgLow),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0u, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 1u, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0xFFFFFFFFu, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
  };
  struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]),
                            filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
}

// fn in a child under that rule: its result, 128 + SIGSYS when it aimed
// such a signal, 99 when the rule could not be set.
int UnderTheRule(const std::function<int()> &fn) {
  return conc::Reap(conc::Spawn([&] { return ForbidSignalsToNoProcess() ? fn() : 99; }));
}

TEST_F(OneBuilder, APlantedIdOf1Or0OrLessNeverLeadsToASignal) {
  if (kAuditArch == 0) GTEST_SKIP() << "no seccomp architecture known for this machine";
  // The rule works: a signal to those ids (signal 0, which harms nothing
  // even if the rule failed) ends the process.
  for (pid_t target : {0, 1, -1}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(UnderTheRule([target] { return kill(target, 0) == 0 ? 0 : 1; }), 128 + SIGSYS);
  }
  EXPECT_EQ(UnderTheRule([] { return kill(getppid(), 0) == 0 ? 0 : 1; }), 0);

  net_.On({"ads", "velkdb", "ou"}).Prints("Users\t-\tCN=Users,DC=corp,DC=example\n");
  net_.On({"ads", "velkdb"}).Runs(kWriteRawLists);
  net_.Install();
  struct Call {
    const char *what;
    std::function<int()> run;  // 0 when the call did what it should
  } calls[] = {
      {"the PID-file test", [] { return VELKWinsCheckPidFile(kUserPid) < 0 ? 0 : 1; }},
      {"the user fetch", [] { return FetchCode(0); }},
      {"the group fetch", [] { return FetchCode(1); }},
      {"the refresh of all domains", [] { return VELKWinsGetDomainUG(0, nullptr) == 0 ? 0 : 1; }},
      {"the OU list", [] { return VELKWinsUpdateOU() == 0 ? 0 : 1; }},
      {"stopping the cache runs",
       [] {
         VELKWinsStopDomainUpdating();
         return 0;
       }},
  };
  const std::vector<std::string> planted = {
      "0\n", "1\n", "-1\n", "00\n", " 1 \n", "-0\n", "4294967297\n", "4294967296\n",
      "0x1\n", std::string("1\0" "1234\n", 6), ""};
  int runs = 0;
  for (const std::string &content : planted) {
    for (const Call &call : calls) {
      SCOPED_TRACE(std::string(call.what) + " with a PID file of \"" + content + "\"");
      for (const char *pid_file : {kUserPid, kGroupPid, kListPid})
        sandbox::WriteFile(pid_file, content);
      EXPECT_EQ(UnderTheRule(call.run), 0);
      runs++;
    }
  }
  conc::Figures("%d calls under a kernel rule against signals to 0, 1 and -1, with %zu kinds of "
                "planted ids: no signal aimed",
                runs, planted.size());
}

}  // namespace
