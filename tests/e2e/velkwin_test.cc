// The velkwin tool's main flows against the real domain: what a person
// does from a shell, checked against the DC's own answers.
#include <gtest/gtest.h>

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "velkwin/run.h"

namespace e2e {
namespace {

using vw::Column;
using vw::JsonOf;
using vw::Velkwin;

class VelkwinDomain : public Appliance {};

// The sample users whose names hold an "e", sorted as the DC has them.
std::vector<std::string> SampleUsersWithE(const Appliance &a) {
  std::vector<std::string> names;
  for (const Object &o : a.DcSearch(kDcUserFilter, {"sAMAccountName"})) {
    std::string n = o.Get("sAMAccountName");
    std::string lower = n;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.find('e') != std::string::npos) names.push_back(n);
  }
  std::sort(names.begin(), names.end(), [](const std::string &x, const std::string &y) {
    return strcasecmp(x.c_str(), y.c_str()) < 0;
  });
  return names;
}

TEST_F(VelkwinDomain, JoinsShowsStatusListsUsersInPagesAndLeaves) {
  vw::Result join = Velkwin({"join", Realm(), "Administrator", "--password-stdin"},
                            AdminPass() + "\n");
  ASSERT_EQ(join.status, 0) << join.out << join.err;
  // The progress of the state file, then the outcome; never the password.
  EXPECT_GE(vw::Lines(join.out).size(), 2u) << join.out;
  EXPECT_EQ((join.out + join.err).find(AdminPass()), std::string::npos);
  EXPECT_FALSE(ComputerAccount().dn.empty()) << "no computer account at the DC";

  vw::Json status = JsonOf(Velkwin({"status", "--json"}));
  EXPECT_TRUE(status["joined"].b);
  EXPECT_EQ(status["realm"].s, Realm());
  EXPECT_EQ(status["workgroup"].s, Domain());
  EXPECT_EQ(status["sid"].s, DomainSid());

  vw::Result refresh = Velkwin({"refresh"});
  ASSERT_EQ(refresh.status, 0) << refresh.out << refresh.err;

  // Two pages of four of the users holding an "e", sorted by name: the
  // DC's own accounts, in its order.
  std::vector<std::string> want = SampleUsersWithE(*this);
  ASSERT_GE(want.size(), 8u);
  std::vector<std::string> got;
  for (const char *page : {"1", "2"}) {
    vw::Json rows = JsonOf(Velkwin({"users", "--search", "e", "--sort", "Name", "--page-size",
                                    "4", "--page", page, "--json"}));
    std::vector<std::string> names = Column(rows["rows"], "Name");
    EXPECT_EQ(names.size(), 4u) << "page " << page;
    got.insert(got.end(), names.begin(), names.end());
  }
  std::vector<std::string> first8(want.begin(), want.begin() + 8);
  EXPECT_EQ(got, first8);

  vw::Result ous = Velkwin({"ous", "--json"});
  ASSERT_EQ(ous.status, 0) << ous.err;
  for (const char *ou : {"Engineering", "Labs", "Sales"})
    EXPECT_NE(ous.out.find(ou), std::string::npos) << ous.out;

  vw::Result leave = Velkwin({"leave", "WORKGROUP"});
  ASSERT_EQ(leave.status, 0) << leave.out << leave.err;
  EXPECT_FALSE(JsonOf(Velkwin({"status", "--json"}))["joined"].b);
}

TEST_F(VelkwinDomain, AWrongPasswordFailsWithOneLineAndLeavesSmbConfAlone) {
  auto before = Global();
  vw::Result join = Velkwin({"join", Realm(), "Administrator", "--password-stdin"},
                            "not-" + AdminPass() + "\n");
  EXPECT_TRUE(vw::FailsWithOneLine(join, 1, {"join"})) << join.out << join.err;
  EXPECT_EQ(Global(), before);
  EXPECT_TRUE(ComputerAccount().dn.empty());
}

}  // namespace
}  // namespace e2e
