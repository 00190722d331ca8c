// syslog lines, and the platform's error state as their tail.
#ifndef VELK_FRAME_LOG_H
#define VELK_FRAME_LOG_H

#include <syslog.h>

#include "vlibc.h"

namespace velk::frame {

// syslog(3) without a facility of our own.
void Log(int priority, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace velk::frame

#define VELK_LOG_ERR(...) ::velk::frame::Log(LOG_ERR, __VA_ARGS__)
#define VELK_LOG_DEBUG(...) ::velk::frame::Log(LOG_DEBUG, __VA_ARGS__)

// The platform's error code, file and line, for a "[0x%04X %s:%d]" tail.
#define VELK_PLATFORM_TAIL "[0x%04X %s:%d]"
#define VELK_PLATFORM_ERROR VLIBCErrGet(), VLIBCErrorGetFile(), VLIBCErrorGetLine()

// A line that ends in that tail, right after the text fmt gives:
//   VELK_LOG_ERR_PLATFORM("%s:%d get task list failed. ", kSource, __LINE__);
#define VELK_LOG_ERR_PLATFORM(fmt, ...)                                          \
  ::velk::frame::Log(LOG_ERR, fmt VELK_PLATFORM_TAIL __VA_OPT__(, ) __VA_ARGS__, \
                     VELK_PLATFORM_ERROR)
#define VELK_LOG_DEBUG_PLATFORM(fmt, ...)                                          \
  ::velk::frame::Log(LOG_DEBUG, fmt VELK_PLATFORM_TAIL __VA_OPT__(, ) __VA_ARGS__, \
                     VELK_PLATFORM_ERROR)

#endif  // VELK_FRAME_LOG_H
