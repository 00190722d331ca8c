// The platform's locks (VLIBCFileLock): the words of the files the library
// shares with other processes, and a scope that holds one.
#ifndef VELK_FRAME_LOCK_H
#define VELK_FRAME_LOCK_H

#include "vlibc.h"

namespace velk {

// smb.conf, shared (read) and exclusive (write). smbinfo.conf, which the
// same writers change along with [global], is written under smb.conf's write
// lock too: every read-change-write of either file holds it, whichever
// setter does it.
inline constexpr unsigned kSmbConfRead = 0x45;
inline constexpr unsigned kSmbConfWrite = 0x46;
// The WINS setting, which keeps smb.conf and velkinfo.conf in step.
inline constexpr unsigned kWinsWrite = 0x8C6;

namespace frame {

// A lock taken by this scope. Release() hands back the platform's result so
// that the caller can report a failed release; a lock still held when the
// scope ends (an exception on the way out) is released quietly.
class HeldLock {
 public:
  HeldLock() = default;
  HeldLock(const HeldLock &) = delete;
  HeldLock &operator=(const HeldLock &) = delete;
  ~HeldLock() {
    if (held_) VLIBCFileUnlock(base_);
  }
  // Waits up to 10 seconds; true when held.
  bool Take(unsigned word) {
    if (VLIBCFileLock(word, 10) != 0) return false;
    base_ = word & ~0xFu;
    held_ = true;
    return true;
  }
  // 0 when there was nothing to release.
  int Release() {
    if (!held_) return 0;
    held_ = false;
    return VLIBCFileUnlock(base_);
  }

 private:
  unsigned base_ = 0;
  bool held_ = false;
};

}  // namespace frame
}  // namespace velk

#endif  // VELK_FRAME_LOCK_H
