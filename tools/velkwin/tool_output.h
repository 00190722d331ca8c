// What the programs the library runs print on the descriptors they inherit
// from velkwin: stock Samba's warnings ("WARNING: The option -k|--kerberos is
// deprecated!", "Join is OK", "Didn't find the ldap server!"), ntpdig's
// complaints. They mean nothing to velkwin's user and would break its
// output apart, so they go to a log; -v shows them as well.
#ifndef VELKWIN_TOOL_OUTPUT_H
#define VELKWIN_TOOL_OUTPUT_H

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace velkwin {

inline constexpr char kToolLog[] = "/var/log/velkwin.log";

class ToolOutput {
 public:
  // Points descriptors 1 and 2 of this process, and so of every child, at
  // the log, after a line naming this run; velkwin's own stdout and stderr
  // streams keep the terminal (or whatever they were). When the log can't
  // be opened everything stays as it was.
  ToolOutput(bool verbose, const std::vector<std::string> &argv);
  // With -v: shows what was logged to the end.
  ~ToolOutput();
  ToolOutput(const ToolOutput &) = delete;
  ToolOutput &operator=(const ToolOutput &) = delete;

 private:
  void Follow();
  bool Copy(int from);  // false at the log's end for now

  bool verbose_;
  long long start_ = 0;  // where this run's lines begin
  int show_fd_ = -1;     // the user's stderr, for -v
  std::atomic<bool> stop_{false};
  std::thread follower_;
};

}  // namespace velkwin

#endif  // VELKWIN_TOOL_OUTPUT_H
