// The primary domain controller's address, from the first line of pdc_ip.
#include <cstring>

#include "frame/c_edge.h"
#include "frame/owners.h"
#include "kerberos/dc_lists.h"
#include "velkwins.h"

namespace velk::kerberos {
namespace {

// Copies the address on the first line of kPdcIp, up to any colon, into a caller's buffer that
// must hold 16 bytes.
constexpr char kSource[] = "domain_get_pdcip";

int GetPDCIP(char *szBuf) {
  if (szBuf == nullptr) {
    VELK_ERR_SET(err::kBadArg);
    return -1;
  }
  frame::File in(std::fopen(kPdcIp, "re"));
  if (!in) {
    VELK_ERR_SET(err::kOpen);
    return -1;
  }
  char line[256];
  if (std::fgets(line, sizeof line, in.get()) == nullptr) {
    VELK_ERR_SET(err::kRead);
    return -1;
  }
  line[std::strcspn(line, ":\n")] = '\0';
  size_t len = std::strlen(line);
  if (len > 15) {
    VELK_ERR_SET(err::kTooLong);
    return -1;
  }
  std::memcpy(szBuf, line, len + 1);
  return 1;
}

}  // namespace
}  // namespace velk::kerberos

extern "C" int VELKWinsGetPDCIP(char *szBuf) {
  return velk::frame::Guard("domain_get_pdcip", [&] { return velk::kerberos::GetPDCIP(szBuf); });
}
