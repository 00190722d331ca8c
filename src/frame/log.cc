/*
 * Sends printf-style lines to syslog; a failed argument check logs through it too.
 */
#include "frame/log.h"

#include <cstdarg>

#include "frame/c_edge.h"

namespace velk::frame {

void Log(int priority, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsyslog(priority, fmt, ap);
  va_end(ap);
}

int ArgFail(const char *source, int line, const char *condition) {
  // The bracketed number is a constant 0, not the argument's value.
  Log(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", source, line, condition, 0);
  VLIBCErrSetEx(err::kBadArg, source, line);
  return -1;
}

}  // namespace velk::frame
