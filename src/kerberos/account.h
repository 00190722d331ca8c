// The join account, the join test and the password change: what the tests
// (and a fuzzer) reach besides the exported functions.
#ifndef VELK_KERBEROS_ACCOUNT_H
#define VELK_KERBEROS_ACCOUNT_H

#include <string_view>

namespace velk::kerberos {

// Splits one line of "net getauthuser" output, "DOMAIN\user%password\n".
// With a backslash, the text before the first one goes into szDomain and
// the rest is parsed; without one szDomain is not touched. Then the text
// before the first "%" goes into szUser and the text after it, up to the
// first line feed, into szPass. Each is cut to its buffer (sizes above 0).
// 0 when the line holds that "%", -1 otherwise.
int ParseAuthUserLine(std::string_view line, char *szDomain, int cbDomain, char *szUser,
                      int cbUser, char *szPass, int cbPass);

// What the password change returns for smbpasswd's raw wait status.
int PasswordChangeResult(int wait_status);

}  // namespace velk::kerberos

#endif  // VELK_KERBEROS_ACCOUNT_H
