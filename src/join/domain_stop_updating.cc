// A new membership makes the domain cache worthless: the runs rebuilding it
// are ended and its files removed, the fetch command's files of the old
// domains with them (they hold the old directory's names and DNs). Reports
// nothing; every removal is best effort, a missing file included.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>

#include "cache_form.h"
#include "frame/c_edge.h"
#include "velkwins.h"
#include "vlibc.h"

namespace velk::join {
namespace {

constexpr char kSource[] = "domain_join1";
using cacheform::kPrivateDir;

constexpr const char *kPidFiles[] = {cacheform::kPidFile[cacheform::kUser],
                                     cacheform::kPidFile[cacheform::kGroup],
                                     "/tmp/domain_list.pid"};
constexpr const char *kPlainFiles[] = {cacheform::kDomainListName,
                                       "domain_list.user",
                                       "domain_list.group",
                                       "trust_domain_info",
                                       "domain_ou",
                                       cacheform::kBuiltDbName[cacheform::kUser],
                                       cacheform::kBuiltDbName[cacheform::kGroup]};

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

// The domains of the membership that ends, as the fetch command names its
// files (upper-case NetBIOS names): those of domain_list, and the one the
// full databases' links lead to.
std::set<std::string> CachedDomains(const std::string &dir) {
  std::set<std::string> domains;
  auto add = [&](std::string_view name) {
    if (!name.empty() && name.back() == '\r') name.remove_suffix(1);
    // A name that would make a path of something else is no domain's.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
      return;
    std::string upper(name);
    for (char &c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    domains.insert(upper);
  };
  if (std::FILE *f = std::fopen((dir + cacheform::kDomainListName).c_str(), "re")) {
    char line[4096];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      std::string_view name(line);
      if (!name.empty() && name.back() == '\n') name.remove_suffix(1);
      add(name);
    }
    std::fclose(f);
  }
  for (const char *link : cacheform::kFullBase) {
    char target[4096] = {};
    ssize_t n = readlink((dir + link).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string_view name(target, static_cast<size_t>(n));
    name = name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1);
    const std::string base = std::string(link) + ".";
    if (name.substr(0, base.size()) == base) add(name.substr(base.size()));
  }
  return domains;
}

// The fetch command's files of one domain: its raw lists, its full
// databases (with SQLite's companions) and its DirSync cookie; no other name.
void RemoveFetchFiles(const std::string &dir, const std::string &domain) {
  for (cacheform::Kind k : {cacheform::kUser, cacheform::kGroup})
    unlink((dir + cacheform::RawListName(domain, k)).c_str());
  unlink((dir + cacheform::CookieName(domain)).c_str());
  for (cacheform::Kind k : {cacheform::kUser, cacheform::kGroup})
    for (const char *suffix : {"", "-wal", "-shm", "-journal"})
      unlink((dir + cacheform::FullDbName(domain, k) + suffix).c_str());
}

void StopDomainUpdating() {
  for (const char *pid_file : kPidFiles) StopRun(pid_file);

  const std::string dir = kPrivateDir;
  // Read before domain_list and the links go.
  for (const std::string &domain : CachedDomains(dir)) RemoveFetchFiles(dir, domain);
  for (const char *link : cacheform::kFullLink) RemoveDbLinkFiles(link);
  for (const char *name : kPlainFiles) unlink((dir + name).c_str());
  for (const char *db : cacheform::kBuiltDbName) {
    const std::string building = dir + db + cacheform::kBuildingSuffix;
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
