// The fetch of a domain's users and groups: in full, or the changes since
// the last one.
#ifndef VELK_TOOLS_SAMBA_VELKDB_FETCH_H
#define VELK_TOOLS_SAMBA_VELKDB_FETCH_H

#include "ldap_client.h"
#include "velkdb_args.h"

namespace velkadapter {

// "dirsync" or "search": 0 once every file is stored, 1 with a line on
// stderr otherwise.
int FetchDomain(const Args &args, const DirectoryOpener &open);

}  // namespace velkadapter

#endif  // VELK_TOOLS_SAMBA_VELKDB_FETCH_H
