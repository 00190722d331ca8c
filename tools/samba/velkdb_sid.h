// "net ads sid" and "net ads auth": one object of the directory, and the
// machine account's bind, over the fetch's LDAP client.
#ifndef VELK_TOOLS_SAMBA_VELKDB_SID_H
#define VELK_TOOLS_SAMBA_VELKDB_SID_H

#include "ldap_client.h"

namespace velkadapter {

// "net ads sid -P SID ATTRIBUTE... [-S server]": the attributes of the SID's
// object, "attribute: value" a line (values with line breaks left out);
// argv holds what follows "ads sid". 0, or 255 with a line on stderr.
int SidMainWith(int argc, char **argv, const DirectoryOpener &open);

// "net ads auth -P [-S server]": 0 (and a line on stdout) when the machine
// account binds to the controller and reads the domain object; 255 with a
// line on stderr otherwise.
int AuthMainWith(int argc, char **argv, const DirectoryOpener &open);

}  // namespace velkadapter

#endif  // VELK_TOOLS_SAMBA_VELKDB_SID_H
