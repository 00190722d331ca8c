// The SMB server's NetBIOS name, and whether DNS points that name, in the
// domain, at a machine other than this one. Own addresses come from real
// interfaces in a network namespace of the test's own.
#include <sched.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/test_netns.h"
#include "sandbox/sandbox.h"
#include "velkwins.h"

namespace {

// Checks how the server's NetBIOS name is chosen and how that name, joined with a domain, is
// compared between DNS and the machine's own addresses. velkinfo.conf steers both halves:
// velkadserver selects which Samba file supplies the name, and the ha_ keys add the cluster's
// interfaces to the machine's own. The conflict check answers 1 for a foreign address, 0 for none
// and -1 when it can't decide. DNS is played by the hosts file, so a test must write its entries
// before it makes the call.
const std::string kSmbConf = "/etc/samba/smb.conf";
const std::string kAdServerConf = "/etc/samba/velkadserver.conf";
const std::string kInfo = "/etc/velkinfo.conf";
const std::string kHosts = "/etc/hosts";
const std::string kNsswitch = "/etc/nsswitch.conf";

// A host name of the test's choosing; false when the machine can't.
bool SetHostName(const std::string &name) {
  // The order matters: with a UTS namespace of its own, the process renames only itself. If
  // unshare fails, sethostname is not reached and the machine keeps its name.
  return unshare(CLONE_NEWUTS) == 0 && sethostname(name.c_str(), name.size()) == 0;
}

// ---- the NetBIOS name ------------------------------------------------------------

TEST(SmbNetbiosName, ComesFromTheServersConfigurationElseTheHostName) {
  if (!SetHostName("nas-box")) GTEST_SKIP() << "can't set a host name of our own";
  struct Case {
    const char *name;
    bool own_dc;
    const char *smb_conf, *ad_server_conf;
    const char *expected;
  };
  // The two Samba files never stand in for each other. In the third row the controller's own file
  // has no name, and the result is the host name, although smb.conf offers "Filer-01". An empty
  // value counts as no name at all.
  const Case cases[] = {
      {"a member reads smb.conf, case unchanged", false,
       "[global]\n\tnetbios name = Filer-01\n", "netbios name = DC01\n", "Filer-01"},
      {"the domain controller reads its own file", true, "[global]\n\tnetbios name = Filer-01\n",
       "[global]\n\tnetbios name = DC01\n", "DC01"},
      {"the domain controller without a name there", true,
       "[global]\n\tnetbios name = Filer-01\n", "[global]\n", "nas-box"},
      {"no name set", false, "[global]\n\tworkgroup = CORP\n", "", "nas-box"},
      {"an empty name", false, "[global]\n\tnetbios name =\n", "", "nas-box"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::WriteFile(kInfo, c.own_dc ? "velkadserver=yes\n" : "velkadserver=no\n");
    sandbox::WriteFile(kSmbConf, c.smb_conf);
    sandbox::WriteFile(kAdServerConf, c.ad_server_conf);
    char buf[64];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(VELKWinsGetSMBNetbiosName(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, c.expected);
  }
}

// 64 bytes is the least the call accepts, however short the name is: "FILER" would fit in 63 but
// is refused. The refusal comes before anything is written, so the buffer keeps its old content.
TEST(SmbNetbiosName, ABufferBelow64BytesIsRefusedUntouched) {
  sandbox::WriteFile(kSmbConf, "[global]\n\tnetbios name = FILER\n");
  char buf[64];
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(VELKWinsGetSMBNetbiosName(buf, 63), -1);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(VELKWinsGetSMBNetbiosName(nullptr, 64), -1);
}

// Unlike a refused buffer, an accepted one is emptied on failure, so "old" must be gone. The name
// lookup writes the "domain_check_DNS_Conflict:" prefix itself, even when it is called directly as
// here.
TEST(SmbNetbiosName, WithoutAnyNameFailsWithAnEmptyBuffer) {
  if (!SetHostName("")) GTEST_SKIP() << "can't set a host name of our own";
  sandbox::WriteFile(kSmbConf, "[global]\n\tworkgroup = CORP\n");
  char buf[64] = "old";
  EXPECT_EQ(VELKWinsGetSMBNetbiosName(buf, sizeof buf), -1);
  EXPECT_STREQ(buf, "");
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "domain_check_DNS_Conflict:"));
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, " can't get HostName"));
}

// ---- the DNS check ------------------------------------------------------------------

// The appliance "FILER" with lan0 (192.0.2.10, 2001:db8::10) and v6only
// (an IPv6 address but no IPv4); names resolve from /etc/hosts only.
class DnsConflict : public ::testing::Test {
 protected:
  // The network namespace comes first, so that interfaces added later don't touch the machine's
  // own. The hosts file starts without the appliance's name, which therefore resolves to nothing
  // until Dns() is called. Interfaces are left to AddInterfaces(), because one test needs to run
  // without them.
  void SetUp() override {
    std::string why;
    if (!testnet::EnterOwnNetwork(&why)) GTEST_SKIP() << why;
    sandbox::WriteFile(kSmbConf, "[global]\n\tnetbios name = FILER\n");
    sandbox::WriteFile(kNsswitch, "hosts: files\n");
    sandbox::WriteFile(kHosts, "127.0.0.1 localhost\n");
  }

  void AddInterfaces() {
    std::string why;
    if (!testnet::AddLink("lan0", &why) || !testnet::AddLink("v6only", &why)) GTEST_SKIP() << why;
    ASSERT_TRUE(testnet::AddAddress("lan0", "192.0.2.10/24"));
    ASSERT_TRUE(testnet::AddAddress("lan0", "2001:db8::10/64"));
    ASSERT_TRUE(testnet::AddAddress("v6only", "2001:db8:1::1/64"));
  }

  // "FILER.corp.test" (the name the check builds) resolves to these.
  void Dns(std::initializer_list<const char *> addrs) {
    // The file is rewritten whole, so addresses from an earlier row don't linger. One line per
    // address makes the name resolve to all of them, and an empty list leaves it unresolved.
    std::string hosts = "127.0.0.1 localhost\n";
    for (const char *a : addrs) hosts += std::string(a) + " FILER.corp.test\n";
    sandbox::WriteFile(kHosts, hosts);
  }
};

TEST_F(DnsConflict, AnswersByComparingEveryAddressFromDns) {
  AddInterfaces();
  struct Case {
    const char *name;
    std::initializer_list<const char *> dns;
    bool ha;
    int rc;
    const char *buf;  // "untouched" when nothing is to be written
  };
  // A single foreign address is enough for a conflict, even when another one matches, and the
  // buffer then receives the foreign one. DNS lacking our IPv6 address is no conflict.
  // 2001:db8:1::1 does sit on v6only, yet it counts as foreign because that interface has no IPv4
  // address.
  const Case cases[] = {
      {"the name is not in DNS", {}, false, 0, "untouched"},
      {"DNS has our IPv4 address only", {"192.0.2.10"}, false, 0, "untouched"},
      {"DNS has our IPv4 and IPv6 addresses", {"192.0.2.10", "2001:db8::10"}, false, 0,
       "untouched"},
      {"DNS has our IPv4 and a foreign IPv6 address", {"192.0.2.10", "2001:db8::99"}, false, 1,
       "2001:db8::99"},
      {"only the second address is foreign", {"192.0.2.10", "198.51.100.7"}, false, 1,
       "198.51.100.7"},
      {"an interface without IPv4 lends none of its IPv6", {"2001:db8:1::1"}, false, 1,
       "2001:db8:1::1"},
      {"an address of the cluster's interface, cluster down", {"127.0.0.1"}, false, 1,
       "127.0.0.1"},
      {"an address of the cluster's interface, cluster running", {"127.0.0.1"}, true, 0,
       "untouched"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Dns(c.dns);
    // Loopback is no ordinary interface: only the cluster setting makes it ours.
    sandbox::WriteFile(kInfo, std::string("ha_interfaces=lo\nha_running=") +
                                  (c.ha ? "yes" : "no") + "\n");
    char buf[64] = "untouched";
    EXPECT_EQ(VELKWinsCheckDNSHostConflict("corp.test", buf, sizeof buf), c.rc);
    EXPECT_STREQ(buf, c.buf);
  }
}

// Size 5 leaves four characters and the terminator, so "2001:db8::99" becomes "2001". The return
// value stays 1 whether the address is cut or, with a null buffer or a size of 0 or less, not
// written.
TEST_F(DnsConflict, TheConflictingAddressIsCutToTheBufferOrNotWrittenAtAll) {
  AddInterfaces();
  Dns({"2001:db8::99"});
  char buf[16] = "untouched";
  EXPECT_EQ(VELKWinsCheckDNSHostConflict("corp.test", buf, 5), 1);
  EXPECT_STREQ(buf, "2001");
  for (int size : {0, -1}) {
    std::strcpy(buf, "untouched");
    EXPECT_EQ(VELKWinsCheckDNSHostConflict("corp.test", buf, size), 1) << size;
    EXPECT_STREQ(buf, "untouched") << size;
  }
  EXPECT_EQ(VELKWinsCheckDNSHostConflict("corp.test", nullptr, 64), 1);
}

// Without own addresses there is nothing to compare with, so the answer is -1 and not a conflict.
// The name is resolved first: one that doesn't resolve gives 0 before the lack of interfaces can
// matter or be logged.
TEST_F(DnsConflict, AResolvingNameWithoutInterfacesFails) {
  Dns({"192.0.2.10"});
  char buf[64] = "untouched";
  EXPECT_EQ(VELKWinsCheckDNSHostConflict("corp.test", buf, sizeof buf), -1);
  EXPECT_STREQ(buf, "untouched");
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "domain_check_DNS_Conflict:"));
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, " No net interface found.\n"));

  // Nothing is listed for a name that does not resolve.
  sandbox::ClearSyslog();
  EXPECT_EQ(VELKWinsCheckDNSHostConflict("other.test", buf, sizeof buf), 0);
  EXPECT_TRUE(sandbox::Syslog().empty());
}

TEST_F(DnsConflict, ARunningClusterWithoutItsInterfacesFails) {
  AddInterfaces();
  Dns({"192.0.2.10"});
  sandbox::WriteFile(kInfo, "ha_running=yes\nha_interfaces=nosuch0\n");
  EXPECT_EQ(VELKWinsCheckDNSHostConflict("corp.test", nullptr, 0), -1);
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, " No net interface found.\n"));
}

TEST_F(DnsConflict, BadDomainOrNoNameFails) {
  AddInterfaces();
  // The name resolves to a foreign address, so the -1 results below come from the bad domain and
  // not from a failed lookup.
  Dns({"198.51.100.7"});
  EXPECT_EQ(VELKWinsCheckDNSHostConflict(nullptr, nullptr, 0), -1);
  EXPECT_EQ(VELKWinsCheckDNSHostConflict("", nullptr, 0), -1);
  EXPECT_TRUE(sandbox::Syslog().empty());

  // A name too long for DNS is not looked up cut short (as the 255 bytes
  // that would fit).
  sandbox::WriteFile(kHosts, "198.51.100.7 FILER." + std::string(249, 'd') + "\n");
  EXPECT_EQ(VELKWinsCheckDNSHostConflict(std::string(250, 'd').c_str(), nullptr, 0), 0);

  if (!SetHostName("")) GTEST_SKIP() << "can't set a host name of our own";
  // With neither a configured name nor a host name, the check has nothing to put before the domain
  // and must fail.
  sandbox::WriteFile(kSmbConf, "[global]\n");
  EXPECT_EQ(VELKWinsCheckDNSHostConflict("corp.test", nullptr, 0), -1);
  int lines = 0;
  for (const auto &l : sandbox::Syslog())
    if (l.priority == LOG_ERR && l.text.find(" can't get HostName") != std::string::npos) lines++;
  EXPECT_EQ(lines, 2);  // the name lookup's own line, and the check's
}

}  // namespace
