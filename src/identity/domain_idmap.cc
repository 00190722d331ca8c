// The numeric ID of a domain account: a bridge to the SMB service's own
// mapping, loaded for the one call.
#include <dlfcn.h>

#include "frame/c_edge.h"
#include "frame/log.h"
#include "frame/owners.h"
#include "frame/paths.h"
#include "velkwins.h"

namespace velk::identity {
namespace {

constexpr char kSource[] = "domain_idmap";
constexpr char kMappingFn[] = "VELKSMBDomainIdMappingFromTDB";

using MappingFn = int (*)(void *, const char *, const char *);

int DomainSID2ID(const char *szDomSid, const char *szRid) {
  VELK_CHECK_ARG(szDomSid != nullptr, "((void *)0) != szDomSid");
  VELK_CHECK_ARG(szRid != nullptr, "NULL != szRid");

  frame::DlLibrary lib(dlopen(kSmbLibrary, RTLD_LAZY), frame::DlClose{kSource});
  if (!lib) {
    VELK_LOG_DEBUG("%s:%d dlopen got failure. %s", kSource, __LINE__, dlerror());
    VELK_ERR_SET(err::kNotAvailable);
    return -1;
  }
  auto map = reinterpret_cast<MappingFn>(dlsym(lib.get(), kMappingFn));
  if (map == nullptr) {
    VELK_LOG_DEBUG("%s:%d dlsym got failure. %s", kSource, __LINE__, dlerror());
    VELK_ERR_SET(err::kNotAvailable);
    return -1;
  }
  // The result is the SMB service's own, -1 included.
  return map(nullptr, szDomSid, szRid);
}

}  // namespace
}  // namespace velk::identity

extern "C" int VELKWinsDomainSID2ID(const char *szDomSid, const char *szRid) {
  return velk::frame::Guard("domain_idmap",
                            [&] { return velk::identity::DomainSID2ID(szDomSid, szRid); });
}
