// Re-runs the WINS decision with the server configured now, so that a
// server taken from a DHCP lease follows the lease.
#include <memory>
#include <string>

#include "frame/c_edge.h"
#include "frame/lock.h"
#include "frame/paths.h"
#include "smbconf/wins.h"
#include "velkwins.h"

namespace velk::smbconf {
namespace {

constexpr char kSource[] = "wins_check_wins";

// The whole "wins server", list and all: it is handed back as the request,
// and a cut one would be written back cut.
int ReadWhole(std::string *value) {
  value->clear();
  int need = VLIBCFileGetKeyValue(kSmbConf, kWinsServerKey, nullptr, 0, 0);
  if (need <= 0) return need;
  auto buf = std::make_unique<char[]>(static_cast<size_t>(need));
  if (VLIBCFileGetKeyValue(kSmbConf, kWinsServerKey, buf.get(), need, 0) < 0) return -1;
  *value = buf.get();
  return 0;
}

int CheckWins() {
  // Held across the read and the decision, which takes it once more.
  frame::HeldLock lock;
  if (!lock.Take(kWinsWrite)) {
    VELK_ERR_SET(err::kLock);
    return -1;
  }
  std::string current;
  int rc = ReadWhole(&current) < 0 ? -1 : SetWins(current.c_str());
  if (lock.Release() == -1) {
    VELK_ERR_SET(err::kUnlock);
    return -1;
  }
  return rc;
}

}  // namespace
}  // namespace velk::smbconf

extern "C" int VELKWinsCheckWINS(void) {
  return velk::frame::Guard("wins_check_wins", [] { return velk::smbconf::CheckWins(); });
}
