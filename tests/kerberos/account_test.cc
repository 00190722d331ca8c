// The winbind account (net setauthuser / getauthuser), the machine-account
// test (net ads|rpc testjoin) and the password change (smbpasswd).
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "kerberos/account.h"
#include "sandbox/sandbox.h"
#include "velkwins.h"
#include "vlibc.h"

namespace {

using Argv = std::vector<std::string>;

// The fakes are installed at the paths of the real net and smbpasswd and record the arguments,
// environment and input of each run. The other files hold the membership state and the places a
// password change looks for its server.
constexpr char kNet[] = "/usr/local/bin/net";
constexpr char kSmbpasswd[] = "/usr/local/bin/smbpasswd";
constexpr char kVelkInfo[] = "/etc/velkinfo.conf";
constexpr char kAdsInfo[] = "/usr/velk/etc/private/adsinfo";
constexpr char kPdcIp[] = "/usr/velk/etc/private/pdc_ip";
constexpr char kSmbConf[] = "/etc/samba/smb.conf";

// These three replace the whole file, so the last one called decides the state and no key of an
// earlier one survives.
void Joined() { sandbox::WriteFile(kVelkInfo, "domainjoined=\"yes\"\n"); }
void NotJoined() { sandbox::WriteFile(kVelkInfo, "domainjoined=\"no\"\n"); }
void OwnDomainController() {
  sandbox::WriteFile(kVelkInfo, "domainjoined=\"yes\"\nvelkadserver=\"yes\"\n");
}

// ---- the winbind account --------------------------------------------------------

TEST(SetAuthUser, PasswordReachesNetInItsEnvironmentOnly) {
  struct Case {
    const char *name;
    std::string user;
    std::string password;
  };
  // The user name travels as one argument after -U, with no shell to split it, so "-d10" and
  // "Domain Admin" arrive unchanged. The 3000-character row would show a fixed buffer cutting
  // either value.
  const Case cases[] = {
      {"domain and user", "CORP\\admin", "S3cret!pw"},
      {"a user name that looks like an option", "-d10", "pw-one"},
      {"blanks in the user name", "Domain Admin", "pass word"},
      {"non-ASCII", "jürgen", "pässwörd"},
      {"a percent sign in the password", "admin", "50%off"},
      {"an empty password", "admin", ""},
      {"3000 characters each", std::string(3000, 'u'), std::string(3000, 'p')},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::FakeProgram net(kNet);
    net.Otherwise().Exits(0);
    net.Install();
    // Counted before the call, so the test holds whether or not a new fake starts with an empty
    // record.
    size_t before = net.Runs().size();

    VELKWinsSetAuthUser("CORP", c.user.c_str(), c.password.c_str());
    auto runs = net.Runs();
    ASSERT_EQ(runs.size(), before + 1);
    const auto &run = runs.back();
    // The whole vector is compared: neither the password nor the separate domain argument "CORP"
    // may turn up in it.
    EXPECT_EQ(run.argv, (Argv{kNet, "setauthuser", "-U", c.user}));
    // An empty password still has to set the variable; leaving it out is a different thing from
    // setting it to nothing.
    ASSERT_EQ(run.env.count("PASSWD"), 1u);
    EXPECT_EQ(run.env.at("PASSWD"), c.password);
  }
}

// net reads what follows a "%" of the user name as the password, ahead of
// PASSWD, and every local user can read its command line.
TEST(SetAuthUser, AUserNameHoldingAPercentSignNeverReachesNet) {
  sandbox::FakeProgram net(kNet);
  net.Otherwise().Exits(0);
  net.Install();
  // The sign is refused wherever it stands: in the middle, alone, or at the end with nothing after
  // it.
  for (const char *user : {"alice%Secret-Tail", "CORP\\alice%pw", "%", "alice%"}) {
    SCOPED_TRACE(user);
    sandbox::ClearSyslog();
    // VELKWinsSetAuthUser returns nothing, so the error code and the log line are the signs of a
    // refusal. The code is reset to keep one user's result from passing for the next one's.
    VLIBCErrSetEx(0, "", 0);
    VELKWinsSetAuthUser("CORP", user, "pw");
    EXPECT_EQ(VLIBCErrGet(), 0x0D00);
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, "set auth user parameter fail"));
  }
  EXPECT_TRUE(net.Runs().empty());
}

// An exit status of 1 leaves no log line. The null domain shows that, unlike user and password, it
// isn't required.
TEST(SetAuthUser, NetFailingIsNotLookedAt) {
  sandbox::FakeProgram net(kNet);
  net.Otherwise().Exits(1);
  net.Install();
  VELKWinsSetAuthUser(nullptr, "admin", "pw");
  EXPECT_EQ(net.Runs().size(), 1u);
  EXPECT_TRUE(sandbox::Syslog().empty());
}

TEST(SetAuthUser, MissingUserOrPasswordRunsNothing) {
  sandbox::FakeProgram net(kNet);
  net.Install();
  VELKWinsSetAuthUser("CORP", nullptr, "pw");
  VELKWinsSetAuthUser("CORP", "admin", nullptr);
  EXPECT_TRUE(net.Runs().empty());
  // Counts lines, since Logged would be satisfied by one and each of the two calls has to leave
  // its own.
  int lines = 0;
  for (const auto &l : sandbox::Syslog())
    if (l.priority == LOG_ERR && l.text.find("set auth user parameter fail") == 0) lines++;
  EXPECT_EQ(lines, 2);
}

// The call returns 0 here without filling anything in, so 0 alone doesn't tell a caller that it
// got an account. The fake would print a good line if it were run, which makes the untouched
// buffers meaningful.
TEST(GetAuthUser, NothingToReadWhenNotJoinedOrTheDomainController) {
  sandbox::FakeProgram net(kNet);
  net.Otherwise().Prints("CORP\\admin%pw\n");
  net.Install();
  for (auto setup : {NotJoined, OwnDomainController}) {
    setup();
    char dom[16] = "d", user[16] = "u", pass[16] = "p";
    EXPECT_EQ(VELKWinsGetAuthUser(dom, sizeof dom, user, sizeof user, pass, sizeof pass), 0);
    EXPECT_STREQ(dom, "d");
    EXPECT_STREQ(user, "u");
    EXPECT_STREQ(pass, "p");
  }
  EXPECT_TRUE(net.Runs().empty());
}

TEST(GetAuthUser, SplitsNetsLine) {
  struct Case {
    const char *name;
    std::string out;
    int size;
    int rc;
    std::string dom, user, pass;  // "~" stays from before the call
  };
  const std::string big = std::string(5000, 'x');
  const Case cases[] = {
      {"domain, user and password", "CORP\\admin%S3cret\n", 64, 0, "CORP", "admin", "S3cret"},
      {"no domain", "admin%S3cret\n", 64, 0, "~", "admin", "S3cret"},
      {"later separators belong to the password", "CORP\\admin%pa%ss\\w\n", 64, 0, "CORP",
       "admin", "pa%ss\\w"},
      {"blanks and non-ASCII", "CORP\\Jürgen Müller%pass word\n", 64, 0, "CORP",
       "Jürgen Müller", "pass word"},
      {"an empty password", "CORP\\admin%\n", 64, 0, "CORP", "admin", ""},
      {"cut off before the line feed", "CORP\\admin%S3cret", 64, 0, "CORP", "admin", "S3cret"},
      {"only the first line", "CORP\\admin%one\nOTHER\\bob%two\n", 64, 0, "CORP", "admin",
       "one"},
      {"cut to the buffers", "CORPORATE\\administrator%S3cretPassword\n", 4, 0, "COR", "adm",
       "S3c"},
      {"a line far longer than 1023 characters", "CORP\\admin%" + big + "\n", 2048, 0, "CORP",
       "admin", std::string(1023 - 11, 'x')},
      {"no percent sign", "CORP\\admin\n", 64, -1, "CORP", "~", "~"},
      {"nothing configured", "No authorised user configured\n", 64, -1, "~", "~", "~"},
      {"no output", "", 64, -1, "~", "~", "~"},
  };
  Joined();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::FakeProgram net(kNet);
    // Matches "getauthuser" with no further argument; anything else gets exit status 2 and no
    // output.
    net.OnExactly({"getauthuser"}).Prints(c.out);
    net.Otherwise().Exits(2);
    net.Install();
    sandbox::ClearSyslog();

    char dom[4096], user[4096], pass[4096];
    // "~" marks a buffer the call left alone, and the Z behind it shows a write past the size
    // given. The arrays are larger than the largest size in the table, 2048, so b[c.size] stays
    // inside them.
    for (char *b : {dom, user, pass}) {
      std::memset(b, 'Z', 4096);
      std::strcpy(b, "~");
    }
    EXPECT_EQ(VELKWinsGetAuthUser(dom, c.size, user, c.size, pass, c.size), c.rc);
    EXPECT_EQ(std::string(dom), c.dom);
    EXPECT_EQ(std::string(user), c.user);
    EXPECT_EQ(std::string(pass), c.pass);
    for (char *b : {dom, user, pass}) EXPECT_EQ(b[c.size], 'Z') << "nothing past the size";
    if (c.out.empty()) {
      EXPECT_TRUE(sandbox::Logged(LOG_ERR, " verify auth user fail"));
    }
  }
}

TEST(GetAuthUser, ArgumentChecksInOrder) {
  Joined();
  char d[8], u[8], p[8];
  struct Case {
    char *dom;
    int cbd;
    char *user;
    int cbu;
    char *pass;
    int cbp;
    const char *condition;
  };
  // The first row has everything wrong and reports the domain pointer; the second also lacks a
  // user but reports the domain's size. The earliest bad argument is thus the one named. The
  // texts, spelling included, are matched as they are logged, with the null pointer written out as
  // ((void *)0).
  const Case cases[] = {
      {nullptr, 0, nullptr, 0, nullptr, 0, "((void *)0) != szDomain"},
      {d, 0, nullptr, 8, p, 8, "0 < cbDomain"},
      {d, 8, nullptr, 8, p, 8, "((void *)0) != szUser"},
      {d, 8, u, -1, p, 8, "0 < cbUser"},
      {d, 8, u, 8, nullptr, 8, "((void *)0) != szPass"},
      {d, 8, u, 8, p, 0, "0 < cbPass"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.condition);
    sandbox::ClearSyslog();
    EXPECT_EQ(VELKWinsGetAuthUser(c.dom, c.cbd, c.user, c.cbu, c.pass, c.cbp), -1);
    EXPECT_EQ(VLIBCErrGet(), 0x0D00);
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, std::string("domain_get_auth_user:")));
    EXPECT_TRUE(
        sandbox::Logged(LOG_ERR, std::string("Invaild Argument (") + c.condition + ")=[0]"));
  }
}

// A net that can't be started is logged differently from one that runs and prints nothing, which
// gives "verify auth user fail".
TEST(GetAuthUser, NetThatCannotBeStarted) {
  Joined();
  sandbox::Remove(kNet);
  char d[8], u[8], p[8];
  EXPECT_EQ(VELKWinsGetAuthUser(d, 8, u, 8, p, 8), -1);
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, " get auth user fail"));
}

// ---- the machine-account test -------------------------------------------------------

TEST(TestJoin, RunsTheTestOfTheJoinKind) {
  struct Case {
    int ads;
    int exit;
    int rc;
    const char *kind;
  };
  // Any value but 0 selects the ADS test, as the 7 shows. A failing net gives -1 whatever its
  // status was: 1 and 255 come back alike.
  const Case cases[] = {
      {1, 0, 0, "ads"}, {7, 0, 0, "ads"}, {0, 0, 0, "rpc"}, {1, 1, -1, "ads"}, {0, 255, -1, "rpc"},
  };
  Joined();
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " exits " + std::to_string(c.exit));
    sandbox::FakeProgram net(kNet);
    net.Otherwise().Exits(c.exit);
    net.Install();
    size_t before = net.Runs().size();
    sandbox::ClearSyslog();
    // Plants an old error, so the 0 expected below proves that the call cleared it.
    VLIBCErrSetEx(0x0D00, "earlier", 1);

    EXPECT_EQ(VELKWinsTestJoin(c.ads), c.rc);
    auto runs = net.Runs();
    ASSERT_EQ(runs.size(), before + 1);
    EXPECT_EQ(runs.back().argv, (Argv{kNet, c.kind, "testjoin"}));
    EXPECT_EQ(VLIBCErrGet(), 0) << "cleared before net ran";
    // Compares both ways: a failed test must be logged and a passed one must not.
    EXPECT_EQ(sandbox::Logged(LOG_ERR, std::string(" net ") + c.kind + " test join fail"),
              c.rc != 0);
  }
}

// The fake would fail if it were run, so the 0 results can't come from net. The check for the
// domain controller goes ahead of the one for the join, as the record with velkadserver alone
// shows.
TEST(TestJoin, NothingToTestWithoutAJoinOrOnTheDomainController) {
  sandbox::FakeProgram net(kNet);
  net.Otherwise().Exits(1);
  net.Install();
  NotJoined();
  EXPECT_EQ(VELKWinsTestJoin(1), -1);
  OwnDomainController();
  EXPECT_EQ(VELKWinsTestJoin(1), 0);
  // The domain controller's test passes even where no join is recorded.
  sandbox::WriteFile(kVelkInfo, "velkadserver=\"yes\"\n");
  EXPECT_EQ(VELKWinsTestJoin(0), 0);
  EXPECT_TRUE(net.Runs().empty());
}

TEST(TestJoin, HangingNetIsStoppedAfterSixtySeconds) {
  Joined();
  sandbox::FakeProgram net(kNet);
  // Far longer than the limit, so net can't end by itself within the time allowed.
  net.Otherwise().Sleeps(600);
  net.Install();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(VELKWinsTestJoin(1), -1);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(VLIBCErrGet(), 0x2E00);
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, " test join timeout"));
  // A timeout has its own message and error code and isn't logged as a failed test as well.
  EXPECT_FALSE(sandbox::LoggedAny("test join fail"));
  EXPECT_GE(took, std::chrono::seconds(59));
  EXPECT_LT(took, std::chrono::seconds(75));
  ASSERT_EQ(net.Runs().size(), 1u);
  // Signal 0 is not delivered; it just asks whether the process exists. A zombie still counts as
  // existing, so net must have been reaped and not merely killed.
  EXPECT_NE(kill(net.Runs()[0].pid, 0), 0) << "the hanging net is gone";
}

// ---- the password change ---------------------------------------------------------------

class ChangePassword : public ::testing::Test {
 protected:
  void SetUp() override {
    Joined();
    sandbox::WriteFile(kAdsInfo, "LDAP server: 10.0.0.6\nKDC_server=10.0.0.5\n");
  }
  // The runs of smbpasswd made by this call.
  std::vector<sandbox::FakeProgram::Run> Change(sandbox::FakeProgram &fake, const char *account,
                                                const char *old_pw, const char *new_pw,
                                                int *rc) {
    // One fake can serve several calls; the runs counted here are skipped below, so a test sees
    // those of its own call.
    size_t before = fake.Runs().size();
    *rc = VELKWinsChangeUserPassword(account, old_pw, new_pw);
    auto runs = fake.Runs();
    return {runs.begin() + static_cast<long>(before), runs.end()};
  }
};

TEST_F(ChangePassword, WritesBothPasswordsToSmbpasswd) {
  sandbox::FakeProgram smb(kSmbpasswd);
  smb.Otherwise().ReadsStdin().Exits(0);
  smb.Install();
  int rc;
  auto runs = Change(smb, "CORP\\bob", "Old-pw1", "New-pw2", &rc);
  EXPECT_EQ(rc, 0);
  ASSERT_EQ(runs.size(), 1u);
  // Run by root, the domain is cut from the account and "bob" alone is passed.
  EXPECT_EQ(runs[0].argv, (Argv{kSmbpasswd, "-s", "-r", "10.0.0.5", "-U", "bob"}));
  // The old password goes in once and the new one twice, a line each, because smbpasswd asks for
  // the new one again.
  EXPECT_EQ(runs[0].stdin_data, "Old-pw1\nNew-pw2\nNew-pw2\n");

  // Long passwords must arrive whole, and a user name with a leading dash and a blank must stay
  // one argument.
  const std::string old_pw(3000, 'o'), new_pw(3000, 'n');
  runs = Change(smb, "CORP\\-bob smith", old_pw.c_str(), new_pw.c_str(), &rc);
  EXPECT_EQ(rc, 0);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].argv.back(), "-bob smith");
  EXPECT_EQ(runs[0].stdin_data, old_pw + "\n" + new_pw + "\n" + new_pw + "\n");
}

TEST_F(ChangePassword, AnotherUserNamesTheAccountWhole) {
  sandbox::FakeProgram smb(kSmbpasswd);
  smb.Otherwise().ReadsStdin().Exits(0);
  smb.Install();
  // Real user id not 0, effective still root: the fakes can keep records.
  int status = sandbox::RunInChild([] {
    // Done in a child, as the test process would otherwise keep the changed id. The effective id
    // stays 0, so it is the real one that makes the difference between "bob" and "CORP\bob". A
    // result of 2 means the change of id failed, not the call.
    if (setresuid(65534, 0, 0) != 0) return 2;
    return VELKWinsChangeUserPassword("CORP\\bob", "a", "b") == 0 ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  ASSERT_EQ(smb.Runs().size(), 1u);
  EXPECT_EQ(smb.Runs()[0].argv, (Argv{kSmbpasswd, "-s", "-r", "10.0.0.5", "-U", "CORP\\bob"}));
}

TEST_F(ChangePassword, ServerIsTheFirstSourceThatGivesOne) {
  struct Case {
    const char *name;
    const char *velkinfo;
    const char *adsinfo;  // nullptr: no file
    const char *pdc_ip;   // nullptr: no file
    const char *smbconf;  // nullptr: no file
    const char *server;   // nullptr: none found
  };
  const char *joined = "domainjoined=\"yes\"\n";
  const Case cases[] = {
      {"the appliance is the domain controller", "domainjoined=yes\nvelkadserver=yes\n",
       "KDC_server=10.0.0.5\n", "10.0.0.9:445\n", nullptr, "127.0.0.1"},
      {"adsinfo's KDC", joined, "LDAP_server=10.0.0.6\nKDC_server=10.0.0.5\n", "10.0.0.9\n",
       nullptr, "10.0.0.5"},
      {"adsinfo's LDAP server", joined, "KDC_server=\nLDAP_server=10.0.0.6\n", "10.0.0.9\n",
       nullptr, "10.0.0.6"},
      {"pdc_ip", joined, "Realm=CORP.EXAMPLE\n", "10.0.0.9:445\n", nullptr, "10.0.0.9"},
      // A realm cut to 19 characters would name another host.
      {"the realm, whole", joined, nullptr, nullptr,
       "[global]\n\trealm = DIVISION.CORPORATE.EXAMPLE.COM\n",
       "DIVISION.CORPORATE.EXAMPLE.COM"},
      {"an IPv6 KDC address, whole", joined, "KDC_server=fd00:1234:5678:9abc::53\n", nullptr,
       nullptr, "fd00:1234:5678:9abc::53"},
      {"nothing", joined, "Realm=CORP.EXAMPLE\n", nullptr, "[global]\n\tworkgroup = CORP\n",
       nullptr},
  };
  sandbox::FakeProgram smb(kSmbpasswd);
  smb.Otherwise().ReadsStdin().Exits(0);
  smb.Install();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::WriteFile(kVelkInfo, c.velkinfo);
    for (auto [path, content] : {std::pair{kAdsInfo, c.adsinfo}, std::pair{kPdcIp, c.pdc_ip},
                                 std::pair{kSmbConf, c.smbconf}}) {
      // Removed first even when new content follows, so neither SetUp's adsinfo nor a file of the
      // last case can supply the server.
      sandbox::Remove(path);
      if (content) sandbox::WriteFile(path, content);
    }
    sandbox::ClearSyslog();
    int rc;
    auto runs = Change(smb, "CORP\\bob", "a", "b", &rc);
    if (c.server) {
      EXPECT_EQ(rc, 0);
      ASSERT_EQ(runs.size(), 1u);
      EXPECT_EQ(runs[0].argv, (Argv{kSmbpasswd, "-s", "-r", c.server, "-U", "bob"}));
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(VLIBCErrGet(), 0x0F00);
      EXPECT_TRUE(sandbox::Logged(LOG_ERR, " cannot get dc ip"));
      EXPECT_TRUE(runs.empty());
    }
  }
}

TEST_F(ChangePassword, RefusedBeforeAnythingRuns) {
  struct Case {
    const char *name;
    const char *account, *old_pw, *new_pw;
    bool joined;
    int err;
    const char *logged;
  };
  // The arguments are checked before the membership: "bob" on an unjoined appliance gives 0x0D00,
  // and a good account there gives 0x0F00.
  const Case cases[] = {
      {"no account", nullptr, "a", "b", true, 0x0D00, " change user password parameter fail"},
      {"no old password", "CORP\\bob", nullptr, "b", true, 0x0D00,
       " change user password parameter fail"},
      {"no new password", "CORP\\bob", "a", nullptr, true, 0x0D00,
       " change user password parameter fail"},
      {"an account without a domain, before the join is looked at", "bob", "a", "b", false,
       0x0D00, " change user password parameter fail"},
      // smbpasswd reads one password a line: the rest would become the new one.
      {"a line feed in the old password", "CORP\\bob", "a\nEvil", "b", true, 0x0D00,
       " change user password parameter fail"},
      {"a line feed in the new password", "CORP\\bob", "a", "b\nb", true, 0x0D00,
       " change user password parameter fail"},
      {"not joined", "CORP\\bob", "a", "b", false, 0x0F00, " should join domain first"},
  };
  sandbox::FakeProgram smb(kSmbpasswd);
  smb.Otherwise().ReadsStdin();
  smb.Install();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    c.joined ? Joined() : NotJoined();
    sandbox::ClearSyslog();
    EXPECT_EQ(VELKWinsChangeUserPassword(c.account, c.old_pw, c.new_pw), -1);
    EXPECT_EQ(VLIBCErrGet(), c.err);
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, std::string("domain_chng_user_passwd:")));
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, c.logged));
  }
  EXPECT_TRUE(smb.Runs().empty());
}

TEST_F(ChangePassword, ResultIsSmbpasswdsStatus) {
  struct Case {
    const char *name;
    int exit;
    int signo;
    int rc;
  };
  // A status of 1 comes back as 1, but 141 as 141 * 256 = 36096, because a plain 141 would read as
  // 128 + 13, death by SIGPIPE. Deaths by signal do come back as 128 plus the signal: 137 for
  // SIGKILL and 134 for SIGABRT.
  const Case cases[] = {
      {"success", 0, 0, 0},
      {"a failure", 1, 0, 1},
      {"exit status 141 comes back whole", 141, 0, 141 * 256},
      // The exit status's byte is 0 here: it must not read as success.
      {"killed", 0, SIGKILL, 128 + SIGKILL},
      {"aborted", 0, SIGABRT, 128 + SIGABRT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::FakeProgram smb(kSmbpasswd);
    if (c.signo != 0)
      smb.Otherwise().ReadsStdin().DiesBy(c.signo);
    else
      smb.Otherwise().ReadsStdin().Exits(c.exit);
    smb.Install();
    EXPECT_EQ(VELKWinsChangeUserPassword("CORP\\bob", "a", "b"), c.rc);
  }
  // An error in place of a status passes through as it is.
  EXPECT_EQ(velk::kerberos::PasswordChangeResult(-1), -1);
}

TEST_F(ChangePassword, SmbpasswdEndingUnreadDoesNotKillTheCaller) {
  sandbox::FakeProgram smb(kSmbpasswd);
  smb.Otherwise().Exits(3);  // leaves its input unread
  smb.Install();
  // Far more than a pipe holds: the write is still going when smbpasswd ends.
  const std::string huge(1 << 20, 'p');
  // In a child, since a SIGPIPE that got through would end the whole test program. The default
  // action is set first because an inherited "ignore" would hide the fault; the numbers from 10 up
  // tell the failed checks apart.
  int status = sandbox::RunInChild([&] {
    if (signal(SIGPIPE, SIG_DFL) == SIG_ERR) return 10;
    int rc = VELKWinsChangeUserPassword("CORP\\bob", huge.c_str(), "b");
    sigset_t mask, pending;
    // With no new set given, this changes nothing and just reads the current mask.
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    sigpending(&pending);
    if (rc != 3) return 11;
    if (sigismember(&mask, SIGPIPE)) return 12;     // the mask is restored
    // A signal held back during the write and then left pending would strike as soon as the caller
    // unblocked it.
    if (sigismember(&pending, SIGPIPE)) return 13;  // none left waiting
    return 0;
  });
  EXPECT_EQ(status, 0) << "128 + 13 means SIGPIPE ended the caller";

  // A caller that blocks SIGPIPE itself keeps it blocked, with none left.
  status = sandbox::RunInChild([&] {
    sigset_t pipe_set, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    if (VELKWinsChangeUserPassword("CORP\\bob", huge.c_str(), "b") != 3) return 11;
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    sigpending(&pending);
    // Unblocking SIGPIPE at the end would pass the first half of the test but break a caller like
    // this one; the earlier mask has to be put back.
    if (!sigismember(&mask, SIGPIPE)) return 12;
    if (sigismember(&pending, SIGPIPE)) return 13;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

// The missing program gives -1, which the statuses of a finished smbpasswd tested above don't use.
TEST_F(ChangePassword, SmbpasswdThatCannotBeStarted) {
  sandbox::Remove(kSmbpasswd);
  EXPECT_EQ(VELKWinsChangeUserPassword("CORP\\bob", "a", "b"), -1);
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, " popen failure"));
}

// ---- secrets stay out of sight --------------------------------------------------------------

TEST(Secrets, NoPasswordInAnyArgumentVectorOrLogLine) {
  // Four different passwords, so a hit tells which path leaked: net's environment, net's output,
  // or the old or new one written to smbpasswd.
  const std::string secrets[] = {"Join-Pw-4f1c", "Stored-Pw-77e2", "Old-Pw-c0de", "New-Pw-beef"};
  Joined();
  sandbox::WriteFile(kAdsInfo, "KDC_server=10.0.0.5\n");
  sandbox::FakeProgram net(kNet);
  net.On({"getauthuser"}).Prints("CORP\\admin%" + secrets[1] + "\n");
  // Makes setauthuser fail, so that failing runs are covered too.
  net.Otherwise().Exits(1);
  net.Install();
  sandbox::FakeProgram smb(kSmbpasswd);
  // Serves the first password change; the second falls through to the rule below, which exits with
  // 141 and leaves its input unread.
  smb.On({"-s"}).ReadsStdin().Exits(1).Times(1);
  smb.Otherwise().Exits(141);
  smb.Install();

  VELKWinsSetAuthUser("CORP", "admin", secrets[0].c_str());
  char d[64], u[64], p[64];
  EXPECT_EQ(VELKWinsGetAuthUser(d, sizeof d, u, sizeof u, p, sizeof p), 0);
  // Shows that the stored password really passed through the process, without which searching for
  // it would prove nothing.
  EXPECT_EQ(p, secrets[1]);
  EXPECT_EQ(VELKWinsChangeUserPassword("CORP\\admin", secrets[2].c_str(), secrets[3].c_str()),
            1);
  EXPECT_NE(VELKWinsChangeUserPassword("CORP\\admin", secrets[2].c_str(), secrets[3].c_str()),
            0);
  // Refused for lack of a domain, so it adds a log line to search but no third run.
  EXPECT_EQ(VELKWinsChangeUserPassword("admin", secrets[2].c_str(), secrets[3].c_str()), -1);
  // Without these counts, the loops below would pass on empty records.
  ASSERT_EQ(net.Runs().size(), 2u);
  ASSERT_EQ(smb.Runs().size(), 2u);

  for (const std::string &secret : secrets) {
    SCOPED_TRACE(secret);
    // Arguments are searched but not the environment, where PASSWD holds the first secret by
    // design.
    for (const auto *fake : {&net, &smb})
      for (const auto &run : fake->Runs())
        for (const std::string &arg : run.argv) EXPECT_EQ(arg.find(secret), std::string::npos);
    for (const auto &line : sandbox::Syslog()) EXPECT_EQ(line.text.find(secret), std::string::npos);
    for (const char *file : {"/var/log/winlock.state", kAdsInfo, "/var/log/velkevent.log"})
      EXPECT_EQ(sandbox::ReadFile(file).find(secret), std::string::npos) << file;
  }
}

}  // namespace
