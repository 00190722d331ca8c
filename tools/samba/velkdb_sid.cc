// "net ads sid" and "net ads auth": the object of a SID, and the machine
// account's bind.
#include "velkdb_sid.h"

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "passthrough.h"
#include "velkdb_args.h"
#include "velkdb_domain.h"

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

}  // namespace

int AuthMainWith(int argc, char **argv, const DirectoryOpener &open) {
  Args args;
  args.sub = "auth";
  std::vector<std::string> words;
  if (!ParseMachineArgs(argc, argv, &args, &words) || !words.empty()) {
    std::fprintf(stderr, "Usage: net ads auth -P [-S server]\n");
    return 255;
  }
  std::string err;
  Domain d;
  // The domain object: reading it needs a bound, authenticated session.
  if (OpenDomain(args, open, &d, &err) == nullptr) {
    std::fprintf(stderr, "net: %s\n", err.c_str());
    return 255;
  }
  std::printf("Bind and search as the machine account succeeded\n");
  return 0;
}

int SidMainWith(int argc, char **argv, const DirectoryOpener &open) {
  Args args;
  args.sub = "sid";
  std::vector<std::string> words;
  if (!ParseMachineArgs(argc, argv, &args, &words) || words.size() < 2) {
    std::fprintf(stderr, "Usage: net ads sid -P <sid> <attribute>... [-S server]\n");
    return 255;
  }
  if (!IsSidText(words[0])) {
    std::fprintf(stderr, "net: not a SID: %s\n", words[0].c_str());
    return 255;
  }
  const std::vector<std::string> attrs(words.begin() + 1, words.end());
  for (const std::string &a : attrs) {
    if (!IsAttributeName(a)) {
      std::fprintf(stderr, "net: not an attribute name: %s\n", a.c_str());
      return 255;
    }
  }
  std::string err, out;
  Domain d;
  std::unique_ptr<Directory> dir = OpenDomain(args, open, &d, &err);
  if (dir == nullptr ||
      !dir->Search(d.dn, Scope::kSubtree, "(objectSid=" + words[0] + ")", attrs,
                   [&](LdapRecord &&r, std::string *) {
                     for (const std::string &a : attrs) {
                       auto [from, to] = r.attrs.equal_range(a);
                       for (auto it = from; it != to; ++it) {
                         // A value with a line break would pass for lines of its own.
                         if (it->second.find_first_of("\r\n") != std::string::npos) continue;
                         out += a + ": " + it->second + "\n";
                       }
                     }
                     return true;
                   },
                   &err)) {
    std::fprintf(stderr, "net: %s\n", err.c_str());
    return 255;
  }
  return WriteOut(out) ? 0 : 255;
}

}  // namespace velkadapter
