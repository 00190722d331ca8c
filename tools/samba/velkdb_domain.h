// Which domain answered: the controller that stock net's lookup finds, bound
// to, and the domain object it serves.
#ifndef VELK_TOOLS_SAMBA_VELKDB_DOMAIN_H
#define VELK_TOOLS_SAMBA_VELKDB_DOMAIN_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ldap_client.h"
#include "velkdb_args.h"

namespace velkadapter {

struct Domain {
  std::string dn, sid, dns, netbios;
  std::string dc;  // the controller's DNS host name, lower case
  std::string address;  // the controller's, as the lookup reached it
  std::optional<int64_t> lockout;
  bool own = false;
};

// The controller, bound to, and the domain it serves.
std::unique_ptr<Directory> OpenDomain(const Args &args, const DirectoryOpener &open, Domain *d,
                                      std::string *err);

// Our own workgroup, as stock Samba reads smb.conf.
std::string LocalWorkgroup();

}  // namespace velkadapter

#endif  // VELK_TOOLS_SAMBA_VELKDB_DOMAIN_H
