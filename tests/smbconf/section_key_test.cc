// One key of smb.conf's [global] set under the smb.conf write lock: added
// or replaced, everything else kept, and nothing that smb.conf could read as
// more than one setting.
#include <dlfcn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "sandbox/sandbox.h"
#include "velksvc.h"
#include "velkwins.h"
#include "vlibc.h"

namespace {

// Called before each read or write of [global] in this program.
std::function<void()> g_before_global_io;

}  // namespace

// The [global] reader and writer pass through here, so that a test can look
// at the smb.conf lock from another process while they run.
extern "C" int VELKSMBConfGlobalGet(VLIBCSzHash **ppHash) {
  using Fn = int (*)(VLIBCSzHash **);
  // RTLD_NEXT finds the next definition after this program's own, which is the library's. A plain
  // lookup by name could return this function and make it call itself. The static keeps the
  // result, so the lookup is done once.
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "VELKSMBConfGlobalGet"));
  // The hook is empty outside the one test that sets it, and calling an empty std::function
  // throws.
  if (g_before_global_io) g_before_global_io();
  return real(ppHash);
}

extern "C" int VELKSMBConfGlobalSet(const VLIBCSzHash *pHash) {
  using Fn = int (*)(const VLIBCSzHash *);
  // Same detour as for the reader; the argument and the result pass through unchanged.
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "VELKSMBConfGlobalSet"));
  if (g_before_global_io) g_before_global_io();
  return real(pHash);
}

namespace {

const std::string kSmbConf = "/etc/samba/smb.conf";
// The first two are taken with VLIBCFileLock; the last is what VLIBCFileUnlock gets, whichever of
// the two was held.
constexpr unsigned kSmbRead = 0x45, kSmbWrite = 0x46, kSmbBase = 0x40;

const std::string kHead = "# the filer's settings\n[global]\n\tworkgroup = CORP\n";
// "server string" is the last key of [global], and the first empty line of this text ends the
// section. The expected results below cut the text there to insert a new key.
const std::string kTail = "\tserver string = Filer\n\n[data]\n\tpath = /volume1/data\n"
                          "\t; a comment that stays\n\tcomment = Data\n";

// A file replaced by a rename gets another inode, so an unchanged number shows that smb.conf was
// not even rewritten with the same content. A file that can't be examined gives 0.
ino_t Inode(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

bool OtherProcessGets(unsigned word) {
  // The attempt is made in a child because the question is what another process gets, not the
  // holder of the lock. Exit code 0 stands for a lock obtained.
  return sandbox::RunInChild([&] { return VLIBCFileLock(word, 0) == 0 ? 0 : 1; }) == 0;
}

// The log line's text from the error state the platform left.
std::string PlatformFailure(const char *what) {
  char text[256];
  // Reads the error state as it is at this moment, so it must be called before another library
  // call can change it. The code is padded to four hex digits, as in 0x0D00.
  std::snprintf(text, sizeof text, "Failed to %s [0x%04X %s:%d]", what, VLIBCErrGet(),
                VLIBCErrorGetFile(), VLIBCErrorGetLine());
  return text;
}

TEST(GlobalSectionKey, AddsOrReplacesTheKeyAndKeepsEverythingElse) {
  struct Case {
    const char *name;
    const char *key, *value;
    std::string expected;
  };
  // Adding 1 to the position of the empty line keeps the line feed of "server string" in the first
  // part and leaves the blank line to the second. A new key therefore stands directly below
  // "server string" and above the blank line.
  const Case cases[] = {
      {"a key [global] lacks follows its last key", "wins support", "yes",
       kHead + kTail.substr(0, kTail.find("\n\n") + 1) + "\twins support = yes\n" +
           kTail.substr(kTail.find("\n\n") + 1)},
      {"a key it has gets the value in its place", "workgroup", "SALES",
       "# the filer's settings\n[global]\n\tworkgroup = SALES\n" + kTail},
      {"an empty value is written as empty", "workgroup", "",
       "# the filer's settings\n[global]\n\tworkgroup = \n" + kTail},
      {"a value is stored as given", "log file", "/var/log/samba/log.%m",
       kHead + "\tserver string = Filer\n\tlog file = /var/log/samba/log.%m\n" +
           kTail.substr(kTail.find("\n\n") + 1)},
      {"quotes and inner backslashes stay", "admin users", "@\"CORP\\Domain Admins\"",
       kHead + "\tserver string = Filer\n\tadmin users = @\"CORP\\Domain Admins\"\n" +
           kTail.substr(kTail.find("\n\n") + 1)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::WriteFile(kSmbConf, kHead + kTail);
    sandbox::ClearSyslog();
    EXPECT_EQ(VELKWinsSetGlobalSectionKey(c.key, c.value), 0);
    EXPECT_EQ(sandbox::ReadFile(kSmbConf), c.expected);
    EXPECT_TRUE(sandbox::Syslog().empty());
    // The lock must be free again once the call has returned.
    EXPECT_TRUE(OtherProcessGets(kSmbWrite));
  }
}

TEST(GlobalSectionKey, RefusesWhatSmbConfCantHoldBeforeTakingTheLock) {
  struct Case {
    const char *name;
    const char *key, *value;
  };
  const Case cases[] = {
      {"a null key", nullptr, "x"},
      {"a null value", "workgroup", nullptr},
      {"a value with a line feed that starts a section", "workgroup", "CORP\n[evil]\npath = /"},
      {"a value with a carriage return", "workgroup", "CORP\rx"},
      {"a value ending in a backslash", "workgroup", "CORP\\"},
      {"a key with a line feed", "log\nlevel", "1"},
      {"a key with '='", "a=b", "x"},
      {"a key that is a section header", "[evil]", "x"},
      {"a key with ']'", "bad]key", "x"},
  };
  // Held here: a call that took the lock would wait for it.
  ASSERT_EQ(VLIBCFileLock(kSmbWrite, 10), 0);
  // The checks in this loop are EXPECT ones, which go on after a failure, so the unlock behind the
  // loop is reached.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::WriteFile(kSmbConf, kHead + kTail);
    const ino_t before = Inode(kSmbConf);
    sandbox::ClearSyslog();
    auto start = std::chrono::steady_clock::now();
    // The call runs in a child, to which the lock held here belongs to someone else. Exit code 1
    // means the call did not return -1, 2 that it left another error code.
    int rc = sandbox::RunInChild([&] {
      if (VELKWinsSetGlobalSectionKey(c.key, c.value) != -1) return 1;
      return VLIBCErrGet() == 0x0D00 ? 0 : 2;
    });
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(rc, 0);
    // The limit tells an immediate refusal from a wait for the lock.
    EXPECT_LT(took.count(), 2.0);
    EXPECT_EQ(Inode(kSmbConf), before);
    EXPECT_EQ(sandbox::ReadFile(kSmbConf), kHead + kTail);
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, "domain_set_section_key:"));
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, " Invalid parameter."));
  }
  VLIBCFileUnlock(kSmbBase);
}

TEST(GlobalSectionKey, GivesUpWhenAnotherProcessHoldsSmbConf) {
  sandbox::WriteFile(kSmbConf, kHead + kTail);
  const ino_t before = Inode(kSmbConf);
  // A reader elsewhere is enough to keep the writer out.
  ASSERT_EQ(VLIBCFileLock(kSmbRead, 10), 0);
  int rc = sandbox::RunInChild([] {
    if (VELKWinsSetGlobalSectionKey("workgroup", "SALES") != -1) return 1;
    return VLIBCErrGet() == 0x0400 ? 0 : 2;
  });
  // Released before the checks, so their outcome has no bearing on the lock.
  VLIBCFileUnlock(kSmbBase);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Inode(kSmbConf), before);
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "domain_set_section_key:"));
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, " Failed to lock file."));
}

TEST(GlobalSectionKey, ReadsAndWritesGlobalOnlyUnderTheWriteLock) {
  sandbox::WriteFile(kSmbConf, kHead + kTail);
  std::vector<bool> reader_got_in;
  // The hook runs once before the read and once before the write of [global] and notes whether
  // another process could get even a read lock at that point.
  g_before_global_io = [&] { reader_got_in.push_back(OtherProcessGets(kSmbRead)); };
  EXPECT_EQ(VELKWinsSetGlobalSectionKey("workgroup", "SALES"), 0);
  // The hook refers to a local vector of this test, so it must not stay set after it.
  g_before_global_io = nullptr;
  // Two entries mean exactly one read and one write, and false in both means the lock was held
  // from before the read until the write. Letting go in between would allow another change to be
  // lost.
  EXPECT_EQ(reader_got_in, std::vector<bool>({false, false}));
  EXPECT_TRUE(OtherProcessGets(kSmbRead));
}

TEST(GlobalSectionKey, AFailedReadOrWriteIsLoggedWithThePlatformsCode) {
  struct Case {
    const char *name;
    const char *smb_conf;  // null: none
    bool pinned;           // its replacement fails
    const char *what;
  };
  // Without smb.conf the read fails. Without [global] the read passes and the write is what fails,
  // so the log must name the writer.
  const Case cases[] = {
      {"smb.conf can't be read", nullptr, false, "VELKSMBConfGlobalGet"},
      {"smb.conf without [global]", "[data]\n\tpath = /volume1/data\n", false,
       "VELKSMBConfGlobalSet"},
      {"smb.conf can't be replaced", "[global]\n\tworkgroup = CORP\n", true,
       "VELKSMBConfGlobalSet"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.smb_conf == nullptr)
      sandbox::Remove(kSmbConf);
    else
      sandbox::WriteFile(kSmbConf, c.smb_conf);
    sandbox::ClearSyslog();
    bool mounted = c.pinned && mount(kSmbConf.c_str(), kSmbConf.c_str(), nullptr, MS_BIND,
                                     nullptr) == 0;
    // Skipping ends the whole test, not just this pass. The pinned row comes last, so the others
    // have been checked by then.
    if (c.pinned && !mounted) GTEST_SKIP() << "can't bind-mount smb.conf";
    EXPECT_EQ(VELKWinsSetGlobalSectionKey("workgroup", "SALES"), -1);
    // Built right after the call, while the error state is still the one it left.
    const std::string logged = PlatformFailure(c.what);
    // Unmounted before the checks, so a failing one can't leave smb.conf pinned for later tests.
    if (mounted) umount2(kSmbConf.c_str(), MNT_DETACH);
    // A code of 0 could still match the log line, because the expected text is made from the same
    // error state.
    EXPECT_NE(VLIBCErrGet(), 0);
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, "domain_set_section_key:"));
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, logged)) << logged;
    if (c.smb_conf != nullptr) {
      EXPECT_EQ(sandbox::ReadFile(kSmbConf), c.smb_conf);
    }
    // A failed read or write has to release the lock just as a successful call does.
    EXPECT_TRUE(OtherProcessGets(kSmbWrite));
  }
}

}  // namespace
