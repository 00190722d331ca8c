#include <sys/wait.h>

#include <cstdarg>

#include "frame/frame.h"

namespace velk::frame {

void Log(int priority, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsyslog(priority, fmt, ap);
  va_end(ap);
}

int ArgFail(const char *source, int line, const char *condition) {
  Log(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", source, line, condition, 0);
  VLIBCErrSetEx(0x0D00, source, line);
  return -1;
}

int ExitCodeOf(int wait_status) {
  if (wait_status == -1) return -1;
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

}  // namespace velk::frame
