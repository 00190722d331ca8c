// Ending the cache builders and removing the domain cache when the
// membership changes; and the domain diagnostic's stand-in.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sandbox/sandbox.h"
#include "velkwins.h"
#include "vlibc.h"

namespace {

const std::string kPrivate = "/usr/velk/etc/private/";
const char *const kPidFiles[] = {"/tmp/domain_user.pid", "/tmp/domain_group.pid",
                                 "/tmp/domain_list.pid"};

// A builder as the cache runs are: its own process group, a helper in it,
// its PID file written by itself. Returns the builder's pid; *helper gets
// the helper's.
pid_t StartBuilder(const char *pid_file, pid_t *helper) {
  const std::string helper_file = std::string(pid_file) + ".helper";
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    if (VLIBCProcPidFileCreate(pid_file) != 0) _exit(127);
    const std::string script = "/bin/sleep 1000 & echo $! > " + helper_file + "; wait";
    execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 500 && sandbox::ReadFile(helper_file).empty(); i++) usleep(10000);
  *helper = std::atoi(sandbox::ReadFile(helper_file).c_str());
  return pid;
}

bool Gone(pid_t pid) {
  std::string stat = sandbox::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  return stat.empty() || stat.at(stat.rfind(')') + 2) == 'Z';
}

bool WaitGone(pid_t pid) {
  for (int i = 0; i < 250 && !Gone(pid); i++) usleep(20000);
  return Gone(pid);
}

TEST(StopDomainUpdating, EndsEachBuilderWithItsGroupAndRemovesItsPidFile) {
  std::vector<pid_t> builders, helpers;
  for (const char *pid_file : kPidFiles) {
    pid_t helper = -1;
    builders.push_back(StartBuilder(pid_file, &helper));
    helpers.push_back(helper);
    ASSERT_GT(helper, 1);
  }
  VELKWinsStopDomainUpdating();
  for (size_t i = 0; i < builders.size(); i++) {
    SCOPED_TRACE(kPidFiles[i]);
    // Reaped by the call: it waited for its own child.
    errno = 0;
    EXPECT_EQ(waitpid(builders[i], nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_TRUE(WaitGone(helpers[i]));
    EXPECT_FALSE(sandbox::Exists(kPidFiles[i]));
  }
  EXPECT_TRUE(sandbox::Syslog().empty());
  for (pid_t h : helpers) kill(h, SIGKILL);
}

TEST(StopDomainUpdating, APidFileOfARunThatIsGoneIsStillRemoved) {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  sandbox::WriteFile(kPidFiles[1], std::to_string(pid) + "\n");
  VELKWinsStopDomainUpdating();
  EXPECT_FALSE(sandbox::Exists(kPidFiles[1]));
}

// PID files that name no process of ours must lead to no signal at all,
// not even to the groups that 0 and 1 would reach through kill(). Run in a
// PID namespace of its own, so that a fault could hit nothing outside it.
TEST(StopDomainUpdating, UntrustedPidFilesSendNoSignalAndStay) {
  const std::string report = "/tmp/untrusted.report";
  int rc = sandbox::RunInChild([&] {
    if (unshare(CLONE_NEWPID) != 0) return 77;
    pid_t init = fork();
    if (init < 0) return 1;
    if (init == 0) {
      // Here we are 1, in a session of our own: a process group reaches
      // across namespaces, so the test's own group must not be ours. One
      // sentinel shares our group (kill(0), kill(-1) reach it), one leads
      // its own (what a trusted file could name).
      setsid();
      pid_t mate = fork();
      if (mate == 0) {
        pause();
        _exit(0);
      }
      pid_t leader = fork();
      if (leader == 0) {
        setpgid(0, 0);
        pause();
        _exit(0);
      }
      setpgid(leader, leader);
      FILE *out = std::fopen(report.c_str(), "w");
      const std::string target = "/tmp/real.pid";
      sandbox::WriteFile(target, std::to_string(leader) + "\n");
      struct Case {
        const char *what;
        std::string content;
        bool link = false;
        uid_t owner = 0;
      };
      const Case cases[] = {
          {"init", "1\n"},
          {"zero", "0\n"},
          {"negative", "-" + std::to_string(leader) + "\n"},
          {"minus one", "-1\n"},
          {"garbage", "builder\n"},
          {"a link to a good file", "", true},
          {"another user's file", std::to_string(leader) + "\n", false, 65534},
      };
      for (const Case &c : cases) {
        for (const char *pid_file : kPidFiles) {
          sandbox::Remove(pid_file);
          if (c.link) {
            (void)!symlink(target.c_str(), pid_file);
          } else {
            sandbox::WriteFile(pid_file, c.content);
            if (c.owner != 0 && chown(pid_file, c.owner, c.owner) != 0)
              std::fprintf(out, "%s: can't chown (skipped)\n", c.what);
          }
        }
        VELKWinsStopDomainUpdating();
        usleep(50000);
        for (pid_t s : {mate, leader})
          if (waitpid(s, nullptr, WNOHANG) != 0) std::fprintf(out, "%s: signalled %d\n", c.what, s);
        for (const char *pid_file : kPidFiles)
          if (!sandbox::Exists(pid_file)) std::fprintf(out, "%s: removed %s\n", c.what, pid_file);
      }
      std::fclose(out);
      kill(mate, SIGKILL);
      kill(-leader, SIGKILL);
      _exit(0);
    }
    int status = 0;
    waitpid(init, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  });
  if (rc == 77) GTEST_SKIP() << "no PID namespace here";
  EXPECT_EQ(rc, 0);
  std::string found = sandbox::ReadFile(report);
  // Only a lack of privilege to give a file away may be reported.
  EXPECT_TRUE(found.empty() || found == "another user's file: can't chown (skipped)\n") << found;
}

// ---- the cache files ---------------------------------------------------------------

TEST(StopDomainUpdating, RemovesTheCacheAndLeavesEverythingElse) {
  const char *const cache[] = {"domain_list",           "domain_list.user",
                               "domain_list.group",     "trust_domain_info",
                               "domain_ou",             ".db.domain_group",
                               ".db.domain_user.building", ".db.domain_group.building"};
  for (const char *name : cache) sandbox::WriteFile(kPrivate + name, "x\n");
  sandbox::WriteFile("/etc/samba/smb.join.conf", "[global]\n");
  // A name that is a link goes as a name; what it points to stays.
  sandbox::WriteFile("/var/lib/velk/user.db", "db\n");
  ASSERT_EQ(symlink("/var/lib/velk/user.db", (kPrivate + ".db.domain_user").c_str()), 0);
  const char *const kept[] = {"domain_info", "workgroup", "domain_user.CORP",
                              "domain_list.pid", ".db.domain_user_full.CORP"};
  for (const char *name : kept) sandbox::WriteFile(kPrivate + name, "keep\n");

  VELKWinsStopDomainUpdating();
  for (const char *name : cache) EXPECT_FALSE(sandbox::Exists(kPrivate + name)) << name;
  EXPECT_FALSE(sandbox::Exists(kPrivate + ".db.domain_user"));
  EXPECT_EQ(sandbox::ReadFile("/var/lib/velk/user.db"), "db\n");
  EXPECT_FALSE(sandbox::Exists("/etc/samba/smb.join.conf"));
  for (const char *name : kept) EXPECT_EQ(sandbox::ReadFile(kPrivate + name), "keep\n") << name;
  EXPECT_TRUE(sandbox::Syslog().empty());

  // Nothing left to remove: nothing happens, nothing is said.
  VELKWinsStopDomainUpdating();
  EXPECT_TRUE(sandbox::Syslog().empty());
}

// The fetch command's files of the old membership's domains (those of
// domain_list, and the one the full databases' links lead to) go with the
// cache; another domain's files (one whose name holds a dot among them) and
// people's copies stay.
TEST(StopDomainUpdating, TheFetchFilesOfTheOldDomainsGoAndNothingElse) {
  struct Case {
    const char *what;
    std::string domain_list;  // empty: no file
    const char *link_domain;  // the full databases' links lead to its files
    std::vector<std::string> gone_domains, kept_domains;
  };
  const Case cases[] = {
      {"the joined domain and a trusted one", "CORP\nCHILD\n", nullptr, {"CORP", "CHILD"},
       {"OTHER", "CORP.4242"}},
      {"names written in lower case, CR LF", "corp\r\n", nullptr, {"CORP"}, {"CHILD"}},
      {"no domain_list: the links name it", "", "CORP", {"CORP"}, {"CHILD", "CORP.4242"}},
      {"a dotted domain is one too", "CORP.4242\n", nullptr, {"CORP.4242"}, {"CORP"}},
      {"no path through a name", "../CORP\n.\n..\n", nullptr, {}, {"CORP"}},
  };
  auto files_of = [](const std::string &d) {
    std::vector<std::string> names = {"domain_user." + d, "domain_group." + d, ".dirsync." + d};
    for (const char *kind : {".db.domain_user_full.", ".db.domain_group_full."})
      for (const char *suffix : {"", "-wal", "-shm", "-journal"})
        names.push_back(kind + d + suffix);
    return names;
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.domain_list.empty()) sandbox::WriteFile(kPrivate + "domain_list", c.domain_list);
    if (c.link_domain != nullptr) {
      for (const char *kind : {".db.domain_user_full", ".db.domain_group_full"}) {
        ASSERT_EQ(symlink((std::string(kind) + "." + c.link_domain).c_str(),
                          (kPrivate + kind).c_str()),
                  0);
      }
    }
    for (const auto &d : c.gone_domains)
      for (const auto &name : files_of(d)) sandbox::WriteFile(kPrivate + name, "old\n");
    std::vector<std::string> kept;
    for (const auto &d : c.kept_domains)
      for (const auto &name : files_of(d)) kept.push_back(name);
    // People's copies of the old domains' files.
    for (const auto &d : c.gone_domains)
      for (const auto &name : files_of(d)) {
        kept.push_back(name + ".bak");
        kept.push_back(name + ".20240101");
      }
    for (const auto &name : kept) sandbox::WriteFile(kPrivate + name, "keep\n");

    VELKWinsStopDomainUpdating();
    for (const auto &d : c.gone_domains)
      for (const auto &name : files_of(d))
        EXPECT_FALSE(sandbox::Exists(kPrivate + name)) << name;
    for (const auto &name : kept) {
      EXPECT_EQ(sandbox::ReadFile(kPrivate + name), "keep\n") << name;
      sandbox::Remove(kPrivate + name);
    }
  }
}

TEST(StopDomainUpdating, AFullDatabaseGoesWithItsCompanionsOnlyWhenReachedByALink) {
  const std::string user_full = kPrivate + ".db.domain_user_full";
  const std::string group_full = kPrivate + ".db.domain_group_full";
  struct Case {
    const char *what;
    std::string link_target;  // empty: a regular file at the name
    std::string db;           // where the database really is
    bool db_removed;
  };
  const Case cases[] = {
      {"absolute link", "/var/lib/velk/full.CORP.db", "/var/lib/velk/full.CORP.db", true},
      {"relative link", "full.CORP.db", kPrivate + "full.CORP.db", true},
      {"regular file", "", user_full, true},
      {"dangling link", "/var/lib/velk/none.db", "", false},
  };
  // Names the companions of an empty target would have, in the caller's
  // directory: they belong to nobody's database.
  sandbox::MakeDirs("/var/tmp/cwd");
  ASSERT_EQ(chdir("/var/tmp/cwd"), 0);
  for (const char *stray : {"-wal", "-shm", "-journal"})
    sandbox::WriteFile(std::string("/var/tmp/cwd/") + stray, "stray\n");

  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string &name : {user_full, group_full}) {
      if (c.link_target.empty()) {
        sandbox::WriteFile(name, "SQLite format 3\n");
      } else {
        ASSERT_EQ(symlink(c.link_target.c_str(), name.c_str()), 0);
      }
    }
    const std::string &db = c.db;
    if (!db.empty()) {
      sandbox::WriteFile(db, "SQLite format 3\n");
      for (const char *suffix : {"-wal", "-shm", "-journal"}) sandbox::WriteFile(db + suffix, "c\n");
    }
    sandbox::WriteFile(kPrivate + "full.CORP.db-other", "keep\n");

    VELKWinsStopDomainUpdating();
    EXPECT_FALSE(sandbox::Exists(user_full));
    EXPECT_FALSE(sandbox::Exists(group_full));
    if (!db.empty()) {
      EXPECT_EQ(sandbox::Exists(db), !c.db_removed);
      // A regular file at the name has no companions: the files beside it stay.
      bool companions_go = !c.link_target.empty();
      for (const char *suffix : {"-wal", "-shm", "-journal"})
        EXPECT_EQ(sandbox::Exists(db + suffix), !companions_go) << suffix;
      for (const char *suffix : {"", "-wal", "-shm", "-journal"}) sandbox::Remove(db + suffix);
    }
    EXPECT_TRUE(sandbox::Exists(kPrivate + "full.CORP.db-other"));
    for (const char *stray : {"-wal", "-shm", "-journal"})
      EXPECT_TRUE(sandbox::Exists(std::string("/var/tmp/cwd/") + stray)) << stray;
  }
}

// ---- the domain diagnostic's stand-in --------------------------------------------------

void InstallDcTest() {
  std::string here = __FILE__;
  std::string script =
      sandbox::ReadFile(here.substr(0, here.rfind("/tests/")) + "/platform/sbin/velkdctest");
  ASSERT_FALSE(script.empty());
  sandbox::WriteFile("/usr/velk/sbin/velkdctest", script, 0755);
}

TEST(DcTestStandIn, WithoutNamesItOnlyLogsThatItCheckedNothing) {
  InstallDcTest();
  sandbox::Remove("/var/log/velkdctest.log");
  EXPECT_EQ(VLIBCExec("/usr/velk/sbin/velkdctest", "", "", nullptr, nullptr), 0);
  std::string log = sandbox::ReadFile("/var/log/velkdctest.log");
  EXPECT_NE(log.find("realm: (none)"), std::string::npos) << log;
  EXPECT_NE(log.find("no realm given; DNS and port checks skipped"), std::string::npos) << log;
}

TEST(DcTestStandIn, LogsTheSrvRecordsAndProbesTheControllersTheyName) {
  InstallDcTest();
  sandbox::FakeProgram host("/usr/bin/host");
  host.On({"-t", "SRV", "_ldap._tcp.CORP.EXAMPLE"})
      .Prints("_ldap._tcp.CORP.EXAMPLE has SRV record 0 100 389 127.0.0.1.\n");
  host.On({"-t", "SRV", "_kerberos._tcp.CORP.EXAMPLE"})
      .Prints("_kerberos._tcp.CORP.EXAMPLE has SRV record 0 100 88 127.0.0.1.\n");
  host.Install();
  EXPECT_EQ(VLIBCExec("/usr/velk/sbin/velkdctest", "CORP", "CORP.EXAMPLE", nullptr, nullptr), 0);
  std::string log = sandbox::ReadFile("/var/log/velkdctest.log");
  for (const char *said :
       {"workgroup: CORP", "realm: CORP.EXAMPLE", "-- SRV _ldap._tcp.CORP.EXAMPLE",
        "has SRV record 0 100 88 127.0.0.1.", "-- ports of 127.0.0.1", "127.0.0.1 port 88: ",
        "127.0.0.1 port 389: ", "127.0.0.1 port 445: ", "==== done"})
    EXPECT_NE(log.find(said), std::string::npos) << said << "\n" << log;
  EXPECT_EQ(host.Runs().size(), 2u);
}

}  // namespace
