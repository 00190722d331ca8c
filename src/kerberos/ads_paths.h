// Files where what Samba's tools say about the domain is kept.
#ifndef VELK_KERBEROS_ADS_PATHS_H
#define VELK_KERBEROS_ADS_PATHS_H

namespace velk::kerberos {

inline constexpr char kNet[] = "/usr/local/bin/net";
inline constexpr char kAdsInfo[] = "/usr/velk/etc/private/adsinfo";
inline constexpr char kKdcIp[] = "/usr/velk/etc/private/kdc_ip";
inline constexpr char kPdcIp[] = "/usr/velk/etc/private/pdc_ip";
inline constexpr char kSmbConf[] = "/etc/samba/smb.conf";
inline constexpr char kNtpDate[] = "/usr/sbin/ntpdate";

// The NTP server's offset in whole seconds from one line of "ntpdate -q"
// output, truncated toward zero; false when the line does not carry one.
bool ParseNtpOffsetLine(const char *line, long long *offset);

}  // namespace velk::kerberos

#endif  // VELK_KERBEROS_ADS_PATHS_H
