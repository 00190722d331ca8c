// The parsers of what winbind's and the directory's tools print, kept free of
// I/O so that tests and a fuzzer can feed them any line. Each takes one line
// of output, with or without its "\n"; a view it yields points into it.
#ifndef VELK_IDENTITY_PARSERS_H
#define VELK_IDENTITY_PARSERS_H

#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "frame/text.h"

namespace velk::identity {

// "wbinfo -D NAME": a line "SID<fill>: VALUE". true with the value on a line
// that begins with "SID" and holds a ":" followed by a blank (any character)
// and a non-empty value; false for every other line.
bool ParseWbinfoSidLine(std::string_view line, std::string_view *sid);
// The SID of the first such line of the output into sid (cb > 0 bytes): 0;
// -1 without one, or (error 0x2900) when it does not fit.
int SidFromWbinfoOutput(std::FILE *in, char *sid, size_t cb);

// "net ads sid -P SID sAMAccountName": true with the account name on a line
// that begins with "sAMAccountName: " (the name may be empty).
bool ParseNetSamAccountLine(std::string_view line, std::string_view *account);

// "wbinfo -s SID": "DOMAIN\name with blanks KIND". true with what precedes
// the last blank; false for a line without a blank.
bool ParseWbinfoNameLine(std::string_view line, std::string_view *qualified);

// The check a name the tools print passes before it goes into a
// configuration line.
using frame::IsOneLine;

// getline(3) over a child's stream with a buffer it owns: lines of any length.
class LineReader {
 public:
  explicit LineReader(std::FILE *in) : in_(in) {}
  LineReader(const LineReader &) = delete;
  LineReader &operator=(const LineReader &) = delete;
  ~LineReader() { std::free(buf_); }
  // The next line, its "\n" included when it had one; false at the end.
  bool Next(std::string_view *line) {
    ssize_t n = getline(&buf_, &cap_, in_);
    if (n < 0) return false;
    *line = std::string_view(buf_, static_cast<size_t>(n));
    return true;
  }

 private:
  std::FILE *in_;
  char *buf_ = nullptr;
  size_t cap_ = 0;
};

}  // namespace velk::identity

#endif  // VELK_IDENTITY_PARSERS_H
