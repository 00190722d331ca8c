// One setting of smb.conf's [global], set under the smb.conf write lock;
// every other setting is written back as it was.
#include "frame/c_edge.h"
#include "frame/lock.h"
#include "frame/log.h"
#include "frame/owners.h"
#include "frame/text.h"
#include "smbconf/wins.h"
#include "velksvc.h"
#include "velkwins.h"

namespace velk::smbconf {
namespace {

constexpr char kSource[] = "domain_set_section_key";

int SetGlobalSectionKey(const char *szKey, const char *szValue) {
  // Stored as given, but only what smb.conf can hold as one setting: a line
  // break would start lines, or sections, of its own.
  if (szKey == nullptr || szValue == nullptr || !frame::IsSettingKey(szKey) ||
      !frame::IsSettingValue(szValue)) {
    VELK_LOG_ERR("%s:%d Invalid parameter.", kSource, __LINE__);
    VELK_ERR_SET(err::kBadArg);
    return -1;
  }
  frame::HeldLock lock;
  if (!lock.Take(kSmbConfWrite)) {
    VELK_LOG_ERR("%s:%d Failed to lock file.", kSource, __LINE__);
    VELK_ERR_SET(err::kLock);
    return -1;
  }
  frame::SzHash hash(VLIBCSzHashAlloc(1024));
  if (!hash) {
    VELK_LOG_ERR("%s:%d Failed to malloc hash.", kSource, __LINE__);
    VELK_ERR_SET(err::kNoHash);
    return -1;
  }
  if (VELKSMBConfGlobalGet(frame::InOut(hash)) < 0) {
    VELK_LOG_ERR_PLATFORM("%s:%d Failed to VELKSMBConfGlobalGet ", kSource, __LINE__);
    return -1;
  }
  // A key that could not be set must not pass for one written.
  if (VLIBCSzHashSetValue(frame::InOut(hash), szKey, szValue) < 0) return -1;
  // 0 is smb.conf without a [global]: nothing was written.
  if (VELKSMBConfGlobalSet(hash.get()) <= 0) {
    VELK_LOG_ERR_PLATFORM("%s:%d Failed to VELKSMBConfGlobalSet ", kSource, __LINE__);
    return -1;
  }
  return 0;
}

}  // namespace
}  // namespace velk::smbconf

extern "C" int VELKWinsSetGlobalSectionKey(const char *szKey, const char *szValue) {
  return velk::frame::Guard("domain_set_section_key", [&] {
    return velk::smbconf::SetGlobalSectionKey(szKey, szValue);
  });
}
