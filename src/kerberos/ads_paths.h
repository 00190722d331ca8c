// Files where what Samba's tools say about the domain is kept.
#ifndef VELK_KERBEROS_ADS_PATHS_H
#define VELK_KERBEROS_ADS_PATHS_H

#include <cstddef>
#include <cstdio>

namespace velk::kerberos {

inline constexpr char kKdcIp[] = "/usr/velk/etc/private/kdc_ip";
inline constexpr char kPdcIp[] = "/usr/velk/etc/private/pdc_ip";
inline constexpr char kNtpDate[] = "/usr/sbin/ntpdate";

// The NTP server's offset in whole seconds from one line of "ntpdate -q"
// output, truncated toward zero; false when the line does not carry one.
bool ParseNtpOffsetLine(const char *line, long long *offset);
// The first offset in the lines of "ntpdate -q" output; false when no line
// carries one.
bool NtpOffsetFromOutput(std::FILE *in, long long *offset);

// The lines of a kdc_ip stream, each with its line end, one "," between
// two, appended to buf (cap > 0 bytes, NUL-terminated) as far as they fit;
// the number of lines read.
int JoinKdcLines(std::FILE *in, char *buf, size_t cap);

}  // namespace velk::kerberos

#endif  // VELK_KERBEROS_ADS_PATHS_H
