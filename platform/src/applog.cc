// The appliance's event log: one line per entry in /var/log/velkevent.log,
//   "<local time>\t<category>\t<level>\t0x<event>\t<text1>\t<text2>\t<text3>\t<text4>\n"
// Each line goes out in one write(2) on an O_APPEND descriptor, so entries
// of concurrent writers never interleave.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <string>

#include "internal.h"
#include "velksvc.h"

namespace vlibc {
namespace {

constexpr char kSource[] = "applog";
constexpr char kEventLog[] = "/var/log/velkevent.log";

// A text is one field of one line: line breaks and tabs become blanks.
void AppendField(std::string *line, const char *text) {
  line->push_back('\t');
  for (const char *p = text ? text : ""; *p != '\0'; p++)
    line->push_back(*p == '\r' || *p == '\n' || *p == '\t' ? ' ' : *p);
}

int LogSet1(int category, int level, unsigned event, const char *const texts[4]) {
  char head[96];
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::snprintf(head, sizeof head, "%s\t%d\t%d\t0x%08X", stamp, category, level, event);
  std::string line(head);
  for (int i = 0; i < 4; i++) AppendField(&line, texts[i]);
  line.push_back('\n');

  int fd = open(kEventLog, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) {
    VLIBC_SET_ERR(ErrnoCode(Op::kOpen, errno));
    return -1;
  }
  ssize_t n;
  do {
    n = write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  int err = errno;
  close(fd);
  if (n != static_cast<ssize_t>(line.size())) {
    VLIBC_SET_ERR(ErrnoCode(Op::kWrite, n < 0 ? err : EIO));
    return -1;
  }
  return 0;
}

}  // namespace
}  // namespace vlibc

extern "C" int VELKLogSet1(int category, int level, unsigned int eventCode,
                           const char *sz1, const char *sz2, const char *sz3,
                           const char *sz4) {
  const char *const texts[4] = {sz1, sz2, sz3, sz4};
  return vlibc::Guarded(vlibc::kSource, -1,
                        [&] { return vlibc::LogSet1(category, level, eventCode, texts); });
}
