// What a member asks its domain once joined: the machine account, the
// stored join account, the domain's SID and names, the admin groups, ID
// mapping, and a user's password change.
#include <gtest/gtest.h>

#include <cstdlib>

#include "e2e/e2e_fixture.h"
#include "sandbox/sandbox.h"

namespace e2e {
namespace {

using Member = Appliance;

// Takes what follows the last dash: S-1-5-21-1-2-3-512 gives 512. Without a dash rfind returns
// npos, which plus one wraps to 0, so the whole string comes back.
std::string Rid(const std::string &sid) { return sid.substr(sid.rfind('-') + 1); }

TEST_F(Member, TestJoinWorksUntilTheDcDropsTheComputerAccount) {
  JoinOrFail();
  EXPECT_EQ(VELKWinsTestJoin(1), 0);
  // The DN has to be read while the account still exists, since the delete below needs it.
  Object account = ComputerAccount();
  Command del;
  del.on_host = true;
  // Deletes in the DC's database file itself and changes nothing on the member, so the -1 at the
  // end has to come from asking the DC.
  del.argv = {"/usr/bin/ldbdel", "-H", Dc("VELKDC_DIR") + "/private/sam.ldb", account.dn};
  Result r = Exec(del);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(VELKWinsTestJoin(1), -1);
}

TEST_F(Member, GivesBackTheStoredJoinAccount) {
  JoinOrFail();
  char domain[64] = "", user[64] = "", pass[64] = "";
  ASSERT_EQ(VELKWinsGetAuthUser(domain, sizeof domain, user, sizeof user, pass, sizeof pass), 0);
  EXPECT_STREQ(domain, Domain().c_str());
  EXPECT_STREQ(user, "Administrator");
  EXPECT_EQ(pass, AdminPass());
}

TEST_F(Member, KnowsTheDomainsSidAndTheNameOfDomainAdmins) {
  JoinOrFail();
  char sid[256] = "";
  // This call reports success as 1, unlike the others in this case, which use 0.
  ASSERT_EQ(VELKWinsGetDomainSID(sid, sizeof sid), 1);
  EXPECT_EQ(sid, DomainSid());
  char name[256] = "";
  ASSERT_EQ(VELKWinsDomainNameGetBySid((DomainSid() + "-512").c_str(), name, sizeof name), 0);
  // The expected name is read from the DC by SID instead of being fixed here, so a renamed group
  // still passes.
  auto admins = DcSearch("(objectSid=" + DomainSid() + "-512)", {"sAMAccountName"});
  ASSERT_EQ(admins.size(), 1u);
  EXPECT_EQ(name, Domain() + "\\" + admins[0].Get("sAMAccountName"));
  // Relies on no account of the domain having the RID 987654.
  EXPECT_EQ(VELKWinsDomainNameGetBySid((DomainSid() + "-987654").c_str(), name, sizeof name), -1);
}

TEST_F(Member, MakesTheDomainsAdminGroupsTheSharesAdmins) {
  JoinOrFail();
  ASSERT_EQ(VELKWinsDomainAddAdminGroup(), 0);
  // The groups as the DC names them (Domain Admins, Enterprise Admins).
  std::string want;
  for (const char *rid : {"-512", "-519"}) {
    auto group = DcSearch("(objectSid=" + DomainSid() + rid + ")", {"sAMAccountName"});
    ASSERT_EQ(group.size(), 1u) << rid;
    // Builds the exact value, order included: for a domain CORP with the usual names,
    // "@CORP\Domain Admins,@CORP\Enterprise Admins".
    want += (want.empty() ? "@" : ",@") + Domain() + "\\" + group[0].Get("sAMAccountName");
  }
  EXPECT_EQ(Global()["admin users"], want);
  EXPECT_NE(sandbox::ReadFile("/etc/samba/smbinfo.conf").find(Domain()), std::string::npos);
}

TEST_F(Member, MapsDomainAccountsToWinbindsIds) {
  JoinOrFail();
  auto alice = DcSearch("(sAMAccountName=alice.adams)", {"objectSid"});
  ASSERT_EQ(alice.size(), 1u);
  struct Case {
    std::string sid;
    const char *wbinfo;
  } cases[] = {{alice[0].Get("objectSid"), "--sid-to-uid"},
               {DomainSid() + "-512", "--sid-to-gid"}};
  for (const Case &c : cases) {
    Result id = Exec({"/usr/local/bin/wbinfo", c.wbinfo, c.sid});
    ASSERT_EQ(id.status, 0) << c.sid << ": " << id.out;
    int want = std::atoi(id.out.c_str());
    // The floor also catches an answer that is no number, which atoi turns into 0.
    EXPECT_GE(want, 100000) << c.sid;
    // The SID goes in as two parts and nothing says user or group, so the same call has to match
    // wbinfo's answer for both kinds.
    EXPECT_EQ(VELKWinsDomainSID2ID(DomainSid().c_str(), Rid(c.sid).c_str()), want) << c.sid;
  }
  EXPECT_EQ(VELKWinsDomainSID2ID(DomainSid().c_str(), "987654"), -1);
}

TEST_F(Member, ChangesAUsersPasswordAtTheDc) {
  JoinOrFail();
  // The process id varies the new password between runs.
  const std::string user = "pwchange1", fresh = "Fresh-Pw-77-" + std::to_string(getpid());
  auto before = DcSearch("(sAMAccountName=" + user + ")", {"pwdLastSet"});
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(VELKWinsChangeUserPassword((Domain() + "\\" + user).c_str(), UserPass().c_str(),
                                       fresh.c_str()),
            0);
  auto after = DcSearch("(sAMAccountName=" + user + ")", {"pwdLastSet"});
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0].Get("pwdLastSet"), before[0].Get("pwdLastSet"));
  Result with_new = Kinit(user + "@" + Realm(), fresh);
  EXPECT_EQ(with_new.status, 0) << with_new.out;
  // The old password has to fail too, which shows that it was replaced. The case ends with the
  // account on the new one.
  Result with_old = Kinit(user + "@" + Realm(), UserPass());
  EXPECT_NE(with_old.status, 0) << with_old.out;
}

}  // namespace
}  // namespace e2e
