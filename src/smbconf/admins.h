// Internal steps of the admin-users writers and of the update-task removal
// that the tests reach directly.
#ifndef VELK_SMBCONF_ADMINS_H
#define VELK_SMBCONF_ADMINS_H

#include <unistd.h>

#include <string>
#include <string_view>

#include "frame/log.h"
#include "frame/owners.h"
#include "velksched.h"
#include "velksvc.h"
#include "vlibc.h"

namespace velk::smbconf {

constexpr char kAdminUsers[] = "admin users";
constexpr char kCurrentAdmins[] = "/tmp/current.admins";

// What Samba would read back as the value we wrote: no line break or NUL,
// and no backslash at the end (it would join the next line to it).
inline bool IsWritableValue(std::string_view value) {
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return false;
  return value.empty() || value.back() != '\\';
}

// The "admin users" value: the groups as "@name" and then the users, one
// "," between two, empty names skipped. false (logged) when its buffer can't
// be had or the names don't fit the room allowed per item.
bool BuildAdminUsersValue(const VLIBCSzList *groups, const VLIBCSzList *users,
                          std::string *value);

// [global] of smb.conf into `global`; false, logged under `source` at
// `line`, when the hash can't be had or the section can't be read.
inline bool ReadGlobal(frame::SzHash &global, const char *source, int line) {
  if (!global) {
    VELK_LOG_ERR_PLATFORM("%s:%d Failed to alloc hash. ", source, line);
    return false;
  }
  if (VELKSMBConfGlobalGet(frame::InOut(global)) <= 0) {
    VELK_LOG_ERR_PLATFORM("%s:%d VELKSMBConfGlobalGet fail ", source, line);
    return false;
  }
  return true;
}

// Whoever keeps /tmp/current.admins reads admin users afresh without it. A
// link there is removed itself, never followed.
inline void DropCurrentAdmins() {
  if (VLIBCFileExist(kCurrentAdmins)) unlink(kCurrentAdmins);
}

// The scheduler's filter: 1 for the periodic domain update, whose command is
// exactly "/usr/velk/sbin/velkwin -updateDomain"; 0 for any other task and
// for a task whose command can't be read.
int IsDomainUpdateTask(const VELKSchedTask *pTask);

}  // namespace velk::smbconf

#endif  // VELK_SMBCONF_ADMINS_H
