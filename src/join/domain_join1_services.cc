// The SMB daemons stopped and started around a join or leave, all for one
// reason, so that the join never starts a unit someone else holds stopped.
#include "frame/c_edge.h"
#include "frame/log.h"
#include "frame/owners.h"
#include "frame/paths.h"
#include "join/join_steps.h"
#include "velksvc.h"

namespace velk::join {
namespace {

constexpr char kSource[] = "domain_join1";
constexpr char kReason[] = "VELKWinsJoinDomain";
constexpr const char *kUnits[] = {"pkg-velksamba-nmbd", "pkg-velksamba-smbd", kWinbindUnit};

int ServiceCtrlByReason(bool start, bool leaving) {
  frame::SzList units(VLIBCSzListAlloc(3));
  frame::SzList failed(VLIBCSzListAlloc(3));
  if (!units || !failed) {
    VELK_LOG_ERR("%s:%d out of memory", kSource, __LINE__);
    return 0;
  }
  for (const char *unit : kUnits) {
    if (VLIBCSzListPush(frame::InOut(units), unit) < 0) {
      VELK_LOG_ERR("%s:%d failed to push item into list", kSource, __LINE__);
      return 0;
    }
  }

  bool ok =
      start ? VELKCSystemdServiceStartGroupByReason(kReason, units.get(), frame::InOut(failed)) != 0
            : VELKCSystemdServiceStopGroupByReason(kReason, units.get(), frame::InOut(failed)) != 0;

  // After a leave winbind is disabled: it is not expected to start.
  if (!ok && leaving) {
    int at = VLIBCSzListFind(failed.get(), kWinbindUnit);
    if (at >= 0) VLIBCSzListRemove(failed.get(), at);
    ok = failed->nItem == 0;
  }
  if (!ok) {
    const char *verb = start ? "start" : "stop";
    char names[64];
    int len = VLIBCSzListDump2Str(failed.get(), ", ", names, sizeof names);
    if (len >= 0 && len < static_cast<int>(sizeof names))
      VELK_LOG_ERR("%s:%d failed to %s services (%s) by reason", kSource, __LINE__, verb, names);
    else
      VELK_LOG_ERR("%s:%d failed to %s services by reason", kSource, __LINE__, verb);

    // A leave goes on without the units that would not start; they must not
    // stay held by the join's reason.
    if (start && leaving) {
      if (VELKCSystemdServiceReasonRemoveGroup(kReason, failed.get(), 0) != 0) {
        VELK_LOG_ERR("%s:%d leave domain ignore start fail", kSource, __LINE__);
        ok = true;
      } else {
        VELK_LOG_ERR("%s:%d failed to clear reason", kSource, __LINE__);
      }
    }
  }
  return ok ? 1 : 0;
}

}  // namespace
}  // namespace velk::join

int WINIServiceCtrlByReason(bool start, bool leaving) {
  return velk::frame::Guard("domain_join1", [&] {
    return velk::join::ServiceCtrlByReason(start, leaving);
  }) == 1 ? 1 : 0;
}
