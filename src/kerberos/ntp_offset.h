// The clock offset that "ntpdate -q" reports.
#ifndef VELK_KERBEROS_NTP_OFFSET_H
#define VELK_KERBEROS_NTP_OFFSET_H

#include <cstdio>

namespace velk::kerberos {

inline constexpr char kNtpDate[] = "/usr/sbin/ntpdate";

// The NTP server's offset in whole seconds from one line of "ntpdate -q"
// output, truncated toward zero; false when the line does not carry one.
bool ParseNtpOffsetLine(const char *line, long long *offset);
// The first offset in the lines of "ntpdate -q" output; false when no line
// carries one.
bool NtpOffsetFromOutput(std::FILE *in, long long *offset);

}  // namespace velk::kerberos

#endif  // VELK_KERBEROS_NTP_OFFSET_H
