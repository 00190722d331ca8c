#include "json.h"

#include <cstdio>

namespace velkwin::json {

size_t Utf8Length(std::string_view s, size_t i, unsigned *code_point) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  unsigned cp;
  if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  if (code_point) *code_point = cp;
  return n;
}

void EscapeControl(unsigned char c, std::string *out) {
  switch (c) {
    case '\b': *out += "\\b"; break;
    case '\f': *out += "\\f"; break;
    case '\n': *out += "\\n"; break;
    case '\r': *out += "\\r"; break;
    case '\t': *out += "\\t"; break;
    default: {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      *out += buf;
    }
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          EscapeControl(c, &out);
        } else if (c < 0x80) {
          out.push_back(static_cast<char>(c));
        } else if (size_t n = Utf8Length(s, i)) {
          out.append(s.substr(i, n));
          // The loop's own i++ takes the last step: after a 3-byte sequence at 5, i becomes 7 here
          // and 8 for the next round.
          i += n - 1;
        } else {
          // Not UTF-8: the byte becomes U+FFFD, so the text stays JSON.
          out += "\xEF\xBF\xBD";
        }
    }
  }
  out.push_back('"');
  return out;
}

// For {"a":1,"b":2}, Key("a") finds first_ true and writes no comma, Int(1) only clears
// after_key_, and Key("b") finds first_ false and writes the comma. At the top level first_ is
// empty and nothing is written.
void Writer::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) out_.push_back(',');
  first_.back() = false;
}

Writer &Writer::BeginObject() {
  Separate();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

Writer &Writer::EndObject() {
  // No Separate here, as a closing bracket takes no comma; the parent's entry was already set to
  // false when this container began.
  out_.push_back('}');
  first_.pop_back();
  return *this;
}

Writer &Writer::BeginArray() {
  Separate();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

Writer &Writer::EndArray() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}

Writer &Writer::Key(std::string_view k) {
  Separate();
  out_ += Quote(k);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer &Writer::String(std::string_view s) {
  Separate();
  out_ += Quote(s);
  return *this;
}

Writer &Writer::Int(int64_t n) {
  Separate();
  out_ += std::to_string(n);
  return *this;
}

Writer &Writer::Bool(bool b) {
  Separate();
  out_ += b ? "true" : "false";
  return *this;
}

Writer &Writer::Null() {
  Separate();
  out_ += "null";
  return *this;
}

Writer &Writer::StringOrNull(const char *s) { return s ? String(s) : Null(); }

}  // namespace velkwin::json
