// The raw user/group list reader: every line of three tab-separated fields
// becomes one row, in file order, its texts kept whole inside the row
// buffer; any other line is skipped; the RID-to-line hash holds each RID.
#include <charconv>
#include <string>

#include "domaindb/raw_lists.h"
#include "fuzz.h"
#include "vlibc.h"

namespace {

struct Fields {
  std::string_view name, rid, dn;
};

// The rows the file should give, worked out apart from the reader.
std::vector<Fields> Expected(std::string_view text) {
  std::vector<Fields> rows;
  for (std::string_view line : fuzz::GetLines(text)) {
    if (line.front() == '\n') continue;
    line = fuzz::UpToNul(line);
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    size_t t1 = line.find('\t');
    if (t1 == std::string_view::npos) continue;
    size_t t2 = line.find('\t', t1 + 1);
    if (t2 == std::string_view::npos || line.find('\t', t2 + 1) != std::string_view::npos) continue;
    rows.push_back({line.substr(0, t1), line.substr(t1 + 1, t2 - t1 - 1), line.substr(t2 + 1)});
  }
  return rows;
}

bool IsPlain(std::string_view rid, int64_t *v) {
  if (rid.empty()) return false;
  auto [end, ec] = std::from_chars(rid.data(), rid.data() + rid.size(), *v);
  return ec == std::errc() && end == rid.data() + rid.size();
}

// The row's texts in the buffer: each as long as recorded and NUL-ended.
std::string_view Field(const std::string &text, size_t *at, uint32_t len) {
  FUZZ_CHECK(*at + len < text.size() && text[*at + len] == '\0');
  std::string_view f(text.data() + *at, len);
  *at += len + 1;
  return f;
}

void CheckRow(const std::string &text, const velk::domaindb::Row &row, const Fields &want,
              bool odd) {
  size_t at = row.off;
  FUZZ_CHECK(Field(text, &at, row.name_len) == want.name);
  std::string_view upper = Field(text, &at, row.upper_len);
  char again[384];
  const std::string name(want.name);
  FUZZ_CHECK(VLIBCUnicodeUTF8StrUpper(name.c_str(), again, sizeof again) ==
             static_cast<int>(upper.size()));
  FUZZ_CHECK(upper == again);
  FUZZ_CHECK(Field(text, &at, row.dn_len) == want.dn);
  if (odd) FUZZ_CHECK(Field(text, &at, row.rid_len) == want.rid);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  fuzz::Stream in(text);
  velk::domaindb::RawList list;
  VLIBCSzHash *hash = VLIBCSzHashAlloc(16);
  FUZZ_CHECK(hash != nullptr);
  const int rc = velk::domaindb::ReadRawList(in.get(), &list, &hash);
  const std::vector<Fields> want = Expected(text);
  if (rc == 0) {
    FUZZ_CHECK(list.rows.size() + list.odd.size() == want.size());
    size_t plain = 0, odd = 0;
    for (const Fields &f : want) {
      int64_t rid;
      if (IsPlain(f.rid, &rid)) {
        FUZZ_CHECK(list.rows[plain].rid == rid);
        CheckRow(list.text, list.rows[plain++], f, false);
      } else {
        CheckRow(list.text, list.odd[odd++], f, true);
      }
      // A later line of the same RID wins.
      const std::string rid_text(f.rid);
      FUZZ_CHECK(VLIBCSzHashGetValue(hash, rid_text.c_str()) != nullptr);
    }
  } else {
    FUZZ_CHECK(rc == -1);
  }
  VLIBCSzHashFree(hash);
  return 0;
}
