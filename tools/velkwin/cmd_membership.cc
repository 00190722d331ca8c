// Membership: join, leave, status, the machine-account test and the
// password change.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commands.h"
#include "dc_probe.h"
#include "join_steps.h"
#include "kerberos_cause.h"
#include "velksvc.h"
#include "velkwins.h"
#include "vlibc.h"

namespace velkwin {
namespace {

constexpr char kStateFile[] = "/var/log/winlock.state";
constexpr char kJoinStep[] = "VELKWinsJoinDomain";

// The join progress file as ordered (step, text) pairs, in the platform's
// key/value form: blanks around key and value ignored, quotes removed,
// sections and comments no keys.
using StatePairs = std::vector<std::pair<std::string, std::string>>;

std::string Trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

StatePairs ReadState() {
  StatePairs out;
  std::ifstream in(kStateFile);
  std::string line;
  while (std::getline(in, line)) {
    std::string t = Trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';' || t[0] == '[') continue;
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string key = Trim(t.substr(0, eq)), value = Trim(t.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    if (key.empty()) continue;
    bool seen = false;
    for (const auto &p : out) seen = seen || p.first == key;
    if (!seen) out.emplace_back(key, value);  // the first match wins
  }
  return out;
}

bool IsProgressWord(const std::string &s) { return s == "start" || s == "success"; }

// Follows the join's progress: prints each step whose text changed since the
// last look, and remembers the first failure seen.
class Progress {
 public:
  void Poll() {
    StatePairs now = ReadState();
    for (const auto &p : now) {
      if (p.first == "winstate_func" || p.first == "winstate_error") continue;
      const std::string *old = Find(last_, p.first);
      if (old && *old == p.second) continue;
      std::printf("  %s: %s\n", Printable(p.first).c_str(), Printable(p.second).c_str());
      std::fflush(stdout);
      if (first_failure_.first.empty() && !IsProgressWord(p.second) && !p.second.empty())
        first_failure_ = p;
    }
    last_ = std::move(now);
  }

  // The step and text that ended a failed join: what the file records as
  // the join's failure (the file was new for this join), else the first
  // failure a step reported while it ran.
  std::pair<std::string, std::string> Failure() const {
    const std::string *func = Find(last_, "winstate_func");
    const std::string *error = Find(last_, "winstate_error");
    if (func && error && !error->empty() && !IsProgressWord(*error)) return {*func, *error};
    return first_failure_;
  }

 private:
  static const std::string *Find(const StatePairs &pairs, const std::string &key) {
    for (const auto &p : pairs)
      if (p.first == key) return &p.second;
    return nullptr;
  }

  StatePairs last_;
  std::pair<std::string, std::string> first_failure_;
};

std::string RealmOrEmpty() {
  char buf[256] = "";
  return VELKWinsRealmGet(buf, sizeof buf) == 0 ? buf : "";
}

std::string WorkgroupOrEmpty() {
  char buf[128] = "";
  return VELKWorkgroupGet(buf, sizeof buf) == 0 ? buf : "";
}

volatile sig_atomic_t g_interrupted = 0;
void NoteInterrupt(int) { g_interrupted = 1; }

// A join stopped half-way would leave the SMB services stopped and the
// saved settings not put back: the join restores them itself when a step
// fails, so the signals that would end the tool only get noted until the
// join is over. Handlers, not SIG_IGN, so that no child inherits them.
class HoldSignals {
 public:
  HoldSignals() {
    struct sigaction sa{};
    sa.sa_handler = NoteInterrupt;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kSignals); i++) sigaction(kSignals[i], &sa, &old_[i]);
  }
  ~HoldSignals() {
    for (size_t i = 0; i < std::size(kSignals); i++) sigaction(kSignals[i], &old_[i], nullptr);
  }
  // In the worker: the signals go to the polling thread, so that none
  // interrupts a system call inside the library. (The platform gives every
  // child an empty signal mask.)
  static void BlockInThisThread() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kSignals) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  struct sigaction old_[std::size(kSignals)];
};

// What a failed step's recorded text does not say, found out afterwards;
// "" when there is nothing to add.
using Explain = std::function<std::string(const std::string &step, const std::string &text)>;

// Runs the join or leave in a worker thread and shows the progress file
// meanwhile. The error state is per thread, so the worker captures it.
int RunJoin(const Command &cmd, const VELKWinsJoinParam &param, const Explain &explain = {}) {
  // A failure text stays in the progress file until the file goes, and the
  // library never removes it: without this, every join after a failed one
  // would report that old failure.
  if (unlink(kStateFile) != 0 && errno != ENOENT)
    return Fail(cmd, "removing the old join progress", LibError{}, std::strerror(errno));
  Progress progress;
  std::atomic<bool> done{false};
  int rc = -1;
  LibError err;
  HoldSignals hold;
  std::thread worker([&] {
    HoldSignals::BlockInThisThread();
    ClearError();
    rc = VELKWinsJoinDomain(&param);
    err = CaptureError();
    done = true;
  });
  bool told = false;
  JoinSteps steps;
  while (!done) {
    if (g_interrupted && !told) {
      std::printf("  (interrupted: carrying on to the end; a failing step puts back what "
                  "was changed)\n");
      std::fflush(stdout);
      told = true;
    }
    // A step's end before the progress it led to.
    steps.Poll();
    progress.Poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  worker.join();
  steps.Finish();
  progress.Poll();
  if (rc == 0) {
    if (param.joinType == 0) {
      std::printf("left the domain: now in workgroup %s\n", WorkgroupOrEmpty().c_str());
    } else {
      std::printf("joined: realm %s, workgroup %s\n", RealmOrEmpty().c_str(),
                  WorkgroupOrEmpty().c_str());
    }
    return kOk;
  }
  auto [step, text] = progress.Failure();
  // The library records one text for many causes (every failed login is
  // "Client not found in Kerberos database"): beside the cause found it
  // would contradict it, so only -v shows it.
  std::string cause = explain ? explain(step, text) : "";
  if (!cause.empty())
    text = cause + (text.empty() || !Verbose() ? "" : " (the join recorded: " + text + ")");
  return Fail(cmd, step.empty() ? kJoinStep : step, err, text);
}

// The addresses of a --dc list: ":port" dropped, "*" items (DNS) left out.
std::vector<std::string> Addresses(const std::string &dc_list) {
  std::vector<std::string> out;
  for (std::string item : Split(dc_list, ',')) {
    item = Trim(item);
    if (item.empty() || item.find('*') != std::string::npos) continue;
    size_t colon = item.find(':');
    if (colon != std::string::npos && item.find(':', colon + 1) == std::string::npos)
      item.resize(colon);
    out.push_back(item);
  }
  return out;
}

// A DNS name is its own realm; a short name's is what the controller said.
std::string RealmGuess(const std::string &domain) {
  std::string realm = domain;
  if (domain.find('.') == std::string::npos) {
    char buf[256] = "";
    if (VLIBCFileGetKeyValue(kAdsInfo, "Realm", buf, sizeof buf, 0) > 0) realm = buf;
  }
  return AsciiUpper(realm);
}

// The controllers of a --dc list, each with its address, and DNS's where
// the list names none or holds "*" (*dns_why then says what DNS answered
// when it gave none).
std::vector<Controller> Controllers(const std::string &domain, const std::string &dc_list,
                                    std::string *dns_why) {
  std::vector<Controller> dcs;
  for (const std::string &a : Addresses(dc_list)) {
    Controller c;
    c.name = a;
    c.address = FirstIpv4(a);
    dcs.push_back(c);
  }
  if (dcs.empty() || dc_list.find('*') != std::string::npos) {
    std::vector<Controller> found;
    std::string srv, why;
    if (!FindControllers(domain, &found, &srv, &why))
      *dns_why = "DNS gives no domain controller of " + domain + " (" + srv + ": " + why +
                 "); check /etc/resolv.conf, or give --dc";
    for (Controller &c : found) {
      c.address = FirstIpv4(c.name);
      dcs.push_back(c);
    }
  }
  return dcs;
}

// "no domain controller answered on 389/445 at A, B": the controllers
// named, each address once.
std::string NoneAnswered(const std::vector<Controller> &dcs) {
  std::vector<std::string> named;
  for (const Controller &c : dcs) {
    std::string n = c.address.empty() ? c.name + " (no address)" : c.address;
    if (std::find(named.begin(), named.end(), n) == named.end()) named.push_back(n);
  }
  std::string text = "no domain controller answered on 389/445 at ";
  for (size_t i = 0; i < named.size(); i++) text += (i ? ", " : "") + named[i];
  return text;
}

// After a failed join: "no domain controller answered on 389/445 at ..."
// when none of the controllers given (or DNS's) answers on both; "" when
// one does.
std::string UnansweringControllers(const std::string &domain, const std::string &dc_list) {
  std::string dns_why;
  std::vector<Controller> dcs = Controllers(domain, dc_list, &dns_why);
  if (dcs.empty()) return dns_why;
  CheckPorts(&dcs, {389, 445});
  for (const Controller &c : dcs)
    if (c.Answers(389) && c.Answers(445)) return "";
  return NoneAnswered(dcs);
}

constexpr int kSilentSeconds = 4;

// Before the library's join (or the removal of the computer account): with
// no controller answering, its steps retry for half a minute (net ads info,
// nmblookup, ...) before they give up. The controllers are tried on 389 and
// 445 at once, as discover does: "no domain controller answered on 389/445
// at ..." when none answers on either; "" when one does or when there is
// nothing to try: a domain that DNS does not know, or a name without an
// address, is left to the library's own ways of finding a controller.
std::string SilentControllers(const std::string &domain, const std::string &dc_list) {
  std::string dns_why;
  std::vector<Controller> dcs = Controllers(domain, dc_list, &dns_why);
  if (dcs.empty()) return "";
  for (const Controller &c : dcs)
    if (c.address.empty()) return "";
  // Long enough for two of TCP's resent SYNs (after 1 and 3 s): a busy
  // controller that lost the first is not taken for a silent one.
  CheckPorts(&dcs, {389, 445}, kSilentSeconds);
  for (const Controller &c : dcs)
    if (c.Answers(389) || c.Answers(445)) return "";
  return NoneAnswered(dcs);
}

int Join(const Command &cmd, const Args &a) {
  const std::string domain = a.positional[0], user = a.positional[1];
  // Samba's tools take what follows a "%" of a user name for its password,
  // which would then stand on a command line every local user can read.
  if (user.find('%') != std::string::npos)
    return UsageFail(cmd, "the user name may not hold \"%\": Samba's tools would read what "
                          "follows it as the password");
  Secret password;
  std::string why;
  if (!ReadSecret("Password: ", a.Has("password-stdin"), &password, &why))
    return UsageFail(cmd, why);
  VELKWinsJoinParam p{};
  p.joinType = a.Has("no-store-account") ? 2 : 1;
  p.keepServices = a.Has("keep-services") ? 1 : 0;
  p.szDomain = domain.c_str();
  p.szUser = user.c_str();
  p.szPassword = password.c_str();
  struct {
    const char *option;
    char *dst;
    size_t size;
  } fields[] = {{"dc", p.szDCList, sizeof p.szDCList},
                {"realm", p.szRealm, sizeof p.szRealm},
                {"workgroup", p.szWorkgroup, sizeof p.szWorkgroup},
                {"server", p.szServer, sizeof p.szServer},
                {"ou", p.szOU, sizeof p.szOU}};
  for (const auto &f : fields)
    if (!CopyField(f.dst, f.size, a.Get(f.option)))
      return UsageFail(cmd, std::string("--") + f.option + " is longer than " +
                                std::to_string(f.size - 1) + " bytes");
  std::printf("joining %s as %s\n", domain.c_str(), user.c_str());
  std::fflush(stdout);
  const std::string dc_list = a.Get("dc");
  const std::string silent = SilentControllers(domain, dc_list);
  if (!silent.empty()) return Fail(cmd, "reaching a domain controller", LibError{}, silent);
  return RunJoin(cmd, p, [&](const std::string &step, const std::string &text) -> std::string {
    if (step == "KinitWithKrb5lib")
      return KerberosCause(p.szRealm[0] ? std::string(p.szRealm) : RealmGuess(domain),
                           Addresses(dc_list), user, password.c_str());
    if (text == "Can't get domain workgroup." || text.rfind("445/tcp is unreachable", 0) == 0)
      return UnansweringControllers(domain, dc_list);
    return "";
  });
}

constexpr char kNet[] = "/usr/local/bin/net";
constexpr char kSmbConf[] = "/etc/samba/smb.conf";
// A DC that answered the ports but then goes quiet is given this long.
constexpr int kNetLeaveSeconds = 60;
// The characters the library's leave refuses in a workgroup name: checked
// first, so that no account is removed for a leave that will not happen.
constexpr char kBadWorkgroupChars[] = ";=\"><*+:\\|?,[]/\r\n";

// A program run with its standard output and error in a file of its own,
// read back, then added to what velkwin's descriptors 1 and 2 go to (the
// tool log), as every program's words are.
struct Captured {
  int status = -1;
  bool timed_out = false;
  std::string out;
};

Captured RunCaptured(int seconds, std::vector<std::string> argv, char *const env_add[]) {
  Captured c;
  char path[] = "/tmp/velkwin-net.XXXXXX";
  int tmp = mkostemp(path, O_CLOEXEC);
  if (tmp < 0) return c;
  unlink(path);
  std::fflush(stdout);
  std::fflush(stderr);
  int saved_out = fcntl(1, F_DUPFD_CLOEXEC, 3), saved_err = fcntl(2, F_DUPFD_CLOEXEC, 3);
  std::vector<char *> args;
  for (std::string &a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  if (saved_out >= 0 && saved_err >= 0 && dup2(tmp, 1) >= 0 && dup2(tmp, 2) >= 0) {
    ClearError();
    c.status = VLIBCTimedExecvEnv(seconds, args[0], args.data(), env_add);
    c.timed_out = c.status == -1 && VLIBCErrGet() == VLIBC_ERR_TIMEOUT;
  }
  if (saved_out >= 0) dup2(saved_out, 1), close(saved_out);
  if (saved_err >= 0) dup2(saved_err, 2), close(saved_err);
  char buf[4096];
  ssize_t n;
  lseek(tmp, 0, SEEK_SET);
  while ((n = read(tmp, buf, sizeof buf)) > 0) c.out.append(buf, static_cast<size_t>(n));
  close(tmp);
  for (size_t done = 0; done < c.out.size();) {
    ssize_t w = write(1, c.out.data() + done, c.out.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  return c;
}

// The last line of text that begins with prefix, or "".
std::string LineStarting(const std::string &text, const std::string &prefix) {
  std::string found;
  for (const std::string &line : Split(text, '\n'))
    if (line.rfind(prefix, 0) == 0) found = Trim(line);
  return found;
}

// The computer account removed at the DC with the administrator's
// password (stock net ads leave, the password in its environment only), as
// the leave's first step. 0: go on with the local leave, its outcome said;
// otherwise the tool's exit status, nothing having changed here.
int RemoveComputerAccount(const Command &cmd, const std::string &admin, const Secret &password) {
  char nb[256] = "";
  const std::string account = VELKWinsGetSMBNetbiosName(nb, sizeof nb) == 0 && nb[0]
                                  ? std::string("the computer account ") + nb + "$"
                                  : std::string("this appliance's computer account");
  if (VELKWinsIsJoined() != 1 || VELKWinsADSJoined() != 1) {
    std::printf("  not a member of an Active Directory domain: no computer account to remove\n");
    return 0;
  }
  // The controllers this member knows (the join's lookup, the join's
  // --dc), else DNS's.
  const std::string realm = RealmOrEmpty();
  char server[1024] = "", kdcs[8192] = "";
  if (VLIBCFileGetKeyValue(kSmbConf, "password server", server, sizeof server, 0) < 0)
    server[0] = '\0';
  if (VELKWinsGetKDCIP(kdcs, sizeof kdcs) != 1) kdcs[0] = '\0';
  std::string known = kdcs;
  if (server[0]) known += (known.empty() ? "" : ",") + std::string(server);
  const std::string silent = SilentControllers(realm, known);
  if (!silent.empty()) {
    std::printf("  %s stays in the directory of %s: %s\n", Printable(account).c_str(),
                Printable(realm).c_str(), Printable(silent).c_str());
    return 0;
  }
  std::printf("  removing %s at the domain controller (net ads leave) ...\n",
              Printable(account).c_str());
  std::fflush(stdout);
  std::string env = std::string("PASSWD=") + password.c_str();
  char *env_add[] = {env.data(), nullptr};
  Captured net = RunCaptured(kNetLeaveSeconds, {kNet, "ads", "leave", "-U", admin}, env_add);
  explicit_bzero(env.data(), env.size());
  if (net.timed_out) {
    std::printf("  %s stays in the directory of %s: no domain controller answered within %d s\n",
                Printable(account).c_str(), Printable(realm).c_str(), kNetLeaveSeconds);
    return 0;
  }
  if (net.status == 0) {
    if (!LineStarting(net.out, "Deleted account for").empty())
      std::printf("  removed %s from the directory of %s\n", Printable(account).c_str(),
                  Printable(realm).c_str());
    else if (!LineStarting(net.out, "Disabled account for").empty())
      std::printf("  %s could not be removed, only disabled: it stays in the directory of %s\n",
                  Printable(account).c_str(), Printable(realm).c_str());
    else
      std::printf("  net ads leave removed nothing: %s stays in the directory of %s\n",
                  Printable(account).c_str(), Printable(realm).c_str());
    return 0;
  }
  // The controller answered and refused: nothing has changed, and a leave
  // now would leave the account behind with nobody to remove it.
  std::string why = LineStarting(net.out, "Failed to leave domain: ");
  if (!why.empty()) why = "net ads leave: " + Printable(why.substr(why.find(": ") + 2));
  if (why.empty())
    why = net.status < 0 ? "net could not be run"
                         : "net ads leave ended with status " + std::to_string(net.status);
  return Fail(cmd, "removing " + account, LibError{},
              why + "; nothing was changed (without --remove-account the leave keeps the "
                    "account)");
}

int Leave(const Command &cmd, const Args &a) {
  const std::string workgroup = a.positional[0];
  const bool remove = a.Has("remove-account");
  const std::string admin = a.Get("remove-account");
  Secret password;
  if (remove) {
    if (admin.empty() || admin[0] == '-')
      return UsageFail(cmd, "--remove-account needs an administrator's name");
    // As for the join: net would read what follows a "%" as the password.
    if (admin.find('%') != std::string::npos)
      return UsageFail(cmd, "the user name may not hold \"%\": Samba's tools would read what "
                            "follows it as the password");
    if (workgroup.find_first_of(kBadWorkgroupChars) != std::string::npos)
      return UsageFail(cmd, "\"" + Printable(workgroup) + "\" is no workgroup name");
    std::string why;
    if (!ReadSecret("Password: ", a.Has("password-stdin"), &password, &why))
      return UsageFail(cmd, why);
  } else if (a.Has("password-stdin")) {
    return UsageFail(cmd, "--password-stdin goes with --remove-account");
  }
  VELKWinsJoinParam p{};
  p.joinType = 0;
  p.keepServices = a.Has("keep-services") ? 1 : 0;
  p.szDomain = workgroup.c_str();
  p.szUser = "";
  p.szPassword = "";
  std::printf("leaving the domain for workgroup %s\n", workgroup.c_str());
  std::fflush(stdout);
  if (remove)
    if (int rc = RemoveComputerAccount(cmd, admin, password)) return rc;
  return RunJoin(cmd, p);
}

// The appliance's clock against the DC's, in seconds either way: the
// DC's time as its LDAP service tells it (net ads info). Quick, and there
// whether or not the DC serves NTP. -1 when no DC answers.
long long ClockOffsetToDc() {
  if (VELKWinsGetAdsInfo(nullptr) != 0) return -1;
  char text[32] = "";
  if (VLIBCFileGetKeyValue(kAdsInfo, "Server_time_offset", text, sizeof text, 0) <= 0) return -1;
  errno = 0;
  char *end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text) return -1;
  return v < 0 ? -v : v;
}

int Status(const Command &cmd, const Args &a) {
  std::vector<Field> f;
  // What a leave or a failed first join leaves behind (the controllers
  // found, a realm of "*") is no membership: only a member shows them.
  const bool joined = VELKWinsIsJoined() == 1, ads = VELKWinsADSJoined() == 1;
  const bool member = joined && ads;
  f.push_back(Bool("joined", "joined", joined));
  f.push_back(Bool("ads", "Active Directory", ads));
  std::string realm = member ? RealmOrEmpty() : "", workgroup = WorkgroupOrEmpty();
  if (!realm.empty() && realm[0] == '*') realm.clear();
  f.push_back(realm.empty() ? Null("realm", "realm") : Str("realm", "realm", realm));
  f.push_back(workgroup.empty() ? Null("workgroup", "workgroup")
                                : Str("workgroup", "workgroup", workgroup));
  char sid[256] = "";
  f.push_back(VELKWinsGetDomainSID(sid, sizeof sid) == 1 ? Str("sid", "domain SID", sid)
                                                         : Null("sid", "domain SID"));
  char kdcs[8192] = "";
  std::vector<std::string> controllers;
  if (member && VELKWinsGetKDCIP(kdcs, sizeof kdcs) == 1)
    for (const std::string &s : Split(kdcs, ','))
      if (!Trim(s).empty()) controllers.push_back(Trim(s));
  f.push_back(List("controllers", "controllers", controllers));
  long long offset = member ? ClockOffsetToDc() : -1;
  f.push_back(offset >= 0 ? Int("clock_offset", "clock offset to the DC (s)", offset)
                          : Null("clock_offset", "clock offset to the DC (s)"));
  char func[256] = "", text[1024] = "";
  if (VELKWinsJoinStateGet(func, sizeof func, text, sizeof text) == 0) {
    f.push_back(Str("last_join_step", "last join step", func));
    f.push_back(Str("last_join_state", "last join state", text));
  } else {
    f.push_back(Null("last_join_step", "last join step"));
    f.push_back(Null("last_join_state", "last join state"));
  }
  // A workgroup appliance caches no domain.
  f.push_back(member ? CacheStatus() : Records("cache", "cache", {}));
  PrintRecord(f, a.Has("json"));
  return kOk;
}

int TestJoin(const Command &cmd, const Args &a) {
  ClearError();
  if (VELKWinsTestJoin(a.Has("rpc") ? 0 : 1) != 0)
    return Fail(cmd, "VELKWinsTestJoin", CaptureError(), "the machine account does not work");
  std::printf("the machine account works\n");
  return kOk;
}

int ChangePassword(const Command &cmd, const Args &a) {
  const bool from_stdin = a.Has("password-stdin");
  Secret old_pass, new_pass, again;
  std::string why;
  if (!ReadSecret("Old password: ", from_stdin, &old_pass, &why) ||
      !ReadSecret("New password: ", from_stdin, &new_pass, &why))
    return UsageFail(cmd, why);
  if (!from_stdin) {
    if (!ReadSecret("New password again: ", false, &again, &why)) return UsageFail(cmd, why);
    if (again.str() != new_pass.str()) return UsageFail(cmd, "the new passwords differ");
  }
  ClearError();
  int rc = VELKWinsChangeUserPassword(a.positional[0].c_str(), old_pass.c_str(),
                                      new_pass.c_str());
  if (rc == 0) {
    std::printf("password of %s changed\n", a.positional[0].c_str());
    return kOk;
  }
  std::string detail = rc > 0 ? "smbpasswd ended with status " + std::to_string(rc) : "";
  return Fail(cmd, "VELKWinsChangeUserPassword", CaptureError(), detail);
}

}  // namespace

std::vector<Command> MembershipCommands() {
  return {
      {"join", "DOMAIN USER", "join the Active Directory domain DOMAIN as USER (password asked)",
       {{"password-stdin", nullptr, "read the password from the first line of standard input"},
        {"dc", "LIST", "domain controllers \"a,b:389,*\" (default: found through DNS)"},
        {"realm", "REALM", "the domain's DNS name (default: found)"},
        {"workgroup", "NAME", "the domain's NetBIOS name (default: found)"},
        {"server", "DC", "the controller the join command uses (default: any)"},
        {"ou", "OU", "OU of the computer account (default: the domain's)"},
        {"keep-services", nullptr, "neither stop nor restart the SMB services"},
        {"no-store-account", nullptr, "do not keep the account for winbind's lookups"}},
       2, 2, Join},
      {"leave", "WORKGROUP", "leave the domain for the workgroup WORKGROUP",
       {{"remove-account", "USER",
         "first remove the computer account at the DC as USER (password asked)"},
        {"password-stdin", nullptr, "read USER's password from the first line of standard input"},
        {"keep-services", nullptr, "neither stop nor restart the SMB services"}},
       1, 1, Leave},
      {"status", "",
       "joined or not, realm, workgroup, domain SID, controllers, clock offset, last join, "
       "the cache's freshness per domain",
       {{"json", nullptr, "print JSON"}}, 0, 0, Status},
      {"test-join", "", "test the machine account",
       {{"rpc", nullptr, "test over RPC instead of Active Directory"}}, 0, 0, TestJoin},
      {"change-password", "ACCOUNT",
       "change the password of ACCOUNT (\"DOMAIN\\user\") at a domain controller",
       {{"password-stdin", nullptr,
         "read the old and the new password from two lines of standard input"}},
       1, 1, ChangePassword},
  };
}

}  // namespace velkwin
