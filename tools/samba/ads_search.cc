// The parser of stock "net ads search" output, and the searches through it.
#include "ads_search.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unordered_set>
#include <utility>

#include "text.h"

namespace velkadapter {
namespace {

// ';' and '=' count as name characters because an option such as ";range=0-1499" is still attached
// to the name here; BaseName() cuts it off later.
bool NameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == ';' || c == '=' || c == '.';
}

// "name: value", "name:: base64" or "name:" (an empty value). False when the
// line has no such shape.
bool SplitAttrLine(std::string_view line, std::string_view *name, std::string_view *value,
                   bool *base64) {
  // Only the first colon splits the line, so "cn: a:b" gives the name "cn" and the value "a:b".
  size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  std::string_view n = line.substr(0, colon);
  if (!((n[0] >= 'a' && n[0] <= 'z') || (n[0] >= 'A' && n[0] <= 'Z'))) return false;
  for (char c : n)
    if (!NameChar(c)) return false;
  std::string_view rest = line.substr(colon + 1);
  *base64 = false;
  if (!rest.empty() && rest[0] == ':') {
    *base64 = true;
    rest.remove_prefix(1);
  }
  if (!rest.empty()) {
    // One blank is the separator, and further blanks belong to the value. "cn:x" has none and is
    // refused, so Line() takes it as more of the value before it.
    if (rest[0] != ' ') return false;
    rest.remove_prefix(1);
  }
  *name = n;
  *value = rest;
  return true;
}

// The attribute itself, without options such as ";range=0-1499".
std::string_view BaseName(std::string_view name) { return name.substr(0, name.find(';')); }

bool ParseReplies(std::string_view line, long *n) {
  constexpr std::string_view kGot = "Got ";
  constexpr std::string_view kReplies = " replies";
  if (line.substr(0, kGot.size()) != kGot) return false;
  line.remove_prefix(kGot.size());
  if (line.size() <= kReplies.size() || line.substr(line.size() - kReplies.size()) != kReplies)
    return false;
  line.remove_suffix(kReplies.size());
  long v = 0;
  for (char c : line) {
    // The bound is tested before the multiplication: v is at most 100000000 there, so the result
    // is at most 1000000009, which fits even a 32-bit long.
    if (c < '0' || c > '9' || v > 100000000L) return false;
    v = v * 10 + (c - '0');
  }
  *n = v;
  return true;
}

int DecodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

bool AttrLess::operator()(std::string_view a, std::string_view b) const {
  // Names are compared over their common length first, and on a tie the shorter one sorts first.
  // Names that differ only in letter case are equivalent, so their values share one key of the
  // multimap.
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; i++) {
    char x = LowerAscii(a[i]), y = LowerAscii(b[i]);
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  }
  return a.size() < b.size();
}

const std::string *LdapRecord::Get(std::string_view name) const {
  auto it = attrs.find(name);
  return it == attrs.end() ? nullptr : &it->second;
}

bool DecodeBase64(std::string_view in, std::string *out) {
  out->clear();
  uint32_t acc = 0;
  int bits = 0;
  size_t i = 0;
  // Each character adds six bits and a byte leaves as soon as eight are there. "TWE=" brings 18
  // bits: "Ma" comes out and the two spare bits are dropped. Old bits shifted out of the top of
  // acc have already been written.
  for (; i < in.size() && in[i] != '='; i++) {
    int v = DecodeChar(in[i]);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // After the first '=' only more of them may follow; neither their number nor the input's length
  // is checked.
  for (; i < in.size(); i++)
    if (in[i] != '=') return false;
  return true;
}

std::string SidToText(std::string_view b) {
  if (b.size() < 8) return {};
  const auto u = [&](size_t i) { return static_cast<uint8_t>(b[i]); };
  size_t count = u(1);
  // The count byte must agree with the length exactly, which also keeps the reads below within the
  // buffer: one sub-authority means 12 bytes, 15 mean 68.
  if (u(0) != 1 || count > 15 || b.size() != 8 + 4 * count) return {};
  uint64_t authority = 0;
  // The authority is big-endian, while the sub-authorities below are little-endian. The bytes 01
  // 01 00 00 00 00 00 05 12 00 00 00 thus give "S-1-5-18".
  for (size_t i = 2; i < 8; i++) authority = (authority << 8) | u(i);
  std::string text = "S-1-" + std::to_string(authority);
  for (size_t k = 0; k < count; k++) {
    size_t o = 8 + 4 * k;
    uint32_t sub = static_cast<uint32_t>(u(o)) | static_cast<uint32_t>(u(o + 1)) << 8 |
                   static_cast<uint32_t>(u(o + 2)) << 16 | static_cast<uint32_t>(u(o + 3)) << 24;
    text += "-" + std::to_string(sub);
  }
  return text;
}

// ---- the parser ---------------------------------------------------------------------

AdsOutputParser::AdsOutputParser(std::vector<std::string> attrs,
                                 std::function<void(LdapRecord &&)> on_record)
    : attrs_(std::move(attrs)), on_record_(std::move(on_record)) {}

bool AdsOutputParser::Requested(std::string_view name) const {
  if (attrs_.empty()) return true;
  // The name is matched without its options, but Line() stores it with them: "member;range=0-1499"
  // passes for "member", yet Get("member") does not find it.
  std::string_view base = BaseName(name);
  for (const auto &a : attrs_)
    if (EqualNoCase(a, base)) return true;
  return false;
}

// Only whole lines reach Line(). The start of a line waits in pending_ until its line feed
// arrives, so "sn: Sm" followed by "ith\n" is parsed as one "sn: Smith".
void AdsOutputParser::Feed(std::string_view chunk) {
  while (!chunk.empty()) {
    size_t nl = chunk.find('\n');
    if (nl == std::string_view::npos) {
      pending_.append(chunk);
      return;
    }
    if (pending_.empty()) {
      Line(chunk.substr(0, nl));
    } else {
      pending_.append(chunk.substr(0, nl));
      std::string line = std::move(pending_);
      pending_.clear();
      Line(line);
    }
    chunk.remove_prefix(nl + 1);
  }
}

void AdsOutputParser::Line(std::string_view line) {
  if (!header_done_) {
    if (line.empty()) return;
    header_done_ = true;
    // Only the first line that isn't blank can be the count. If it is something else, it is parsed
    // as an entry's line and reported stays -1, which makes the summary ambiguous.
    if (ParseReplies(line, &summary_.reported)) return;
  }
  if (line.empty()) {
    // Blank lines between entries end nothing, since no entry is open then.
    if (in_record_) EndRecord();
    return;
  }
  std::string_view name, value;
  bool base64 = false;
  if (SplitAttrLine(line, &name, &value, &base64) && Requested(name)) {
    std::string v;
    // A value that fails to decode keeps its text as printed; assign() also replaces what
    // DecodeBase64() had written before it failed.
    if (!base64 || !DecodeBase64(value, &v)) v.assign(value);
    // Only a base64 objectSid is converted, as a plain one is text already. Bytes that SidToText()
    // refuses stay as decoded.
    if (base64 && EqualNoCase(BaseName(name), "objectSid")) {
      std::string text = SidToText(v);
      if (!text.empty()) v = std::move(text);
    }
    in_record_ = true;
    // The iterator stays valid while more attributes are added to the map, so continuation lines
    // can be appended to this value directly.
    last_ = current_.attrs.emplace(std::string(name), std::move(v));
    have_last_ = true;
    return;
  }
  // A line of a value that held a line break.
  if (in_record_ && have_last_) {
    last_->second.push_back('\n');
    last_->second.append(line);
    return;
  }
  // The entry starts inside a value: what a blank line in a value cut off.
  in_record_ = true;
  // The text of such a line is dropped, as there is no value to append it to. The entry stays
  // malformed even if attributes follow.
  current_.well_formed = false;
}

void AdsOutputParser::EndRecord() {
  summary_.entries++;
  auto range = current_.attrs.equal_range("distinguishedName");
  // Exactly one distinguishedName is wanted: the range must not be empty, and its second element
  // must already be its end.
  if (range.first != range.second && std::next(range.first) == range.second) {
    current_.dn = range.first->second;
    unsigned long long h = std::hash<std::string>{}(current_.dn);
    // A hash is kept instead of the name because the record is handed away below, while Finish()
    // has to compare the names of the whole output.
    dn_hashes_.push_back(h);
  } else {
    current_.well_formed = false;
  }
  if (!current_.well_formed) summary_.malformed++;
  if (on_record_) on_record_(std::move(current_));
  // The record was moved from, so it is made anew. last_ pointed into the old map, and clearing
  // have_last_ keeps the next entry's first line from being written through it.
  current_ = LdapRecord();
  in_record_ = false;
  have_last_ = false;
}

AdsSearchSummary AdsOutputParser::Finish() {
  // The last line may lack its line feed. It has to be parsed before the open entry is closed, or
  // its attribute would be lost.
  if (!pending_.empty()) {
    std::string line = std::move(pending_);
    pending_.clear();
    Line(line);
  }
  if (in_record_) EndRecord();
  // Two entries naming one object: one of them was made up inside a value.
  std::unordered_set<unsigned long long> seen;
  seen.reserve(dn_hashes_.size());
  for (unsigned long long h : dn_hashes_)
    if (!seen.insert(h).second) summary_.duplicate_dn = true;
  return summary_;
}

AdsSearchSummary ParseAdsSearchOutput(std::string_view text,
                                      const std::vector<std::string> &attrs,
                                      std::vector<LdapRecord> *out) {
  AdsOutputParser parser(attrs, [out](LdapRecord &&r) { out->push_back(std::move(r)); });
  parser.Feed(text);
  return parser.Finish();
}

// ---- searching -------------------------------------------------------------------------

int AdsSearchEach(const std::vector<std::string> &net_opts, const std::string &filter,
                  const std::vector<std::string> &attrs,
                  const std::function<void(LdapRecord &&)> &on_record,
                  AdsSearchSummary *summary, std::string *err) {
  std::vector<std::string> asked = attrs;
  bool has_dn = false;
  for (const auto &a : asked) has_dn = has_dn || EqualNoCase(a, "distinguishedName");
  // EndRecord() calls an entry without a distinguishedName malformed, so it must be asked for. An
  // empty attrs therefore asks for this one attribute, not for all.
  if (!has_dn) asked.insert(asked.begin(), "distinguishedName");

  std::vector<std::string> args = {"ads", "search"};
  args.insert(args.end(), net_opts.begin(), net_opts.end());
  args.push_back(filter);
  args.insert(args.end(), asked.begin(), asked.end());

  // The parser gets the extended list. With attrs alone, the added distinguishedName would not
  // count as an attribute and each entry would be malformed.
  AdsOutputParser parser(asked, on_record);
  int rc = RunStockNetReading(args, [&](std::string_view s) { parser.Feed(s); }, err);
  // Entries reach on_record before the exit status is known, and this call may deliver a last one,
  // so a caller can have received entries even when the result is -1.
  AdsSearchSummary got = parser.Finish();
  if (rc < 0) return -1;
  if (rc != 0) {
    *err = "net ads search failed (exit status " + std::to_string(rc) + ")";
    return -1;
  }
  *summary = got;
  return 0;
}

int AdsSearch(const std::vector<std::string> &net_opts, const std::string &filter,
              const std::vector<std::string> &attrs, std::vector<LdapRecord> *out,
              std::string *err) {
  // Entries are gathered here first, so *out changes only when the whole search succeeded.
  std::vector<LdapRecord> records;
  AdsSearchSummary summary;
  if (AdsSearchEach(net_opts, filter, attrs,
                    [&](LdapRecord &&r) { records.push_back(std::move(r)); }, &summary,
                    err) != 0)
    return -1;
  // AdsSearchEach() leaves this judgement to its caller. Here, one malformed entry or a count that
  // differs from the reported one refuses the whole result.
  if (summary.ambiguous()) {
    *err = "net ads search gave ambiguous output (a value holds line breaks)";
    return -1;
  }
  *out = std::move(records);
  return 0;
}

}  // namespace velkadapter
