// Fetching the domains' users and groups: the fetch over a list of domains
// (VELKWinsGetDomainUGByDomain) and the driver that picks the domains and
// clears the raw lists first (VELKWinsGetDomainUG).
//
// The fetch itself is the appliance's "net ads velkdb", which stores what it
// read under /usr/velk/etc/private/; we only choose the server, retry, tell
// the "dirsvs" plug-ins about a first build and rewrite domain_list.
//
// Sections: the fetch command; the own domain; trusted domains; plug-ins
// and the first build; domain_list; the fetch over a list; the driver.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "cache_form.h"
#include "domaindb/cache_util.h"
#include "domaindb/fetch.h"
#include "frame/c_edge.h"
#include "frame/lock.h"
#include "frame/log.h"
#include "frame/owners.h"
#include "frame/paths.h"
#include "frame/replacement.h"
#include "kerberos/kerberos.h"
#include "identity/identity.h"
#include "velksvc.h"
#include "velkwins.h"
#include "vlibc.h"

namespace velk::domaindb {
namespace {

constexpr char kSource[] = "domain_get_ug";
using cacheform::kPrivateDir;
constexpr const char *kUserDb = cacheform::kBuiltDb[cacheform::kUser];
constexpr const char *kGroupDb = cacheform::kBuiltDb[cacheform::kGroup];
constexpr const char *kUserFullLink = cacheform::kFullLink[cacheform::kUser];
constexpr const char *kGroupFullLink = cacheform::kFullLink[cacheform::kGroup];
constexpr const char *kUserPidFile = cacheform::kPidFile[cacheform::kUser];
constexpr const char *kGroupPidFile = cacheform::kPidFile[cacheform::kGroup];
constexpr char kSupportKey[] = "supporttrustdomain";
constexpr char kPluginCategory[] = "dirsvs";
constexpr char kPluginAction[] = "dirsvs_db_refresh";

// Persons and groups, but not the built-in local groups (groupType
// 0x80000005), which mean nothing outside their own controller.
constexpr char kSearchFilter[] =
    "(|(objectCategory=Person)(&(objectCategory=group)(!(groupType=-2147483643))))";

constexpr int kListHint = 1024;
constexpr int kMaxDomains = 2048;
constexpr int kTrustAttempts = 5;
constexpr unsigned kRetryWait = 3;
constexpr int kAuthSeconds = 60;
constexpr int kProbeSeconds = 30;
constexpr int kPhasePre = 4;
constexpr int kPhasePost = 5;

enum class FetchMode { kUndecided, kSearch, kDirsync };

// Decided by the thread's first fetch and kept for its life: a domain
// controller does not change its kind between two refreshes.
thread_local FetchMode t_fetch_mode = FetchMode::kUndecided;

std::atomic<FetchSleepFn> g_sleep{nullptr};

void Wait() {
  FetchSleepFn fn = g_sleep.load();
  if (fn != nullptr) {
    fn(kRetryWait);
    return;
  }
  sleep(kRetryWait);
}

// The list may move when it grows, so it goes back into its owner after.
int Push(frame::SzList &list, const char *text) {
  return VLIBCSzListPush(frame::InOut(list), text);
}

int RefuseDomainName(const char *name) {
  VELK_LOG_ERR("%s:%d Invalid domain name: %s", kSource, __LINE__, name);
  VELK_ERR_SET(err::kBadArg);
  return -1;
}

// ---- the fetch command ------------------------------------------------------

// Windows 2000 controllers have no DirSync control: a plain search instead.
FetchMode DecideFetchMode() {
  char value[32] = {};
  if (VLIBCFileGetKeyValue(kDomainInfo, "rpc:server_type", value, sizeof value, 0) > 0 &&
      std::strcmp(value, "Windows 2000 LAN Manager") == 0 &&
      VLIBCFileGetKeyValue(kDomainInfo, "rpc:server_os", value, sizeof value, 0) > 0 &&
      std::strcmp(value, "Windows 5.0") == 0)
    return FetchMode::kSearch;
  return FetchMode::kDirsync;
}

}  // namespace

int RunDomainDbFetch(const char *server) {
  if (t_fetch_mode == FetchMode::kUndecided) t_fetch_mode = DecideFetchMode();

  const char *argv[10];
  int n = 0;
  argv[n++] = kNet;
  argv[n++] = "ads";
  argv[n++] = "velkdb";
  if (t_fetch_mode == FetchMode::kSearch) {
    argv[n++] = "search";
    argv[n++] = kSearchFilter;
  } else {
    argv[n++] = "dirsync";
  }
  // The machine account: no user's password is needed or exposed.
  argv[n++] = "-P";
  if (server != nullptr) {
    argv[n++] = "-S";
    argv[n++] = server;
  }
  argv[n] = nullptr;
  return VLIBCExecv(kNet, const_cast<char *const *>(argv), 1);
}

// ---- the own domain -------------------------------------------------------------

namespace {

// One server (or the command's own choice) and one retry.
bool FetchTwice(const char *server) {
  for (int attempt = 0; attempt < 2; attempt++) {
    if (RunDomainDbFetch(server) == 0) return true;
    if (server == nullptr)
      VELK_LOG_ERR("%s:%d Failed to get build domain db.", kSource, __LINE__);
    else
      VELK_LOG_ERR("%s:%d Failed to build db from DC ip %s with machine account.", kSource,
                   __LINE__, server);
    Wait();
  }
  return false;
}

}  // namespace

int FetchOwnDomainData() {
  if (kerberos::ADSJoined() == 0) {
    VELK_LOG_ERR("%s:%d not build domain db. XRV7.0 deprecated NT4 domain", kSource, __LINE__);
    return -1;
  }
  if (FetchTwice(nullptr)) return 0;

  char servers[128] = {};
  if (VLIBCFileGetKeyValue(kSmbConf, "password server", servers, sizeof servers, 0) < 1 ||
      servers[0] == '\0') {
    std::memset(servers, 0, sizeof servers);
    if (kerberos::GetKDCIP(servers, sizeof servers) != 1)
      VELK_LOG_DEBUG_PLATFORM("%s:%d query domain user/group fail using kdc ip=%s", kSource,
                              __LINE__, servers);
  }

  frame::SzList items(VLIBCSzListAlloc(kListHint));
  if (items) {
    int rc = VLIBCStrSep(servers, ",", frame::InOut(items));
    if (rc >= 0) {
      for (int i = 0; i < items->nItem; i++) {
        char server[64] = {};
        std::strncpy(server, VLIBCSzListGet(items.get(), i), sizeof server - 1);
        // "address:port", and the KDC list's line ends, leave the address.
        if (char *colon = std::strchr(server, ':')) *colon = '\0';
        // "*" asks for discovery, which the runs without a server just did.
        if (server[0] == '\0' || std::strchr(server, '*') != nullptr) continue;
        if (FetchTwice(server)) return 0;
      }
    }
  }
  VELK_LOG_ERR("%s:%d get own domain data fail", kSource, __LINE__);
  return -1;
}

// ---- trusted domains ---------------------------------------------------------------

namespace {

// A timed run counts only when it ended by itself with 0.
template <typename... Args>
bool TimedNetOk(int seconds, Args... args) {
  int rc = VLIBCTimedExecWithEnv(seconds, kNet, args..., static_cast<char *>(nullptr));
  return rc == 0 && VLIBCErrGet() != VLIBC_ERR_TIMEOUT;
}

void ClearTimeout() {
  if (VLIBCErrGet() == VLIBC_ERR_TIMEOUT) VELK_ERR_SET(err::kNone);
}

}  // namespace

int CheckTrustDomainService(const char *szDomain) {
  VELK_CHECK_ARG(*szDomain != '\0', "'\\0' != *szDomain");
  if (kerberos::ADSJoined() == 0) return -1;
  char fqdn[256] = {};
  // A domain missing from the trust file reads as an empty name; with it,
  // "-S" would leave net to pick the own domain's controller.
  if (identity::GetDomainFQDN(szDomain, fqdn, sizeof fqdn) == -1 || fqdn[0] == '\0') return -1;
  const bool own = VELKWinsIsOwnDomain(szDomain) != 0;
  VELK_ERR_SET(err::kNone);

  if (own ? TimedNetOk(kAuthSeconds, "ads", "auth", "-P")
          : TimedNetOk(kAuthSeconds, "ads", "auth", "-S", fqdn, "-P"))
    return 0;

  // Which service is missing: the directory answers but refuses us, the
  // directory does not answer, or DNS does not even name it.
  ClearTimeout();
  if (own ? TimedNetOk(kProbeSeconds, "ads", "info")
          : TimedNetOk(kProbeSeconds, "ads", "info", "-S", fqdn)) {
    VELK_LOG_ERR("%s:%d domain [%s] auth/bind fail", kSource, __LINE__, szDomain);
    return -1;
  }
  ClearTimeout();
  if (TimedNetOk(kProbeSeconds, "lookup", "DC", fqdn))
    VELK_LOG_ERR("%s:%d domain [%s] LDAP service fail", kSource, __LINE__, szDomain);
  else
    VELK_LOG_ERR("%s:%d domain [%s] DNS check LDAP srv fail", kSource, __LINE__, szDomain);
  return -1;
}

int FetchTrustDomainData(const char *szDomain) {
  char fqdn[256] = {};
  if (identity::GetDomainFQDN(szDomain, fqdn, sizeof fqdn) >= 0 && fqdn[0] != '\0' &&
      CheckTrustDomainService(szDomain) == 0) {
    for (int attempt = 0; attempt < kTrustAttempts; attempt++) {
      if (RunDomainDbFetch(fqdn) == 0) return 0;
      VELK_LOG_ERR("%s:%d Failed to build domain db from %s. retry %d", kSource, __LINE__, fqdn,
                   attempt);
      Wait();
    }
  }
  VELK_LOG_ERR("%s:%d get (%s) domain data fail", kSource, __LINE__, szDomain);
  return -1;
}

// ---- plug-ins and the first build -------------------------------------------------------

namespace {

// A full database is there when its link names a file that exists; a
// relative target lies beside the link.
bool FullDbPresent(const char *link) {
  char target[4096] = {};
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n < 1 || n > 4094) return false;
  if (target[0] == '/') return VLIBCFileExist(target) == 1;
  char beside[sizeof kPrivateDir + sizeof target];
  std::snprintf(beside, sizeof beside, "%s%s", kPrivateDir, target);
  return VLIBCFileExist(beside) == 1;
}

int PreparePlugin(frame::Plugin *plugin) {
  VLIBPlugin *raw = nullptr;
  int rc = VLIBPluginSDKInit(kPluginCategory, kPluginAction, &raw);
  plugin->reset(raw);
  return rc;
}

}  // namespace

bool IsDomainDbMissing() {
  return VLIBCFileExist(kUserDb) != 1 && !FullDbPresent(kUserFullLink) &&
         VLIBCFileExist(kGroupDb) != 1 && !FullDbPresent(kGroupFullLink);
}

int RunDbRefreshPlugin(int phase, VLIBPlugin *pPlugin, int isGroup, int result) {
  VELK_CHECK_ARG(pPlugin != nullptr, "((void *)0) != pPlugin");
  if (VLIBPluginSetArg(pPlugin, "SERVER_TYPE", "domain") < 0) return -1;
  if (VLIBPluginSetArg(pPlugin, "DB_TYPE", isGroup != 0 ? "group" : "user") < 0) return -1;
  if (phase == kPhasePost && VLIBPluginSetArgByInt(pPlugin, "RESULT", result) < 0) return -1;
  return VLIBPluginAction(phase, pPlugin);
}

// ---- domain_list -------------------------------------------------------------------------

void WriteDomainList(const VLIBCSzList *list) {
  frame::Replacement out(kDomainList);
  std::FILE *f = out.Create() ? out.Stream() : nullptr;
  if (f == nullptr) return;
  bool ok = true;
  for (int i = 0; ok && i < list->nItem; i++)
    ok = std::fprintf(f, "%s\n", VLIBCSzListGet(list, i)) >= 0;
  // A short file must not replace the whole one readers have.
  if (!ok || !out.Sync()) return;
  if (!out.Commit()) {
    VELK_LOG_DEBUG("%s:%d Cannot rename %s to %s, just go through", kSource, __LINE__,
                   out.path().c_str(), kDomainList);
    out.Leave();
  }
}

void SetFetchSleepForTests(FetchSleepFn fn) { g_sleep.store(fn); }

// ---- the fetch over a list ------------------------------------------------------------------

namespace {

// Testing the PID file and writing it are two steps: runs started together
// would all find no live run and all go ahead. Under this lock the two are
// one, for every fetch of either kind; it is held for no longer than that.
constexpr unsigned kPidFileLock = 0x8D6;

enum class Claim { kOurs, kHeld, kFailed };

// kOurs when the PID file now names us; kHeld when a live run holds it;
// kFailed, logged with its cause, when it could not be locked or written.
Claim ClaimPidFile(const char *pid_file) {
  frame::HeldLock lock;
  if (!lock.Take(kPidFileLock)) {
    VELK_LOG_ERR_PLATFORM("%s:%d PID file %s can't be locked", kSource, __LINE__, pid_file);
    return Claim::kFailed;
  }
  if (VELKWinsCheckPidFile(pid_file) >= 0) return Claim::kHeld;
  // A PID file that could not be written claims nothing: another run would
  // find no live run and go ahead too.
  if (VLIBCProcPidFileCreate(pid_file) != 0) {
    VELK_LOG_ERR_PLATFORM("%s:%d PID file %s can't be written", kSource, __LINE__, pid_file);
    return Claim::kFailed;
  }
  return Claim::kOurs;
}

// The domains of the list, in order, into domain_list. 0, or -1 when the
// workgroup can't be read (domain_list then stays as it was).
int FetchDomains(const VLIBCSzList *domains, bool trusts, frame::SzList &served) {
  char workgroup[128] = {};
  if (VELKWorkgroupGet(workgroup, sizeof workgroup) != 0) return -1;

  const int count = domains->nItem < kMaxDomains ? domains->nItem : kMaxDomains;
  for (int i = 0; i < count; i++) {
    const char *domain = VLIBCSzListGet(domains, i);
    if (domain == nullptr || *domain == '\0') continue;
    if (!trusts && VLIBCUnicodeUTF8StrCaseCmp(domain, workgroup) != 0) continue;
    // Such a name would lead the cache's files out of their directory. It
    // is no domain of ours; the others still get their refresh.
    if (!IsFileNamePart(domain)) {
      VELK_LOG_ERR("%s:%d Invalid domain name: %s", kSource, __LINE__, domain);
      continue;
    }
    char upper[128] = {};
    if (VLIBCUnicodeUTF8StrUpper(domain, upper, sizeof upper) < 0) continue;

    // The own domain stays listed even when its controllers failed us:
    // its previous data are still the best there is.
    bool serve;
    if (VELKWinsIsOwnDomain(domain) != 0) {
      FetchOwnDomainData();
      serve = true;
    } else {
      serve = FetchTrustDomainData(upper) == 0;
    }
    if (serve && Push(served, domain) < 0)
      VELK_LOG_ERR_PLATFORM("%s:%d push new domain list fail", kSource, __LINE__);
  }
  WriteDomainList(served.get());
  return 0;
}

int GetDomainUGByDomain(int type, VLIBCSzList **pListDomain) {
  const bool trusts = VELKWinIsEnableTrustDomain() != 0;
  VELK_CHECK_ARG(pListDomain != nullptr, "((void *)0) != pListDomain");
  VELK_CHECK_ARG(*pListDomain != nullptr, "NULL != *pListDomain");
  const VLIBCSzList *domains = *pListDomain;

  if (kerberos::ADSJoined() == 0) {
    VELK_LOG_ERR("%s:%d not build domain db. XRV7.0 deprecated NT4 domain", kSource, __LINE__);
    return 0;
  }
  frame::SzList served(VLIBCSzListAlloc(kListHint));
  if (!served) return -1;
  if (VLIBCSupportGet(kSupportKey) == 0) {
    VELK_ERR_SET(err::kNoTrustSupport);
    return -1;
  }

  const char *pid_file = type == 0 ? kUserPidFile : kGroupPidFile;
  switch (ClaimPidFile(pid_file)) {
    case Claim::kOurs:
      break;
    case Claim::kHeld:
      VELK_LOG_ERR("%s:%d Other process are updating the domain user/group.", kSource,
                   __LINE__);
      return -1;
    case Claim::kFailed:
      return -1;
  }

  int result = 0;
  const bool first_build = IsDomainDbMissing();
  frame::Plugin user_plugin, group_plugin;
  bool fetch = true;
  if (first_build) {
    if (PreparePlugin(&user_plugin) < 0 || PreparePlugin(&group_plugin) < 0) {
      VELK_LOG_ERR_PLATFORM("%s:%d VLIBPluginInit(%s) failed ", kSource, __LINE__, kPluginAction);
      unlink(pid_file);
      result = -1;
      fetch = false;
    } else if (RunDbRefreshPlugin(kPhasePre, user_plugin.get(), 0, 0) < 0 ||
               RunDbRefreshPlugin(kPhasePre, group_plugin.get(), 1, 0) < 0) {
      VELK_LOG_ERR("%s:%d Fail to execute Domain refresh plugin (PRE)", kSource, __LINE__);
    }
  }

  if (fetch) {
    // Stopping a run signals this group, which reaches the net runs too.
    if (getpgid(0) != getpid() && setpgid(0, 0) != 0)
      VELK_LOG_ERR("%s:%d error set PGID:%m", kSource, __LINE__);
    result = FetchDomains(domains, trusts, served);
    unlink(pid_file);
  }

  if (first_build) {
    const std::pair<frame::Plugin *, int> plugins[] = {{&user_plugin, 0}, {&group_plugin, 1}};
    for (const auto &[plugin, is_group] : plugins) {
      if (VLIBPluginHasInit(plugin->get()) != 0 &&
          RunDbRefreshPlugin(kPhasePost, plugin->get(), is_group, result) < 0)
        VELK_LOG_ERR("%s:%d Fail to execute Domain refresh plugin (POST)", kSource, __LINE__);
      plugin->reset();
    }
  }
  return result;
}

// ---- the driver ------------------------------------------------------------------------------

// winbind's domains, a line each; empty lines give none.
int ReadWinbindList(frame::SzList &domains) {
  if (VLIBCFileExist(kWinbindList) != 1) {
    if (VELKWinsIsDbBuilding() != 0) {
      VELK_ERR_SET(err::kDbBuilding);
    } else {
      VELK_ERR_SET(err::kNotAvailable);
      VELK_LOG_ERR("%s:%d can't find %s", kSource, __LINE__, kWinbindList);
    }
    return -1;
  }
  frame::File in(std::fopen(kWinbindList, "re"));
  if (!in) {
    VELK_ERR_SET(err::kOpen);
    return -1;
  }
  frame::LineBuffer line;
  ssize_t len;
  int rc = 0;
  while (rc == 0 && (len = getline(&line.p, &line.cap, in.get())) >= 0) {
    char *text = line.p;
    if (text[0] == '\n') continue;
    // A last line without its line feed keeps its last character.
    if (len > 0 && text[len - 1] == '\n') text[len - 1] = '\0';
    // A name unfit for a file name is left out by the fetch, not here: one
    // such line must not stop the refresh of every other domain.
    if (Push(domains, text) < 0) {
      VELK_LOG_ERR_PLATFORM("%s:%d VLIBCSzListPush failed!! ", kSource, __LINE__);
      rc = -1;
    }
  }
  if (rc == 0 && std::ferror(in.get())) rc = -1;
  return rc;
}

int GetDomainUG(int type, const char *szDomain) {
  if (VLIBCSupportGet(kSupportKey) == 0) {
    VELK_ERR_SET(err::kNoTrustSupport);
    return -1;
  }
  frame::SzList domains(VLIBCSzListAlloc(kListHint));
  frame::SzList raw_lists(VLIBCSzListAlloc(kListHint));
  if (!domains || !raw_lists) return -1;
  if (static_cast<unsigned>(type) > 1) {
    VELK_ERR_SET(err::kBadArg);
    return -1;
  }

  const bool trusts = VELKWinIsEnableTrustDomain() != 0;
  if (szDomain != nullptr) {
    if (!IsFileNamePart(szDomain)) return RefuseDomainName(szDomain);
    if (!trusts && VELKWinsIsOwnDomain(szDomain) == 0) return -1;
    if (Push(domains, szDomain) < 0) return -1;
  } else if (!trusts) {
    char workgroup[128] = {};
    if (VELKWorkgroupGet(workgroup, sizeof workgroup) != 0) return -1;
    if (Push(domains, workgroup) < 0) return -1;
  } else if (ReadWinbindList(domains) != 0) {
    return -1;
  }

  // That run fetches what we would.
  if (VELKWinsCheckPidFile(type == 0 ? kUserPidFile : kGroupPidFile) >= 0) return 0;

  // A refresh of all domains starts from nothing: a domain that is gone
  // must not keep its raw list.
  if (szDomain == nullptr) {
    const std::string prefix_text = cacheform::RawListName("", type == 0 ? cacheform::kUser
                                                                          : cacheform::kGroup);
    const char *prefix = prefix_text.c_str();
    int rc = VLIBCFileEnumDir(kPrivateDir, prefix, frame::InOut(raw_lists),
                              VLIBC_ENUM_SORT | VLIBC_ENUM_FILES);
    if (rc < 0) {
      int err = errno;
      VELK_LOG_ERR("%s:%d Failed to enum file for '%s%s'. errno=[%d/%m]", kSource, __LINE__,
                   kPrivateDir, prefix, err);
      return -1;
    }
    for (int i = 0; i < raw_lists->nItem; i++) {
      char path[4096];
      std::snprintf(path, sizeof path, "%s%s", kPrivateDir, VLIBCSzListGet(raw_lists.get(), i));
      unlink(path);
    }
  }

  VLIBCSzList *list = domains.get();
  if (GetDomainUGByDomain(type, &list) != 0) {
    VELK_LOG_ERR("%s:%d query domain user/group fail using specify domain=%s", kSource,
                 __LINE__, szDomain != nullptr ? szDomain : "(all)");
    return -1;
  }
  return 0;
}

}  // namespace
}  // namespace velk::domaindb

extern "C" int VELKWinsGetDomainUGByDomain(int type, VLIBCSzList **pListDomain) {
  return velk::frame::Guard("domain_get_ug", [&] {
    return velk::domaindb::GetDomainUGByDomain(type, pListDomain);
  });
}

extern "C" int VELKWinsGetDomainUG(int type, const char *szDomain) {
  return velk::frame::Guard("domain_get_ug",
                            [&] { return velk::domaindb::GetDomainUG(type, szDomain); });
}
