// Whether the machine account still works in the domain
// ("net ads testjoin" / "net rpc testjoin"), with a time-out.
#include "frame/c_edge.h"
#include "frame/log.h"
#include "frame/paths.h"
#include "velksvc.h"
#include "velkwins.h"

namespace velk::kerberos {
namespace {

constexpr char kSource[] = "domain_test_join";
constexpr int kTestJoinSeconds = 60;

int TestJoin(int bADS) {
  int joined = VELKWinsIsJoined();
  if (VELKWinsIsVelkADS() != 0) return 0;  // we are the domain controller
  if (joined <= 0) return -1;

  // Cleared first, so that 0x2E00 afterwards is our own time-out.
  VELK_ERR_SET(err::kNone);
  const char *kind = bADS != 0 ? "ads" : "rpc";
  int rc = VLIBCTimedExecWithEnv(kTestJoinSeconds, kNet, kind, "testjoin",
                                 static_cast<char *>(nullptr));
  if (VLIBCErrGet() == err::kTimeout) {
    VELK_LOG_ERR("%s:%d test join timeout", kSource, __LINE__);
    return -1;
  }
  if (rc == 0) return 0;
  VELK_LOG_ERR("%s:%d net %s test join fail", kSource, __LINE__, kind);
  return -1;
}

}  // namespace
}  // namespace velk::kerberos

extern "C" int VELKWinsTestJoin(int bADS) {
  return velk::frame::Guard("domain_test_join",
                            [&] { return velk::kerberos::TestJoin(bADS); });
}
