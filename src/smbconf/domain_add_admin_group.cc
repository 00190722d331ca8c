// Grants the joined domain's Domain Admins and Enterprise Admins groups the
// SMB server's admin rights, once per domain: "prev domain" in smbinfo.conf
// remembers the domain last handled, so that an administrator's later
// changes to "admin users" are kept.
#include <cstdio>
#include <string>

#include "frame/c_edge.h"
#include "frame/lock.h"
#include "frame/log.h"
#include "frame/owners.h"
#include "frame/paths.h"
#include "frame/replacement.h"
#include "frame/text.h"
#include "identity/identity.h"
#include "smbconf/admin_users.h"
#include "smbconf/global.h"
#include "velksvc.h"
#include "velkwins.h"

namespace velk::smbconf {
namespace {

constexpr char kSource[] = "domain_add_admin_group";
constexpr char kPrevDomain[] = "prev domain";

// sep "@" and the name of the domain's group with that relative id; empty
// when the name can't be had.
std::string GroupEntry(const char *domain_sid, const char *rid, const char *sep) {
  char sid[1024];
  std::snprintf(sid, sizeof sid, "%s-%s", domain_sid, rid);
  char name[515] = "";
  if (identity::NameGetBySid(sid, name, sizeof name) < 0) {
    VELK_LOG_DEBUG("%s:%d VELKWinsDomainNameGetBySid(%s) fail", kSource, __LINE__, sid);
    return std::string();
  }
  char entry[515];
  std::snprintf(entry, sizeof entry, "%s@%s", sep, name);
  return entry;
}

// false when neither group can be named.
bool DefaultAdminGroups(std::string *value) {
  char domain_sid[1024] = "";
  if (identity::GetDomainSID(domain_sid, sizeof domain_sid) != 1) {
    VELK_LOG_DEBUG_PLATFORM("%s:%d Fail to get domain sid", kSource, __LINE__);
    return false;
  }
  std::string domain_admins = GroupEntry(domain_sid, "512", "");
  std::string enterprise_admins =
      GroupEntry(domain_sid, "519", domain_admins.empty() ? "" : ",");
  *value = domain_admins + enterprise_admins;
  return !value->empty();
}

// smbinfo.conf becomes its [global] alone, with "prev domain" set.
int SetPrevDomain(const std::string &workgroup) {
  frame::SzHash info(VLIBCSzHashAlloc(1024));
  if (!info) return -1;
  (void)VLIBCFileGetSection(kSmbInfo, "global", frame::InOut(info));
  if (VLIBCSzHashSetValue(frame::InOut(info), kPrevDomain, workgroup.c_str()) < 0) {
    VELK_LOG_ERR_PLATFORM("%s:%d VLIBCSzHashSetValue() failed ", kSource, __LINE__);
    return -1;
  }
  // The replacement gets the old file's mode and owner, as any rewrite would.
  frame::Replacement file(kSmbInfo);
  if (!file.Create() || !file.Close()) {
    VELK_LOG_ERR("%s:%d cannot store smbinfo.conf", kSource, __LINE__);
    return -1;
  }
  const char *tmp = file.path().c_str();
  // Renaming a file that was not written whole would lose the old one.
  if (VLIBCFileAddSection(tmp, "global", info.get(), "    %s=%s\n") < 0) {
    VELK_LOG_ERR("%s:%d cannot store smbinfo.conf", kSource, __LINE__);
    return -1;
  }
  if (!file.Commit()) {
    VELK_LOG_ERR("%s:%d cannot rename %s to %s", kSource, __LINE__, tmp, kSmbInfo);
    return -1;
  }
  return 0;
}

int AddAdminGroup() {
  // Held until smbinfo.conf is written too.
  frame::HeldLock lock;
  if (!TakeSmbConfLock(lock, kSource, __LINE__)) return -1;
  frame::SzHash global(VLIBCSzHashAlloc(1024));
  if (!ReadGlobal(global, kSource, __LINE__)) return -1;
  const char *wg = VLIBCSzHashGetValue(global.get(), "workgroup");
  if (wg == nullptr) {
    VELK_LOG_ERR_PLATFORM("%s:%d VLIBCSzHashGetValue(workgroup) fail", kSource, __LINE__);
    return -1;
  }
  const std::string workgroup(wg);

  if (VLIBCFileCheckKeyValue(kSmbInfo, kPrevDomain, workgroup.c_str(), 0) == 0) {
    if (VELKWinsIsJoined() == 0) {
      VELK_LOG_ERR_PLATFORM("%s:%d Not Joined", kSource, __LINE__);
      return -1;
    }
    std::string value;
    if (DefaultAdminGroups(&value)) {
      if (!frame::IsSettingValue(value)) {
        VELK_LOG_ERR("%s:%d Refused admin users value: a line break or a trailing backslash",
                     kSource, __LINE__);
        VELK_ERR_SET(err::kBadArg);
        return -1;
      }
      if (VLIBCSzHashSetValue(frame::InOut(global), kAdminUsers, value.c_str()) < 0) {
        VELK_LOG_ERR_PLATFORM("%s:%d Fail to VLIBCSzHashSetValue(%s) for %s section in %s", kSource,
                              __LINE__, kAdminUsers, "global", kSmbConf);
        return -1;
      }
    } else {
      VELK_LOG_ERR("%s:%d Setting admin users fail!", kSource, __LINE__);
      VELK_LOG_ERR_PLATFORM(
          "%s:%d GetDefaultDomainAdminGroup fail, remove old admin users and do not "
          "force add",
          kSource, __LINE__);
      VLIBCSzHashRemoveKey(global.get(), kAdminUsers);
    }
  }

  if (VELKSMBConfGlobalSet(global.get()) <= 0) {
    VELK_LOG_ERR_PLATFORM("%s:%d Fail to VELKSMBConfGlobalSet for adding 'admin users'", kSource,
                          __LINE__);
    return -1;
  }
  if (SetPrevDomain(workgroup) != 0) {
    VELK_LOG_ERR("%s:%d Failed to SetPrevDomain(%s)", kSource, __LINE__, workgroup.c_str());
    return -1;
  }
  DropCurrentAdmins();
  return 0;
}

}  // namespace
}  // namespace velk::smbconf

extern "C" int VELKWinsDomainAddAdminGroup(void) {
  return velk::frame::Guard("domain_add_admin_group",
                            [] { return velk::smbconf::AddAdminGroup(); });
}
