// "net ads velkdb": the domain cache's fetch, over LDAP.
//
//   dirsync -P [-S server]            read the domain's users and groups: in
//                                     full the first time, then only what
//                                     changed since the last fetch
//   search FILTER -P [-S server]      read the accounts of the caller's LDAP
//                                     filter, in full
//   ou -P [-S server]                 the domain's OUs, "name<TAB>path<TAB>dn" a line
//                                     (a tab, CR or LF in a parent's name
//                                     written \09, \0D, \0A in the path)
//
// The controller is the one stock "net ads lookup" finds (of the joined
// domain, or the one `server` names, a controller or a domain); the fetch
// binds to it by its DNS name as the machine account (ldap_client.h) and
// replaces under /usr/velk/etc/private/ the raw lists domain_user.<DOMAIN> and
// domain_group.<DOMAIN> and the full databases .db.domain_user_full.<DOMAIN>
// and .db.domain_group_full.<DOMAIN> (forms in docs/domain-cache.md); for
// the joined domain also the links .db.domain_user_full and
// .db.domain_group_full. In dirsync mode the cookie to go on from is kept in
// .dirsync.<DOMAIN> (dirsync.h). Exit status 0 only when all of them were
// stored; on failure one line on stderr and the previous files stay.
#ifndef VELK_TOOLS_SAMBA_VELKDB_MAIN_H
#define VELK_TOOLS_SAMBA_VELKDB_MAIN_H

#include "ldap_client.h"

namespace velkadapter {

// argv[0] is the subcommand ("dirsync", "search", "ou"): the arguments that
// follow "ads velkdb".
int VelkdbMain(int argc, char **argv);
// The same over the directory that `open` gives.
int VelkdbMainWith(int argc, char **argv, const DirectoryOpener &open);

}  // namespace velkadapter

#endif  // VELK_TOOLS_SAMBA_VELKDB_MAIN_H
