// "net ads velkdb": the domain cache's fetch, over stock net.
//
//   dirsync -P [-S server]            read the domain's users and groups
//   search FILTER -P [-S server]      the same with the caller's LDAP filter
//   ou -P [-S server]                 the domain's OUs, "name<TAB>path<TAB>dn" a line
//
// The fetch reads with the machine account (stock "net ads search -P")
// from the joined domain, or from the domain of `server`, and replaces
// under /usr/velk/etc/private/ the raw lists domain_user.<DOMAIN> and
// domain_group.<DOMAIN> and the full databases .db.domain_user_full.<DOMAIN>
// and .db.domain_group_full.<DOMAIN> (forms in docs/domain-cache.md); for
// the joined domain also the links .db.domain_user_full and
// .db.domain_group_full. Exit status 0 only when all of them were stored; on
// failure one line on stderr and the previous files stay.
#ifndef VELK_TOOLS_SAMBA_VELKDB_H
#define VELK_TOOLS_SAMBA_VELKDB_H

#include <cstdint>
#include <string>
#include <string_view>

namespace velkadapter {

// argv[0] is the subcommand ("dirsync", "search", "ou"): the arguments that
// follow "ads velkdb".
int VelkdbMain(int argc, char **argv);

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
