// The domain_ou reader: every line of exactly three tab-separated fields
// (empty ones count) gives its first field to the OU list and its third to
// the DN list, the two in step and in file order; other lines are skipped.
#include <string>

#include "domaindb/raw_lists.h"
#include "fuzz.h"
#include "vlibc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  std::vector<std::pair<std::string_view, std::string_view>> want;
  for (std::string_view line : fuzz::GetLines(text)) {
    if (line.front() == '\n') continue;
    if (line.back() == '\n') line.remove_suffix(1);
    line = fuzz::UpToNul(line);
    size_t t1 = line.find('\t');
    if (t1 == std::string_view::npos) continue;
    size_t t2 = line.find('\t', t1 + 1);
    if (t2 == std::string_view::npos || line.find('\t', t2 + 1) != std::string_view::npos) continue;
    want.emplace_back(line.substr(0, t1), line.substr(t2 + 1));
  }

  fuzz::Stream in(text);
  VLIBCSzList *ous = VLIBCSzListAlloc(4), *dns = VLIBCSzListAlloc(4);
  FUZZ_CHECK(ous != nullptr && dns != nullptr);
  FUZZ_CHECK(velk::domaindb::ReadOuList(in.get(), &ous, &dns) == 0);
  FUZZ_CHECK(ous->nItem == static_cast<int>(want.size()) && dns->nItem == ous->nItem);
  for (int i = 0; i < ous->nItem; i++) {
    FUZZ_CHECK(VLIBCSzListGet(ous, i) == want[i].first);
    FUZZ_CHECK(VLIBCSzListGet(dns, i) == want[i].second);
  }
  VLIBCSzListFree(ous);
  VLIBCSzListFree(dns);
  return 0;
}
