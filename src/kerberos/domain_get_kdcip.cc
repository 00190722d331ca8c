// The domain controllers found by "net lookup ldap", as one text.
#include <cstdlib>
#include <cstring>

#include "frame/c_edge.h"
#include "frame/owners.h"
#include "kerberos/dc_lists.h"
#include "velkwins.h"

namespace velk::kerberos {
namespace {

constexpr char kSource[] = "domain_get_kdcip";

// Appends what fits, keeping room for the NUL; the rest is dropped.
void Append(char *buf, size_t cap, size_t *used, const char *text, size_t len) {
  size_t room = cap - 1 - *used;
  size_t n = len < room ? len : room;
  std::memcpy(buf + *used, text, n);
  *used += n;
  buf[*used] = '\0';
}

}  // namespace

int GetKDCIP(char *szBuf, int cbBuf) {
  VELK_CHECK_ARG(szBuf != nullptr, "((void *)0) != szBuf");
  VELK_CHECK_ARG(cbBuf > 0, "0 < cbBuf");
  frame::File in(std::fopen(kKdcIp, "re"));
  if (!in) {
    VELK_ERR_SET(err::kOpen);
    return -1;
  }
  std::memset(szBuf, 0, static_cast<size_t>(cbBuf));
  return JoinKdcLines(in.get(), szBuf, static_cast<size_t>(cbBuf)) > 0 ? 1 : -1;
}

int JoinKdcLines(std::FILE *in, char *buf, size_t cap) {
  size_t used = 0;
  char *line = nullptr;
  size_t line_cap = 0;
  ssize_t len;
  int lines = 0;
  // Each line keeps its line end; consumers cut items at ':' anyway.
  while ((len = getline(&line, &line_cap, in)) >= 0) {
    if (lines++ > 0) Append(buf, cap, &used, ",", 1);
    Append(buf, cap, &used, line, static_cast<size_t>(len));
  }
  std::free(line);
  return lines;
}

}  // namespace velk::kerberos

extern "C" int VELKWinsGetKDCIP(char *szBuf, int cbBuf) {
  return velk::frame::Guard("domain_get_kdcip",
                            [&] { return velk::kerberos::GetKDCIP(szBuf, cbBuf); });
}
