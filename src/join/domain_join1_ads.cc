// The Active Directory half of a join: complete what the caller left open
// (realm, KDCs, NetBIOS name), refuse a host name that clashes with the
// domain's, log in, join, make sure the controller the join used answers on
// the SMB port, and take the time from it. The SMB services keep running
// throughout; the caller restores the configuration when this fails.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "frame/c_edge.h"
#include "frame/log.h"
#include "frame/paths.h"
#include "frame/text.h"
#include "join/join_steps.h"
#include "kerberos/kerberos.h"
#include "velksvc.h"
#include "velkwins.h"

namespace velk::join {
namespace {

constexpr char kSource[] = "domain_join1";
constexpr char kUnreachable[] =
    "445/tcp is unreachable for DC. Please check the network and firewall settings.";
// The room VELKWinsWorkgroup is given inside the 128-byte field.
constexpr int kWorkgroupRoom = 127;
// An entry of domain_info younger than this names the controller the join
// just used; an older one may name any controller.
constexpr long long kRecentSeconds = 30;

bool HasStar(const VELKWinsJoinParam &p) {
  return frame::FieldText(p.szDCList).find('*') != std::string_view::npos;
}

bool EqualsAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool AdsInfoAnswers(const char *option, const char *target) {
  return VELKWinsExcuteCmdToFile(kAdsInfo, "r", "w", kNet, "ads", "info", option, target,
                                 static_cast<char *>(nullptr)) == 0;
}

// "Realm" of what the last "net ads info" printed, into szRealm. False when
// it can't be had: the caller falls back to the domain name.
bool RealmFromAdsInfo(VELKWinsJoinParam &p) {
  char realm[1024] = {};
  int length = VLIBCFileGetKeyValue(kAdsInfo, "Realm", realm, sizeof realm, 0);
  if (length < 0) {
    VELK_LOG_ERR("%s(%d) can't open file adsinfo, error is [%d]", "WINIGetRealm", __LINE__,
                 errno);
    return false;
  }
  // A NUL in what net printed would cut the realm short: as good as none.
  if (realm[0] == '\0' ||
      std::strlen(realm) < std::min(static_cast<size_t>(length), sizeof realm - 1)) {
    VELK_LOG_ERR("%s:%d get empty realm", kSource, __LINE__);
    return false;
  }
  if (VLIBCUnicodeUTF8StrCaseCmp(realm, std::string(frame::FieldText(p.szRealm)).c_str()) != 0)
    frame::CopyField(p.szRealm, realm);
  VELK_LOG_ERR("write realm = %s", p.szRealm);
  VELK_LOG_ERR("%s:%d ads join: get FQDN=%s", kSource, __LINE__, p.szRealm);
  return true;
}

int GetRealm(VELKWinsJoinParam &p) {
  if (!frame::FieldText(p.szRealm).empty()) {
    VELK_LOG_ERR("%s:%d ads join: use FQDN=%s", kSource, __LINE__, p.szRealm);
    return 0;
  }
  std::string workgroup(frame::FieldText(p.szWorkgroup));
  bool answered = false;
  if (!frame::FieldText(p.szDCList).empty() &&
      WINIProbeDCList(std::string(frame::FieldText(p.szDCList)).c_str()) == 0)
    answered = true;
  else if (!workgroup.empty() &&
           (AdsInfoAnswers("-w", workgroup.c_str()) || AdsInfoAnswers("-S", workgroup.c_str())))
    answered = true;
  else
    VELK_LOG_ERR("%s(%d) can't get ads realm", "WINIGetRealm", __LINE__);
  if (answered && RealmFromAdsInfo(p)) return 0;

  // Nobody told us the realm: a DNS name is its own realm, a short name
  // gives nothing to go on.
  if (std::strchr(p.szDomain, '.') == nullptr) {
    VELK_LOG_ERR("%s(%d) ads get FQDN name fail", "WINIAdsJoin", __LINE__);
    return -1;
  }
  frame::CopyField(p.szRealm, p.szDomain);
  VELK_LOG_ERR("%s:%d ads join: use FQDN=%s", kSource, __LINE__, p.szRealm);
  return 0;
}

void FindKdcs(VELKWinsJoinParam &p) {
  p.szKDCList[0] = '\0';
  if (kerberos::LookupLDAP(p.szRealm) == 1 &&
      kerberos::GetKDCIP(p.szKDCList, sizeof p.szKDCList) == 1)
    VELK_LOG_ERR("%s:%d ads join: get dc ip=%s", kSource, __LINE__, p.szKDCList);
  else
    VELK_LOG_ERR("%s:%d ads join: dc ip failed", kSource, __LINE__);
}

bool WorkgroupFrom(VELKWinsJoinParam &p, const char *list) {
  if (kerberos::Workgroup(p.szWorkgroup, kWorkgroupRoom, list) != 0) return false;
  VELK_LOG_ERR("%s:%d ads join: get domain netbios name=%s", kSource, __LINE__, p.szWorkgroup);
  return true;
}

// False when the join can't go on without a NetBIOS name. Controllers named
// by the caller alone may leave it empty: the join command then finds it.
bool FindWorkgroup(VELKWinsJoinParam &p) {
  if (!frame::FieldText(p.szWorkgroup).empty()) {
    VELK_LOG_ERR("%s:%d ads join: use domain netbios name=%s", kSource, __LINE__,
                 p.szWorkgroup);
    return true;
  }
  std::string dclist(frame::FieldText(p.szDCList));
  if (!dclist.empty()) WorkgroupFrom(p, dclist.c_str());
  if (!frame::FieldText(p.szWorkgroup).empty()) return true;
  if (!dclist.empty() && !HasStar(p)) return true;

  std::string kdcs(frame::FieldText(p.szKDCList));
  if (!kdcs.empty() && WorkgroupFrom(p, kdcs.c_str())) return true;
  std::string realm(frame::FieldText(p.szRealm));
  if (WorkgroupFrom(p, realm.c_str())) return true;
  VELK_LOG_ERR("%s:%d ads join: query netbios name failed", kSource, __LINE__);
  return false;
}

// Windows can't tell a member from its domain when both go by one name.
bool HostNameClashes(const VELKWinsJoinParam &p) {
  char host[64] = {};
  if (kerberos::GetSMBNetbiosName(host, sizeof host) < 0) {
    VELK_LOG_ERR("%s:%d can't get HostName", kSource, __LINE__);
    return false;
  }
  std::string_view name = frame::FieldText(host);
  if (name.empty() || !EqualsAsciiCase(name, frame::FieldText(p.szWorkgroup))) return false;
  VELK_LOG_ERR("%s:%d DS HostName [%s] is the same as DC netbios name [%s]", kSource, __LINE__,
               host, p.szWorkgroup);
  VELKWinsJoinStateSet("WINIAdsJoin", "Invalid workgroup name.");
  return true;
}

bool Login(const VELKWinsJoinParam &p) {
  if (kerberos::DoKrb5Login(&p, 1) == 0) return true;
  // Only a "*" lets the KDCs that DNS names stand in for the listed ones.
  if (!HasStar(p)) {
    VELK_LOG_ERR("%s:%d krb5 login with ip failed", kSource, __LINE__);
    return false;
  }
  if (kerberos::DoKrb5Login(&p, 0) == 0) return true;
  VELK_LOG_ERR("%s:%d krb5 login without ip failed", kSource, __LINE__);
  return false;
}

// The controller the join used, when domain_info names one; "" otherwise.
// *check tells whether its entry is fresh enough to be that controller's.
std::string JoinedController(std::time_t now, bool *check) {
  *check = false;
  char dc[1024] = {};
  if (VLIBCFileGetKeyValue(kDomainInfo, "ads:dc_name", dc, sizeof dc, 0) < 0 || dc[0] == '\0')
    return "";
  char mtime[1024] = {};
  if (VLIBCFileGetKeyValue(kDomainInfo, "ads:mtime", mtime, sizeof mtime, 0) >= 0) {
    // A time ahead of ours counts as recent.
    *check = mtime[0] == '\0' ||
             std::strtoll(mtime, nullptr, 10) >= static_cast<long long>(now) - kRecentSeconds;
  }
  return dc;
}

// Points the appliance's clock at the controller, unless it already is.
void UseControllerTime(const std::string &dc) {
  VELKNtpSetting ntp;
  std::memset(&ntp, 0, sizeof ntp);
  if (VELKNtpGet(&ntp) < 0) return;
  if (ntp.mode == 1 && EqualsAsciiCase(frame::FieldText(ntp.szServer), dc)) return;
  ntp.mode = 1;
  frame::CopyField(ntp.szServer, dc);
  std::memset(ntp.szServer2, 0, sizeof ntp.szServer2);
  if (VELKNtpSet(&ntp) < 0)
    VELKLogSet1(2, 3, 0x11801E1D, "", "", "", "");
  else
    VELKLogSet1(2, 1, 0x11801E13, dc.c_str(), "", "", "");
}

int AdsJoin(VELKWinsJoinParam &p) {
  VELK_LOG_ERR("%s:%d specify domain name=%s", kSource, __LINE__, p.szDomain);
  if (std::strchr(p.szDomain, '.') == nullptr && frame::FieldText(p.szWorkgroup).empty())
    frame::CopyField(p.szWorkgroup, p.szDomain);
  VELK_LOG_ERR("%s:%d Use ads join", kSource, __LINE__);

  if (GetRealm(p) != 0) return -1;
  FindKdcs(p);
  if (!FindWorkgroup(p)) return -1;
  if (HostNameClashes(p)) return -1;
  if (kerberos::CheckDNSHostConflict(p.szRealm, nullptr, 0) == 1)
    VELK_LOG_ERR("%s:%d DNS server exist [%s] record, but it seems like an another client",
                 kSource, __LINE__, p.szRealm);
  if (!Login(p)) return -1;
  // Domains that require LDAP signing refuse the plain join first.
  if (WINIAdsJoinSetConf(&p, 0) < 0 && WINIAdsJoinSetConf(&p, 1) < 0) return -1;

  bool check = false;
  std::string dc = JoinedController(std::time(nullptr), &check);
  if (check && !BlVLIBIsConnected(dc.c_str(), 445, 5)) {
    VELK_LOG_ERR(
        "%s:%d 445/tcp for DC [%s] is unreachable. Please check your network or firewall "
        "settings.",
        kSource, __LINE__, dc.c_str());
    VELKWinsJoinStateSet("VELKWinsJoinDomain", kUnreachable);
    return -1;
  }
  if (!dc.empty()) UseControllerTime(dc);
  return 0;
}

}  // namespace
}  // namespace velk::join

int WINIGetRealm(VELKWinsJoinParam *pParam) {
  constexpr const char *kSource = "domain_join1";
  VELK_CHECK_ARG(pParam != nullptr, "((void *)0) != pParam");
  VELK_CHECK_ARG(pParam->szDomain != nullptr, "((void *)0) != pParam->szDomain");
  return velk::frame::Guard(kSource, [&] { return velk::join::GetRealm(*pParam); });
}

int WINIAdsJoin(VELKWinsJoinParam *pParam) {
  constexpr const char *kSource = "domain_join1";
  VELK_CHECK_ARG(pParam != nullptr, "((void *)0) != pParam");
  VELK_CHECK_ARG(pParam->szDomain != nullptr, "((void *)0) != pParam->szDomain");
  return velk::frame::Guard(kSource, [&] { return velk::join::AdsJoin(*pParam); });
}
