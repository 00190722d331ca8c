// The "admin users" setting of smb.conf's [global]: its value, and the
// cache of it that others keep.
#ifndef VELK_SMBCONF_ADMIN_USERS_H
#define VELK_SMBCONF_ADMIN_USERS_H

#include <unistd.h>

#include <string>
#include <string_view>

#include "vlibc.h"

namespace velk::smbconf {

constexpr char kAdminUsers[] = "admin users";
constexpr char kCurrentAdmins[] = "/tmp/current.admins";

// The "admin users" value: the groups as "@name" and then the users, one
// "," between two, empty names skipped. false (logged) when its buffer can't
// be had or the names don't fit the room allowed per item.
bool BuildAdminUsersValue(const VLIBCSzList *groups, const VLIBCSzList *users,
                          std::string *value);

// Whoever keeps /tmp/current.admins reads admin users afresh without it. A
// link there is removed itself, never followed.
inline void DropCurrentAdmins() {
  if (VLIBCFileExist(kCurrentAdmins)) unlink(kCurrentAdmins);
}

}  // namespace velk::smbconf

#endif  // VELK_SMBCONF_ADMIN_USERS_H
