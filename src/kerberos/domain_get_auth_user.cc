// Reads back the account that winbind uses for its own lookups
// ("net getauthuser").
#include <string.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "frame/c_edge.h"
#include "frame/log.h"
#include "frame/paths.h"
#include "frame/runner.h"
#include "frame/text.h"
#include "kerberos/account.h"
#include "kerberos/tool_output.h"
#include "velksvc.h"
#include "velkwins.h"

namespace velk::kerberos {
namespace {

// Runs "net getauthuser" and splits the first line of its output into domain, user and password in
// the caller's buffers. GetAuthUser checks the arguments and the join state, reads that line and
// leaves the cutting to ParseAuthUserLine, whose result it returns after wiping its own copy of
// the line.
constexpr char kSource[] = "domain_get_auth_user";

// A result of 0 also covers the case where there is nothing to read, and the buffers are then left
// as they were, so a caller must preset them to tell the two apart.
int GetAuthUser(char *szDomain, int cbDomain, char *szUser, int cbUser, char *szPass,
                int cbPass) {
  VELK_CHECK_ARG(szDomain != nullptr, "((void *)0) != szDomain");
  VELK_CHECK_ARG(cbDomain > 0, "0 < cbDomain");
  VELK_CHECK_ARG(szUser != nullptr, "((void *)0) != szUser");
  VELK_CHECK_ARG(cbUser > 0, "0 < cbUser");
  VELK_CHECK_ARG(szPass != nullptr, "((void *)0) != szPass");
  VELK_CHECK_ARG(cbPass > 0, "0 < cbPass");

  // Nothing stored to read: not joined, or we are the domain controller.
  if (VELKWinsIsJoined() == 0 || VELKWinsIsVelkADS() == 1) return 0;

  frame::PipeStream net(VLIBCPopen(kNet, "r", "getauthuser", static_cast<char *>(nullptr)));
  if (!net) {
    VELK_LOG_ERR("%s:%d get auth user fail", kSource, __LINE__);
    return -1;
  }
  char line[1024];
  int rc;
  if (!ReadCappedLine(net.get(), line, sizeof line)) {
    VELK_LOG_ERR("%s:%d verify auth user fail", kSource, __LINE__);
    rc = -1;
  } else {
    rc = ParseAuthUserLine(line, szDomain, cbDomain, szUser, cbUser, szPass, cbPass);
  }
  // The line held the password.
  explicit_bzero(line, sizeof line);
  return rc;
}

}  // namespace

// The sizes are cast to size_t, so a negative one would turn into a huge limit; GetAuthUser rules
// that out beforehand.
int ParseAuthUserLine(std::string_view line, char *szDomain, int cbDomain, char *szUser,
                      int cbUser, char *szPass, int cbPass) {
  size_t slash = line.find('\\');
  if (slash != std::string_view::npos) {
    frame::CopyCut(szDomain, static_cast<size_t>(cbDomain), line.substr(0, slash));
    line.remove_prefix(slash + 1);
  }
  size_t pct = line.find('%');
  // By now szDomain may already be written, so after -1 its content means nothing.
  if (pct == std::string_view::npos) return -1;
  frame::CopyCut(szUser, static_cast<size_t>(cbUser), line.substr(0, pct));
  // Only the first "%" separates, so a password may contain more of them: "CORP\svc%a%b\n" gives
  // "CORP", "svc" and "a%b".
  std::string_view pass = line.substr(pct + 1);
  frame::CopyCut(szPass, static_cast<size_t>(cbPass), pass.substr(0, pass.find('\n')));
  return 0;
}

}  // namespace velk::kerberos

extern "C" int VELKWinsGetAuthUser(char *szDomain, int cbDomain, char *szUser, int cbUser,
                                   char *szPass, int cbPass) {
  return velk::frame::Guard("domain_get_auth_user", [&] {
    return velk::kerberos::GetAuthUser(szDomain, cbDomain, szUser, cbUser, szPass, cbPass);
  });
}
