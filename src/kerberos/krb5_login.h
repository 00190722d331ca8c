// The steps of a Kerberos login with a password, shared by the join's login
// and the plain kinit. Source name "domain_do_krb5login".
#ifndef VELK_KERBEROS_KRB5_LOGIN_H
#define VELK_KERBEROS_KRB5_LOGIN_H

#include <krb5.h>

#include <string>

#include "velkwins.h"

namespace velk::kerberos {

// One login. Zeroed before Krb5LoginBegin; Krb5LoginEnd frees what it holds
// and zeroes it again.
struct Krb5LoginCtx {
  krb5_context context;
  krb5_ccache out_cc;     // where the new credentials go
  krb5_principal me;      // the client principal
  char *name;             // its unparsed form, for the log
  int switch_to_cache;    // make out_cc the collection's primary after success
};

// "%s%s@%s" of a prefix, szUser and szRealm, cut to 1023 characters. The
// prefix is a backslash when the user name begins with "-".
std::string JoinPrincipalText(const char *szUser, const char *szRealm);

// The join account's login: 0 ticket stored, 1 the request failed (recorded
// in the join state), -1 the login can't be prepared.
int KinitWithKrb5lib(const VELKWinsJoinParam *pParam);

// Parses the principal and picks the output cache the way MIT kinit does
// for collections. 1 ready, 0 failed (the record is left zero).
int Krb5LoginBegin(const char *szPrincipal, Krb5LoginCtx *pCtx);

// Asks the KDC for initial credentials into the output cache. 1 stored,
// 0 the request failed, -1 it can't be set up.
int Krb5LoginGetCreds(const char *szPassword, Krb5LoginCtx *pCtx);

void Krb5LoginEnd(Krb5LoginCtx *pCtx);

}  // namespace velk::kerberos

#endif  // VELK_KERBEROS_KRB5_LOGIN_H
