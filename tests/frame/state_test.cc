// The join's progress file: the first failure of a join stays.
#include <syslog.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "sandbox/sandbox.h"
#include "velkwins.h"
#include "vlibc.h"

namespace {

constexpr char kState[] = "/var/log/winlock.state";

struct Progress {
  int rc;
  std::string func, error;
};

// The sizes are what the call is told, not what the buffers hold, so neither may exceed 1024. The
// buffers start empty, so both texts come back empty if the call writes nothing.
Progress Get(int cb_func = 256, int cb_error = 1024) {
  char func[1024] = "", error[1024] = "";
  Progress p;
  p.rc = VELKWinsJoinStateGet(func, cb_func, error, cb_error);
  p.func = func;
  p.error = error;
  return p;
}

// Reads one key straight from the file, past VELKWinsJoinStateGet, which returns only the winstate
// pair. The buffer starts empty, so a key that is not found should read as "".
std::string StepText(const char *step) {
  char buf[1024] = "";
  VLIBCFileGetKeyValue(kState, step, buf, sizeof buf, 0);
  return buf;
}

// A "start" or "success" from VELKWinsJoinDomain replaces the winstate pair whatever it held,
// while a failure is taken only if the pair holds no failure yet. So after "start", "Can't get
// domain workgroup." goes in and the later "Error System." does not.
TEST(JoinState, FirstFailureOfAJoinStays) {
  using Step = std::pair<const char *, const char *>;
  struct Case {
    const char *name;
    // Reported in this order to one file; the outcome depends on the order, not just on which
    // steps are there.
    std::vector<Step> steps;
    const char *func, *error;
  };
  const Case cases[] = {
      {"a fresh start", {{"VELKWinsJoinDomain", "start"}}, "VELKWinsJoinDomain", "start"},
      {"a failure after start, then the generic text on the way out",
       {{"VELKWinsJoinDomain", "start"},
        {"VELKWinsWorkgroup", "Can't get domain workgroup."},
        {"VELKWinsJoinDomain", "Error System."}},
       "VELKWinsWorkgroup", "Can't get domain workgroup."},
      {"a new join after a successful one",
       {{"VELKWinsJoinDomain", "start"},
        {"VELKWinsJoinDomain", "success"},
        {"VELKWinsJoinDomain", "start"}},
       "VELKWinsJoinDomain", "start"},
      {"success replaces start",
       {{"VELKWinsJoinDomain", "start"}, {"VELKWinsJoinDomain", "success"}},
       "VELKWinsJoinDomain", "success"},
      {"a new join after a failed one",
       {{"KinitWithKrb5lib", "Client not found in Kerberos database while getting initial "
                             "credentials"},
        {"VELKWinsJoinDomain", "start"}},
       "VELKWinsJoinDomain", "start"},
      {"a join that recovered from a failed first login succeeded",
       {{"VELKWinsJoinDomain", "start"},
        {"KinitWithKrb5lib", "Client not found in Kerberos database while getting initial "
                             "credentials"},
        {"VELKWinsJoinDomain", "success"}},
       "VELKWinsJoinDomain", "success"},
      {"a failed join's first failure stays after its own start",
       {{"VELKWinsJoinDomain", "start"},
        {"KinitWithKrb5lib", "Client not found in Kerberos database while getting initial "
                             "credentials"},
        {"VELKWinsJoinDomain", "Error System."}},
       "KinitWithKrb5lib",
       "Client not found in Kerberos database while getting initial credentials"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a file, since a failure kept from the case before could otherwise
    // hold its place.
    sandbox::Remove(kState);
    for (const Step &s : c.steps) EXPECT_EQ(VELKWinsJoinStateSet(s.first, s.second), 0);
    Progress p = Get();
    EXPECT_EQ(p.rc, 0);
    EXPECT_EQ(p.func, c.func);
    EXPECT_EQ(p.error, c.error);
    // Every step's own key holds what it reported last, kept or not.
    EXPECT_EQ(StepText(c.steps.back().first), c.steps.back().second);
  }
}

// Fixes the exact bytes: values in double quotes, the step's own key first and then the pair.
// Nothing is removed beforehand, so the test needs to start without a state file.
TEST(JoinState, FileIsPlainKeyValueLines) {
  ASSERT_EQ(VELKWinsJoinStateSet("VELKWinsJoinDomain", "start"), 0);
  EXPECT_EQ(sandbox::ReadFile(kState),
            "VELKWinsJoinDomain=\"start\"\n"
            "winstate_func=\"VELKWinsJoinDomain\"\n"
            "winstate_error=\"start\"\n");
}

TEST(JoinState, GetNeedsBothKeysNonEmpty) {
  struct Case {
    const char *name;
    // Null means that no file is made at all.
    const char *file;
    int rc;
  };
  const Case cases[] = {
      {"no file", nullptr, -1},
      {"no winstate_func", "winstate_error=\"start\"\n", -1},
      {"empty winstate_error", "winstate_func=\"X\"\nwinstate_error=\"\"\n", -1},
      {"both there", "winstate_func=\"X\"\nwinstate_error=\"start\"\n", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::Remove(kState);
    if (c.file) sandbox::WriteFile(kState, c.file);
    EXPECT_EQ(Get().rc, c.rc);
  }
}

TEST(JoinState, GetCutsToTheCallersBuffers) {
  ASSERT_EQ(VELKWinsJoinStateSet("VELKWinsCheckAndJoinDomain", "join domain fail"), 0);
  // The sizes include the terminator: 6 leaves five characters, "VELKW", and 5 leaves four,
  // "join". Cutting is not an error, so the result is still 0.
  Progress p = Get(6, 5);
  EXPECT_EQ(p.rc, 0);
  EXPECT_EQ(p.func, "VELKW");
  EXPECT_EQ(p.error, "join");

  char func[8] = "keep", error[8] = "keep";
  // With no room even for a terminator the call fails and leaves the buffers as they were, which
  // the "keep" text shows.
  EXPECT_EQ(VELKWinsJoinStateGet(func, 0, error, 0), -1);
  EXPECT_STREQ(func, "keep");
  EXPECT_EQ(VELKWinsJoinStateGet(nullptr, 0, nullptr, 0), -1);
}

// Arguments are checked before the file is touched, so a refused call must not even create it.
TEST(JoinState, SetRefusesNullArguments) {
  struct Case {
    const char *key, *value, *text;
  };
  const Case cases[] = {
      {nullptr, "start", "((void *)0) != szKey"},
      {"VELKWinsJoinDomain", nullptr, "NULL != szValue"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    sandbox::ClearSyslog();
    EXPECT_EQ(VELKWinsJoinStateSet(c.key, c.value), -1);
    EXPECT_EQ(VLIBCErrGet(), 0x0D00);
    EXPECT_TRUE(sandbox::Logged(
        LOG_ERR, std::string("domain_state1set:"))) ;
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, std::string("Invaild Argument (") + c.text + ")=[0]"));
    EXPECT_FALSE(sandbox::Exists(kState));
  }
}

TEST(JoinState, TextWithALineBreakChangesNothing) {
  ASSERT_EQ(VELKWinsJoinStateSet("VELKWinsJoinDomain", "start"), 0);
  const std::string before = sandbox::ReadFile(kState);
  // Written as it stands, this value would add a second line that reads as
  // winstate_error="success", and a failed join could then pass for a good one. The next call
  // tries the same break in the key.
  EXPECT_EQ(VELKWinsJoinStateSet("VELKWinsWorkgroup", "bad\nwinstate_error=\"success\""), -1);
  EXPECT_EQ(VELKWinsJoinStateSet("VELKWins\nJoinDomain", "x"), -1);
  // The whole file is compared, so a refused call may change neither the step's own key nor the
  // pair.
  EXPECT_EQ(sandbox::ReadFile(kState), before);
}

}  // namespace
