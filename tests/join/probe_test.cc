// Asking the controllers of the caller's address list for the domain's
// information ("net ads info" -w, -S, -I), one after the other.
#include <syslog.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "join/join_steps.h"
#include "sandbox/sandbox.h"

namespace {

using Argv = std::vector<std::string>;

// Each case puts a fake in place of net, calls WINIProbeDCList once, and checks the command lines
// in order, the result and what the adsinfo file holds afterwards. The runs are compared as full
// argument lists, so a port, blank or star that slipped into a name would show.
constexpr char kNet[] = "/usr/local/bin/net";
constexpr char kAdsInfo[] = "/usr/velk/etc/private/adsinfo";
constexpr char kEmptyList[] = "Invalid parameter, empty IP list";

// The program's path comes first because the fake records the whole argument vector.
Argv Info(const std::string &how, const std::string &target) {
  return {kNet, "ads", "info", how, target};
}

// An address is asked with -w, then -S, then -I, and the first run that exits 0 ends the search. A
// port is cut off and blanks are trimmed; an item that is then empty, or holds a star, is skipped.
TEST(ProbeDCList, AsksEachAddressThreeWaysUntilOneAnswers) {
  struct Case {
    const char *name;
    const char *list;
    std::vector<Argv> answering;  // these runs exit 0, printing "Realm = <target>"
    // In order, up to and including the run that answered.
    std::vector<Argv> runs;
    int rc;
    std::string adsinfo;  // after the call
  };
  const Case cases[] = {
      {"the first way answers", "10.0.0.1", {Info("-w", "10.0.0.1")},
       {Info("-w", "10.0.0.1")}, 0, "Realm = 10.0.0.1\n"},
      {"the port is not part of the name asked", "dc1.corp.example:389",
       {Info("-I", "dc1.corp.example")},
       {Info("-w", "dc1.corp.example"), Info("-S", "dc1.corp.example"),
        Info("-I", "dc1.corp.example")},
       0, "Realm = dc1.corp.example\n"},
      {"only the second address answers", "10.0.0.1,10.0.0.2", {Info("-w", "10.0.0.2")},
       {Info("-w", "10.0.0.1"), Info("-S", "10.0.0.1"), Info("-I", "10.0.0.1"),
        Info("-w", "10.0.0.2")},
       0, "Realm = 10.0.0.2\n"},
      {"the second way of the second address", "10.0.0.1:88,10.0.0.2",
       {Info("-S", "10.0.0.2"), Info("-w", "10.0.0.1:88")},
       {Info("-w", "10.0.0.1"), Info("-S", "10.0.0.1"), Info("-I", "10.0.0.1"),
        Info("-w", "10.0.0.2"), Info("-S", "10.0.0.2")},
       0, "Realm = 10.0.0.2\n"},
      {"nobody answers: the last run's output stays", "10.0.0.1,dc2",
       {},
       {Info("-w", "10.0.0.1"), Info("-S", "10.0.0.1"), Info("-I", "10.0.0.1"),
        Info("-w", "dc2"), Info("-S", "dc2"), Info("-I", "dc2")},
       -1, "no answer from dc2\n"},
      {"empty items, ports and stars anywhere", ",*,,10.0.0.3:88,*.corp,:389,dc4*,dc5:,",
       {Info("-I", "dc5")},
       {Info("-w", "10.0.0.3"), Info("-S", "10.0.0.3"), Info("-I", "10.0.0.3"),
        Info("-w", "dc5"), Info("-S", "dc5"), Info("-I", "dc5")},
       0, "Realm = dc5\n"},
      {"blanks around items are no part of the names asked", " 10.0.0.3 ,\t* , , dc5:389 ",
       {Info("-w", "dc5")},
       {Info("-w", "10.0.0.3"), Info("-S", "10.0.0.3"), Info("-I", "10.0.0.3"),
        Info("-w", "dc5")},
       0, "Realm = dc5\n"},
      {"a star alone asks nobody", "*", {}, {}, -1, "before\n"},
      {"only stars, commas and ports", ",*,:389,,*:88", {}, {}, -1, "before\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::FakeProgram net(kNet);
    // These rules go in first so that they win over the failing ones below, which also match
    // 10.0.0.1. The path in a[0] is no argument and stays out of the rule.
    for (const Argv &a : c.answering)
      net.OnExactly({a[1], a[2], a[3], a[4]}).Prints("Realm = " + a[4] + "\n");
    // Output alone is no answer: these runs print and still fail. Their text stays in adsinfo only
    // if no later run replaces it.
    for (const char *target : {"10.0.0.1", "dc2"})
      net.On({"ads", "info", "*", target})
          .Prints(std::string("no answer from ") + target + "\n")
          .Exits(1);
    net.Otherwise().Exits(1);
    net.Install();
    const size_t before = net.Runs().size();
    // If nobody is asked, this text must still be there after the call.
    sandbox::WriteFile(kAdsInfo, "before\n");
    sandbox::ClearSyslog();
    const std::string list = c.list;

    EXPECT_EQ(WINIProbeDCList(list.c_str()), c.rc);
    // A fake's records outlive its rules: only this call's runs count.
    std::vector<Argv> runs;
    auto all = net.Runs();
    for (size_t i = before; i < all.size(); i++) runs.push_back(all[i].argv);
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(sandbox::ReadFile(kAdsInfo), c.adsinfo);
    // The call may not cut up the caller's string while splitting it.
    EXPECT_EQ(list, c.list);
    // A list of nothing but stars and commas fails as well, but is not reported as empty.
    EXPECT_FALSE(sandbox::LoggedAny(kEmptyList));
  }
}

TEST(ProbeDCList, AnEmptyListRunsNothing) {
  sandbox::FakeProgram net(kNet);
  // Without rules, the fake serves only to record a run, should one happen.
  net.Install();
  const size_t before = net.Runs().size();
  // The cast gives both items one type, which the braced list needs.
  for (const char *list : {"", static_cast<const char *>(nullptr)}) {
    sandbox::ClearSyslog();
    EXPECT_EQ(WINIProbeDCList(list), -1);
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, std::string("domain_join1:")));
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, kEmptyList));
  }
  EXPECT_EQ(net.Runs().size(), before);
}

}  // namespace
