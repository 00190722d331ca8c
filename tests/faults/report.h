// What the rewrite driver tells the test: a record in a file that both map
// shared, filled in without a system call, so that it survives a kill and
// an injected error on any write or open.
#ifndef VELK_TESTS_FAULTS_REPORT_H
#define VELK_TESTS_FAULTS_REPORT_H

#include <cstdint>

namespace faults {

struct Report {
  int32_t started;     // the driver reached the rewrite
  int32_t done;        // the rewrite returned and the driver checked after it
  int32_t rc;          // the writer's result
  int32_t fds_before;  // open descriptors just before the rewrite
  int32_t fds_after;   // ... and just after it
  int32_t tmpfs_used;  // the target's directory was a full tmpfs
  int32_t tmpfs_intact;  // its files all as they were, and nothing added
  char leaked[1024];   // the descriptors that stayed open, with what they name
  char tmpfs_note[1024];
};

// The environment that hands the driver its report file and, optionally,
// the directory to put on a full tmpfs with the names to copy onto it.
constexpr char kReportEnv[] = "VELK_FAULT_REPORT";
constexpr char kTmpfsDirEnv[] = "VELK_FAULT_TMPFS_DIR";
constexpr char kTmpfsKeepEnv[] = "VELK_FAULT_TMPFS_KEEP";  // names, ':' between

}  // namespace faults

#endif  // VELK_TESTS_FAULTS_REPORT_H
