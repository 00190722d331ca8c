// The appliance's "net": Debian's stock net for everything it does the way
// the library reads it, our own code for what it lacks or prints
// differently:
//
//   ads info [-w X | -S X | -I X] ...   key form, plus "workgroup"; refreshes domain_info
//   ads join ...                        stock join; then records domain_info
//   ads sid -P SID ATTRIBUTE...         "attribute: value" lines of the SID's object
//   ads auth [-S server] -P             exit 0 when the machine account can search
//   ads velkdb ...                      the domain cache's fetch
//
// The library puts the subcommand's words first, so only argv[1] and argv[2]
// are looked at; any other form goes to stock net as it is.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "ads_info.h"
#include "ads_search.h"
#include "passthrough.h"
#include "velkdb.h"

namespace velkadapter {
namespace {

// "S-1-" and dash-separated decimal numbers: nothing that could change the
// LDAP filter it goes into.
bool IsSidText(std::string_view s) {
  if (s.substr(0, 4) != "S-1-" || s.size() > 200) return false;
  bool digit = false;
  for (char c : s.substr(4)) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '-' && digit) {
      digit = false;
    } else {
      return false;
    }
  }
  return digit;
}

// Letters, digits and "-", starting with a letter, as LDAP names attributes.
bool IsAttributeName(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  if (!((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
      return false;
  return true;
}

// Splits the arguments after a subcommand into the options for stock net
// (with their values; -P is ours to add) and the plain words.
void SplitArgs(int argc, char **argv, int first, std::vector<std::string> *opts,
               std::vector<std::string> *words) {
  for (int i = first; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-P" || a == "--machine-pass") continue;  // added once, by the caller
    if (NetOptionTakesValue(a) && i + 1 < argc) {
      opts->push_back(a);
      opts->push_back(argv[++i]);
    } else if (!a.empty() && a[0] == '-') {
      opts->push_back(a);
    } else {
      words->push_back(a);
    }
  }
}

int AdsSid(int argc, char **argv) {
  std::vector<std::string> opts = {"-P"}, words;
  SplitArgs(argc, argv, 3, &opts, &words);
  if (words.size() < 2) {
    std::fprintf(stderr, "Usage: net ads sid -P <sid> <attribute>...\n");
    return 255;
  }
  if (!IsSidText(words[0])) {
    std::fprintf(stderr, "net: not a SID: %s\n", words[0].c_str());
    return 255;
  }
  std::vector<std::string> attrs(words.begin() + 1, words.end());
  for (const std::string &a : attrs) {
    if (!IsAttributeName(a)) {
      std::fprintf(stderr, "net: not an attribute name: %s\n", a.c_str());
      return 255;
    }
  }
  std::vector<LdapRecord> records;
  std::string err;
  if (AdsSearch(opts, "(objectSid=" + words[0] + ")", attrs, &records, &err) != 0) {
    std::fprintf(stderr, "net: %s\n", err.c_str());
    return 255;
  }
  std::string out;
  for (const LdapRecord &r : records) {
    for (const std::string &a : attrs) {
      auto [from, to] = r.attrs.equal_range(a);
      for (auto it = from; it != to; ++it) {
        // A value with a line break would pass for lines of its own.
        if (it->second.find_first_of("\r\n") != std::string::npos) continue;
        out += a + ": " + it->second + "\n";
      }
    }
  }
  return WriteOut(out) ? 0 : 255;
}

int AdsAuth(int argc, char **argv) {
  std::vector<std::string> opts = {"-P"}, words;
  SplitArgs(argc, argv, 3, &opts, &words);
  std::vector<LdapRecord> records;
  std::string err;
  // The domain object: every domain has exactly one, and reading it needs a
  // bound, authenticated session.
  if (AdsSearch(opts, "(objectClass=domain)", {"objectSid"}, &records, &err) != 0) {
    std::fprintf(stderr, "net: %s\n", err.c_str());
    return 255;
  }
  if (records.empty()) {
    std::fprintf(stderr, "net: the machine account's search found no domain\n");
    return 255;
  }
  std::printf("Bind and search as the machine account succeeded\n");
  return 0;
}

int AdsJoin(int argc, char **argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.push_back(argv[i]);
  int rc = RunStockPassingOutput("net", args);
  if (rc != 0) return rc;
  std::string err;
  if (!RecordJoin(std::vector<std::string>(args.begin() + 2, args.end()), &err))
    std::fprintf(stderr, "net: domain_info not written: %s\n", err.c_str());
  return 0;
}

int NetMain(int argc, char **argv) {
  std::string_view w1 = argc > 1 ? argv[1] : "", w2 = argc > 2 ? argv[2] : "";
  if (w1 == "ads") {
    if (w2 == "info") {
      std::vector<std::string> opts;
      for (int i = 3; i < argc; i++) opts.push_back(argv[i]);
      return AdsInfoMain(opts);
    }
    if (w2 == "join") return AdsJoin(argc, argv);
    if (w2 == "sid") return AdsSid(argc, argv);
    if (w2 == "auth") return AdsAuth(argc, argv);
    if (w2 == "velkdb") {
      if (argc < 4) {
        std::fprintf(stderr, "Usage: net ads velkdb dirsync|search|ou ...\n");
        return 255;
      }
      return VelkdbMain(argc - 3, argv + 3);
    }
  }
  return ExecStock("net", argc, argv);
}

}  // namespace
}  // namespace velkadapter

int main(int argc, char **argv) { return velkadapter::NetMain(argc, argv); }
