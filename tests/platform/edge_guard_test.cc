// The C edge of the platform's functions: an exception inside becomes the
// function's failure result and an error code, "no memory" only when memory
// ran out.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>

#include "internal.h"
#include "vlibc.h"

namespace {

TEST(EdgeGuard, AnExceptionBecomesTheFailureResultAndOnlyAllocationFailureIsNoMemory) {
  struct Case {
    const char *what;
    std::function<int()> body;
    int result, code;
  };
  const Case cases[] = {
      {"no exception", [] { return 7; }, 7, 0x1234},
      {"memory ran out", []() -> int { throw std::bad_alloc(); }, -5, VLIBC_ERR_NOMEM},
      {"a string too long", []() -> int { throw std::length_error("x"); }, -5, VLIBC_ERR_NOTAVAIL},
      {"a fault inside", []() -> int { throw std::runtime_error("x"); }, -5, VLIBC_ERR_NOTAVAIL},
      {"something that is no exception class", []() -> int { throw 3; }, -5, VLIBC_ERR_NOTAVAIL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    VLIBCErrSetEx(0x1234, "test", 0);
    EXPECT_EQ(vlibc::Guarded("guard_test", -5, c.body), c.result);
    EXPECT_EQ(VLIBCErrGet(), c.code);
    if (c.code != 0x1234) {
      EXPECT_STREQ(VLIBCErrorGetFile(), "guard_test");
    }
  }
  // A pointer result fails as null.
  int x = 0;
  EXPECT_EQ(vlibc::Guarded("guard_test", nullptr, [&] { return &x; }), &x);
  EXPECT_EQ(vlibc::Guarded("guard_test", nullptr, []() -> int * { throw std::bad_alloc(); }),
            nullptr);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_NOMEM);
}

}  // namespace
