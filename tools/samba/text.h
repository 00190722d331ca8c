// Small text helpers for reading what the stock tools print.
#ifndef VELK_TOOLS_SAMBA_TEXT_H
#define VELK_TOOLS_SAMBA_TEXT_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkadapter {

// Without blanks and tabs around it, nor a carriage return at its end.
inline std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The lines of text without their line feeds (a last line without one
// counts; nothing after a final line feed does).
inline std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// An ASCII capital as its small letter; any other byte as it is.
inline char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
inline std::string LowerAscii(std::string s) {
  for (char &c : s) c = LowerAscii(c);
  return s;
}

// ASCII letters compared without regard to case, as Samba compares names.
inline bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

// The value of the first "Key: value" line whose key (before the first
// colon, blanks around it ignored) is `key`, trimmed; none when no line has
// that key.
inline std::optional<std::string> ColonValue(std::string_view text, std::string_view key) {
  for (std::string_view line : Lines(text)) {
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && Trim(line.substr(0, colon)) == key)
      return std::string(Trim(line.substr(colon + 1)));
  }
  return std::nullopt;
}

}  // namespace velkadapter

#endif  // VELK_TOOLS_SAMBA_TEXT_H
