// Changes a domain user's password at a domain controller (smbpasswd -s,
// which reads the old and the new password on its standard input).
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "child_process.h"
#include "frame/c_edge.h"
#include "frame/log.h"
#include "frame/paths.h"
#include "frame/runner.h"
#include "kerberos/account.h"
#include "velksvc.h"
#include "velkwins.h"

namespace velk::kerberos {
namespace {

constexpr char kSource[] = "domain_chng_user_passwd";
// Room for any host name or address the sources below give; a realm cut to
// fit would name another host.
constexpr int kServerCap = 256;

// The domain controller to talk to: the first source that gives one.
bool PickServer(char (&server)[kServerCap]) {
  if (VELKWinsIsVelkADS() != 0) {
    std::strcpy(server, "127.0.0.1");
    return true;
  }
  for (const char *key : {"KDC_server", "LDAP_server"}) {
    if (VLIBCFileGetKeyValue(kAdsInfo, key, server, kServerCap, 0) > 0 && server[0] != '\0')
      return true;
  }
  if (VELKWinsGetPDCIP(server) == 1) return true;
  std::memset(server, 0, kServerCap);
  return VELKWinsRealmGet(server, kServerCap) == 0 && server[0] != '\0';
}

// smbpasswd may end before it has read everything; the platform's write
// keeps the SIGPIPE that would then end the caller away from it.
void WritePasswords(std::FILE *to, const char *szOld, const char *szNew) {
  // Built in place, so that no copy of a password is left unwiped.
  std::string text;
  text.reserve(std::strlen(szOld) + 2 * std::strlen(szNew) + 3);
  text.append(szOld).append("\n").append(szNew).append("\n").append(szNew).append("\n");
  VLIBCPwrite(to, text.data(), text.size());
  explicit_bzero(text.data(), text.size());
}

int ChangeUserPassword(const char *szAccount, const char *szOldPass, const char *szNewPass) {
  // A line feed would end a password early on smbpasswd's input, and the
  // rest would be read as the next one.
  if (szOldPass == nullptr || szNewPass == nullptr || szAccount == nullptr ||
      std::strchr(szAccount, '\\') == nullptr || std::strchr(szOldPass, '\n') != nullptr ||
      std::strchr(szNewPass, '\n') != nullptr) {
    VELK_ERR_SET(err::kBadArg);
    VELK_LOG_ERR("%s:%d change user password parameter fail", kSource, __LINE__);
    return -1;
  }
  if (VELKWinsIsJoined() == 0) {
    VELK_ERR_SET(err::kNoDomainServer);
    VELK_LOG_ERR("%s:%d should join domain first", kSource, __LINE__);
    return -1;
  }
  char server[kServerCap] = "";
  if (!PickServer(server)) {
    VELK_LOG_ERR("%s:%d cannot get dc ip", kSource, __LINE__);
    VELK_ERR_SET(err::kNoDomainServer);
    return -1;
  }
  // As root smbpasswd changes the named user of the server's domain; anyone
  // else names the account whole.
  const char *user = getuid() == 0 ? std::strchr(szAccount, '\\') + 1 : szAccount;
  char *argv[] = {const_cast<char *>(kSmbpasswd), const_cast<char *>("-s"),
                  const_cast<char *>("-r"),       server,
                  const_cast<char *>("-U"),       const_cast<char *>(user),
                  nullptr};
  frame::PipeStream child(VLIBCPopenv(kSmbpasswd, "w", argv));
  if (!child) {
    VELK_LOG_ERR("%s:%d popen failure", kSource, __LINE__);
    return -1;
  }
  WritePasswords(child.get(), szOldPass, szNewPass);
  return PasswordChangeResult(child.Close());
}

}  // namespace

int PasswordChangeResult(int wait_status) {
  // A program ended by a signal is 128 + the signal, never the 0 of its
  // exit status's byte; an exit status of 141 is given as the raw wait
  // status (36096), as callers have always had it.
  int code = childproc::ExitCodeOf(wait_status);
  return code == 141 && WIFEXITED(wait_status) ? wait_status : code;
}

}  // namespace velk::kerberos

extern "C" int VELKWinsChangeUserPassword(const char *szAccount, const char *szOldPass,
                                          const char *szNewPass) {
  return velk::frame::Guard("domain_chng_user_passwd", [&] {
    return velk::kerberos::ChangeUserPassword(szAccount, szOldPass, szNewPass);
  });
}
