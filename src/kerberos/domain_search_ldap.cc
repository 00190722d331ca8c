// Asking the domain's controllers: the LDAP server list, "net ads info",
// Active Directory mode and the clock offset to the controller.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frame/c_edge.h"
#include "frame/log.h"
#include "frame/paths.h"
#include "frame/runner.h"
#include "kerberos/dc_lists.h"
#include "kerberos/ntp_offset.h"
#include "velksvc.h"
#include "velkwins.h"

namespace velk::kerberos {
namespace {

constexpr char kSource[] = "domain_search_ldap";

}  // namespace

int LookupLDAP(const char *szDomain) {
  // Without a name net would look up the wrong thing, so there is nothing to run.
  if (szDomain == nullptr) {
    frame::ArgFail(kSource, __LINE__, "((void *)0) != szDomain");
    return 0;
  }
  // The name is a plain argument of net: "-s FILE" would be read as its
  // option (another configuration file). No DNS name begins with "-".
  if (szDomain[0] == '-') {
    frame::ArgFail(kSource, __LINE__, "'-' != *szDomain");
    return 0;
  }
  int rc = VELKWinsExcuteCmdToFile(kKdcIp, "r", "w", kNet, "lookup", "ldap", szDomain,
                                   static_cast<char *>(nullptr));
  if (rc == 0) {
    VELK_LOG_ERR("%s(%d) net lookup ldap success.", "VELKWinsLookupLDAP", __LINE__);
    return 1;
  }
  VELK_LOG_ERR("%s:%d lookup ldap fail,name=%s", kSource, __LINE__, szDomain);
  return 0;
}

namespace {

int GetAdsInfo(const char *szServer) {
  if (szServer != nullptr && szServer[0] != '\0')
    return VELKWinsExcuteCmdToFile(kAdsInfo, "r", "w", kNet, "ads", "info", "-S", szServer,
                                   static_cast<char *>(nullptr));
  return VELKWinsExcuteCmdToFile(kAdsInfo, "r", "w", kNet, "ads", "info",
                                 static_cast<char *>(nullptr));
}

}  // namespace

int ADSJoined() {
  if (VELKWinsIsVelkADS() != 0) return 1;
  char security[256] = "";
  if (VLIBCFileGetKeyValue(kSmbConf, "security", security, sizeof security, 0) < 0) return 0;
  return std::strcmp(security, "ads") == 0 ? 1 : 0;
}

namespace {

// The saturated results of the conversion stand for "no usable number".
bool Saturated(long long v) { return v == LLONG_MAX || v == LLONG_MIN; }

// The NTP server's offset from the local clock; false when it can't be had.
bool MeasureNtpOffset(const char *server, long long *offset) {
  frame::PipeStream ntp(VLIBCPopen(kNtpDate, "r", "-q", server, static_cast<char *>(nullptr)));
  if (!ntp) return false;
  bool found = NtpOffsetFromOutput(ntp.get(), offset);
  ntp.Close();
  return found && !Saturated(*offset);
}

int DcNtpTimeDiff() {
  if (ADSJoined() == 0) return 0;

  VELKNtpSetting ntp{};
  if (VELKNtpGet(&ntp) < 0) return -1;
  char server[sizeof ntp.szServer + 1] = "";
  std::memcpy(server, ntp.szServer, sizeof ntp.szServer);

  // With no NTP server named there is nothing to measure against: the
  // appliance's own clock is the reference.
  long long ntp_offset = 0;
  if (ntp.mode != 0 && server[0] != '\0' && !MeasureNtpOffset(server, &ntp_offset)) return -1;

  if (GetAdsInfo(nullptr) < 0) return -1;
  char text[32] = "";
  if (VLIBCFileGetKeyValue(kAdsInfo, "Server_time_offset", text, sizeof text, 0) <= 0) return -1;
  errno = 0;
  long long dc_offset = std::strtoll(text, nullptr, 10);
  if (Saturated(dc_offset)) return -1;

  __int128 diff = static_cast<__int128>(dc_offset) - ntp_offset;
  if (diff < 0) diff = -diff;
  // A difference past what the result can hold is still "very far".
  return diff > INT_MAX ? INT_MAX : static_cast<int>(diff);
}

}  // namespace

// Two forms: the classic "..., offset -3.250000, ..." and the one Debian's
// ntpdate prints today, "DATE TIME (+ZONE) -3.250000 +/- 0.0012 host ...".
bool ParseNtpOffsetLine(const char *line, long long *offset) {
  const char *p = std::strstr(line, "offset ");
  const char *cut = nullptr;
  if (p != nullptr) {
    p += std::strlen("offset ");
    cut = std::strchr(p, '.');
    if (cut == nullptr) cut = std::strchr(p, ',');
  } else {
    const char *pm = std::strstr(line, " +/- ");
    if (pm == nullptr) return false;
    p = pm;
    while (p > line && p[-1] != ' ') p--;
    cut = static_cast<const char *>(std::memchr(p, '.', static_cast<size_t>(pm - p)));
    if (cut == nullptr) cut = pm;
    if (p == cut) return false;
  }
  if (cut == nullptr) return false;
  std::string whole(p, cut);
  *offset = std::strtoll(whole.c_str(), nullptr, 10);
  return true;
}

bool NtpOffsetFromOutput(std::FILE *in, long long *offset) {
  char *line = nullptr;
  size_t cap = 0;
  bool found = false;
  while (!found && getline(&line, &cap, in) >= 0) found = ParseNtpOffsetLine(line, offset);
  std::free(line);
  return found;
}

}  // namespace velk::kerberos

using velk::frame::Guard;

extern "C" int VELKWinsLookupLDAP(const char *szDomain) {
  int rc = Guard("domain_search_ldap", [&] { return velk::kerberos::LookupLDAP(szDomain); });
  return rc < 0 ? 0 : rc;
}

extern "C" int VELKWinsGetAdsInfo(const char *szServer) {
  return Guard("domain_search_ldap", [&] { return velk::kerberos::GetAdsInfo(szServer); });
}

extern "C" int VELKWinsADSJoined(void) {
  int rc = Guard("domain_search_ldap", [] { return velk::kerberos::ADSJoined(); });
  return rc < 0 ? 0 : rc;
}

extern "C" int VELKWinsDcNtpTimeDiff(void) {
  return Guard("domain_search_ldap", [] { return velk::kerberos::DcNtpTimeDiff(); });
}
