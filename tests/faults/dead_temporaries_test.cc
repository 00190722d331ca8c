// What the next writer removes of the temporaries beside its target: those
// of processes that are gone, in the forms the writers make, and nothing
// else (a live writer's temporary, other files, other targets' names).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "domaindb/fetch.h"
#include "frame/replacement.h"
#include "sandbox/sandbox.h"
#include "vlibc.h"

namespace {

// A process id that is no process any more.
pid_t DeadPid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

// A process that lives until the scope ends.
class LiveChild {
 public:
  LiveChild() : pid_(fork()) {
    if (pid_ == 0) {
      pause();
      _exit(0);
    }
  }
  ~LiveChild() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

struct Case {
  std::string name;  // beside the target's directory
  bool removed;
};

void ExpectSweep(const std::string &dir, const std::vector<Case> &cases,
                 const std::function<void()> &write) {
  for (const Case &c : cases) sandbox::WriteFile(dir + "/" + c.name, "left over\n", 0600);
  write();
  for (const Case &c : cases)
    EXPECT_EQ(sandbox::Exists(dir + "/" + c.name), !c.removed)
        << c.name << (c.removed ? " was left" : " was removed");
}

TEST(DeadTemporaries, AtomicReplaceRemovesOnlyThoseOfGoneProcesses) {
  const std::string dead = std::to_string(DeadPid());
  LiveChild live;
  const std::string alive = std::to_string(live.pid());
  const std::vector<Case> cases = {
      {"smb.conf." + dead + ".0123456789abcdef.velktmp", true},
      // A temporary of a temporary (a writer that builds the new file
      // under a temporary name of its own).
      {"smb.conf." + dead + ".0123456789abcdef.velktmp." + dead + ".fedcba9876543210.velktmp",
       true},
      {"smb.conf." + alive + ".0123456789abcdef.velktmp", false},
      {"smb.conf.1.0123456789abcdef.velktmp", false},
      {"smb.conf." + dead + ".0123456789ABCDEF.velktmp", false},
      {"smb.conf." + dead + ".0123456789abcde.velktmp", false},
      {"smb.conf." + dead + ".0123456789abcdef", false},  // no mark
      {"smb.conf." + dead + ".0123456789abcdef.velktmpx", false},
      {"smb.conf." + dead, false},
      {"smb.conf.bak", false},
      {"smbinfo.conf." + dead + ".0123456789abcdef.velktmp", false},
  };
  sandbox::WriteFile("/etc/samba/smb.conf", "[global]\n\tworkgroup = CORP\n");
  ExpectSweep("/etc/samba", cases, [] {
    const char text[] = "[global]\n\tworkgroup = NEW\n";
    ASSERT_EQ(VLIBCFileReplace("/etc/samba/smb.conf", text, sizeof text - 1, 0644), 0);
  });
  EXPECT_EQ(sandbox::ReadFile("/etc/samba/smb.conf"), "[global]\n\tworkgroup = NEW\n");
}

TEST(DeadTemporaries, ThePidFileWriterRemovesOnlyThoseOfGoneProcesses) {
  const std::string dead = std::to_string(DeadPid());
  LiveChild live;
  const std::string alive = std::to_string(live.pid());
  const std::vector<Case> cases = {
      {"domain_user.pid." + dead + ".0123456789abcdef.velktmp", true},
      {"domain_user.pid." + alive + ".0123456789abcdef.velktmp", false},
      {"domain_group.pid." + dead + ".0123456789abcdef.velktmp", false},
  };
  ExpectSweep("/tmp", cases, [] { ASSERT_EQ(VLIBCProcPidFileCreate("/tmp/domain_user.pid"), 0); });
  EXPECT_EQ(sandbox::ReadFile("/tmp/domain_user.pid"), std::to_string(getpid()) + "\n");
}

TEST(DeadTemporaries, LibraryWritersRemoveOnlyThoseOfGoneProcesses) {
  const std::string dead = std::to_string(DeadPid());
  LiveChild live;
  const std::string alive = std::to_string(live.pid());
  const std::vector<Case> cases = {
      {"domain_list." + dead + ".velktmp", true},
      {"domain_list." + dead + ".velktmp-journal", true},
      // A platform writer's temporary of ours.
      {"domain_list." + dead + ".velktmp." + dead + ".0123456789abcdef.velktmp", true},
      {"domain_list." + alive + ".velktmp", false},
      {"domain_list.1.velktmp", false},
      {"domain_list." + dead + "x.velktmp", false},
      {"domain_list." + dead + ".velktmpx", false},
      {"domain_list.12345678.velktmp", false},
      {"domain_list." + dead, false},  // no mark: a domain's file or a copy
      {"domain_list." + dead + "-journal", false},
      {"domain_list.old", false},
      {"domain_ou." + dead + ".velktmp", false},
  };
  sandbox::WriteFile("/usr/velk/etc/private/domain_list", "OLD\n");
  ExpectSweep("/usr/velk/etc/private", cases, [] {
    VLIBCSzList *list = VLIBCSzListAlloc(1);
    ASSERT_GE(VLIBCSzListPush(&list, "CORP"), 0);
    velk::domaindb::WriteDomainList(list);
    VLIBCSzListFree(list);
  });
  EXPECT_EQ(sandbox::ReadFile("/usr/velk/etc/private/domain_list"), "CORP\n");
}

// Beside every kind of target sit the files of a domain whose name holds a
// dot ("CORP.<digits>", digits that are no process) and people's dated
// copies: they survive the next write. The temporary of a writer killed
// before its rename is still cleared.
TEST(DeadTemporaries, FilesOfADottedDomainAndDatedCopiesSurviveAWrite) {
  const std::string dead = std::to_string(DeadPid());
  struct Target {
    std::string path;
    std::function<void()> write;  // the target's own writer
    bool platform;                // its temporaries are the platform's
  };
  auto frame_write = [](const std::string &path) {
    return [path] {
      velk::frame::Replacement file(path.c_str());
      ASSERT_TRUE(file.Create());
      ASSERT_TRUE(file.Write("new\n"));
      ASSERT_TRUE(file.Commit());
    };
  };
  auto platform_write = [](const std::string &path) {
    return [path] { ASSERT_EQ(VLIBCFileReplace(path.c_str(), "new\n", 4, 0644), 0); };
  };
  const std::string priv = "/usr/velk/etc/private/";
  const std::vector<Target> targets = {
      {priv + "domain_user.CORP", frame_write(priv + "domain_user.CORP"), false},
      {priv + "domain_group.CORP", frame_write(priv + "domain_group.CORP"), false},
      {priv + ".db.domain_user_full.CORP", frame_write(priv + ".db.domain_user_full.CORP"), false},
      {priv + ".dirsync.CORP", frame_write(priv + ".dirsync.CORP"), false},
      {priv + "domain_list", frame_write(priv + "domain_list"), false},
      {"/etc/samba/smbinfo.conf", platform_write("/etc/samba/smbinfo.conf"), true},
      {"/etc/samba/smb.conf", platform_write("/etc/samba/smb.conf"), true},
      {"/etc/velkinfo.conf", platform_write("/etc/velkinfo.conf"), true},
  };
  for (const Target &t : targets) {
    SCOPED_TRACE(t.path);
    sandbox::WriteFile(t.path, "old\n");
    // A writer of the target killed after making its temporary.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t writer = fork();
    if (writer == 0) {
      std::string tmp;
      if (t.platform) {
        char name[4096];
        if (VLIBCFileITmpName(t.path.c_str(), name, sizeof name) != 0) _exit(1);
        tmp = name;
        sandbox::WriteFile(tmp, "half\n");
      } else {
        velk::frame::Replacement file(t.path.c_str());
        if (!file.Create() || !file.Write("half\n")) _exit(1);
        tmp = file.path();
        file.Leave();
      }
      if (write(ready[1], tmp.data(), tmp.size()) != static_cast<ssize_t>(tmp.size())) _exit(1);
      close(ready[1]);
      pause();  // until killed
      _exit(0);
    }
    close(ready[1]);
    char buf[4096];
    const ssize_t n = read(ready[0], buf, sizeof buf);
    close(ready[0]);
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    ASSERT_GT(n, 0);
    const std::string killed_tmp(buf, static_cast<size_t>(n));
    ASSERT_TRUE(sandbox::Exists(killed_tmp));

    const std::vector<std::string> others = {
        t.path + "." + dead,                 // domain CORP.<digits>'s file
        t.path + "." + dead + "-journal",
        t.path + ".4242",
        t.path + ".240101",                  // dated copies
        t.path + ".20240101",
        t.path + "." + dead + ".0123456789abcdef",
    };
    for (const std::string &o : others) sandbox::WriteFile(o, "keep\n", 0600);
    t.write();
    EXPECT_EQ(sandbox::ReadFile(t.path), "new\n");
    EXPECT_FALSE(sandbox::Exists(killed_tmp)) << killed_tmp;
    for (const std::string &o : others) {
      EXPECT_TRUE(sandbox::Exists(o)) << o << " was removed";
      sandbox::Remove(o);
    }
  }
}

}  // namespace
