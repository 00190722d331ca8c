// The OU list.
#include "velkdb_ou.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text.h"
#include "velkdb_dn.h"
#include "velkdb_domain.h"
#include "velkdb_files.h"

namespace velkadapter {
namespace {

// "OU=Labs,OU=Engineering,DC=corp,DC=example" -> "corp.example/Engineering/Labs",
// a "/" in a name written "\/", a tab, CR or LF "\09", "\0D", "\0A".
std::string CanonicalPath(std::string_view dn) {
  std::vector<std::string> names;
  std::string dns;
  ForEachRdn(dn, [&](std::string_view rdn) {
    size_t eq = rdn.find('=');
    std::string value;
    if (eq != std::string_view::npos && Unescape(rdn.substr(eq + 1), &value)) {
      if (EqualNoCase(rdn.substr(0, eq), "DC")) {
        dns = dns.empty() ? value : dns + "." + value;
      } else {
        std::string escaped;
        for (char c : value) {
          if (c == '/') escaped.push_back('\\');
          escaped.push_back(c);
        }
        names.push_back(escaped);
      }
    }
  });
  std::string path = dns;
  for (auto it = names.rbegin(); it != names.rend(); ++it) path += "/" + *it;
  // A parent's name may hold what the line can't carry.
  return EscapeLineBreaks(path);
}

}  // namespace

int ListOus(const Args &args, const DirectoryOpener &open) {
  RemoveTempsOnStop();
  std::string err;
  Domain d;
  std::vector<std::pair<std::string, std::string>> lines;  // path, line
  std::unique_ptr<Directory> dir = OpenDomain(args, open, &d, &err);
  if (dir == nullptr ||
      !dir->Search(d.dn, Scope::kSubtree, "(objectClass=organizationalUnit)", {"1.1"},
                   [&](LdapRecord &&r, std::string *) {
                     std::string name;
                     if (FirstRdnValue(r.dn, "OU", &name) && FitsLine(name) && FitsLine(r.dn)) {
                       std::string path = CanonicalPath(r.dn);
                       if (!FitsLine(path)) return true;
                       lines.emplace_back(path, name + "\t" + path + "\t" + r.dn + "\n");
                     }
                     return true;
                   },
                   &err)) {
    Fail(err);
    return 1;
  }
  // Parents before their children.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto &l : lines) out += l.second;
  // All or nothing: the caller keeps the output only when we exit with 0.
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    Fail(std::string("can't write the OU list: ") + std::strerror(errno));
    return 1;
  }
  return 0;
}

}  // namespace velkadapter
