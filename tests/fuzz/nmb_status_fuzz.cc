// "nmblookup -A ADDR" output: the domain controllers' group entry gives the
// workgroup, upper-cased and cut to the caller's buffer without splitting a
// character; no other line does. Also the workgroup file's line reader.
//
// Input: one byte for the buffer size, then the output.
#include "fuzz.h"
#include "kerberos/tool_output.h"
#include "kerberos/workgroup.h"

namespace {

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The text does not end inside a multi-byte character.
bool EndsWhole(std::string_view s) {
  size_t lead = s.size();
  while (lead > 0 && IsContinuation(s[lead - 1])) lead--;
  if (lead == 0) return true;
  const auto b = static_cast<unsigned char>(s[lead - 1]);
  const size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  return s.size() - (lead - 1) >= need;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const size_t cb = fuzz::SizeFrom(data[0]);
  const std::string_view text = fuzz::AsText(data + 1, size - 1);

  bool any = false;
  {
    fuzz::Stream in(text);
    char line[1024];
    while (velk::kerberos::ReadCappedLine(in.get(), line, sizeof line)) {
      std::optional<std::string_view> name = velk::kerberos::NmbDcGroupName(line);
      if (!name) continue;
      any = true;
      FUZZ_CHECK(!name->empty() && name->find_first_of(" \t") == std::string_view::npos);
      FUZZ_CHECK(name->data() == line + 1);
    }
  }

  fuzz::Buffer wg(cb);
  fuzz::Stream in(text);
  const int rc = velk::kerberos::WorkgroupFromNmbOutput(in.get(), wg.get(), static_cast<int>(cb));
  if (!any) FUZZ_CHECK(rc == -1);
  if (rc == 0) {
    const std::string_view got = wg.Text();
    FUZZ_CHECK(!got.empty() && got.size() < cb && EndsWhole(got));
  } else {
    FUZZ_CHECK(rc == -1);
  }

  // The workgroup file: "Workgroup=NAME" (or "word NAME"), the name copied cut.
  for (std::string_view line : fuzz::GetLines(text)) {
    std::optional<std::string_view> name = velk::kerberos::WorkgroupFileName(line);
    if (!name) continue;
    FUZZ_CHECK(name->data() + name->size() == line.data() + line.size());
    fuzz::Buffer out(cb);
    velk::kerberos::CopyNameCut(out.get(), static_cast<int>(cb), *name);
    const std::string_view got = out.Text();
    FUZZ_CHECK(got.size() < cb && name->substr(0, got.size()) == got);
  }
  return 0;
}
