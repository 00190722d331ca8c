// Finding the domain controllers and asking them: kdc_ip, pdc_ip, adsinfo,
// Active Directory mode and the clock offset.
#include <syslog.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "kerberos/ntp_offset.h"
#include "sandbox/sandbox.h"
#include "velksvc.h"
#include "velkwins.h"
#include "vlibc.h"

namespace {

// Runs domain controller lookups against stubbed `net` and `ntpdate` programs and planted files,
// then checks return codes, buffers, the last error, the syslog and recorded command lines. These
// paths must match the ones the tested code uses: the LDAP lookup leaves its capture in kdc_ip,
// the ads query in adsinfo, and the address readers parse what the test put there. The clock
// offset tests join the pieces: smb.conf decides whether anything runs at all, the stored NTP
// setting picks the time source, and the two stubs supply the numbers to subtract.
constexpr char kNet[] = "/usr/local/bin/net";
constexpr char kKdcIp[] = "/usr/velk/etc/private/kdc_ip";
constexpr char kPdcIp[] = "/usr/velk/etc/private/pdc_ip";
constexpr char kAdsInfo[] = "/usr/velk/etc/private/adsinfo";
constexpr char kSmbConf[] = "/etc/samba/smb.conf";

// The result is 1 for success and 0 for failure, unlike the readers below, which use 1 and -1. The
// program's output must reach kdc_ip byte for byte, because the list reader depends on its line
// ends. Success is logged at LOG_ERR too, so that priority alone doesn't mean a failure.
TEST(LookupLdap, CapturesTheServerListAndReportsSuccess) {
  sandbox::FakeProgram net(kNet);
  net.On({"lookup", "ldap", "corp.example"}).Prints("10.0.0.1:389\n10.0.0.2:389\n");
  net.Otherwise().Exits(2);
  net.Install();

  EXPECT_EQ(VELKWinsLookupLDAP("corp.example"), 1);
  EXPECT_EQ(sandbox::ReadFile(kKdcIp), "10.0.0.1:389\n10.0.0.2:389\n");
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "VELKWinsLookupLDAP("));
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, ") net lookup ldap success."));
  ASSERT_EQ(net.Runs().size(), 1u);
  EXPECT_EQ(net.Runs()[0].argv,
            (std::vector<std::string>{kNet, "lookup", "ldap", "corp.example"}));

  // Clearing the log keeps the lines of the successful call from satisfying the checks that
  // follow. The name "other" matches no On rule, so the stub exits with 2 and the call must return
  // 0.
  sandbox::ClearSyslog();
  EXPECT_EQ(VELKWinsLookupLDAP("other"), 0);
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "domain_search_ldap:"));
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, " lookup ldap fail,name=other"));
  EXPECT_EQ(VELKWinsLookupLDAP(nullptr), 0);
}

TEST(KdcList, JoinsTheLinesWithCommas) {
  struct Case {
    const char *name;
    std::string file;
    int size;
    std::string text;
    int rc;
  };
  // The comma goes in front of every line after the first, and line ends are kept. With size 16,
  // the first line takes 13 bytes, the comma and the "1" make 15, and the terminator fills the
  // last one. Cutting the list short is still a success, even when a one-byte buffer leaves room
  // for the terminator only.
  const Case cases[] = {
      {"two lines keep their line ends", "10.0.0.1:389\n10.0.0.2:389\n", 128,
       "10.0.0.1:389\n,10.0.0.2:389\n", 1},
      {"a last line without a line end", "a:389\nb:389", 128, "a:389\n,b:389", 1},
      {"a small buffer gets what fits", "10.0.0.1:389\n10.0.0.2:389\n", 16, "10.0.0.1:389\n,1",
       1},
      {"a one-byte buffer", "a\n", 1, "", 1},
      {"a line longer than any buffer", std::string(20000, '1') + "\n", 128,
       std::string(127, '1'), 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::WriteFile(kKdcIp, c.file);
    char buf[256];
    // The filler makes a missing terminator or a write beyond the given size visible. The array is
    // larger than the largest size in the table, so buf[c.size] is always a valid guard byte.
    std::memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(VELKWinsGetKDCIP(buf, c.size), c.rc);
    EXPECT_EQ(std::string(buf), c.text);
    EXPECT_EQ(buf[c.size], 'Z') << "nothing written past the size";
  }
}

// Both cases return -1, and only the error code and the buffer tell them apart. An empty file
// zeroes the whole buffer and sets no error; a missing file sets 0x0900 and leaves the buffer
// alone.
TEST(KdcList, EmptyOrMissingFile) {
  char buf[32];
  sandbox::WriteFile(kKdcIp, "");
  std::memset(buf, 'Z', sizeof buf);
  // The last error outlives a call, so it is reset here; otherwise the check for 0 could see a
  // code left from earlier.
  VLIBCErrSetEx(0, "", 0);
  EXPECT_EQ(VELKWinsGetKDCIP(buf, sizeof buf), -1);
  // Building the string with an explicit length compares all 32 bytes, not just those before the
  // first terminator.
  EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, '\0'));
  EXPECT_EQ(VLIBCErrGet(), 0);

  sandbox::Remove(kKdcIp);
  std::memset(buf, 'Z', sizeof buf);
  EXPECT_EQ(VELKWinsGetKDCIP(buf, sizeof buf), -1);
  EXPECT_EQ(VLIBCErrGet(), 0x0900);
  EXPECT_EQ(buf[0], 'Z') << "the buffer is left as it was";

  EXPECT_EQ(VELKWinsGetKDCIP(nullptr, 16), -1);
  EXPECT_EQ(VLIBCErrGet(), 0x0D00);
  EXPECT_EQ(VELKWinsGetKDCIP(buf, 0), -1);
  EXPECT_EQ(VLIBCErrGet(), 0x0D00);
}

TEST(PdcAddress, FirstLineUpToTheColon) {
  struct Case {
    const char *name;
    const char *file;  // nullptr: no file
    int rc;
    int err;
    const char *addr;
  };
  const Case cases[] = {
      {"address and port", "192.168.100.200:445\n10.0.0.1\n", 1, 0, "192.168.100.200"},
      {"no colon", "10.1.2.3\n", 1, 0, "10.1.2.3"},
      {"no line end", "10.1.2.3", 1, 0, "10.1.2.3"},
      {"sixteen characters", "1922.168.100.200\n", -1, 0x1100, nullptr},
      {"an over-long first line", "1111111111111111111111111111111111111111111111111111111111111"
                                  "11111111111111111111111111111111111111111111111111111111111111"
                                  "11111111111111111111111111111111111111111111111111111111111111"
                                  "11111111111111111111111111111111111111111111111111111111111111"
                                  "111111111111111111111:445\n",
       -1, 0x1100, nullptr},
      {"empty file", "", -1, 0x0A00, nullptr},
      {"no file", nullptr, -1, 0x0900, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the file first keeps the "no file" row from reading the address an earlier row
    // left.
    sandbox::Remove(kPdcIp);
    if (c.file) sandbox::WriteFile(kPdcIp, c.file);
    char buf[32];
    std::memset(buf, 'Z', sizeof buf);
    VLIBCErrSetEx(0, "", 0);
    EXPECT_EQ(VELKWinsGetPDCIP(buf), c.rc);
    EXPECT_EQ(VLIBCErrGet(), c.err);
    if (c.addr) {
      EXPECT_STREQ(buf, c.addr);
    }
    EXPECT_EQ(buf[16], 'Z') << "at most 16 bytes are written";
  }
  sandbox::ClearSyslog();
  EXPECT_EQ(VELKWinsGetPDCIP(nullptr), -1);
  EXPECT_EQ(VLIBCErrGet(), 0x0D00);
  EXPECT_TRUE(sandbox::Syslog().empty()) << "a null buffer is not logged";
}

// The return value is the program's own exit status, and the output is stored even when that
// status is 3. The second call replaces the first call's text instead of adding to it. An empty
// and a null server both drop the -S option, so no empty argument reaches the program.
TEST(AdsInfo, AsksTheGivenServerOrAny) {
  sandbox::FakeProgram net(kNet);
  net.On({"ads", "info", "-S", "dc1"}).Prints("Realm=CORP.EXAMPLE\n").Exits(0);
  net.On({"ads", "info"}).Prints("Realm=ANY.EXAMPLE\n").Exits(3);
  net.Install();

  EXPECT_EQ(VELKWinsGetAdsInfo("dc1"), 0);
  EXPECT_EQ(sandbox::ReadFile(kAdsInfo), "Realm=CORP.EXAMPLE\n");
  EXPECT_EQ(VELKWinsGetAdsInfo(""), 3);
  EXPECT_EQ(sandbox::ReadFile(kAdsInfo), "Realm=ANY.EXAMPLE\n");
  EXPECT_EQ(VELKWinsGetAdsInfo(nullptr), 3);
  auto runs = net.Runs();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].argv, (std::vector<std::string>{kNet, "ads", "info", "-S", "dc1"}));
  EXPECT_EQ(runs[1].argv, (std::vector<std::string>{kNet, "ads", "info"}));
  EXPECT_EQ(runs[2].argv, (std::vector<std::string>{kNet, "ads", "info"}));
}

// The value is compared with case, so "ADS" doesn't count as "ads". Being the controller itself
// wins over smb.conf: the last row has security = user and still yields 1.
TEST(AdsMode, SecurityAdsOrOwnDomainController) {
  struct Case {
    const char *name;
    const char *velkinfo;
    const char *smbconf;  // nullptr: no smb.conf
    int joined;
  };
  const Case cases[] = {
      {"security ads", "", "[global]\n\tsecurity = ads\n", 1},
      {"security ADS in capitals", "", "[global]\n\tsecurity = ADS\n", 0},
      {"security user", "", "[global]\n\tsecurity = user\n", 0},
      {"no smb.conf", "", nullptr, 0},
      {"the appliance is the controller", "velkadserver=\"yes\"\n", "[global]\n\tsecurity = user\n",
       1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::WriteFile("/etc/velkinfo.conf", c.velkinfo);
    sandbox::Remove(kSmbConf);
    if (c.smbconf) sandbox::WriteFile(kSmbConf, c.smbconf);
    EXPECT_EQ(VELKWinsADSJoined(), c.joined);
  }
}

TEST(NtpOffsetLine, BothOutputForms) {
  struct Case {
    const char *line;
    bool found;
    long long offset;
  };
  // The number is cut toward zero, so -3.25 gives -3 and 12.9 gives 12. In the form with the word
  // "offset", a point or a comma must be present: "offset 5" is rejected, while "offset of it. 1"
  // is accepted and reads as 0. In the other form the number stands before "+/-", and with nothing
  // there the line is rejected.
  const Case cases[] = {
      {"server 10.0.0.5, stratum 2, offset -3.250000, delay 0.02576\n", true, -3},
      {"22 Dec 18:00:00 ntpdate[99]: adjust time server 10.0.0.5 offset 12.9 sec\n", true, 12},
      {"offset 0,75 with a comma\n", true, 0},
      {"offset +7,5\n", true, 7},
      {"no such word here 1.5\n", false, 0},
      {"the word alone counts: offset of it. 1\n", true, 0},
      {"offset 5 without a point\n", false, 0},
      {"2026-12-22 18:10:11.123456 (+0000) -12.750000 +/- 0.001234 ntp1 10.0.0.5 s2 no-leap\n",
       true, -12},
      {"2026-12-22 18:10:11.123456 (+0000) +0.000123 +/- 0.001234 ntp1 s2 no-leap\n", true, 0},
      {" +/- \n", false, 0},
      {"", false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    // 99 is no row's answer, so a parser that reports success without storing a value is caught.
    long long offset = 99;
    EXPECT_EQ(velk::kerberos::ParseNtpOffsetLine(c.line, &offset), c.found);
    if (c.found) {
      EXPECT_EQ(offset, c.offset);
    }
  }
}

TEST(ClockOffset, DifferenceBetweenControllerAndTimeSource) {
  struct Case {
    const char *name;
    int mode;
    const char *server;
    const char *ntpdate_out;  // nullptr: no ntpdate at all
    const char *adsinfo;
    int diff;
  };
  // The result is the absolute difference of both offsets: 4 and -3 give 7, 3 and -12 give 15.
  // Mode 0, or mode 1 without a server, counts the local side as 0. In the "first qualifying line"
  // row, 2 - 2 gives 0, where the later 9 would give 7. A missing or out-of-range offset gives -1,
  // while a valid difference too large for an int, here 18000000000, is held at INT_MAX.
  const Case cases[] = {
      {"own clock", 0, "", nullptr, "Server_time_offset=-7\n", 7},
      {"own clock with a server set", 0, "ntp1", nullptr, "Server_time_offset=5\n", 5},
      {"classic ntpdate line", 1, "ntp1",
       "server 10.0.0.5, stratum 2, offset -3.250000, delay 0.02\n", "Server_time_offset=4\n", 7},
      {"today's ntpdate line", 1, "ntp1",
       "2026-12-22 18:10:11.123456 (+0000) -12.750000 +/- 0.001 ntp1 10.0.0.5 s2 no-leap\n",
       "Server_time_offset=3\n", 15},
      {"first qualifying line decides", 1, "ntp1",
       "garbage\noffset 2.0\noffset 9.0\n", "Server_time_offset=2\n", 0},
      {"no NTP server named", 1, "", nullptr, "Server_time_offset=-4\n", 4},
      {"ntpdate without an offset", 1, "ntp1", "no server suitable\n", "Server_time_offset=1\n",
       -1},
      {"ntpdate missing", 1, "ntp1", nullptr, "Server_time_offset=1\n", -1},
      {"no offset in adsinfo", 0, "", nullptr, "Realm=CORP.EXAMPLE\n", -1},
      {"saturated controller offset", 0, "", nullptr,
       "Server_time_offset=9223372036854775807\n", -1},
      {"saturated NTP offset", 1, "ntp1", "offset -99999999999999999999.0\n",
       "Server_time_offset=1\n", -1},
      {"difference beyond an int", 1, "ntp1", "offset -9000000000.0\n",
       "Server_time_offset=9000000000\n", INT_MAX},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::WriteFile(kSmbConf, "[global]\n\tsecurity = ads\n");
    VELKNtpSetting ntp{};
    ntp.mode = c.mode;
    std::strcpy(ntp.szServer, c.server);
    ASSERT_GE(VELKNtpSet(&ntp), 0);
    sandbox::FakeProgram net(kNet);
    net.On({"ads", "info"}).Prints(c.adsinfo);
    net.Install();
    // A stub left by an earlier row would answer in the rows that need ntpdate to be absent.
    sandbox::Remove("/usr/sbin/ntpdate");
    sandbox::FakeProgram ntpdate("/usr/sbin/ntpdate");
    if (c.ntpdate_out) {
      ntpdate.On({"-q", "ntp1"}).Prints(c.ntpdate_out);
      ntpdate.Install();
    }
    EXPECT_EQ(VELKWinsDcNtpTimeDiff(), c.diff);
  }
}

// Outside Active Directory the answer is 0, the same value as for matching clocks. Both stubs are
// installed and a time server is set, so a needless run would be recorded.
TEST(ClockOffset, OutsideActiveDirectoryRunsNothing) {
  sandbox::WriteFile(kSmbConf, "[global]\n\tsecurity = user\n");
  sandbox::FakeProgram net(kNet);
  net.Install();
  sandbox::FakeProgram ntpdate("/usr/sbin/ntpdate");
  ntpdate.Install();
  VELKNtpSetting ntp{};
  ntp.mode = 1;
  std::strcpy(ntp.szServer, "ntp1");
  ASSERT_GE(VELKNtpSet(&ntp), 0);
  EXPECT_EQ(VELKWinsDcNtpTimeDiff(), 0);
  EXPECT_TRUE(net.Runs().empty());
  EXPECT_TRUE(ntpdate.Runs().empty());
}

TEST(ClockOffset, AsksNtpdateForTheServerNamed) {
  sandbox::WriteFile(kSmbConf, "[global]\n\tsecurity = ads\n");
  VELKNtpSetting ntp{};
  ntp.mode = 1;
  std::strcpy(ntp.szServer, "time.corp.example");
  ASSERT_GE(VELKNtpSet(&ntp), 0);
  sandbox::FakeProgram ntpdate("/usr/sbin/ntpdate");
  // The stub answers any arguments, so the argv check below is what proves the right server was
  // asked. The -q option makes ntpdate query without setting the clock.
  ntpdate.Otherwise().Prints("offset 1.0\n");
  ntpdate.Install();
  sandbox::FakeProgram net(kNet);
  net.Otherwise().Prints("Server_time_offset=1\n");
  net.Install();
  EXPECT_EQ(VELKWinsDcNtpTimeDiff(), 0);
  ASSERT_EQ(ntpdate.Runs().size(), 1u);
  EXPECT_EQ(ntpdate.Runs()[0].argv,
            (std::vector<std::string>{"/usr/sbin/ntpdate", "-q", "time.corp.example"}));
}

}  // namespace
