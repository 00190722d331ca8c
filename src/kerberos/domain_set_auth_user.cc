// Stores the account that winbind uses for its own lookups
// ("net setauthuser"); the join passes its join account.
#include <string.h>

#include <string>

#include "frame/c_edge.h"
#include "frame/log.h"
#include "frame/paths.h"
#include "velkwins.h"

namespace velk::kerberos {
namespace {

constexpr char kSource[] = "domain_set_auth_user";

}  // namespace

void SetAuthUser(const char *szUser, const char *szPassword) {
  if (szUser == nullptr || szPassword == nullptr) {
    VELK_LOG_ERR("set auth user parameter fail");
    return;
  }
  // net takes what follows a "%" of -U as the password, ahead of PASSWD, and
  // splits a name from an authentication file the same way: such a name
  // can't reach net without a password on its command line.
  if (strchr(szUser, '%') != nullptr) {
    VELK_ERR_SET(err::kBadArg);
    VELK_LOG_ERR("set auth user parameter fail");
    return;
  }
  // Every local user can read a command line, so the password travels in
  // the child's own environment, where net looks for it; -U gets the bare
  // user name.
  std::string env = std::string("PASSWD=") + szPassword;
  char *argv[] = {const_cast<char *>(kNet), const_cast<char *>("setauthuser"),
                  const_cast<char *>("-U"), const_cast<char *>(szUser), nullptr};
  char *env_add[] = {env.data(), nullptr};
  VLIBCExecvEnv(kNet, argv, env_add, 1);  // the exit status is not looked at
  explicit_bzero(env.data(), env.size());
}

}  // namespace velk::kerberos

extern "C" void VELKWinsSetAuthUser(const char *szDomain, const char *szUser,
                                    const char *szPassword) {
  velk::frame::Guard("domain_set_auth_user", [&] {
    velk::kerberos::SetAuthUser(szUser, szPassword);
    return 0;
  });
}
