// The main() of every test program: enter the sandbox, start capturing
// syslog, run the tests. Listing the tests (ctest's discovery) needs neither.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "sandbox/sandbox.h"

int main(int argc, char **argv) {
  bool listing = false;
  for (int i = 1; i < argc; i++)
    if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
  testing::InitGoogleTest(&argc, argv);
  if (!listing) {
    std::string why;
    if (!sandbox::Enter(&why)) {
      std::fprintf(stderr, "sandbox not available (%s): skipping\n", why.c_str());
      return 77;
    }
    sandbox::StartSyslogCapture();
  }
  return RUN_ALL_TESTS();
}
