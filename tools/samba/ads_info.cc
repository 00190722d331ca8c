/*
 * Turns the text output of stock net into the appliance's form and into entries in domain_info.
 * AdsInfoMain and RecordJoin drive it: each runs net, has AdsInfoAnswered judge the text rather
 * than the exit status alone, then pulls single values out with the small parsers and stores them
 * through UpdateDomainInfo. The parsers keep no state and report a missing value as nullopt or an
 * empty string, so the follow-up questions (workgroup, SID, controller kind) can fail without
 * failing the command.
 */
#include "ads_info.h"

#include <cstdio>
#include <ctime>

#include "ads_search.h"
#include "domain_info.h"
#include "passthrough.h"
#include "text.h"

namespace velkadapter {
namespace {

// Calls fn(line) for each line of text, without its line feed.
template <typename Fn>
void EachLine(std::string_view text, Fn fn) {
  for (std::string_view line : Lines(text)) fn(line);
}

// A value as an LDAP filter takes it literally.
std::string FilterEscape(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '*' || c == '(' || c == ')' || c == '\\' || c == '\0') {
      // Room for a backslash, two hex digits and the terminating NUL: '*' becomes \2a. The cast
      // keeps a negative char from printing as more than two digits.
      char hex[4];
      std::snprintf(hex, sizeof hex, "\\%02x", static_cast<unsigned char>(c));
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

// The order matters to callers: a holds the subcommand words and must stay ahead of the options in
// b.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The controller's DNS name as stock "ads info" reported it, else its address.
std::string ControllerName(std::string_view stock) {
  std::string name = StockValue(stock, "LDAP server name").value_or("");
  return name.empty() ? StockValue(stock, "LDAP server").value_or("") : name;
}

}  // namespace

std::optional<std::string> StockValue(std::string_view stock, std::string_view key) {
  return ColonValue(stock, key);
}

std::string AdsInfoKeyForm(std::string_view stock) {
  std::string out;
  EachLine(stock, [&](std::string_view line) {
    // Splits at the first colon followed by a blank, so later colons stay in the value: "Server
    // time: 10:20:30" gives "Server_time=10:20:30". Lines without such a colon, or starting with
    // it, pass unchanged, and blank ones are dropped.
    size_t colon = line.find(": ");
    if (colon == std::string_view::npos || colon == 0) {
      if (!Trim(line).empty()) out += std::string(line) + "\n";
      return;
    }
    std::string key(Trim(line.substr(0, colon)));
    for (char &c : key)
      if (c == ' ' || c == '\t') c = '_';
    out += key + "=" + std::string(Trim(line.substr(colon + 2))) + "\n";
  });
  return out;
}

bool AdsInfoAnswered(std::string_view stock) {
  std::string server = StockValue(stock, "LDAP server").value_or("");
  if (server.empty() || server == "0.0.0.0") return false;
  std::string port = StockValue(stock, "LDAP port").value_or("");
  // Only a port of exactly "0" counts against the answer; a missing port line does not. The realm
  // must be there because both callers go on to record it.
  return port != "0" && !StockValue(stock, "Realm").value_or("").empty();
}

std::optional<std::string> LookupWorkgroup(std::string_view stock) {
  std::optional<std::string> name = StockValue(stock, "Pre-Win2k Domain");
  // An empty name counts as none, so AdsInfoMain never prints a bare "workgroup=" line.
  if (name && name->empty()) return std::nullopt;
  return name;
}

std::optional<std::string> DomainSidOfGetDomainSid(std::string_view stock) {
  std::optional<std::string> sid;
  EachLine(stock, [&](std::string_view line) {
    constexpr std::string_view kHead = "SID for domain ";
    size_t is = line.find(" is: ");
    // The first SID found wins; later lines are skipped. " is: " is five characters long, hence
    // the is + 5 below.
    if (sid || line.substr(0, kHead.size()) != kHead || is == std::string_view::npos) return;
    std::string_view value = Trim(line.substr(is + 5));
    if (value.substr(0, 4) == "S-1-") sid = std::string(value);
  });
  return sid;
}

std::vector<std::string> InfoOptions(const std::vector<std::string> &opts) {
  std::vector<std::string> out(opts);
  // Stops before the last element, since an option there has no value after it. Stepping over
  // values keeps one that happens to read "-I" from being rewritten.
  for (size_t i = 0; i + 1 < out.size(); i++) {
    if (out[i] == "-I") out[i] = "-S";
    if (NetOptionTakesValue(out[i])) i++;
  }
  return out;
}

std::string OptionValue(const std::vector<std::string> &opts, std::string_view name) {
  for (size_t i = 0; i + 1 < opts.size(); i++) {
    if (opts[i] == name) return opts[i + 1];
    // Skips this option's value so that it can't be mistaken for the name being looked for.
    if (NetOptionTakesValue(opts[i])) i++;
  }
  return "";
}

// Stock net for a question to a controller that has just answered: a run
// that then reached none is tried again (RunStockNetReading). Never for a
// probe: the join asks -w, -S and -I in turn and needs a quick no. The exit
// status as RunStock's.
int AskAgainWhenUnreached(const std::vector<std::string> &args, std::string *out) {
  out->clear();
  std::string err;
  int rc = RunStockNetReading(args, [out](std::string_view s) { out->append(s); }, &err);
  if (rc < 0) {
    std::fprintf(stderr, "net: %s\n", err.c_str());
    // 127 is the shell's status for a command that could not be run; a net that did run returns
    // its own status.
    return 127;
  }
  return rc;
}

int AdsInfoMain(const std::vector<std::string> &opts) {
  std::string stock;
  int rc = RunStock("net", Concat({"ads", "info"}, InfoOptions(opts)), &stock);
  bool answered = rc == 0 && AdsInfoAnswered(stock);
  std::string text = AdsInfoKeyForm(stock);
  if (answered) {
    // The NetBIOS name, from the controller that just answered.
    std::string lookup;
    std::string server = StockValue(stock, "LDAP server").value_or("");
    const std::vector<std::string> args =
        Concat(Concat({"ads", "lookup"}, ConfigOptions(opts)), {"-S", server});
    // A failed lookup only leaves the workgroup line out; the exit status stays that of "ads
    // info".
    if (AskAgainWhenUnreached(args, &lookup) == 0) {
      if (std::optional<std::string> wg = LookupWorkgroup(lookup)) text += "workgroup=" + *wg + "\n";
    }
  }
  // Written before the answer is judged, so the caller gets net's text on failure too.
  if (!WriteOut(text)) return 255;
  if (!answered) {
    if (rc != 0) return rc;
    std::fprintf(stderr, "net: no domain controller answered\n");
    return 255;
  }
  std::string realm = StockValue(stock, "Realm").value_or("");
  std::string dc = ControllerName(stock);
  std::string err;
  // Failing to refresh the file is only reported: the question itself was answered, so the status
  // stays 0.
  if (!UpdateDomainInfo(kDomainInfoPath,
                        [&](DomainInfo *info) { RecordController(info, realm, dc, std::time(nullptr)); },
                        &err))
    std::fprintf(stderr, "net: domain_info not refreshed: %s\n", err.c_str());
  return 0;
}

bool RecordJoin(const std::vector<std::string> &join_opts, std::string *err) {
  std::vector<std::string> cfg = ConfigOptions(join_opts);
  std::vector<std::string> info_args = Concat({"ads", "info"}, cfg);
  std::string server = OptionValue(join_opts, "-S");
  // Without -S in the join options, net picks the controller itself.
  if (!server.empty()) info_args = Concat(info_args, {"-S", server});
  std::string stock;
  // The join has just reached this controller.
  if (AskAgainWhenUnreached(info_args, &stock) != 0 || !AdsInfoAnswered(stock)) {
    *err = "the domain controller did not answer after the join";
    return false;
  }
  std::string realm = StockValue(stock, "Realm").value_or("");
  std::string dc = ControllerName(stock);

  std::string sid_out;
  std::optional<std::string> sid;
  // If this fails, sid stays unset and the ads:domain_sid entry is not touched below.
  if (RunStock("net", Concat({"getdomainsid"}, cfg), &sid_out) == 0)
    sid = DomainSidOfGetDomainSid(sid_out);

  std::optional<std::pair<std::string, std::string>> kind;
  std::vector<LdapRecord> records;
  std::string search_err;
  // dc may be a bare address when net gave no DNS name; the search then normally matches no
  // computer object and kind stays unset.
  std::string filter = "(&(objectClass=computer)(dNSHostName=" + FilterEscape(dc) + "))";
  if (AdsSearch(Concat(Concat({"-P"}, cfg), {"-S", dc}), filter, {"operatingSystem", "operatingSystemVersion"},
                &records, &search_err) == 0 &&
      records.size() == 1 && records[0].Get("operatingSystem") != nullptr) {
    // The version is optional, but operatingSystem was checked for null just above, which the
    // dereference below relies on.
    const std::string *version = records[0].Get("operatingSystemVersion");
    kind = ControllerKind(*records[0].Get("operatingSystem"), version ? *version : "");
  }

  return UpdateDomainInfo(
      kDomainInfoPath,
      [&](DomainInfo *info) {
        // All values go in through one update, after every question to the controller has been
        // asked.
        RecordController(info, realm, dc, std::time(nullptr));
        if (sid) info->Set("ads:domain_sid", *sid);
        if (kind) {
          info->Set("rpc:server_type", kind->first);
          info->Set("rpc:server_os", kind->second);
        }
      },
      err);
}

}  // namespace velkadapter
