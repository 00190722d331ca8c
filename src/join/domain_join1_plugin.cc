// Tells the directory-service plug-ins that the appliance left a domain or
// joined one, by comparing the membership before a join or leave with the
// membership now.
#include <cstring>

#include "frame/c_edge.h"
#include "frame/log.h"
#include "frame/owners.h"
#include "kerberos/kerberos.h"
#include "identity/identity.h"
#include "velksvc.h"
#include "velkwins.h"
#include "vlibc.h"

namespace velk::join {
namespace {

constexpr char kSource[] = "domain_join1";
constexpr char kCategory[] = "dirsvs";
constexpr char kJoinAction[] = "dirsvs_join";
constexpr char kLeaveAction[] = "dirsvs_leave";
constexpr int kPhase = 5;

frame::Plugin Prepare(const char *action) {
  VLIBPlugin *raw = nullptr;
  int rc = VLIBPluginSDKInit(kCategory, action, &raw);
  frame::Plugin plugin(raw);
  if (rc < 0) plugin.reset();
  return plugin;
}

// The plug-ins' own outcome is theirs: nothing of it goes back to the join.
void Tell(VLIBPlugin *plugin, const char *domain) {
  VLIBPluginSetArg(plugin, "TYPE", "domain");
  VLIBPluginSetArg(plugin, "DOMAIN", domain);
  VLIBPluginSetArgByInt(plugin, "RESULT", 0);
  VLIBPluginAction(kPhase, plugin);
}

bool SameDomain(const char *prev_name, const char *prev_sid, bool sid_valid,
                const char *name) {
  if (!sid_valid) return std::strcmp(prev_name, name) == 0;
  if (prev_sid == nullptr) return false;
  char sid[1024] = {};
  if (identity::GetDomainSID(sid, sizeof sid) != 1) return false;
  return std::strcmp(prev_sid, sid) == 0;
}

void JoinPlugin(const char *szPrevName, const char *szPrevSID, int bWasJoined, int bSIDValid) {
  // A caller without a previous name left no name to compare or to hand on.
  const char *prev_name = szPrevName != nullptr ? szPrevName : "";
  const bool joined = VELKWinsIsJoined() != 0;

  char name[256] = {};
  if (joined) {
    if (kerberos::ADSJoined() != 0) {
      if (VELKWinsRealmGet(name, sizeof name) < 0) {
        VELK_LOG_ERR_PLATFORM("%s:%d Fail to get realm, velkerr=", kSource, __LINE__);
        return;
      }
    } else if (VELKWorkgroupGet(name, sizeof name) < 0) {
      VELK_LOG_ERR_PLATFORM("%s:%d Fail to get workgroup, velkerr=", kSource, __LINE__);
      return;
    }
  }

  frame::Plugin join = Prepare(kJoinAction);
  frame::Plugin leave;
  if (join) leave = Prepare(kLeaveAction);
  if (!join || !leave) {
    VELK_LOG_ERR("%s:%d failed Init Plugins", kSource, __LINE__);
    return;
  }

  bool run_leave = false, run_join = false;
  if (bWasJoined != 0 && joined) {
    run_leave = run_join = !SameDomain(prev_name, szPrevSID, bSIDValid != 0, name);
  } else if (bWasJoined != 0) {
    run_leave = true;
  } else {
    run_join = joined;
  }
  if (run_leave) Tell(leave.get(), prev_name);
  if (run_join) Tell(join.get(), name);
}

}  // namespace
}  // namespace velk::join

extern "C" void VELKWinsJoinPlugin(const char *szPrevName, const char *szPrevSID,
                                   int bWasJoined, int bSIDValid) {
  velk::frame::Guard("domain_join1", [&] {
    velk::join::JoinPlugin(szPrevName, szPrevSID, bWasJoined, bSIDValid);
    return 0;
  });
}
