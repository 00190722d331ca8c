// Setting the WINS server: by hand, from a DHCP lease, or none. Two places
// are kept in step under the WINS lock: "wins server" in smb.conf's
// [global], which Samba reads, and "wins" in velkinfo.conf, which says where
// the value came from.
#include <strings.h>

#include <cstring>
#include <string>

#include "frame/c_edge.h"
#include "frame/lock.h"
#include "frame/log.h"
#include "frame/owners.h"
#include "frame/paths.h"
#include "frame/text.h"
#include "smbconf/wins.h"
#include "velksvc.h"
#include "velkwins.h"

namespace velk::smbconf {
namespace {

constexpr char kSource[] = "wins_set";
constexpr char kWinsKey[] = "wins";
constexpr char kInfoLineFmt[] = "%s=\"%s\"\n";
// The configured server is compared as an IPv4 address in dotted form; a
// longer one is a name or a list, which only an administrator sets.
constexpr size_t kComparedMax = 15;

enum class Outcome { kManual, kFromDhcp, kCleared, kRewritten, kNothing };

// The first server that a DHCP lease offers; *offered is false when none
// does. False when a lease offers a list with no server in it.
bool DhcpServer(std::string *server, bool *offered) {
  *offered = false;
  char list[256] = "";
  if (GetDhcpWins(list, sizeof list) <= 0) return true;
  char *rest = list;
  const char *first = VLIBCStrTokIndex(&rest, " \n");
  if (first == nullptr) return false;
  *server = first;
  *offered = true;
  return true;
}

bool Choose(const char *szOld, const char *szNew, const char *mode, Outcome *outcome,
            std::string *dhcp) {
  const bool by_dhcp = strcasecmp(mode, "dhcp") == 0;
  const bool by_hand = strcasecmp(mode, "manual") == 0;
  bool offered = false;
  if (szNew[0] != '\0') {
    const bool same = std::strlen(szOld) <= kComparedMax && std::strcmp(szOld, szNew) == 0;
    if (!same) {
      *outcome = Outcome::kManual;
    } else if (!by_dhcp) {
      *outcome = Outcome::kRewritten;
    } else {
      if (!DhcpServer(dhcp, &offered)) return false;
      if (!offered)
        *outcome = Outcome::kCleared;
      else
        *outcome = *dhcp == szOld ? Outcome::kNothing : Outcome::kFromDhcp;
    }
    return true;
  }
  if (!DhcpServer(dhcp, &offered)) return false;
  if (offered)
    *outcome = Outcome::kFromDhcp;
  else if (by_hand || by_dhcp)
    *outcome = Outcome::kCleared;
  else
    *outcome = Outcome::kRewritten;
  return true;
}

int CarryOut(Outcome outcome, const char *szNew, const std::string &dhcp, frame::SzHash &hash) {
  const char *mode = nullptr;    // velkinfo.conf's new "wins"; null: not written
  const char *server = nullptr;  // the new "wins server"; null: as it is
  switch (outcome) {
    case Outcome::kNothing:
      return 0;
    case Outcome::kRewritten:
      break;
    case Outcome::kManual:
      mode = "manual";
      server = szNew;
      break;
    case Outcome::kFromDhcp:
      mode = "dhcp";
      server = dhcp.c_str();
      break;
    case Outcome::kCleared:
      mode = "none";
      VLIBCSzHashRemoveKey(hash.get(), kWinsServerKey);
      break;
  }
  if (server != nullptr) {
    // A line break would add lines (or sections) of its own to smb.conf;
    // refused before either file is touched.
    if (!frame::IsSettingValue(server)) {
      VELK_ERR_SET(err::kBadArg);
      return -1;
    }
    if (VLIBCSzHashSetValue(frame::InOut(hash), kWinsServerKey, server) < 0) return -1;
  }
  if (mode != nullptr && VLIBCFileSetKeyValue(kVelkInfo, kWinsKey, mode, kInfoLineFmt) < 0)
    return -1;
  // 0 is smb.conf without a [global]: nothing was written.
  if (VELKSMBConfGlobalSet(hash.get()) <= 0) {
    VELK_LOG_ERR("(%d) VLIBCFileSetSection failed [%X]!!", __LINE__, VLIBCErrGet());
    return -1;
  }
  return 0;
}

int DecideLocked(const char *szOld, const char *szNew) {
  char mode[256] = "";
  if (VLIBCFileGetKeyValue(kVelkInfo, kWinsKey, mode, sizeof mode, 0) <= 0) return -1;

  // [global] is read, changed and written back: without smb.conf's own lock
  // a key another writer set in between would be lost.
  frame::HeldLock smb_conf;
  if (!smb_conf.Take(kSmbConfWrite)) {
    VELK_ERR_SET(err::kLock);
    return -1;
  }

  frame::SzHash hash(VLIBCSzHashAlloc(1024));
  if (!hash) {
    VELK_ERR_SET(err::kNoMemory);
    return -1;
  }
  if (VELKSMBConfGlobalGet(frame::InOut(hash)) < 0) {
    VELK_LOG_ERR("(%d) VLIBCFileGetSection failed [%X]!!", __LINE__, VLIBCErrGet());
    return -1;
  }

  Outcome outcome = Outcome::kNothing;
  std::string dhcp;
  if (!Choose(szOld, szNew, mode, &outcome, &dhcp)) return -1;
  return CarryOut(outcome, szNew, dhcp, hash);
}

}  // namespace

int DecideWins(const char *szOld, const char *szNew) {
  if (szNew == nullptr) {
    VELK_ERR_SET(err::kBadArg);
    return -1;
  }
  if (szOld == nullptr) szOld = "";
  // Re-entrant: VELKWinsCheckWINS holds it already, and only its own
  // release may let other processes in.
  frame::HeldLock lock;
  if (!lock.Take(kWinsWrite)) {
    VELK_ERR_SET(err::kLock);
    return -1;
  }
  int rc = DecideLocked(szOld, szNew);
  if (lock.Release() == -1) {
    VELK_ERR_SET(err::kUnlock);
    rc = -1;
  }
  return rc;
}

int SetWins(const char *szNew) {
  // Read whole, not cut to the compared width: a cut name could pass for
  // the shorter one asked for.
  std::string old;
  if (ReadWinsServer(&old) != 0) {
    VELK_LOG_ERR("%s (%d) Failed to get old wins setting.", kSource, __LINE__);
    return -1;
  }
  return DecideWins(old.c_str(), szNew) < 0 ? -1 : 0;
}

}  // namespace velk::smbconf

extern "C" int VELKWinsSet(const char *szServer) {
  return velk::frame::Guard("wins_set", [&] { return velk::smbconf::SetWins(szServer); });
}
