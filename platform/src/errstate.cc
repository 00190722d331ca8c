// Per-thread error state: the code of the last failure and where it was set.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal.h"

namespace {

// Holds one error record per thread, written by VLIBCErrSetEx and read by the getters, so a thread
// sees only its own last failure. KeptErrState copies the record when built and puts it back when
// destroyed, undoing whatever was set in between.
struct ErrState {
  int code = 0;
  char file[64] = "";
  int line = 0;
};

thread_local ErrState t_err;

}  // namespace

extern "C" int VLIBCErrSetEx(int code, const char *szSource, int line) {
  if (code == 0) {
    // Code 0 clears the file and line as well.
    t_err = ErrState();
    return 0;
  }
  t_err.code = code;
  std::snprintf(t_err.file, sizeof t_err.file, "%s", szSource ? szSource : "");
  t_err.line = line;
  return 0;
}

extern "C" int VLIBCErrGet(void) { return t_err.code; }
// Points into the thread's record, so a later error changes the text.
extern "C" const char *VLIBCErrorGetFile(void) { return t_err.file; }
extern "C" int VLIBCErrorGetLine(void) { return t_err.line; }

namespace vlibc {

KeptErrState::KeptErrState() : code_(t_err.code), line_(t_err.line) {
  static_assert(sizeof file_ == sizeof t_err.file);
  std::memcpy(file_, t_err.file, sizeof file_);
}

KeptErrState::~KeptErrState() {
  t_err.code = code_;
  t_err.line = line_;
  std::memcpy(t_err.file, file_, sizeof file_);
}

int ErrnoCode(Op op, int err) {
  // Running out of memory is reported as such whatever the operation was.
  if (err == ENOMEM) return VLIBC_ERR_NOMEM;
  switch (op) {
    case Op::kOpen: return VLIBC_ERR_OPEN;
    case Op::kRead: return VLIBC_ERR_READ;
    case Op::kWrite: return VLIBC_ERR_WRITE;
    case Op::kExec: return VLIBC_ERR_OPEN;
    case Op::kLock: return VLIBC_ERR_LOCK;
  }
  return VLIBC_ERR_OPEN;
}

void CopyOut(std::string_view value, char *buf, int cb) {
  if (buf == nullptr || cb <= 0) return;
  // One byte is kept for the terminator: "hello" with cb 4 becomes "hel".
  size_t n = value.size() < static_cast<size_t>(cb) - 1 ? value.size()
                                                         : static_cast<size_t>(cb) - 1;
  if (n > 0) std::memcpy(buf, value.data(), n);
  buf[n] = '\0';
}

}  // namespace vlibc
