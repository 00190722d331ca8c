/*
 * Runs the velkwin binary as a child process and turns its exit status and output into a value
 * that tests can check. Start feeds the input through a file and redirects the output to two
 * others; Finish waits for the child and reads them back, so each Start needs its Finish before
 * the next one. The second half is a small recursive-descent JSON parser, strict about syntax,
 * which builds a tree of Json values from the tool's output. JsonOf and Column sit on top of it
 * for tests that look at rows.
 */
#include "velkwin/run.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "sandbox/sandbox.h"

namespace vw {

namespace {
// The names are fixed, so two runs at the same time would overwrite each other's input and output.
const char kIn[] = "/tmp/velkwin.stdin", kOut[] = "/tmp/velkwin.stdout",
           kErr[] = "/tmp/velkwin.stderr";
}  // namespace

pid_t Start(const Argv &args, const std::string &input) {
  sandbox::WriteFile(kIn, input);
  std::vector<std::string> all = {VELKWIN_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char *> argv;
  // The pointers lead into the strings of all, which must therefore not be changed or destroyed
  // before execv.
  for (std::string &s : all) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // A new session has no controlling terminal, so the tool cannot reach the terminal of whoever
    // runs the tests through /dev/tty and wait there for a password.
    setsid();
    int fds[3] = {open(kIn, O_RDONLY), open(kOut, O_WRONLY | O_CREAT | O_TRUNC, 0600),
                  open(kErr, O_WRONLY | O_CREAT | O_TRUNC, 0600)};
    // Puts the three files in place of stdin, stdout and stderr. Exit status 126 means that this
    // failed, 127 below that the binary could not be run.
    for (int i = 0; i < 3; i++)
      if (fds[i] < 0 || dup2(fds[i], i) < 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

Result Finish(pid_t pid) {
  Result r;
  int status = 0;
  // A failed fork arrives here as -1 and yields the untouched default Result, as does a failed
  // wait.
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return r;
  // Death by a signal is mapped as shells do it: SIGTERM, number 15, gives 143.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = sandbox::ReadFile(kOut);
  r.err = sandbox::ReadFile(kErr);
  return r;
}

Result Velkwin(const Argv &args, const std::string &input) { return Finish(Start(args, input)); }

testing::AssertionResult FailsWithOneLine(const Result &r, int status,
                                          const std::vector<std::string> &needles) {
  if (r.status != status)
    return testing::AssertionFailure() << "exit status " << r.status << ", expected " << status
                                       << "; stderr: " << r.err;
  // The first line break has to be the last character, so both a second line and a missing final
  // line break are refused.
  if (r.err.empty() || r.err.back() != '\n' || r.err.find('\n') != r.err.size() - 1)
    return testing::AssertionFailure() << "stderr is not one line: [" << r.err << "]";
  for (const std::string &n : needles)
    if (r.err.find(n) == std::string::npos)
      return testing::AssertionFailure() << "stderr lacks [" << n << "]: " << r.err;
  return testing::AssertionSuccess();
}

std::vector<std::string> Lines(const std::string &text) {
  return sandbox::SplitLines(text);
}

// An absent key gives a shared null value instead of an error, so lookups can be chained without
// checks. If a key occurs twice, the first one is returned.
const Json &Json::operator[](const std::string &k) const {
  static const Json kNone;
  for (const auto &m : o)
    if (m.first == k) return m.second;
  return kNone;
}

namespace {

// i_ is the next unread byte and moves forward only. Every method returns false on a fault, and
// the callers pass that up without trying anything else.
class Reader {
 public:
  explicit Reader(const std::string &t) : t_(t) {}

  bool Document(Json *out, std::string *why) {
    // After the value only white space may follow; the comma expression skips it before the end is
    // compared.
    bool ok = Value(out, 0) && (Space(), i_ == t_.size());
    // If err_ is still empty, the value itself was fine and something came after it.
    if (!ok) *why = (err_.empty() ? "trailing text" : err_) + " at byte " + std::to_string(i_);
    return ok;
  }

 private:
  bool Bad(const char *what) {
    if (err_.empty()) err_ = what;
    return false;
  }
  void Space() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r'))
      i_++;
  }
  bool Literal(const char *word) {
    size_t n = std::strlen(word);
    if (t_.compare(i_, n, word) != 0) return Bad("unknown literal");
    i_ += n;
    return true;
  }
  bool Value(Json *v, int depth) {
    // Bounds the recursion, so deeply nested input ends in an error and not in an exhausted stack.
    // The outermost value has depth 0.
    if (depth > 64) return Bad("nested too deep");
    Space();
    if (i_ >= t_.size()) return Bad("unexpected end");
    char c = t_[i_];
    if (c == '{') return Object(v, depth);
    if (c == '[') return Array(v, depth);
    if (c == '"') {
      v->type = Json::kString;
      return String(&v->s);
    }
    if (c == 't' || c == 'f') {
      v->type = Json::kBool;
      v->b = c == 't';
      return Literal(v->b ? "true" : "false");
    }
    // The type is not set here, since a fresh Json is already null.
    if (c == 'n') return Literal("null");
    return Number(v);
  }
  bool Object(Json *v, int depth) {
    v->type = Json::kObject;
    i_++;
    Space();
    if (i_ < t_.size() && t_[i_] == '}') return ++i_, true;
    // The empty object is dealt with above, so from here on a key is required. That is what
    // refuses a comma before the closing brace, as in {"a":1,}.
    for (;;) {
      Space();
      std::string key;
      if (i_ >= t_.size() || t_[i_] != '"' || !String(&key)) return Bad("expected a key");
      Space();
      if (i_ >= t_.size() || t_[i_++] != ':') return Bad("expected ':'");
      Json member;
      if (!Value(&member, depth + 1)) return false;
      // Members are kept in the order of the text, duplicates included, so tests can check order
      // and number.
      v->o.emplace_back(std::move(key), std::move(member));
      Space();
      if (i_ < t_.size() && t_[i_] == ',') {
        i_++;
        continue;
      }
      if (i_ < t_.size() && t_[i_] == '}') return ++i_, true;
      return Bad("expected ',' or '}'");
    }
  }
  bool Array(Json *v, int depth) {
    v->type = Json::kArray;
    i_++;
    Space();
    if (i_ < t_.size() && t_[i_] == ']') return ++i_, true;
    // After a comma there must be another item: in [1,] the bracket reaches Number and gives "bad
    // number".
    for (;;) {
      Json item;
      if (!Value(&item, depth + 1)) return false;
      v->a.push_back(std::move(item));
      Space();
      if (i_ < t_.size() && t_[i_] == ',') {
        i_++;
        continue;
      }
      if (i_ < t_.size() && t_[i_] == ']') return ++i_, true;
      return Bad("expected ',' or ']'");
    }
  }
  bool Number(Json *v) {
    size_t b = i_;
    if (i_ < t_.size() && t_[i_] == '-') i_++;
    auto digits = [&] {
      size_t s = i_;
      while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') i_++;
      return i_ > s;
    };
    // A leading zero stands alone, as JSON demands. In 012 the number ends after the 0, and the 1
    // is then refused by whoever reads on.
    if (i_ < t_.size() && t_[i_] == '0') i_++;
    else if (!digits()) return Bad("bad number");
    if (i_ < t_.size() && t_[i_] == '.') {
      i_++;
      if (!digits()) return Bad("bad fraction");
    }
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      i_++;
      if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) i_++;
      if (!digits()) return Bad("bad exponent");
    }
    v->type = Json::kNumber;
    // strtod gets only the slice checked above; left to itself it would also accept forms such as
    // hex or "inf".
    v->n = std::strtod(t_.substr(b, i_ - b).c_str(), nullptr);
    return true;
  }
  static void PutUtf8(unsigned cp, std::string *s) {
    // Picks the shortest form for the code point. U+00EB is below 0x800 and takes two bytes: 0xC0
    // | 3 is C3, and 0x80 | 0x2B is AB.
    if (cp < 0x80) {
      s->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s->push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      s->push_back(static_cast<char>(0xE0 | (cp >> 12)));
      s->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      s->push_back(static_cast<char>(0xF0 | (cp >> 18)));
      s->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      s->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  bool Hex4(unsigned *cp) {
    // Expects i_ on the first digit, just past the "u", and leaves it after the fourth.
    if (i_ + 4 > t_.size()) return Bad("short \\u escape");
    *cp = 0;
    for (int k = 0; k < 4; k++) {
      char h = t_[i_++];
      *cp <<= 4;
      if (h >= '0' && h <= '9') *cp |= h - '0';
      else if (h >= 'a' && h <= 'f') *cp |= h - 'a' + 10;
      else if (h >= 'A' && h <= 'F') *cp |= h - 'A' + 10;
      else return Bad("bad \\u escape");
    }
    return true;
  }
  bool String(std::string *s) {
    i_++;  // the opening quote
    while (i_ < t_.size()) {
      unsigned char c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') return ++i_, true;
      if (c < 0x20) return Bad("raw control character in a string");
      if (c == '\\') {
        if (++i_ >= t_.size()) return Bad("unexpected end");
        char e = t_[i_++];
        // The two strings run in parallel: the position of the letter in from picks the character
        // in to. strchr also finds the terminating NUL, so a NUL after the backslash needs the
        // test of *at.
        const char *from = "\"\\/bfnrt", *to = "\"\\/\b\f\n\r\t";
        const char *at = std::strchr(from, e);
        if (e != 'u' && (!at || !*at)) return Bad("bad escape");
        if (e != 'u') {
          s->push_back(to[at - from]);
          continue;
        }
        unsigned cp;
        if (!Hex4(&cp)) return false;
        if (cp >= 0xD800 && cp < 0xDC00) {
          unsigned lo;
          if (t_.compare(i_, 2, "\\u") != 0) return Bad("lone surrogate");
          i_ += 2;
          if (!Hex4(&lo) || lo < 0xDC00 || lo > 0xDFFF) return Bad("bad surrogate pair");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          return Bad("lone surrogate");
        }
        PutUtf8(cp, s);
        continue;
      }
      // A UTF-8 sequence, checked for its form.
      int n = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
      // n is the number of bytes that follow the lead byte, or -1 if c cannot start a sequence. C0
      // and C1 could only begin overlong forms of ASCII characters.
      if (n < 0 || (n == 1 && c < 0xC2)) return Bad("invalid UTF-8");
      // i_ + n is the index of the last byte of the sequence, so it has to lie inside the text
      // before the loop reads that far.
      if (i_ + n >= t_.size()) return Bad("truncated UTF-8");
      s->push_back(static_cast<char>(c));
      for (int k = 1; k <= n; k++) {
        unsigned char cc = static_cast<unsigned char>(t_[i_ + k]);
        if ((cc & 0xC0) != 0x80) return Bad("invalid UTF-8");
        s->push_back(static_cast<char>(cc));
      }
      i_ += n + 1;
    }
    return Bad("unterminated string");
  }

  // Only a reference, so the text has to outlive the Reader; ParseJson uses it within a single
  // expression.
  const std::string &t_;
  size_t i_ = 0;
  std::string err_;
};

}  // namespace

// Clears *out first, so a Json used before brings no old members along. After a failure it may
// hold the part read up to the fault, and *why is written only then.
bool ParseJson(const std::string &text, Json *out, std::string *why) {
  *out = Json();
  return Reader(text).Document(out, why);
}

Json JsonOf(const Result &r) {
  Json j;
  std::string why;
  // A parse fault marks the test as failed but does not stop it; the caller goes on with whatever
  // was read.
  EXPECT_TRUE(ParseJson(r.out, &j, &why)) << why << ": " << r.out;
  return j;
}

std::vector<std::string> Column(const Json &rows, const std::string &key) {
  std::vector<std::string> out;
  // A null and an absent key both become "<null>", which keeps them apart from an empty string. A
  // value of another type, such as a number, shows as empty, since only strings fill s.
  for (const Json &row : rows.a) out.push_back(row[key].IsNull() ? "<null>" : row[key].s);
  return out;
}

}  // namespace vw
