// Reading what Samba's tools print, a bounded line at a time.
#ifndef VELK_KERBEROS_TOOL_OUTPUT_H
#define VELK_KERBEROS_TOOL_OUTPUT_H

#include <cstdio>

namespace velk::kerberos {

// One line into buf (cap > 1 bytes): at most cap - 1 bytes are kept and
// NUL-terminated, the "\n" with them when it fits. The rest of a longer
// line is read and dropped, so it never passes for a line of its own.
// false at the end of the input with nothing read.
inline bool ReadCappedLine(std::FILE *in, char *buf, int cap) {
  int used = 0, c;
  while ((c = std::getc(in)) != EOF) {
    if (used < cap - 1) buf[used++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buf[used] = '\0';
  return used > 0 || c != EOF;
}

}  // namespace velk::kerberos

#endif  // VELK_KERBEROS_TOOL_OUTPUT_H
