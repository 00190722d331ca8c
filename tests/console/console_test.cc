// The web console against the throw-away domain: Cockpit's own web server
// and bridge serve our page (and, for the Overview's dialog, the D-Bus
// service), and a real headless Chromium drives it through Selenium.
//
// Each case is the end-to-end fixture's appliance (its own file-system
// view, its own network on the DC's bridge) plus, in that view: a system
// bus of its own, the page installed where Cockpit looks for it, one
// cockpit-ws on loopback with a local session (no login), and the browser
// script tests/console/browser.py for the case. Everything started here is
// ended here; what a bridge leaves behind (its session bus, its ssh-agent)
// runs in the case's network and is ended by the fixture's sweep of it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "sandbox/sandbox.h"
#include "velkwin/run.h"

namespace e2e {
namespace {

constexpr int kPort = 9090;  // the case's own loopback: no other case sees it
constexpr char kPageDir[] = "/usr/share/cockpit/velkwin";
constexpr char kShotsInView[] = "/tmp/velk-shots";

// Starts argv in a process group of its own, output to log; -1 on failure.
pid_t Spawn(const Lines &argv, const std::string &log,
            const std::map<std::string, std::string> &env = {}) {
  std::vector<std::string> envs;
  for (char **e = environ; *e; e++) {
    std::string kv = *e;
    if (env.count(kv.substr(0, kv.find('='))) == 0) envs.push_back(kv);
  }
  for (const auto &[k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char *> args, envp;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  for (auto &e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    // A case killed half-way (a time-out) takes cockpit-ws and the realm
    // service with it (the bus, which changes its user, stays).
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0 || null < 0) _exit(126);
    dup2(null, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  if (pid > 0) setpgid(pid, pid);
  return pid;
}

// Ends a group started by Spawn: TERM, then KILL if it does not go.
void EndGroup(pid_t pid) {
  if (pid <= 1) return;
  kill(-pid, SIGTERM);
  for (int i = 0; i < 100; i++) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      kill(-pid, SIGKILL);  // whatever else of the group stayed
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

bool Connects(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Polls until cond holds or the limit passes (generous: a loaded machine).
template <class F>
bool WaitFor(F cond, int seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return cond();
}

class Console : public Appliance {
 protected:
  void SetUp() override {
    Appliance::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Installed by scripts/install-deps: missing, the case fails, saying so.
    for (const char *tool : {"/usr/lib/cockpit/cockpit-ws", "/usr/bin/cockpit-bridge",
                             "/usr/bin/chromium", "/usr/bin/chromedriver",
                             "/usr/share/cockpit/systemd/logs.css.gz"})
      ASSERT_TRUE(sandbox::Exists(tool)) << tool << " is missing: run scripts/install-deps";
    ASSERT_EQ(Exec({"/usr/bin/python3", "-c", "import selenium"}).status, 0)
        << "python3-selenium is missing: run scripts/install-deps";
    InstallPage();
    // The realm service's bus policy, read when the bus starts.
    sandbox::WriteFile("/usr/share/dbus-1/system.d/org.freedesktop.realmd.conf",
                       sandbox::ReadFile(std::string(VELK_REALMD_SOURCE) +
                                         "/org.freedesktop.realmd.conf"));
    ASSERT_NO_FATAL_FAILURE(StartSystemBus());
  }

  void TearDown() override {
    EndGroup(ws_);
    EndGroup(realmd_);
    // A sanitized build's service reports what it found as it ends.
    if (realmd_ > 0) {
      std::string log = sandbox::ReadFile("/var/log/velkrealmd.log");
      EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
      EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
    }
    EndGroup(bus_);
    Appliance::TearDown();
  }

  // The page as `cmake --install` lays it out, velkwin at the build's path.
  void InstallPage(const std::string &velkwin = VELKWIN_PATH) {
    for (const char *f : {"manifest.json", "index.html", "velkwin.js", "velkwin.css"})
      sandbox::WriteFile(std::string(kPageDir) + "/" + f,
                         sandbox::ReadFile(std::string(VELK_COCKPIT_SOURCE) + "/" + f));
    sandbox::WriteFile(std::string(kPageDir) + "/paths.js",
                       "window.VELKWIN_PROGRAM = \"" + velkwin + "\";\n");
  }

  // The view's own system bus (a fresh /run): the bridge and the realm
  // service use it, the host's never.
  void StartSystemBus() {
    sandbox::MakeDirs("/run/dbus");
    bus_ = Spawn({"/usr/bin/dbus-daemon", "--system", "--nofork", "--nopidfile"},
                 "/var/log/console-dbus.log");
    ASSERT_GT(bus_, 0);
    ASSERT_TRUE(WaitFor([] { return sandbox::Exists("/run/dbus/system_bus_socket"); }, 60))
        << sandbox::ReadFile("/var/log/console-dbus.log");
  }

  // One cockpit-ws per case: a no-login session lives on for 15 s after its
  // last WebSocket closes, which the next case must not meet.
  void StartCockpit(const Lines &as_user = {}) {
    Lines argv = as_user;
    argv.insert(argv.end(), {"/usr/lib/cockpit/cockpit-ws", "--no-tls", "--address",
                             "127.0.0.1", "--port", std::to_string(kPort),
                             "--local-session=/usr/bin/cockpit-bridge"});
    ws_ = Spawn(argv, "/var/log/cockpit-ws.log");
    ASSERT_GT(ws_, 0);
    ASSERT_TRUE(WaitFor([] { return Connects(kPort); }, 60))
        << sandbox::ReadFile("/var/log/cockpit-ws.log");
  }

  // Runs the browser script's case; its output is the trail of a failure.
  void Browse(const std::string &name, const std::map<std::string, std::string> &more = {}) {
    Command cmd;
    cmd.argv = {"/usr/bin/python3", std::string(VELK_CONSOLE_SOURCE) + "/browser.py", name};
    cmd.env = {{"VELK_URL", "http://127.0.0.1:" + std::to_string(kPort)},
               {"VELK_SHOTS", kShotsInView},
               {"VELKWIN", VELKWIN_PATH},
               {"VELK_REALM", Realm()},
               {"VELK_DOMAIN", Domain()},
               {"VELK_ADMINPASS", AdminPass()},
               {"VELK_DC_IP", DcIp()},
               {"HOME", "/tmp"}};
    cmd.env.insert(more.begin(), more.end());
    Result r = Exec(cmd);
    EXPECT_EQ(r.status, 0) << r.out << "\n--- cockpit-ws:\n"
                           << sandbox::ReadFile("/var/log/cockpit-ws.log");
    std::printf("%s", r.out.c_str());
    KeepShots();
  }

  // The screenshots out of the view into the build directory.
  static void KeepShots() {
    std::string dir = std::string(VELK_SHOTS_DIR).substr(1);
    mkdirat(sandbox::HostRootFd(), dir.c_str(), 0755);
    DIR *d = opendir(kShotsInView);
    if (!d) return;
    while (dirent *e = readdir(d)) {
      std::string name = e->d_name;
      if (name.size() < 5 || name.substr(name.size() - 4) != ".png") continue;
      std::string data = sandbox::ReadFile(std::string(kShotsInView) + "/" + name);
      int fd = openat(sandbox::HostRootFd(), (dir + "/" + name).c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd < 0) continue;
      if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
        ADD_FAILURE() << "could not keep " << name;
      close(fd);
    }
    closedir(d);
  }

  // The realm service, as its bus activation would start it.
  void StartRealmd(const std::string &velkwin = VELKWIN_PATH) {
    realmd_ = Spawn({VELKREALMD_PATH, "--velkwin", velkwin}, "/var/log/velkrealmd.log");
    ASSERT_GT(realmd_, 0);
    ASSERT_TRUE(WaitFor([] { return Owned("org.freedesktop.realmd"); }, 60))
        << sandbox::ReadFile("/var/log/velkrealmd.log");
  }

  static bool Owned(const std::string &name) {
    return Exec({"/usr/bin/busctl", "--system", "status", name}).status == 0;
  }

  pid_t ws_ = -1, bus_ = -1, realmd_ = -1;
};

// Discover, a join with a wrong password (the cause shown), the join with
// its progress seen while it runs, the status, and the leave after its
// confirmation; the password never reaches a command line.
TEST_F(Console, DiscoversJoinsAndLeavesThroughThePage) {
  ASSERT_NO_FATAL_FAILURE(StartCockpit());
  Browse("join");
  EXPECT_NE(VELKWinsADSJoined(), 1) << "the page's leave did not leave";
}

// The join's lines on the page while it runs, held by a velkwin whose join
// waits for the test's word.
TEST_F(Console, ShowsTheJoinsLinesWhileItRuns) {
  InstallPage(std::string(VELK_CONSOLE_SOURCE) + "/held-velkwin");
  ASSERT_NO_FATAL_FAILURE(StartCockpit());
  Browse("join-held");
}

// Joined: Refresh now, a search and the second page of users against
// velkwin's own JSON, and a WINS server and a [global] key set through the
// page and found in smb.conf.
TEST_F(Console, RefreshesListsAndSetsThroughThePage) {
  ASSERT_NO_FATAL_FAILURE(JoinOrFail());
  ASSERT_NO_FATAL_FAILURE(WaitForWinbind());
  // The appliance's record of where its WINS server came from, which the
  // library's setter needs.
  sandbox::WriteFile("/etc/velkinfo.conf",
                     sandbox::ReadFile("/etc/velkinfo.conf") + "wins=\"none\"\n");
  // The page changes this user's password (a user no other case logs in
  // with); once per domain: a second run of this case against the same DC
  // (a rerun) finds it changed and leaves the change out, saying so.
  std::string fresh = "Fresh-Pw-88-" + std::to_string(getpid());
  if (Result k = Kinit("pwchange2@" + Realm(), UserPass()); k.status != 0) {
    std::printf("pwchange2's password was changed by an earlier run against this DC (%s): "
                "the page's password change is not tried\n", k.out.c_str());
    fresh.clear();
  }
  ASSERT_NO_FATAL_FAILURE(StartCockpit());
  Browse("joined", {{"VELK_USERPASS", UserPass()}, {"VELK_FRESHPASS", fresh}});
  if (!fresh.empty()) {
    Result k = Kinit("pwchange2@" + Realm(), fresh);
    EXPECT_EQ(k.status, 0) << "the page's password change: " << k.out;
  }
  std::map<std::string, std::string> g = Global();
  EXPECT_EQ(g["wins server"], "192.0.2.53");
  EXPECT_EQ(g["server string"], "velk console test");
  EXPECT_EQ(g["admin users"], "@" + Domain() + "\\Engineers," + Domain() + "\\kate.king");
}

// Without root the page says so and offers no change; what velkwin can't
// read shows as velkwin's message, never as a blank page.
TEST_F(Console, ShowsANoticeAndOffersNoChangeWithoutRoot) {
  ASSERT_NO_FATAL_FAILURE(
      StartCockpit({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"}));
  Browse("readonly");
}

// A member of the first forest of a trusting pair.
class ConsoleTrust : public Console {
 public:
  ConsoleTrust() { trusts_ = true; }
};

// The trusted domain on the page: the trusted-domain lists updated, its DNS
// name and SID, and its users after Refresh now, as velkwin lists them.
TEST_F(ConsoleTrust, ShowsTheTrustedDomainAndItsUsers) {
  ASSERT_NO_FATAL_FAILURE(JoinOrFail());
  // winbind scans the trusts a little after its start (long on a busy
  // machine): the SMB service's domain list then names both.
  const std::string want = Domain() + "\n" + PeerDomain() + "\n";
  ASSERT_TRUE(WaitFor([&] { return sandbox::ReadFile("/run/samba/winbind_domain_list") == want; },
                      150))
      << sandbox::ReadFile("/run/samba/winbind_domain_list");
  ASSERT_NO_FATAL_FAILURE(StartCockpit());
  Browse("trust", {{"VELK_PEER_DOMAIN", PeerDomain()}, {"VELK_PEER_REALM", PeerRealm()},
                   {"VELK_PEER_SID", PeerSid()}});
}

// What Cockpit's bridge hands its programs: a join under it names the
// credential cache, not the password.
TEST_F(Console, JoinWithAnUnwritableCredentialCacheNamesTheCache) {
  Command cmd;
  cmd.argv = {VELKWIN_PATH, "join", Realm(), "Administrator", "--password-stdin"};
  cmd.env = {{"KRB5CCNAME", "FILE:/dev/null"}};
  cmd.stdin_data = AdminPass() + "\n";
  Result r = Exec(cmd);
  EXPECT_EQ(r.status, 1) << r.out;
  std::printf("%s", r.out.c_str());
  EXPECT_NE(r.out.find("credential cache FILE:/dev/null"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("password of"), std::string::npos) << r.out;
}

#ifdef VELKREALMD_PATH
// Cockpit's own Overview: "Join domain" through the realm service (a
// wrong password first: its Diagnostics show under Details), then the
// domain's name on the button, and the leave through the same dialog.
TEST_F(Console, JoinsAndLeavesThroughCockpitsOwnDialog) {
  ASSERT_NO_FATAL_FAILURE(StartRealmd());
  ASSERT_NO_FATAL_FAILURE(StartCockpit());
  Browse("overview");
  EXPECT_NE(VELKWinsADSJoined(), 1) << "the dialog's leave did not leave";
}

// While a join runs (held by a velkwin that waits for the page's word): the
// bus answers, a second join is refused, and the join's lines come as
// Diagnostics before its end.
TEST_F(Console, RealmServiceAnswersAndRefusesASecondJoinWhileOneRuns) {
  ASSERT_NO_FATAL_FAILURE(StartRealmd(std::string(VELK_CONSOLE_SOURCE) + "/held-velkwin"));
  ASSERT_NO_FATAL_FAILURE(StartCockpit());
  Browse("service-held");
}

// The realm service with the real velkwin: only root may join (a caller of
// another user is refused before anything runs); root joins through it,
// the realm says so, and leaves again.
TEST_F(Console, RealmServiceLetsOnlyRootJoinAndLeave) {
  ASSERT_NO_FATAL_FAILURE(StartRealmd());
  ASSERT_NO_FATAL_FAILURE(StartCockpit());
  Result discover = Exec({"/usr/bin/busctl", "--system", "call", "org.freedesktop.realmd",
                          "/org/freedesktop/realmd", "org.freedesktop.realmd.Provider",
                          "Discover", "sa{sv}", Realm(), "0"});
  ASSERT_EQ(discover.status, 0) << discover.out;
  ASSERT_NE(discover.out.find("/org/freedesktop/realmd/Velkwin/"), std::string::npos)
      << discover.out;
  std::string path = discover.out.substr(discover.out.find("/org/freedesktop/realmd/Velkwin/"));
  path = path.substr(0, path.find('"'));
  Result nobody = Exec({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                        "--clear-groups", "/usr/bin/busctl", "--system", "call",
                        "org.freedesktop.realmd", path, "org.freedesktop.realmd.KerberosMembership",
                        "Join", "(ssv)a{sv}", "password", "administrator", "(ss)",
                        "Administrator", "not-the-password", "0"});
  EXPECT_NE(nobody.status, 0) << nobody.out;
  EXPECT_NE(nobody.out.find("only root"), std::string::npos) << nobody.out;
  EXPECT_NE(VELKWinsADSJoined(), 1);
  Browse("service");
}
#endif

}  // namespace
}  // namespace e2e
