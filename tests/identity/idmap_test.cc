// The numeric ID of a domain account through the SMB service library.
#include <stdio.h>
#include <syslog.h>

#include <gtest/gtest.h>

#include <string>

#include "sandbox/sandbox.h"
#include "velkwins.h"
#include "vlibc.h"

namespace {

constexpr char kSmbLib[] = "/var/packages/SMBService/target/usr/lib/libvelksmb.so";
constexpr char kDomSid[] = "S-1-5-21-1004336348-1177238915-682003330";

// As a package installs it: a new file renamed into place, never written
// over a library that may still be mapped.
void InstallSmbLibrary(const std::string &content) {
  const std::string tmp = std::string(kSmbLib) + ".new";
  sandbox::WriteFile(tmp, content, 0755);
  // ASSERT_EQ returns from this helper alone, so a failed rename marks the test as failed but the
  // calling test still carries on.
  ASSERT_EQ(rename(tmp.c_str(), kSmbLib), 0);
}

// Searches this process's own memory map, which works because the library under test runs, and
// loads the SMB library, inside the test process.
bool Mapped(const std::string &path) {
  return sandbox::ReadFile("/proc/self/maps").find(path) != std::string::npos;
}

// Syslog priorities fall as severity rises: LOG_INFO is 6 and LOG_DEBUG 7, so asking for LOG_INFO
// passes over debug messages and finds anything more severe.
bool LoggedAtOrAbove(int priority) {
  for (const auto &l : sandbox::Syslog())
    if (l.priority <= priority) return true;
  return false;
}

TEST(DomainSID2ID, RefusesAMissingSidOrRid) {
  struct Case {
    const char *sid;
    const char *rid;
    const char *condition;
  };
  // With both arguments null the SID's condition is the one expected, which fixes the order of the
  // two checks.
  const Case cases[] = {
      {nullptr, "1104", "((void *)0) != szDomSid"},
      {kDomSid, nullptr, "NULL != szRid"},
      {nullptr, nullptr, "((void *)0) != szDomSid"},
  };
  InstallSmbLibrary(sandbox::ReadFile(VELK_SMB_LIBRARY));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.condition);
    sandbox::ClearSyslog();
    EXPECT_EQ(VELKWinsDomainSID2ID(c.sid, c.rid), -1);
    EXPECT_EQ(VLIBCErrGet(), 0x0D00);
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, std::string("Invaild Argument (") + c.condition + ")=[0]"));
  }
}

TEST(DomainSID2ID, WithoutAUsableSmbServiceLibraryFailsWith0700AtDebugPriorityOnly) {
  struct Case {
    const char *name;
    bool install;
    std::string content;
    const char *logged;
  };
  // An empty file has no ELF header, so dlopen refuses it just as it refuses a missing one; the
  // last library loads and fails one step later, at dlsym.
  const Case cases[] = {
      {"package not installed", false, "", "dlopen got failure. "},
      {"not a shared object", true, "", "dlopen got failure. "},
      {"lacks the mapping function", true, sandbox::ReadFile(VELK_SMB_LIBRARY_NO_IDMAP),
       "dlsym got failure. "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::Remove(kSmbLib);
    if (c.install) InstallSmbLibrary(c.content);
    sandbox::ClearSyslog();
    EXPECT_EQ(VELKWinsDomainSID2ID(kDomSid, "1104"), -1);
    EXPECT_EQ(VLIBCErrGet(), 0x0700);
    EXPECT_TRUE(sandbox::Logged(LOG_DEBUG, std::string("domain_idmap:")));
    EXPECT_TRUE(sandbox::Logged(LOG_DEBUG, c.logged));
    EXPECT_FALSE(LoggedAtOrAbove(LOG_INFO));
    // Loaded for the call only, also when it lacks the function.
    EXPECT_FALSE(Mapped(kSmbLib));
  }
}

TEST(DomainSID2ID, WithoutWinbindRunningTheMappingGivesMinusOneAndNoErrorOfItsOwn) {
  InstallSmbLibrary(sandbox::ReadFile(VELK_SMB_LIBRARY));
  // The sandbox has a fresh /run: no winbind socket to talk to.
  ASSERT_FALSE(sandbox::Exists("/run/samba/winbindd/pipe"));
  for (const char *rid : {"1104", "500", "not-a-rid", "", "-1", "99999999999"}) {
    SCOPED_TRACE(rid);
    // The error is set to 0 first, so that reading 0 afterwards shows that the call left it alone
    // even though it returned -1.
    VLIBCErrSetEx(0, "", 0);
    sandbox::ClearSyslog();
    EXPECT_EQ(VELKWinsDomainSID2ID(kDomSid, rid), -1);
    EXPECT_EQ(VLIBCErrGet(), 0);
    EXPECT_TRUE(sandbox::Syslog().empty());
  }
  EXPECT_EQ(VELKWinsDomainSID2ID("not a SID", "1104"), -1);
}

}  // namespace
