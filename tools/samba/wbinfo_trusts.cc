/*
 * Runs stock wbinfo, reads the domains out of its text and prints them in the two forms of "-e".
 * WbinfoDomainList drives it: the table is parsed by its header's column positions, filtered to
 * the served domains, then formatted as plain names or, after one more stock call per domain, as
 * sections. The formatters leave out names that would break the line format, and output is written
 * once, after all of it has been built.
 */
#include "wbinfo_trusts.h"

#include <cstdio>

#include "passthrough.h"
#include "text.h"

namespace velkadapter {
namespace {

// The column of `line` from `from` up to `to` (npos: to the end).
std::string Column(std::string_view line, size_t from, size_t to) {
  // A row may end before a later column starts; that column is then empty, where substr would
  // throw.
  if (from >= line.size()) return "";
  size_t n = to == std::string_view::npos ? std::string_view::npos : to - from;
  return std::string(Trim(line.substr(from, n)));
}

// No line break may reach a line of its own in what the library copies.
bool OneLine(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

}  // namespace

std::string UpperAscii(std::string_view s) {
  std::string out(s);
  for (char &c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::optional<std::vector<TrustRow>> ParseTrustTable(std::string_view stock) {
  std::vector<std::string_view> lines = Lines(stock);
  size_t i = 0;
  while (i < lines.size() && lines[i].substr(0, 11) != "Domain Name") i++;
  if (i == lines.size()) return std::nullopt;
  std::string_view head = lines[i];
  // Column starts come from the header: with "DNS Domain" at 16 and "Trust Type" at 32, characters
  // 0 to 15 are the name and 16 to 31 the DNS name.
  size_t dns = head.find("DNS Domain"), type = head.find("Trust Type"),
         transitive = head.find("Transitive");
  // The order check keeps the unsigned width in Column from wrapping. "Transitive" may be absent:
  // its npos makes the type column run to the end of the line.
  if (dns == std::string_view::npos || type == std::string_view::npos || dns > type)
    return std::nullopt;
  std::vector<TrustRow> rows;
  for (i++; i < lines.size(); i++) {
    std::string_view line = lines[i];
    if (Trim(line).empty()) continue;
    TrustRow row{Column(line, 0, dns), Column(line, dns, type), Column(line, type, transitive)};
    if (row.name.empty()) continue;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<TrustRow> ServedDomains(const std::vector<TrustRow> &rows) {
  std::vector<TrustRow> out;
  for (const TrustRow &r : rows)
    if (r.trust_type != "Local" && r.name != "BUILTIN") out.push_back(r);
  return out;
}

std::optional<std::string> DomainInfoField(std::string_view stock, std::string_view key) {
  return ColonValue(stock, key);
}

std::string FormatDomainList(const std::vector<TrustRow> &domains) {
  std::string out;
  for (const TrustRow &d : domains)
    if (OneLine(d.name)) out += UpperAscii(d.name) + "\n";
  return out;
}

std::string FormatTrustInfo(const std::vector<TrustRow> &domains,
                            const std::vector<std::string> &fqdns,
                            const std::vector<std::string> &sids) {
  std::string out;
  // The three lists are matched by index. A skipped domain still uses up its index, and a missing
  // or multi-line value is written as empty.
  for (size_t i = 0; i < domains.size(); i++) {
    std::string name = UpperAscii(domains[i].name);
    // A section name holding "]" would end early and name another section.
    if (!OneLine(name) || name.find(']') != std::string::npos) continue;
    std::string fqdn = i < fqdns.size() && OneLine(fqdns[i]) ? fqdns[i] : "";
    std::string sid = i < sids.size() && OneLine(sids[i]) ? sids[i] : "";
    out += "[" + name + "]\n\tFQDN=" + fqdn + "\n\tSID=" + sid + "\n";
  }
  return out;
}

int WbinfoDomainList(bool verbose) {
  std::string table;
  int rc = RunStock("wbinfo", {"--trusted-domains", "--verbose"}, &table);
  // Stock wbinfo's own exit status is passed on, and nothing is printed to stdout.
  if (rc != 0) return rc;
  std::optional<std::vector<TrustRow>> rows = ParseTrustTable(table);
  if (!rows) {
    std::fprintf(stderr, "wbinfo: unexpected output of wbinfo --trusted-domains --verbose\n");
    return 1;
  }
  std::vector<TrustRow> domains = ServedDomains(*rows);
  if (domains.empty()) {
    // An empty list would read as "no domain at all".
    std::fprintf(stderr, "wbinfo: winbind serves no domain\n");
    return 1;
  }
  if (!verbose) return WriteOut(FormatDomainList(domains)) ? 0 : 1;

  std::vector<std::string> fqdns, sids;
  for (const TrustRow &d : domains) {
    std::string info;
    std::string fqdn = d.dns_domain, sid;
    // A failed lookup doesn't end the listing: the domain keeps the DNS name from the table and
    // gets an empty SID.
    if (RunStock("wbinfo", {"--domain-info=" + d.name}, &info) == 0) {
      // The table's DNS name comes first; "Alt_Name" only fills in for an empty one.
      if (fqdn.empty()) fqdn = DomainInfoField(info, "Alt_Name").value_or("");
      sid = DomainInfoField(info, "SID").value_or("");
      if (sid.substr(0, 4) != "S-1-") sid.clear();
    }
    // Pushed even when the lookup failed, or later domains would get their neighbour's values.
    fqdns.push_back(fqdn);
    sids.push_back(sid);
  }
  return WriteOut(FormatTrustInfo(domains, fqdns, sids)) ? 0 : 1;
}

}  // namespace velkadapter
