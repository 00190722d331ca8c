// The KDC list joiner (kdc_ip read back as one text): the lines, each with
// its line end, one "," between two, cut to the caller's buffer, which
// always ends with a NUL and keeps its zeros past the text.
//
// Input: one byte for the buffer size, then kdc_ip.
#include <string>

#include "fuzz.h"
#include "kerberos/dc_lists.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const size_t cap = fuzz::SizeFrom(data[0]);
  const std::string_view text = fuzz::AsText(data + 1, size - 1);
  std::string joined;
  const std::vector<std::string_view> lines = fuzz::GetLines(text);
  for (size_t i = 0; i < lines.size(); i++) {
    if (i > 0) joined += ',';
    joined.append(lines[i]);
  }
  joined.resize(std::min(joined.size(), cap - 1));

  fuzz::Buffer buf(cap);
  std::memset(buf.get(), 0, cap);
  fuzz::Stream in(text);
  FUZZ_CHECK(velk::kerberos::JoinKdcLines(in.get(), buf.get(), cap) ==
             static_cast<int>(lines.size()));
  FUZZ_CHECK(std::memcmp(buf.get(), joined.data(), joined.size()) == 0);
  for (size_t i = joined.size(); i < cap; i++) FUZZ_CHECK(buf.get()[i] == '\0');
  return 0;
}
