// The steps of a join as a person follows them: the library runs a program
// for each slow step (net ads info, nmblookup, net ads join, ...), so the
// programs running show what it is doing. One line when a step starts, one
// with its duration when it ends, and past 5 s one every 5 s saying what it
// waits for.
#ifndef VELKWIN_JOIN_STEPS_H
#define VELKWIN_JOIN_STEPS_H

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace velkwin {

struct StepText {
  std::string doing;    // "asking 10.0.0.5 for the domain's realm (net ads info)"
  std::string waiting;  // "an answer from 10.0.0.5"
};
// What the program with this argument vector does for a join; empty doing
// for programs not worth a line.
StepText DescribeStep(const std::vector<std::string> &argv);

class JoinSteps {
 public:
  // Looks at this process's children: prints the steps begun, ended, and
  // still waiting.
  void Poll();
  // The join is over: every step still known has ended.
  void Finish();

 private:
  struct Running {
    StepText text;
    std::chrono::steady_clock::time_point start;
    int reminders = 0;
  };
  void End(const Running &r);
  std::map<pid_t, Running> running_;
};

}  // namespace velkwin

#endif  // VELKWIN_JOIN_STEPS_H
