// The domain controllers that "net lookup ldap" and the join found, as the
// files kdc_ip and pdc_ip keep them.
#ifndef VELK_KERBEROS_DC_LISTS_H
#define VELK_KERBEROS_DC_LISTS_H

#include <cstddef>
#include <cstdio>

#include "cache_form.h"

namespace velk::kerberos {

inline constexpr char kKdcIp[] = VELK_CACHE_PRIVATE_DIR "kdc_ip";
inline constexpr char kPdcIp[] = VELK_CACHE_PRIVATE_DIR "pdc_ip";

// The lines of a kdc_ip stream, each with its line end, one "," between
// two, appended to buf (cap > 0 bytes, NUL-terminated) as far as they fit;
// the number of lines read.
int JoinKdcLines(std::FILE *in, char *buf, size_t cap);

}  // namespace velk::kerberos

#endif  // VELK_KERBEROS_DC_LISTS_H
