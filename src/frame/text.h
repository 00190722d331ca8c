// Text as the configuration files and the caller's records hold it.
#ifndef VELK_FRAME_TEXT_H
#define VELK_FRAME_TEXT_H

#include <string_view>

namespace velk::frame {

// An item of a ","-separated list as a person types it ("10.0.0.5, 10.0.0.6"):
// the blanks and tabs around it belong to the list, not to the item.
inline std::string_view TrimListItem(std::string_view item) {
  size_t b = item.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return item.substr(b, item.find_last_not_of(" \t") - b + 1);
}

// Whether a line ending in this value would go on into the next one in a
// Samba settings file: its last character but blanks is a backslash.
inline bool RunsOnInSamba(std::string_view value) {
  size_t last = value.find_last_not_of(" \t");
  return last != std::string_view::npos && value[last] == '\\';
}

}  // namespace velk::frame

#endif  // VELK_FRAME_TEXT_H
