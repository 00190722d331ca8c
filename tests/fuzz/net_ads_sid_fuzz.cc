// "net ads sid -P SID sAMAccountName" output: the account name is the rest
// of the first line that begins with "sAMAccountName: " (possibly empty),
// without its line end.
#include "fuzz.h"
#include "identity/parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  constexpr std::string_view kPrefix = "sAMAccountName: ";
  fuzz::Stream in(fuzz::AsText(data, size));
  velk::identity::LineReader reader(in.get());
  std::string_view line;
  while (reader.Next(&line)) {
    std::string_view account;
    const bool ok = velk::identity::ParseNetSamAccountLine(line, &account);
    FUZZ_CHECK(ok == (line.substr(0, kPrefix.size()) == kPrefix));
    if (!ok) continue;
    FUZZ_CHECK(account.data() == line.data() + kPrefix.size());
    FUZZ_CHECK(account.size() == line.size() - kPrefix.size() - (line.back() == '\n'));
  }
  return 0;
}
