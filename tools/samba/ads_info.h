// "net ads info" in the appliance's key form, and what the adapter learns
// from stock net's "ads info", "ads lookup" and "getdomainsid" output.
//
// Stock net prints "Key words: value" lines; the appliance's prints
// "Key_words=value" lines, which the platform's key/value reader finds
// ("Realm", "KDC_server", "LDAP_server", "Server_time_offset"), plus the
// domain's NetBIOS name as "workgroup", which stock "ads info" lacks.
#ifndef VELK_TOOLS_SAMBA_ADS_INFO_H
#define VELK_TOOLS_SAMBA_ADS_INFO_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "passthrough.h"

namespace velkadapter {

// The value of the first "key: value" line of stock output (blanks around
// the value dropped); nullopt when no line has that key.
std::optional<std::string> StockValue(std::string_view stock, std::string_view key);

// Each "Key words: value" line as "Key_words=value"; other lines as they were.
std::string AdsInfoKeyForm(std::string_view stock);

// Stock "ads info" exits 0 also when the server it was sent to never
// answered (with a realm configured it fills in "LDAP server: 0.0.0.0" and
// a server time of 1970). True when a controller really answered.
bool AdsInfoAnswered(std::string_view stock);

// The NetBIOS domain name in stock "ads lookup" output ("Pre-Win2k Domain").
std::optional<std::string> LookupWorkgroup(std::string_view stock);

// The domain's SID in stock "getdomainsid" output ("SID for domain X is: S").
std::optional<std::string> DomainSidOfGetDomainSid(std::string_view stock);

// The options of "ads info" for stock net. "-I address" becomes "-S address":
// stock net takes -I only with a realm already configured, and for asking
// one controller the two mean the same.
std::vector<std::string> InfoOptions(const std::vector<std::string> &opts);

// ConfigOptions and NetOptionTakesValue: passthrough.h.

// The value of option `name` ("-S") in opts, "" when absent.
std::string OptionValue(const std::vector<std::string> &opts, std::string_view name);

// "ads info [opts]": prints the key form; exit status as stock net's, or
// 255 when no controller answered. After a success domain_info records the
// controller.
int AdsInfoMain(const std::vector<std::string> &opts);

// After a successful stock "ads join [opts]": records the controller, the
// domain SID and the controller's kind in domain_info. False with *err when
// the file could not be written.
bool RecordJoin(const std::vector<std::string> &join_opts, std::string *err);

}  // namespace velkadapter

#endif  // VELK_TOOLS_SAMBA_ADS_INFO_H
