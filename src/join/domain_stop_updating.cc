// A new membership makes the domain cache worthless: the runs rebuilding it
// are ended and its files removed. Reports nothing; every removal is best
// effort, a missing file included.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "frame/c_edge.h"
#include "velkwins.h"

namespace velk::join {
namespace {

constexpr char kSource[] = "domain_join1";
constexpr char kPrivate[] = "/usr/velk/etc/private/";

constexpr const char *kPidFiles[] = {"/tmp/domain_user.pid", "/tmp/domain_group.pid",
                                     "/tmp/domain_list.pid"};
constexpr const char *kPlainFiles[] = {"domain_list",       "domain_list.user",
                                       "domain_list.group", "trust_domain_info",
                                       "domain_ou",         ".db.domain_user",
                                       ".db.domain_group"};

void StopRun(const char *pid_file) {
  int pid = VLIBCReadPidFile(pid_file);
  // 1 or less names no process of ours: kill() would reach whole groups.
  if (pid <= 1) return;
  kill(-pid, SIGTERM);
  // Returns at once unless the run is our own child.
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  unlink(pid_file);
}

// A database reached through a link: the file it names, that file's
// companions, then the link.
void RemoveDbLinkFiles(const char *path) {
  char target[4096] = {};
  ssize_t n = readlink(path, target, sizeof target - 1);
  // Only a link has companions; a relative target lies beside the link.
  if (n > 0 && n <= 4094) {
    std::string db(target, static_cast<size_t>(n));
    if (db.front() != '/') {
      std::string link(path);
      size_t slash = link.rfind('/');
      if (slash != std::string::npos) db = link.substr(0, slash + 1) + db;
    }
    for (const char *suffix : {"", "-wal", "-shm", "-journal"}) unlink((db + suffix).c_str());
  }
  unlink(path);
}

void StopDomainUpdating() {
  for (const char *pid_file : kPidFiles) StopRun(pid_file);

  const std::string dir = kPrivate;
  RemoveDbLinkFiles((dir + ".db.domain_user_full").c_str());
  RemoveDbLinkFiles((dir + ".db.domain_group_full").c_str());
  for (const char *name : kPlainFiles) unlink((dir + name).c_str());
  for (const char *db : {".db.domain_user", ".db.domain_group"}) {
    const std::string building = dir + db + ".building";
    if (VLIBCFileExist(building.c_str())) unlink(building.c_str());
  }
  unlink("/etc/samba/smb.join.conf");
}

}  // namespace
}  // namespace velk::join

extern "C" void VELKWinsStopDomainUpdating(void) {
  velk::frame::Guard(velk::join::kSource, [] {
    velk::join::StopDomainUpdating();
    return 0;
  });
}
