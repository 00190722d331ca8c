// One rewrite of one shared file, for the fault loops: the test runs this
// program under strace, which kills it or fails a system call at the N-th
// write, sync, rename or open. Everything the program needs is loaded and
// opened before the rewrite starts; the getppid() call just before it marks
// where the test starts counting.
//
//   velk_fault_driver WRITER
//
// The result goes into the shared record named by VELK_FAULT_REPORT.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "domain_info.h"
#include "domaindb/fetch.h"
#include "faults/report.h"
#include "sandbox/sandbox.h"
#include "identity/trust.h"
#include "velksvc.h"
#include "velkwins.h"
#include "vlibc.h"

namespace {

// ---- the writers ------------------------------------------------------------

int SmbConfGlobal() {
  VLIBCSzHash *hash = VLIBCSzHashAlloc(64);
  if (hash == nullptr) return -100;
  // The -100 stays in place when a step before the write fails. The test counts a negative result
  // of this writer as a failure, so it needs no code of its own.
  int rc = -100;
  // Both calls get the address of the pointer, so later steps must use the variable `hash` and no
  // earlier copy of it.
  if (VELKSMBConfGlobalGet(&hash) >= 0 &&
      VLIBCSzHashSetValue(&hash, "server string", "rewritten under faults") >= 0)
    rc = VELKSMBConfGlobalSet(hash);
  VLIBCSzHashFree(hash);
  return rc;
}

int Krb5Conf() {
  // Static and value-initialised, so the fields not filled in below are zero.
  static VELKWinsJoinParam param{};
  std::snprintf(param.szRealm, sizeof param.szRealm, "CORP.EXAMPLE.COM");
  std::snprintf(param.szDCList, sizeof param.szDCList, "10.0.0.5,10.0.0.6:88,*");
  return VELKWinsCreateKrb5Conf(&param, 1, 0);
}

int DomainList() {
  VLIBCSzList *list = VLIBCSzListAlloc(4);
  if (list == nullptr) return -100;
  VLIBCSzListPush(&list, "CORP");
  VLIBCSzListPush(&list, "PARTNER");
  VLIBCSzListPush(&list, "SUBSIDIARY");
  velk::domaindb::WriteDomainList(list);
  VLIBCSzListFree(list);
  // The write's result does not show here. The test lists this writer as returning nothing and
  // judges it by the file alone.
  return 0;
}

int Workgroup() {
  static char name[128];
  return VELKWinsWorkgroup(name, sizeof name, "10.0.0.5");
}

int DomainInfo() {
  std::string err;
  bool ok = velkadapter::UpdateDomainInfo(
      velkadapter::kDomainInfoPath,
      [](velkadapter::DomainInfo *info) { info->Set("ads:dc_name", "dc2.corp.example.com"); },
      &err);
  return ok ? 0 : -1;
}

// The sanitizers' type checks test memory by writing it into a pipe of
// their own the first time a check site meets a class; a fault injected
// there ends the runtime, not the writer. A writer whose streams are met
// only inside it walks its own path once on a scratch file, before the
// count.
const std::map<std::string, std::function<void()>> &WarmUps() {
  static const std::map<std::string, std::function<void()>> warm_ups = {
      {"domain-info",
       [] {
         // A file there to read, as the target is.
         const char *scratch = "/run/velk-fault-warm.info";
         if (std::FILE *f = std::fopen(scratch, "w")) {
           std::fputs("ads:realm=WARM.EXAMPLE\n", f);
           std::fclose(f);
         }
         std::string err;
         velkadapter::UpdateDomainInfo(scratch, [](velkadapter::DomainInfo *) {}, &err);
         unlink(scratch);
       }},
  };
  return warm_ups;
}

const std::map<std::string, std::function<int()>> &Writers() {
  static const std::map<std::string, std::function<int()>> writers = {
      {"smbconf-global", SmbConfGlobal},
      {"section-key", [] { return VELKWinsSetGlobalSectionKey("server string", "set by key"); }},
      {"wins", [] { return VELKWinsSet("10.9.8.7"); }},
      {"smbinfo", [] { return VELKWinsDomainAddAdminGroup(); }},
      {"velkinfo", [] { return VLIBCINFOSetKeyValue("domainjoined", "yes"); }},
      {"nsswitch", [] { return VELKLDAPNssSet("passwd", "winbind", 1); }},
      {"krb5conf", Krb5Conf},
      {"workgroup", Workgroup},
      {"domain-info", DomainInfo},
      {"state", [] { return VELKWinsJoinStateSet("VELKWinsJoinDomain", "start"); }},
      {"domain-list", DomainList},
      {"trust-info", [] { return velk::identity::UpdateAllDomains(0); }},
      {"domain-ou", [] { return VELKWinsUpdateOU(); }},
      {"plain-db", [] { return VELKWinsBuildDomainDB(SZV_TYPE_USER); }},
  };
  return writers;
}

// ---- descriptors ---------------------------------------------------------------

// /proc/self/fd, read again through a descriptor opened before the
// rewrite: the loops fail opens, and a fresh listing would need one.
int g_fd_dir = -1;

// The record layout that getdents64 fills in. Field order and widths are the kernel's and must not
// change; the name runs on past the struct, within d_reclen bytes.
struct Dirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

std::set<int> OpenFds() {
  std::set<int> fds;
  // The previous listing left the offset at the end, so without the rewind a second call would
  // find nothing.
  if (lseek(g_fd_dir, 0, SEEK_SET) != 0) return fds;
  alignas(8) char buf[8192];
  for (;;) {
    long n = syscall(SYS_getdents64, g_fd_dir, buf, sizeof buf);
    // Zero is the end of the directory and a negative value an error; either way the set holds
    // what was read so far.
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      auto *e = reinterpret_cast<Dirent64 *>(buf + off);
      if (e->d_name[0] != '.') fds.insert(std::atoi(e->d_name));
      off += e->d_reclen;
    }
  }
  return fds;
}

// Lists the numbers in `after` that are not in `before`: {0,1,2} against {0,1,2,5} gives "5=<path>
// ". It uses readlink, which opens nothing and is not among the calls the test makes fail.
std::string DescribeNew(const std::set<int> &before, const std::set<int> &after) {
  std::string text;
  for (int fd : after) {
    if (before.count(fd)) continue;
    char link[64], target[512] = "";
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    // readlink writes no terminator; the size passed to it leaves room for this one.
    if (n > 0) target[n] = '\0';
    text += std::to_string(fd) + "=" + target + " ";
  }
  return text;
}

// ---- the full tmpfs --------------------------------------------------------------

struct Kept {
  std::string content;
  mode_t mode;
};

bool ReadAll(const std::string &path, std::string *out) {
  FILE *f = std::fopen(path.c_str(), "rbe");
  if (f == nullptr) return false;
  char buf[8192];
  size_t n;
  out->clear();
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  std::fclose(f);
  return true;
}

bool WriteAll(const std::string &path, const std::string &data, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  // fchmod sets the exact mode, since the one given to open is cut by the umask. It stands before
  // `&& ok`, as close does below, so that both run even after a failed write.
  ok = fchmod(fd, mode) == 0 && ok;
  return close(fd) == 0 && ok;
}

// A directory that can't be opened gives an empty set, which CheckTmpfs then reports as every kept
// file lost.
std::set<std::string> Names(const std::string &dir) {
  std::set<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (struct dirent *e = readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.insert(e->d_name);
  closedir(d);
  return names;
}

constexpr char kFiller[] = ".fault-filler";

// Puts a 64 KiB tmpfs over `dir` in a mount namespace of our own, with
// copies of the kept files, and fills it up.
bool FullTmpfs(const std::string &dir, const std::string &keep_list,
               std::map<std::string, Kept> *kept, std::string *why) {
  std::vector<std::string> names;
  // Splits at ':' and skips empty names. For "a:b:" start goes 0, 2, 4: "a" and "b" are taken, the
  // empty rest at 4 is not, and start 5 ends the loop.
  for (size_t start = 0; start <= keep_list.size();) {
    size_t colon = keep_list.find(':', start);
    if (colon == std::string::npos) colon = keep_list.size();
    if (colon > start) names.push_back(keep_list.substr(start, colon - start));
    start = colon + 1;
  }
  // The files are read into memory before the mount, because the tmpfs hides them afterwards.
  for (const std::string &name : names) {
    std::string path = dir + "/" + name;
    struct stat st {};
    Kept k;
    if (stat(path.c_str(), &st) != 0 || !ReadAll(path, &k.content)) {
      *why = "cannot read " + path;
      return false;
    }
    k.mode = st.st_mode & 07777;
    (*kept)[name] = k;
  }
  // A new namespace still shares mount events with the old one until its mounts are private.
  // Without that step the tmpfs could show up in the test's own view of the directory.
  if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) {
    *why = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    return false;
  }
  // The copies go in before the filler, while there is still room for them.
  for (const auto &[name, k] : *kept) {
    if (!WriteAll(dir + "/" + name, k.content, k.mode)) {
      *why = "cannot copy " + name;
      return false;
    }
  }
  int fd = open((dir + "/" + kFiller).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    *why = "cannot create the filler";
    return false;
  }
  static const char page[4096] = {};
  // Writes until the kernel refuses; a short write only means that another round follows.
  while (write(fd, page, sizeof page) > 0) {
  }
  // Any page-sized leftover is taken by single bytes.
  while (write(fd, page, 1) > 0) {
  }
  close(fd);
  return true;
}

// An empty note means intact. The first pass finds added and changed files, the second those that
// are gone; the filler is ours and is passed over.
std::string CheckTmpfs(const std::string &dir, const std::map<std::string, Kept> &kept) {
  std::string note;
  for (const std::string &name : Names(dir)) {
    if (name == kFiller) continue;
    auto it = kept.find(name);
    if (it == kept.end()) {
      note += "added " + name + "; ";
      continue;
    }
    std::string now;
    struct stat st {};
    if (!ReadAll(dir + "/" + name, &now) || now != it->second.content)
      note += "changed " + name + "; ";
    if (stat((dir + "/" + name).c_str(), &st) != 0 || (st.st_mode & 07777) != it->second.mode)
      note += "mode of " + name + "; ";
  }
  for (const auto &[name, k] : kept)
    if (!Names(dir).count(name)) note += "lost " + name + "; ";
  return note;
}

// Cuts the text to fit and always terminates it. The "%s" keeps a percent sign in a file name from
// being read as a format.
void CopyNote(char *dst, size_t size, const std::string &text) {
  std::snprintf(dst, size, "%s", text.c_str());
}

}  // namespace

// The writers rewrite the real /etc/samba/smb.conf and friends: only inside
// the tests' sandbox, never on the machine itself.
static bool InMachinesMountNamespace() { return access(sandbox::kSandboxMarker, F_OK) != 0; }

int main(int argc, char **argv) {
  if (InMachinesMountNamespace()) {
    std::fprintf(stderr, "%s: runs only inside the tests' sandbox\n", argv[0]);
    return 2;
  }
  if (argc != 2 || Writers().count(argv[1]) == 0) {
    std::fprintf(stderr, "usage: %s WRITER\n", argv[0]);
    return 2;
  }
  const char *report_path = std::getenv(faults::kReportEnv);
  if (report_path == nullptr) return 2;
  int rfd = open(report_path, O_RDWR | O_CLOEXEC);
  if (rfd < 0 || ftruncate(rfd, sizeof(faults::Report)) != 0) return 2;
  void *map = mmap(nullptr, sizeof(faults::Report), PROT_READ | PROT_WRITE, MAP_SHARED, rfd, 0);
  if (map == MAP_FAILED) return 2;
  close(rfd);
  auto *report = static_cast<faults::Report *>(map);
  std::memset(report, 0, sizeof *report);

  std::map<std::string, Kept> kept;
  const char *tmpfs_dir = std::getenv(faults::kTmpfsDirEnv);
  if (tmpfs_dir != nullptr) {
    std::string why;
    const char *keep = std::getenv(faults::kTmpfsKeepEnv);
    if (!FullTmpfs(tmpfs_dir, keep ? keep : "", &kept, &why)) {
      CopyNote(report->tmpfs_note, sizeof report->tmpfs_note, why);
      return 3;
    }
    report->tmpfs_used = 1;
  }

  // What stays open by design once used (the syslog connection, the
  // descriptors of the lock table) is opened before the count.
  openlog("velk_fault_driver", LOG_NDELAY, LOG_USER);
  if (VLIBCFileLock(VLIBC_LOCK_SMBCONF | 6, 1) == 0) VLIBCFileUnlock(VLIBC_LOCK_SMBCONF);
  if (VLIBCFileLock(VLIBC_LOCK_WINS | 6, 1) == 0) VLIBCFileUnlock(VLIBC_LOCK_WINS);
  if (auto warm = WarmUps().find(argv[1]); warm != WarmUps().end()) warm->second();
  const std::function<int()> &writer = Writers().at(argv[1]);
  g_fd_dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (g_fd_dir < 0) return 2;
  std::set<int> before = OpenFds();
  report->fds_before = static_cast<int32_t>(before.size());
  report->started = 1;

  syscall(SYS_getppid);  // the mark: counting starts after it
  report->rc = writer();

  std::set<int> after = OpenFds();
  report->fds_after = static_cast<int32_t>(after.size());
  CopyNote(report->leaked, sizeof report->leaked, DescribeNew(before, after));
  if (tmpfs_dir != nullptr) {
    std::string note = CheckTmpfs(tmpfs_dir, kept);
    report->tmpfs_intact = note.empty();
    CopyNote(report->tmpfs_note, sizeof report->tmpfs_note, note);
  }
  report->done = 1;
  return 0;
}
