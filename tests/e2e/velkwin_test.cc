// The velkwin tool's main flows against the real domain: what a person
// does from a shell, checked against the DC's own answers.
#include <gtest/gtest.h>

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "sandbox/sandbox.h"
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

// What stock Samba and ntpdig print on their way stays in the log: the
// user sees velkwin's own lines only.
testing::AssertionResult OnlyOwnOutput(const vw::Result &r) {
  if (!r.err.empty()) return testing::AssertionFailure() << "stderr: " << r.err;
  for (const char *noise : {"WARNING:", "DNS update failed", "Didn't find the ldap server",
                            "Server_time_offset", "ntpdig", "Join is OK", "Using short domain"})
    if (r.out.find(noise) != std::string::npos)
      return testing::AssertionFailure() << "[" << noise << "] in: " << r.out;
  return testing::AssertionSuccess();
}

TEST_F(VelkwinDomain, JoinsShowsStatusListsUsersInPagesAndLeaves) {
  vw::Result join = Velkwin({"join", Realm(), "Administrator", "--password-stdin"},
                            AdminPass() + "\n");
  ASSERT_EQ(join.status, 0) << join.out << join.err;
  // The progress of the state file, then the outcome; never the password.
  EXPECT_GE(vw::Lines(join.out).size(), 2u) << join.out;
  EXPECT_EQ((join.out + join.err).find(AdminPass()), std::string::npos);
  EXPECT_FALSE(ComputerAccount().dn.empty()) << "no computer account at the DC";
  EXPECT_TRUE(OnlyOwnOutput(join));
  // The domain's SID comes from winbind until the domain's records are
  // written: status asks once winbind has reached the DC.
  ASSERT_NO_FATAL_FAILURE(WaitForWinbind());
  EXPECT_TRUE(OnlyOwnOutput(Velkwin({"status"})));

  vw::Json status = JsonOf(Velkwin({"status", "--json"}));
  EXPECT_TRUE(status["joined"].b);
  EXPECT_EQ(status["realm"].s, Realm());
  EXPECT_EQ(status["workgroup"].s, Domain());
  EXPECT_EQ(status["sid"].s, DomainSid());

  vw::Result refresh = Velkwin({"refresh"});
  ASSERT_EQ(refresh.status, 0) << refresh.out << refresh.err;
  EXPECT_TRUE(OnlyOwnOutput(refresh));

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
  ASSERT_EQ(ous.status, 0) << ous.err << LibraryLog() << sandbox::ReadFile("/var/log/velkwin.log");
  for (const char *ou : {"Engineering", "Labs", "Sales"})
    EXPECT_NE(ous.out.find(ou), std::string::npos) << ous.out;

  const std::string sid = ComputerAccount().Get("objectSid");
  ASSERT_FALSE(sid.empty());
  vw::Result leave = Velkwin({"leave", "WORKGROUP"});
  ASSERT_EQ(leave.status, 0) << leave.out << leave.err;
  EXPECT_TRUE(OnlyOwnOutput(leave));
  EXPECT_FALSE(JsonOf(Velkwin({"status", "--json"}))["joined"].b);
  // Not asked to remove it, the leave keeps the computer account as it was.
  EXPECT_EQ(leave.out.find("computer account"), std::string::npos) << leave.out;
  EXPECT_EQ(ComputerAccount().Get("objectSid"), sid);
}

TEST_F(VelkwinDomain, DiscoverFindsTheControllerItsPortsNamesAndClockWithoutJoining) {
  auto before = Global();
  vw::Result r = Velkwin({"discover", Realm(), "--json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  vw::Json j = JsonOf(r);
  ASSERT_EQ(j["controllers"].a.size(), 1u) << r.out;
  const vw::Json &dc = j["controllers"][0];
  EXPECT_EQ(dc["address"].s, DcIp());
  ASSERT_EQ(dc["ports"].a.size(), 4u);
  for (const vw::Json &p : dc["ports"].a) EXPECT_TRUE(p["open"].b) << p["port"].n;
  EXPECT_EQ(strcasecmp(j["realm"].s.c_str(), Realm().c_str()), 0) << j["realm"].s;
  EXPECT_EQ(j["netbios_domain"].s, Domain());
  EXPECT_FALSE(j["clock_offset"].IsNull());
  EXPECT_EQ(j["netbios_name"].s, NetbiosName());
  EXPECT_FALSE(j["netbios_name_is_the_domains"].b);
  EXPECT_TRUE(j["dns_name_taken_by"].IsNull());
  EXPECT_TRUE(j["findings"].a.empty()) << r.out;
  EXPECT_TRUE(j["ready"].b);
  EXPECT_EQ(Global(), before) << "discovering joins nothing";
  EXPECT_TRUE(ComputerAccount().dn.empty());

  vw::Result text = Velkwin({"discover", Realm()});
  ASSERT_EQ(text.status, 0) << text.out << text.err;
  EXPECT_EQ(vw::Lines(text.out).back(), "ready to join: velkwin join " + Realm() + " USER")
      << text.out;
  EXPECT_TRUE(OnlyOwnOutput(text));
}

TEST_F(VelkwinDomain, DiscoverNamesThePortsThatDoNotAnswerAndWhatToDo) {
  struct Case {
    int block;
    std::string closed;  // what the finding lists
    std::string todo;
  };
  const Case cases[] = {
      {445, "does not answer on 445", "open the ports between this appliance and it"},
      {389, "does not answer on 389, 445", "no domain controller answered on LDAP (389)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.block);
    BlockDcPort(c.block);
    vw::Result r = Velkwin({"discover", Realm()});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(c.closed), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.todo), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::to_string(c.block) + " "), std::string::npos);
    vw::Json j = JsonOf(Velkwin({"discover", Realm(), "--json"}));
    EXPECT_FALSE(j["ready"].b);
    for (const vw::Json &p : j["controllers"][0]["ports"].a)
      EXPECT_EQ(p["open"].b, p["port"].n != c.block && p["port"].n != 445) << p["port"].n;
  }
}

// Packets to the DC that match what refused in this case's network, in a
// table of their own (Kerberos and CLDAP ask over UDP first). Refused, not
// dropped: the tools give up at once instead of after their time-outs.
void RefuseToDc(const std::string &dc, const std::string &what) {
  static int n = 0;
  Command cmd;
  cmd.argv = {"/usr/sbin/nft", "-f", "-"};
  cmd.stdin_data = "table inet e2erefuse" + std::to_string(n++) + " {\n  chain out {\n"
                   "    type filter hook output priority 0; policy accept;\n"
                   "    ip daddr " + dc + " " + what + " reject with icmpx type port-unreachable\n"
                   "  }\n}\n";
  e2e::Result r = Exec(cmd);
  ASSERT_EQ(r.status, 0) << r.out;
}

TEST_F(VelkwinDomain, AFailedJoinSaysWhyInOneLineAndLeavesSmbConfAlone) {
  struct Case {
    const char *what;
    std::string user, password;
    std::string refuse;  // what the DC refuses from here on
    std::string says;
  };
  const Case cases[] = {
      {"a wrong password", "Administrator", "not-" + AdminPass(), "",
       "the password of Administrator@" + Realm() + " is wrong"},
      {"an unknown user", "nosuchuser", AdminPass(), "",
       "the domain has no user nosuchuser@" + Realm()},
      {"no KDC answers", "Administrator", AdminPass(), "meta l4proto { tcp, udp } th dport 88",
       "no KDC of " + Realm() + " answered"},
      {"the controller is dead", "Administrator", AdminPass(), "meta l4proto { tcp, udp }",
       "no domain controller answered on 389/445 at " + DcIp()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.refuse.empty()) RefuseToDc(DcIp(), c.refuse);
    auto before = Global();
    vw::Result join = Velkwin({"join", Realm(), c.user, "--password-stdin", "--dc", DcIp()},
                              c.password + "\n");
    EXPECT_TRUE(vw::FailsWithOneLine(join, 1, {"join", c.says})) << join.out << join.err;
    // The cause found stands alone: the library's one text for every failed
    // login ("Client not found in Kerberos database") would contradict it.
    EXPECT_EQ(join.err.find("the join recorded"), std::string::npos) << join.err;
    EXPECT_EQ(join.err.find("Client not found"), std::string::npos) << join.err;
    EXPECT_EQ(Global(), before);
    EXPECT_TRUE(ComputerAccount().dn.empty());
  }
}

// A leave run as velkwin runs it here; never shows the password.
vw::Result LeaveRemoving(const Appliance &a, const std::string &admin,
                         const std::string &password) {
  vw::Result r = Velkwin({"leave", "WORKGROUP", "--remove-account", admin, "--password-stdin"},
                         password + "\n");
  EXPECT_EQ((r.out + r.err).find(a.AdminPass()), std::string::npos) << "the password shown";
  return r;
}

// Asked to, the leave removes the appliance's account at the DC with the
// administrator's password; when the DC refuses, nothing changes. (That a
// plain leave keeps the account: JoinsShowsStatusListsUsersInPagesAndLeaves.)
TEST_F(VelkwinDomain, ALeaveWithRemovalRemovesTheComputerAccountOrChangesNothing) {
  const std::string account = NetbiosName() + "$";
  auto log = [] { return sandbox::ReadFile("/var/log/velkwin.log"); };
  ASSERT_NO_FATAL_FAILURE(JoinOrFail());

  vw::Result refused = LeaveRemoving(*this, "Administrator", "not-" + AdminPass());
  EXPECT_TRUE(vw::FailsWithOneLine(refused, 1, {"velkwin leave: removing the computer account " +
                                                    account, "nothing was changed"}))
      << refused.out << log();
  EXPECT_EQ(Global()["security"], "ads");
  EXPECT_FALSE(ComputerAccount().dn.empty());

  vw::Result removed = LeaveRemoving(*this, Domain() + "\\Administrator", AdminPass());
  ASSERT_EQ(removed.status, 0) << removed.out << removed.err << log();
  EXPECT_NE(removed.out.find("  removed the computer account " + account +
                             " from the directory of " + Realm()),
            std::string::npos)
      << removed.out;
  EXPECT_EQ(vw::Lines(removed.out).back(), "left the domain: now in workgroup WORKGROUP");
  EXPECT_TRUE(ComputerAccount().dn.empty()) << "the account is still at the DC";
  EXPECT_EQ(Global()["security"], "user");
}

TEST_F(VelkwinDomain, ALeaveWithRemovalAndNoDcReachedIsLocalAndSaysTheAccountStays) {
  ASSERT_NO_FATAL_FAILURE(JoinOrFail());
  BlockAddress(DcIp());
  vw::Result r = LeaveRemoving(*this, "Administrator", AdminPass());
  ASSERT_EQ(r.status, 0) << r.out << r.err << sandbox::ReadFile("/var/log/velkwin.log");
  EXPECT_NE(r.out.find("  the computer account " + NetbiosName() + "$ stays in the directory of " +
                       Realm() + ": no domain controller answered on 389/445 at " + DcIp()),
            std::string::npos)
      << r.out;
  EXPECT_EQ(vw::Lines(r.out).back(), "left the domain: now in workgroup WORKGROUP");
  EXPECT_EQ(Global()["security"], "user");
  EXPECT_FALSE(ComputerAccount().dn.empty());
}

// A silent controller would hold the library's join for half a minute of
// retries: velkwin tries the ports first and the library's join never starts.
TEST_F(VelkwinDomain, AJoinWhereNoControllerAnswersFailsBeforeTheLibrarysJoinStarts) {
  auto before = Global();
  // DNS still answers and names the controller; its ports do not.
  BlockDcPort(389);
  BlockDcPort(445);
  for (const bool explicit_dc : {false, true}) {
    SCOPED_TRACE(explicit_dc ? "--dc given, its address silent" : "found through DNS");
    // Everything to the controller refused, DNS included: --dc names it.
    if (explicit_dc) BlockAddress(DcIp());
    std::vector<std::string> args = {"join", Realm(), "Administrator", "--password-stdin"};
    if (explicit_dc) args.insert(args.end(), {"--dc", DcIp()});
    vw::Result join = Velkwin(args, AdminPass() + "\n");
    EXPECT_TRUE(vw::FailsWithOneLine(
        join, 1, {"velkwin join: ", "no domain controller answered on 389/445 at " + DcIp()}))
        << join.out;
    EXPECT_EQ(JoinState(), "") << "the library's join ran";
    EXPECT_EQ(join.out.find("(net ads info)"), std::string::npos) << join.out;
    EXPECT_EQ(Global(), before);
  }
}

}  // namespace
}  // namespace e2e
