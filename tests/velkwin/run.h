// Running the built velkwin inside the sandbox, and reading what it prints:
// its exit status and output, the one-line failure form, and a strict JSON
// reader to prove that its JSON parses.
#ifndef VELK_TESTS_VELKWIN_RUN_H
#define VELK_TESTS_VELKWIN_RUN_H

#include <sys/types.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vw {

using Argv = std::vector<std::string>;

struct Result {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

// Runs velkwin with args, input on its standard input, in a session of its
// own (so it has no controlling terminal).
Result Velkwin(const Argv &args, const std::string &input = "");
// The same in two halves, for a test that acts while it runs.
pid_t Start(const Argv &args, const std::string &input = "");
Result Finish(pid_t pid);

// status as expected, and stderr exactly one line holding every needle.
testing::AssertionResult FailsWithOneLine(const Result &r, int status,
                                          const std::vector<std::string> &needles);

std::vector<std::string> Lines(const std::string &text);

struct Json {
  enum Type { kNull, kBool, kNumber, kString, kArray, kObject };
  Type type = kNull;
  bool b = false;
  double n = 0;
  std::string s;
  std::vector<Json> a;
  std::vector<std::pair<std::string, Json>> o;

  // The member named k; a null value when there is none.
  const Json &operator[](const std::string &k) const;
  const Json &operator[](size_t i) const { return a.at(i); }
  bool IsNull() const { return type == kNull; }
};

// Strict RFC 8259 text: one value, no raw control characters in strings,
// valid escapes and UTF-8. false with the reason and place in *why.
bool ParseJson(const std::string &text, Json *out, std::string *why);

// Parses r.out as JSON, failing the test when it doesn't.
Json JsonOf(const Result &r);

// The values of a member of every object of an array.
std::vector<std::string> Column(const Json &rows, const std::string &key);

}  // namespace vw

#endif  // VELK_TESTS_VELKWIN_RUN_H
