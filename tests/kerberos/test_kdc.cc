// The test KDC: kdb5_util and kadmin.local build a realm in a directory
// under /tmp, krb5kdc serves it on 127.0.0.1 at a free port. Every program
// is started from an argument vector (fork and execve), never through a shell.
#include "kerberos/test_kdc.h"

#include <fcntl.h>
#include <krb5.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "kerberos/krb5_owners.h"
#include "sandbox/sandbox.h"

// Runs a throw-away Kerberos realm for the length of a test and reads credential caches back
// through libkrb5. Start makes the directory and repeats StartOnce, which picks a port, writes the
// configuration, builds the database if it isn't there, spawns the daemon and hands over to
// WaitReady, which polls with GetTicket. The cache helpers share no object with TestKdc: what ties
// them to the realm is KRB5_CONFIG in this process's environment, which a fresh libkrb5 context
// reads. They reach the realm from StartOnce's setenv on, until the destructor puts the old value
// back.
extern char **environ;

namespace testkdc {
namespace {

constexpr char kKrb5kdc[] = "/usr/sbin/krb5kdc";
constexpr char kKdb5Util[] = "/usr/sbin/kdb5_util";
constexpr char kKadminLocal[] = "/usr/sbin/kadmin.local";
constexpr char kReadyUser[] = "kdc-ready";
constexpr char kReadyPassword[] = "kdc-ready-pw";

// A port that neither TCP nor UDP uses on 127.0.0.1 right now; 0 if none.
int FreePort() {
  // Port 0 in the first bind lets the kernel choose; getsockname writes the number into a, and the
  // UDP bind then asks for that same one. If UDP has it in use, port stays 0 and the next round
  // starts with a new pair of sockets.
  for (int tries = 0; tries < 20; tries++) {
    int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (tcp >= 0 && udp >= 0 && bind(tcp, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(tcp, reinterpret_cast<sockaddr *>(&a), &len) == 0 &&
        bind(udp, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
      port = ntohs(a.sin_port);
    if (tcp >= 0) close(tcp);
    if (udp >= 0) close(udp);
    if (port != 0) return port;
  }
  return 0;
}

// The environment of the KDC's programs: ours, with their configuration.
std::vector<std::string> ToolEnv(const std::string &dir) {
  std::vector<std::string> env;
  // Both names are dropped before the new values go in, because getenv returns the first match: an
  // inherited KRB5_CONFIG, such as the two-file list StartOnce sets, would otherwise win over the
  // one appended below. The lengths 17 and 12 include the equals sign, so a longer name with the
  // same beginning is kept.
  for (char **e = environ; *e != nullptr; e++) {
    if (std::strncmp(*e, "KRB5_KDC_PROFILE=", 17) == 0 || std::strncmp(*e, "KRB5_CONFIG=", 12) == 0)
      continue;
    env.emplace_back(*e);
  }
  env.push_back("KRB5_KDC_PROFILE=" + dir + "/kdc.conf");
  env.push_back("KRB5_CONFIG=" + dir + "/krb5.conf");
  return env;
}

// The pointers borrow the strings' own buffers, so v must outlive the result and stay unchanged
// while it is in use. The closing nullptr is the end mark execve looks for.
std::vector<char *> Pointers(std::vector<std::string> &v) {
  std::vector<char *> p;
  for (std::string &s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Starts argv with stdin from /dev/null and its output appended to log, in a
// process group of its own, with descriptors 0-2 only. Should the test die
// before stopping it, the child gets SIGTERM too. The pid, or -1.
pid_t Spawn(std::vector<std::string> argv, const std::string &dir, const std::string &log) {
  std::vector<std::string> env = ToolEnv(dir);
  std::vector<char *> argp = Pointers(argv), envp = Pointers(env);
  int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t parent = getpid();
  pid_t pid = out >= 0 && in >= 0 ? fork() : -1;
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal covers a parent that dies after prctl. One that died between fork and prctl
    // sends none, but the child has a new parent by then, so the comparison catches it.
    if (getppid() != parent) _exit(127);
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(127);
    close_range(3, ~0U, 0);
    execve(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  if (pid > 0) setpgid(pid, pid);  // so that a kill(-pid) right away finds it
  if (out >= 0) close(out);
  if (in >= 0) close(in);
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A death by signal n becomes 128 + n, as in a shell: SIGKILL, 9, gives 137. RunTool thus sees a
  // crash as nonzero, like a failed exit or the -1 above.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs a program to its end; true when it exited with 0.
bool RunTool(std::vector<std::string> argv, const std::string &dir, std::string *why) {
  std::string log = dir + "/tools.log";
  std::string shown = argv[0] + " " + (argv.size() > 1 ? argv[1] : "");
  pid_t pid = Spawn(std::move(argv), dir, log);
  if (pid < 0) {
    *why = "can't start " + shown;
    return false;
  }
  if (Wait(pid) != 0) {
    *why = shown + " failed:\n" + sandbox::ReadFile(log);
    return false;
  }
  return true;
}

// ---- libkrb5 owners for the read-back helpers ----

using velk::kerberos::Ccache;
using velk::kerberos::CcacheClose;
using velk::kerberos::Context;
using velk::kerberos::Principal;
using velk::kerberos::PrincipalFree;

Context NewContext() {
  krb5_context c = nullptr;
  if (krb5_init_context(&c) != 0) return Context(nullptr);
  return Context(c);
}

std::string Unparse(krb5_context ctx, krb5_const_principal p) {
  char *name = nullptr;
  if (p == nullptr || krb5_unparse_name(ctx, p, &name) != 0) return "";
  std::string s = name;
  krb5_free_unparsed_name(ctx, name);
  return s;
}

// A null owner means the name couldn't be resolved. The deleter closes the cache with ctx, so the
// context must outlive the result; callers get that by declaring their Context first, as locals
// are destroyed in reverse order.
Ccache Resolve(krb5_context ctx, const std::string &ccname) {
  krb5_ccache cc = nullptr;
  krb5_error_code rc = ccname.empty() ? krb5_cc_default(ctx, &cc)
                                      : krb5_cc_resolve(ctx, ccname.c_str(), &cc);
  return Ccache(rc == 0 ? cc : nullptr, CcacheClose{ctx});
}

// Each part is read on its own and left empty when the library refuses it, so a cache without a
// principal can still yield its name. clients and servers grow together: index i in both belongs
// to one credential.
CacheInfo Describe(krb5_context ctx, krb5_ccache cc) {
  CacheInfo info;
  char *full = nullptr;
  if (krb5_cc_get_full_name(ctx, cc, &full) == 0) {
    info.name = full;
    krb5_free_string(ctx, full);
  }
  krb5_principal p = nullptr;
  if (krb5_cc_get_principal(ctx, cc, &p) == 0) {
    info.principal = Unparse(ctx, p);
    krb5_free_principal(ctx, p);
  }
  krb5_cc_cursor cur;
  if (krb5_cc_start_seq_get(ctx, cc, &cur) != 0) return info;
  krb5_creds creds;
  while (krb5_cc_next_cred(ctx, cc, &cur, &creds) == 0) {
    // The library keeps configuration entries in the cache too.
    if (!krb5_is_config_principal(ctx, creds.server)) {
      info.clients.push_back(Unparse(ctx, creds.client));
      info.servers.push_back(Unparse(ctx, creds.server));
    }
    krb5_free_cred_contents(ctx, &creds);
  }
  krb5_cc_end_seq_get(ctx, cc, &cur);
  return info;
}

}  // namespace

bool TestKdc::Available(std::string *why) {
  for (const char *prog : {kKrb5kdc, kKdb5Util, kKadminLocal}) {
    if (access(prog, X_OK) != 0) {
      *why = std::string(prog) + " is missing (Debian: krb5-kdc, krb5-admin-server)";
      return false;
    }
  }
  return true;
}

TestKdc::TestKdc(std::string realm, Principals principals)
    : realm_(std::move(realm)), principals_(std::move(principals)) {
  // The value is copied now, as the later setenv may invalidate getenv's pointer. had_config_
  // keeps an unset variable apart from an empty one, so the destructor knows whether to set or
  // unset it.
  const char *old = std::getenv("KRB5_CONFIG");
  had_config_ = old != nullptr;
  if (old != nullptr) old_config_ = old;
}

TestKdc::~TestKdc() {
  Stop();
  if (had_config_)
    setenv("KRB5_CONFIG", old_config_.c_str(), 1);
  else
    unsetenv("KRB5_CONFIG");
}

bool TestKdc::Start(std::string *why) {
  char tmpl[] = "/tmp/test-kdc.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    *why = std::string("mkdtemp: ") + std::strerror(errno);
    return false;
  }
  dir_ = tmpl;
  // Another process may take the port between our probe and the KDC's bind:
  // then the KDC exits and we try another.
  for (int tries = 0; tries < 5; tries++) {
    Outcome o = StartOnce(why);
    if (o != Outcome::kExited) return o == Outcome::kReady;
  }
  return false;
}

TestKdc::Outcome TestKdc::StartOnce(std::string *why) {
  port_ = FreePort();
  if (port_ == 0) {
    *why = "no free port on 127.0.0.1";
    return Outcome::kFailed;
  }
  std::string listen = "127.0.0.1:" + std::to_string(port_);
  sandbox::WriteFile(dir_ + "/kdc.conf",
                     "[kdcdefaults]\n"
                     "\tkdc_listen = " + listen + "\n"
                     "\tkdc_tcp_listen = " + listen + "\n"
                     "[realms]\n"
                     "\t" + realm_ + " = {\n"
                     "\t\tdatabase_name = " + dir_ + "/principal\n"
                     "\t\tkey_stash_file = " + dir_ + "/stash\n"
                     "\t\tkdc_listen = " + listen + "\n"
                     "\t\tkdc_tcp_listen = " + listen + "\n"
                     "\t}\n"
                     "[logging]\n"
                     "\tkdc = FILE:" + dir_ + "/kdc.log\n"
                     "\tadmin_server = FILE:" + dir_ + "/kdc.log\n"
                     "\tdefault = FILE:" + dir_ + "/kdc.log\n");
  std::string client_conf =
      "[libdefaults]\n"
      "\tdefault_realm = " + realm_ + "\n"
      "\tdns_lookup_kdc = false\n"
      "\tdns_lookup_realm = false\n"
      "\trdns = false\n"
      "[realms]\n"
      "\t" + realm_ + " = {\n"
      "\t\tkdc = " + listen + "\n"
      "\t}\n";
  sandbox::WriteFile(dir_ + "/krb5.conf", client_conf);
  sandbox::WriteFile("/etc/krb5.conf", client_conf);
  setenv("KRB5_CONFIG", ("/etc/krb5.conf:" + dir_ + "/krb5.conf").c_str(), 1);

  // A second attempt finds the database the first one made and goes straight to the daemon. A tool
  // that fails gives kFailed, which Start doesn't retry, so a half-built database isn't picked up
  // here.
  if (!sandbox::Exists(dir_ + "/principal")) {
    if (!RunTool({kKdb5Util, "create", "-s", "-r", realm_, "-P", "test-master-key"}, dir_, why))
      return Outcome::kFailed;
    Principals all = principals_;
    all.emplace_back(kReadyUser, kReadyPassword);
    for (const auto &[name, password] : all) {
      // kadmin.local splits the -q text into words itself, so a name or password with a blank in
      // it would not arrive whole.
      if (!RunTool({kKadminLocal, "-r", realm_, "-q", "addprinc -pw " + password + " " + name},
                   dir_, why))
        return Outcome::kFailed;
    }
  }

  // With -n the daemon stays in the foreground: kdc_pid_ is then the server itself, which
  // WaitReady can watch for an exit and Stop can signal.
  kdc_pid_ = Spawn({kKrb5kdc, "-n"}, dir_, dir_ + "/krb5kdc.out");
  if (kdc_pid_ < 0) {
    *why = "can't start krb5kdc";
    return Outcome::kFailed;
  }
  return WaitReady(why);
}

TestKdc::Outcome TestKdc::WaitReady(std::string *why) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string principal = std::string(kReadyUser) + "@" + realm_;
  long rc = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(kdc_pid_, &status, WNOHANG) == kdc_pid_) {
      *why = "krb5kdc exited:\n" + sandbox::ReadFile(dir_ + "/krb5kdc.out") +
             sandbox::ReadFile(dir_ + "/kdc.log");
      // waitpid has reaped the child, so its pid may be given to another process; forgetting it
      // keeps Stop from signalling that one.
      kdc_pid_ = -1;
      return Outcome::kExited;
    }
    // A ticket proves more than an open port: the daemon has read its database and knows the
    // principal. The MEMORY cache lives inside this process, so polling leaves the default cache
    // untouched.
    rc = GetTicket(principal, kReadyPassword, "MEMORY:kdc-ready");
    if (rc == 0) return Outcome::kReady;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  *why = "krb5kdc gave no ticket in time (last error " + std::to_string(rc) + ")";
  Stop();
  return Outcome::kFailed;
}

void TestKdc::Stop() {
  // Guards the negation below: -1, no daemon, would become kill(1), 0 would hit our own process
  // group, and 1 would become kill(-1), every process we may signal.
  if (kdc_pid_ <= 1) return;
  kill(-kdc_pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  // waitpid gives 0 as long as the child runs. After five seconds of SIGTERM without effect the
  // group is killed, and the blocking Wait reaps the daemon so that no zombie is left.
  while (waitpid(kdc_pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(-kdc_pid_, SIGKILL);
      Wait(kdc_pid_);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kdc_pid_ = -1;
}

long GetTicket(const std::string &principal, const std::string &password,
               const std::string &ccname) {
  Context ctx = NewContext();
  if (!ctx) return -1;
  krb5_context c = ctx.get();
  krb5_principal raw = nullptr;
  krb5_error_code rc = krb5_parse_name(c, principal.c_str(), &raw);
  if (rc != 0) return rc;
  Principal me(raw, PrincipalFree{c});
  Ccache cc = Resolve(c, ccname);
  if (!cc) return -1;
  krb5_get_init_creds_opt *opt = nullptr;
  if ((rc = krb5_get_init_creds_opt_alloc(c, &opt)) != 0) return rc;
  // With an output cache set, the library initializes cc and stores the ticket there itself; creds
  // is just our own copy. It starts zeroed so that freeing it is also valid when no request was
  // made.
  rc = krb5_get_init_creds_opt_set_out_ccache(c, opt, cc.get());
  krb5_creds creds{};
  if (rc == 0)
    rc = krb5_get_init_creds_password(c, &creds, me.get(), password.c_str(), nullptr, nullptr, 0,
                                      nullptr, opt);
  krb5_free_cred_contents(c, &creds);
  krb5_get_init_creds_opt_free(c, opt);
  return rc;
}

std::string InitCache(const std::string &principal, const std::string &ccname) {
  Context ctx = NewContext();
  if (!ctx) return "";
  krb5_context c = ctx.get();
  krb5_principal raw = nullptr;
  if (krb5_parse_name(c, principal.c_str(), &raw) != 0) return "";
  Principal me(raw, PrincipalFree{c});
  Ccache cc(nullptr, CcacheClose{c});
  if (ccname.empty()) {
    Ccache def = Resolve(c, "");
    krb5_ccache fresh = nullptr;
    // The new cache takes the type of the default one, so for a collection type such as DIR it is
    // created in the default collection. def is needed for its type alone and is closed at the end
    // of this block.
    if (!def || krb5_cc_new_unique(c, krb5_cc_get_type(c, def.get()), nullptr, &fresh) != 0)
      return "";
    cc.reset(fresh);
  } else {
    cc = Resolve(c, ccname);
  }
  if (!cc || krb5_cc_initialize(c, cc.get(), me.get()) != 0) return "";
  return Describe(c, cc.get()).name;
}

bool SwitchTo(const std::string &ccname) {
  Context ctx = NewContext();
  if (!ctx) return false;
  Ccache cc = Resolve(ctx.get(), ccname);
  return cc && krb5_cc_switch(ctx.get(), cc.get()) == 0;
}

CacheInfo ReadCache(const std::string &ccname) {
  Context ctx = NewContext();
  if (!ctx) return {};
  Ccache cc = Resolve(ctx.get(), ccname);
  if (!cc) return {};
  return Describe(ctx.get(), cc.get());
}

CacheInfo ReadDefaultCache() { return ReadCache(""); }

std::vector<CacheInfo> ReadCollection() {
  std::vector<CacheInfo> all;
  Context ctx = NewContext();
  if (!ctx) return all;
  krb5_context c = ctx.get();
  krb5_cccol_cursor cur = nullptr;
  if (krb5_cccol_cursor_new(c, &cur) != 0) return all;
  krb5_ccache cc = nullptr;
  // The end of the collection is a success with a null cache, not an error, so both are tested.
  // owner closes each handle at the end of its round, after Describe has copied out what it needs.
  while (krb5_cccol_cursor_next(c, cur, &cc) == 0 && cc != nullptr) {
    Ccache owner(cc, CcacheClose{c});
    all.push_back(Describe(c, cc));
  }
  krb5_cccol_cursor_free(c, &cur);
  return all;
}

}  // namespace testkdc
