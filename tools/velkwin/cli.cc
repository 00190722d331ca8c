/*
 * Turns the words after a subcommand into options and positional arguments, and gives the
 * subcommands shared ways to report failures, print records and read passwords. Parse fills an
 * Args, which the command then queries through Has, Get and All. A command describes its result as
 * Field values, and PrintRecord writes them as one JSON object or as labelled lines. Around a
 * library call the order is ClearError, the call, CaptureError, then Fail, whose return value is
 * the exit status. The verbose flag and the terminal settings saved during a password prompt are
 * state shared by the whole process.
 */
#include "cli.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "json.h"
#include "vlibc.h"

namespace velkwin {

// An option given with an empty value, as in "--ou=", yields the empty string and not def; def is
// for an option that wasn't given.
std::string Args::Get(const std::string &name, const std::string &def) const {
  auto it = values.find(name);
  return it == values.end() || it->second.empty() ? def : it->second.back();
}

std::vector<std::string> Args::All(const std::string &name) const {
  auto it = values.find(name);
  return it == values.end() ? std::vector<std::string>{} : it->second;
}

namespace {

const Option kHelp = {"help", nullptr, "show this help (also -h)"};

const Option *FindOption(const Command &cmd, std::string_view name) {
  for (const Option &o : cmd.options)
    if (name == o.name) return &o;
  if (name == kHelp.name) return &kHelp;
  return nullptr;
}

}  // namespace

// Fills *out as it reads, so after a false return *out holds what came before the fault. It must
// start empty: values from an earlier parse would count as already given.
bool Parse(const Command &cmd, const std::vector<std::string> &argv, Args *out,
           std::string *why) {
  bool options_done = false;
  for (size_t i = 0; i < argv.size(); i++) {
    const std::string &a = argv[i];
    if (!options_done && a == "-h") {
      out->values["help"].push_back("");
      continue;
    }
    // A lone "-" and words such as "-x" are positional; only "--" opens an option. After a bare
    // "--" everything is positional, so "-- --name" passes "--name" on as an argument.
    if (options_done || a.size() < 2 || a.compare(0, 2, "--") != 0) {
      out->positional.push_back(a);
      continue;
    }
    if (a == "--") {
      options_done = true;
      continue;
    }
    // Split at the first "=" only: "--search=a=b" gives the name "search" and the value "a=b".
    // inline_value tells "--search=" (an empty value) from "--search" (value in the next word).
    std::string name = a.substr(2), value;
    size_t eq = name.find('=');
    bool inline_value = eq != std::string::npos;
    if (inline_value) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const Option *o = FindOption(cmd, name);
    if (!o) {
      *why = "unknown option --" + name;
      return false;
    }
    if (!o->value) {
      if (inline_value) {
        *why = "--" + name + " takes no value";
        return false;
      }
    } else if (!inline_value) {
      if (i + 1 >= argv.size()) {
        *why = "--" + name + " needs a value (" + o->value + ")";
        return false;
      }
      // The next word is the value whatever it looks like, even with a leading "--"; advancing i
      // keeps the loop from reading it again.
      value = argv[++i];
    }
    // Indexing creates the entry, which is what Has looks for. A flag is stored as an empty string
    // and may be repeated; an option with a value may not, unless it is declared repeatable.
    auto &slot = out->values[name];
    if (!slot.empty() && !o->repeatable && o->value) {
      *why = "--" + name + " given twice";
      return false;
    }
    slot.push_back(value);
  }
  // Help goes before the count check, so "lockout --help" parses without its DOMAIN. A true result
  // with "help" set therefore says nothing about how many positional arguments there are.
  if (out->Has("help")) return true;
  int n = static_cast<int>(out->positional.size());
  if (n < cmd.min_args || n > cmd.max_args) {
    *why = std::string("expects ") + (cmd.synopsis[0] ? cmd.synopsis : "no arguments") +
           " (see velkwin " + cmd.name + " --help)";
    return false;
  }
  return true;
}

void PrintHelp(const Command &cmd) {
  std::printf("usage: velkwin %s%s%s%s\n\n%s\n", cmd.name, cmd.synopsis[0] ? " " : "",
              cmd.synopsis, cmd.options.empty() ? "" : " [options]", cmd.summary);
  if (!cmd.options.empty()) std::printf("\noptions:\n");
  for (const Option &o : cmd.options) {
    std::string left = std::string("--") + o.name;
    if (o.value) left += std::string(" ") + o.value;
    std::printf("  %-24s %s%s\n", left.c_str(), o.help, o.repeatable ? " (repeatable)" : "");
  }
}

namespace {
bool g_verbose = false;
}  // namespace

void SetVerbose(bool on) { g_verbose = on; }
bool Verbose() { return g_verbose; }

// Without this, an error left by an earlier call could be reported as that of the next one.
void ClearError() { VLIBCErrSetEx(0, "velkwin", 0); }

LibError CaptureError() {
  LibError e;
  e.code = VLIBCErrGet();
  e.file = VLIBCErrorGetFile();
  e.line = VLIBCErrorGetLine();
  return e;
}

namespace {

// A report stays one line whatever the library or the domain put into it.
std::string OneLine(std::string_view s) {
  std::string out(s);
  for (char &c : out)
    if (c == '\n' || c == '\r') c = ' ';
  return out;
}

}  // namespace

namespace {

// Code points a terminal acts on rather than shows: the C1 controls (U+009B
// is CSI, as ESC [ is) and the bidirectional embeddings, overrides and
// isolates, which reorder what follows them on the line.
bool ActsOnTheTerminal(unsigned cp) {
  return (cp >= 0x80 && cp <= 0x9f) || (cp >= 0x202a && cp <= 0x202e) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string Printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    const auto u = static_cast<unsigned char>(s[i]);
    unsigned cp = 0;
    if (u < 0x20 || u == 0x7f) {
      json::EscapeControl(u, &out);
    } else if (u < 0x80) {
      out.push_back(s[i]);
    } else if (size_t n = json::Utf8Length(s, i, &cp)) {
      if (ActsOnTheTerminal(cp)) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", cp);
        out += buf;
      } else {
        out.append(s.substr(i, n));
      }
      // The loop's own i++ covers the last byte: a three-byte character moves i by 2 here and by 1
      // there.
      i += n - 1;
    } else {
      // No UTF-8: a terminal of 8-bit characters takes a lone 0x9b for CSI.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    }
  }
  return out;
}

int Fail(const Command &cmd, std::string_view step, const LibError &err,
         std::string_view detail) {
  char code[16];
  // Only the low 16 bits are shown, so a negative code still prints as four digits: -1 gives
  // 0xFFFF.
  std::snprintf(code, sizeof code, "0x%04X", static_cast<unsigned>(err.code) & 0xFFFFu);
  std::string line = "velkwin " + std::string(cmd.name) + ": " + std::string(step) + " failed";
  if (!detail.empty()) line += ": " + std::string(detail);
  if (err.code == 0 && err.file.empty()) {
    line += " (no error code)";
  } else {
    line += " (error " + std::string(code);
    if (!err.file.empty()) line += " at " + err.file + ":" + std::to_string(err.line);
    line += ")";
  }
  // Flushed first, so that where both streams go to one place the failure stands after the data
  // printed before it.
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", OneLine(line).c_str());
  return kFailed;
}

int UsageFail(const Command &cmd, std::string_view why) {
  std::fflush(stdout);
  std::fprintf(stderr, "velkwin %s: %s\n", cmd.name, OneLine(why).c_str());
  return kUsage;
}

Field Null(std::string key, std::string label) {
  Field f;
  f.key = std::move(key);
  f.label = std::move(label);
  return f;
}

Field Str(std::string key, std::string label, std::string value) {
  Field f = Null(std::move(key), std::move(label));
  f.kind = Field::kString;
  f.s = std::move(value);
  return f;
}

Field Int(std::string key, std::string label, long long value) {
  Field f = Null(std::move(key), std::move(label));
  f.kind = Field::kInt;
  f.n = value;
  return f;
}

Field Bool(std::string key, std::string label, bool value) {
  Field f = Null(std::move(key), std::move(label));
  f.kind = Field::kBool;
  f.n = value;
  return f;
}

Field List(std::string key, std::string label, std::vector<std::string> items) {
  Field f = Null(std::move(key), std::move(label));
  f.kind = Field::kList;
  f.list = std::move(items);
  return f;
}

Field Records(std::string key, std::string label, std::vector<std::vector<Field>> items) {
  Field f = Null(std::move(key), std::move(label));
  f.kind = Field::kRecords;
  f.records = std::move(items);
  return f;
}

namespace {

// Calls itself for kRecords, so a row is an object of its own and may hold rows in turn. Strings
// go to the writer as they are; Printable serves the text form only.
void WriteFields(json::Writer &w, const std::vector<Field> &fields) {
  w.BeginObject();
  for (const Field &f : fields) {
    w.Key(f.key);
    switch (f.kind) {
      case Field::kString: w.String(f.s); break;
      case Field::kInt: w.Int(f.n); break;
      case Field::kBool: w.Bool(f.n != 0); break;
      case Field::kNull: w.Null(); break;
      case Field::kList:
        w.BeginArray();
        for (const std::string &s : f.list) w.String(s);
        w.EndArray();
        break;
      case Field::kRecords:
        w.BeginArray();
        for (const auto &r : f.records) WriteFields(w, r);
        w.EndArray();
        break;
    }
  }
  w.EndObject();
}

void PrintFields(const std::vector<Field> &fields, const std::string &indent) {
  for (const Field &f : fields) {
    std::string v;
    switch (f.kind) {
      case Field::kString: v = f.s; break;
      case Field::kInt: v = std::to_string(f.n); break;
      case Field::kBool: v = f.n ? "yes" : "no"; break;
      case Field::kNull: v = "-"; break;
      case Field::kList:
        for (const std::string &s : f.list) v += (v.empty() ? "" : ", ") + s;
        // An empty list looks like a null field in text; in JSON the two stay apart, as an empty
        // array and null.
        if (v.empty()) v = "-";
        break;
      case Field::kRecords:
        if (f.records.empty()) {
          std::printf("%s%s: -\n", indent.c_str(), f.label.c_str());
        } else {
          std::printf("%s%s:\n", indent.c_str(), f.label.c_str());
          for (const auto &r : f.records) PrintFields(r, indent + "  ");
        }
        continue;
    }
    std::printf("%s%s: %s\n", indent.c_str(), f.label.c_str(), Printable(v).c_str());
  }
}

}  // namespace

void PrintRecord(const std::vector<Field> &fields, bool json) {
  if (json) {
    json::Writer w;
    WriteFields(w, fields);
    std::printf("%s\n", w.text().c_str());
    return;
  }
  PrintFields(fields, "");
}

// Wipes the capacity and not just the size, because clear() and pop_back() leave old bytes past
// the end. A plain memset just before the memory is freed could be optimised away.
Secret::~Secret() { explicit_bzero(s_.data(), s_.capacity()); }

namespace {

// Passwords up to this long; the buffer is reserved once, so that no copy
// is left behind in freed memory when it grows.
constexpr size_t kMaxSecret = 1023;

// Reads one line from fd into *out; false at end of input before any byte,
// on a read error or past kMaxSecret bytes. Byte by byte, so nothing after
// the line is consumed.
bool ReadLine(int fd, std::string *out, bool *got_any) {
  *got_any = false;
  for (;;) {
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // End of input closes a line as a line break does once a byte was read, so a password piped in
    // without a final newline is accepted.
    if (n == 0) return *got_any;
    *got_any = true;
    if (c == '\n') return true;
    // Checked after the line break: 1023 bytes and a newline pass, a 1024th byte fails.
    if (out->size() >= kMaxSecret) return false;
    out->push_back(c);
  }
}

// The terminal's settings while echo is off, for the signal handler that
// puts them back when the prompt is interrupted.
int g_tty_fd = -1;
struct termios g_saved;

// Echo comes back first; then the default action is restored and the signal raised again, so that
// the process still ends by that signal and its parent can see it.
void RestoreTerminal(int signo) {
  if (g_tty_fd >= 0) tcsetattr(g_tty_fd, TCSAFLUSH, &g_saved);
  signal(signo, SIG_DFL);
  raise(signo);
}

}  // namespace

bool ReadSecret(const char *prompt, bool from_stdin, Secret *out, std::string *why) {
  std::string &s = out->str();
  s.clear();
  s.reserve(kMaxSecret + 1);
  bool got_any = false;
  if (from_stdin) {
    if (!ReadLine(0, &s, &got_any) || !got_any) {
      *why = "no password on standard input (or one longer than 1023 bytes)";
      return false;
    }
    // Dropped before the test for an empty line, so that a line of just CR LF counts as empty too.
    if (!s.empty() && s.back() == '\r') s.pop_back();
    if (s.empty()) {
      *why = "the password on standard input is empty";
      return false;
    }
    return true;
  }
  int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *why = "no terminal to ask for the password on (use --password-stdin)";
    return false;
  }
  struct termios t;
  if (tcgetattr(fd, &t) != 0) {
    close(fd);
    *why = "the terminal's settings can't be read";
    return false;
  }
  // Both are set before the handlers go in: RestoreTerminal writes g_saved to the terminal as soon
  // as g_tty_fd is not negative.
  g_saved = t;
  g_tty_fd = fd;
  struct sigaction sa{}, old_int{}, old_term{}, old_hup{};
  sa.sa_handler = RestoreTerminal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, &old_int);
  sigaction(SIGTERM, &sa, &old_term);
  sigaction(SIGHUP, &sa, &old_hup);
  // ECHONL would echo the typed line break even with ECHO off; with both off, the newline written
  // after reading moves the cursor on. ICANON keeps line editing, so a backspace never reaches the
  // password.
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  t.c_lflag |= ICANON;
  bool ok = tcsetattr(fd, TCSAFLUSH, &t) == 0;
  if (ok) {
    if (write(fd, prompt, std::strlen(prompt)) < 0) ok = false;
  }
  if (ok) ok = ReadLine(fd, &s, &got_any) && got_any;
  // Runs whether or not the reading worked, and before the old signal actions return, so that an
  // interrupt in between still finds the handler that restores echo.
  tcsetattr(fd, TCSAFLUSH, &g_saved);
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  sigaction(SIGHUP, &old_hup, nullptr);
  g_tty_fd = -1;
  if (write(fd, "\n", 1) < 0) {
  }
  close(fd);
  if (!ok) {
    *why = "no password was typed (or one longer than 1023 bytes)";
    return false;
  }
  if (s.empty()) {
    *why = "an empty password is refused";
    return false;
  }
  return true;
}

// size includes the closing zero: a field of 16 bytes takes 15 characters. On false dst is left
// untouched, not filled with a cut-off text.
bool CopyField(char *dst, size_t size, const std::string &s) {
  if (s.size() >= size) return false;
  std::memcpy(dst, s.c_str(), s.size() + 1);
  return true;
}

std::string AsciiUpper(std::string s) {
  for (char &c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty piece.
// The "<=" lets a trailing separator count: for "a," b reaches 2, the size, and adds a last "".
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t b = 0;
  while (b <= s.size()) {
    size_t e = s.find(sep, b);
    if (e == std::string_view::npos) e = s.size();
    out.emplace_back(s.substr(b, e - b));
    b = e + 1;
  }
  return out;
}

}  // namespace velkwin
