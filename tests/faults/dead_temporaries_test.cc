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
      {"smb.conf." + dead + ".0123456789abcdef", true},
      // A temporary of a temporary (a writer that builds the new file
      // under a temporary name of its own).
      {"smb.conf." + dead + ".0123456789abcdef." + dead + ".fedcba9876543210", true},
      {"smb.conf." + alive + ".0123456789abcdef", false},
      {"smb.conf.1.0123456789abcdef", false},
      {"smb.conf." + dead + ".0123456789ABCDEF", false},
      {"smb.conf." + dead + ".0123456789abcde", false},
      {"smb.conf." + dead, false},
      {"smb.conf.bak", false},
      {"smbinfo.conf." + dead + ".0123456789abcdef", false},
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
      {"domain_user.pid." + dead + ".0123456789abcdef", true},
      {"domain_user.pid." + alive + ".0123456789abcdef", false},
      {"domain_group.pid." + dead + ".0123456789abcdef", false},
  };
  ExpectSweep("/tmp", cases, [] { ASSERT_EQ(VLIBCProcPidFileCreate("/tmp/domain_user.pid"), 0); });
  EXPECT_EQ(sandbox::ReadFile("/tmp/domain_user.pid"), std::to_string(getpid()) + "\n");
}

TEST(DeadTemporaries, LibraryWritersRemoveOnlyThoseOfGoneProcesses) {
  const std::string dead = std::to_string(DeadPid());
  LiveChild live;
  const std::string alive = std::to_string(live.pid());
  const std::vector<Case> cases = {
      {"domain_list." + dead, true},
      {"domain_list." + dead + "-journal", true},
      {"domain_list." + alive, false},
      {"domain_list.1", false},
      {"domain_list." + dead + "x", false},
      {"domain_list.12345678", false},
      {"domain_list.old", false},
      {"domain_ou." + dead, false},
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

}  // namespace
