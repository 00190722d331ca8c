// The SID of the domain the appliance is a member of: the one recorded in
// domain_info, else winbind's answer for the realm or the workgroup.
#include <climits>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "frame/c_edge.h"
#include "frame/log.h"
#include "frame/paths.h"
#include "frame/runner.h"
#include "identity/parsers.h"
#include "velksvc.h"
#include "velkwins.h"

namespace velk::identity {
namespace {

constexpr char kSource[] = "domain_sid_get";

// A value cut to fit would be some other SID: one that doesn't fit counts
// as not recorded.
bool ReadRecordedSid(const char *key, char *sid, size_t cb) {
  int cap = cb > INT_MAX ? INT_MAX : static_cast<int>(cb);
  int len = VLIBCFileGetKeyValue(kDomainInfo, key, sid, cap, 0);
  if (len <= 0) return false;
  if (len >= cap) {
    VELK_ERR_SET(err::kNoRoom);
    sid[0] = '\0';
    return false;
  }
  return true;
}

int LookupByWbinfo(const char *name, char *sid, size_t cb) {
  // wbinfo would take a name like "-p" for an option of its own.
  if (name[0] == '-') {
    VELK_ERR_SET(err::kBadArg);
    return -1;
  }
  frame::PipeStream wbinfo(VLIBCPopen(kWbinfo, "r", "-D", name, static_cast<char *>(nullptr)));
  if (!wbinfo) {
    VELK_LOG_ERR("%s:%d Execute %s -D %s failed!", kSource, __LINE__, kWbinfo, name);
    VELK_ERR_SET(err::kOpen);
    return -1;
  }
  int rc = SidFromWbinfoOutput(wbinfo.get(), sid, cb);
  wbinfo.Close();
  return rc;
}

}  // namespace

int GetDomainSID(char *szSID, size_t cbSID) {
  // Both are asked before the arguments are looked at.
  const int joined = VELKWinsIsJoined();
  const int winbind = VELKCSystemdActiveStatusGet(kWinbindUnit);
  VELK_CHECK_ARG(szSID != nullptr, "((void *)0) != szSID");
  VELK_CHECK_ARG(cbSID > 0, "0 < cbSID");
  if (joined == 0 || winbind != 1) return 0;

  // On the domain controller itself domain_info is not ours to trust.
  if (VELKWinsIsVelkADS() == 0) {
    if (ReadRecordedSid("ads:domain_sid", szSID, cbSID)) return 1;
    if (ReadRecordedSid("rpc:domain_sid", szSID, cbSID)) return 1;
  }

  char name[256] = {};
  if (VELKWinsRealmGet(name, sizeof name) < 0) return -1;
  if (name[0] != '*' && LookupByWbinfo(name, szSID, cbSID) == 0) return 1;

  std::memset(name, 0, sizeof name);
  if (VELKWorkgroupGet(name, sizeof name) != 0) return -1;
  if (LookupByWbinfo(name, szSID, cbSID) == 0) return 1;
  VELK_ERR_SET(err::kNoSid);
  return -1;
}

int SidFromWbinfoOutput(std::FILE *in, char *sid, size_t cb) {
  LineReader lines(in);
  std::string_view line, value;
  while (lines.Next(&line)) {
    if (!ParseWbinfoSidLine(line, &value)) continue;
    if (value.size() >= cb) {
      VELK_ERR_SET(err::kNoRoom);
      return -1;
    }
    std::memcpy(sid, value.data(), value.size());
    sid[value.size()] = '\0';
    return 0;
  }
  return -1;
}

bool ParseWbinfoSidLine(std::string_view line, std::string_view *sid) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (line.substr(0, 3) != "SID") return false;
  size_t colon = line.find(':');
  // The colon and the one blank after it are passed over; a line that ends
  // there carries no SID.
  if (colon == std::string_view::npos || colon + 2 >= line.size()) return false;
  *sid = line.substr(colon + 2);
  return true;
}

}  // namespace velk::identity

extern "C" int VELKWinsGetDomainSID(char *szSID, size_t cbSID) {
  return velk::frame::Guard("domain_sid_get",
                            [&] { return velk::identity::GetDomainSID(szSID, cbSID); });
}
