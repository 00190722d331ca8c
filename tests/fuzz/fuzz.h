// What the fuzz targets share: the input as a stream or in parts, and a
// check that stops the run with its reason (libFuzzer then keeps the input).
#ifndef VELK_TESTS_FUZZ_FUZZ_H
#define VELK_TESTS_FUZZ_FUZZ_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

#define FUZZ_CHECK(cond)                                                              \
  do {                                                                                \
    if (!(cond)) {                                                                    \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                   \
    }                                                                                 \
  } while (0)

namespace fuzz {

inline std::string_view AsText(const uint8_t *data, size_t size) {
  return std::string_view(reinterpret_cast<const char *>(data), size);
}

// The input read through a FILE*, as the library reads a tool's pipe or a
// file. Its own copy: fmemopen wants a writable buffer, and an empty input
// still has to be a stream.
class Stream {
 public:
  explicit Stream(std::string_view text) : buf_(text.begin(), text.end()) {
    buf_.push_back('\0');
    f_ = fmemopen(buf_.data(), text.size() == 0 ? 1 : text.size(), "r");
    if (f_ == nullptr) std::abort();
    if (text.empty()) std::fgetc(f_);  // at its end
  }
  Stream(const Stream &) = delete;
  Stream &operator=(const Stream &) = delete;
  ~Stream() { std::fclose(f_); }
  std::FILE *get() const { return f_; }

 private:
  std::vector<char> buf_;
  std::FILE *f_;
};

// The parts of an input cut at 0xFF bytes, which no UTF-8 text holds, so a
// seed is real text with 0xFF between its parts. Missing parts are empty.
inline std::vector<std::string_view> Parts(std::string_view text, size_t n) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < n) {
    size_t cut = text.find('\xFF');
    if (cut == std::string_view::npos) break;
    parts.push_back(text.substr(0, cut));
    text.remove_prefix(cut + 1);
  }
  parts.push_back(text);
  parts.resize(n);
  return parts;
}

// The lines as getline(3) yields them: each with its "\n", the last one
// possibly without.
inline std::vector<std::string_view> GetLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return lines;
}

// The text up to its first NUL, as a C function taking it sees it.
inline std::string_view UpToNul(std::string_view text) {
  return text.substr(0, text.find('\0'));
}

// A caller's buffer of exactly cb bytes on the heap, so that ASan sees a
// write one past it; filled with a marker byte.
class Buffer {
 public:
  explicit Buffer(size_t cb) : cb_(cb), p_(new char[cb == 0 ? 1 : cb]) {
    std::memset(p_.get(), 'Z', cb == 0 ? 1 : cb);
  }
  char *get() { return p_.get(); }
  size_t size() const { return cb_; }
  // The text written: NUL-terminated inside the buffer, else a failed check.
  std::string_view Text() const {
    const void *nul = std::memchr(p_.get(), '\0', cb_);
    FUZZ_CHECK(nul != nullptr);
    return std::string_view(p_.get(), static_cast<const char *>(nul) - p_.get());
  }

 private:
  size_t cb_;
  std::unique_ptr<char[]> p_;
};

// A buffer size from one byte of the input: small sizes (where cuts and
// off-by-ones live) most of the time, now and then a large one.
inline size_t SizeFrom(uint8_t b) { return b < 0xF0 ? 1 + b % 40 : 1 + (b - 0xF0) * 300; }

}  // namespace fuzz

#endif  // VELK_TESTS_FUZZ_FUZZ_H
