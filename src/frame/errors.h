// The error codes the library records (VELK_ERR_SET), by what they mean.
// Those the platform records too keep the platform's values.
#ifndef VELK_FRAME_ERRORS_H
#define VELK_FRAME_ERRORS_H

#include "vlibc.h"

namespace velk::err {

inline constexpr int kNone = VLIBC_ERR_NONE;
inline constexpr int kNoHash = 0x0100;  // a working hash can't be allocated
inline constexpr int kNoMemory = VLIBC_ERR_NOMEM;
inline constexpr int kLock = VLIBC_ERR_LOCK;
inline constexpr int kUnlock = VLIBC_ERR_UNLOCK;
inline constexpr int kNotAvailable = VLIBC_ERR_NOTAVAIL;  // a library, function or list is missing
inline constexpr int kOpen = VLIBC_ERR_OPEN;
inline constexpr int kRead = VLIBC_ERR_READ;
inline constexpr int kWrite = VLIBC_ERR_WRITE;  // a file can't be written or renamed into place
inline constexpr int kBadArg = VLIBC_ERR_BADARG;
inline constexpr int kNoDomainServer = 0x0F00;  // not joined, or no controller to ask
inline constexpr int kTooLong = 0x1100;         // a value longer than its field allows
inline constexpr int kNoRoom = 0x2900;          // a result that does not fit the buffer
inline constexpr int kTimeout = VLIBC_ERR_TIMEOUT;
inline constexpr int kNoWorkgroup = 0x8000;     // no workgroup file, or no name in it
inline constexpr int kNoTrustSupport = 0xD900;  // the model serves no trusted domains
inline constexpr int kNoSid = 0xDB00;           // no domain SID found
inline constexpr int kDbBuilding = 0xE500;      // a domain database is being built

}  // namespace velk::err

#endif  // VELK_FRAME_ERRORS_H
