// Sectioned files ("[name]" headers, key lines as in key/value files): the
// section parser and rewriter (no I/O), the file-level read and replace the
// platform's smb.conf service shares, and the three exported calls.
//
// A section may appear under several headers (Samba merges them); all of
// them count as the section, for reading and for rewriting.
#include <cerrno>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "internal.h"
#include "kvparse.h"

namespace {
constexpr char kSource[] = "file_section";
constexpr char kDefaultLineFmt[] = "\t%s = %s\n";
}  // namespace

namespace vlibc {
namespace kv {
namespace {

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool SameSection(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

std::optional<std::string> FindSectionValue(std::string_view buf, std::string_view section,
                                            std::string_view key) {
  bool inside = false;
  for (const Line &line : SplitLines(buf)) {
    if (line.kind == LineKind::kSection)
      inside = SameSection(line.section, section);
    else if (inside && line.kind == LineKind::kKey && line.key == key)
      return std::string(line.value);
  }
  return std::nullopt;
}

Entries SectionEntries(std::string_view buf, std::string_view section, bool *found) {
  Entries entries;
  std::unordered_set<std::string_view> seen;
  bool inside = false, any = false;
  for (const Line &line : SplitLines(buf)) {
    if (line.kind == LineKind::kSection) {
      inside = SameSection(line.section, section);
      any = any || inside;
    } else if (inside && line.kind == LineKind::kKey && seen.insert(line.key).second) {
      entries.emplace_back(std::string(line.key), std::string(line.value));
    }
  }
  if (found) *found = any;
  return entries;
}

bool IsWritableSectionEntry(std::string_view key, std::string_view value) {
  if (!IsWritableKey(key) || key.find_first_of("[]") != std::string_view::npos) return false;
  // A backslash at the end, blanks after it or not, would join the next
  // line to this one in Samba.
  if (HasLineBreak(value)) return false;
  size_t last = value.find_last_not_of(" \t");
  return last == std::string_view::npos || value[last] != '\\';
}

bool IsWritableSectionName(std::string_view name) {
  if (name.empty() || HasLineBreak(name) || name.find_first_of("[]") != std::string_view::npos)
    return false;
  return name.front() != ' ' && name.front() != '\t' && name.back() != ' ' &&
         name.back() != '\t';
}

std::optional<std::string> ReplaceSection(std::string_view buf, std::string_view section,
                                          const Entries &entries, const char *fmt,
                                          bool create, bool *found) {
  std::unordered_map<std::string_view, size_t> index;
  for (size_t i = 0; i < entries.size(); i++) index.emplace(entries[i].first, i);
  // Only what is written anew must be writable: a line kept as it is reads
  // back as it did, whatever it holds.
  auto format = [&](size_t i) -> std::optional<std::string> {
    if (!IsWritableSectionEntry(entries[i].first, entries[i].second)) return std::nullopt;
    return FormatLine(fmt, entries[i].first, entries[i].second);
  };

  std::string out;
  out.reserve(buf.size() + 64 * entries.size());
  std::vector<bool> written(entries.size(), false);
  size_t insert_at = std::string::npos;  // after the section's last key line
  bool header_runs_on = false;  // insert_at follows a header that would take keys in
  bool inside = false, any = false;
  for (const Line &line : SplitLines(buf)) {
    if (line.kind == LineKind::kSection) {
      inside = SameSection(line.section, section);
      out.append(line.raw);
      if (inside && !any) {  // for a section without keys
        insert_at = out.size();
        header_runs_on = TakesInNextLine(line);
      }
      any = any || inside;
      continue;
    }
    if (inside && line.kind == LineKind::kKey) {
      const size_t before = out.size();
      bool kept_runs_on = false;
      auto it = index.find(line.key);
      if (it != index.end() && !written[it->second]) {
        size_t i = it->second;
        written[i] = true;
        if (line.value == entries[i].second) {
          out.append(line.raw);
          kept_runs_on = TakesInNextLine(line);
        } else {
          auto formatted = format(i);
          if (!formatted) return std::nullopt;
          out.append(KeepLineEnding(*formatted, line.raw));
        }
      }
      // else: not in the hash, or a repeated line of a key, which Samba
      // would let override the one we keep: dropped.
      // New keys go before a last line that would take them in.
      insert_at = kept_runs_on ? before : out.size();
      header_runs_on = false;
      continue;
    }
    out.append(line.raw);
  }
  if (found) *found = any;
  if (!any) {
    if (!create) {
      // Nothing is written, but what could never be is still refused.
      for (size_t i = 0; i < entries.size(); i++)
        if (!format(i)) return std::nullopt;
      return std::string(buf);
    }
    std::vector<Line> lines = SplitLines(out);
    if (!lines.empty() && TakesInNextLine(lines.back()) && lines.back().raw.back() != '\n') {
      // A last line whose backslash is its own can have no line after it:
      // the new section goes before the last one's header instead.
      size_t header = std::string::npos, pos = 0;
      for (const Line &line : lines) {
        if (line.kind == LineKind::kSection) header = pos;
        pos += line.raw.size();
      }
      if (header == std::string::npos) return std::nullopt;
      std::string added = "[" + std::string(section) + "]\n";
      for (size_t i = 0; i < entries.size(); i++) {
        auto formatted = format(i);
        if (!formatted) return std::nullopt;
        added.append(*formatted);
      }
      out.insert(header, added.append("\n"));
      return out;
    }
    if (!out.empty() && out.back() != '\n') out += '\n';
    // A blank line first, unless the last one is blank already and ends
    // there: a backslash alone ("\\", "\r\\") reads as blank but would
    // take the new header in.
    if (!lines.empty()) {
      const Line last = SplitLines(out).back();
      if (last.kind != LineKind::kBlank || TakesInNextLine(last)) out += '\n';
    }
    out.append("[").append(section).append("]\n");
    insert_at = out.size();
  }
  std::string added;
  for (size_t i = 0; i < entries.size(); i++) {
    if (written[i]) continue;
    auto formatted = format(i);
    if (!formatted) return std::nullopt;
    added.append(*formatted);
  }
  if (header_runs_on && !added.empty()) added.insert(0, "\n");  // a blank line ends it first
  if (insert_at > 0 && out[insert_at - 1] != '\n') added.insert(0, "\n");
  out.insert(insert_at, added);
  return out;
}

}  // namespace kv

kv::Entries HashEntries(const VLIBCSzHash *hash) {
  kv::Entries entries;
  int n = VLIBCSzHashCount(hash);
  for (int i = 0; i < n; i++)
    entries.emplace_back(VLIBCSzHashKeyAt(hash, i), VLIBCSzHashValueAt(hash, i));
  return entries;
}

int ReadSection(const std::string &path, const std::string &section, VLIBCSzHash **hash,
                const char *source) {
  if (hash == nullptr) {
    VLIBCErrSetEx(VLIBC_ERR_BADARG, source, __LINE__);
    return -1;
  }
  std::string data;
  if (!ReadWholeFile(path, &data)) {
    VLIBCErrSetEx(ErrnoCode(Op::kOpen, errno), source, __LINE__);
    return -1;
  }
  kv::Entries entries = kv::SectionEntries(data, section, nullptr);
  for (const auto &[key, value] : entries) {
    if (VLIBCSzHashSetValue(hash, key.c_str(), value.c_str()) < 0) {
      VLIBCErrSetEx(VLIBC_ERR_NOMEM, source, __LINE__);
      return -1;
    }
  }
  return static_cast<int>(entries.size());
}

int ReplaceSection(const std::string &path, const std::string &section,
                   const VLIBCSzHash *hash, const char *line_fmt, bool create_if_missing,
                   const char *source, bool *section_found) {
  if (section_found) *section_found = false;
  const char *fmt = line_fmt ? line_fmt : kDefaultLineFmt;
  if (hash == nullptr || !kv::IsWritableSectionName(section) || !kv::IsValidLineFormat(fmt)) {
    VLIBCErrSetEx(VLIBC_ERR_BADARG, source, __LINE__);
    return -1;
  }
  kv::Entries entries = HashEntries(hash);
  std::string data;
  if (!ReadWholeFile(path, &data)) {
    if (errno != ENOENT) {
      VLIBCErrSetEx(ErrnoCode(Op::kOpen, errno), source, __LINE__);
      return -1;
    }
    data.clear();
  }
  bool found = false;
  auto text = kv::ReplaceSection(data, section, entries, fmt, create_if_missing, &found);
  if (!text) {  // a key or value to write that would not read back as written
    VLIBCErrSetEx(VLIBC_ERR_BADARG, source, __LINE__);
    return -1;
  }
  if (section_found) *section_found = found;
  if (!found && !create_if_missing) return 0;
  if (AtomicReplace(path, *text, 0644, source) != 0) return -1;
  return static_cast<int>(entries.size());
}

}  // namespace vlibc

extern "C" int VLIBCFileGetSection(const char *szPath, const char *szSection,
                                   VLIBCSzHash **ppHash) {
  if (szPath == nullptr || szSection == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BADARG);
    return -1;
  }
  return vlibc::Guarded(kSource, -1,
                        [&] { return vlibc::ReadSection(szPath, szSection, ppHash, kSource); });
}

extern "C" int VLIBCFileAddSection(const char *szPath, const char *szSection,
                                   const VLIBCSzHash *pHash, const char *szLineFmt) {
  if (szPath == nullptr || szSection == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BADARG);
    return -1;
  }
  return vlibc::Guarded(kSource, -1, [&] {
    return vlibc::ReplaceSection(szPath, szSection, pHash, szLineFmt, true, kSource);
  });
}

extern "C" int VLIBCFileGetSectionValue(const char *szPath, const char *szSection,
                                        const char *szKey, char *szBuf, int cbBuf) {
  if (szPath == nullptr || szSection == nullptr || szKey == nullptr || *szKey == '\0' ||
      cbBuf < 0 || (szBuf == nullptr && cbBuf != 0)) {
    VLIBC_SET_ERR(VLIBC_ERR_BADARG);
    return -1;
  }
  return vlibc::Guarded(kSource, -1, [&] {
    vlibc::CopyOut("", szBuf, cbBuf);
    std::string data;
    if (!vlibc::ReadWholeFile(szPath, &data)) {
      VLIBC_SET_ERR(vlibc::ErrnoCode(vlibc::Op::kOpen, errno));
      return -1;
    }
    return vlibc::kv::ReturnValue(vlibc::kv::FindSectionValue(data, szSection, szKey), szBuf,
                                  cbBuf);
  });
}
