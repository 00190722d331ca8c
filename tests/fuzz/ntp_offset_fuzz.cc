// "ntpdate -q SERVER" output: the offset comes from the first line that
// carries one, in either form ntpdate prints; a line without either marker
// carries none.
#include <string>

#include "fuzz.h"
#include "kerberos/ntp_offset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  bool any = false;
  long long first = 0;
  for (std::string_view line : fuzz::GetLines(text)) {
    const std::string c_line(fuzz::UpToNul(line));
    long long offset = 0;
    if (!velk::kerberos::ParseNtpOffsetLine(c_line.c_str(), &offset)) continue;
    FUZZ_CHECK(c_line.find("offset ") != std::string::npos ||
               c_line.find(" +/- ") != std::string::npos);
    if (!any) first = offset;
    any = true;
  }
  fuzz::Stream in(text);
  long long offset = 0;
  FUZZ_CHECK(velk::kerberos::NtpOffsetFromOutput(in.get(), &offset) == any);
  if (any) FUZZ_CHECK(offset == first);
  return 0;
}
