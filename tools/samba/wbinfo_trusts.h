// "wbinfo -e" and "wbinfo -e --verbose" of the appliance's wbinfo, over
// stock wbinfo's "--trusted-domains --verbose" table and "--domain-info".
//
//   -e             the domains winbind serves users of, one NetBIOS name a
//                  line: the joined domain and the domains it trusts (not
//                  BUILTIN, not the machine's own account database)
//   -e --verbose   a section per such domain, named by its upper-case
//                  NetBIOS name, with "FQDN" (its DNS name) and "SID"
#ifndef VELK_TOOLS_SAMBA_WBINFO_TRUSTS_H
#define VELK_TOOLS_SAMBA_WBINFO_TRUSTS_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkadapter {

struct TrustRow {
  std::string name;        // NetBIOS name
  std::string dns_domain;  // may be empty
  std::string trust_type;  // "Local" for BUILTIN and the machine's own
};

// The rows of stock "wbinfo --trusted-domains --verbose"; the columns are
// where the header line puts them. nullopt when there is no header.
std::optional<std::vector<TrustRow>> ParseTrustTable(std::string_view stock);

// The domains of the table that winbind serves users of, in table order.
std::vector<TrustRow> ServedDomains(const std::vector<TrustRow> &rows);

// A "Key : value" field of stock "wbinfo --domain-info" output.
std::optional<std::string> DomainInfoField(std::string_view stock, std::string_view key);

// The two outputs. sids[i] belongs to domains[i] ("" when unknown).
std::string FormatDomainList(const std::vector<TrustRow> &domains);
std::string FormatTrustInfo(const std::vector<TrustRow> &domains,
                            const std::vector<std::string> &fqdns,
                            const std::vector<std::string> &sids);

// ASCII upper case (NetBIOS names are ASCII in practice; anything else is
// left as it is).
std::string UpperAscii(std::string_view s);

// The two commands; their exit status.
int WbinfoDomainList(bool verbose);

}  // namespace velkadapter

#endif  // VELK_TOOLS_SAMBA_WBINFO_TRUSTS_H
