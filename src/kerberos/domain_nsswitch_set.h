// The name-service switch step of the join, reached by the tests.
#ifndef VELK_KERBEROS_DOMAIN_NSSWITCH_SET_H
#define VELK_KERBEROS_DOMAIN_NSSWITCH_SET_H

namespace velk::kerberos {

// Adds (flag nonzero) or removes (0) the module in "passwd", "shadow" and
// "group", in that order; -1 at the first failure (the databases before it
// stay set), else 0.
int NssModuleSetAll(const char *szModule, int flag);

}  // namespace velk::kerberos

#endif  // VELK_KERBEROS_DOMAIN_NSSWITCH_SET_H
