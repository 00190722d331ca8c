// The throw-away view of the file system, and small file helpers.
//
// The view: a private mount namespace; a tmpfs at /tmp of the old view holds
// the overlay's upper and work layers; the overlay's lower layer is the
// host's "/". Into the new root go /proc and /sys (bound), a fresh /dev
// (tmpfs with the host's ordinary device nodes bound in, so our own
// /dev/log never lands in the host's /dev), fresh /tmp and /run, and the
// source and build trees bound read-only (they may live on mounts the
// overlay does not show). Then chroot. The namespace, and everything
// written, goes away with the process.
#include "sandbox/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace sandbox {
namespace {

bool g_entered = false;
int g_host_root = -1;

bool Fail(std::string *why, const std::string &what) {
  if (why) *why = what + ": " + std::strerror(errno);
  return false;
}

bool WriteSmall(const std::string &path, const std::string &text) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// Unprivileged: a user namespace in which we are root. The kernel may still
// refuse the overlay over "/", and then the sandbox is not available.
bool BecomeRootInUserNamespace(std::string *why) {
  uid_t uid = geteuid();
  gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return Fail(why, "unshare(user, mount)");
  WriteSmall("/proc/self/setgroups", "deny");
  if (!WriteSmall("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
      !WriteSmall("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
    return Fail(why, "writing the user namespace's id maps");
  return true;
}

bool MountOrFail(const char *src, const std::string &dst, const char *type,
                 unsigned long flags, const char *data, std::string *why) {
  if (mount(src, dst.c_str(), type, flags, data) != 0)
    return Fail(why, std::string("mount ") + (type ? type : "bind") + " on " + dst);
  return true;
}

// A directory of the host opened before any mount of ours, so that it can
// still be shown after /tmp (where a build tree may live) is covered.
struct HostDir {
  std::string path;
  int fd = -1;
};

HostDir OpenHostDir(const char *path) {
  HostDir d;
  d.path = path ? path : "";
  if (!d.path.empty()) d.fd = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  return d;
}

bool BindReadOnly(const HostDir &dir, const std::string &root, std::string *why) {
  if (dir.fd < 0) return true;  // nothing to show
  std::string dst = root + dir.path;
  MakeDirs(dst);
  std::string src = "/proc/self/fd/" + std::to_string(dir.fd);
  if (!MountOrFail(src.c_str(), dst, nullptr, MS_BIND | MS_REC, nullptr, why)) return false;
  bool ok = MountOrFail(nullptr, dst, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_REC,
                        nullptr, why);
  close(dir.fd);
  return ok;
}

bool MakeDev(const std::string &root, std::string *why) {
  std::string dev = root + "/dev";
  if (!MountOrFail("tmpfs", dev, "tmpfs", MS_NOSUID, "mode=0755", why)) return false;
  for (const char *node : {"null", "zero", "full", "random", "urandom", "tty"}) {
    std::string src = std::string("/dev/") + node, dst = dev + "/" + node;
    if (access(src.c_str(), F_OK) != 0) continue;
    int fd = open(dst.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return Fail(why, "creating " + dst);
    close(fd);
    if (!MountOrFail(src.c_str(), dst, nullptr, MS_BIND, nullptr, why)) return false;
  }
  mkdir((dev + "/pts").c_str(), 0755);
  if (access("/dev/pts/ptmx", F_OK) == 0 &&
      !MountOrFail("/dev/pts", dev + "/pts", nullptr, MS_BIND | MS_REC, nullptr, why))
    return false;
  mkdir((dev + "/shm").c_str(), 01777);
  if (!MountOrFail("tmpfs", dev + "/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777", why))
    return false;
  if (access("/dev/net/tun", F_OK) == 0) {
    mkdir((dev + "/net").c_str(), 0755);
    int fd = open((dev + "/net/tun").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) close(fd);
    MountOrFail("/dev/net/tun", dev + "/net/tun", nullptr, MS_BIND, nullptr, why);
  }
  symlink("/proc/self/fd", (dev + "/fd").c_str());
  symlink("/proc/self/fd/0", (dev + "/stdin").c_str());
  symlink("/proc/self/fd/1", (dev + "/stdout").c_str());
  symlink("/proc/self/fd/2", (dev + "/stderr").c_str());
  symlink("pts/ptmx", (dev + "/ptmx").c_str());
  return true;
}

}  // namespace

bool Entered() { return g_entered; }

std::vector<std::string> SplitLines(const std::string &text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}
std::string Trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

std::map<std::string, std::string> IniSection(const std::string &path,
                                              const std::string &section) {
  std::map<std::string, std::string> out;
  bool inside = false;
  for (const std::string &line : SplitLines(ReadFile(path))) {
    std::string t = Trim(line);
    if (!t.empty() && t[0] == '[') {
      inside = t == "[" + section + "]";
      continue;
    }
    size_t eq = t.find('=');
    if (inside && eq != std::string::npos) out[Trim(t.substr(0, eq))] = Trim(t.substr(eq + 1));
  }
  return out;
}

int HostRootFd() { return g_host_root; }

bool Enter(std::string *why) {
  if (g_entered) return true;
  if (geteuid() != 0) {
    if (!BecomeRootInUserNamespace(why)) return false;
  } else if (unshare(CLONE_NEWNS) != 0) {
    return Fail(why, "unshare(mount)");
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return Fail(why, "making mounts private");
  g_host_root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (g_host_root < 0) return Fail(why, "opening the host's root");

#ifdef VELK_SOURCE_DIR
  const HostDir source_dir = OpenHostDir(VELK_SOURCE_DIR);
#else
  const HostDir source_dir;
#endif
#ifdef VELK_BINARY_DIR
  const HostDir binary_dir = OpenHostDir(VELK_BINARY_DIR);
#else
  const HostDir binary_dir;
#endif

  const std::string work = "/tmp";
  if (!MountOrFail("tmpfs", work, "tmpfs", 0, "mode=0700", why)) return false;
  const std::string up = work + "/u", wk = work + "/w", root = work + "/r";
  for (const std::string &d : {up, wk, root}) mkdir(d.c_str(), 0755);
  const std::string opts = "lowerdir=/,upperdir=" + up + ",workdir=" + wk;
  if (!MountOrFail("overlay", root, "overlay", 0, opts.c_str(), why)) return false;

  if (!MountOrFail("/proc", root + "/proc", nullptr, MS_BIND | MS_REC, nullptr, why) ||
      !MountOrFail("/sys", root + "/sys", nullptr, MS_BIND | MS_REC, nullptr, why) ||
      !MakeDev(root, why) ||
      !MountOrFail("tmpfs", root + "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777", why) ||
      !MountOrFail("tmpfs", root + "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755", why))
    return false;
  if (!BindReadOnly(source_dir, root, why) || !BindReadOnly(binary_dir, root, why)) return false;
  if (chdir(root.c_str()) != 0 || chroot(".") != 0 || chdir("/") != 0)
    return Fail(why, "chroot into the sandbox");
  mkdir("/run/lock", 01777);
  umask(022);
  // The directories every appliance has, so a test starts from one.
  for (const char *dir : {"/usr/velk/etc/private", "/usr/velk/sbin", "/etc/samba",
                          "/var/log", "/usr/local/bin", "/var/lib/samba"})
    MakeDirs(dir);
  // Programs of the tests that rewrite the machine's real paths check for
  // it before they do (this /run is the sandbox's own).
  WriteFile(kSandboxMarker, "");
  g_entered = true;
  return true;
}

void MakeDirs(const std::string &path, mode_t mode) {
  std::string part;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    part = path.substr(0, pos);
    if (!part.empty()) mkdir(part.c_str(), mode);
  }
}

void WriteFile(const std::string &path, const std::string &content, mode_t mode) {
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) MakeDirs(path.substr(0, slash));
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    std::fprintf(stderr, "sandbox::WriteFile(%s): %s\n", path.c_str(), std::strerror(errno));
    std::abort();
  }
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fprintf(stderr, "sandbox::WriteFile(%s): %s\n", path.c_str(), std::strerror(errno));
      std::abort();
    }
    done += static_cast<size_t>(n);
  }
  fchmod(fd, mode);
  close(fd);
}

std::string ReadFile(const std::string &path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

bool Exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

void Remove(const std::string &path) { unlink(path.c_str()); }

std::vector<std::string> DirNames(const std::string &dir, const std::string &prefix) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != ".." && name.compare(0, prefix.size(), prefix) == 0)
        names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

int RunInChild(const std::function<int()> &fn) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) _exit(fn());
  int status = 0;
  pid_t got;
  while ((got = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  // A wait that saw no end of the child (ECHILD, with SIGCHLD ignored) is
  // no exit status, least of all a success.
  if (got != pid) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

PidFileHolder::PidFileHolder(const std::string &path) {
  std::fflush(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    WriteFile(path, std::to_string(getpid()) + "\n");
    pause();
    _exit(0);
  }
  for (int i = 0; i < 500 && pid_ > 0 && ReadFile(path) != text(); i++) usleep(10000);
}

PidFileHolder::~PidFileHolder() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace sandbox
