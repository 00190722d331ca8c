// The C edge every exported function passes: the error code recorded with
// the family's source name and line, the shared argument check, and the
// guard that keeps exceptions inside.
#ifndef VELK_FRAME_C_EDGE_H
#define VELK_FRAME_C_EDGE_H

#include <new>

#include "frame/errors.h"
#include "frame/log.h"
#include "vlibc.h"

// Each family's .cc defines `constexpr char kSource[] = "domain_exec";` (its
// source name), which these macros record with the line.
#define VELK_ERR_SET(code) VLIBCErrSetEx((code), kSource, __LINE__)

// The shared argument check. `text` is the condition as documented, given as
// a literal: it is part of the message that tools and people grep for.
#define VELK_CHECK_ARG(cond, text)                                       \
  do {                                                                   \
    if (!(cond)) return ::velk::frame::ArgFail(kSource, __LINE__, text); \
  } while (0)

namespace velk::frame {

// Logs "%s:%d Invaild Argument (%s)=[%d]\n", records err::kBadArg, returns -1.
int ArgFail(const char *source, int line, const char *condition);

// No exception crosses the C edge. An allocation failure records
// err::kNoMemory.
template <typename Fn>
int Guard(const char *source, Fn &&fn) noexcept {
  try {
    return fn();
  } catch (const std::bad_alloc &) {
    VLIBCErrSetEx(err::kNoMemory, source, 0);
  } catch (...) {
  }
  return -1;
}

}  // namespace velk::frame

#endif  // VELK_FRAME_C_EDGE_H
