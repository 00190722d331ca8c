// DN and SID helpers of the fetch that its files share.
#ifndef VELK_TOOLS_SAMBA_VELKDB_DN_H
#define VELK_TOOLS_SAMBA_VELKDB_DN_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace velkadapter {

// Where the first RDN ends: the first comma not escaped by a backslash.
size_t FirstRdnEnd(std::string_view dn);

// Each RDN of `dn` in turn, first to last, as it stands (escapes kept).
void ForEachRdn(std::string_view dn, const std::function<void(std::string_view rdn)> &each);

// An RDN value's escapes undone ("a\,b\0Ac" -> "a,b\nc"); false when one
// is broken.
bool Unescape(std::string_view in, std::string *out);

// Texts that go into a tab-separated, line-per-record file.
bool FitsLine(std::string_view s);
// `s` with each tab, CR and LF written as a DN writes an escaped character
// ("\09", "\0D", "\0A"), so that it fits one field of a tab-separated
// line; a DN stays the same DN.
std::string EscapeLineBreaks(std::string_view s);

// A decimal 64-bit number, the whole text.
bool ParseInt64(std::string_view s, int64_t *v);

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

#endif  // VELK_TOOLS_SAMBA_VELKDB_DN_H
