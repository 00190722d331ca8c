// Running the appliance's and Samba's programs: a child's stream, the
// command runner's work, and a program started detached. The exit code is
// the child-process type's (child_process.h).
#ifndef VELK_FRAME_RUNNER_H
#define VELK_FRAME_RUNNER_H

#include <cstdio>

#include "vlibc.h"

namespace velk::frame {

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

// The command runner's work: argv[0] run with its standard output copied
// unchanged into szFilePath (opened with szOFlag), envAdd ("NAME=value")
// added to the child's environment alone, for secrets that must not go on
// a command line. The program's exit code, or -1 when it could not be
// started or its output could not be kept.
int RunToFile(const char *szFilePath, const char *szPOpenFlag, const char *szOFlag,
              char *const argv[], char *const envAdd[]);

// argv[0] started detached: its own session, no terminal, /dev/null for its
// standard streams, no descriptor but those, default signal handling. The
// intermediate child exits at once and is reaped here, so the caller is
// left no zombie and the program outlives the call. Nothing is reported.
void StartDetached(char *const argv[]);

}  // namespace velk::frame

#endif  // VELK_FRAME_RUNNER_H
