// "wbinfo -D NAME" output: the SID is taken from the first line that
// carries one, copied whole into the caller's buffer or not at all.
//
// Input: one byte for the buffer size, then the output.
#include "fuzz.h"
#include "identity/parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  fuzz::Buffer sid(fuzz::SizeFrom(data[0]));
  const std::string_view text = fuzz::AsText(data + 1, size - 1);

  std::optional<std::string_view> first;
  for (std::string_view line : fuzz::GetLines(text)) {
    std::string_view value;
    if (!velk::identity::ParseWbinfoSidLine(line, &value)) continue;
    FUZZ_CHECK(line.substr(0, 3) == "SID" && !value.empty());
    FUZZ_CHECK(value.data() > line.data() && value.data() + value.size() <= line.data() + line.size());
    FUZZ_CHECK(value.find('\n') == std::string_view::npos);
    if (!first) first = value;
  }

  fuzz::Stream in(text);
  const int rc = velk::identity::SidFromWbinfoOutput(in.get(), sid.get(), sid.size());
  if (first && first->size() < sid.size()) {
    FUZZ_CHECK(rc == 0);
    FUZZ_CHECK(std::memcmp(sid.get(), first->data(), first->size()) == 0);
    FUZZ_CHECK(sid.get()[first->size()] == '\0');
  } else {
    FUZZ_CHECK(rc == -1);
  }
  return 0;
}
