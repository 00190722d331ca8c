// The SMB service's ID mapping: the numeric ID that winbind gives the
// account szRid of the domain szDomSid (both texts, "S-1-5-21-..." and
// "1104"). The user ID when the SID maps to a user, else the group ID;
// -1 when the arguments are not a SID and a decimal RID, the ID does not
// fit an int, winbind is not running, or it maps the SID to neither. The
// first argument is a context the appliance's build uses; ours takes none.
#include <climits>
#include <cstdio>
#include <cstdlib>

// wbclient.h needs these and does not include them.
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
// wbclient.h declares C functions without saying so.
extern "C" {
#include <wbclient.h>
}

#define VELKSMB_API extern "C" __attribute__((visibility("default")))

namespace {

// Digits only: strtoul would also take blanks, signs and "0x".
bool ParseRid(const char *text, unsigned long *rid) {
  if (text[0] == '\0') return false;
  unsigned long value = 0;
  for (const char *p = text; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + static_cast<unsigned long>(*p - '0');
    if (value > 0xFFFFFFFFul) return false;
  }
  *rid = value;
  return true;
}

int AsResult(unsigned long id) { return id > INT_MAX ? -1 : static_cast<int>(id); }

}  // namespace

VELKSMB_API int VELKSMBDomainIdMappingFromTDB(void *, const char *szDomSid, const char *szRid) {
  if (szDomSid == nullptr || szRid == nullptr) return -1;
  unsigned long rid = 0;
  if (!ParseRid(szRid, &rid)) return -1;

  char text[256];
  int n = std::snprintf(text, sizeof text, "%s-%lu", szDomSid, rid);
  if (n < 0 || static_cast<size_t>(n) >= sizeof text) return -1;
  struct wbcDomainSid sid;
  if (!WBC_ERROR_IS_OK(wbcStringToSid(text, &sid))) return -1;

  uid_t uid;
  if (WBC_ERROR_IS_OK(wbcSidToUid(&sid, &uid))) return AsResult(uid);
  gid_t gid;
  if (WBC_ERROR_IS_OK(wbcSidToGid(&sid, &gid))) return AsResult(gid);
  return -1;
}
