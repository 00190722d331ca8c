// The domain SID (domain_info, else wbinfo -D) and the name behind a SID
// (net ads sid in Active Directory mode, else wbinfo -s).
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "identity/parsers.h"
#include "sandbox/sandbox.h"
#include "velkwins.h"
#include "vlibc.h"

namespace {

using Argv = std::vector<std::string>;
using namespace std::string_literals;

constexpr char kWbinfo[] = "/usr/local/bin/wbinfo";
constexpr char kNet[] = "/usr/local/bin/net";
constexpr char kVelkInfo[] = "/etc/velkinfo.conf";
constexpr char kSmbConf[] = "/etc/samba/smb.conf";
constexpr char kDomainInfo[] = "/usr/velk/etc/private/domain_info";
constexpr char kWinbindPid[] = "/run/velk/units/pkg-velksamba-winbindd.pid";
constexpr char kSid[] = "S-1-5-21-1004336348-1177238915-682003330";

void Joined() { sandbox::WriteFile(kVelkInfo, "domainjoined=\"yes\"\n"); }
void NotJoined() { sandbox::WriteFile(kVelkInfo, "domainjoined=\"no\"\n"); }
// The unit runner's PID file naming a live process: this one.
void WinbindActive() { sandbox::WriteFile(kWinbindPid, std::to_string(getpid()) + "\n"); }
// The argument is the body of the [global] section and brings its own tabs and line feeds, so a
// test can leave out a key or the last line feed.
void SmbConf(const std::string &global) { sandbox::WriteFile(kSmbConf, "[global]\n" + global); }

// Joined, winbind running, realm CORP.EXAMPLE and workgroup CORP, nothing
// recorded in domain_info.
void MemberOfCorp() {
  Joined();
  WinbindActive();
  SmbConf("\tworkgroup = CORP\n\trealm = CORP.EXAMPLE\n");
}

// The SID stands on the third line, behind Name and Alt_Name, so a reader has to pass over lines
// without one before it finds the value.
std::string WbinfoDomain(const std::string &name, const std::string &sid) {
  return "Name              : " + name +
         "\nAlt_Name          : corp.example\n"
         "SID               : " +
         sid + "\nActive Directory  : Yes\nNative            : Yes\n";
}

// ---- parsers ----------------------------------------------------------------------

TEST(WbinfoSidLine, TakesTheValueTwoAfterTheColonOfASidLine) {
  struct Case {
    std::string line;
    bool found;
    std::string sid;
  };
  // The value starts two bytes after the first colon. In "SID:xS-1" the colon is at index 3, so
  // the value starts at 5 and is "S-1"; in "SID: S-1-5 : with a colon" the second colon belongs to
  // the value. A line that ends at the colon, or one byte after it, has no value and is not found.
  const Case cases[] = {
      {"SID               : S-1-5-21-1-2-3\n", true, "S-1-5-21-1-2-3"},
      {"SID               : S-1-5-21-1-2-3", true, "S-1-5-21-1-2-3"},
      {"SID: S-1-5-21-9", true, "S-1-5-21-9"},
      {"SIDE: value", true, "value"},  // a prefix, as documented
      {"SID:xS-1", true, "S-1"},       // whatever follows the colon is passed over
      {"SID: S-1-5 : with a colon", true, "S-1-5 : with a colon"},
      {"sid               : S-1-5-21-1", false, ""},
      {" SID              : S-1-5-21-1", false, ""},
      {"Name              : SID", false, ""},
      {"SID without a colon", false, ""},
      {"SID               :", false, ""},    // ends at the colon
      {"SID               : ", false, ""},   // one past it: no value
      {"SID               : \n", false, ""},
      {"SI", false, ""},
      {"", false, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    // The view the parser hands back points into c.line, which outlives it here. Its content is
    // checked for found lines alone, so the test fixes nothing about it after a miss.
    std::string_view sid = "untouched";
    EXPECT_EQ(velk::identity::ParseWbinfoSidLine(c.line, &sid), c.found);
    if (c.found) {
      EXPECT_EQ(sid, c.sid);
    }
  }
}

TEST(NameLines, NetGivesTheAccountAfterItsLabelAndWbinfoWhatPrecedesTheLastBlank) {
  struct Case {
    bool net;  // else wbinfo -s
    std::string line;
    bool found;
    std::string name;
  };
  // For wbinfo the cut is at the last blank: "CORP\Domain Admins 2" loses " 2" and keeps the inner
  // blank, and "CORP\name " loses just the blank. For net the label must match in case and include
  // the blank after the colon; an empty account after it still counts as found, so callers must
  // expect an empty name.
  const Case cases[] = {
      {true, "sAMAccountName: Domain Admins\n", true, "Domain Admins"},
      {true, "sAMAccountName: o'brien@x\\y", true, "o'brien@x\\y"},
      {true, "sAMAccountName: \n", true, ""},
      {true, "sAMAccountName:Domain Admins\n", false, ""},
      {true, "samaccountname: Domain Admins\n", false, ""},
      {true, "objectSid: S-1-5\n", false, ""},
      {false, "CORP\\Domain Admins 2\n", true, "CORP\\Domain Admins"},
      {false, "CORP\\Domain Admins 2", true, "CORP\\Domain Admins"},
      {false, "CORP\\a b c 1\n", true, "CORP\\a b c"},
      {false, "CORP\\\"quoted\" @at 1", true, "CORP\\\"quoted\" @at"},
      {false, "CORP\\name \n", true, "CORP\\name"},
      {false, "CORP\\noblank\n", false, ""},
      {false, "\n", false, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    std::string_view name = "untouched";
    bool found = c.net ? velk::identity::ParseNetSamAccountLine(c.line, &name)
                       : velk::identity::ParseWbinfoNameLine(c.line, &name);
    EXPECT_EQ(found, c.found);
    if (c.found) {
      EXPECT_EQ(name, c.name);
    }
  }
}

// ---- the domain SID ---------------------------------------------------------------------

TEST(GetDomainSID, NotJoinedOrWinbindNotActiveIsZeroWithTheBufferUntouched) {
  struct Case {
    const char *what;
    bool joined;
    std::string winbind_pid;  // empty: no PID file
  };
  // The last PID lies above the highest one Linux hands out (4194304), so no process can have it
  // and the file is sure to be stale.
  const Case cases[] = {
      {"not joined", false, std::to_string(getpid())},
      {"winbind has no PID file", true, ""},
      {"winbind's process is gone", true, "999999999"},
  };
  // Both sources hold a usable SID, the fake wbinfo and domain_info below. If the join or winbind
  // check were skipped, the call would return 1 and overwrite "before".
  sandbox::FakeProgram wbinfo(kWbinfo);
  wbinfo.Otherwise().Prints(WbinfoDomain("CORP", kSid));
  wbinfo.Install();
  SmbConf("\tworkgroup = CORP\n\trealm = CORP.EXAMPLE\n");
  sandbox::WriteFile(kDomainInfo, std::string("ads:domain_sid=") + kSid + "\n");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    c.joined ? Joined() : NotJoined();
    // The PID file of the case before must go, or the case without one would find winbind running.
    sandbox::Remove(kWinbindPid);
    if (!c.winbind_pid.empty()) sandbox::WriteFile(kWinbindPid, c.winbind_pid + "\n");
    char sid[64] = "before";
    EXPECT_EQ(VELKWinsGetDomainSID(sid, sizeof sid), 0);
    EXPECT_STREQ(sid, "before");
  }
  EXPECT_TRUE(wbinfo.Runs().empty());
}

TEST(GetDomainSID, ArgumentsAreRefusedAlsoWhenNotJoined) {
  // With good arguments the first setup gives 0 and the second can give 1. Getting -1 from both
  // shows that the arguments are checked before the join state.
  for (auto setup : {NotJoined, MemberOfCorp}) {
    setup();
    sandbox::ClearSyslog();
    char sid[8];
    EXPECT_EQ(VELKWinsGetDomainSID(nullptr, 64), -1);
    EXPECT_EQ(VLIBCErrGet(), 0x0D00);
    EXPECT_STREQ(VLIBCErrorGetFile(), "domain_sid_get");
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, "Invaild Argument (((void *)0) != szSID)=[0]"));
    EXPECT_EQ(VELKWinsGetDomainSID(sid, 0), -1);
    EXPECT_EQ(VLIBCErrGet(), 0x0D00);
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, "Invaild Argument (0 < cbSID)=[0]"));
  }
}

TEST(GetDomainSID, TheRecordedSidWinsWithoutAskingWinbind) {
  struct Case {
    const char *what;
    std::string domain_info;
    std::string expected;
  };
  // An empty value counts as not recorded, so the lookup goes on to the next key. The quotes
  // around the third value are not part of the SID.
  const Case cases[] = {
      {"the ADS key", "ads:domain_sid=S-1-5-21-1\nrpc:domain_sid=S-1-5-21-2\n", "S-1-5-21-1"},
      {"an empty ADS key falls to the RPC key", "ads:domain_sid=\nrpc:domain_sid=S-1-5-21-2\n",
       "S-1-5-21-2"},
      {"the RPC key alone", "rpc:domain_sid=\"S-1-5-21-3\"\n", "S-1-5-21-3"},
  };
  MemberOfCorp();
  sandbox::FakeProgram wbinfo(kWbinfo);
  // The fake would print a different SID from the recorded ones, so both the text and the empty
  // run list show where the answer came from.
  wbinfo.Otherwise().Prints(WbinfoDomain("CORP", kSid));
  wbinfo.Install();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sandbox::WriteFile(kDomainInfo, c.domain_info);
    char sid[1024];
    EXPECT_EQ(VELKWinsGetDomainSID(sid, sizeof sid), 1);
    EXPECT_EQ(sid, c.expected);
  }
  EXPECT_TRUE(wbinfo.Runs().empty());
  // The call must not write its answer back. The file still holds what the last case put there, so
  // the index has to follow when cases are added.
  EXPECT_EQ(sandbox::ReadFile(kDomainInfo), cases[2].domain_info);
}

TEST(GetDomainSID, WinbindIsAskedByRealmThenByWorkgroup) {
  struct Case {
    const char *what;
    std::string global;
    bool own_dc;
    bool realm_answers;
    Argv names;  // wbinfo -D runs, in order
    int rc;
  };
  // The realm goes first and a success ends the search. The last case shows that a missing realm
  // is a failure in itself: the workgroup is not tried although it is set, while a realm of "*" is
  // merely skipped.
  const Case cases[] = {
      {"the realm answers", "\tworkgroup = CORP\n\trealm = CORP.EXAMPLE\n", false, true,
       {"CORP.EXAMPLE"}, 1},
      {"the workgroup answers after the realm", "\tworkgroup = CORP\n\trealm = CORP.EXAMPLE\n",
       false, false, {"CORP.EXAMPLE", "CORP"}, 1},
      {"a realm of \"*\" is not asked", "\tworkgroup = CORP\n\trealm = *\n", false, true,
       {"CORP"}, 1},
      {"on the domain controller domain_info is ignored",
       "\tworkgroup = CORP\n\trealm = CORP.EXAMPLE\n", true, true, {"CORP.EXAMPLE"}, 1},
      {"no realm: nothing is asked", "\tworkgroup = CORP\n", false, true, {}, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // velkadserver=yes makes the host the domain controller itself, the one case here with a
    // recorded SID that has to be passed over.
    sandbox::WriteFile(kVelkInfo, c.own_dc ? "domainjoined=yes\nvelkadserver=yes\n"
                                           : "domainjoined=yes\n");
    WinbindActive();
    SmbConf(c.global);
    // Only the domain controller has a recorded SID here; it must not be used.
    sandbox::WriteFile(kDomainInfo, c.own_dc ? "ads:domain_sid=S-1-5-21-recorded\n" : "");
    sandbox::FakeProgram wbinfo(kWbinfo);
    // The realm's answer changes with the case while the workgroup's stays the same, so with both
    // names set a second run appears just when the first one fails.
    wbinfo.OnExactly({"-D", "CORP.EXAMPLE"})
        .Prints(c.realm_answers ? WbinfoDomain("CORP", kSid) : "")
        .Exits(c.realm_answers ? 0 : 1);
    wbinfo.OnExactly({"-D", "CORP"}).Prints(WbinfoDomain("CORP", kSid));
    wbinfo.Otherwise().Exits(1);
    wbinfo.Install();
    // Counted after Install and before the call, so that the comparison below covers the runs of
    // this case alone, whatever earlier cases left in the log.
    size_t before = wbinfo.Runs().size();
    char sid[1024] = "";
    EXPECT_EQ(VELKWinsGetDomainSID(sid, sizeof sid), c.rc);
    if (c.rc == 1) {
      EXPECT_STREQ(sid, kSid);
    }
    Argv names;
    auto runs = wbinfo.Runs();
    for (size_t i = before; i < runs.size(); i++) {
      const auto &run = runs[i];
      // The program, "-D" and the name. This has to be an ASSERT because the lines below index
      // argv up to 2.
      ASSERT_EQ(run.argv.size(), 3u);
      EXPECT_EQ(run.argv[1], "-D");
      names.push_back(run.argv[2]);
    }
    EXPECT_EQ(names, c.names);
  }
}

TEST(GetDomainSID, WinbindOutputWithoutAUsableSidLineEndsInDB00) {
  struct Case {
    const char *what;
    std::string out;
    int rc;
    std::string sid;
  };
  const std::string long_line(5000, 'x');
  // A line that starts with "SID" but has no colon does not end the search; the next line is
  // tried. Once a line has given a value, later SID lines are not looked at, so the second case of
  // two SIDs yields S-1-5-21-1.
  const Case cases[] = {
      {"the SID line comes after others, behind a long one",
       "Name : CORP\n" + long_line + "\nSID : S-1-5-21-7\n", 1, "S-1-5-21-7"},
      {"a SID line without a colon is passed over", "SID none here\nSID : S-1-5-21-8\n", 1,
       "S-1-5-21-8"},
      {"only the first SID line counts", "SID : S-1-5-21-1\nSID : S-1-5-21-2\n", 1,
       "S-1-5-21-1"},
      {"no line feed at the end", "SID : S-1-5-21-9", 1, "S-1-5-21-9"},
      {"lower case label", "sid : S-1-5-21-1\n", -1, ""},
      {"a SID line with nothing after the colon", "SID :\n", -1, ""},
      {"no output at all", "", -1, ""},
  };
  MemberOfCorp();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sandbox::FakeProgram wbinfo(kWbinfo);
    wbinfo.Otherwise().Prints(c.out);
    wbinfo.Install();
    size_t runs_before = wbinfo.Runs().size();
    // Clears what an earlier case left, so that 0xDB00 can come from this call alone.
    VLIBCErrSetEx(0, "test", 0);
    char sid[1024] = "";
    EXPECT_EQ(VELKWinsGetDomainSID(sid, sizeof sid), c.rc);
    if (c.rc == 1) {
      EXPECT_EQ(sid, c.sid);
    } else {
      EXPECT_EQ(VLIBCErrGet(), 0xDB00);
      // Output without a SID counts as no answer, even with an exit status of 0, so the workgroup
      // is asked after the realm and the call fails when both are used up.
      EXPECT_EQ(wbinfo.Runs().size(), runs_before + 2);  // realm, then workgroup
    }
  }
}

// A shortened SID could still look like a valid one for some other domain, so a SID is copied
// whole or refused, unlike account names, which are cut.
TEST(GetDomainSID, ASidMustFitTheBufferWhole) {
  MemberOfCorp();
  const std::string sid15 = "S-1-5-21-123456";  // 15 bytes
  struct Case {
    const char *what;
    std::string domain_info;
    std::string wbinfo_sid;
    size_t size;
    int rc;
    std::string expected;
  };
  // The terminating NUL needs a byte of its own: 15 bytes fit a size of 16 but not 15. A recorded
  // SID that is too long is treated like a missing one, so winbind's 10-byte "S-1-5-21-1" is taken
  // for the size of 15.
  const Case cases[] = {
      {"from wbinfo, one byte short of the size", "", sid15, 16, 1, sid15},
      {"from wbinfo, as long as the size", "", sid15, 15, -1, ""},
      {"recorded, one byte short of the size", "ads:domain_sid=" + sid15 + "\n", "", 16, 1,
       sid15},
      {"recorded, as long as the size: not cut, winbind's instead",
       "ads:domain_sid=" + sid15 + "\n", "S-1-5-21-1", 15, 1, "S-1-5-21-1"},
      {"recorded and from wbinfo, both too long", "rpc:domain_sid=" + sid15 + "\n", sid15, 15,
       -1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sandbox::WriteFile(kDomainInfo, c.domain_info);
    sandbox::FakeProgram wbinfo(kWbinfo);
    // Without a SID the fake prints nothing at all, so the cases that expect the recorded one
    // cannot be answered by winbind.
    wbinfo.Otherwise().Prints(c.wbinfo_sid.empty() ? "" : WbinfoDomain("CORP", c.wbinfo_sid));
    wbinfo.Install();
    // One byte more than the size passed on, filled with '#', so that a terminator written one
    // place too far shows up.
    std::vector<char> buf(c.size + 1, '#');
    EXPECT_EQ(VELKWinsGetDomainSID(buf.data(), c.size), c.rc);
    EXPECT_EQ(buf[c.size], '#');  // nothing past the size given
    if (c.rc == 1) {
      EXPECT_EQ(std::string(buf.data()), c.expected);
    } else {
      EXPECT_EQ(VLIBCErrGet(), 0xDB00);
    }
  }
}

TEST(GetDomainSID, WbinfoThatCannotRunIsLoggedForEachName) {
  MemberOfCorp();
  sandbox::Remove(kWbinfo);
  char sid[1024] = "";
  EXPECT_EQ(VELKWinsGetDomainSID(sid, sizeof sid), -1);
  EXPECT_EQ(VLIBCErrGet(), 0xDB00);
  // Both messages are expected: failing to start wbinfo for the realm does not stop the second try
  // with the workgroup.
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "Execute /usr/local/bin/wbinfo -D CORP.EXAMPLE failed!"));
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "Execute /usr/local/bin/wbinfo -D CORP failed!"));
}

TEST(GetDomainSID, ANameThatLooksLikeAnOptionIsNeverPassedToWbinfo) {
  Joined();
  WinbindActive();
  // Both names start with '-', and wbinfo would read them as options instead of as the name for
  // -D. Neither may be used, which leaves nothing to ask.
  SmbConf("\tworkgroup = --interactive\n\trealm = -p\n");
  sandbox::FakeProgram wbinfo(kWbinfo);
  // The fake answers whatever it is given, so a run with either name would make the call succeed
  // and the test fail.
  wbinfo.Otherwise().Prints(WbinfoDomain("CORP", kSid));
  wbinfo.Install();
  char sid[1024] = "";
  EXPECT_EQ(VELKWinsGetDomainSID(sid, sizeof sid), -1);
  EXPECT_EQ(VLIBCErrGet(), 0xDB00);
  EXPECT_TRUE(wbinfo.Runs().empty());
}

// ---- the name behind a SID -----------------------------------------------------------------

constexpr char kDomainAdmins[] = "S-1-5-21-1-2-3-512";

// "security = ads" is what selects the directory lookup; the workgroup has to be there too, since
// it becomes the part before the backslash.
void AdMode() { SmbConf("\tworkgroup = CORP\n\trealm = CORP.EXAMPLE\n\tsecurity = ads\n"); }
void NotAdMode() { SmbConf("\tworkgroup = CORP\n\tsecurity = user\n"); }

TEST(NameGetBySid, OutsideActiveDirectoryModeOnlyWbinfoIsAsked) {
  NotAdMode();
  sandbox::FakeProgram net(kNet);
  // Net holds a wrong name on purpose: if it were asked, the result would show it.
  net.Otherwise().Prints("sAMAccountName: wrong\n");
  net.Install();
  sandbox::FakeProgram wbinfo(kWbinfo);
  wbinfo.Otherwise().Prints("CORP\\Domain Admins 2\n");
  wbinfo.Install();
  char name[515] = "";
  EXPECT_EQ(VELKWinsDomainNameGetBySid(kDomainAdmins, name, sizeof name), 0);
  EXPECT_STREQ(name, "CORP\\Domain Admins");
  EXPECT_TRUE(net.Runs().empty());
  ASSERT_EQ(wbinfo.Runs().size(), 1u);
  // The whole argument list is compared, so the SID has to arrive as one argument of its own, with
  // nothing added around it.
  EXPECT_EQ(wbinfo.Runs()[0].argv, (Argv{kWbinfo, "-s", kDomainAdmins}));
}

TEST(NameGetBySid, InActiveDirectoryModeTheDirectoryAnswersFirst) {
  struct Case {
    const char *what;
    std::string net_out;
    int net_exit;
    std::string expected;
    bool wbinfo_asked;
  };
  // What decides is whether net printed a usable account line: "Got 0 replies" comes with an exit
  // status of 0 and still leads to wbinfo. Names from net are qualified with smb.conf's workgroup,
  // CORP, while wbinfo's answer keeps its own domain, DOM2, so the result tells which tool gave
  // it.
  const Case cases[] = {
      {"the account name, qualified with the workgroup", "sAMAccountName: Domain Admins\n", 0,
       "CORP\\Domain Admins", false},
      {"after other lines", "objectSid: S-1-5\nsAMAccountName: Domain Admins", 0,
       "CORP\\Domain Admins", false},
      {"no blank after the colon: wbinfo", "sAMAccountName:Domain Admins\n", 0,
       "DOM2\\From Winbind", true},
      {"net fails without output: wbinfo", "", 255, "DOM2\\From Winbind", true},
      {"a SID the directory does not hold: wbinfo", "Got 0 replies\n", 0, "DOM2\\From Winbind",
       true},
  };
  AdMode();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sandbox::FakeProgram net(kNet);
    net.Otherwise().Prints(c.net_out).Exits(c.net_exit);
    net.Install();
    sandbox::FakeProgram wbinfo(kWbinfo);
    wbinfo.Otherwise().Prints("DOM2\\From Winbind 2\n");
    wbinfo.Install();
    // The counts before the call make the checks below independent of runs logged by earlier
    // cases.
    size_t net_before = net.Runs().size(), wb_before = wbinfo.Runs().size();
    char name[515] = "";
    EXPECT_EQ(VELKWinsDomainNameGetBySid(kDomainAdmins, name, sizeof name), 0);
    EXPECT_EQ(name, c.expected);
    auto runs = net.Runs();
    ASSERT_EQ(runs.size(), net_before + 1);
    EXPECT_EQ(runs.back().argv,
              (Argv{kNet, "ads", "sid", "-P", kDomainAdmins, "sAMAccountName"}));
    EXPECT_EQ(wbinfo.Runs().size(), wb_before + (c.wbinfo_asked ? 1 : 0));
  }
}

TEST(NameGetBySid, WbinfosFirstLineGivesTheNameOrNothing) {
  struct Case {
    const char *what;
    std::string out;
    int rc;
    std::string expected;  // "~": the buffer untouched
    bool logged;
  };
  // "nonsense" has no blank and so gives no name, and the good line after it is not tried. The log
  // message belongs to missing output alone; a line that cannot be used fails without it. The NUL
  // case needs the s suffix, since a plain literal would end at the NUL when turned into a string.
  const Case cases[] = {
      {"a name with inner blanks", "CORP\\Domain Admins 2\n", 0, "CORP\\Domain Admins", false},
      {"quotes, '@' and backslashes unchanged", "CORP\\o'brien \"x\"@y\\z 1\n", 0,
       "CORP\\o'brien \"x\"@y\\z", false},
      {"a line without a blank", "CORP\\nobody\n", -1, "~", false},
      {"only the first line counts", "nonsense\nCORP\\Domain Admins 2\n", -1, "~", false},
      {"no output", "", -1, "~", true},
      {"a CR in the name", "CORP\\Domain\rAdmins 2\n", -1, "~", false},
      {"a NUL in the name", "CORP\\Dom\0ain 2\n"s, -1, "~", false},
  };
  NotAdMode();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sandbox::FakeProgram wbinfo(kWbinfo);
    wbinfo.Otherwise().Prints(c.out);
    wbinfo.Install();
    sandbox::ClearSyslog();
    // "~" cannot come from the fake's output, so finding it afterwards means that nothing was
    // written.
    char name[515] = "~";
    EXPECT_EQ(VELKWinsDomainNameGetBySid(kDomainAdmins, name, sizeof name), c.rc);
    EXPECT_EQ(name, c.expected);
    EXPECT_EQ(sandbox::Logged(LOG_ERR, std::string("wbinfo Get name fail. sid=") + kDomainAdmins),
              c.logged);
  }
}

TEST(NameGetBySid, ANameLongerThanTheBufferIsCut) {
  const std::string account(600, 'a');
  struct Case {
    bool ad;
    int size;
  };
  // A cut name still returns 0. For a size of 515 the result is 514 characters, "CORP\" and 509 of
  // the letters; a size of 2 leaves "C" and a size of 1 the empty string.
  for (const Case &c : {Case{false, 515}, Case{true, 515}, Case{false, 1}, Case{true, 2}}) {
    SCOPED_TRACE(std::string(c.ad ? "net" : "wbinfo") + " " + std::to_string(c.size));
    c.ad ? AdMode() : NotAdMode();
    sandbox::FakeProgram net(kNet);
    net.Otherwise().Prints("sAMAccountName: " + account + "\n");
    net.Install();
    sandbox::FakeProgram wbinfo(kWbinfo);
    wbinfo.Otherwise().Prints("CORP\\" + account + " 1\n");
    wbinfo.Install();
    // The extra '#' byte lies past the size given and must survive the cut.
    std::vector<char> buf(c.size + 1, '#');
    EXPECT_EQ(VELKWinsDomainNameGetBySid(kDomainAdmins, buf.data(), c.size), 0);
    EXPECT_EQ(std::string(buf.data()), ("CORP\\" + account).substr(0, c.size - 1));
    EXPECT_EQ(buf[c.size], '#');
  }
}

TEST(NameGetBySid, BadArgumentsRunNothing) {
  struct Case {
    const char *what;
    const char *sid;
    bool buffer;
    int size;
  };
  // The SID that starts with '-' is refused like a null one, because both tools would take it for
  // an option.
  const Case cases[] = {
      {"no SID", nullptr, true, 64},
      {"no buffer", kDomainAdmins, false, 64},
      {"a size of 0", kDomainAdmins, true, 0},
      {"a negative size", kDomainAdmins, true, -5},
      {"a SID that looks like an option", "-k", true, 64},
  };
  // Each mode starts with a different tool, so both are needed to show that the arguments are
  // checked before either is run.
  for (auto setup : {AdMode, NotAdMode}) {
    setup();
    sandbox::FakeProgram net(kNet);
    net.Otherwise().Prints("sAMAccountName: x\n");
    net.Install();
    sandbox::FakeProgram wbinfo(kWbinfo);
    wbinfo.Otherwise().Prints("CORP\\x 1\n");
    wbinfo.Install();
    sandbox::ClearSyslog();
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      char name[8] = "~";
      EXPECT_EQ(VELKWinsDomainNameGetBySid(c.sid, c.buffer ? name : nullptr, c.size), -1);
      EXPECT_EQ(VLIBCErrGet(), 0x0D00);
      EXPECT_STREQ(name, "~");
    }
    EXPECT_TRUE(net.Runs().empty());
    EXPECT_TRUE(wbinfo.Runs().empty());
    // Unlike VELKWinsGetDomainSID, which logs the failed condition, this call reports bad
    // arguments through the error code alone.
    EXPECT_TRUE(sandbox::Syslog().empty());
  }
}

TEST(NameGetBySid, FailuresToRunOrToReadTheWorkgroupEndTheCall) {
  struct Case {
    const char *what;
    bool ad;
    bool workgroup;
    bool net, wbinfo;  // installed
    std::string log;   // "" for none
  };
  // Failing to start net is not the same as net finding nothing: here the call ends, while net
  // without output goes on to wbinfo. A missing workgroup ends it too, since the directory's name
  // could not be qualified.
  const Case cases[] = {
      {"net can't be run", true, true, false, true,
       std::string("net Get name fail. SID=") + kDomainAdmins},
      {"wbinfo can't be run", false, true, true, false,
       std::string("/usr/local/bin/wbinfo -s ") + kDomainAdmins + " fail."},
      {"no workgroup in Active Directory mode", true, false, true, true, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string global = c.workgroup ? "\tworkgroup = CORP\n" : "";
    SmbConf(global + (c.ad ? "\tsecurity = ads\n" : ""));
    sandbox::Remove(kNet);
    sandbox::Remove(kWbinfo);
    // A fake that is not installed leaves no program at its path, which was cleared just above;
    // its run log can still be read below.
    sandbox::FakeProgram net(kNet);
    net.Otherwise().Prints("Got 0 replies\n");
    if (c.net) net.Install();
    sandbox::FakeProgram wbinfo(kWbinfo);
    wbinfo.Otherwise().Prints("CORP\\x 1\n");
    if (c.wbinfo) wbinfo.Install();
    sandbox::ClearSyslog();
    char name[64] = "~";
    EXPECT_EQ(VELKWinsDomainNameGetBySid(kDomainAdmins, name, sizeof name), -1);
    EXPECT_STREQ(name, "~");
    if (!c.log.empty()) {
      EXPECT_TRUE(sandbox::Logged(LOG_ERR, c.log));
    }
    // Neither tool is asked after the step before it failed.
    EXPECT_TRUE(wbinfo.Runs().empty());
    EXPECT_TRUE(net.Runs().empty());
  }
}

TEST(NameGetBySid, ADirectoryNameWithACrOrNulIsRefused) {
  AdMode();
  // The second string is built with the s suffix because the conversion from a plain literal would
  // stop at the NUL and lose the part under test.
  for (std::string bad : {std::string("sAMAccountName: Dom\rAdmins\n"),
                          "sAMAccountName: Dom\0Admins\n"s}) {
    sandbox::FakeProgram net(kNet);
    net.Otherwise().Prints(bad);
    net.Install();
    char name[64] = "~";
    EXPECT_EQ(VELKWinsDomainNameGetBySid(kDomainAdmins, name, sizeof name), -1);
    // A control character in the directory's answer is a failure with an error of its own, not a
    // miss that would let the lookup move on.
    EXPECT_EQ(VLIBCErrGet(), 0x0D00);
    EXPECT_STREQ(name, "~");
  }
}

}  // namespace
