// The join's progress in /var/log/winlock.state, which other processes read
// while a join runs. The first failure text of a join stays: the generic
// texts the enclosing steps write on their way out must not hide it. The
// two progress words always take its place: "start" begins a new join, and
// "success" is written only by a join that succeeded (a failure it recorded
// on its way, such as a first login attempt, was recovered from).
#include <cstring>

#include "frame/c_edge.h"
#include "velkwins.h"

namespace velk::frame {
namespace {

constexpr char kSource[] = "domain_state1set";
constexpr char kStateFile[] = "/var/log/winlock.state";
constexpr char kFuncKey[] = "winstate_func";
constexpr char kErrorKey[] = "winstate_error";

int StateSet(const char *szKey, const char *szValue) {
  VELK_CHECK_ARG(szKey != nullptr, "((void *)0) != szKey");
  VELK_CHECK_ARG(szValue != nullptr, "NULL != szValue");

  if (VLIBCFileSetKeyValue(kStateFile, szKey, szValue, nullptr) < 0) return -1;

  const bool progress = std::strcmp(szValue, "start") == 0 || std::strcmp(szValue, "success") == 0;
  char stored[1024] = "";
  if (VLIBCFileGetKeyValue(kStateFile, kErrorKey, stored, sizeof stored, 0) < 0) return -1;
  if (!progress && stored[0] != '\0' && std::strcmp(stored, "start") != 0 &&
      std::strcmp(stored, "success") != 0)
    return 0;

  if (VLIBCFileSetKeyValue(kStateFile, kFuncKey, szKey, nullptr) < 0) return -1;
  if (VLIBCFileSetKeyValue(kStateFile, kErrorKey, szValue, nullptr) < 0) return -1;
  return 0;
}

int StateGet(char *szFunc, int cbFunc, char *szError, int cbError) {
  // No buffer to fill is no answer (the reader's size query must not pass
  // for one).
  if (szFunc == nullptr || cbFunc <= 0) return -1;
  if (VLIBCFileGetKeyValue(kStateFile, kFuncKey, szFunc, cbFunc, 0) <= 0) return -1;
  if (szError == nullptr || cbError <= 0) return -1;
  if (VLIBCFileGetKeyValue(kStateFile, kErrorKey, szError, cbError, 0) <= 0) return -1;
  return 0;
}

}  // namespace
}  // namespace velk::frame

extern "C" int VELKWinsJoinStateSet(const char *szKey, const char *szValue) {
  return velk::frame::Guard("domain_state1set",
                            [&] { return velk::frame::StateSet(szKey, szValue); });
}

extern "C" int VELKWinsJoinStateGet(char *szFunc, int cbFunc, char *szError, int cbError) {
  return velk::frame::Guard("domain_state1set", [&] {
    return velk::frame::StateGet(szFunc, cbFunc, szError, cbError);
  });
}
