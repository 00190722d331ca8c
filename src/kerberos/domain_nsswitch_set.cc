// Winbind in or out of the name-service switch, as the appliance joins or
// leaves a domain.
#include "kerberos/domain_nsswitch_set.h"

#include <initializer_list>

#include "frame/c_edge.h"
#include "frame/log.h"
#include "velksvc.h"
#include "velkwins.h"

namespace velk::kerberos {
namespace {

constexpr char kSource[] = "domain_nsswitch_set";

}  // namespace

int SetDomainNsswitch(int bEnable) {
  if (bEnable != 0) {
    // Only winbind decides: a leftover "sss" is not worth failing the join.
    if (NssModuleSetAll("sss", 0) < 0)
      VELK_LOG_ERR_PLATFORM("%s:%d failed to %s nss_ldap ", kSource, __LINE__, "enable");
    if (NssModuleSetAll("winbind", bEnable) < 0) {
      VELK_LOG_ERR_PLATFORM("%s:%d failed to %s nss_winbind ", kSource, __LINE__, "enable");
      return -1;
    }
    return 0;
  }
  if (NssModuleSetAll("winbind", 0) < 0) {
    VELK_LOG_ERR_PLATFORM("%s:%d failed to %s nss_winbind ", kSource, __LINE__, "disable");
    return -1;
  }
  return 0;
}

int NssModuleSetAll(const char *szModule, int flag) {
  for (const char *db : {"passwd", "shadow", "group"})
    if (VELKLDAPNssSet(db, szModule, flag) < 0) return -1;
  return 0;
}

}  // namespace velk::kerberos

extern "C" int VELKWinsSetDomainNsswitch(int bEnable) {
  return velk::frame::Guard("domain_nsswitch_set",
                            [&] { return velk::kerberos::SetDomainNsswitch(bEnable); });
}
