// Text as the configuration files and the caller's records hold it.
#ifndef VELK_FRAME_TEXT_H
#define VELK_FRAME_TEXT_H

#include <string.h>

#include <string_view>

namespace velk::frame {

// A fixed char field of a record (the caller's VELKWinsJoinParam, the
// platform's records) as text: up to its NUL, never past its capacity.
template <size_t N>
std::string_view FieldText(const char (&field)[N]) {
  return std::string_view(field, strnlen(field, N));
}

// text into buf (cb > 0 bytes), cut to cb - 1 bytes and NUL-terminated.
inline void CopyCut(char *buf, size_t cb, std::string_view text) {
  size_t n = text.size() < cb - 1 ? text.size() : cb - 1;
  memmove(buf, text.data(), n);
  buf[n] = '\0';
}

// text into a fixed char field, cut to fit with its NUL.
template <size_t N>
void CopyField(char (&field)[N], std::string_view text) {
  CopyCut(field, N, text);
}

// An item of a ","-separated list as a person types it ("10.0.0.5, 10.0.0.6"):
// the blanks and tabs around it belong to the list, not to the item.
inline std::string_view TrimListItem(std::string_view item) {
  size_t b = item.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return item.substr(b, item.find_last_not_of(" \t") - b + 1);
}

// true when the text can stand in a configuration line: no CR, LF or NUL.
inline bool IsOneLine(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Whether a line ending in this value would go on into the next one in a
// Samba settings file: its last character but blanks is a backslash.
inline bool RunsOnInSamba(std::string_view value) {
  size_t last = value.find_last_not_of(" \t");
  return last != std::string_view::npos && value[last] == '\\';
}

// What a Samba settings file (smb.conf, smbinfo.conf, smb.ads) holds as one
// setting and reads back as written: a value on one line that does not run
// on into the next; a key that also holds no '=', '[' or ']'.
inline bool IsSettingValue(std::string_view value) {
  return IsOneLine(value) && !RunsOnInSamba(value);
}
inline bool IsSettingKey(std::string_view key) {
  return IsOneLine(key) && key.find_first_of("=[]") == std::string_view::npos;
}

}  // namespace velk::frame

#endif  // VELK_FRAME_TEXT_H
