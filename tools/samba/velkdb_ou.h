// The OU list of "net ads velkdb ou".
#ifndef VELK_TOOLS_SAMBA_VELKDB_OU_H
#define VELK_TOOLS_SAMBA_VELKDB_OU_H

#include "ldap_client.h"
#include "velkdb_args.h"

namespace velkadapter {

// The domain's OUs on stdout, "name<TAB>path<TAB>dn" a line, parents before
// their children: 0, or 1 with a line on stderr and nothing on stdout.
int ListOus(const Args &args, const DirectoryOpener &open);

}  // namespace velkadapter

#endif  // VELK_TOOLS_SAMBA_VELKDB_OU_H
