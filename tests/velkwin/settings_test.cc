// Identity questions, trusted domains, status, the machine-account test and
// the SMB server's settings, each through the tool.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sandbox/sandbox.h"
#include "velkwin/run.h"

namespace {

using vw::Argv;
using Names = std::vector<std::string>;

constexpr char kSmbConf[] = "/etc/samba/smb.conf";
constexpr char kVelkInfo[] = "/etc/velkinfo.conf";
constexpr char kNet[] = "/usr/local/bin/net";
constexpr char kWbinfo[] = "/usr/local/bin/wbinfo";
// Ends in a slash, so a file name can be appended to it directly.
constexpr char kPrivate[] = "/usr/velk/etc/private/";
constexpr char kTasks[] = "/usr/velk/etc/scheduler/tasks";
// A domain SID without a trailing account number; the identity test appends "-512" to it to name a
// group.
constexpr char kSid[] = "S-1-5-21-1004336348-1177238915-682003330";

// "security = ads" together with a realm is what makes this an Active Directory member; the
// workgroup tests write "security = user" instead.
const std::string kMember = "[global]\n\tworkgroup = CORP\n\trealm = CORP.EXAMPLE\n\tsecurity = ads\n";

// Joined to CORP, winbind running (its PID file names this process).
void MemberOfCorp() {
  // These three files hold no domain SID, controller list or clock offset. A test that needs one
  // of those writes it after this call.
  sandbox::WriteFile(kSmbConf, kMember);
  sandbox::WriteFile(kVelkInfo, "domainjoined=\"yes\"\n");
  sandbox::WriteFile("/run/velk/units/pkg-velksamba-winbindd.pid", std::to_string(getpid()) + "\n");
}

std::string GlobalLine(const std::string &key) {
  std::string conf = sandbox::ReadFile(kSmbConf);
  size_t at = conf.find("\t" + key + " = ");
  return at == std::string::npos ? "" : conf.substr(at + 1, conf.find('\n', at) - at - 1);
}

TEST(VelkwinStatus, AWorkgroupApplianceAndADomainMemberAsTextAndJson) {
  sandbox::WriteFile(kSmbConf, "[global]\n\tworkgroup = WORKGROUP\n\tsecurity = user\n");
  sandbox::WriteFile(kVelkInfo, "domainjoined=\"no\"\n");
  vw::Result r = vw::Velkwin({"status", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  vw::Json j = vw::JsonOf(r);
  EXPECT_FALSE(j["joined"].b);
  EXPECT_FALSE(j["ads"].b);
  // A missing member also reads as null, so this accepts both an explicit null and an absent key.
  EXPECT_TRUE(j["realm"].IsNull());
  EXPECT_EQ(j["workgroup"].s, "WORKGROUP");
  EXPECT_TRUE(j["sid"].IsNull());
  // The type is checked apart from the emptiness: a null or missing member has an empty a as well,
  // so the next check alone would not prove that a list was printed.
  EXPECT_EQ(j["controllers"].type, vw::Json::kArray);
  EXPECT_TRUE(j["controllers"].a.empty());
  EXPECT_TRUE(j["clock_offset"].IsNull());
  EXPECT_TRUE(j["last_join_state"].IsNull());
  EXPECT_EQ(j["cache"].type, vw::Json::kArray);
  EXPECT_TRUE(j["cache"].a.empty());

  // From here the same sandbox becomes a domain member; the files written above are overwritten,
  // and the second run must show nothing of the workgroup state.
  MemberOfCorp();
  sandbox::WriteFile(std::string(kPrivate) + "domain_info", std::string("ads:domain_sid=") + kSid + "\n");
  sandbox::WriteFile(std::string(kPrivate) + "kdc_ip", "10.0.0.5\n10.0.0.6\n");
  sandbox::WriteFile("/var/log/winlock.state",
                     "VELKWinsJoinDomain=\"success\"\nwinstate_func=\"VELKWinsJoinDomain\"\n"
                     "winstate_error=\"success\"\n");
  sandbox::FakeProgram net(kNet);
  net.On({"ads", "info"}).Prints("Realm=CORP.EXAMPLE\nServer_time_offset=-3\n");
  // Any other net call fails, so the values expected below cannot come from an unplanned net
  // query.
  net.Otherwise().Exits(1);
  net.Install();
  r = vw::Velkwin({"status", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  j = vw::JsonOf(r);
  EXPECT_TRUE(j["joined"].b);
  EXPECT_TRUE(j["ads"].b);
  EXPECT_EQ(j["realm"].s, "CORP.EXAMPLE");
  EXPECT_EQ(j["workgroup"].s, "CORP");
  EXPECT_EQ(j["sid"].s, kSid);
  // ASSERT, because the next line indexes element 1 and at() throws when the list is shorter.
  ASSERT_EQ(j["controllers"].a.size(), 2u);
  EXPECT_EQ(j["controllers"][1].s, "10.0.0.6");
  // net printed -3 and 3 is expected: the offset is reported as a size, without its sign.
  EXPECT_EQ(j["clock_offset"].n, 3);
  EXPECT_EQ(j["last_join_step"].s, "VELKWinsJoinDomain");
  EXPECT_EQ(j["last_join_state"].s, "success");

  r = vw::Velkwin({"status"});
  ASSERT_EQ(r.status, 0);
  // The whole list is compared, so a changed label, an extra line or another order fails the test.
  // Values that are not known are printed as "-" in the text form, and the cache block appears for
  // the joined domain although no cache was set up.
  EXPECT_EQ(vw::Lines(r.out),
            (Names{"joined: yes", "Active Directory: yes", "realm: CORP.EXAMPLE", "workgroup: CORP",
                   std::string("domain SID: ") + kSid, "controllers: 10.0.0.5, 10.0.0.6",
                   "clock offset to the DC (s): 3", "last join step: VELKWinsJoinDomain",
                   "last join state: success", "cache:", "  domain: CORP", "  users cached: -",
                   "  groups cached: -", "  last refresh: -", "  last refresh read: -",
                   "  deletions last looked for: -", "  deletions found by: -",
                   "  deletions swept for at most every (s): -"}));
}

// Plants leftovers that would look like a membership, and expects status to go by the joined state
// instead. The first case also holds the "realm = *" that a leave writes, which must be reported
// as null and not as a realm named "*".
TEST(VelkwinStatus, WhatALeaveOrAFailedFirstJoinLeftBehindIsNotShown) {
  struct Case {
    const char *what;
    const char *smb_conf;
  };
  const Case cases[] = {
      {"after a leave", "[global]\n\tworkgroup = WORKGROUP\n\trealm = *\n\tsecurity = user\n"},
      {"after a failed first join", "[global]\n\tworkgroup = WORKGROUP\n\tsecurity = user\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sandbox::WriteFile(kSmbConf, c.smb_conf);
    sandbox::WriteFile(kVelkInfo, "domainjoined=\"no\"\n");
    sandbox::WriteFile(std::string(kPrivate) + "kdc_ip", "10.0.0.5\n");
    sandbox::WriteFile(std::string(kPrivate) + "adsinfo", "Server_time_offset=7\n");
    sandbox::FakeProgram net(kNet);
    // net would answer with an offset if asked. That gives the null offset and the empty run list
    // below their meaning: the value is absent because nobody asked, not because the query failed.
    net.On({"ads", "info"}).Prints("Server_time_offset=7\n");
    net.Otherwise().Exits(1);
    net.Install();
    vw::Json j = vw::JsonOf(vw::Velkwin({"status", "--json"}));
    EXPECT_FALSE(j["joined"].b);
    EXPECT_TRUE(j["realm"].IsNull()) << j["realm"].s;
    EXPECT_EQ(j["workgroup"].s, "WORKGROUP");
    EXPECT_TRUE(j["controllers"].a.empty());
    EXPECT_TRUE(j["clock_offset"].IsNull());
    EXPECT_TRUE(net.Runs().empty()) << "no DC is asked";
  }
}

TEST(VelkwinStatus, TheClockOffsetComesFromTheDcsLdapTimeWhereItServesNoNtp) {
  MemberOfCorp();
  // The time source is the DC, which does not answer NTP.
  sandbox::WriteFile("/usr/velk/etc/ntp.conf", "mode=\"1\"\nserver=\"10.0.0.5\"\n");
  // Fails the way an NTP query does when the server gives no usable answer, so the expected 42 can
  // come from net alone.
  sandbox::FakeProgram ntpdate("/usr/sbin/ntpdate");
  ntpdate.Otherwise().PrintsToStderr("ntpdig: no eligible servers\n").Exits(1);
  ntpdate.Install();
  sandbox::FakeProgram net(kNet);
  net.On({"ads", "info"}).Prints("Realm=CORP.EXAMPLE\nServer_time_offset=42\n");
  net.Otherwise().Exits(1);
  net.Install();
  vw::Result r = vw::Velkwin({"status", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(vw::JsonOf(r)["clock_offset"].n, 42);
  // ntpdate's complaint must not reach the user: the fallback worked, so stderr stays empty.
  EXPECT_EQ(r.err, "");
}

TEST(VelkwinIdentity, SidNamesAndIdsOrOneLineWhyNot) {
  MemberOfCorp();
  sandbox::WriteFile(std::string(kPrivate) + "domain_info", std::string("ads:domain_sid=") + kSid + "\n");
  vw::Result r = vw::Velkwin({"sid", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(vw::JsonOf(r)["sid"].s, kSid);

  const std::string admins = std::string(kSid) + "-512";
  sandbox::FakeProgram net(kNet);
  // The account name comes back without a domain. The expected "CORP\Domain Admins" therefore
  // needs the domain put in front, here the workgroup from smb.conf.
  net.On({"ads", "sid"}).Prints("sAMAccountName: Domain Admins\n");
  net.Otherwise().Exits(1);
  net.Install();
  r = vw::Velkwin({"name-of", admins, "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  vw::Json j = vw::JsonOf(r);
  EXPECT_EQ(j["sid"].s, admins);
  EXPECT_EQ(j["name"].s, "CORP\\Domain Admins");
  r = vw::Velkwin({"name-of", admins});
  // Compares just the last line, so lines printed before the name do not matter here.
  EXPECT_EQ(vw::Lines(r.out).back(), "name: CORP\\Domain Admins");

  struct Case {
    const char *what;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*arrange)();
    Argv args;
    Names says;
  };
  // The rows share one sandbox. "not joined" rewrites velkinfo.conf and nothing restores it, so it
  // has to stay last; a row placed after it would no longer run as a domain member.
  const Case cases[] = {
      {"no name anywhere",
       [] {
         sandbox::FakeProgram none(kNet);
         none.Otherwise().Exits(1);
         none.Install();
         // wbinfo is made to fail as well as net, so neither lookup can supply a name.
         sandbox::FakeProgram wb(kWbinfo);
         wb.Otherwise().Exits(1);
         wb.Install();
       },
       {"name-of", "S-1-5-21-9-9-9-1000"},
       {"VELKWinsDomainNameGetBySid failed", "no name for S-1-5-21-9-9-9-1000"}},
      {"no SMB service library", [] {}, {"id-of", kSid, "1104"},
       {"VELKWinsDomainSID2ID failed", "0x0700"}},
      {"not joined",
       [] { sandbox::WriteFile(kVelkInfo, "domainjoined=\"no\"\n"); },
       {"sid"},
       {"VELKWinsGetDomainSID failed", "not joined"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    r = vw::Velkwin(c.args);
    EXPECT_TRUE(vw::FailsWithOneLine(r, 1, c.says));
    // A failed command leaves stdout empty, so a script reading it never takes an error for an
    // answer.
    EXPECT_EQ(r.out, "");
  }
}

TEST(VelkwinTrusts, DnsNamesAndSidsFromTheTrustFileAndAnUpdate) {
  sandbox::WriteFile(kSmbConf, kMember);
  sandbox::WriteFile(std::string(kPrivate) + "trust_domain_info",
                     "[CORP]\n\tFQDN=corp.example\n\tSID=S-1-5-21-1-2-3\n"
                     "[CHILD]\n\tFQDN=child.corp.example\n\tSID=S-1-5-21-4-5-6\n");
  struct Case {
    Argv args;
    // "child" in lower case has to find the [CHILD] section, so the lookup ignores case.
    const char *key, *value;
  } cases[] = {{{"trusts", "fqdn", "child"}, "fqdn", "child.corp.example"},
               {{"trusts", "sid", "CHILD"}, "sid", "S-1-5-21-4-5-6"},
               {{"trusts", "fqdn", "CORP"}, "fqdn", "corp.example"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[2]);
    Argv args = c.args;
    args.push_back("--json");
    vw::Result r = vw::Velkwin(args);
    ASSERT_EQ(r.status, 0) << r.err;
    vw::Json j = vw::JsonOf(r);
    // The domain is echoed as it was typed ("child"), not as the section spells it.
    EXPECT_EQ(j["domain"].s, c.args[2]);
    EXPECT_EQ(j[c.key].s, c.value);
  }
  // The file exists but has no such section, so the message names the missing domain. Below, the
  // file itself is gone, and the command must still fail with one line.
  EXPECT_TRUE(vw::FailsWithOneLine(vw::Velkwin({"trusts", "sid", "NOPE"}), 1,
                                   {"VELKWinsGetDomainSidFromInfo failed",
                                    "NOPE is not among the trusted domains"}));
  sandbox::Remove(std::string(kPrivate) + "trust_domain_info");
  EXPECT_TRUE(vw::FailsWithOneLine(vw::Velkwin({"trusts", "fqdn", "CHILD"}), 1,
                                   {"VELKWinsGetDomainFQDN failed"}));

  // Trusted domains not served: the update only seeds the domain list.
  vw::Result r = vw::Velkwin({"trusts", "update"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The list holds the appliance's own workgroup and no other domain.
  EXPECT_EQ(sandbox::ReadFile(std::string(kPrivate) + "domain_list"), "CORP\n");
}

TEST(VelkwinWins, GetSetAndCheckKeepBothPlacesInStep) {
  sandbox::WriteFile(kSmbConf, "[global]\n\tworkgroup = CORP\n\twins server = 10.0.0.5\n");
  sandbox::WriteFile(kVelkInfo, "wins=\"manual\"\n");
  // One command and the state expected after it. out is used when status is 0 and err otherwise,
  // so the unused one may be null; server is checked in both cases.
  struct Step {
    Argv args;
    int status;
    const char *out;     // the last line of stdout, when status is 0
    const char *err;     // a part of the one line, otherwise
    const char *server;  // "wins server" after the step
  };
  const Step steps[] = {
      {{"wins", "get"}, 0, "WINS server: 10.0.0.5", nullptr, "10.0.0.5"},
      {{"wins", "set", "10.0.0.9"}, 0, "WINS server set", nullptr, "10.0.0.9"},
      {{"wins", "get"}, 0, "WINS server: 10.0.0.9", nullptr, "10.0.0.9"},
      {{"wins", "set", "10.0.0.7\nsecurity = share"}, 1, nullptr, "VELKWinsSet failed", "10.0.0.9"},
      {{"wins", "set", "10.0.0.7\\"}, 1, nullptr, "0x0D00", "10.0.0.9"},
      {{"wins", "check"}, 0, "WINS server checked", nullptr, "10.0.0.9"},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.args[1] + (s.args.size() > 2 ? " " + s.args[2] : ""));
    vw::Result r = vw::Velkwin(s.args);
    if (s.status == 0) {
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(vw::Lines(r.out).back(), s.out);
    } else {
      EXPECT_TRUE(vw::FailsWithOneLine(r, s.status, {s.err}));
    }
    // Checked after refused steps too, which proves that a failure did not write part of the
    // value.
    EXPECT_EQ(GlobalLine("wins server"), std::string("wins server = ") + s.server);
  }
  vw::Result r = vw::Velkwin({"wins", "get", "--json"});
  EXPECT_EQ(vw::JsonOf(r)["server"].s, "10.0.0.9");
  // With wins empty instead of "manual", even a well-formed address is refused.
  sandbox::WriteFile(kVelkInfo, "wins=\"\"\n");
  EXPECT_TRUE(vw::FailsWithOneLine(vw::Velkwin({"wins", "set", "10.0.0.1"}), 1,
                                   {"VELKWinsSet failed"}));
}

TEST(VelkwinSmbConf, GlobalKeysAndAdminUsersAreWrittenOrRefusedWhole) {
  sandbox::WriteFile(kSmbConf, "[global]\n\tworkgroup = CORP\n\n[share]\n\tpath = /v\n");
  struct Step {
    Argv args;
    int status;
    const char *err;
    const char *key;
    const char *line;  // the key's line after the step; "" when absent
  };
  // Each refused row must leave the line as the last accepted row wrote it, e.g. "ldap timeout =
  // 30" after both attempts with 31. "a=b" is looked up as "a", since a written "a=b = 1" would be
  // read as that key. A backslash followed by a blank is refused like a bare trailing one. For
  // admins, a group gets "@" in front and names are joined with commas; a set without names
  // removes the line.
  const Step steps[] = {
      {{"set-global", "ldap timeout", "30"}, 0, nullptr, "ldap timeout", "ldap timeout = 30"},
      {{"set-global", "a=b", "1"}, 1, "0x0D00", "a", ""},
      {{"set-global", "ldap timeout", "31\\"}, 1, "VELKWinsSetGlobalSectionKey failed",
       "ldap timeout", "ldap timeout = 30"},
      {{"set-global", "ldap timeout", "31\n[share]"}, 1, "setting ldap timeout", "ldap timeout",
       "ldap timeout = 30"},
      {{"set-global", "workgroup", "CORP\\ "}, 1, "0x0D00", "workgroup", "workgroup = CORP"},
      {{"admins", "set", "--user", "EVIL\\ "}, 1, "VELKWinsDomainSetAdminList failed",
       "admin users", ""},
      {{"admins", "set", "--group", "CORP\\Domain Admins", "--user", "CORP\\alice", "--user", "bob"},
       0, nullptr, "admin users", "admin users = @CORP\\Domain Admins,CORP\\alice,bob"},
      {{"admins", "set", "--user", "eve\nsecurity = share"}, 1, "VELKWinsDomainSetAdminList failed",
       "admin users", "admin users = @CORP\\Domain Admins,CORP\\alice,bob"},
      {{"admins", "set"}, 0, nullptr, "admin users", ""},
      {{"admins", "default"}, 1, "VELKWinsDomainAddAdminGroup failed", "admin users", ""},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.args[0] + " " + s.args[1]);
    vw::Result r = vw::Velkwin(s.args);
    if (s.status == 0) EXPECT_EQ(r.status, 0) << r.err;
    else EXPECT_TRUE(vw::FailsWithOneLine(r, s.status, {s.err}));
    EXPECT_EQ(GlobalLine(s.key), s.line);
  }
  // The other section has to come through all the rewrites unchanged, blank-free layout and tab
  // included.
  EXPECT_NE(sandbox::ReadFile(kSmbConf).find("[share]\n\tpath = /v\n"), std::string::npos);
}

TEST(VelkwinSchedule, RemovesTheFirstUpdateTaskOrSaysWhyNot) {
  // Task 1 has an extra argument, so it is not the update task although it begins the same way.
  // Tasks 2 and 4 both match; removing just 2 shows that the search stops at the first match.
  sandbox::WriteFile(kTasks,
                     "1\t/usr/velk/sbin/velkwin -updateDomain --now\n"
                     "2\t/usr/velk/sbin/velkwin -updateDomain\n"
                     "3\t/bin/true\n"
                     "4\t/usr/velk/sbin/velkwin -updateDomain\n");
  vw::Result r = vw::Velkwin({"schedule", "remove-update"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sandbox::ReadFile(kTasks),
            "1\t/usr/velk/sbin/velkwin -updateDomain --now\n3\t/bin/true\n"
            "4\t/usr/velk/sbin/velkwin -updateDomain\n");
  // With this marker present the tasks file must stay as it is; the last check finds task 4, the
  // one the next removal would have taken.
  sandbox::WriteFile("/usr/velk/etc/scheduler/readonly", "");
  EXPECT_TRUE(vw::FailsWithOneLine(vw::Velkwin({"schedule", "remove-update"}), 1,
                                   {"VELKWinsDomainRemoveUpdatePeriod failed", "0x0B00"}));
  EXPECT_NE(sandbox::ReadFile(kTasks).find("4\t"), std::string::npos);
}

TEST(VelkwinTestJoin, AsksNetOverAdsOrRpcAndReportsItsVerdict) {
  MemberOfCorp();
  struct Case {
    Argv args;
    int net_exit;
    Argv net_argv;
  } cases[] = {{{"test-join"}, 0, {kNet, "ads", "testjoin"}},
               {{"test-join", "--rpc"}, 0, {kNet, "rpc", "testjoin"}},
               {{"test-join"}, 255, {kNet, "ads", "testjoin"}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args.size() == 1 ? "ads" : "rpc");
    sandbox::FakeProgram net(kNet);
    // The fake answers any arguments with the same exit status, so the argv comparison below is
    // what proves that ads or rpc was asked for.
    net.Otherwise().Exits(c.net_exit);
    net.Install();
    // Runs are counted from here, so the check below holds whatever was recorded before: one
    // test-join makes exactly one net call.
    size_t before = net.Runs().size();
    vw::Result r = vw::Velkwin(c.args);
    if (c.net_exit == 0) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "the machine account works\n");
    } else {
      EXPECT_TRUE(vw::FailsWithOneLine(r, 1, {"VELKWinsTestJoin failed"}));
    }
    ASSERT_EQ(net.Runs().size(), before + 1);
    EXPECT_EQ(net.Runs().back().argv, c.net_argv);
  }
}

}  // namespace
