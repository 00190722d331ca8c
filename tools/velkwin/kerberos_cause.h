// Why a Kerberos login failed, in words: the join records one text for
// every cause, but a wrong password, an unknown user and a KDC that does
// not answer want different things done.
#ifndef VELKWIN_KERBEROS_CAUSE_H
#define VELKWIN_KERBEROS_CAUSE_H

#include <string>
#include <vector>

namespace velkwin {

// Asks the realm's KDC (kdcs, or DNS when empty) for user without
// pre-authentication, which counts no try against the account's lockout.
// A sentence naming the cause, or "" when none was found; a credential
// cache the login could not write comes first.
std::string KerberosCause(const std::string &realm, const std::vector<std::string> &kdcs,
                          const std::string &user, const char *password);

}  // namespace velkwin

#endif  // VELKWIN_KERBEROS_CAUSE_H
