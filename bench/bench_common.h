// What every benchmark program shares: its clock, its medians, its command
// line and the throw-away file-system view it runs in.
#ifndef VELK_BENCH_BENCH_COMMON_H
#define VELK_BENCH_BENCH_COMMON_H

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sandbox/sandbox.h"

namespace bench {

inline double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

struct Options {
  std::vector<size_t> sizes = {100000, 1000000};
  int pairs;
};

// "[--quick] [--pairs N] [--size ROWS]", then into the throw-away view. Returns the exit
// code to end with (2: bad usage, 77: no view), or -1 to go on.
inline int Start(int argc, char **argv, const char *name, Options *opt) {
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      opt->sizes = {10000, 100000};
    } else if (std::strcmp(argv[i], "--pairs") == 0 && i + 1 < argc) {
      opt->pairs = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--size") == 0 && i + 1 < argc) {
      opt->sizes = {static_cast<size_t>(std::max(1L, std::atol(argv[++i])))};
    } else {
      std::fprintf(stderr, "usage: %s [--quick] [--pairs N] [--size ROWS]\n", argv[0]);
      return 2;
    }
  }
  std::string why;
  if (!sandbox::Enter(&why)) {
    std::fprintf(stderr, "%s: no throw-away file-system view (%s)\n", name, why.c_str());
    return 77;
  }
  return -1;
}

}  // namespace bench

#endif  // VELK_BENCH_BENCH_COMMON_H
