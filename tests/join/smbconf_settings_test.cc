// The [global] keys a join or a leave writes into smb.conf, under the
// smb.conf write lock, and the appliance's record of its membership.
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "join/join_steps.h"
#include "sandbox/sandbox.h"
#include "velksvc.h"
#include "velkwins.h"
#include "vlibc.h"

namespace {

using Global = std::map<std::string, std::string>;
using Changes = std::map<std::string, std::optional<std::string>>;  // nullopt: removed

// ErrWINISmbConfModify1 and VELKWinsSetDomainConfig are given no paths. What a test writes to
// these files is their input beside the arguments, and what they leave in them is compared
// afterwards.
constexpr char kSmbConf[] = "/etc/samba/smb.conf";
constexpr char kSmbInfo[] = "/etc/samba/smbinfo.conf";
constexpr char kVelkInfo[] = "/etc/velkinfo.conf";
constexpr char kWorkgroupFile[] = "/usr/velk/etc/private/workgroup";
constexpr char kUnitFile[] = "/usr/velk/etc/units/pkg-velksamba-winbindd.unit";
constexpr char kUnitEnabled[] = "/usr/velk/etc/units/enabled/pkg-velksamba-winbindd";
// The lock number OtherProcessGetsSmbConf and LockHolder ask for. It has to be the one
// ErrWINISmbConfModify1 takes: with another number the holder would block nobody and the two
// waiting tests would fail.
constexpr unsigned kSmbWrite = 0x46;

// Gives every key that a case below sets or removes an old value, so that each change shows. The
// comment line, "server string" and [data] are in no case's changes and must come through
// untouched.
std::string SmbConf(const std::string &security) {
  return "# the filer's settings\n[global]\n\tworkgroup = OLDWG\n\trealm = OLD.EXAMPLE\n"
         "\tsecurity = " + security + "\n\tclient NTLMv2 auth = yes\n\tldap timeout = 15\n"
         "\tallow trusted domains = no\n\tclient ldap sasl wrapping = plain\n"
         "\tpassword server = olddc\n\tserver string = Filer\n"
         "\n[data]\n\tpath = /volume1/data\n";
}
// The tail of what SmbConf returns, repeated letter for letter; change both together.
const char kOtherSection[] = "\n[data]\n\tpath = /volume1/data\n";

// A failed read gives an empty map rather than a test failure. The table is freed through h after
// the call, since VELKSMBConfGlobalGet gets the address of the pointer and could replace it.
Global ReadGlobal() {
  VLIBCSzHash *h = VLIBCSzHashAlloc(16);
  Global out;
  if (VELKSMBConfGlobalGet(&h) >= 0)
    for (int i = 0; i < VLIBCSzHashCount(h); i++)
      out[VLIBCSzHashKeyAt(h, i)] = VLIBCSzHashValueAt(h, i);
  VLIBCSzHashFree(h);
  return out;
}

// Works on its own copy of g. A key with a value is set, one with nullopt is erased, and erasing a
// key that isn't there does nothing. Keys not named keep their old value, so comparing with the
// result also catches a setting changed by mistake.
Global Apply(Global g, const Changes &changes) {
  for (const auto &[key, value] : changes) {
    if (value)
      g[key] = *value;
    else
      g.erase(key);
  }
  return g;
}

// N is deduced from the array, so each field is checked against its own size. The test is "less
// than" to leave room for the NUL: a field of 16 takes 15 characters. The assertion sits in this
// void function because a constructor, such as Record's, can't hold one. On failure it returns
// from Put alone and the field stays as it was.
template <size_t N>
void Put(char (&field)[N], const std::string &text) {
  ASSERT_LT(text.size(), N);
  std::memcpy(field, text.c_str(), text.size() + 1);
}

// The join parameters of one call. Domain, user and password are kept as pointers, so the strings
// must outlive the record; workgroup, controllers and realm are copied into its arrays. Whatever
// the constructor doesn't set stays zero.
struct Record {
  VELKWinsJoinParam p{};
  Record(uint32_t join_type, const char *domain, const char *workgroup, const char *dc_list,
         const char *realm) {
    p.joinType = join_type;
    p.szDomain = domain;
    p.szUser = "admin";
    p.szPassword = "pw";
    Put(p.szWorkgroup, workgroup);
    Put(p.szDCList, dc_list);
    Put(p.szRealm, realm);
  }
  Record(const Record &) = delete;
};

// Asks from a child process whether the lock can be had. The tests call it after
// ErrWINISmbConfModify1 to see that the lock was given back, on failures too.
bool OtherProcessGetsSmbConf() {
  return sandbox::RunInChild([] { return VLIBCFileLock(kSmbWrite, 0) == 0 ? 0 : 1; }) == 0;
}

// Another process that holds the smb.conf write lock for a while.
class LockHolder {
 public:
  // Returns once the child has reported over the pipe, so the lock is already taken when the test
  // starts its clock. If the pipe or the fork fails, held() stays false, which the tests assert
  // on.
  explicit LockHolder(int millis) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      // Lock first, then report, then sleep: the parent must not go on before the outcome is
      // known.
      char ok = VLIBCFileLock(kSmbWrite, 0) == 0 ? 1 : 0;
      (void)!write(fds[1], &ok, 1);
      usleep(static_cast<useconds_t>(millis) * 1000);
      // Leaves without running the test program's exit handlers or flushing its copied output
      // buffers a second time.
      _exit(0);
    }
    // With the parent's own write end still open, a child that died before reporting would leave
    // the read below waiting forever.
    close(fds[1]);
    char ok = 0;
    if (pid_ > 0 && read(fds[0], &ok, 1) == 1) held_ = ok == 1;
    close(fds[0]);
  }
  LockHolder(const LockHolder &) = delete;
  // Blocks until the child has slept its time out, so the lock doesn't reach into the next test
  // and no zombie is left.
  ~LockHolder() {
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

TEST(SmbConfJoinSettings, JoinAndLeaveSetTheKeysOfTheirCase) {
  struct Case {
    const char *name;
    bool joined;           // velkinfo.conf's domainjoined
    const char *security;  // of smb.conf before: "ads" means Active Directory mode
    // Serving trusted domains removes "allow trusted domains". When they aren't served, an AD join
    // leaves the key alone, but leaving the NT4-style membership still removes it.
    bool trusted;          // trusted domains served
    uint32_t join_type;
    int ads, signing;
    const char *domain, *workgroup, *dc_list, *realm;
    const char *workgroup_file;  // null: none
    Changes changes;
    const char *chosen;  // the workgroup logged
  };
  // The workgroup comes from the record if it has one: "WG2" wins over the file's FOUNDWG. If it
  // is empty, an AD join takes the file's FOUNDWG and a leave takes the domain argument,
  // HOMEGROUP. An empty controller list removes "password server". Leaving sets the realm to "*"
  // when security was "ads" and keeps it when it was "user". Without a recorded join, a leave
  // doesn't touch security, realm or the LDAP timeout.
  const Case cases[] = {
      {"an AD join with signing while trusted domains are served", false, "user", true, 2, 1, 1,
       "CORP.EXAMPLE", "CORP", "10.0.0.1,*", "CORP.EXAMPLE", nullptr,
       {{"realm", "CORP.EXAMPLE"},
        {"security", "ads"},
        {"client NTLMv2 auth", std::nullopt},
        {"ldap timeout", "60"},
        {"allow trusted domains", std::nullopt},
        {"client ldap sasl wrapping", "sign"},
        {"workgroup", "CORP"},
        {"password server", "10.0.0.1,*"}},
       "CORP"},
      {"an AD join without signing takes the workgroup found and keeps trusted domains", true,
       "ads", false, 1, 1, 0, "CORP.EXAMPLE", "", "", "CORP.EXAMPLE", "Workgroup=FOUNDWG\n",
       {{"realm", "CORP.EXAMPLE"},
        {"security", "ads"},
        {"client NTLMv2 auth", std::nullopt},
        {"ldap timeout", "60"},
        {"client ldap sasl wrapping", std::nullopt},
        {"workgroup", "FOUNDWG"},
        {"password server", std::nullopt}},
       "FOUNDWG"},
      {"leaving an AD domain", true, "ads", true, 0, 0, 0, "HOMEGROUP", "", "", "", nullptr,
       {{"realm", "*"},
        {"security", "user"},
        {"client NTLMv2 auth", std::nullopt},
        {"ldap timeout", std::nullopt},
        {"allow trusted domains", std::nullopt},
        {"client ldap sasl wrapping", std::nullopt},
        {"workgroup", "HOMEGROUP"},
        {"password server", std::nullopt}},
       "HOMEGROUP"},
      {"leaving an NT4-style membership keeps the realm", true, "user", false, 0, 0, 0,
       "HOMEGROUP", "WG2", "dc9", "", "Workgroup=FOUNDWG\n",
       {{"security", "user"},
        {"client NTLMv2 auth", std::nullopt},
        {"ldap timeout", std::nullopt},
        {"allow trusted domains", std::nullopt},
        {"client ldap sasl wrapping", std::nullopt},
        {"workgroup", "WG2"},
        {"password server", "dc9"}},
       "WG2"},
      {"leaving while not joined", false, "ads", true, 0, 0, 0, "HOMEGROUP", "", "", "",
       nullptr,
       {{"client ldap sasl wrapping", std::nullopt},
        {"workgroup", "HOMEGROUP"},
        {"password server", std::nullopt}},
       "HOMEGROUP"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::WriteFile(kSmbConf, SmbConf(c.security));
    sandbox::WriteFile(kVelkInfo, c.joined ? "domainjoined=\"yes\"\n" : "domainjoined=\"no\"\n");
    sandbox::WriteFile(kSmbInfo, std::string("[global]\n\tenable trusted domains = ") +
                                     (c.trusted ? "yes" : "no") + "\n");
    // The second case leaves a workgroup file behind, and the third must run without one.
    if (c.workgroup_file)
      sandbox::WriteFile(kWorkgroupFile, c.workgroup_file);
    else
      sandbox::Remove(kWorkgroupFile);
    const Global before = ReadGlobal();
    sandbox::ClearSyslog();
    Record r(c.join_type, c.domain, c.workgroup, c.dc_list, c.realm);

    EXPECT_EQ(ErrWINISmbConfModify1(&r.p, c.ads, c.signing), 0);
    // Compares the whole section, so an extra or a lost key fails as well as a wrong value.
    EXPECT_EQ(ReadGlobal(), Apply(before, c.changes));
    const std::string after = sandbox::ReadFile(kSmbConf);
    // Searching backwards from position 0 can match at the very start alone, so this is a "starts
    // with" test.
    EXPECT_EQ(after.rfind("# the filer's settings\n[global]\n", 0), 0u) << after;
    EXPECT_NE(after.find(kOtherSection), std::string::npos) << after;
    EXPECT_TRUE(sandbox::Logged(
        LOG_ERR, std::string("set hash workgroup to ") + c.chosen));
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, "ErrWINISmbConfModify1("));
    EXPECT_TRUE(OtherProcessGetsSmbConf());
  }
}

// An AD join doesn't fall back on the domain name as a leave does: with no workgroup in the record
// or the file it fails, and smb.conf stays byte for byte the same.
TEST(SmbConfJoinSettings, AnADJoinWithoutAnyWorkgroupWritesNothing) {
  const std::string before = SmbConf("user");
  sandbox::WriteFile(kSmbConf, before);
  sandbox::Remove(kWorkgroupFile);
  Record r(2, "CORP.EXAMPLE", "", "10.0.0.1", "CORP.EXAMPLE");
  EXPECT_EQ(ErrWINISmbConfModify1(&r.p, 1, 1), -1);
  EXPECT_EQ(sandbox::ReadFile(kSmbConf), before);
  EXPECT_TRUE(OtherProcessGetsSmbConf());
}

TEST(SmbConfJoinSettings, RefusesValuesSmbConfWouldReadAsMoreThanOneSetting) {
  struct Case {
    const char *name;
    uint32_t join_type;
    int ads;
    const char *domain, *workgroup, *dc_list, *realm;
  };
  // smb.conf holds one setting a line, and a backslash at the end of a line joins the next one to
  // it. The first realm would therefore add "security = share" as a setting. A single bad value
  // refuses the whole change, the good keys included.
  const Case cases[] = {
      {"a realm with a setting of its own", 2, 1, "CORP.EXAMPLE", "CORP", "",
       "CORP.EXAMPLE\n\tsecurity = share"},
      {"a workgroup with a carriage return", 2, 1, "CORP.EXAMPLE", "CORP\r", "",
       "CORP.EXAMPLE"},
      {"a workgroup name to leave for, with a line feed", 0, 0, "HOME\nGROUP", "", "", ""},
      {"controllers running on into the next line", 0, 0, "HOMEGROUP", "", "10.0.0.1\\", ""},
      {"so with a blank after the backslash", 0, 0, "HOMEGROUP", "", "10.0.0.1\\ ", ""},
      {"a realm with a tab after a backslash", 2, 1, "CORP.EXAMPLE", "CORP", "",
       "CORP.EXAMPLE\\\t"},
  };
  const std::string before = SmbConf("ads");
  sandbox::WriteFile(kVelkInfo, "domainjoined=\"yes\"\n");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::WriteFile(kSmbConf, before);
    sandbox::ClearSyslog();
    // Clears the error left by the case before, so the 0x0D00 below is this call's.
    VLIBCErrSetEx(0, "test", 0);
    Record r(c.join_type, c.domain, c.workgroup, c.dc_list, c.realm);
    EXPECT_EQ(ErrWINISmbConfModify1(&r.p, c.ads, 0), -1);
    EXPECT_EQ(VLIBCErrGet(), 0x0D00);
    EXPECT_EQ(sandbox::ReadFile(kSmbConf), before);
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, "VELKSMBConfGlobalSet failed [D00]!!"));
    EXPECT_TRUE(OtherProcessGetsSmbConf());
  }
}

// A missing smb.conf fails the call and isn't created. One without [global] is logged and left as
// it is, yet the call returns 0.
TEST(SmbConfJoinSettings, AnUnreadableSmbConfFailsAndOneWithoutGlobalIsOnlyLogged) {
  sandbox::WriteFile(kVelkInfo, "domainjoined=\"no\"\n");
  Record r(0, "HOMEGROUP", "", "", "");

  sandbox::Remove(kSmbConf);
  EXPECT_EQ(ErrWINISmbConfModify1(&r.p, 0, 0), -1);
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, ") VELKSMBConfGlobalGet failed ["));
  EXPECT_FALSE(sandbox::Exists(kSmbConf));

  const std::string no_global = "[data]\n\tpath = /volume1/data\n";
  sandbox::WriteFile(kSmbConf, no_global);
  EXPECT_EQ(ErrWINISmbConfModify1(&r.p, 0, 0), 0);
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, ") VELKSMBConfGlobalSet error [no global section]!!"));
  EXPECT_EQ(sandbox::ReadFile(kSmbConf), no_global);
  EXPECT_TRUE(OtherProcessGetsSmbConf());
}

TEST(SmbConfJoinSettings, WaitsForAnotherWriterOfSmbConf) {
  sandbox::WriteFile(kSmbConf, SmbConf("user"));
  sandbox::WriteFile(kVelkInfo, "domainjoined=\"no\"\n");
  Record r(0, "HOMEGROUP", "", "", "");
  LockHolder holder(1000);
  ASSERT_TRUE(holder.held());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ErrWINISmbConfModify1(&r.p, 0, 0), 0);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  // The child's second of sleep began a little before the clock did, so the bound is well below
  // 1.0.
  EXPECT_GT(took.count(), 0.5);
  EXPECT_EQ(ReadGlobal()["workgroup"], "HOMEGROUP");
}

TEST(SmbConfJoinSettings, GivesUpAfterTenSecondsWithoutTheLock) {
  const std::string before = SmbConf("user");
  sandbox::WriteFile(kSmbConf, before);
  sandbox::WriteFile(kVelkInfo, "domainjoined=\"no\"\n");
  Record r(0, "HOMEGROUP", "", "", "");
  // Has to outlast the ten seconds the call waits. A shorter hold would free the lock in time and
  // the call would succeed.
  LockHolder holder(10500);
  ASSERT_TRUE(holder.held());
  sandbox::ClearSyslog();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ErrWINISmbConfModify1(&r.p, 0, 0), -1);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  EXPECT_GT(took.count(), 9.0);
  EXPECT_EQ(sandbox::ReadFile(kSmbConf), before);
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "ErrWINISmbConfModify1("));
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, ") lock file failed\n"));
}

// ---- the appliance's membership record -----------------------------------------------

TEST(DomainConfig, RecordsMembershipAndSwitchesWinbindToMatch) {
  struct Case {
    int joined;
    const char *flag;
    bool enabled;
  };
  // The order matters: each case starts from what the one before left, and so flips both the
  // record and the unit. Join kind 2 is recorded as "yes", just like 1.
  const Case cases[] = {{1, "yes", true}, {0, "no", false}, {2, "yes", true}, {0, "no", false}};
  sandbox::WriteFile(kUnitFile, "ExecStart=/bin/true\n");
  sandbox::WriteFile(kVelkInfo, "domainjoined=\"no\"\nhostname=\"filer\"\n");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.joined);
    EXPECT_EQ(VELKWinsSetDomainConfig(c.joined), 0);
    // Starts empty, so a read that fails can't pass for the expected flag.
    char flag[16] = "";
    VLIBCFileGetKeyValue(kVelkInfo, "domainjoined", flag, sizeof flag, 0);
    EXPECT_STREQ(flag, c.flag);
    EXPECT_EQ(sandbox::Exists(kUnitEnabled), c.enabled);
  }
  EXPECT_NE(sandbox::ReadFile(kVelkInfo).find("hostname=\"filer\"\n"), std::string::npos);
}

TEST(DomainConfig, LeavesWinbindAloneWhenTheRecordCantBeWritten) {
  sandbox::WriteFile(kUnitFile, "ExecStart=/bin/true\n");
  sandbox::Remove(kVelkInfo);
  sandbox::MakeDirs(kVelkInfo);  // can't be read or replaced
  for (int joined : {1, 0}) {
    SCOPED_TRACE(joined);
    // Starts the unit in the opposite state to the one asked for, so that any switching would
    // show.
    const bool was_enabled = !joined;
    if (was_enabled)
      sandbox::WriteFile(kUnitEnabled, "");
    else
      sandbox::Remove(kUnitEnabled);
    EXPECT_EQ(VELKWinsSetDomainConfig(joined), -1);
    EXPECT_EQ(sandbox::Exists(kUnitEnabled), was_enabled);
  }
  // A directory left here would stop the next test from writing the file.
  rmdir(kVelkInfo);
}

// The record is written before the unit is switched, and it isn't taken back when that fails: the
// call returns -1 while velkinfo.conf says "yes".
TEST(DomainConfig, AWinbindUnitThatCantBeChangedFailsTheCall) {
  sandbox::Remove(kUnitFile);
  sandbox::WriteFile(kVelkInfo, "domainjoined=\"no\"\n");
  EXPECT_EQ(VELKWinsSetDomainConfig(1), -1);
  EXPECT_NE(VLIBCErrGet(), 0);
  EXPECT_EQ(VLIBCFileCheckKeyValue(kVelkInfo, "domainjoined", "yes", 0), 1);
}

}  // namespace
