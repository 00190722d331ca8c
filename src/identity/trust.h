// Internal steps of the trusted-domain update that the tests reach directly.
#ifndef VELK_IDENTITY_TRUST_H
#define VELK_IDENTITY_TRUST_H

namespace velk::identity {

// VELKWinsUpdateAllDomains, waiting at most max_sleeps seconds (one test a
// second) for /run/samba/winbind_domain_list to appear; the exported call
// waits 180.
int UpdateAllDomains(int max_sleeps);

}  // namespace velk::identity

#endif  // VELK_IDENTITY_TRUST_H
