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

bool HasStar(const JoinRequest &r) { return r.dc_list.find('*') != std::string::npos; }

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

// "Realm" of what the last "net ads info" printed, into the realm. False
// when it can't be had: the caller falls back to the domain name.
bool RealmFromAdsInfo(JoinRequest &r) {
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
  if (VLIBCUnicodeUTF8StrCaseCmp(realm, r.realm.c_str()) != 0)
    r.realm = std::string(realm).substr(0, JoinRequest::kRealmRoom);
  VELK_LOG_ERR("write realm = %s", r.realm.c_str());
  VELK_LOG_ERR("%s:%d ads join: get FQDN=%s", kSource, __LINE__, r.realm.c_str());
  return true;
}

}  // namespace

int GetRealm(JoinRequest &r) {
  if (!r.realm.empty()) {
    VELK_LOG_ERR("%s:%d ads join: use FQDN=%s", kSource, __LINE__, r.realm.c_str());
    return 0;
  }
  bool answered = false;
  if (!r.dc_list.empty() && WINIProbeDCList(r.dc_list.c_str()) == 0)
    answered = true;
  else if (!r.workgroup.empty() && (AdsInfoAnswers("-w", r.workgroup.c_str()) ||
                                    AdsInfoAnswers("-S", r.workgroup.c_str())))
    answered = true;
  else
    VELK_LOG_ERR("%s(%d) can't get ads realm", "WINIGetRealm", __LINE__);
  if (answered && RealmFromAdsInfo(r)) return 0;

  // Nobody told us the realm: a DNS name is its own realm, a short name
  // gives nothing to go on.
  if (r.domain.find('.') == std::string::npos) {
    VELK_LOG_ERR("%s(%d) ads get FQDN name fail", "WINIAdsJoin", __LINE__);
    return -1;
  }
  r.realm = r.domain.substr(0, JoinRequest::kRealmRoom);
  VELK_LOG_ERR("%s:%d ads join: use FQDN=%s", kSource, __LINE__, r.realm.c_str());
  return 0;
}

namespace {

void FindKdcs(JoinRequest &r) {
  // The lookup writes into a buffer of the record's size.
  std::string kdcs(sizeof(VELKWinsJoinParam::szKDCList), '\0');
  if (kerberos::LookupLDAP(r.realm.c_str()) == 1 &&
      kerberos::GetKDCIP(kdcs.data(), static_cast<int>(kdcs.size())) == 1) {
    r.kdcs = kdcs.c_str();
    VELK_LOG_ERR("%s:%d ads join: get dc ip=%s", kSource, __LINE__, r.kdcs.c_str());
    return;
  }
  r.kdcs = kdcs.c_str();
  VELK_LOG_ERR("%s:%d ads join: dc ip failed", kSource, __LINE__);
}

// The discovery writes into a buffer of the record's size; what it leaves
// there on a failure is the workgroup too, as it was in the record.
bool WorkgroupFrom(JoinRequest &r, const char *list) {
  char found[sizeof(VELKWinsJoinParam::szWorkgroup)] = {};
  frame::CopyField(found, r.workgroup);
  const bool ok = kerberos::Workgroup(found, kWorkgroupRoom, list) == 0;
  r.workgroup = frame::FieldText(found);
  if (!ok) return false;
  VELK_LOG_ERR("%s:%d ads join: get domain netbios name=%s", kSource, __LINE__,
               r.workgroup.c_str());
  return true;
}

// False when the join can't go on without a NetBIOS name. Controllers named
// by the caller alone may leave it empty: the join command then finds it.
bool FindWorkgroup(JoinRequest &r) {
  if (!r.workgroup.empty()) {
    VELK_LOG_ERR("%s:%d ads join: use domain netbios name=%s", kSource, __LINE__,
                 r.workgroup.c_str());
    return true;
  }
  if (!r.dc_list.empty()) WorkgroupFrom(r, r.dc_list.c_str());
  if (!r.workgroup.empty()) return true;
  if (!r.dc_list.empty() && !HasStar(r)) return true;

  if (!r.kdcs.empty() && WorkgroupFrom(r, r.kdcs.c_str())) return true;
  if (WorkgroupFrom(r, r.realm.c_str())) return true;
  VELK_LOG_ERR("%s:%d ads join: query netbios name failed", kSource, __LINE__);
  return false;
}

// Windows can't tell a member from its domain when both go by one name.
bool HostNameClashes(const JoinRequest &r) {
  char host[64] = {};
  if (kerberos::GetSMBNetbiosName(host, sizeof host) < 0) {
    VELK_LOG_ERR("%s:%d can't get HostName", kSource, __LINE__);
    return false;
  }
  std::string_view name = frame::FieldText(host);
  if (name.empty() || !EqualsAsciiCase(name, r.workgroup)) return false;
  VELK_LOG_ERR("%s:%d DS HostName [%s] is the same as DC netbios name [%s]", kSource, __LINE__,
               host, r.workgroup.c_str());
  VELKWinsJoinStateSet("WINIAdsJoin", "Invalid workgroup name.");
  return true;
}

// The Kerberos family takes the record form.
bool Login(const JoinRequest &r) {
  const auto rec = r.Record();
  if (kerberos::DoKrb5Login(rec.get(), 1) == 0) return true;
  // Only a "*" lets the KDCs that DNS names stand in for the listed ones.
  if (!HasStar(r)) {
    VELK_LOG_ERR("%s:%d krb5 login with ip failed", kSource, __LINE__);
    return false;
  }
  if (kerberos::DoKrb5Login(rec.get(), 0) == 0) return true;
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

}  // namespace

int AdsJoin(JoinRequest &r) {
  VELK_LOG_ERR("%s:%d specify domain name=%s", kSource, __LINE__, r.domain.c_str());
  if (r.domain.find('.') == std::string::npos && r.workgroup.empty())
    r.workgroup = r.domain.substr(0, JoinRequest::kWorkgroupRoom);
  VELK_LOG_ERR("%s:%d Use ads join", kSource, __LINE__);

  if (GetRealm(r) != 0) return -1;
  FindKdcs(r);
  if (!FindWorkgroup(r)) return -1;
  if (HostNameClashes(r)) return -1;
  if (kerberos::CheckDNSHostConflict(r.realm.c_str(), nullptr, 0) == 1)
    VELK_LOG_ERR("%s:%d DNS server exist [%s] record, but it seems like an another client",
                 kSource, __LINE__, r.realm.c_str());
  if (!Login(r)) return -1;
  // Domains that require LDAP signing refuse the plain join first.
  if (AdsJoinSetConf(r, 0) < 0 && AdsJoinSetConf(r, 1) < 0) return -1;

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

}  // namespace velk::join

namespace {

// A step reached on its own works on the record as given and leaves in it
// what it found.
template <typename Step>
int OnRecord(VELKWinsJoinParam *pParam, Step step) {
  return velk::frame::Guard("domain_join1", [&] {
    velk::join::JoinRequest r = velk::join::JoinRequest::AsGiven(*pParam);
    int rc = step(r);
    r.FoundInto(pParam);
    return rc;
  });
}

}  // namespace

int WINIGetRealm(VELKWinsJoinParam *pParam) {
  constexpr const char *kSource = "domain_join1";
  VELK_CHECK_ARG(pParam != nullptr, "((void *)0) != pParam");
  VELK_CHECK_ARG(pParam->szDomain != nullptr, "((void *)0) != pParam->szDomain");
  return OnRecord(pParam, velk::join::GetRealm);
}

int WINIAdsJoin(VELKWinsJoinParam *pParam) {
  constexpr const char *kSource = "domain_join1";
  VELK_CHECK_ARG(pParam != nullptr, "((void *)0) != pParam");
  VELK_CHECK_ARG(pParam->szDomain != nullptr, "((void *)0) != pParam->szDomain");
  return OnRecord(pParam, velk::join::AdsJoin);
}
