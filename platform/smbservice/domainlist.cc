/*
 * Builds the complete list in memory, then compares it byte for byte with the file, so unchanged
 * domains in the same order cause no write.
 */
#include "domainlist.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "vlibc.h"

namespace velksmb {
namespace {

// The same letters as the domain cache's own upper-casing, so that its
// lookups by name find these lines.
bool Upper(const std::string &name, std::string *out) {
  char buf[256];
  // An upper-case form longer than 255 bytes fails here, so the name is dropped, not cut.
  if (VLIBCUnicodeUTF8StrUpper(name.c_str(), buf, sizeof buf) < 0) return false;
  *out = buf;
  return true;
}

bool Served(const WinbindDomain &d) {
  constexpr uint32_t kLocal = 4;  // WBC_DOMINFO_TRUSTTYPE_LOCAL
  return d.trust_type != kLocal && strcasecmp(d.name.c_str(), "BUILTIN") != 0;
}

}  // namespace

std::string DomainListText(const std::vector<WinbindDomain> &domains) {
  std::string text;
  for (const WinbindDomain &d : domains) {
    std::string upper;
    // The length 3 keeps the NUL in the search set; without it the set would end after the line
    // feed.
    if (!Served(d) || d.name.empty() ||
        d.name.find_first_of(std::string("\r\n\0", 3)) != std::string::npos ||
        !Upper(d.name, &upper))
      continue;
    text += upper + "\n";
  }
  return text;
}

int SyncDomainList(const std::string &path, const std::string &text) {
  std::ifstream in(path, std::ios::binary);
  bool exists = in.is_open();
  std::ostringstream old;
  if (exists) old << in.rdbuf();
  if (text.empty()) {
    if (!exists) return 0;
    // ENOENT means the file vanished after it was opened above; it is gone as wanted, so this
    // counts as changed.
    return unlink(path.c_str()) == 0 || errno == ENOENT ? 1 : -1;
  }
  if (exists && old.str() == text) return 0;
  return VLIBCFileReplace(path.c_str(), text.data(), static_cast<int>(text.size()), 0644) == 0
             ? 1
             : -1;
}

}  // namespace velksmb
