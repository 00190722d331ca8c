// The files and programs more than one family works with, spelled once.
#ifndef VELK_FRAME_PATHS_H
#define VELK_FRAME_PATHS_H

#include "cache_form.h"

namespace velk {

// Samba's configuration, and the appliance's records beside it.
inline constexpr char kSmbConf[] = "/etc/samba/smb.conf";
inline constexpr char kSmbInfo[] = "/etc/samba/smbinfo.conf";
inline constexpr char kVelkInfo[] = "/etc/velkinfo.conf";

// The appliance's Samba tools.
inline constexpr char kNet[] = "/usr/local/bin/net";
inline constexpr char kWbinfo[] = "/usr/local/bin/wbinfo";
inline constexpr char kNmblookup[] = "/usr/local/bin/nmblookup";
inline constexpr char kSmbpasswd[] = "/usr/local/bin/smbpasswd";

// What the tools said about the domain, kept under /usr/velk/etc/private/.
inline constexpr const char *kAdsInfo = cacheform::kAdsInfo;
inline constexpr char kDomainInfo[] = VELK_CACHE_PRIVATE_DIR "domain_info";
inline constexpr char kLastJoinInfo[] = VELK_CACHE_PRIVATE_DIR "last_join_info";
inline constexpr char kWorkgroupFile[] = VELK_CACHE_PRIVATE_DIR "workgroup";
inline constexpr char kDomainList[] = VELK_CACHE_PRIVATE_DIR "domain_list";
inline constexpr char kWinbindList[] = "/run/samba/winbind_domain_list";

// The SMB service: its library (loaded at run time) and its winbind unit.
inline constexpr char kSmbLibrary[] = "/var/packages/SMBService/target/usr/lib/libvelksmb.so";
inline constexpr char kWinbindUnit[] = "pkg-velksamba-winbindd";

}  // namespace velk

#endif  // VELK_FRAME_PATHS_H
