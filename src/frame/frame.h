// The thin layer every family stands on: syslog lines, error codes, the
// shared argument check, owners for platform objects, and the C-edge guard.
#ifndef VELK_FRAME_FRAME_H
#define VELK_FRAME_FRAME_H

#include <syslog.h>

#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "vlibc.h"

// Each family's .cc defines `constexpr char kSource[] = "domain_exec";` (its
// source name), which these macros record with the line.
#define VELK_ERR_SET(code) VLIBCErrSetEx((code), kSource, __LINE__)

// The shared argument check. `text` is the condition as documented, given as
// a literal: it is part of the message that tools and people grep for.
#define VELK_CHECK_ARG(cond, text)                                  \
  do {                                                              \
    if (!(cond)) return ::velk::frame::ArgFail(kSource, __LINE__, text); \
  } while (0)

namespace velk::frame {

// syslog(3) without a facility of our own.
void Log(int priority, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
#define VELK_LOG_ERR(...) ::velk::frame::Log(LOG_ERR, __VA_ARGS__)
#define VELK_LOG_DEBUG(...) ::velk::frame::Log(LOG_DEBUG, __VA_ARGS__)

// Logs "%s:%d Invaild Argument (%s)=[%d]\n", records 0x0D00, returns -1.
int ArgFail(const char *source, int line, const char *condition);

// An item of a ","-separated list as a person types it ("10.0.0.5, 10.0.0.6"):
// the blanks and tabs around it belong to the list, not to the item.
inline std::string_view TrimListItem(std::string_view item) {
  size_t b = item.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return item.substr(b, item.find_last_not_of(" \t") - b + 1);
}

// Owners.
struct FileCloser {
  void operator()(FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

struct SzListFree {
  void operator()(VLIBCSzList *l) const { VLIBCSzListFree(l); }
};
using SzList = std::unique_ptr<VLIBCSzList, SzListFree>;

struct SzHashFree {
  void operator()(VLIBCSzHash *h) const { VLIBCSzHashFree(h); }
};
using SzHash = std::unique_ptr<VLIBCSzHash, SzHashFree>;

// smb.conf's lock as a writer takes it. smbinfo.conf, which the same writers
// change along with [global], is written under it too: every
// read-change-write of either file holds it, whichever setter does it.
inline constexpr unsigned kSmbConfWriteLock = 0x46;

// Whether a line ending in this value would go on into the next one in a
// Samba settings file: its last character but blanks is a backslash.
inline bool RunsOnInSamba(std::string_view value) {
  size_t last = value.find_last_not_of(" \t");
  return last != std::string_view::npos && value[last] == '\\';
}

// A platform lock (VLIBCFileLock) taken by this scope. Release() hands back the platform's
// result so that the caller can report a failed release; a lock still held
// when the scope ends (an exception on the way out) is released quietly.
class HeldLock {
 public:
  HeldLock() = default;
  HeldLock(const HeldLock &) = delete;
  HeldLock &operator=(const HeldLock &) = delete;
  ~HeldLock() {
    if (held_) VLIBCFileUnlock(base_);
  }
  // Waits up to 10 seconds; true when held.
  bool Take(unsigned word) {
    if (VLIBCFileLock(word, 10) != 0) return false;
    base_ = word & ~0xFu;
    held_ = true;
    return true;
  }
  // 0 when there was nothing to release.
  int Release() {
    if (!held_) return 0;
    held_ = false;
    return VLIBCFileUnlock(base_);
  }

 private:
  unsigned base_ = 0;
  bool held_ = false;
};

// A child's stream from VLIBCPopen*; Close() gives the raw wait status, and
// the destructor closes (and so waits for) a child not closed yet.
class PipeStream {
 public:
  explicit PipeStream(FILE *f) : f_(f) {}
  PipeStream(const PipeStream &) = delete;
  PipeStream &operator=(const PipeStream &) = delete;
  ~PipeStream() { Close(); }
  FILE *get() const { return f_; }
  explicit operator bool() const { return f_ != nullptr; }
  int Close() {
    if (f_ == nullptr) return -1;
    int status = VLIBCPclose(f_);
    f_ = nullptr;
    return status;
  }

 private:
  FILE *f_;
};

// A wait status as the exit code the callers compare: the exit status, or
// 128 + the signal that ended the program; -1 stays -1.
int ExitCodeOf(int wait_status);

// The command runner's work: argv[0] run with its standard output copied
// unchanged into szFilePath (opened with szOFlag), envAdd ("NAME=value")
// added to the child's environment alone, for secrets that must not go on
// a command line. The program's exit code, or -1 when it could not be
// started or its output could not be kept.
int RunToFile(const char *szFilePath, const char *szPOpenFlag, const char *szOFlag,
              char *const argv[], char *const envAdd[]);

// The C edge: no exception crosses it. An allocation failure records 0x0200.
template <typename Fn>
int Guard(const char *source, Fn &&fn) noexcept {
  try {
    return fn();
  } catch (const std::bad_alloc &) {
    VLIBCErrSetEx(0x0200, source, 0);
  } catch (...) {
  }
  return -1;
}

}  // namespace velk::frame

#endif  // VELK_FRAME_FRAME_H
