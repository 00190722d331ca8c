// A small JSON writer: objects, arrays, strings, numbers, booleans, null.
// Strings are taken as UTF-8 and passed through; quotes, backslashes and
// control characters are escaped, and a byte that is not part of a valid
// UTF-8 sequence becomes U+FFFD, so any byte string gives valid JSON text.
#ifndef VELKWIN_JSON_H
#define VELKWIN_JSON_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velkwin::json {

// Appends the escape of a control byte (below 0x20, or 0x7f): \n, \t, ...,
// else \u00XX.
void EscapeControl(unsigned char c, std::string *out);

// The length of the well-formed UTF-8 sequence at s[i] (its code point in
// *cp when given), or 0 when the bytes there are not one: a stray
// continuation, an overlong form, a surrogate, past U+10FFFF, cut short.
size_t Utf8Length(std::string_view s, size_t i, unsigned *cp = nullptr);

// The quoted, escaped form of s.
std::string Quote(std::string_view s);

// Builds one JSON text. Calls must nest properly (Begin/End pairs); inside
// an object every value is preceded by Key().
class Writer {
 public:
  Writer &BeginObject();
  Writer &EndObject();
  Writer &BeginArray();
  Writer &EndArray();
  Writer &Key(std::string_view k);
  Writer &String(std::string_view s);
  Writer &Int(int64_t n);
  Writer &Bool(bool b);
  Writer &Null();
  // A string, or null when absent.
  Writer &StringOrNull(const char *s);
  const std::string &text() const { return out_; }

 private:
  void Separate();
  std::string out_;
  // One entry per open container: true until its first member is written.
  std::vector<bool> first_;
  bool after_key_ = false;
};

}  // namespace velkwin::json

#endif  // VELKWIN_JSON_H
