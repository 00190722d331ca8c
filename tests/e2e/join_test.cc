// Joining and leaving the real domain, and the failures a real domain gives.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "sandbox/sandbox.h"

namespace e2e {
namespace {

// How the administrator names the domain.
struct Way {
  // Ends up in the generated test name and in failure output, so it has to be unique within the
  // suite and made of letters, digits or underscores.
  const char *what;
  // Functions rather than strings, because the suite is instantiated before a fixture exists. The
  // DC's settings can be read only through the running case, so the test body makes the call.
  std::string (*domain)(const Appliance &);
  std::string (*dc_list)(const Appliance &);
};

class DomainJoin : public Appliance, public ::testing::WithParamInterface<Way> {
 public:
  static std::string RealmOf(const Appliance &a) { return a.Realm(); }
  static std::string DomainOf(const Appliance &a) { return a.Domain(); }
  static std::string None(const Appliance &) { return ""; }
  // A DC list entry with an explicit LDAP port, so the join has to cope with the suffix as well as
  // the bare address.
  static std::string DcWithPort(const Appliance &a) { return a.DcIp() + ":389"; }
};

// GoogleTest finds this by argument lookup and prints the name instead of the raw bytes of the
// struct's pointers.
void PrintTo(const Way &way, std::ostream *os) { *os << way.what; }

std::string NameOf(const ::testing::TestParamInfo<Way> &info) { return info.param.what; }

TEST_P(DomainJoin, MakesAComputerAccountAndWinbindAnswersForTheDomain) {
  JoinOrFail(GetParam().domain(*this), GetParam().dc_list(*this));

  // A missing key reads as an empty string through operator[], so an unset option fails its
  // comparison below. Realm and workgroup are expected the same for each way, whichever of the two
  // names the join was given.
  auto g = Global();
  EXPECT_EQ(g["security"], "ads");
  EXPECT_EQ(g["realm"], Realm());
  EXPECT_EQ(g["workgroup"], Domain());
  EXPECT_EQ(g["netbios name"], NetbiosName());
  EXPECT_NE(sandbox::ReadFile("/etc/velkinfo.conf").find("domainjoined=\"yes\""),
            std::string::npos);
  Object account = ComputerAccount();
  // A computer account's name is the NetBIOS name plus a dollar sign: PC1 becomes PC1$. Without an
  // account Get returns an empty string and this fails.
  EXPECT_EQ(account.Get("sAMAccountName"), NetbiosName() + "$");
  for (const char *unit : {"pkg-velksamba-nmbd", "pkg-velksamba-smbd", "pkg-velksamba-winbindd",
                           "pkg-velksamba-domainlist"})
    EXPECT_TRUE(UnitActive(unit)) << unit;
  // The SMB service lists the domain its winbind now serves (within a few
  // of its rounds; on a busy machine, a minute).
  std::string served;
  // 240 rounds of 250 ms give about 60 seconds. The match is on the whole file, so an additional
  // domain in it would fail too.
  for (int i = 0; i < 240 && served != Domain() + "\n"; i++) {
    served = sandbox::ReadFile("/run/samba/winbind_domain_list");
    if (served != Domain() + "\n") usleep(250 * 1000);
  }
  EXPECT_EQ(served, Domain() + "\n");

  // Winbind serves the domain with the DC's own SID and names.
  Result d = Exec({"/usr/local/bin/wbinfo", "-D", Domain()});
  EXPECT_EQ(d.status, 0) << d.out;
  EXPECT_NE(d.out.find(DomainSid()), std::string::npos) << d.out;
  // The SID comes from the DC's database and winbind has to turn it back into the name, so the two
  // sides are independent. The size is asserted before the first element is used.
  auto alice = DcSearch("(sAMAccountName=alice.adams)", {"objectSid"});
  ASSERT_EQ(alice.size(), 1u);
  Result s = Exec({"/usr/local/bin/wbinfo", "-s", alice[0].Get("objectSid")});
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_NE(s.out.find(Domain() + "\\alice.adams"), std::string::npos) << s.out;
}

INSTANTIATE_TEST_SUITE_P(
    Ways, DomainJoin,
    ::testing::Values(Way{"ByRealm", &DomainJoin::RealmOf, &DomainJoin::None},
                      Way{"ByShortName", &DomainJoin::DomainOf, &DomainJoin::None},
                      Way{"ByDcListWithPort", &DomainJoin::RealmOf, &DomainJoin::DcWithPort}),
    NameOf);

// A machine whose own Samba tools have talked to domains before: its
// gencache holds a server affinity for this domain that names no DC, and
// its secrets.tdb is not even a database. None of it reaches the appliance.
class StaleHostState : public Appliance {
 protected:
  void BeforeLayFiles() override {
    const std::string bogus = "dc9.stale.invalid";
    Result r = Exec({"/usr/bin/net", "cache", "add", "SAF/DOMAIN/" + Domain(), bogus, "86400"});
    ASSERT_EQ(r.status, 0) << r.out;
    r = Exec({"/usr/bin/net", "cache", "get", "SAF/DOMAIN/" + Domain()});
    ASSERT_NE(r.out.find(bogus), std::string::npos) << "not planted: " << r.out;
    const std::string cache = sandbox::ReadFile("/run/samba/gencache.tdb");
    ASSERT_FALSE(cache.empty());
    sandbox::MakeDirs("/var/cache/samba");
    sandbox::WriteFile("/var/cache/samba/gencache.tdb", cache);
    sandbox::MakeDirs("/var/lib/samba/private", 0700);
    sandbox::WriteFile("/var/lib/samba/private/secrets.tdb", "not a database\n", 0600);
  }
};

TEST_F(StaleHostState, NeitherAStaleServerAffinityNorOldSecretsReachTheAppliance) {
  // (The appliance's daemons, started by now, made databases of their own.)
  Result before = Exec({"/usr/bin/net", "cache", "get", "SAF/DOMAIN/" + Domain()});
  EXPECT_EQ(before.out.find("stale.invalid"), std::string::npos) << before.out;
  EXPECT_FALSE(sandbox::Exists("/var/cache/samba/gencache.tdb"));
  Result secrets = Exec({"/usr/bin/tdbdump", "/var/lib/samba/private/secrets.tdb"});
  EXPECT_EQ(secrets.status, 0) << secrets.out;
  JoinOrFail(Domain());
  Result r = Exec({"/usr/bin/net", "cache", "get", "SAF/DOMAIN/" + Domain()});
  EXPECT_EQ(r.out.find("stale.invalid"), std::string::npos) << r.out;
  WaitForWinbind();
  Result ping = Exec({"/usr/local/bin/wbinfo", "--ping-dc"});
  EXPECT_EQ(ping.status, 0) << ping.out;
}

// Other cases' ports come and go on the DC's bridge all the time. A bridge
// without an address of its own takes the lowest of its ports' and moves
// when that port goes; whoever had the DC's address by the old one reached
// nothing until its neighbour entry went stale, 40 s and more later.
using DcNetwork = Appliance;

// The token after `key` in text, up to the next space.
std::string WordAfter(const std::string &text, const std::string &key) {
  size_t at = text.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return text.substr(at, text.find_first_of(" \n", at) - at);
}

TEST_F(DcNetwork, APortThatComesAndGoesOnTheBridgeLeavesTheDcWhereItWas) {
  const std::string in_dc = "--net=/proc/" + Dc("VELKDC_PID") + "/ns/net";
  const std::string bridge = Dc("VELKDC_BRIDGE");
  auto dc_ip = [&](Lines args) {
    args.insert(args.begin(), {"/usr/bin/nsenter", in_dc, "/usr/sbin/ip"});
    return Exec(args);
  };
  auto bridge_mac = [&] { return WordAfter(dc_ip({"-o", "link", "show", bridge}).out, "link/ether "); };
  // A connection the DC's kernel answers at once, however busy samba is.
  auto reaches_dc = [&] {
    return Exec({"/usr/bin/timeout", "10", "/bin/bash", "-c",
                 "exec 3<>/dev/tcp/" + DcIp() + "/389"}).status == 0;
  };
  const std::string before = bridge_mac();
  ASSERT_FALSE(before.empty());

  // A port with the lowest address there is joins the bridge; this
  // appliance learns the DC's address while it is there; the port goes.
  const std::string port = "lo" + std::to_string(getpid());
  ASSERT_EQ(dc_ip({"link", "add", port, "address", "00:00:00:00:00:01", "type", "veth", "peer",
                   "name", port + "p"}).status, 0);
  ASSERT_EQ(dc_ip({"link", "set", port, "master", bridge, "up"}).status, 0);
  Exec({"/usr/sbin/ip", "neigh", "flush", "dev", "eth0"});
  EXPECT_TRUE(reaches_dc());
  const std::string learned =
      WordAfter(Exec({"/usr/sbin/ip", "neigh", "show", DcIp()}).out, "lladdr ");
  EXPECT_EQ(dc_ip({"link", "del", port}).status, 0);

  EXPECT_EQ(learned, before);
  EXPECT_EQ(bridge_mac(), before);
  EXPECT_TRUE(reaches_dc()) << "the DC went silent when the port went";
}

using JoinFailure = Appliance;

TEST_F(JoinFailure, AWrongPasswordIsReportedAndLeavesSmbConfAndTheDcAlone) {
  const std::string before = sandbox::ReadFile("/etc/samba/smb.conf");
  EXPECT_EQ(Join(Realm(), "", "not-the-Password-1"), -1);
  EXPECT_EQ(JoinState(),
            "KinitWithKrb5lib: Client not found in Kerberos database while getting initial "
            "credentials");
  EXPECT_EQ(sandbox::ReadFile("/etc/samba/smb.conf"), before);
  EXPECT_TRUE(ComputerAccount().dn.empty()) << "the DC has an account " << NetbiosName();
  EXPECT_NE(sandbox::ReadFile("/etc/velkinfo.conf").find("domainjoined=\"no\""),
            std::string::npos);
}

TEST_F(JoinFailure, TheDcsSmbPortClosedIsReportedAndSmbConfRestored) {
  const std::string before = sandbox::ReadFile("/etc/samba/smb.conf");
  // Blocked before the join starts, and only 445: the other ports stay reachable, so the failure
  // reported is the one about this port.
  BlockDcPort(445);
  EXPECT_EQ(Join(Realm()), -1);
  EXPECT_EQ(JoinState(),
            "VELKWinsJoinDomain: 445/tcp is unreachable for DC. Please check the network and "
            "firewall settings.")
      << LibraryLog();
  // Compares the complete text, so a leftover setting from the abandoned join shows up.
  EXPECT_EQ(sandbox::ReadFile("/etc/samba/smb.conf"), before);
  EXPECT_NE(sandbox::ReadFile("/etc/velkinfo.conf").find("domainjoined=\"no\""),
            std::string::npos);
}

using DomainLeave = Appliance;

// The records of secrets.tdb, as tdbdump prints them.
std::string Secrets() {
  // Output and error text arrive together, so a failed dump also returns text without the searched
  // keys; the status check keeps that from passing as a clean result.
  Result r = Exec({"/usr/bin/tdbdump", "/var/lib/samba/private/secrets.tdb"});
  EXPECT_EQ(r.status, 0) << r.out;
  return r.out;
}

TEST_F(DomainLeave, ReturnsToTheWorkgroupAndTheMachineAccountNoLongerWorks) {
  JoinOrFail();
  ASSERT_EQ(VELKWinsTestJoin(1), 0);
  ASSERT_NE(Secrets().find("SECRETS/AUTH_PASSWORD"), std::string::npos)
      << "the join stores its account for winbind";
  // The domain's directory as the fetch keeps it, beside another domain's
  // list and a person's copy.
  ASSERT_EQ(VELKWinsGetDomainUG(0, nullptr), 0) << LibraryLog();
  const std::string priv = "/usr/velk/etc/private/";
  const std::vector<std::string> fetched = {
      "domain_user." + Domain(), "domain_group." + Domain(), ".db.domain_user_full." + Domain(),
      ".db.domain_group_full." + Domain(), ".dirsync." + Domain()};
  for (const std::string &name : fetched) ASSERT_TRUE(sandbox::Exists(priv + name)) << name;
  const std::vector<std::string> others = {"domain_user.OTHER", "domain_user." + Domain() + ".bak"};
  for (const std::string &name : others) sandbox::WriteFile(priv + name, "keep\n");
  ASSERT_EQ(Leave("WORKGROUP"), 0) << JoinState();
  // The old domain's names and DNs are gone with the membership.
  for (const std::string &name : fetched) EXPECT_FALSE(sandbox::Exists(priv + name)) << name;
  for (const std::string &name : others) EXPECT_EQ(sandbox::ReadFile(priv + name), "keep\n");
  // The administrator's password does not outlive the membership.
  const std::string secrets = Secrets();
  EXPECT_EQ(secrets.find("SECRETS/AUTH_PASSWORD"), std::string::npos);
  EXPECT_EQ(secrets.find(AdminPass()), std::string::npos) << "the password is in secrets.tdb";
  Result stored = Exec({"/usr/local/bin/net", "getauthuser"});
  EXPECT_EQ(stored.out.find(AdminPass()), std::string::npos) << stored.out;
  EXPECT_EQ(JoinState(), "VELKWinsJoinDomain: success");
  auto g = Global();
  EXPECT_EQ(g["security"], "user");
  EXPECT_EQ(g["workgroup"], "WORKGROUP");
  EXPECT_EQ(g.count("password server"), 0u);
  EXPECT_NE(sandbox::ReadFile("/etc/velkinfo.conf").find("domainjoined=\"no\""),
            std::string::npos);
  EXPECT_FALSE(sandbox::Exists("/usr/velk/etc/private/domain_info"));
  EXPECT_EQ(VELKWinsTestJoin(1), -1);
  // Only the appliance forgets the domain: its account stays at the DC.
  EXPECT_FALSE(ComputerAccount().dn.empty());
  char sid[256] = "";
  EXPECT_EQ(VELKWinsGetDomainSID(sid, sizeof sid), 0);
  // The file server stays; winbind has no domain to serve.
  EXPECT_TRUE(UnitActive("pkg-velksamba-smbd"));
}

}  // namespace
}  // namespace e2e
