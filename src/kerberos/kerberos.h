// The Kerberos family's entry points for the families above it (identity,
// the domain cache, the join): the bodies of the exported functions of the
// same names, without the C edge. Each answers as its VELKWins* function in
// velkwins.h does; an exception (no memory) goes on to the caller's own
// guard.
#ifndef VELK_KERBEROS_KERBEROS_H
#define VELK_KERBEROS_KERBEROS_H

#include "velkwins.h"

namespace velk::kerberos {

// VELKWinsADSJoined: 1 in Active Directory mode, else 0.
int ADSJoined();
// VELKWinsLookupLDAP: the LDAP servers into kdc_ip; 1 when net succeeded, else 0.
int LookupLDAP(const char *szDomain);
// VELKWinsGetKDCIP: kdc_ip's lines joined by ","; 1, or -1.
int GetKDCIP(char *szBuf, int cbBuf);
// VELKWinsWorkgroup: the domain's NetBIOS name, asked of the controllers listed.
int Workgroup(char *szWGName, int cbWGName, const char *szDCList);
// VELKWinsReadADSWorkgroup: the name the workgroup search stored.
int ReadADSWorkgroup(char *szWGName, int cbWGName);
// VELKWinsGetSMBNetbiosName and VELKWinsCheckDNSHostConflict.
int GetSMBNetbiosName(char *szBuf, int cbBuf);
int CheckDNSHostConflict(const char *szDomain, char *szBuf, int cbBuf);
// VELKWinsDoKrb5Login: krb5.conf, the clock, then the join account's login.
int DoKrb5Login(const VELKWinsJoinParam *pParam, int bUseDCList);
// VELKWinsSetAuthUser (the domain is not looked at).
void SetAuthUser(const char *szUser, const char *szPassword);
// VELKWinsSetDomainNsswitch.
int SetDomainNsswitch(int bEnable);

}  // namespace velk::kerberos

#endif  // VELK_KERBEROS_KERBEROS_H
