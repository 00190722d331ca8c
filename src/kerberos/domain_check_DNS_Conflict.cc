// The SMB server's NetBIOS name, and whether the domain's DNS already
// points that name at some other machine.
#include <cstring>
#include <string>
#include <string_view>

#include "frame/c_edge.h"
#include "frame/log.h"
#include "frame/paths.h"
#include "frame/text.h"
#include "velksvc.h"
#include "velkwins.h"

namespace velk::kerberos {
namespace {

// Builds the host name this server would have in a domain, looks it up in DNS and compares the
// answers with the machine's own addresses. CheckDNSHostConflict takes the short name from
// GetSMBNetbiosName, then has AddInterfaces fill an OwnAddrs, which must be complete before an
// answer is tested against it. The result is 1 for a foreign address, 0 for none and -1 when the
// check could not be made.
constexpr char kSource[] = "domain_check_DNS_Conflict";
constexpr char kAdServerConf[] = "/etc/samba/velkadserver.conf";

constexpr int kMaxDnsAddrs = 20;
constexpr int kMaxOwnAddrs = 64;
constexpr int kMaxInterfaces = 32;
constexpr int kMaxV6PerInterface = 16;

// The appliance's own addresses; what does not fit is left out.
class OwnAddrs {
 public:
  void Add(std::string_view text, int family) {
    if (n_ == kMaxOwnAddrs) return;
    VELKIPEntry &e = entries_[n_++];
    e = VELKIPEntry{};
    frame::CopyField(e.szAddr, text);
    e.family = family;
  }
  // Compares the text form and not the binary address, so both sides need the same spelling as
  // well as the same family number.
  bool Has(const VELKIPEntry &dns) const {
    for (int i = 0; i < n_; i++)
      if (entries_[i].family == dns.family &&
          frame::FieldText(entries_[i].szAddr) == frame::FieldText(dns.szAddr))
        return true;
    return false;
  }

 private:
  VELKIPEntry entries_[kMaxOwnAddrs] = {};
  int n_ = 0;
};

}  // namespace

int GetSMBNetbiosName(char *szBuf, int cbBuf) {
  bool own_dc = VELKWinsIsVelkADS() != 0;
  if (szBuf == nullptr || cbBuf < 64) return -1;
  // A configured name wins, from the file that fits the server's role; the machine's host name is
  // only the fallback.
  if (VLIBCFileGetKeyValue(own_dc ? kAdServerConf : kSmbConf, "netbios name", szBuf, cbBuf, 0) >
      0)
    return 0;
  szBuf[0] = '\0';
  if (VELKLnxGetHostname(szBuf, cbBuf) > 0) return 0;
  szBuf[0] = '\0';
  VELK_LOG_ERR("%s:%d can't get HostName", kSource, __LINE__);
  return -1;
}

namespace {

// false (logged) when no interface of the kind is listed.
bool AddInterfaces(int kind, OwnAddrs *own) {
  VLIBNetIfInfo ifs[kMaxInterfaces] = {};
  int n = VLIBNetGetInterfaceInfo(ifs, kMaxInterfaces, kind);
  if (n < 1) {
    VELK_LOG_ERR("%s:%d No net interface found.\n", kSource, __LINE__);
    return false;
  }
  for (int i = 0; i < n; i++) {
    // HA entries carry their address in the listing itself, while for other interfaces it has to
    // be asked for. The family is 2 for IPv4 and 10 for IPv6, and must agree with what
    // VELKNetLookupIP puts into its entries.
    if (kind == VLIBNET_KIND_HA) {
      own->Add(frame::FieldText(ifs[i].szIPv4), 2);
      continue;
    }
    char ipv4[46] = "";
    if (VELKILnxGetIP(&ifs[i], ipv4, sizeof ipv4) != 1) {
      VELK_LOG_ERR("%s:%d %s(%d) VELKILnxGetIP failed.(%X)", kSource, __LINE__,
                   "VELKWinsCheckDNSHostConflict", __LINE__, VLIBCErrGet());
      continue;
    }
    own->Add(frame::FieldText(ipv4), 2);
    VELKIPv6Entry v6[kMaxV6PerInterface] = {};
    int m = VELKLnxV6IPGet(&ifs[i], v6, kMaxV6PerInterface);
    // A count of zero or below adds nothing, so an interface without IPv6 is no error.
    for (int j = 0; j < m; j++) own->Add(frame::FieldText(v6[j].szAddr), 10);
  }
  return true;
}

}  // namespace

int CheckDNSHostConflict(const char *szDomain, char *szBuf, int cbBuf) {
  if (szDomain == nullptr || szDomain[0] == '\0') return -1;

  char netbios[64] = "";
  if (GetSMBNetbiosName(netbios, sizeof netbios) != 0) {
    VELK_LOG_ERR("%s:%d can't get HostName", kSource, __LINE__);
    return -1;
  }
  // No DNS name is longer than 255 bytes: one that doesn't fit resolves to
  // nothing (looking up the cut name would ask about another host).
  std::string host = std::string(netbios) + "." + szDomain;
  if (host.size() > 255) return 0;

  VELKIPEntry dns[kMaxDnsAddrs] = {};
  int found = VELKNetLookupIP(host.c_str(), dns, kMaxDnsAddrs, 0);
  // A failed lookup and an empty answer both count as no conflict.
  if (found < 1) return 0;
  // Keeps the loop below inside dns, should the reported count exceed the array.
  if (found > kMaxDnsAddrs) found = kMaxDnsAddrs;

  OwnAddrs own;
  if (!AddInterfaces(VLIBNET_KIND_NORMAL, &own)) return -1;
  // HA addresses count as own only while HA runs; if none can be listed then, the check fails
  // instead of reporting a conflict.
  if (VELKHAIsRunning() != 0 && !AddInterfaces(VLIBNET_KIND_HA, &own)) return -1;

  for (int i = 0; i < found; i++) {
    if (own.Has(dns[i])) continue;
    if (szBuf != nullptr && cbBuf > 0)
      frame::CopyCut(szBuf, static_cast<size_t>(cbBuf), frame::FieldText(dns[i].szAddr));
    return 1;
  }
  return 0;
}

}  // namespace velk::kerberos

using velk::frame::Guard;

extern "C" int VELKWinsGetSMBNetbiosName(char *szBuf, int cbBuf) {
  return Guard("domain_check_DNS_Conflict",
               [&] { return velk::kerberos::GetSMBNetbiosName(szBuf, cbBuf); });
}

extern "C" int VELKWinsCheckDNSHostConflict(const char *szDomain, char *szBuf, int cbBuf) {
  return Guard("domain_check_DNS_Conflict",
               [&] { return velk::kerberos::CheckDNSHostConflict(szDomain, szBuf, cbBuf); });
}
