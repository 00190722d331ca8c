// The appliance's domain state, read from the files where the system keeps
// it: velkinfo.conf flags, the [global] section of smb.conf, smbinfo.conf,
// and the domain cache's directory.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include <utility>

#include "cache_form.h"
#include "internal.h"
#include "velksvc.h"

namespace vlibc {
namespace {

// Answers questions about domain membership by reading configuration files afresh on each call,
// with nothing cached between calls. Flags come out as 1 or 0, with an unreadable source counted
// as 0, while the calls that fetch a name or a list return -1 on failure. Reading a [global] value
// underlies the realm and workgroup getters, the own-domain test and the fallback of the domain
// listing.
constexpr char kSource[] = "domain_state";
constexpr char kInfoConf[] = "/etc/velkinfo.conf";
constexpr char kSmbConf[] = "/etc/samba/smb.conf";
constexpr char kSmbInfoConf[] = "/etc/samba/smbinfo.conf";
using velk::cacheform::kPrivateDir;

// A flag is on only when its value is exactly "yes"; anything else,
// including no file, is off.
int IsYes(const char *path, const char *section, const char *key) {
  KeptErrState no_failure;
  char value[8] = "";
  int len = section ? VLIBCFileGetSectionValue(path, section, key, value, sizeof value)
                    : VLIBCFileGetKeyValue(path, key, value, sizeof value, 0);
  // Length and text must both agree, so "Yes", "1" and an empty value are all off.
  return len == 3 && std::strcmp(value, "yes") == 0;
}

// [global] key of smb.conf; false when absent, empty or unreadable.
bool GlobalValue(const char *key, std::string *out) {
  // The first call, without a buffer, asks for the size needed, which counts the terminating zero:
  // 5 for CORP, and 1 for an empty value, which is treated as absent.
  int need = VLIBCFileGetSectionValue(kSmbConf, "global", key, nullptr, 0);
  if (need < 0) return false;
  if (need <= 1) {
    VLIBC_SET_ERR(VLIBC_ERR_NOTFOUND);
    return false;
  }
  std::string value(static_cast<size_t>(need), '\0');
  // The file is read a second time and may have changed since the size was taken, so a value gone
  // by now is reported as not found.
  if (VLIBCFileGetSectionValue(kSmbConf, "global", key, value.data(), need) <= 0) {
    VLIBC_SET_ERR(VLIBC_ERR_NOTFOUND);
    return false;
  }
  // Drops the terminating zero, and any surplus if the value became shorter between the two reads.
  value.resize(std::strlen(value.c_str()));
  *out = std::move(value);
  return true;
}

int GlobalGet(const char *key, char *buf, int cb) {
  if (buf == nullptr || cb <= 0) {
    VLIBC_SET_ERR(VLIBC_ERR_BADARG);
    return -1;
  }
  // Emptied first, so a failed lookup leaves an empty string and not the caller's old content.
  buf[0] = '\0';
  std::string value;
  if (!GlobalValue(key, &value)) return -1;
  CopyOut(value, buf, cb);
  return 0;
}

int IsOwnDomain(const char *domain) {
  if (domain == nullptr || *domain == '\0') return 0;
  // No smb.conf, or no workgroup or realm in it: not ours, no failure.
  KeptErrState no_failure;
  // Either name will do, the short workgroup or the realm, compared without regard to case.
  for (const char *key : {"workgroup", "realm"}) {
    std::string value;
    if (GlobalValue(key, &value) && VLIBCUnicodeUTF8StrCaseCmp(domain, value.c_str()) == 0)
      return 1;
  }
  return 0;
}

int IsDbBuilding() {
  struct stat st;
  for (const char *name : velk::cacheform::kBuildingName) {
    std::string path = std::string(kPrivateDir) + name;
    // The entry itself is tested, so a link counts even if its target is gone. One of the names is
    // enough.
    if (lstat(path.c_str(), &st) == 0) return 1;
  }
  return 0;
}

struct ListOwner {
  VLIBCSzList **where;
  VLIBCSzList *ours;  // allocated here; freed unless the call succeeds
  ~ListOwner() {
    // A list the caller passed in is never freed here; after a failure it may keep the entries
    // added so far.
    if (ours != nullptr) {
      VLIBCSzListFree(ours);
      *where = nullptr;
    }
  }
};

int EnumAllDomains(VLIBCSzList **list) {
  if (list == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BADARG);
    return -1;
  }
  ListOwner owner{list, nullptr};
  if (*list == nullptr) {
    *list = owner.ours = VLIBCSzListAlloc(16);
    if (*list == nullptr) return -1;
  }
  std::string content;
  const std::string path = std::string(kPrivateDir) + velk::cacheform::kDomainListName;
  if (!ReadWholeFile(path, &content)) {
    // Only a missing file falls back to the workgroup. One that exists but can't be read is a
    // failure, and an empty one gives 0 domains.
    if (errno != ENOENT) {
      VLIBC_SET_ERR(ErrnoCode(Op::kRead, errno));
      return -1;
    }
    std::string workgroup;
    if (!GlobalValue("workgroup", &workgroup)) return -1;
    if (VLIBCSzListPush(list, workgroup.c_str()) < 0) return -1;
    owner.ours = nullptr;
    return 1;
  }
  int added = 0;
  std::string_view rest(content);
  while (!rest.empty()) {
    size_t lf = rest.find('\n');
    std::string line(rest.substr(0, lf));
    // A last line without a line feed still counts: "A\r\n\nB" pushes A and B and returns 2.
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (VLIBCSzListPush(list, line.c_str()) < 0) return -1;
    added++;
  }
  owner.ours = nullptr;
  // Counts what this call added, not what a list passed in already held.
  return added;
}

}  // namespace
}  // namespace vlibc

using vlibc::Guarded;

extern "C" int VELKWinsIsJoined(void) {
  return vlibc::IsYes(vlibc::kInfoConf, nullptr, "domainjoined");
}

extern "C" int VELKWinsIsVelkADS(void) {
  return vlibc::IsYes(vlibc::kInfoConf, nullptr, "velkadserver");
}

extern "C" int VELKHAIsRunning(void) {
  return vlibc::IsYes(vlibc::kInfoConf, nullptr, "ha_running");
}

extern "C" int VELKWinIsEnableTrustDomain(void) {
  return vlibc::IsYes(vlibc::kSmbInfoConf, "global", "enable trusted domains");
}

extern "C" int VELKWinsRealmGet(char *szBuf, int cbBuf) {
  return Guarded(vlibc::kSource, -1, [&] { return vlibc::GlobalGet("realm", szBuf, cbBuf); });
}

extern "C" int VELKWorkgroupGet(char *szBuf, int cbBuf) {
  return Guarded(vlibc::kSource, -1, [&] { return vlibc::GlobalGet("workgroup", szBuf, cbBuf); });
}

extern "C" int VELKWinsIsOwnDomain(const char *szDomain) {
  int rc = Guarded(vlibc::kSource, -1, [&] { return vlibc::IsOwnDomain(szDomain); });
  // A failure reported as -1 becomes 0, so callers can use the answer as a plain truth value.
  return rc > 0 ? 1 : 0;
}

extern "C" int VELKWinsIsDbBuilding(void) {
  return Guarded(vlibc::kSource, -1, [] { return vlibc::IsDbBuilding(); }) > 0 ? 1 : 0;
}

extern "C" int VELKWinsEnumAllDomains(VLIBCSzList **ppList) {
  return Guarded(vlibc::kSource, -1, [&] { return vlibc::EnumAllDomains(ppList); });
}
