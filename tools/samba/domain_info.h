// /usr/velk/etc/private/domain_info: what the appliance knows about the
// controller and the domain it joined, for the library's join (the
// controller whose SMB port it checks), its domain SID lookup and its fetch
// (which reads the controller's kind). One "key=value" a line; keys other
// than ours are kept through a rewrite.
#ifndef VELK_TOOLS_SAMBA_DOMAIN_INFO_H
#define VELK_TOOLS_SAMBA_DOMAIN_INFO_H

#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cache_form.h"

namespace velkadapter {

inline constexpr char kDomainInfoPath[] = VELK_CACHE_PRIVATE_DIR "domain_info";

class DomainInfo {
 public:
  // Lines as the platform's key/value reader takes them: blanks around key
  // and value dropped, a double-quoted value unquoted, other lines ignored.
  static DomainInfo Parse(std::string_view text);
  std::string Format() const;

  std::string Get(std::string_view key) const;  // "" when absent
  bool Has(std::string_view key) const;
  void Set(std::string_view key, std::string_view value);
  void Erase(std::string_view key);
  // True when no value holds a byte that would break the line form.
  bool Writable() const;

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// The controller that just answered for `realm`: "ads:dc_name" and
// "ads:mtime" (decimal epoch seconds). What the file says of another realm's
// domain (its SID, its controller's kind) is dropped.
void RecordController(DomainInfo *info, std::string_view realm, std::string_view dc_name,
                      std::time_t now);

// The kind of controller, in the words the fetch compares with a Windows
// 2000 controller's SMB answer ("Windows 2000 LAN Manager", "Windows 5.0"),
// from the operatingSystem and operatingSystemVersion of its directory
// object: first "rpc:server_type", second "rpc:server_os".
std::pair<std::string, std::string> ControllerKind(std::string_view os, std::string_view version);

// Reads the file (a missing one is empty), lets `change` edit it and
// replaces it atomically. False with a reason in *err.
// Two writers never lose each other's change: the read and the replacement
// happen under an exclusive lock of a lock file of their own.
bool UpdateDomainInfo(const std::string &path, const std::function<void(DomainInfo *)> &change,
                      std::string *err);

}  // namespace velkadapter

#endif  // VELK_TOOLS_SAMBA_DOMAIN_INFO_H
