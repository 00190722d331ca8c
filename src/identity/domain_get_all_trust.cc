// The trusted-domain files: domain_list and winbind_domain_list (one domain
// name a line) and trust_domain_info (a section per domain with its "FQDN"
// and "SID"), kept from winbind's answers, and the two lookups over the
// trust file.
//
// No lock is taken. Every file is written under "<target>.<pid>.velktmp" and renamed
// into place, the seeds only while the target is still missing, so that two
// updates running side by side never overwrite each other's files and a
// reader sees an old file or a new one, whole.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "cache_form.h"
#include "frame/c_edge.h"
#include "frame/log.h"
#include "frame/owners.h"
#include "frame/paths.h"
#include "frame/replacement.h"
#include "kerberos/kerberos.h"
#include "identity/trust.h"
#include "velksvc.h"
#include "velkwins.h"

namespace velk::identity {
namespace {

constexpr char kSource[] = "domain_get_all_trust";
constexpr char kTrustInfo[] = VELK_CACHE_PRIVATE_DIR "trust_domain_info";
constexpr char kSupportKey[] = "supporttrustdomain";
constexpr char kSeedLineFmt[] = "\t%s=%s\n";
constexpr int kWaitSleeps = 180;

// The whole file is `data`, on disk, or false.
bool WriteWhole(frame::Replacement &file, std::string_view data) {
  return file.Create() && file.Write(data) && file.Sync();
}

// wbinfo with its arguments, its output in the file; the runner's result
// (0 when the program ran and exited with 0, and what it wrote is on disk).
template <typename... Args>
int RunInto(frame::Replacement &file, Args... args) {
  if (!file.Create() || !file.Close()) return -1;
  int rc = VELKWinsExcuteCmdToFile(file.path().c_str(), "r", "w", kWbinfo, args...,
                                   static_cast<char *>(nullptr));
  if (rc == 0 && !file.Sync()) return -1;
  return rc;
}

// The own domain's NetBIOS name in upper case; false when it can't be had.
bool UpperWorkgroup(char (&upper)[128]) {
  char workgroup[128] = "";
  if (VELKWorkgroupGet(workgroup, sizeof workgroup) != 0) return false;
  return VLIBCUnicodeUTF8StrUpper(workgroup, upper, sizeof upper) >= 0;
}

// A seed goes into place only while the target is still missing: a file
// made meanwhile by winbind or another update is newer than ours.
void PlaceSeed(frame::Replacement &seed) {
  if (seed.CommitIfAbsent() == frame::Replacement::Placed::kFailed)
    VELK_LOG_DEBUG("%s:%d Cannot rename %s to %s, just go through", kSource, __LINE__,
                   seed.path().c_str(), seed.target());
}

void SeedDomainList() {
  if (VLIBCFileExist(kDomainList)) return;
  frame::Replacement seed(kDomainList);
  char workgroup[128] = "";
  if (!UpperWorkgroup(workgroup)) return;
  if (!WriteWhole(seed, std::string(workgroup) + "\n")) return;
  PlaceSeed(seed);
}

void SeedTrustInfo() {
  if (VLIBCFileExist(kTrustInfo)) return;
  frame::SzHash hash(VLIBCSzHashAlloc(1024));
  if (!hash) return;
  frame::Replacement seed(kTrustInfo);

  char realm[256] = "", upper_realm[256] = "";
  if (VELKWinsRealmGet(realm, sizeof realm) != 0) return;
  if (VLIBCUnicodeUTF8StrUpper(realm, upper_realm, sizeof upper_realm) < 0) return;
  char sid[1024] = "";
  if (VELKWinsGetDomainSID(sid, sizeof sid) <= 0) sid[0] = '\0';
  char workgroup[128] = "";
  if (!UpperWorkgroup(workgroup)) return;

  bool ok = VLIBCSzHashSetValue(frame::InOut(hash), "FQDN", upper_realm) >= 0;
  ok = ok && VLIBCSzHashSetValue(frame::InOut(hash), "SID", sid) >= 0;
  ok = ok && VLIBCSzHashSetValue(frame::InOut(hash), upper_realm, workgroup) >= 0;
  if (!ok) return;

  // The section goes into a file made fresh (a leftover of that name would
  // be merged into); and a seed the platform refused (a value it won't
  // write) must not go into place as a file without the own domain's section.
  if (!seed.Create() || !seed.Close()) return;
  if (VLIBCFileAddSection(seed.path().c_str(), workgroup, hash.get(), kSeedLineFmt) < 0) return;
  PlaceSeed(seed);
}

void WaitForWinbindList(int max_sleeps) {
  for (int n = 0; n < max_sleeps && !VLIBCFileExist(kWinbindList); n++) sleep(1);
}

int ProduceWinbindList() {
  if (VLIBCFileExist(kWinbindList)) return 0;
  frame::Replacement list(kWinbindList);
  if (RunInto(list, "-e") != 0) {
    char workgroup[128] = "";
    if (!UpperWorkgroup(workgroup) || !WriteWhole(list, std::string(workgroup) + "\n")) {
      list.Discard();
      VELK_LOG_ERR_PLATFORM("%s:%d Can't get domain trust list.", kSource, __LINE__);
      return -1;
    }
  }
  // winbind's own list may have come meanwhile: it wins.
  if (list.CommitIfAbsent() == frame::Replacement::Placed::kFailed) {
    VELK_LOG_ERR_PLATFORM("%s:%d Can't get domain trust list.", kSource, __LINE__);
    return -1;
  }
  return 0;
}

// The new file gets the mode and owner the old one had, as any rewrite
// would: the writer takes them when it creates the file.
int RegenerateTrustInfo() {
  frame::Replacement info(kTrustInfo);
  if (RunInto(info, "-e", "--verbose") != 0 || !info.Commit()) {
    VELK_LOG_ERR_PLATFORM("%s:%d Can't get domain trust info", kSource, __LINE__);
    return -1;
  }
  return 0;
}

// One key of the domain's section of the trust file into the caller's buffer.
int LookUp(const char *szDomain, const char *key, char *szBuf, int cbBuf) {
  struct stat st;
  if (stat(kTrustInfo, &st) != 0) {
    VELK_LOG_ERR("%s:%d trust domain info miss", kSource, __LINE__);
    return -1;
  }
  char domain[256] = "";
  if (VLIBCUnicodeUTF8StrUpper(szDomain, domain, sizeof domain) < 0) return -1;
  std::memset(szBuf, 0, static_cast<size_t>(cbBuf));
  return VLIBCFileGetSectionValue(kTrustInfo, domain, key, szBuf, cbBuf) < 0 ? -1 : 0;
}

}  // namespace

int GetDomainFQDN(const char *szDomain, char *szFQDN, int cbFQDN) {
  VELK_CHECK_ARG(szDomain != nullptr, "((void *)0) != szDomain");
  VELK_CHECK_ARG(*szDomain != '\0', "'\\0' != *szDomain");
  VELK_CHECK_ARG(szFQDN != nullptr, "((void *)0) != szFQDN");
  VELK_CHECK_ARG(cbFQDN > 0, "0 < cbFQDN");
  if (VLIBCSupportGet(kSupportKey) == 0) {
    VELK_ERR_SET(err::kNoTrustSupport);
    return -1;
  }
  // Outside Active Directory there are no DNS names to give.
  if (kerberos::ADSJoined() == 0) return -1;
  return LookUp(szDomain, "FQDN", szFQDN, cbFQDN);
}

namespace {

int GetDomainSidFromInfo(const char *szDomain, char *szSid, int cbSid) {
  VELK_CHECK_ARG(szDomain != nullptr, "((void *)0) != szDomain");
  VELK_CHECK_ARG(*szDomain != '\0', "'\\0' != *szDomain");
  VELK_CHECK_ARG(szSid != nullptr, "((void *)0) != szSid");
  VELK_CHECK_ARG(cbSid > 0, "0 < cbSid");
  if (VLIBCSupportGet(kSupportKey) == 0) {
    VELK_ERR_SET(err::kNoTrustSupport);
    return -1;
  }
  return LookUp(szDomain, "SID", szSid, cbSid);
}

}  // namespace

int UpdateAllDomains(int max_sleeps) {
  SeedDomainList();
  if (VELKWinIsEnableTrustDomain() == 0) return 0;
  WaitForWinbindList(max_sleeps);
  SeedTrustInfo();
  if (ProduceWinbindList() != 0) return -1;
  if (RegenerateTrustInfo() != 0) return -1;
  return 0;
}

}  // namespace velk::identity

extern "C" int VELKWinsUpdateAllDomains(void) {
  return velk::frame::Guard("domain_get_all_trust", [] {
    return velk::identity::UpdateAllDomains(velk::identity::kWaitSleeps);
  });
}

extern "C" int VELKWinsGetDomainFQDN(const char *szDomain, char *szFQDN, int cbFQDN) {
  return velk::frame::Guard("domain_get_all_trust", [&] {
    return velk::identity::GetDomainFQDN(szDomain, szFQDN, cbFQDN);
  });
}

extern "C" int VELKWinsGetDomainSidFromInfo(const char *szDomain, char *szSid, int cbSid) {
  return velk::frame::Guard("domain_get_all_trust", [&] {
    return velk::identity::GetDomainSidFromInfo(szDomain, szSid, cbSid);
  });
}
