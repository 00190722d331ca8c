#include "e2e/e2e_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "platform/test_netns.h"
#include "sandbox/sandbox.h"
#include "velksvc.h"
#include "vlibc.h"

extern char **environ;

namespace e2e {
namespace {

constexpr char kSmbConf[] = "/etc/samba/smb.conf";
constexpr char kUnitDir[] = "/usr/velk/etc/units/";
constexpr const char *kUnits[] = {"pkg-velksamba-nmbd", "pkg-velksamba-smbd",
                                  "pkg-velksamba-winbindd", "pkg-velksamba-domainlist"};
constexpr const char *kTools[] = {"net", "wbinfo", "nmblookup", "smbpasswd"};

std::string Upper(std::string s) {
  for (char &c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}


bool ReadAll(int fd, std::string *out) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out->append(buf, static_cast<size_t>(n));
  }
}

// A file of the host, through the descriptor of its root kept by the harness.
bool ReadHostFile(const std::string &path, std::string *out) {
  int fd = openat(sandbox::HostRootFd(), path.c_str() + (path[0] == '/'), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ReadAll(fd, out);
  close(fd);
  return ok;
}

// dc.env's values are shell words as printf %q writes them; ours need no
// more than quotes and backslashes removed.
std::string Unquote(const std::string &v) {
  std::string out;
  bool single = false;
  for (size_t i = 0; i < v.size(); i++) {
    char c = v[i];
    if (c == '\'') {
      single = !single;
    } else if (c == '\\' && !single && i + 1 < v.size()) {
      out.push_back(v[++i]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Runs `ip args...` in the network of the process pid (0: our own).
bool IpIn(pid_t pid, const Lines &args) {
  const char *ip = testnet::IpProgram();
  if (ip == nullptr) return false;
  Lines argv{ip};
  argv.insert(argv.end(), args.begin(), args.end());
  if (pid == 0) return Exec(argv).status == 0;
  // Everything made before the fork: the child only switches and runs.
  const std::string ns_path = "/proc/" + std::to_string(pid) + "/ns/net";
  std::vector<char *> v;
  for (auto &a : argv) v.push_back(const_cast<char *>(a.c_str()));
  v.push_back(nullptr);
  pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    int ns = open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(126);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
    execv(v[0], v.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0)
    if (errno != EINTR) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void CopyFile(const std::string &from, const std::string &to, mode_t mode) {
  std::ifstream in(from, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  // A missing piece would only show later, as some other failure.
  if (!in.good() && !in.eof()) ADD_FAILURE() << "can't read " << from;
  if (!in.is_open()) ADD_FAILURE() << "can't open " << from;
  sandbox::WriteFile(to, all.str(), mode);
}

bool IsFile(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The appliance's own smb.conf before any join: a workgroup member whose
// winbind, once the join makes it a domain member, maps every domain's
// accounts to IDs from one allocated range.
std::string BaseSmbConf(const std::string &netbios, bool trusts) {
  return "# the appliance's SMB settings\n"
         "[global]\n"
         "\tnetbios name = " + netbios + "\n"
         "\tworkgroup = WORKGROUP\n" +
         // Winbind scans the trusts again only after its cache time (300 s by
         // default): on a busy machine its first scan, right after the
         // join's restart, may find the DC not yet answering.
         std::string(trusts ? "\twinbind scan trusted domains = yes\n"
                              "\twinbind cache time = 15\n"
                            : "") +
         "\tsecurity = user\n"
         "\tidmap config * : backend = tdb\n"
         "\tidmap config * : range = 100000-999999\n"
         "\tlog file = /var/log/samba/log.%m\n"
         "\tload printers = no\n"
         "\tprinting = bsd\n"
         "\tprintcap name = /dev/null\n"
         "\tdisable spoolss = yes\n"
         "\n"
         "[share]\n"
         "\tpath = /volume1/share\n";
}

}  // namespace

Result Exec(const Command &cmd) {
  Result r;
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return r;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return r;
  }
  std::vector<std::string> envs;
  for (char **e = environ; *e; e++) {
    std::string kv = *e;
    if (cmd.env.count(kv.substr(0, kv.find('='))) == 0) envs.push_back(kv);
  }
  for (const auto &[k, v] : cmd.env) envs.push_back(k + "=" + v);
  std::vector<char *> argv, envp;
  for (const auto &a : cmd.argv) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  for (auto &e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  int host = sandbox::HostRootFd();
  pid_t pid = fork();
  if (pid == 0) {
    if (cmd.on_host && (fchdir(host) != 0 || chroot(".") != 0 || chdir("/") != 0)) _exit(126);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    return r;
  }
  // A child that stops reading early must not end us.
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old);
  for (size_t done = 0; done < cmd.stdin_data.size();) {
    ssize_t n = write(in[1], cmd.stdin_data.data() + done, cmd.stdin_data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the child stopped reading
    done += static_cast<size_t>(n);
  }
  close(in[1]);
  ReadAll(out[0], &r.out);
  close(out[0]);
  sigaction(SIGPIPE, &old, nullptr);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

bool Appliance::ReadDcEnv(std::string *why) {
  name_ = VELK_E2E_DC;
  std::string text;
  if (!ReadHostFile("/run/velkdc/" + name_ + "/dc.env", &text)) {
    *why = "no domain controller \"" + name_ +
           "\" is running (its ctest set-up needs root and Samba's AD DC packages)";
    return false;
  }
  if (trusts_) {
    std::string peer;
    if (!ReadHostFile("/run/velkdc/" + name_ + "/trust.env", &peer)) {
      *why = "the domain controller \"" + name_ + "\" has no second forest (velkdc trust)";
      return false;
    }
    text += peer;
  }
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) dc_[line.substr(0, eq)] = Unquote(line.substr(eq + 1));
  }
  for (const char *key : {"VELKDC_REALM", "VELKDC_DOMAIN", "VELKDC_IP", "VELKDC_NET",
                          "VELKDC_PID", "VELKDC_BRIDGE", "VELKDC_DIR", "VELKDC_ADMINPASS"})
    if (Dc(key).empty()) {
      *why = std::string("dc.env of \"") + name_ + "\" lacks " + key;
      return false;
    }
  if (trusts_)
    for (const char *key : {"VELKDC_PEER_REALM", "VELKDC_PEER_DOMAIN", "VELKDC_PEER_IP",
                            "VELKDC_PEER_DIR"})
      if (Dc(key).empty()) {
        *why = std::string("trust.env of \"") + name_ + "\" lacks " + key;
        return false;
      }
  pid_t dc = static_cast<pid_t>(std::atoi(Dc("VELKDC_PID").c_str()));
  if (dc <= 1 || kill(dc, 0) != 0) {
    *why = "the domain controller \"" + name_ + "\" no longer runs";
    return false;
  }
  return true;
}

// The DC is one process serving every case: with all of them at once (as
// many as the machine has cores) its answers come later than the tools'
// deadlines. A case works with it only while it holds one of a few slots
// (flock on files beside the leases, VELK_E2E_SLOTS of them, 4 by default);
// the lock goes with the case's process however it ends.
bool Appliance::TakeSlot(std::string *why) {
  const char *env = std::getenv("VELK_E2E_SLOTS");
  int slots = env != nullptr ? std::atoi(env) : 4;
  if (slots < 1) slots = 1;
  const std::string dir = "run/velkdc/" + name_ + "/slots";
  if (mkdirat(sandbox::HostRootFd(), dir.c_str(), 0755) != 0 && errno != EEXIST) {
    *why = "can't make /" + dir + ": " + std::strerror(errno);
    return false;
  }
  const time_t give_up = std::time(nullptr) + 240;
  for (;;) {
    for (int i = 0; i < slots; i++) {
      const std::string path = dir + "/" + std::to_string(i);
      int fd = openat(sandbox::HostRootFd(), path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
      if (fd < 0) {
        *why = "can't open /" + path + ": " + std::strerror(errno);
        return false;
      }
      if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        slot_fd_ = fd;
        return true;
      }
      close(fd);
    }
    if (std::time(nullptr) > give_up) {
      *why = "no slot at the domain controller came free in 240 s";
      return false;
    }
    usleep(100 * 1000);
  }
}

// An address of the DC's network no other case holds: a lease file made
// with O_EXCL among the DC's leases, tried from our pid onwards.
bool Appliance::Lease(std::string *why) {
  const std::string dir = "run/velkdc/" + name_ + "/leases/";
  unsigned n = static_cast<unsigned>(getpid());
  for (int tries = 0; tries < 2000; tries++, n++) {
    unsigned a = 1 + (n / 250) % 250, b = 1 + n % 250;
    std::string name = std::to_string(a) + "." + std::to_string(b);
    int fd = openat(sandbox::HostRootFd(), (dir + name).c_str(),
                    O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      *why = "can't take a lease in /" + dir + ": " + std::strerror(errno);
      return false;
    }
    close(fd);
    lease_ = dir + name;
    address_ = Dc("VELKDC_NET") + "." + name;
    return true;
  }
  *why = "no free address in the DC's network";
  return false;
}

// Our own network, plugged into the DC's bridge, and our own host name.
bool Appliance::Plug(std::string *why) {
  if (unshare(CLONE_NEWNET | CLONE_NEWUTS) != 0) {
    *why = std::string("can't make network and host-name namespaces: ") + std::strerror(errno);
    return false;
  }
  pid_t dc = static_cast<pid_t>(std::atoi(Dc("VELKDC_PID").c_str()));
  veth_peer_ = "c" + std::to_string(getpid());
  if (!IpIn(0, {"link", "set", "lo", "up"}) ||
      !IpIn(0, {"link", "add", "eth0", "type", "veth", "peer", "name", veth_peer_, "netns",
                std::to_string(dc)})) {
    *why = "can't add a veth pair into the DC's network";
    return false;
  }
  plugged_ = true;
  if (!IpIn(dc, {"link", "set", veth_peer_, "master", Dc("VELKDC_BRIDGE"), "up"}) ||
      !IpIn(0, {"addr", "add", address_ + "/16", "dev", "eth0"}) ||
      !IpIn(0, {"link", "set", "eth0", "up"})) {
    *why = "can't attach to the DC's bridge";
    return false;
  }
  host_ = "vk" + std::to_string(getpid());
  if (sethostname(host_.c_str(), host_.size()) != 0) {
    *why = std::string("sethostname: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// Samba's state of a machine that never was a member: empty file systems
// over the places Samba keeps it, whatever the host's own tools (or this
// view's lower layer) left there: a gencache.tdb with a stale server
// affinity, a secrets.tdb, a keytab, a Kerberos configuration of Samba's.
void Appliance::FreshSambaState() {
  for (const char *dir : {"/var/lib/samba", "/var/cache/samba", "/run/samba"}) {
    sandbox::MakeDirs(dir);
    if (mount("tmpfs", dir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
      ADD_FAILURE() << "can't mount a tmpfs at " << dir << ": " << std::strerror(errno);
  }
  sandbox::MakeDirs("/var/lib/samba/private", 0700);
}

void Appliance::LayFiles() {
  sandbox::WriteFile("/etc/resolv.conf", "nameserver " + DcIp() + "\n");
  sandbox::WriteFile("/etc/hosts", "127.0.0.1 localhost\n" + address_ + " " + host_ + "\n");
  // Samba's tools: the appliance's own (the adapter) where built, else Debian's.
  for (const char *tool : kTools) {
    std::string adapter = std::string(VELK_ADAPTER_DIR) + "/" + tool;
    CopyFile(IsFile(adapter) ? adapter : std::string("/usr/bin/") + tool,
             std::string("/usr/local/bin/") + tool, 0755);
  }
  for (const char *unit : kUnits)
    CopyFile(std::string(VELK_UNIT_SOURCE_DIR) + "/" + unit + ".unit",
             std::string(kUnitDir) + unit + ".unit", 0644);
  CopyFile(VELK_SMB_LIBRARY, "/var/packages/SMBService/target/usr/lib/libvelksmb.so", 0755);
  CopyFile(VELK_DOMAINLIST_PROGRAM, "/var/packages/SMBService/target/usr/sbin/velksmb-domainlist",
           0755);
  for (const char *prog : {"velksyncdctime", "velkdctest"})
    CopyFile(std::string(VELK_PLATFORM_SBIN) + "/" + prog, std::string("/usr/velk/sbin/") + prog,
             0755);

  sandbox::WriteFile(kSmbConf, BaseSmbConf(NetbiosName(), trusts_));
  sandbox::WriteFile("/etc/samba/smbinfo.conf",
                     trusts_ ? "[global]\n\tenable trusted domains = yes\n" : "[global]\n");
  sandbox::WriteFile("/etc/velkinfo.conf", "domainjoined=\"no\"\n");
  sandbox::WriteFile("/etc/nsswitch.conf",
                     "passwd:         files\ngroup:          files\nshadow:         files\n"
                     "hosts:          files dns\n");
  FreshSambaState();
  for (const char *dir : {"/run/samba", "/var/log/samba", "/volume1/share"})
    sandbox::MakeDirs(dir);
  setenv("KRB5CCNAME", "FILE:/tmp/krb5cc_e2e", 1);
}

// However the case ends, even killed by a time-out, its daemons must not
// outlive it: a watcher of our life (in a process group of its own, so a
// kill of ours does not reach it) ends the units' process groups once we
// are gone. The runner's files tell a unit's process as they do for the
// runner itself: its pid and its start time.
bool Appliance::WatchUnits(std::string *why) {
  int alive[2];
  if (pipe2(alive, O_CLOEXEC) != 0) {
    *why = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  // Made before the fork: the watcher allocates nothing.
  struct Paths {
    std::string pid, start;
  };
  std::vector<Paths> paths;
  for (const char *unit : kUnits)
    paths.push_back({std::string("/run/velk/units/") + unit + ".pid",
                     std::string("/run/velk/units/") + unit + ".start"});
  pid_t watcher = fork();
  if (watcher < 0) {
    *why = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  if (watcher == 0) {
    setpgid(0, 0);
    close(alive[1]);
    char byte;
    while (read(alive[0], &byte, 1) < 0 && errno == EINTR) {
    }
    for (const Paths &p : paths) {
      char pid_text[32] = "", start[32] = "", stat[1024] = "";
      auto slurp = [](const char *path, char *buf, size_t size) {
        int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return false;
        ssize_t n = read(fd, buf, size - 1);
        close(fd);
        if (n <= 0) return false;
        buf[n] = '\0';
        return true;
      };
      if (!slurp(p.pid.c_str(), pid_text, sizeof pid_text) ||
          !slurp(p.start.c_str(), start, sizeof start))
        continue;
      pid_t pid = static_cast<pid_t>(std::strtol(pid_text, nullptr, 10));
      char proc[64];
      std::snprintf(proc, sizeof proc, "/proc/%d/stat", static_cast<int>(pid));
      if (pid <= 1 || !slurp(proc, stat, sizeof stat)) continue;
      // Field 22 (the start time), counted after the name's ")".
      const char *at = std::strrchr(stat, ')');
      for (int field = 2; at != nullptr && field < 22; field++) at = std::strchr(at + 1, ' ');
      if (at == nullptr) continue;
      size_t len = std::strcspn(at + 1, " ");
      if (std::strncmp(at + 1, start, len) == 0 && start[len] == '\n') kill(-pid, SIGKILL);
    }
    _exit(0);
  }
  close(alive[0]);
  watch_fd_ = alive[1];
  watcher_ = watcher;
  return true;
}

void Appliance::SetUp() {
  std::string why;
  if (geteuid() != 0) GTEST_SKIP() << "the end-to-end cases need root";
  if (!ReadDcEnv(&why)) GTEST_SKIP() << why;
  ASSERT_TRUE(TakeSlot(&why)) << why;
  ASSERT_TRUE(Lease(&why)) << why;
  ASSERT_TRUE(Plug(&why)) << why;
  BeforeLayFiles();
  LayFiles();
  ASSERT_TRUE(WatchUnits(&why)) << why;
  // The appliance runs its SMB service before it joins.
  VLIBCSzList *units = VLIBCSzListAlloc(3);
  for (const char *unit : kUnits) VLIBCSzListPush(&units, unit);
  VLIBCSzList *failed = VLIBCSzListAlloc(3);
  bool started = VELKCSystemdServiceStartGroupByReason("boot", units, &failed);
  VLIBCSzListFree(units);
  VLIBCSzListFree(failed);
  ASSERT_TRUE(started) << "the SMB units did not start";
}

void Appliance::StopUnits() {
  VLIBCSzList *units = VLIBCSzListAlloc(3);
  for (const char *unit : kUnits) VLIBCSzListPush(&units, unit);
  VLIBCSzList *failed = VLIBCSzListAlloc(3);
  VELKCSystemdServiceStopGroupByReason("e2e-end", units, &failed);
  VLIBCSzListFree(units);
  VLIBCSzListFree(failed);
  // Whatever a daemon left in its group, or a stop that did not work.
  const std::string dir = "/run/velk/units/";
  for (const char *unit : kUnits) {
    pid_t pid = std::atoi(sandbox::ReadFile(dir + unit + ".pid").c_str());
    if (pid > 1) kill(-pid, SIGKILL);
  }
  // And what they started that left their groups: smbd and winbindd start
  // samba-dcerpcd, which makes itself a daemon and stays for a minute after
  // its last client. All of it runs in this case's network, like nothing
  // else but this process and its unit watcher.
  char own[64] = "";
  if (readlink("/proc/self/ns/net", own, sizeof own - 1) <= 0) return;
  if (DIR *proc = opendir("/proc")) {
    while (dirent *e = readdir(proc)) {
      pid_t pid = std::atoi(e->d_name);
      if (pid <= 1 || pid == getpid() || pid == watcher_) continue;
      char ns[64] = "";
      const std::string link = std::string("/proc/") + e->d_name + "/ns/net";
      if (readlink(link.c_str(), ns, sizeof ns - 1) > 0 && std::strcmp(ns, own) == 0)
        kill(pid, SIGKILL);
    }
    closedir(proc);
  }
}

void Appliance::TearDown() {
  // A failed case leaves the trail of the appliance's daemons, which go with
  // its view: what winbind met at the DC is the usual story.
  if (HasFailure() && plugged_) {
    for (const std::string &log : Lines{"log.winbindd", "log.wb-" + Domain(), "log.smbd", "log.nmbd"}) {
      const auto lines = sandbox::SplitLines(sandbox::ReadFile("/var/log/samba/" + log));
      if (lines.empty()) continue;
      std::printf("--- the last lines of the appliance's %s:\n", log.c_str());
      for (size_t i = lines.size() > 25 ? lines.size() - 25 : 0; i < lines.size(); i++)
        std::printf("  %s\n", lines[i].c_str());
    }
    // Controllers Samba's tools hold as unreachable (for 30 s each) and the
    // servers they stick to: what winbind meets when it starts.
    Result cache = Exec({"/usr/bin/net", "cache", "list"});
    for (const std::string &line : sandbox::SplitLines(cache.out))
      if (line.rfind("Key: NEG_CONN_CACHE/", 0) == 0 || line.rfind("Key: SAF", 0) == 0)
        std::printf("--- gencache: %s\n", line.c_str());
  }
  if (plugged_) {
    StopUnits();
    for (const char *unit : kUnits) EXPECT_FALSE(UnitActive(unit)) << unit << " still runs";
    IpIn(0, {"link", "del", "eth0"});
  }
  if (!lease_.empty()) unlinkat(sandbox::HostRootFd(), lease_.c_str(), 0);
  if (watcher_ > 0) {
    close(watch_fd_);
    while (waitpid(watcher_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  unsetenv("KRB5CCNAME");
  if (slot_fd_ >= 0) close(slot_fd_);
}

std::string Appliance::Dc(const std::string &key) const {
  auto it = dc_.find(key);
  return it == dc_.end() ? "" : it->second;
}

std::string Appliance::NetbiosName() const { return Upper(host_); }

std::vector<Object> Appliance::DcSearch(const std::string &filter, const Lines &attrs,
                                        const std::string &base) const {
  return SearchSam(Dc("VELKDC_DIR"), filter, attrs, base);
}

std::vector<Object> Appliance::PeerSearch(const std::string &filter, const Lines &attrs) const {
  return SearchSam(Dc("VELKDC_PEER_DIR"), filter, attrs, "");
}

std::string Appliance::PeerSid() const {
  for (const Object &o : PeerSearch("(objectClass=domainDNS)", {"objectSid"}))
    if (!o.Get("objectSid").empty()) return o.Get("objectSid");
  return "";
}

std::vector<Object> Appliance::SearchSam(const std::string &dir, const std::string &filter,
                                         const Lines &attrs, const std::string &base,
                                         const Lines &controls) const {
  Command cmd;
  cmd.on_host = true;
  cmd.argv = {"/usr/bin/ldbsearch", "-H", dir + "/private/sam.ldb"};
  if (!base.empty()) cmd.argv.insert(cmd.argv.end(), {"-s", "base", "-b", base});
  for (const std::string &c : controls) cmd.argv.push_back("--controls=" + c);
  cmd.argv.push_back(filter);
  cmd.argv.insert(cmd.argv.end(), attrs.begin(), attrs.end());
  Result r = Exec(cmd);
  EXPECT_EQ(r.status, 0) << r.out;
  std::vector<Object> out;
  std::istringstream lines(r.out);
  std::string attr;
  std::string *last = nullptr;  // the value the next continuation line extends
  bool in_record = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("# record", 0) == 0) {
      out.emplace_back();
      in_record = true;
      attr.clear();
      last = nullptr;
      continue;
    }
    if (line.empty() || line[0] == '#') {
      in_record = line.empty() ? in_record : false;
      attr.clear();
      continue;
    }
    if (!in_record) continue;
    if (line[0] == ' ' && !attr.empty()) {  // an LDIF continuation line
      if (last != nullptr) *last += line.substr(1);
      continue;
    }
    size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    attr = line.substr(0, colon);
    std::string value = line.substr(colon + 2);
    if (attr == "dn") {
      out.back().dn = value;
      last = &out.back().dn;
    } else {
      last = &out.back().attrs.emplace_hint(out.back().attrs.end(), attr, value)->second;
    }
  }
  return out;
}

bool Appliance::InScratch(const std::string &dn) {
  std::string lower = dn;
  for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("ou=zzscratch-") != std::string::npos;
}

std::string Appliance::DomainDn() const {
  auto found = DcSearch("(objectClass=domainDNS)", {"objectSid"});
  return found.empty() ? "" : found[0].dn;
}

std::string Appliance::DomainSid() const {
  for (const Object &o : DcSearch("(objectClass=domainDNS)", {"objectSid"}))
    if (!o.Get("objectSid").empty()) return o.Get("objectSid");
  return "";
}

Object Appliance::ComputerAccount() const {
  auto found = DcSearch("(sAMAccountName=" + NetbiosName() + "$)",
                        {"sAMAccountName", "objectClass", "dNSHostName", "userAccountControl",
                         "objectSid"});
  return found.empty() ? Object{} : found[0];
}

void Appliance::ShowDeletedObjects(bool on) const {
  const std::string sid = ComputerAccount().Get("objectSid");
  ASSERT_FALSE(sid.empty()) << "no computer account";
  const std::string dn = "CN=Deleted Objects," + DomainDn();
  // The container is seen only with the show-deleted control; 4: the DACL.
  const Lines controls = {"show_deleted:1", "sd_flags:1:4"};
  auto found = SearchSam(Dc("VELKDC_DIR"), "(objectClass=*)", {"nTSecurityDescriptor"}, dn,
                         controls);
  ASSERT_EQ(found.size(), 1u) << dn;
  std::string sddl = found[0].Get("nTSecurityDescriptor");
  ASSERT_EQ(sddl.rfind("D:", 0), 0u) << sddl;
  const std::string ace = "(A;;LCRP;;;" + sid + ")";
  for (size_t at; (at = sddl.find(ace)) != std::string::npos;) sddl.erase(at, ace.size());
  if (on) sddl += ace;
  Command set;
  set.on_host = true;
  set.argv = {"/usr/bin/ldbmodify", "-H", Dc("VELKDC_DIR") + "/private/sam.ldb"};
  for (const std::string &c : controls) set.argv.push_back("--controls=" + c);
  set.stdin_data = "dn: " + dn + "\nchangetype: modify\nreplace: nTSecurityDescriptor\n"
                   "nTSecurityDescriptor: " + sddl + "\n";
  Result r = Exec(set);
  ASSERT_EQ(r.status, 0) << r.out;
}

int Appliance::Join(const std::string &domain, const std::string &dc_list,
                    const std::string &password) {
  std::string pass = password.empty() ? AdminPass() : password;
  std::string user = "Administrator";
  VELKWinsJoinParam p{};
  p.joinType = 1;
  p.szDomain = domain.c_str();
  p.szUser = user.c_str();
  p.szPassword = pass.c_str();
  std::snprintf(p.szDCList, sizeof p.szDCList, "%s", dc_list.c_str());
  return VELKWinsJoinDomain(&p);
}

void Appliance::JoinOrFail(const std::string &domain, const std::string &dc_list) {
  ASSERT_EQ(Join(domain.empty() ? Realm() : domain, dc_list), 0) << JoinState() << "\n"
                                                                << LibraryLog();
  ASSERT_EQ(JoinState(), "VELKWinsJoinDomain: success");
  ASSERT_FALSE(ComputerAccount().dn.empty()) << "no computer account " << NetbiosName();
  WaitForWinbind();
}

void Appliance::WaitForWinbind() {
  // Winbind, restarted by the join, finds its DC on its own time (on a busy
  // machine, seconds): the cases ask it only once it reached the DC. When
  // its first try fails it counts the domain offline and tries again only
  // after its reconnect delay (30 s by default), so the wait covers a few.
  Result ping;
  const time_t deadline = std::time(nullptr) + 150;
  do {
    ping = Exec({"/usr/local/bin/wbinfo", "--ping-dc"});
    if (ping.status == 0) break;
    usleep(500 * 1000);
  } while (std::time(nullptr) < deadline);
  ASSERT_EQ(ping.status, 0) << "winbind never reached the DC: " << ping.out;
}

int Appliance::Leave(const std::string &workgroup) {
  std::string user = "Administrator", pass = AdminPass();
  VELKWinsJoinParam p{};
  p.joinType = 0;
  p.szDomain = workgroup.c_str();
  p.szUser = user.c_str();
  p.szPassword = pass.c_str();
  return VELKWinsJoinDomain(&p);
}

std::string Appliance::LibraryLog() {
  std::string text;
  for (const sandbox::LogLine &l : sandbox::Syslog()) {
    text += l.tag + ": " + l.text;
    if (text.empty() || text.back() != '\n') text += '\n';
  }
  return text;
}

std::string Appliance::JoinState() {
  char func[256] = "", text[1024] = "";
  if (VELKWinsJoinStateGet(func, sizeof func, text, sizeof text) != 0) return "";
  return std::string(func) + ": " + text;
}

std::map<std::string, std::string> Appliance::Global() {
  return sandbox::IniSection(kSmbConf, "global");
}

Result Appliance::Kinit(const std::string &principal, const std::string &password) const {
  // A krb5.conf of our own: the login must not depend on what the join wrote.
  const std::string conf = "/tmp/e2e-krb5.conf";
  sandbox::WriteFile(conf, "[libdefaults]\n\tdefault_realm = " + Realm() +
                               "\n\tdns_lookup_kdc = false\n[realms]\n\t" + Realm() +
                               " = {\n\t\tkdc = " + DcIp() + "\n\t}\n");
  Command cmd;
  cmd.argv = {"/usr/bin/kinit", principal};
  cmd.env = {{"KRB5_CONFIG", conf}, {"KRB5CCNAME", "FILE:/tmp/e2e-kinit-cc"}};
  cmd.stdin_data = password + "\n";
  // A KDC that did not answer in kinit's time (a loaded machine's DC) says
  // nothing of the password: asked again, for up to a minute, until it
  // answers either way.
  Result r;
  const time_t deadline = std::time(nullptr) + 60;
  do {
    r = Exec(cmd);
    if (r.status == 0 || (r.out.find("Cannot contact any KDC") == std::string::npos &&
                          r.out.find("timed out") == std::string::npos))
      break;
    usleep(500 * 1000);
  } while (std::time(nullptr) < deadline);
  return r;
}

bool Appliance::UnitActive(const char *unit) const {
  return VELKCSystemdActiveStatusGet(unit) == 1;
}

namespace {

void Nft(const std::string &rule) {
  Command cmd;
  cmd.argv = {"/usr/sbin/nft", "-f", "-"};
  cmd.stdin_data = "table inet e2eblock {\n"
                   "  chain out {\n"
                   "    type filter hook output priority 0; policy accept;\n"
                   "    " + rule + "\n"
                   "  }\n"
                   "}\n";
  Result r = Exec(cmd);
  ASSERT_EQ(r.status, 0) << r.out;
}

}  // namespace

void Appliance::BlockDcPort(int port) {
  Nft("ip daddr " + DcIp() + " tcp dport " + std::to_string(port) + " reject with tcp reset");
}

void Appliance::BlockAddress(const std::string &ip) { Nft("ip daddr " + ip + " reject"); }

}  // namespace e2e
