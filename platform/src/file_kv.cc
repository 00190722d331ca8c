// Key/value files: the line parser (no I/O) and the four exported calls.
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "internal.h"
#include "kvparse.h"

namespace {
// Looks up and edits key/value text in memory, with file access kept to the calls at the end.
// SplitLines cuts the text into Line records whose raw views cover it in order and without gaps,
// so SetKey and RemoveKey can rebuild it by copying raw spans and leave other lines byte for byte
// as they were. The writing calls read the whole file, edit the text and hand it to AtomicReplace.
// Line views point into the text they were parsed from, which must outlive them.
constexpr char kSource[] = "file_kv";
constexpr char kDefaultLineFmt[] = "%s=\"%s\"\n";
}  // namespace

namespace vlibc {
namespace kv {
namespace {

constexpr std::string_view kBlanks = " \t";
constexpr std::string_view kLineEndBlanks = " \t\r";

std::string_view TrimLeft(std::string_view s, std::string_view set) {
  size_t i = s.find_first_not_of(set);
  // With nothing but blanks, the start becomes s.size(), which substr accepts and turns into an
  // empty view.
  return s.substr(i == std::string_view::npos ? s.size() : i);
}

std::string_view TrimRight(std::string_view s, std::string_view set) {
  size_t i = s.find_last_not_of(set);
  return s.substr(0, i == std::string_view::npos ? 0 : i + 1);
}

std::string_view Unquote(std::string_view v) {
  // Takes off one outer pair and handles no escapes: "a"b" becomes a"b, and a lone quote stays
  // because it can't be both ends.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
  return v;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The line without its "\n" and without the blanks (and CR) at its end.
std::string_view Body(std::string_view raw) {
  if (!raw.empty() && raw.back() == '\n') raw.remove_suffix(1);
  return TrimRight(raw, kLineEndBlanks);
}

// Where the physical line starting at pos ends ("\n" included).
size_t LineEnd(std::string_view buf, size_t pos) {
  size_t nl = buf.find('\n', pos);
  return nl == std::string_view::npos ? buf.size() : nl + 1;
}

// Each run of blanks becomes its first blank.
void SqueezeBlanks(std::string *text) {
  size_t out = 0;
  for (size_t i = 0; i < text->size(); i++) {
    const char c = (*text)[i];
    if (IsBlank(c) && out > 0 && IsBlank((*text)[out - 1])) continue;
    (*text)[out++] = c;
  }
  text->resize(out);
}

}  // namespace

// Unlike Continues, this also says yes for a last line with no newline after its backslash. That
// matters when text is to be added behind it, since the addition would be joined to that line.
bool TakesInNextLine(const Line &line) {
  // A comment goes on only when it began as some other line that went on.
  if (line.kind == LineKind::kComment && !line.joined) return false;
  std::string_view body = Body(line.raw);
  return !body.empty() && body.back() == '\\';
}

bool Continues(std::string_view raw) {
  if (raw.empty() || raw.back() != '\n') return false;  // the file's end
  // Blanks or a CR after the backslash are trimmed first, so they don't stop the line from going
  // on.
  std::string_view body = Body(raw);
  return !body.empty() && body.back() == '\\';
}

// Classifies one logical line. A line that fits no form, such as "[" without "]" or "=5" with no
// key, keeps the kind a new Line starts with. The key, value and section are views into raw.
Line ParseLine(std::string_view raw) {
  Line line;
  line.raw = raw;
  std::string_view body = raw;
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  body = TrimLeft(TrimRight(body, kLineEndBlanks), kBlanks);
  if (body.empty()) {
    line.kind = LineKind::kBlank;
  } else if (body.front() == '#' || body.front() == ';') {
    line.kind = LineKind::kComment;
  } else if (body.front() == '[') {
    size_t close = body.find(']');
    if (close != std::string_view::npos) {
      line.kind = LineKind::kSection;
      // "[ global ]" gives "global".
      line.section = TrimLeft(TrimRight(body.substr(1, close - 1), kBlanks), kBlanks);
    }
  } else if (size_t eq = body.find('='); eq != std::string_view::npos) {
    // The first '=' splits the line, so later ones belong to the value: A = "x=1" gives key A and
    // value x=1.
    std::string_view key = TrimRight(body.substr(0, eq), kBlanks);
    if (!key.empty()) {
      line.kind = LineKind::kKey;
      line.key = key;
      line.value = Unquote(TrimLeft(body.substr(eq + 1), kBlanks));
    }
  }
  return line;
}

std::vector<Line> SplitLines(std::string_view buf) {
  std::vector<Line> lines;
  size_t pos = 0;
  while (pos < buf.size()) {
    size_t end = LineEnd(buf, pos);
    std::string_view first = buf.substr(pos, end - pos);
    const std::string_view lead = TrimLeft(first, kBlanks);
    const bool comment = !lead.empty() && (lead.front() == '#' || lead.front() == ';');
    if (comment || !Continues(first)) {
      lines.push_back(ParseLine(first));
      pos = end;
      continue;
    }
    // Each piece loses its backslash and what follows it; the last one is
    // taken whole (its line end is trimmed by the parse).
    auto joined = std::make_shared<std::string>();
    const size_t start = pos;
    std::string_view piece = first;
    while (Continues(piece)) {
      std::string_view body = Body(piece);
      joined->append(body.substr(0, body.size() - 1));
      pos = end;
      if (pos == buf.size()) {
        piece = std::string_view();
        break;
      }
      end = LineEnd(buf, pos);
      piece = buf.substr(pos, end - pos);
    }
    joined->append(piece);
    pos = end;
    // Samba reads each run of blanks in what it put together as the run's
    // first blank: "Files of the \" and "\t\tsecond floor" read as
    // "Files of the second floor".
    SqueezeBlanks(joined.get());
    Line line = ParseLine(*joined);
    line.raw = buf.substr(start, pos - start);
    line.joined = std::move(joined);
    lines.push_back(std::move(line));
  }
  return lines;
}

// The first matching line wins. The value is copied out because it may point into a joined string
// that goes away with the lines.
std::optional<std::string> FindValue(std::string_view buf, std::string_view key) {
  for (const Line &line : SplitLines(buf))
    if (line.kind == LineKind::kKey && line.key == key) return std::string(line.value);
  return std::nullopt;
}

// Refuses keys that would not read back as themselves: '=' would cut them short, blanks at the
// ends would be trimmed, and a leading '#', ';' or '[' would make the line a comment or a section.
bool IsWritableKey(std::string_view key) {
  if (key.empty() || HasLineBreak(key) || key.find('=') != std::string_view::npos) return false;
  if (IsBlank(key.front()) || IsBlank(key.back())) return false;
  return key.front() != '#' && key.front() != ';' && key.front() != '[';
}

bool IsValidLineFormat(const char *fmt) {
  if (fmt == nullptr) return false;
  int strings = 0;
  for (const char *p = fmt; *p; p++) {
    if (*p != '%') continue;
    p++;
    if (*p == 's') {
      strings++;
    } else if (*p != '%') {
      return false;  // another conversion, a flag, a width, or a lone '%' at the end
    }
  }
  // One place for the key and one for the value; "%%" is allowed and doesn't count.
  return strings == 2;
}

std::optional<std::string> FormatLine(const char *fmt, std::string_view key,
                                      std::string_view value) {
  if (!IsValidLineFormat(fmt)) return std::nullopt;
  std::string out;
  out.reserve(std::strlen(fmt) + key.size() + value.size() + 1);
  int strings = 0;
  for (const char *p = fmt; *p; p++) {
    if (*p != '%') {
      out += *p;
    } else if (*++p == '%') {
      out += '%';
    } else {
      // The first %s takes the key, the second the value.
      out += strings++ == 0 ? key : value;
    }
  }
  if (out.empty() || out.back() != '\n') out += '\n';
  // One line only: a CR may stand just before the final LF, nowhere else.
  std::string_view body(out.data(), out.size() - 1);
  if (!body.empty() && body.back() == '\r') body.remove_suffix(1);
  if (HasLineBreak(body)) return std::nullopt;
  if (Continues(out)) return std::nullopt;  // it would take the next line in
  Line line = ParseLine(out);
  // The finished line is parsed again because the format can spoil a good key: "#%s=%s" would
  // yield a comment, and "x%s=%s" a different key.
  if (line.kind != LineKind::kKey || line.key != key) return std::nullopt;
  return out;
}

std::string KeepLineEnding(std::string_view line, std::string_view old_raw) {
  auto crlf = [](std::string_view s) { return s.size() >= 2 && s.substr(s.size() - 2) == "\r\n"; };
  std::string out(line);
  // Keeps a CRLF line CRLF when its replacement ends in a bare LF.
  if (crlf(old_raw) && !crlf(line) && !out.empty() && out.back() == '\n')
    out.insert(out.size() - 1, 1, '\r');
  return out;
}

int ReturnValue(std::optional<std::string_view> value, char *buf, int cb) {
  auto clamp = [](size_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); };
  // Size query: the terminator is counted, so an empty value gives 1 and an absent one 0. With a
  // buffer, both give 0.
  if (cb == 0) return value ? clamp(value->size() + 1) : 0;
  // (Never a view without data: CopyOut hands its pointer to memcpy.)
  CopyOut(value && value->data() ? *value : std::string_view(""), buf, cb);
  // The full length is returned even if the copy was cut: "hello" with cb 4 stores "hel" and
  // returns 5, which tells the caller to retry with more room.
  return value ? clamp(value->size()) : 0;
}

// Replaces the first line holding the key, the one FindValue reads; later duplicates stay. An
// absent key is added at the end.
std::string SetKey(std::string_view buf, std::string_view key, std::string_view line) {
  std::string out;
  out.reserve(buf.size() + line.size() + 2);
  size_t pos = 0;
  for (const Line &old : SplitLines(buf)) {
    if (old.kind == LineKind::kKey && old.key == key) {
      out.append(buf.substr(0, pos));
      out.append(KeepLineEnding(line, old.raw));
      out.append(buf.substr(pos + old.raw.size()));
      return out;
    }
    pos += old.raw.size();
  }
  std::vector<Line> lines = SplitLines(buf);
  // Appending after a last line that ends in a backslash would make the new line part of it, so
  // the new line goes in front. Adding C=3 to "A=1", "B=2\" gives A=1, C=3, B=2\.
  if (!lines.empty() && TakesInNextLine(lines.back())) {
    size_t last = buf.size() - lines.back().raw.size();
    out.append(buf.substr(0, last)).append(line).append(buf.substr(last));
    return out;
  }
  out.append(buf);
  // Without this, the new line would run on from an unfinished last one.
  if (!out.empty() && out.back() != '\n') out += '\n';
  out.append(line);
  return out;
}

std::string RemoveKey(std::string_view buf, std::string_view key, int *removed) {
  std::string out;
  out.reserve(buf.size());
  int n = 0;
  for (const Line &line : SplitLines(buf)) {
    // Drops every line with the key, since a remaining duplicate would become the value read next.
    // A joined line goes with all its physical lines.
    if (line.kind == LineKind::kKey && line.key == key) {
      n++;
      continue;
    }
    out.append(line.raw);
  }
  if (removed) *removed = n;
  return out;
}

}  // namespace kv
}  // namespace vlibc

namespace {

using vlibc::kv::FindValue;

// Reads a file that may be missing (then empty). false: it exists but can't
// be read (error code set).
bool ReadOrEmpty(const char *path, std::string *out, int line) {
  if (vlibc::ReadWholeFile(path, out)) return true;
  if (errno == ENOENT) {
    out->clear();
    return true;
  }
  VLIBCErrSetEx(vlibc::ErrnoCode(vlibc::Op::kOpen, errno), kSource, line);
  return false;
}

int GetKeyValue(const char *path, const char *key, char *buf, int cb) {
  if (path == nullptr || key == nullptr || *key == '\0' || cb < 0 ||
      (buf == nullptr && cb != 0)) {
    VLIBC_SET_ERR(VLIBC_ERR_BADARG);
    return -1;
  }
  // Done before the read, so a failed call leaves an empty string; with a null buffer it does
  // nothing.
  vlibc::CopyOut("", buf, cb);
  std::string data;
  if (!vlibc::ReadWholeFile(path, &data)) {
    VLIBC_SET_ERR(vlibc::ErrnoCode(vlibc::Op::kOpen, errno));
    return -1;
  }
  return vlibc::kv::ReturnValue(FindValue(data, key), buf, cb);
}

int SetKeyValue(const char *path, const char *key, const char *value, const char *fmt) {
  // Arguments and format are checked before the file is read, so a refused call leaves it
  // untouched.
  if (path == nullptr || key == nullptr || value == nullptr ||
      !vlibc::kv::IsWritableKey(key) || vlibc::HasLineBreak(value)) {
    VLIBC_SET_ERR(VLIBC_ERR_BADARG);
    return -1;
  }
  auto line = vlibc::kv::FormatLine(fmt ? fmt : kDefaultLineFmt, key, value);
  if (!line) {
    VLIBC_SET_ERR(VLIBC_ERR_BADARG);
    return -1;
  }
  std::string data;
  if (!ReadOrEmpty(path, &data, __LINE__)) return -1;
  // 0644 applies only to a new file; AtomicReplace keeps the mode of an existing regular one.
  return vlibc::AtomicReplace(path, vlibc::kv::SetKey(data, key, *line), 0644, kSource);
}

int RemoveKey(const char *path, const char *key) {
  if (path == nullptr || key == nullptr || *key == '\0') {
    VLIBC_SET_ERR(VLIBC_ERR_BADARG);
    return -1;
  }
  std::string data;
  // A missing file counts as empty, so removing a key from it succeeds and creates nothing.
  if (!ReadOrEmpty(path, &data, __LINE__)) return -1;
  int removed = 0;
  std::string out = vlibc::kv::RemoveKey(data, key, &removed);
  if (removed == 0) return 0;  // nothing to do; the file stays untouched
  return vlibc::AtomicReplace(path, out, 0644, kSource);
}

int CheckKeyValue(const char *path, const char *key, const char *value) {
  if (path == nullptr || key == nullptr || value == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BADARG);
    return 0;
  }
  std::string data;
  if (!vlibc::ReadWholeFile(path, &data)) return 0;  // "no", not a failure
  auto found = FindValue(data, key);
  // An absent key doesn't match even an empty value. The comparison is exact and made after the
  // parser took off outer quotes.
  return found && *found == value ? 1 : 0;
}

}  // namespace

extern "C" int VLIBCFileGetKeyValue(const char *szPath, const char *szKey, char *szBuf,
                                    int cbBuf, int flags) {
  return vlibc::Guarded(kSource, -1, [&] { return GetKeyValue(szPath, szKey, szBuf, cbBuf); });
}

extern "C" int VLIBCFileSetKeyValue(const char *szPath, const char *szKey,
                                    const char *szValue, const char *szLineFmt) {
  return vlibc::Guarded(kSource, -1,
                        [&] { return SetKeyValue(szPath, szKey, szValue, szLineFmt); });
}

extern "C" int VLIBCFileRemoveKey(const char *szPath, const char *szKey) {
  return vlibc::Guarded(kSource, -1, [&] { return RemoveKey(szPath, szKey); });
}

extern "C" int VLIBCFileCheckKeyValue(const char *szPath, const char *szKey,
                                      const char *szValue, int flags) {
  // The failure result is 0 here, not -1, so a caller testing for nonzero doesn't take a failure
  // for a match.
  return vlibc::Guarded(kSource, 0, [&] { return CheckKeyValue(szPath, szKey, szValue); });
}
