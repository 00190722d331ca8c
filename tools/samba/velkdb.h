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
// replaces
// under /usr/velk/etc/private/ the raw lists domain_user.<DOMAIN> and
// domain_group.<DOMAIN> and the full databases .db.domain_user_full.<DOMAIN>
// and .db.domain_group_full.<DOMAIN> (forms in docs/domain-cache.md); for
// the joined domain also the links .db.domain_user_full and
// .db.domain_group_full. In dirsync mode the cookie to go on from is kept in
// .dirsync.<DOMAIN> (dirsync.h). Exit status 0 only when all of them were
// stored; on failure one line on stderr and the previous files stay.
#ifndef VELK_TOOLS_SAMBA_VELKDB_H
#define VELK_TOOLS_SAMBA_VELKDB_H

#include <cstdint>
#include <string>
#include <string_view>

#include "ldap_client.h"

namespace velkadapter {

// argv[0] is the subcommand ("dirsync", "search", "ou"): the arguments that
// follow "ads velkdb".
int VelkdbMain(int argc, char **argv);
// The same over the directory that `open` gives.
int VelkdbMainWith(int argc, char **argv, const DirectoryOpener &open);

// "net ads sid -P SID ATTRIBUTE... [-S server]": the attributes of the SID's
// object, "attribute: value" a line (values with line breaks left out);
// argv holds what follows "ads sid". 0, or 255 with a line on stderr.
int SidMainWith(int argc, char **argv, const DirectoryOpener &open);

// "net ads auth -P [-S server]": 0 (and a line on stdout) when the machine
// account binds to the controller and reads the domain object; 255 with a
// line on stderr otherwise.
int AuthMainWith(int argc, char **argv, const DirectoryOpener &open);

// ---- pieces of the fetch, reached by the tests --------------------------------------

// The DN of the container an object is in: its DN less the first RDN
// ("CN=a\,b,OU=X,DC=d" -> "OU=X,DC=d"); empty for a single RDN.
std::string ParentDn(std::string_view dn);

// The first RDN's value with its escapes undone ("CN=a\,b\0Ac,..." ->
// "a,b\nc"); false when the DN does not start with `type`= (letter case
// ignored) or an escape is broken.
bool FirstRdnValue(std::string_view dn, std::string_view type, std::string *value);

// "DC=corp,DC=example,DC=com" -> "corp.example.com" (lower case); empty
// when the DN has no DC components.
std::string DnsNameOfDn(std::string_view dn);

// The RID of `sid` when it is `domain_sid` followed by one more
// sub-authority; false otherwise.
bool RidInDomain(std::string_view sid, std::string_view domain_sid, uint32_t *rid);

// The domain's lockoutDuration (negative 100 ns intervals) in seconds;
// "never" (the smallest 64-bit value) kept as it is, which readers skip.
bool LockoutSeconds(std::string_view value, int64_t *seconds);

}  // namespace velkadapter

#endif  // VELK_TOOLS_SAMBA_VELKDB_H
