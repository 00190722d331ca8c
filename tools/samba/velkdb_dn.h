// DN and SID helpers of the fetch that its files share; the ones the tests
// reach are declared in velkdb.h.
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

}  // namespace velkadapter

#endif  // VELK_TOOLS_SAMBA_VELKDB_DN_H
