// The WINS servers that a DHCP lease of one of the machine's interfaces
// offers. Interfaces set up by hand ("static") have no lease to ask.
#include <cstdio>
#include <cstring>
#include <string>

#include "frame/c_edge.h"
#include "frame/text.h"
#include "smbconf/wins.h"
#include "velkwins.h"

namespace velk::smbconf {
namespace {

// Walks the network interfaces and stops at the first whose lease file lists WINS servers, leaving
// that list whole in the caller's buffer. The result is 1 when a list was found, 0 when none was,
// and -1 when there is no interface to look at. Failures inside the loop record an error code and
// move on, so a 0 may come with an error set.
constexpr char kSource[] = "wins_net_get_dhcp_wins";
constexpr int kMaxInterfaces = 32;

}  // namespace

int GetDhcpWins(char *szBuf, int cbBuf) {
  VLIBNetIfInfo info[kMaxInterfaces] = {};
  int n = VLIBNetGetInterfaceInfo(info, kMaxInterfaces, VLIBNET_KIND_NORMAL);
  if (n <= 0) return -1;
  // Keeps the loop inside info even if the reported count is larger than the array.
  if (n > kMaxInterfaces) n = kMaxInterfaces;

  for (int i = 0; i < n; i++) {
    if (info[i].kind != VLIBNET_KIND_NORMAL) continue;
    if (szBuf == nullptr || cbBuf <= 0) {
      VELK_ERR_SET(err::kBadArg);
      continue;
    }
    const std::string name(frame::FieldText(info[i].szName));
    char path[128];
    std::snprintf(path, sizeof path, "/etc/sysconfig/network-scripts/ifcfg-%s", name.c_str());
    // "static" needs seven bytes with its NUL, so it fits whole.
    char proto[8] = "";
    if (VLIBCFileGetKeyValue(path, "BOOTPROTO", proto, sizeof proto, 0) <= 0) {
      VELK_ERR_SET(err::kRead);
      continue;
    }
    if (std::strcmp(proto, "static") == 0) continue;

    std::snprintf(path, sizeof path, "/etc/dhclient/ipv4/dhcpcd-%s.info", name.c_str());
    int len = VLIBCFileGetKeyValue(path, "WINSSERVERS", szBuf, cbBuf, 0);
    if (len < 0) {
      VELK_ERR_SET(err::kRead);
      continue;
    }
    // A length of 0 is no offer, so the next interface gets its turn.
    if (len > 0) return 1;
  }
  return 0;
}

}  // namespace velk::smbconf

extern "C" int VELKWinsGetDhcpWins(char *szBuf, int cbBuf) {
  return velk::frame::Guard("wins_net_get_dhcp_wins",
                            [&] { return velk::smbconf::GetDhcpWins(szBuf, cbBuf); });
}
