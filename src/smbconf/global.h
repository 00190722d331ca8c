// smb.conf's [global] read whole into a hash, under smb.conf's write lock,
// for a writer that changes a key or two and writes the section back.
#ifndef VELK_SMBCONF_GLOBAL_H
#define VELK_SMBCONF_GLOBAL_H

#include "frame/c_edge.h"
#include "frame/lock.h"
#include "frame/log.h"
#include "frame/owners.h"
#include "velksvc.h"

namespace velk::smbconf {

// smb.conf's write lock (it covers smbinfo.conf as well) for a writer's
// whole read-change-write; false, logged under `source` at `line` with
// err::kLock recorded, when it can't be had.
inline bool TakeSmbConfLock(frame::HeldLock &lock, const char *source, int line) {
  if (lock.Take(kSmbConfWrite)) return true;
  VELK_LOG_ERR("%s:%d Failed to lock file.", source, line);
  VLIBCErrSetEx(err::kLock, source, line);
  return false;
}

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

}  // namespace velk::smbconf

#endif  // VELK_SMBCONF_GLOBAL_H
