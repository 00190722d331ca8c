// The name-service switch: a module in or out of one database's line of
// /etc/nsswitch.conf. The system reads that file at any moment, and people
// edit it by hand, so everything but the edited words stays as it was.
#include <cerrno>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "internal.h"
#include "velksvc.h"

namespace vlibc {
namespace {

constexpr char kSource[] = "nss";
constexpr char kNsswitch[] = "/etc/nsswitch.conf";
constexpr std::string_view kBlank = " \t\r\f\v";

bool IsBlank(char c) { return kBlank.find(c) != std::string_view::npos; }

// A word after the colon: a service, or the "[STATUS=action]" item that
// belongs to the service before it.
struct Item {
  size_t begin, end;
  bool action;
};

struct DbLine {
  size_t after_colon = 0;
  std::vector<Item> items;
};

// Whether `line` (without its '\n') is a line of `db`, and its words. A '#'
// starts a comment anywhere, as the system's own reader has it.
bool ParseLine(std::string_view line, std::string_view db, DbLine *out) {
  size_t code_end = line.find('#');
  if (code_end == std::string_view::npos) code_end = line.size();
  std::string_view code = line.substr(0, code_end);
  size_t p = 0;
  while (p < code.size() && IsBlank(code[p])) p++;
  size_t name_begin = p;
  while (p < code.size() && !IsBlank(code[p]) && code[p] != ':') p++;
  if (code.substr(name_begin, p - name_begin) != db) return false;
  while (p < code.size() && IsBlank(code[p])) p++;
  if (p == code.size() || code[p] != ':') return false;
  out->after_colon = ++p;
  out->items.clear();
  while (p < code.size()) {
    if (IsBlank(code[p])) {
      p++;
      continue;
    }
    size_t begin = p;
    if (code[p] == '[') {
      size_t close = code.find(']', p);
      p = close == std::string_view::npos ? code.size() : close + 1;
      out->items.push_back({begin, p, true});
      continue;
    }
    while (p < code.size() && !IsBlank(code[p]) && code[p] != '[') p++;
    out->items.push_back({begin, p, false});
  }
  return true;
}

// Index of the first service item equal to module, or -1.
int FindService(std::string_view line, const DbLine &parsed, std::string_view module) {
  for (size_t i = 0; i < parsed.items.size(); i++) {
    const Item &it = parsed.items[i];
    if (!it.action && line.substr(it.begin, it.end - it.begin) == module)
      return static_cast<int>(i);
  }
  return -1;
}

// After the last word, so trailing blanks and the comment stay where they were.
std::string AddService(std::string_view line, const DbLine &parsed, std::string_view module) {
  size_t at = parsed.items.empty() ? parsed.after_colon : parsed.items.back().end;
  std::string out(line.substr(0, at));
  out += ' ';
  out += module;
  out += line.substr(at);
  return out;
}

// Drops the service at `index` with its action items. The blanks after it
// go when a word follows (so the column of the first service is kept),
// else the blanks before it.
std::string RemoveService(std::string_view line, const DbLine &parsed, size_t index) {
  size_t last = index;
  while (last + 1 < parsed.items.size() && parsed.items[last + 1].action) last++;
  size_t cut_begin, cut_end;
  if (last + 1 < parsed.items.size()) {
    cut_begin = parsed.items[index].begin;
    cut_end = parsed.items[last + 1].begin;
  } else {
    cut_begin = index == 0 ? parsed.after_colon : parsed.items[index - 1].end;
    cut_end = parsed.items[last].end;
  }
  std::string out(line.substr(0, cut_begin));
  out += line.substr(cut_end);
  return out;
}

std::string EditLine(std::string_view line, std::string_view db, std::string_view module,
                     bool add) {
  DbLine parsed;
  std::string out(line);
  ParseLine(out, db, &parsed);
  if (add) {
    if (FindService(out, parsed, module) < 0) out = AddService(out, parsed, module);
    return out;
  }
  // Every mention goes: a module listed twice would still be asked.
  for (int i; (i = FindService(out, parsed, module)) >= 0;) {
    out = RemoveService(out, parsed, static_cast<size_t>(i));
    ParseLine(out, db, &parsed);
  }
  return out;
}

// The whole file with the module set in every line of the database. A
// database without a line gets one when adding.
std::string EditContent(std::string_view content, std::string_view db, std::string_view module,
                        bool add) {
  std::string out;
  out.reserve(content.size() + module.size() + db.size() + 16);
  bool found = false;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t nl = content.find('\n', pos);
    size_t end = nl == std::string_view::npos ? content.size() : nl;
    std::string_view line = content.substr(pos, end - pos);
    DbLine parsed;
    if (ParseLine(line, db, &parsed)) {
      found = true;
      out += EditLine(line, db, module, add);
    } else {
      out += line;
    }
    if (nl != std::string_view::npos) out += '\n';
    pos = end + 1;
  }
  if (!found && add) {
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += db;
    out += ": files";
    if (module != "files") {
      out += ' ';
      out += module;
    }
    out += '\n';
  }
  return out;
}

// One word that can't end the line, start a comment or an action, or pass
// for a database name.
bool IsWord(const char *s) {
  if (s == nullptr || *s == '\0') return false;
  for (const char *p = s; *p != '\0'; p++)
    if (IsBlank(*p) || *p == '\n' || *p == ':' || *p == '#' || *p == '[' || *p == ']')
      return false;
  return true;
}

int NssSet(const char *db, const char *module, int flag) {
  if (!IsWord(db) || !IsWord(module)) {
    VLIBC_SET_ERR(VLIBC_ERR_BADARG);
    return -1;
  }
  std::string content;
  if (!ReadWholeFile(kNsswitch, &content)) {
    if (errno != ENOENT) {
      VLIBC_SET_ERR(ErrnoCode(Op::kRead, errno));
      return -1;
    }
    content.clear();
  }
  std::string edited = EditContent(content, db, module, flag != 0);
  if (edited == content) return 0;
  return AtomicReplace(kNsswitch, edited, 0644, kSource);
}

}  // namespace
}  // namespace vlibc

extern "C" int VELKLDAPNssSet(const char *szDatabase, const char *szModule, int flag) {
  return vlibc::Guarded(vlibc::kSource, -1,
                        [&] { return vlibc::NssSet(szDatabase, szModule, flag); });
}
