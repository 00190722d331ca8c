// The WINS server setting: smb.conf's "wins server" and velkinfo.conf's
// "wins" kept in step, a server taken from a DHCP lease of a real interface
// (in a network of the test's own), and the WINS lock that keeps other
// processes out while the setting is brought into line.
#include <dlfcn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/test_netns.h"
#include "sandbox/sandbox.h"
#include "smbconf/wins.h"
#include "velkwins.h"
#include "vlibc.h"

namespace {

// Called after every release of a platform lock in this program with the
// lock's base word and the platform's result; returns the result to report.
std::function<int(unsigned, int)> g_after_unlock;

}  // namespace

// Every release of a platform lock made by the library passes through here,
// so that a test can look at the lock from another process right after a
// release, or make a release report failure.
extern "C" int VLIBCFileUnlock(unsigned int base) {
  using Fn = int (*)(unsigned int);
  // RTLD_NEXT looks up the definition that comes after this one in the search order, which is the
  // library's own. Calling VLIBCFileUnlock by name here would only call this function again. The
  // static keeps the address, so the lookup happens once, at the first release.
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "VLIBCFileUnlock"));
  int rc = real(base);
  // The real release has already run when the hook is called. A hook that looks from another
  // process therefore sees the lock as the release left it, and a hook that returns -1 fakes the
  // failure while the lock itself is really let go. With no hook set, the platform's result passes
  // through.
  return g_after_unlock ? g_after_unlock(base, rc) : rc;
}

namespace {

const std::string kSmbConf = "/etc/samba/smb.conf";
const std::string kInfo = "/etc/velkinfo.conf";
// VLIBCFileLock takes the write word, while VLIBCFileUnlock takes the base word. In both pairs the
// write word is the base plus 6, as 0x8C0 and 0x8C6, so a changed base needs its write word
// changed with it.
constexpr unsigned kWinsWrite = 0x8C6, kWinsBase = 0x8C0;
constexpr unsigned kSmbWrite = 0x46, kSmbBase = 0x40;

// smb.conf with "wins server" (null: none) as the last key of [global].
std::string SmbConf(const char *wins) {
  // The same builder makes the file before a call and the text expected after it, so a comparison
  // covers the whole file, including the comment line and the [data] section that a change of
  // [global] has to leave alone. A cleared server means that the line is gone, not that its value
  // is empty.
  std::string s = "# the filer's shares\n[global]\n\tworkgroup = CORP\n\tserver string = Filer\n";
  if (wins != nullptr) s += std::string("\twins server = ") + wins + "\n";
  return s + "\n[data]\n\tpath = /volume1/data\n";
}

// velkinfo.conf with "wins" (null: no such key).
std::string Info(const char *mode) {
  // An empty mode is not the same as null: "" writes the line wins="", while null leaves the key
  // out. The tests use both, as two ways of having no recorded mode.
  std::string s = "hostname=\"filer\"\n";
  if (mode != nullptr) s += std::string("wins=\"") + mode + "\"\n";
  return s + "domainjoined=\"no\"\n";
}

// The tests compare inodes to see whether a file was written at all. A write that replaces the
// file by a rename gives it another inode even when the text is the same, which a comparison of
// contents can't show. A file that can't be examined gives 0.
ino_t Inode(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Syslog priorities fall as the severity rises, from LOG_EMERG at 0 to LOG_DEBUG at 7, so "error
// or worse" is every value up to LOG_ERR.
bool LoggedAtErrorOrWorse() {
  for (const auto &line : sandbox::Syslog())
    if (line.priority <= LOG_ERR) return true;
  return false;
}

// Whether another process can take the lock at once.
bool OtherProcessGets(unsigned word) {
  // The question has to be asked from a child, because in several tests the process that asks is
  // itself the holder or has just been. The timeout of 0 makes a held lock answer at once instead
  // of waiting. The child only locks and makes no release of its own, so a hook that calls this is
  // not entered again.
  return sandbox::RunInChild([&] { return VLIBCFileLock(word, 0) == 0 ? 0 : 1; }) == 0;
}

// Makes a replacement of the file fail: a rename onto a mount point is
// refused (EBUSY). Undone when the scope ends.
class Pinned {
 public:
  explicit Pinned(std::string path) : path_(std::move(path)) {
    // The file is bound onto itself, so it can still be read under the same path with the same
    // contents, yet the path is now a mount point and a rename onto it fails. An empty path makes
    // the mount fail, which leaves ok_ false and the object without effect.
    ok_ = mount(path_.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  ~Pinned() {
    // Only a mount made here is undone. MNT_DETACH takes the path out of the tree at once even if
    // something still has the file open, so the next case can replace the file again.
    if (ok_) umount2(path_.c_str(), MNT_DETACH);
  }
  bool ok() const { return ok_; }

 private:
  std::string path_;
  bool ok_;
};

// ---- reading the server ------------------------------------------------------------

TEST(WinsGet, ReadsTheFirstEntryCutToFit) {
  struct Case {
    const char *name;
    const char *smb_conf;
    int size;
    const char *expected;
  };
  const Case cases[] = {
      {"one server", "[global]\n\twins server = 10.0.0.5\n", 16, "10.0.0.5"},
      {"a list gives its first entry", "[global]\n\twins server = 10.0.0.5,10.0.0.6\n", 64,
       "10.0.0.5"},
      {"no key", "[global]\n\tworkgroup = CORP\n", 16, ""},
      {"an empty value", "[global]\n\twins server =\n", 16, ""},
      {"an empty first entry", "[global]\n\twins server = ,10.0.0.6\n", 16, ""},
      {"a name longer than an address", "[global]\n\twins server = wins.corp.example.test\n",
       64, "wins.corp.example.test"},
      {"cut to the buffer", "[global]\n\twins server = 10.0.0.5\n", 5, "10.0"},
      {"one byte holds only the end", "[global]\n\twins server = 10.0.0.5\n", 1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::WriteFile(kSmbConf, c.smb_conf);
    // The buffer is larger than the largest size in the table, 64, so buf[c.size] lies inside it
    // in each case. Filling it with 'x' makes a byte written past the given size visible, and also
    // shows that the terminator came from the call.
    char buf[80];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(VELKWinsGet(buf, c.size), 0);
    EXPECT_STREQ(buf, c.expected);
    EXPECT_EQ(buf[c.size], 'x');  // nothing past the size given
  }
}

TEST(WinsGet, AnUnreadableSmbConfFailsWithAnEmptyBuffer) {
  sandbox::Remove(kSmbConf);
  // The old text shows that a failed read empties the buffer rather than leaving it, unlike a
  // refused argument, which leaves the buffer as it was.
  char buf[16] = "old";
  EXPECT_EQ(VELKWinsGet(buf, sizeof buf), -1);
  EXPECT_STREQ(buf, "");
  // The messages are matched in pieces that stop at an opening parenthesis and go on after the
  // closing one, so the text between the parentheses is not checked.
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "wins_get:"));
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, " Get string length fail("));
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "wins_get ("));
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, ") Failed to get wins server."));
  // The read lock went with the failure.
  EXPECT_TRUE(OtherProcessGets(kSmbWrite));
}

TEST(WinsGet, RefusesANullBufferOrNoRoomWithoutWriting) {
  sandbox::WriteFile(kSmbConf, "[global]\n\twins server = 10.0.0.5\n");
  char buf[4] = "old";
  for (int size : {0, -1}) {
    // The error state outlives a call, so it is reset in each pass. Otherwise the code found for
    // size -1 could be the one left by size 0.
    VLIBCErrSetEx(0, "", 0);
    EXPECT_EQ(VELKWinsGet(buf, size), -1);
    EXPECT_EQ(VLIBCErrGet(), 0x0D00);
    EXPECT_STREQ(buf, "old");
  }
  EXPECT_EQ(VELKWinsGet(nullptr, 16), -1);
  EXPECT_EQ(VLIBCErrGet(), 0x0D00);
  // The spelling has to match the library's message letter for letter; changing it here alone
  // would make the search fail.
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "Invaild Argument (0 < cbBuf)=[0]"));
}

TEST(WinsGet, GivesUpWhenAnotherProcessWritesSmbConf) {
  sandbox::WriteFile(kSmbConf, "[global]\n\twins server = 10.0.0.5\n");
  // This process holds the write lock and the read is made in a child, since the point is what a
  // different process meets.
  ASSERT_EQ(VLIBCFileLock(kSmbWrite, 10), 0);
  auto start = std::chrono::steady_clock::now();
  // An expectation that failed inside the child would not be counted in this process, so the child
  // reports through its exit code: 1 means the call did not fail, 2 means the buffer was not
  // emptied.
  int rc = sandbox::RunInChild([] {
    char buf[16] = "old";
    if (VELKWinsGet(buf, sizeof buf) != -1) return 1;
    return buf[0] == '\0' ? 0 : 2;
  });
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  VLIBCFileUnlock(kSmbBase);
  EXPECT_EQ(rc, 0);
  // The lower bound shows that the call waited for the lock before it gave up instead of failing
  // at the first attempt. It also makes this test take at least nine seconds.
  EXPECT_GE(took.count(), 9.0);
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "wins_get ("));
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, ") Failed to lock file."));
}

// ---- setting the server -------------------------------------------------------------

// One interface whose lease the tests write: in a network of the test's
// own when the machine allows it, else the sandbox's first interface.
class WinsSetting : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // The two failures differ. If no network of its own can be entered, the test falls back to an
    // interface of the sandbox. Once inside the new network there is no fallback, so a link or
    // address that can't be added skips the test. A skip in SetUp also keeps the test body from
    // running.
    if (testnet::EnterOwnNetwork(&why)) {
      if (!testnet::AddLink("lan0", &why)) GTEST_SKIP() << why;
      if (!testnet::AddAddress("lan0", "192.0.2.10/24")) GTEST_SKIP() << "can't address lan0";
      if_ = "lan0";
      return;
    }
    VLIBNetIfInfo info[32] = {};
    if (VLIBNetGetInterfaceInfo(info, 32, VLIBNET_KIND_NORMAL) <= 0)
      GTEST_SKIP() << why << "; and the sandbox has no interface with an address";
    if_ = info[0].szName;
  }

  // The hooks capture local variables of a test body by reference. If a failed assertion ends the
  // body early, the hook would still be set and the next release would reach into variables that
  // no longer exist.
  void TearDown() override { g_after_unlock = nullptr; }

  // The lease's WINSSERVERS; null: the interface has no lease file.
  void Lease(const char *servers) {
    // The interface is set to dhcp even when there is no lease, so that a missing lease file is
    // the one thing that changes between the cases. An empty or blank list still writes a lease
    // file, which is a different case from null.
    sandbox::WriteFile("/etc/sysconfig/network-scripts/ifcfg-" + if_,
                       "DEVICE=" + if_ + "\nBOOTPROTO=dhcp\n");
    const std::string info = "/etc/dhclient/ipv4/dhcpcd-" + if_ + ".info";
    if (servers == nullptr)
      sandbox::Remove(info);
    else
      sandbox::WriteFile(info, "IPADDR=192.0.2.10\nWINSSERVERS=\"" + std::string(servers) + "\"\n");
  }

  struct Case {
    const char *name;
    const char *requested;   // VELKWinsSet's argument; VELKWinsCheckWINS takes none
    const char *current;     // "wins server" before; null: none
    const char *mode;        // "wins" before; null: no such key
    const char *lease;       // null: no lease
    const char *after;       // "wins server" after; null: none
    const char *mode_after;  // null: velkinfo.conf not written
    bool smb_written;
    int rc;
  };

  // Runs one row of a table from start to end. Both files are written first and their inodes taken
  // after that, so a changed inode can only come from the call. The log is cleared last, which
  // keeps messages of the setup out of the check for errors.
  void Expect(const Case &c, const std::function<int()> &call) {
    SCOPED_TRACE(c.name);
    sandbox::WriteFile(kSmbConf, SmbConf(c.current));
    sandbox::WriteFile(kInfo, Info(c.mode));
    Lease(c.lease);
    const ino_t smb = Inode(kSmbConf), info = Inode(kInfo);
    sandbox::ClearSyslog();
    EXPECT_EQ(call(), c.rc);
    EXPECT_EQ(sandbox::ReadFile(kSmbConf), SmbConf(c.after));
    EXPECT_EQ(Inode(kSmbConf) != smb, c.smb_written);
    // When velkinfo.conf is not to be written, its text must still be the one from before.
    // mode_after may also name the mode already there, as from "dhcp" to "dhcp"; then the text
    // stays the same but a new inode is expected.
    EXPECT_EQ(sandbox::ReadFile(kInfo), Info(c.mode_after != nullptr ? c.mode_after : c.mode));
    EXPECT_EQ(Inode(kInfo) != info, c.mode_after != nullptr);
    if (c.rc == 0) {
      EXPECT_FALSE(LoggedAtErrorOrWorse());
    }
    // The WINS lock is free again.
    EXPECT_TRUE(OtherProcessGets(kWinsWrite));
  }

  std::string if_;
};

TEST_F(WinsSetting, SetBringsSmbConfAndTheModeIntoLine) {
  const Case cases[] = {
      // A server other than the configured one is an administrator's choice.
      {"another server is set by hand over a leased one", "10.0.0.9", "10.0.0.5", "dhcp",
       "10.0.0.7", "10.0.0.9", "manual", true, 0},
      {"a first server is set by hand", "10.0.0.9", nullptr, "none", nullptr, "10.0.0.9",
       "manual", true, 0},
      // The configured server in mode "dhcp" follows the lease.
      {"the lease still offers the configured server: nothing written", "10.0.0.5",
       "10.0.0.5", "dhcp", "10.0.0.5 10.0.0.6", "10.0.0.5", nullptr, false, 0},
      {"the lease now offers another server", "10.0.0.5", "10.0.0.5", "dhcp",
       "10.0.0.7 10.0.0.8", "10.0.0.7", "dhcp", true, 0},
      {"no lease offers one any more: cleared", "10.0.0.5", "10.0.0.5", "DHCP", nullptr,
       nullptr, "none", true, 0},
      // The configured server in any other mode stays.
      {"the configured manual server is written back as it is", "10.0.0.5", "10.0.0.5",
       "manual", "10.0.0.7", "10.0.0.5", nullptr, true, 0},
      {"the configured server in an unknown mode", "10.0.0.5", "10.0.0.5", "none", nullptr,
       "10.0.0.5", nullptr, true, 0},
      // No server asked for: the lease decides.
      {"the lease's first server wins over a manual one", "", "10.0.0.5", "Manual",
       "10.0.0.7 10.0.0.8", "10.0.0.7", "dhcp", true, 0},
      {"the lease's server where there was none", "", nullptr, "none", "10.0.0.7", "10.0.0.7",
       "dhcp", true, 0},
      {"no lease: a manual server is cleared", "", "10.0.0.5", "manual", nullptr, nullptr,
       "none", true, 0},
      {"no lease: a leased server is cleared", "", "10.0.0.5", "dhcp", nullptr, nullptr,
       "none", true, 0},
      {"no lease, mode none: written back as it is", "", nullptr, "none", nullptr, nullptr,
       nullptr, true, 0},
      {"a lease of blanks has no server to take", "", "10.0.0.5", "dhcp", "   ", "10.0.0.5",
       nullptr, false, -1},
      // Lists and names are only ever set by hand.
      {"a list is set whole", "10.0.0.9,10.0.0.10", "10.0.0.5", "none", nullptr,
       "10.0.0.9,10.0.0.10", "manual", true, 0},
      {"a configured list counts by its first entry", "10.0.0.9", "10.0.0.9,10.0.0.10",
       "manual", nullptr, "10.0.0.9,10.0.0.10", nullptr, true, 0},
      {"a name longer than 15 characters is never the same", "wins.corp.example.test",
       "wins.corp.example.test", "dhcp", "10.0.0.7", "wins.corp.example.test", "manual", true,
       0},
      {"the first 15 characters of a longer name are another server", "wins.corp.examp",
       "wins.corp.example.test", "manual", nullptr, "wins.corp.examp", "manual", true, 0},
      // Without a recorded mode nothing is changed.
      {"no wins in velkinfo.conf", "10.0.0.9", "10.0.0.5", nullptr, nullptr, "10.0.0.5",
       nullptr, false, -1},
      {"an empty wins in velkinfo.conf", "", "10.0.0.5", "", "10.0.0.7", "10.0.0.5", nullptr,
       false, -1},
  };
  for (const Case &c : cases) Expect(c, [&] { return VELKWinsSet(c.requested); });
}

TEST_F(WinsSetting, CheckFollowsTheLeaseAndKeepsWhatWasSetByHand) {
  const Case cases[] = {
      {"a leased server follows the lease", nullptr, "10.0.0.5", "dhcp", "10.0.0.7",
       "10.0.0.7", "dhcp", true, 0},
      {"a leased server goes with the lease", nullptr, "10.0.0.5", "dhcp", nullptr, nullptr,
       "none", true, 0},
      {"a leased server the lease still offers", nullptr, "10.0.0.5", "dhcp", "10.0.0.5",
       "10.0.0.5", nullptr, false, 0},
      {"a manual server stays", nullptr, "10.0.0.5", "manual", "10.0.0.7", "10.0.0.5",
       nullptr, true, 0},
      {"no server yet: a lease offers one", nullptr, nullptr, "none", "10.0.0.7 10.0.0.8",
       "10.0.0.7", "dhcp", true, 0},
      {"no server and no lease", nullptr, nullptr, "none", nullptr, nullptr, nullptr, true, 0},
      {"a long name is kept and marked manual", nullptr, "wins.corp.example.test", "dhcp",
       "10.0.0.7", "wins.corp.example.test", "manual", true, 0},
      {"a list is kept whole and marked manual", nullptr, "10.0.0.5,10.0.0.6", "dhcp",
       "10.0.0.5", "10.0.0.5,10.0.0.6", "manual", true, 0},
      {"a list longer than 63 characters is kept whole", nullptr,
       "192.168.100.101,192.168.100.102,192.168.100.103,192.168.100.104,192.168.100.105",
       "manual", nullptr,
       "192.168.100.101,192.168.100.102,192.168.100.103,192.168.100.104,192.168.100.105",
       "manual", true, 0},
      {"no wins in velkinfo.conf", nullptr, "10.0.0.5", nullptr, "10.0.0.7", "10.0.0.5",
       nullptr, false, -1},
  };
  for (const Case &c : cases) Expect(c, [] { return VELKWinsCheckWINS(); });
}

TEST_F(WinsSetting, ARequestSmbConfCantHoldIsRefusedAndNothingWritten) {
  struct Case {
    const char *name;
    const char *requested;
  };
  // Apart from null, these are texts that would change how the lines of smb.conf are read if they
  // were written as a value. They are refused before either file is replaced, and without a line
  // in the log: the caller learns of it only from the result and the error state.
  const Case cases[] = {
      {"null", nullptr},
      {"a line feed that would start a section", "10.0.0.9\n[evil]\n\tpath = /"},
      {"a carriage return", "10.0.0.9\rx"},
      {"a trailing backslash that would continue the line", "10.0.0.9\\"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::WriteFile(kSmbConf, SmbConf("10.0.0.5"));
    sandbox::WriteFile(kInfo, Info("manual"));
    const ino_t smb = Inode(kSmbConf), info = Inode(kInfo);
    sandbox::ClearSyslog();
    VLIBCErrSetEx(0, "", 0);
    EXPECT_EQ(VELKWinsSet(c.requested), -1);
    EXPECT_EQ(VLIBCErrGet(), 0x0D00);
    EXPECT_STREQ(VLIBCErrorGetFile(), "wins_set");
    EXPECT_EQ(Inode(kSmbConf), smb);
    EXPECT_EQ(Inode(kInfo), info);
    EXPECT_EQ(sandbox::ReadFile(kSmbConf), SmbConf("10.0.0.5"));
    EXPECT_TRUE(sandbox::Syslog().empty());
  }
}

TEST_F(WinsSetting, AFailedReadOrWriteStopsBeforeAnyLaterWrite) {
  struct Case {
    const char *name;
    const char *smb_conf;  // null: no smb.conf
    const char *pin;       // a file whose replacement fails
    const char *logged;
    const char *mode_after;
    int (*call)();
  };
  // mode_after shows the order of the writes: velkinfo.conf comes first, then [global]. If the
  // first fails, the mode is still "none" and smb.conf is untouched; if the second fails, "manual"
  // stays recorded beside the old server. DecideWins is called directly in one row because
  // VELKWinsSet already fails earlier, when it reads the old setting, if smb.conf is absent.
  const Case cases[] = {
      {"smb.conf can't be read", nullptr, nullptr, ") Failed to get old wins setting.", "none",
       [] { return VELKWinsSet("10.0.0.9"); }},
      {"the decision can't read [global]", nullptr, nullptr, ") VLIBCFileGetSection failed [",
       "none", [] { return velk::smbconf::DecideWins("10.0.0.5", "10.0.0.9"); }},
      {"velkinfo.conf can't be written: [global] untouched", "", "/etc/velkinfo.conf", nullptr,
       "none", [] { return VELKWinsSet("10.0.0.9"); }},
      {"[global] can't be written: the mode stays written", "", "/etc/samba/smb.conf",
       ") VLIBCFileSetSection failed [", "manual", [] { return VELKWinsSet("10.0.0.9"); }},
      {"smb.conf without [global]", "[data]\n\tpath = /volume1/data\n", nullptr,
       ") VLIBCFileSetSection failed [C00]!!", "manual", [] { return VELKWinsSet("10.0.0.9"); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string before;
    if (c.smb_conf == nullptr) {
      sandbox::Remove(kSmbConf);
    } else {
      before = *c.smb_conf != '\0' ? c.smb_conf : SmbConf("10.0.0.5");
      sandbox::WriteFile(kSmbConf, before);
    }
    sandbox::WriteFile(kInfo, Info("none"));
    sandbox::ClearSyslog();
    int rc;
    {
      // Rows without a pin pass an empty path, which mounts nothing, so only a row that asked for
      // a pin may be skipped. The block ends the mount right after the call, before the next row
      // writes or removes the same file.
      Pinned pinned(c.pin != nullptr ? c.pin : "");
      if (c.pin != nullptr && !pinned.ok()) GTEST_SKIP() << "can't bind-mount " << c.pin;
      rc = c.call();
    }
    EXPECT_EQ(rc, -1);
    if (c.smb_conf != nullptr) {
      EXPECT_EQ(sandbox::ReadFile(kSmbConf), before);
    }
    EXPECT_EQ(sandbox::ReadFile(kInfo), Info(c.mode_after));
    if (c.logged != nullptr) {
      EXPECT_TRUE(sandbox::Logged(LOG_ERR, c.logged));
    }
    EXPECT_TRUE(OtherProcessGets(kWinsWrite));
  }
}

// ---- the WINS lock ------------------------------------------------------------------

TEST_F(WinsSetting, CheckKeepsOtherProcessesOutUntilItsOwnRelease) {
  sandbox::WriteFile(kSmbConf, SmbConf("10.0.0.5"));
  sandbox::WriteFile(kInfo, Info("dhcp"));
  Lease("10.0.0.7");
  // At each release: which lock, and whether another process could then
  // take the WINS lock.
  std::vector<std::pair<unsigned, bool>> seen;
  // The hook runs in the middle of the call, right after each real release, and passes the true
  // result on, so it only watches and does not change what the library does.
  g_after_unlock = [&](unsigned base, int rc) {
    seen.emplace_back(base, OtherProcessGets(kWinsWrite));
    return rc;
  };
  EXPECT_EQ(VELKWinsCheckWINS(), 0);
  g_after_unlock = nullptr;
  EXPECT_EQ(sandbox::ReadFile(kSmbConf), SmbConf("10.0.0.7"));
  // The smb.conf read lock, the smb.conf write lock the decision writes
  // [global] under, then the decision's own release of the WINS lock, which
  // must not let anyone in; only the last one does.
  const std::vector<std::pair<unsigned, bool>> expected = {
      {kSmbBase, false}, {kSmbBase, false}, {kWinsBase, false}, {kWinsBase, true}};
  // The check and the decision it calls each take the WINS lock, one inside the other. If the
  // inner release let the lock go, the third pair would be true and another process could get in
  // before the check has finished.
  EXPECT_EQ(seen, expected);
}

TEST_F(WinsSetting, SetGivesUpOnALockHeldElsewhereAndWritesNothing) {
  sandbox::WriteFile(kSmbConf, SmbConf("10.0.0.5"));
  sandbox::WriteFile(kInfo, Info("none"));
  const ino_t smb = Inode(kSmbConf), info = Inode(kInfo);
  ASSERT_EQ(VLIBCFileLock(kWinsWrite, 10), 0);
  // The error state belongs to the process that made the call, so the code for the lock that could
  // not be had, 0x0400, is compared inside the child.
  int rc = sandbox::RunInChild([] {
    if (VELKWinsSet("10.0.0.9") != -1) return 1;
    return VLIBCErrGet() == 0x0400 ? 0 : 2;
  });
  VLIBCFileUnlock(kWinsBase);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Inode(kSmbConf), smb);
  EXPECT_EQ(Inode(kInfo), info);
}

TEST_F(WinsSetting, CheckGivesUpOnALockHeldElsewhereAndWritesNothing) {
  sandbox::WriteFile(kSmbConf, SmbConf("10.0.0.5"));
  sandbox::WriteFile(kInfo, Info("dhcp"));
  // With mode dhcp and no lease, a check that got past the lock would clear the server and record
  // "none". Unchanged inodes therefore show that it stopped at the lock, not that it had nothing
  // to do.
  Lease(nullptr);
  const ino_t smb = Inode(kSmbConf), info = Inode(kInfo);
  ASSERT_EQ(VLIBCFileLock(kWinsWrite, 10), 0);
  int rc = sandbox::RunInChild([] {
    if (VELKWinsCheckWINS() != -1) return 1;
    return VLIBCErrGet() == 0x0400 ? 0 : 2;
  });
  VLIBCFileUnlock(kWinsBase);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Inode(kSmbConf), smb);
  EXPECT_EQ(Inode(kInfo), info);
}

TEST_F(WinsSetting, AFailedReleaseFailsTheCallAfterTheChange) {
  struct Case {
    const char *name;
    int failing;  // which release of the WINS lock reports failure (1: the first)
    int (*call)();
  };
  const Case cases[] = {
      {"set", 1, [] { return VELKWinsSet("10.0.0.9"); }},
      {"check, its own release", 2, [] { return VELKWinsCheckWINS(); }},
      {"check, the decision's release", 1, [] { return VELKWinsCheckWINS(); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::WriteFile(kSmbConf, SmbConf("10.0.0.5"));
    sandbox::WriteFile(kInfo, Info("dhcp"));
    Lease("10.0.0.9");
    int releases = 0;
    // The base is compared first, so releases of the smb.conf lock don't advance the counter. In a
    // check the decision's release is number 1 and the check's own is number 2, while a set has
    // just the one that is made to fail.
    g_after_unlock = [&](unsigned base, int rc) {
      return base == kWinsBase && ++releases == c.failing ? -1 : rc;
    };
    VLIBCErrSetEx(0, "", 0);
    EXPECT_EQ(c.call(), -1);
    g_after_unlock = nullptr;
    EXPECT_EQ(VLIBCErrGet(), 0x0500);
    // The change was made all the same.
    EXPECT_EQ(sandbox::ReadFile(kSmbConf), SmbConf("10.0.0.9"));
    EXPECT_TRUE(OtherProcessGets(kWinsWrite));
  }
}

// ---- servers from DHCP leases ------------------------------------------------------

// lan0, lan1, lan2 with addresses, in that order, in a network of our own.
class DhcpWins : public ::testing::Test {
 protected:
  // There is no fallback to the sandbox's interfaces here, because the results depend on which
  // interfaces exist and in what order. The interfaces are added by a separate method so that one
  // test can run without them.
  void SetUp() override {
    std::string why;
    if (!testnet::EnterOwnNetwork(&why)) GTEST_SKIP() << why;
  }
  void AddInterfaces() {
    std::string why;
    const char *addrs[] = {"192.0.2.10/24", "198.51.100.10/24", "203.0.113.10/24"};
    for (int i = 0; i < 3; i++) {
      const std::string name = "lan" + std::to_string(i);
      if (!testnet::AddLink(name, &why)) GTEST_SKIP() << why;
      ASSERT_TRUE(testnet::AddAddress(name, addrs[i]));
    }
  }
};

TEST_F(DhcpWins, TakesTheFirstLeaseThatOffersServersSkippingStaticInterfaces) {
  AddInterfaces();
  // A skip or a failed assertion inside AddInterfaces returns only from that helper. Without this
  // check the body would go on with interfaces missing.
  if (IsSkipped() || HasFatalFailure()) return;
  struct Interface {
    const char *bootproto;  // null: no ifcfg file
    const char *wins;       // null: no lease file
  };
  struct Case {
    const char *name;
    Interface lan[3];
    int size;
    int rc;
    const char *buf;
    int code;  // left in the error state (0: none)
  };
  const Case cases[] = {
      {"the first interface's lease", {{"dhcp", "10.0.0.1 10.0.0.2"}, {"dhcp", "10.0.0.3"}, {}},
       64, 1, "10.0.0.1 10.0.0.2", 0},
      {"a static interface is never asked", {{"static", "10.0.0.1"}, {"dhcp", "10.0.0.3"}, {}},
       64, 1, "10.0.0.3", 0},
      {"any other method is", {{"none", "10.0.0.1"}, {}, {}}, 64, 1, "10.0.0.1", 0},
      {"static is compared exactly", {{"Static", "10.0.0.1"}, {}, {}}, 64, 1, "10.0.0.1", 0},
      {"no settings file: skipped", {{}, {"dhcp", "10.0.0.3"}, {}}, 64, 1, "10.0.0.3", 0x0A00},
      {"an empty method: skipped", {{"", "10.0.0.1"}, {"dhcp", "10.0.0.3"}, {}}, 64, 1,
       "10.0.0.3", 0x0A00},
      {"no lease file: skipped", {{"dhcp", nullptr}, {}, {"dhcp", "10.0.0.5"}}, 64, 1,
       "10.0.0.5", 0x0A00},
      {"an empty lease: the next one", {{"dhcp", ""}, {"dhcp", "10.0.0.3"}, {}}, 64, 1,
       "10.0.0.3", 0},
      {"cut to the buffer", {{"dhcp", "10.0.0.1 10.0.0.2"}, {}, {}}, 9, 1, "10.0.0.1", 0},
      {"no lease offers a server",
       {{"dhcp", ""}, {"static", "10.0.0.3"}, {"dhcp", ""}}, 64, 0, "", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 3; i++) {
      const std::string name = "lan" + std::to_string(i);
      const std::string ifcfg = "/etc/sysconfig/network-scripts/ifcfg-" + name;
      const std::string lease = "/etc/dhclient/ipv4/dhcpcd-" + name + ".info";
      // Files of the previous row have to be removed where this row has none, or an old lease
      // would answer in their place.
      if (c.lan[i].bootproto == nullptr)
        sandbox::Remove(ifcfg);
      else
        sandbox::WriteFile(ifcfg, "DEVICE=" + name + "\nBOOTPROTO=" + c.lan[i].bootproto + "\n");
      if (c.lan[i].wins == nullptr)
        sandbox::Remove(lease);
      else
        sandbox::WriteFile(lease, "WINSSERVERS=\"" + std::string(c.lan[i].wins) + "\"\n");
    }
    char buf[64];
    std::memset(buf, 'x', sizeof buf);
    VLIBCErrSetEx(0, "", 0);
    EXPECT_EQ(VELKWinsGetDhcpWins(buf, c.size), c.rc);
    EXPECT_STREQ(buf, c.buf);
    EXPECT_EQ(VLIBCErrGet(), c.code);
  }
}

TEST_F(DhcpWins, NoBufferIsRefusedForEachInterfaceAndFindsNothing) {
  AddInterfaces();
  if (IsSkipped() || HasFatalFailure()) return;
  for (int i = 0; i < 3; i++) {
    const std::string name = "lan" + std::to_string(i);
    sandbox::WriteFile("/etc/sysconfig/network-scripts/ifcfg-" + name, "BOOTPROTO=dhcp\n");
    sandbox::WriteFile("/etc/dhclient/ipv4/dhcpcd-" + name + ".info", "WINSSERVERS=10.0.0.1\n");
  }
  char buf[4] = "old";
  VLIBCErrSetEx(0, "", 0);
  // All three interfaces have a lease with a server, so a result of 0 can't come from missing
  // leases. Each refusal counts as one more interface without an answer, which is why the call
  // ends with 0 and not with -1.
  EXPECT_EQ(VELKWinsGetDhcpWins(buf, 0), 0);
  EXPECT_EQ(VLIBCErrGet(), 0x0D00);
  EXPECT_STREQ(buf, "old");
  EXPECT_EQ(VELKWinsGetDhcpWins(nullptr, 64), 0);
  EXPECT_EQ(VLIBCErrGet(), 0x0D00);
}

TEST_F(DhcpWins, WithoutAnInterfaceFails) {
  char buf[64] = "";
  // No interface was added, so there is none with an address to ask. That gives -1, which a caller
  // can tell from the 0 for interfaces whose leases offer nothing.
  EXPECT_EQ(VELKWinsGetDhcpWins(buf, sizeof buf), -1);
}

}  // namespace
