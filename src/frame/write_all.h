// Writing a whole buffer to a descriptor. Header-only and standing on the
// C library alone, so that any program of ours can take it (velkwin, the
// tests' fake programs) without linking the library.
#ifndef VELK_FRAME_WRITE_ALL_H
#define VELK_FRAME_WRITE_ALL_H

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace velk::frame {

// All of `data` through fd, a write cut short by a signal taken up again;
// false on any failure (EPIPE included: the reader left).
inline bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t w = write(fd, data.data(), data.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

}  // namespace velk::frame

#endif  // VELK_FRAME_WRITE_ALL_H
