// The section reader and rewriter of smb.conf-style files: a section's keys
// and a lookup in it agree, and a section rewritten with one key set reads
// back as exactly what was written, while every other section keeps its keys.
//
// Input: section 0xFF key 0xFF value 0xFF file text.
#include <map>
#include <optional>
#include <string>

#include "fuzz.h"
#include "kvparse.h"

namespace {

namespace kv = vlibc::kv;

std::map<std::string, std::string> AsMap(const kv::Entries &entries) {
  return std::map<std::string, std::string>(entries.begin(), entries.end());
}

// A value that Samba's form (no quotes) gives back as it is: the reader trims
// blanks at the ends and drops a pair of surrounding quotes.
bool ReadsBackUnquoted(std::string_view v) {
  if (v.empty()) return true;
  if (v.front() == ' ' || v.front() == '\t' || v.back() == ' ' || v.back() == '\t' ||
      v.back() == '\r')
    return false;
  return !(v.size() >= 2 && v.front() == '"' && v.back() == '"');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const auto parts = fuzz::Parts(fuzz::AsText(data, size), 4);
  const std::string_view section = parts[0], key = parts[1], value = parts[2], text = parts[3];

  bool found = false;
  const kv::Entries entries = kv::SectionEntries(text, section, &found);
  for (const auto &[k, v] : entries)
    FUZZ_CHECK(kv::FindSectionValue(text, section, k) == std::optional<std::string_view>(v));
  if (!found) FUZZ_CHECK(entries.empty());

  // The other sections, to see them kept.
  std::map<std::string, kv::Entries> others;
  for (const kv::Line &line : kv::SplitLines(text))
    if (line.kind == kv::LineKind::kSection && !kv::SameSection(line.section, section))
      others.emplace(std::string(line.section), kv::Entries());
  for (auto &[name, keys] : others) keys = kv::SectionEntries(text, name, nullptr);

  kv::Entries wanted = entries;
  if (kv::IsWritableSectionEntry(key, value) && ReadsBackUnquoted(value)) {
    bool replaced = false;
    for (auto &[k, v] : wanted)
      if (k == key) v = value, replaced = true;
    if (!replaced) wanted.emplace_back(std::string(key), std::string(value));
  }
  const bool create = kv::IsWritableSectionName(section);
  bool was_there = false;
  std::optional<std::string> out =
      kv::ReplaceSection(text, section, wanted, "\t%s = %s\n", create, &was_there);
  if (!out) return 0;  // an entry read from the file that no line format can hold
  FUZZ_CHECK(was_there == found);
  if (!found && !create) {
    FUZZ_CHECK(*out == text);
    return 0;
  }
  bool now_found = false;
  FUZZ_CHECK(AsMap(kv::SectionEntries(*out, section, &now_found)) == AsMap(wanted));
  FUZZ_CHECK(now_found);
  for (const auto &[name, keys] : others)
    FUZZ_CHECK(kv::SectionEntries(*out, name, nullptr) == keys);
  return 0;
}
