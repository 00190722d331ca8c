// The frame every subcommand runs in: its declared options, the parsed
// arguments, the one-line failure report, data output as text or JSON, and
// secrets read from the terminal or standard input.
#ifndef VELKWIN_CLI_H
#define VELKWIN_CLI_H

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velkwin {

// Exit statuses.
inline constexpr int kOk = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;

struct Option {
  const char *name;       // without the leading "--"
  const char *value;      // placeholder of its value, or nullptr for a flag
  const char *help;
  bool repeatable = false;
};

struct Args;
struct Command {
  const char *name;
  const char *synopsis;   // positional arguments, e.g. "DOMAIN USER"
  const char *summary;
  std::vector<Option> options;
  int min_args = 0, max_args = 0;
  int (*run)(const Command &, const Args &) = nullptr;
};

struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::vector<std::string>> values;

  bool Has(const std::string &name) const { return values.count(name) != 0; }
  // The last value given, or def.
  std::string Get(const std::string &name, const std::string &def = "") const;
  std::vector<std::string> All(const std::string &name) const;
};

// Parses argv (after the subcommand's name) against the command's options.
// false with the reason in *why on an unknown option, a missing value, a
// flag given a value or a wrong number of positional arguments.
bool Parse(const Command &cmd, const std::vector<std::string> &argv, Args *out,
           std::string *why);
void PrintHelp(const Command &cmd);

// The platform's per-thread error state, read right after a failed call.
struct LibError {
  int code = 0;
  std::string file;
  int line = 0;
};
void ClearError();
LibError CaptureError();

// velkwin -v: the programs' output is shown, and so are the library's own
// records beside velkwin's reading of them.
void SetVerbose(bool on);
bool Verbose();

// Reports a failure on stderr as one line, "velkwin CMD: STEP failed[:
// DETAIL] (error 0xNNNN[ at FILE:LINE])", or "(no error code)" when the
// library recorded none, and returns kFailed.
int Fail(const Command &cmd, std::string_view step, const LibError &err,
         std::string_view detail = "");
// A usage fault: one line on stderr, kUsage.
int UsageFail(const Command &cmd, std::string_view why);

// A text as one line for a person that can't steer the terminal: control
// characters written as JSON writes them (\n, \t, \u0001, ...), so are the
// C1 controls and the bidirectional overrides (\u009b, \u202e); a byte that
// is no UTF-8 as \xNN; everything else as it is.
std::string Printable(std::string_view s);

// Data output: an ordered record of fields printed as "label: value" lines
// or as one JSON object.
struct Field {
  enum Kind { kString, kInt, kBool, kNull, kList, kRecords };
  std::string key;    // JSON key
  std::string label;  // text label
  Kind kind = kNull;
  std::string s;
  long long n = 0;
  std::vector<std::string> list;
  std::vector<std::vector<Field>> records;  // kRecords: one record a row
};
Field Str(std::string key, std::string label, std::string value);
Field Int(std::string key, std::string label, long long value);
Field Bool(std::string key, std::string label, bool value);
Field Null(std::string key, std::string label);
Field List(std::string key, std::string label, std::vector<std::string> items);
// Records: in JSON an array of objects; as text each record's fields
// indented under the label.
Field Records(std::string key, std::string label, std::vector<std::vector<Field>> items);
void PrintRecord(const std::vector<Field> &fields, bool json);

// A password held only in memory and wiped when it goes.
class Secret {
 public:
  Secret() = default;
  Secret(const Secret &) = delete;
  Secret &operator=(const Secret &) = delete;
  ~Secret();
  std::string &str() { return s_; }
  const char *c_str() const { return s_.c_str(); }
  bool empty() const { return s_.empty(); }

 private:
  std::string s_;
};

// One line (its line break dropped) from standard input, or, when
// from_stdin is false, typed at the controlling terminal without echo after
// the prompt. false with the reason in *why, also for an empty line: no
// domain takes an empty password, and an empty line is mostly a slip.
bool ReadSecret(const char *prompt, bool from_stdin, Secret *out, std::string *why);

// Copies s into a fixed field; false when it does not fit.
bool CopyField(char *dst, size_t size, const std::string &s);

std::vector<std::string> Split(std::string_view s, char sep);
// ASCII letters upper-cased, as realms and NetBIOS names are compared.
std::string AsciiUpper(std::string s);

}  // namespace velkwin

#endif  // VELKWIN_CLI_H
