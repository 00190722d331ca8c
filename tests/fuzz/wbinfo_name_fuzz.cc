// "wbinfo -s SID" output ("DOMAIN\name with blanks KIND"): the name is what
// precedes the last blank of the line, a view inside it; a line without a
// blank names nothing. Fed both each whole line and the first line cut to
// the reader's 1023 bytes.
#include "fuzz.h"
#include "identity/parsers.h"

namespace {

void Check(std::string_view line) {
  std::string_view name;
  const bool ok = velk::identity::ParseWbinfoNameLine(line, &name);
  std::string_view body = line;
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  const size_t blank = body.rfind(' ');
  FUZZ_CHECK(ok == (blank != std::string_view::npos));
  if (!ok) return;
  FUZZ_CHECK(name.data() == line.data() && name.size() == blank);
  // Whether it may go into a configuration line is the caller's test.
  FUZZ_CHECK(velk::identity::IsOneLine(name) ==
             (name.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  const std::vector<std::string_view> lines = fuzz::GetLines(text);
  for (std::string_view line : lines) Check(line);
  if (!lines.empty()) Check(lines[0].substr(0, 1023));
  return 0;
}
