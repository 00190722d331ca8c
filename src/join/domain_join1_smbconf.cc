// The [global] keys that make smb.conf a domain member's or a workgroup
// member's, and the appliance's own record of which it is.
#include <cstring>
#include <string>

#include "frame/c_edge.h"
#include "frame/lock.h"
#include "frame/log.h"
#include "frame/owners.h"
#include "frame/paths.h"
#include "join/join_steps.h"
#include "kerberos/kerberos.h"
#include "velksvc.h"
#include "velkwins.h"

namespace velk::join {
namespace {

constexpr char kSource[] = "domain_join1";
constexpr char kFunc[] = "ErrWINISmbConfModify1";

// The hash's edits; a failed allocation must not leave [global] half done,
// so the first one that fails stops the write.
class GlobalEdit {
 public:
  explicit GlobalEdit(VLIBCSzHash *hash) : hash_(hash) {}
  VLIBCSzHash *get() const { return hash_.get(); }
  // The platform may move the hash as it grows.
  int Read() { return VELKSMBConfGlobalGet(frame::InOut(hash_)); }
  void Set(const char *key, const std::string &value) {
    if (VLIBCSzHashSetValue(frame::InOut(hash_), key, value.c_str()) < 0) ok_ = false;
  }
  void Remove(const char *key) { VLIBCSzHashRemoveKey(hash_.get(), key); }
  bool ok() const { return ok_; }

 private:
  frame::SzHash hash_;
  bool ok_ = true;
};

int ModifyGlobal(const JoinRequest &r, int ads, int signing) {
  frame::HeldLock lock;
  if (!lock.Take(kSmbConfWrite)) {
    VELK_LOG_ERR("%s(%d) lock file failed\n", kFunc, __LINE__);
    return -1;
  }
  const bool joined = VELKWinsIsJoined() != 0;

  VLIBCSzHash *raw = VLIBCSzHashAlloc(1024);
  if (raw == nullptr) {
    VELK_ERR_SET(err::kNoMemory);
    return -1;
  }
  GlobalEdit g(raw);
  if (g.Read() < 0) {
    VELK_LOG_ERR("(%d) VELKSMBConfGlobalGet failed [%X]!!", __LINE__, VLIBCErrGet());
    return -1;
  }

  const std::string &workgroup = r.workgroup;
  const std::string &dc_list = r.dc_list;
  std::string chosen;
  if (!r.leaving() && ads == 1) {
    g.Set("realm", r.realm);
    g.Set("security", "ads");
    g.Remove("client NTLMv2 auth");
    g.Set("ldap timeout", "60");
    if (VELKWinIsEnableTrustDomain() == 1) g.Remove("allow trusted domains");
    if (signing == 1)
      g.Set("client ldap sasl wrapping", "sign");
    else
      g.Remove("client ldap sasl wrapping");
    if (!workgroup.empty()) {
      chosen = workgroup;
    } else {
      char found[64] = "";
      // Without a NetBIOS name smb.conf would name no domain: nothing is written.
      if (kerberos::ReadADSWorkgroup(found, sizeof found) != 0) return -1;
      chosen = found;
    }
  } else {
    if (joined) {
      if (kerberos::ADSJoined() != 0) g.Set("realm", "*");
      g.Set("security", "user");
      g.Remove("client NTLMv2 auth");
      g.Remove("ldap timeout");
      g.Remove("allow trusted domains");
    }
    g.Remove("client ldap sasl wrapping");
    chosen = !workgroup.empty() ? workgroup : r.domain;
  }
  VELK_LOG_ERR("%s(%d) set hash workgroup to %s", kFunc, __LINE__, chosen.c_str());
  g.Set("workgroup", chosen);
  if (!dc_list.empty())
    g.Set("password server", dc_list);
  else
    g.Remove("password server");
  if (!g.ok()) {
    VELK_ERR_SET(err::kNoMemory);
    return -1;
  }

  // The platform refuses values that smb.conf would read as more than one
  // setting, before anything is written.
  int rc = VELKSMBConfGlobalSet(g.get());
  if (rc < 0) {
    VELK_LOG_ERR("(%d) VELKSMBConfGlobalSet failed [%X]!!", __LINE__, VLIBCErrGet());
    return -1;
  }
  if (rc == 0) VELK_LOG_ERR("(%d) VELKSMBConfGlobalSet error [no global section]!!", __LINE__);
  return 0;
}

int SetDomainConfig(int bJoined) {
  // The flag first: winbind follows what the appliance says it is.
  if (VLIBCINFOSetKeyValue("domainjoined", bJoined ? "yes" : "no") < 0) return -1;
  int done = bJoined ? VELKCSystemdEnable(kWinbindUnit) : VELKCSystemdDisable(kWinbindUnit);
  return done != 0 ? 0 : -1;
}

}  // namespace

int SmbConfModify(const JoinRequest &r, int ads, int signing) {
  return frame::Guard(kSource, [&] { return ModifyGlobal(r, ads, signing); });
}

}  // namespace velk::join

int ErrWINISmbConfModify1(const VELKWinsJoinParam *pParam, int ads, int signing) {
  if (pParam == nullptr) return -1;
  return velk::frame::Guard("domain_join1", [&] {
    return velk::join::SmbConfModify(velk::join::JoinRequest::AsGiven(*pParam), ads, signing);
  });
}

extern "C" int VELKWinsSetDomainConfig(int bJoined) {
  return velk::frame::Guard("domain_join1",
                            [&] { return velk::join::SetDomainConfig(bJoined); });
}
