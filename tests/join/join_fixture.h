// An appliance for whole joins and leaves: its SMB units under the platform's
// unit runner (fake daemons that note each start and stop in a journal), the
// files a join reads and rewrites, Samba's tools and the appliance's programs
// as fakes, a real KDC where a ticket matters, and a listener on the SMB port
// of the domain controller. Every case runs in a network of its own (nothing
// but lo, names from /etc/hosts), so no step reaches a real domain.
#ifndef VELK_TESTS_JOIN_JOIN_FIXTURE_H
#define VELK_TESTS_JOIN_JOIN_FIXTURE_H

#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kerberos/test_kdc.h"
#include "platform/test_netns.h"
#include "sandbox/sandbox.h"
#include "velksvc.h"
#include "velkwins.h"
#include "vlibc.h"

namespace joinfix {

using Lines = std::vector<std::string>;

inline constexpr char kSmbConf[] = "/etc/samba/smb.conf";
inline constexpr char kSmbConfBak[] = "/etc/samba/smb.conf.bak";
inline constexpr char kVelkInfo[] = "/etc/velkinfo.conf";
inline constexpr char kNsswitch[] = "/etc/nsswitch.conf";
inline constexpr char kState[] = "/var/log/winlock.state";
inline constexpr char kNet[] = "/usr/local/bin/net";
inline constexpr char kNmb[] = "/usr/local/bin/nmblookup";
inline constexpr char kWbinfo[] = "/usr/local/bin/wbinfo";
inline constexpr char kClock[] = "/usr/velk/sbin/velksyncdctime";
inline constexpr char kDcTest[] = "/usr/velk/sbin/velkdctest";
inline constexpr char kJournal[] = "/tmp/units.journal";
inline constexpr char kPluginLog[] = "/tmp/dirsvs.log";
inline constexpr char kWinbindMarker[] = "/usr/velk/etc/units/enabled/pkg-velksamba-winbindd";
inline constexpr char kCacheLink[] = "/var/lib/samba/winbindd_cache.tdb";
inline constexpr char kCacheTarget[] = "/var/lib/samba/cache/winbindd_cache.tdb";
inline constexpr char kRealm[] = "TEST.EXAMPLE";
inline constexpr char kPassword[] = "alice-Secret-1";
inline constexpr char kOldSid[] = "S-1-5-21-1111111111-2222222222-333333333";
inline constexpr char kNewSid[] = "S-1-5-21-7777777777-8888888888-999999999";
inline const char *const kUnits[] = {"pkg-velksamba-nmbd", "pkg-velksamba-smbd",
                                     "pkg-velksamba-winbindd"};

inline std::string P(const std::string &name) { return "/usr/velk/etc/private/" + name; }

// The appliance as a workgroup member, before its first join.
inline const std::string kWorkgroupConf =
    "# the appliance's SMB settings\n"
    "[global]\n"
    "\tnetbios name = VELKNAS\n"
    "\tworkgroup = WORKGROUP\n"
    "\tsecurity = user\n"
    "\tclient NTLMv2 auth = yes\n"
    "\tclient ldap sasl wrapping = plain\n"
    "\n"
    "[share]\n"
    "\tpath = /volume1/share\n";

// The appliance as a member of TEST.EXAMPLE.
inline const std::string kMemberConf =
    "# the appliance's SMB settings\n"
    "[global]\n"
    "\tnetbios name = VELKNAS\n"
    "\tworkgroup = TEST\n"
    "\trealm = TEST.EXAMPLE\n"
    "\tsecurity = ads\n"
    "\tpassword server = dc1.test.example\n"
    "\tldap timeout = 60\n"
    "\tclient ldap sasl wrapping = sign\n"
    "\tallow trusted domains = yes\n"
    "\n"
    "[share]\n"
    "\tpath = /volume1/share\n";

inline const std::string kShareSection = "[share]\n\tpath = /volume1/share\n";

// A unit's daemon notes its start; a marker /tmp/<unit>.broken makes it
// exit at once (a failed start).
inline const char kDaemon[] =
    "#!/bin/sh\n"
    "if [ -e \"/tmp/$1.broken\" ]; then echo \"start-failed $1\" >> /tmp/units.journal; "
    "exit 1; fi\n"
    "echo \"start $1\" >> /tmp/units.journal\n"
    "exec /bin/sleep 1000\n";
// Its stop notes the stop; /tmp/<unit>.stuck makes it refuse, and
// /tmp/<unit>.breaks breaks every later start.
inline const char kStopper[] =
    "#!/bin/sh\n"
    "if [ -e \"/tmp/$1.stuck\" ]; then echo \"refuse $1\" >> /tmp/units.journal; exit 1; fi\n"
    "if [ -e \"/tmp/$1.breaks\" ]; then : > \"/tmp/$1.broken\"; fi\n"
    "echo \"stop $1\" >> /tmp/units.journal\n";

// A directory-service plug-in that notes "<action>|arg..." per run.
inline const char kRecorder[] =
    "#!/bin/sh\n"
    "line=$(basename \"$(dirname \"$0\")\")\n"
    "for a in \"$@\"; do line=\"$line|$a\"; done\n"
    "printf '%s\\n' \"$line\" >> /tmp/dirsvs.log\n";

inline std::string JoinPlugin(const std::string &domain) {
  return "dirsvs_join|PHASE=5|TYPE=domain|DOMAIN=" + domain + "|RESULT=0";
}
inline std::string LeavePlugin(const std::string &domain) {
  return "dirsvs_leave|PHASE=5|TYPE=domain|DOMAIN=" + domain + "|RESULT=0";
}

inline Lines FileLines(const std::string &path) {
  Lines out;
  std::string all = sandbox::ReadFile(path), cur;
  for (char c : all) {
    if (c != '\n') {
      cur.push_back(c);
      continue;
    }
    out.push_back(cur);
    cur.clear();
  }
  return out;
}

inline Lines Journal() { return FileLines(kJournal); }
inline Lines PluginRuns() { return FileLines(kPluginLog); }

// "stop" or "start" of the three units, in their order.
inline Lines AllUnits(const std::string &event) {
  Lines out;
  for (const char *u : kUnits) out.push_back(event + " " + u);
  return out;
}
inline Lines operator+(Lines a, const Lines &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}


// The keys of smb.conf's [global] with their values.
inline std::map<std::string, std::string> Global() { return sandbox::IniSection(kSmbConf, "global"); }

inline std::string JoinState() {
  char func[256] = "", text[1024] = "";
  if (VELKWinsJoinStateGet(func, sizeof func, text, sizeof text) != 0) return "";
  return std::string(func) + ": " + text;
}

// A TCP listener on 127.0.0.1:port, closed with the object.
class Listener {
 public:
  explicit Listener(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
          listen(fd_, 8) == 0;
  }
  ~Listener() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// A caller's record with the strings it points to.
struct Request {
  std::string domain, user = "alice", password = kPassword;
  VELKWinsJoinParam p{};
  Request(unsigned join_type, std::string name, bool keep_services) : domain(std::move(name)) {
    p.joinType = join_type;
    p.keepServices = keep_services ? 1 : 0;
  }
  VELKWinsJoinParam *get() {
    p.szDomain = domain.c_str();
    p.szUser = user.c_str();
    p.szPassword = password.c_str();
    return &p;
  }
};

class Appliance : public ::testing::Test {
 public:
  void SetUp() override {
    std::string why;
    if (!testnet::EnterOwnNetwork(&why)) GTEST_SKIP() << why;
    sandbox::WriteFile("/etc/hosts", "127.0.0.1 localhost dc1.test.example\n");
    setenv("KRB5CCNAME", "FILE:/tmp/join-cc", 1);
    sandbox::WriteFile("/usr/velk/sbin/fake-daemon", kDaemon, 0755);
    sandbox::WriteFile("/usr/velk/sbin/fake-stop", kStopper, 0755);
    for (const char *unit : kUnits)
      sandbox::WriteFile(std::string("/usr/velk/etc/units/") + unit + ".unit",
                         std::string("ExecStart=/usr/velk/sbin/fake-daemon ") + unit +
                             "\nExecStop=/usr/velk/sbin/fake-stop " + unit + "\n");
    for (const char *action : {"dirsvs_join", "dirsvs_leave"})
      sandbox::WriteFile(std::string("/usr/velk/etc/plugins/dirsvs/") + action + "/10-record",
                         kRecorder, 0755);
  }

  // No PID namespace here: whatever the unit runner started ends with the
  // case, and so does a diagnosis still asleep.
  void TearDown() override {
    const std::string dir = "/run/velk/units/";
    if (DIR *d = opendir(dir.c_str())) {
      while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() < 5 || name.substr(name.size() - 4) != ".pid") continue;
        pid_t pid = std::atoi(sandbox::ReadFile(dir + name).c_str());
        if (pid > 1) kill(-pid, SIGKILL);
      }
      closedir(d);
    }
    for (const auto &run : dctest_.Runs())
      if (run.pid > 1) kill(run.pid, SIGKILL);
    kdc_.reset();
    unsetenv("KRB5CCNAME");
  }

  // The units running (by default all three, as the appliance has them),
  // and an empty journal.
  void BootUnits(const std::vector<const char *> &which = {kUnits[0], kUnits[1], kUnits[2]}) {
    VLIBCSzList *units = VLIBCSzListAlloc(3);
    for (const char *unit : which) VLIBCSzListPush(&units, unit);
    ASSERT_NE(VELKCSystemdServiceStartGroupByReason("boot", units, nullptr), 0);
    VLIBCSzListFree(units);
    sandbox::Remove(kJournal);
  }

  bool AllActive() const {
    for (const char *unit : kUnits)
      if (VELKCSystemdActiveStatusGet(unit) != 1) return false;
    return true;
  }

  // The KDC of TEST.EXAMPLE with alice; skips where the machine has none.
  void StartKdc() {
    std::string why;
    if (!testkdc::TestKdc::Available(&why)) GTEST_SKIP() << why;
    kdc_ = std::make_unique<testkdc::TestKdc>(kRealm,
                                              testkdc::TestKdc::Principals{{"alice", kPassword}});
    ASSERT_TRUE(kdc_->Start(&why)) << why;
  }

  // The files of an appliance in a workgroup (member false) or in
  // TEST.EXAMPLE, with old caches that a join or leave drops.
  void Lay(bool member) {
    sandbox::WriteFile(kSmbConf, member ? kMemberConf : kWorkgroupConf);
    sandbox::WriteFile(kVelkInfo, std::string("domainjoined=\"") + (member ? "yes" : "no") +
                                      "\"\n");
    const char *module = member ? "winbind" : "sss";
    std::string nss;
    for (const char *db : {"passwd", "group", "shadow"})
      nss += std::string(db) + ":         files " + module + "\n";
    sandbox::WriteFile(kNsswitch, nss + "hosts:          files\n");
    if (member) {
      sandbox::WriteFile(kWinbindMarker, "");
      sandbox::WriteFile(P("domain_info"), std::string("ads:dc_name=dc1.test.example\n"
                                                       "ads:domain_sid=") +
                                               kOldSid + "\n");
    } else {
      sandbox::Remove(kWinbindMarker);
      sandbox::Remove(P("domain_info"));
    }
    sandbox::WriteFile("/etc/samba/smbinfo.conf",
                       "[global]\n    ldap ssl=start tls\n    client ldap sasl wrapping=sign\n");
    sandbox::WriteFile(P("workgroup"), member ? "Workgroup=TEST\n" : "Workgroup=OLD\n");
    sandbox::WriteFile(P("domain_group_member"), "members\n");
    sandbox::WriteFile(P("domain_user"), "old users\n");
    sandbox::WriteFile(P("domain_group"), "old groups\n");
    for (const char *cache : {"domain_list", "trust_domain_info", "domain_ou"})
      sandbox::WriteFile(P(cache), "old\n");
    sandbox::WriteFile(kCacheTarget, "cache\n");
    sandbox::Remove(kCacheLink);
    EXPECT_EQ(symlink(kCacheTarget, kCacheLink), 0);
    for (const char *old : {kSmbConfBak, kState, kPluginLog, "/tmp/join-cc"})
      sandbox::Remove(old);
    for (const char *bak : {"workgroup.bak", "domain_group_member.bak", "last_join_info"})
      sandbox::Remove(P(bak));
  }

  // The tools: rules a case added come first; then the domain as it
  // answers when all is well. The join command leaves what winbind would
  // write after a join: the controller it used, now, and the domain's SID.
  void InstallTools() {
    net_.On({"ads", "join"})
        .Prints("Joined 'VELKNAS' to dns domain 'test.example'\n")
        .Runs(std::string("printf 'ads:dc_name=dc1.test.example\\nads:mtime=%s\\n"
                          "ads:domain_sid=") +
              kNewSid + "\\n' \"$(/bin/date +%s)\" > /usr/velk/etc/private/domain_info");
    net_.OnExactly({"lookup", "ldap", "TEST.EXAMPLE"}).Prints("127.0.0.1:389\n");
    net_.OnExactly({"ads", "info", "*", "127.0.0.1"}).Prints("Realm=TEST.EXAMPLE\nworkgroup=TEST\n");
    net_.OnExactly({"ads", "info", "-w", "TEST"}).Prints("Realm=TEST.EXAMPLE\nworkgroup=TEST\n");
    net_.OnExactly({"setauthuser", "-U", "*"});
    net_.OnExactly({"setauthuser", "delete"});
    net_.Otherwise().Exits(1);
    net_.Install();
    nmb_.Otherwise().Prints("No reply\n").Exits(1);
    nmb_.Install();
    wbinfo_.Otherwise().Exits(1);
    wbinfo_.Install();
    clock_.Otherwise().Exits(0);
    clock_.Install();
    dctest_.Install();
  }

  void OpenSmbPort() {
    smb_port_ = std::make_unique<Listener>(445);
    ASSERT_TRUE(smb_port_->ok());
  }

  // Fresh rules for every tool; the runs so far no longer count.
  void ResetTools() {
    net_ = sandbox::FakeProgram(kNet);
    nmb_ = sandbox::FakeProgram(kNmb);
    wbinfo_ = sandbox::FakeProgram(kWbinfo);
    clock_ = sandbox::FakeProgram(kClock);
    net_base_ = net_.Runs().size();
  }

  // net runs of this case whose arguments begin with prefix.
  std::vector<sandbox::FakeProgram::Run> NetRuns(const Lines &prefix) const {
    std::vector<sandbox::FakeProgram::Run> out;
    std::vector<sandbox::FakeProgram::Run> runs = net_.Runs();
    for (size_t i = net_base_; i < runs.size(); i++) {
      const sandbox::FakeProgram::Run &run = runs[i];
      if (run.argv.size() < prefix.size() + 1) continue;
      if (std::equal(prefix.begin(), prefix.end(), run.argv.begin() + 1)) out.push_back(run);
    }
    return out;
  }

  sandbox::FakeProgram net_{kNet};
  sandbox::FakeProgram nmb_{kNmb};
  sandbox::FakeProgram wbinfo_{kWbinfo};
  sandbox::FakeProgram clock_{kClock};
  sandbox::FakeProgram dctest_{kDcTest};
  std::unique_ptr<testkdc::TestKdc> kdc_;
  std::unique_ptr<Listener> smb_port_;
  size_t net_base_ = 0;
};

}  // namespace joinfix

#endif  // VELK_TESTS_JOIN_JOIN_FIXTURE_H
