// Searches through stock "net ads search -P" (the join's look at the
// controller's computer object, ads_info.h), and the entry that they and the
// LDAP client (ldap_client.h) hand out.
//
// Stock net prints each entry as "attribute: value" lines and a blank line,
// after a "Got N replies" line. It pages through big result sets itself,
// prints SIDs and GUIDs as text and every other value raw: a value holding a
// line break runs on over the next lines, and one holding a blank line even
// splits its entry in two. The parser below keeps what can be told apart
// and says when the output is ambiguous, so that callers never take a line
// that an account's owner wrote into a value for an attribute of its own.
#ifndef VELK_TOOLS_SAMBA_ADS_SEARCH_H
#define VELK_TOOLS_SAMBA_ADS_SEARCH_H

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "passthrough.h"

namespace velkadapter {

// Attribute names compare without regard to letter case, as LDAP's do.
struct AttrLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

struct LdapRecord {
  std::string dn;  // the one distinguishedName value; empty when there is none or several
  std::multimap<std::string, std::string, AttrLess> attrs;  // in output order per name
  // False when the entry can't be trusted to be one whole entry: it has no
  // distinguishedName or several, or it starts with a line that continues
  // a value (the tail of an entry that a blank line inside a value split).
  bool well_formed = true;

  // The first value of `name`, or nullptr.
  const std::string *Get(std::string_view name) const;
  size_t Count(std::string_view name) const { return attrs.count(name); }
};

// What one output held besides its entries.
struct AdsSearchSummary {
  long reported = -1;    // N of "Got N replies"; -1 when the line is missing
  size_t entries = 0;    // entries parsed
  size_t malformed = 0;  // of them, not well formed
  bool duplicate_dn = false;  // two entries named the same object
  // True when entries were lost or made up by values with line breaks.
  bool ambiguous() const {
    return reported < 0 || static_cast<size_t>(reported) != entries || malformed != 0 ||
           duplicate_dn;
  }
};

// Parses output fed in pieces of any size. `attrs` are the attributes that
// were asked for: a line counts as a new attribute only when it names one of
// them (all when the list is empty); any other line continues the value
// before it, joined by a line feed. "attr:: " values are base64 and are
// decoded; a binary objectSid becomes its S-1-... text. Each entry goes to
// `on_record` when its blank line (or the end) is reached.
class AdsOutputParser {
 public:
  AdsOutputParser(std::vector<std::string> attrs,
                  std::function<void(LdapRecord &&)> on_record);
  void Feed(std::string_view chunk);
  // Ends the output; the last entry may lack its blank line.
  AdsSearchSummary Finish();

 private:
  void Line(std::string_view line);
  void EndRecord();
  bool Requested(std::string_view name) const;

  std::vector<std::string> attrs_;
  std::function<void(LdapRecord &&)> on_record_;
  std::string pending_;  // an unfinished line
  bool header_done_ = false;
  bool in_record_ = false;
  LdapRecord current_;
  std::multimap<std::string, std::string, AttrLess>::iterator last_;
  bool have_last_ = false;
  AdsSearchSummary summary_;
  std::vector<unsigned long long> dn_hashes_;
};

// The whole output at once, for tests and the fuzzer.
AdsSearchSummary ParseAdsSearchOutput(std::string_view text,
                                      const std::vector<std::string> &attrs,
                                      std::vector<LdapRecord> *out);

// Runs /usr/bin/net ads search -P <net_opts...> FILTER ATTRS... (argument
// vector, the caller's environment, its stderr passed through) and hands
// each entry to `on_record` as it arrives. distinguishedName is always
// asked for. 0 when net exited with 0, with *summary filled; -1 with a
// one-line reason in *err.
int AdsSearchEach(const std::vector<std::string> &net_opts, const std::string &filter,
                  const std::vector<std::string> &attrs,
                  const std::function<void(LdapRecord &&)> &on_record,
                  AdsSearchSummary *summary, std::string *err);

// The entries of one search, all of them well formed: 0 = ok; -1 with the
// reason in *err, also when the output was ambiguous.
int AdsSearch(const std::vector<std::string> &net_opts, const std::string &filter,
              const std::vector<std::string> &attrs, std::vector<LdapRecord> *out,
              std::string *err);

// A binary SID (revision, count, authority, sub-authorities) as S-1-...;
// empty when the bytes are not one.
std::string SidToText(std::string_view binary);

// Decodes base64; false on a character outside the alphabet.
bool DecodeBase64(std::string_view in, std::string *out);

}  // namespace velkadapter

#endif  // VELK_TOOLS_SAMBA_ADS_SEARCH_H
