// The key/value reader and writers of the platform's files: the buffer
// splits back into itself, a lookup finds the first line of its key, a copy
// into a caller's buffer stays inside it, and a key set or removed reads back
// so with every other key unchanged.
//
// Input: key 0xFF value 0xFF line format 0xFF sizes 0xFF file text.
#include <optional>
#include <string>

#include "fuzz.h"
#include "kvparse.h"

namespace {

namespace kv = vlibc::kv;

// The value of the key's first line, found without FindValue.
std::optional<std::string_view> FirstValue(const std::vector<kv::Line> &lines,
                                           std::string_view key) {
  for (const kv::Line &line : lines)
    if (line.kind == kv::LineKind::kKey && line.key == key) return line.value;
  return std::nullopt;
}

bool Within(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void CheckCopies(std::optional<std::string_view> value, std::string_view sizes) {
  const int needed = kv::ReturnValue(value, nullptr, 0);
  FUZZ_CHECK(needed == (value ? static_cast<int>(value->size()) + 1 : 0));
  for (unsigned char b : sizes.substr(0, 4)) {
    fuzz::Buffer buf(fuzz::SizeFrom(b));
    const int got = kv::ReturnValue(value, buf.get(), static_cast<int>(buf.size()));
    FUZZ_CHECK(got == (value ? static_cast<int>(value->size()) : 0));
    // Cut to fit and NUL-terminated (a NUL inside the value ends it early).
    const size_t kept = std::min(value ? value->size() : 0, buf.size() - 1);
    FUZZ_CHECK(buf.get()[kept] == '\0');
    if (value) FUZZ_CHECK(std::memcmp(buf.get(), value->data(), kept) == 0);
  }
}

// Every key but `changed` has the same first value in both buffers.
void CheckOthersKept(const std::vector<kv::Line> &before, const std::string &after,
                     std::string_view changed) {
  const std::vector<kv::Line> now = kv::SplitLines(after);
  for (const kv::Line &line : before)
    if (line.kind == kv::LineKind::kKey && line.key != changed)
      FUZZ_CHECK(FirstValue(now, line.key) == FirstValue(before, line.key));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const auto parts = fuzz::Parts(fuzz::AsText(data, size), 5);
  const std::string_view key = parts[0], value = parts[1], sizes = parts[3], text = parts[4];
  const std::string fmt(fuzz::UpToNul(parts[2]));

  const std::vector<kv::Line> lines = kv::SplitLines(text);
  std::string joined;
  for (const kv::Line &line : lines) {
    joined.append(line.raw);
    // A continued line's parts lie in its text put together.
    const std::string_view whole = line.joined ? std::string_view(*line.joined) : line.raw;
    FUZZ_CHECK(Within(line.key, whole) && Within(line.value, whole) &&
               Within(line.section, whole));
    if (line.kind == kv::LineKind::kKey) {
      FUZZ_CHECK(!line.key.empty());
      FUZZ_CHECK(kv::FindValue(text, line.key) == FirstValue(lines, line.key));
    }
  }
  FUZZ_CHECK(joined == text);

  CheckCopies(kv::FindValue(text, key), sizes);

  if (kv::IsWritableKey(key)) {
    // The writers' default line, and the caller's format when it is one.
    for (const char *f : {"%s=\"%s\"\n", fmt.c_str()}) {
      std::optional<std::string> line = kv::FormatLine(f, key, value);
      if (!line) continue;
      FUZZ_CHECK(kv::IsValidLineFormat(f));
      const kv::Line parsed = kv::ParseLine(*line);
      FUZZ_CHECK(parsed.kind == kv::LineKind::kKey && parsed.key == key);
      // In quotes a value comes back whole, blanks at its ends included.
      if (f != fmt.c_str()) FUZZ_CHECK(parsed.value == value);
      const std::string set = kv::SetKey(text, key, *line);
      FUZZ_CHECK(kv::FindValue(set, key) == parsed.value);
      CheckOthersKept(lines, set, key);
    }
  }

  int removed = -1;
  const std::string rest = kv::RemoveKey(text, key, &removed);
  int expected = 0;
  for (const kv::Line &line : lines) expected += line.kind == kv::LineKind::kKey && line.key == key;
  FUZZ_CHECK(removed == expected);
  FUZZ_CHECK(!kv::FindValue(rest, key));
  CheckOthersKept(lines, rest, key);
  return 0;
}
