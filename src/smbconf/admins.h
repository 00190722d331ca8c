// Internal steps of the admin-users writers and of the update-task removal
// that the tests reach directly.
#ifndef VELK_SMBCONF_ADMINS_H
#define VELK_SMBCONF_ADMINS_H

#include <unistd.h>

#include <string>
#include <string_view>

#include "frame/frame.h"
#include "velksched.h"
#include "velksvc.h"
#include "vlibc.h"

// The platform's error code, file and line, for a "[0x%04X %s:%d]" tail.
#define VELK_PLATFORM_ERROR VLIBCErrGet(), VLIBCErrorGetFile(), VLIBCErrorGetLine()

namespace velk::smbconf {

constexpr char kSmbConf[] = "/etc/samba/smb.conf";
constexpr char kAdminUsers[] = "admin users";
constexpr char kCurrentAdmins[] = "/tmp/current.admins";

// What Samba would read back as the value we wrote: no line break or NUL,
// and no backslash at the end, blanks after it or not (it would join the
// next line to it).
inline bool IsWritableValue(std::string_view value) {
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return false;
  return !frame::RunsOnInSamba(value);
}

// The "admin users" value: the groups as "@name" and then the users, one
// "," between two, empty names skipped. false (logged) when its buffer can't
// be had or the names don't fit the room allowed per item.
bool BuildAdminUsersValue(const VLIBCSzList *groups, const VLIBCSzList *users,
                          std::string *value);

// A string hash the platform may replace while adding to it (it takes the
// hash's address), freed on every path.
class Hash {
 public:
  Hash() : h_(VLIBCSzHashAlloc(1024)) {}
  ~Hash() { VLIBCSzHashFree(h_); }
  Hash(const Hash &) = delete;
  Hash &operator=(const Hash &) = delete;
  explicit operator bool() const { return h_ != nullptr; }
  VLIBCSzHash *get() const { return h_; }
  VLIBCSzHash **address() { return &h_; }

 private:
  VLIBCSzHash *h_;
};

// smb.conf's write lock (it covers smbinfo.conf as well) for a writer's
// whole read-change-write; false, logged under `source` at `line` with 0x0400
// recorded, when it can't be had.
inline bool TakeSmbConfLock(frame::HeldLock &lock, const char *source, int line) {
  if (lock.Take(frame::kSmbConfWriteLock)) return true;
  VELK_LOG_ERR("%s:%d Failed to lock file.", source, line);
  VLIBCErrSetEx(0x0400, source, line);
  return false;
}

// [global] of smb.conf into `global`; false, logged under `source` at
// `line`, when the hash can't be had or the section can't be read.
inline bool ReadGlobal(Hash &global, const char *source, int line) {
  if (!global) {
    VELK_LOG_ERR("%s:%d Failed to alloc hash. [0x%04X %s:%d]", source, line,
                 VELK_PLATFORM_ERROR);
    return false;
  }
  if (VELKSMBConfGlobalGet(global.address()) <= 0) {
    VELK_LOG_ERR("%s:%d VELKSMBConfGlobalGet fail [0x%04X %s:%d]", source, line,
                 VELK_PLATFORM_ERROR);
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
