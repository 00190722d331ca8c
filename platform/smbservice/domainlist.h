// The SMB service's list of the domains winbind serves,
// /run/samba/winbind_domain_list: one upper-case NetBIOS name a line, each
// ended by a line feed, in winbind's order (the joined domain first). The
// domain cache reads it to know which domains to fetch.
#ifndef VELK_PLATFORM_SMBSERVICE_DOMAINLIST_H
#define VELK_PLATFORM_SMBSERVICE_DOMAINLIST_H

#include <cstdint>
#include <string>
#include <vector>

namespace velksmb {

inline constexpr char kDomainListPath[] = "/run/samba/winbind_domain_list";

// A domain as winbind lists it.
struct WinbindDomain {
  std::string name;         // NetBIOS name
  uint32_t trust_type = 0;  // WBC_DOMINFO_TRUSTTYPE_*
};

// The file's text for winbind's list: every domain but BUILTIN and the
// machine's own account database (trust type local); a name that is empty,
// holds a line break or can't be upper-cased is left out. "" when winbind
// serves no domain.
std::string DomainListText(const std::vector<WinbindDomain> &domains);

// Brings the file at `path` to `text`, replacing it atomically (mode 0644)
// only when it differs; an empty text removes it (no domain served is no
// list). 1 when the file changed, 0 when it already was so, -1 on failure.
int SyncDomainList(const std::string &path, const std::string &text);

}  // namespace velksmb

#endif  // VELK_PLATFORM_SMBSERVICE_DOMAINLIST_H
