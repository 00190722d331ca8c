// The identity family's entry points for the families above it (the domain
// cache, the admin users, the join): the bodies of the exported functions of
// the same names, without the C edge. Each answers as its VELKWins* function
// in velkwins.h does; an exception (no memory) goes on to the caller's own
// guard.
#ifndef VELK_IDENTITY_IDENTITY_H
#define VELK_IDENTITY_IDENTITY_H

#include <cstddef>

namespace velk::identity {

// VELKWinsGetDomainSID: 1 with the member domain's SID, 0 when not joined
// (or winbind is down), -1 on failure.
int GetDomainSID(char *szSID, size_t cbSID);
// VELKWinsDomainNameGetBySid: "DOMAIN\name" behind a SID; 0 or -1.
int NameGetBySid(const char *szSid, char *szName, int cbName);
// VELKWinsGetDomainFQDN: a served domain's DNS name from trust_domain_info.
int GetDomainFQDN(const char *szDomain, char *szFQDN, int cbFQDN);

}  // namespace velk::identity

#endif  // VELK_IDENTITY_IDENTITY_H
