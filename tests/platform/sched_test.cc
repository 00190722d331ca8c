// The task scheduler's store and whether a unit is active.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "sandbox/sandbox.h"
#include "velksched.h"
#include "velksvc.h"
#include "vlibc.h"

namespace {

// Drives the task scheduler and the unit-status query through their C calls, against files that
// each test lays down through the sandbox helpers. The scheduler tests write the tasks file, call
// the library, then compare either the walked list or the bytes left in the file. Collect and
// ListAll turn the library's linked list into a plain vector and free it, so a list must not be
// used after it has passed through them. The two unit tests depend on whether /run/systemd/system
// exists, since that decides if PID files or systemctl give the answer.
const std::string kTasks = "/usr/velk/etc/scheduler/tasks";
// This file is a switch by its presence: the removal test creates it empty and expects writes to
// be refused until it is deleted.
const std::string kReadOnly = "/usr/velk/etc/scheduler/readonly";

struct Task {
  int id;
  std::string command;
  bool operator==(const Task &o) const { return id == o.id && command == o.command; }
};

// Lets a failed comparison print a task as "7:command" instead of raw bytes.
std::ostream &operator<<(std::ostream &os, const Task &t) {
  return os << t.id << ":" << t.command;
}

// The list, walked and freed.
std::vector<Task> Collect(VELKSchedTask **list) {
  std::vector<Task> out;
  for (const VELKSchedTask *t = *list; t != nullptr; t = VELKSchedTaskNext(t)) {
    // No listed task can have a negative ID, so a failed read would stand out in the comparison as
    // -1.
    int id = -1;
    char command[1024];
    EXPECT_EQ(VELKSchedCTaskGetID(&id, t), 0);
    EXPECT_GE(VELKSchedCTaskGetCommand(command, sizeof command, t), 0);
    out.push_back({id, command});
  }
  // The commands were copied into strings above, so the result outlives the list. The call takes
  // the pointer's address because it also clears the pointer.
  VELKSchedTaskListFree(list);
  EXPECT_EQ(*list, nullptr);
  return out;
}

std::vector<Task> ListAll(int *rc = nullptr) {
  VELKSchedTask *list = nullptr;
  int n = VELKSchedTaskListGet(&list, nullptr);
  // The library's own count is handed out separately, so a test can check it against the tasks
  // actually walked.
  if (rc) *rc = n;
  return Collect(&list);
}

// ---- listing ---------------------------------------------------------------------

TEST(Scheduler, ListsTasksInFileOrderAndSkipsLinesThatAreNoTasks) {
  // Of these eleven lines seven are skipped. A line counts when a number from 0 to 2147483647
  // stands before a tab; the command is whatever follows the first tab, so it may be empty or hold
  // further tabs, and the last line needs no line feed.
  sandbox::WriteFile(kTasks,
                     "# id<TAB>command\n"
                     "7\t/usr/velk/sbin/velkwin -updateDomain\n"
                     "\n"
                     "x\tnot a number\n"
                     "\tno id\n"
                     "3 no tab\n"
                     "-1\tnegative\n"
                     "2147483648\tpast INT_MAX\n"
                     "2\t\n"
                     "5\ta command\twith a tab\n"
                     "2147483647\tlast, without a line feed");
  int rc = 0;
  auto tasks = ListAll(&rc);
  EXPECT_EQ(rc, 4);
  EXPECT_EQ(tasks, (std::vector<Task>{{7, "/usr/velk/sbin/velkwin -updateDomain"},
                                      {2, ""},
                                      {5, "a command\twith a tab"},
                                      {2147483647, "last, without a line feed"}}));
}

// The filter callback receives only the task, so what it saw has to be passed out through a
// global, which a test clears before use.
std::vector<std::string> g_seen;
// A nonzero result keeps the task in the list, zero leaves it out.
int KeepsMarked(const VELKSchedTask *task) {
  char command[64];
  VELKSchedCTaskGetCommand(command, sizeof command, task);
  g_seen.push_back(command);
  return std::string(command).find("keep") != std::string::npos;
}
int KeepsNone(const VELKSchedTask *) { return 0; }

TEST(Scheduler, FilterSeesEveryTaskOnceAndChoosesTheList) {
  sandbox::WriteFile(kTasks, "1\tkeep one\n2\tdrop\n3\tkeep three\n4\tdrop too\n");
  g_seen.clear();
  VELKSchedTask *list = nullptr;
  EXPECT_EQ(VELKSchedTaskListGet(&list, KeepsMarked), 2);
  EXPECT_EQ(g_seen, (std::vector<std::string>{"keep one", "drop", "keep three", "drop too"}));
  // Collect also sets the list back to null, which the next call needs: a list pointer that is
  // still in use is refused.
  EXPECT_EQ(Collect(&list), (std::vector<Task>{{1, "keep one"}, {3, "keep three"}}));

  // A filter that rejects everything gives a count of 0 and a null list, which is not a failure.
  EXPECT_EQ(VELKSchedTaskListGet(&list, KeepsNone), 0);
  EXPECT_EQ(list, nullptr);
}

TEST(Scheduler, MissingStoreHoldsNoTasksAndAnUnreadableOneFails) {
  sandbox::Remove(kTasks);
  // Starts at a value other than the expected one, so the 0 below must come from the call.
  int rc = -1;
  EXPECT_TRUE(ListAll(&rc).empty());
  EXPECT_EQ(rc, 0);

  sandbox::MakeDirs(kTasks);  // a directory can't be read as the store
  VELKSchedTask *list = nullptr;
  EXPECT_LT(VELKSchedTaskListGet(&list, nullptr), 0);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_READ);
  EXPECT_EQ(list, nullptr);
}

TEST(Scheduler, ListGetRefusesANullAddressOrAListInUse) {
  sandbox::WriteFile(kTasks, "1\tone\n");
  EXPECT_LT(VELKSchedTaskListGet(nullptr, nullptr), 0);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_BADARG);

  VELKSchedTask *list = nullptr;
  ASSERT_EQ(VELKSchedTaskListGet(&list, nullptr), 1);
  // Kept to show that the refused call neither frees nor replaces the list the caller holds.
  VELKSchedTask *before = list;
  EXPECT_LT(VELKSchedTaskListGet(&list, nullptr), 0);  // would lose the first list
  EXPECT_EQ(list, before);
  VELKSchedTaskListFree(&list);
  VELKSchedTaskListFree(&list);  // twice is harmless: the pointer is cleared
  VELKSchedTaskListFree(nullptr);
}

TEST(Scheduler, CommandIsCutToFitAndItsFullLengthReturned) {
  sandbox::WriteFile(kTasks, "9\t/usr/velk/sbin/velkwin -updateDomain\n");
  VELKSchedTask *list = nullptr;
  ASSERT_EQ(VELKSchedTaskListGet(&list, nullptr), 1);
  char buf[8];
  // The result is the length of the whole command, 36, while the 8-byte buffer receives 7
  // characters and the terminating NUL. A caller can thus detect a cut by comparing the result
  // with its buffer size.
  EXPECT_EQ(VELKSchedCTaskGetCommand(buf, sizeof buf, list), 36);
  EXPECT_STREQ(buf, "/usr/ve");

  // The fill makes a stray write visible: with a size of 0 there is no room even for a NUL, so the
  // first byte must still be 'x'.
  std::memset(buf, 'x', sizeof buf);
  EXPECT_LT(VELKSchedCTaskGetCommand(buf, 0, list), 0);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_LT(VELKSchedCTaskGetCommand(nullptr, 8, list), 0);
  EXPECT_LT(VELKSchedCTaskGetCommand(buf, sizeof buf, nullptr), 0);
  int id = -1;
  EXPECT_LT(VELKSchedCTaskGetID(&id, nullptr), 0);
  EXPECT_EQ(id, -1);
  EXPECT_LT(VELKSchedCTaskGetID(nullptr, list), 0);
  EXPECT_EQ(VELKSchedTaskNext(nullptr), nullptr);
  VELKSchedTaskListFree(&list);
}

// ---- removal ------------------------------------------------------------------------

TEST(Scheduler, RemovalDropsEveryLineOfTheIdAndKeepsTheRestByteForByte) {
  // The mix matters: an ID on two separate lines, a carriage return, a blank line, text that is no
  // task and a last line without a line feed must each survive or go as a whole.
  const std::string before =
      "# tasks\n"
      "1\tone\n"
      "2\ttwo\n"
      "  indented, no task\n"
      "2\ttwo again\n"
      "3\tthree\r\n"
      "\n"
      "4\tfour";
  sandbox::WriteFile(kTasks, before, 0600);
  EXPECT_EQ(VELKSchedTaskRemove(2), 0);
  EXPECT_EQ(sandbox::ReadFile(kTasks),
            "# tasks\n1\tone\n  indented, no task\n3\tthree\r\n\n4\tfour");
  // Removing the unterminated last line must leave the line feeds before it, including the blank
  // line's.
  EXPECT_EQ(VELKSchedTaskRemove(4), 0);
  EXPECT_EQ(sandbox::ReadFile(kTasks), "# tasks\n1\tone\n  indented, no task\n3\tthree\r\n\n");
  struct stat st;
  ASSERT_EQ(stat(kTasks.c_str(), &st), 0);
  // The mask drops the file-type bits, leaving the permission bits that the rewrites had to
  // preserve.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(Scheduler, RemovalFailsWithoutTouchingTheStore) {
  struct Case {
    const char *what;
    int id;
    bool read_only;
    int code;
  };
  const Case cases[] = {
      {"no task has the id", 5, false, VLIBC_ERR_NOTFOUND},
      {"a negative id", -1, false, VLIBC_ERR_BADARG},
      {"the store is switched to read-only", 1, true, VLIBC_ERR_WRITE},
  };
  const std::string store = "1\tone\n2\ttwo\n";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sandbox::WriteFile(kTasks, store);
    if (c.read_only) sandbox::WriteFile(kReadOnly, "");
    EXPECT_LT(VELKSchedTaskRemove(c.id), 0);
    EXPECT_EQ(VLIBCErrGet(), c.code);
    EXPECT_EQ(sandbox::ReadFile(kTasks), store);
    // Taken away after each case, so that the switch can't affect the next case or the removal
    // after the loop.
    sandbox::Remove(kReadOnly);
  }
  // Without the switch the same removal goes through.
  EXPECT_EQ(VELKSchedTaskRemove(1), 0);
  EXPECT_EQ(sandbox::ReadFile(kTasks), "2\ttwo\n");
}

TEST(Scheduler, RemovalsInTwoProcessesAtOnceAreBothKept) {
  std::string store;
  // Each process removes 30 of the 60 tasks, the child the odd IDs and the parent the even ones.
  // If reading and rewriting the store weren't one exclusive step, one process could write back a
  // line the other had just removed, and it would show in the final text.
  for (int id = 0; id < 60; id++) store += std::to_string(id) + "\ttask " + std::to_string(id) + "\n";
  store += "# the end\n";
  sandbox::WriteFile(kTasks, store);
  // Counts failures instead of stopping at the first; the count is at most 30, so it fits into an
  // exit status.
  auto remove_from = [](int first) {
    int failures = 0;
    for (int id = first; id < 60; id += 2) failures += VELKSchedTaskRemove(id) != 0;
    return failures;
  };
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // _exit keeps the child from running the test program's exit handlers or flushing output buffers
  // copied from the parent.
  if (child == 0) _exit(remove_from(1));
  // The parent's removals come before the wait, otherwise the two processes would run one after
  // the other.
  int ours = remove_from(0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(ours, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(sandbox::ReadFile(kTasks), "# the end\n");
}

// ---- unit status --------------------------------------------------------------------

const std::string kUnits = "/run/velk/units/";

// A process that lives until it is killed.
pid_t Sleeper() {
  pid_t pid = fork();
  if (pid == 0) {
    // pause returns after a handled signal, hence the loop.
    for (;;) pause();
  }
  return pid;
}

void Reap(pid_t pid) {
  kill(pid, SIGKILL);
  // A killed child remains as a zombie and keeps its process ID until it is waited for, so without
  // this step the ID could still look alive.
  waitpid(pid, nullptr, 0);
}

TEST(UnitActiveStatus, WithoutSystemdTheRunnersPidFileTells) {
  ASSERT_FALSE(sandbox::Exists("/run/systemd/system"));
  pid_t live = Sleeper();
  // Rules out a failed fork as well: passing -1 to kill in Reap would signal every process the
  // test may signal.
  ASSERT_GT(live, 1);
  pid_t gone = Sleeper();
  Reap(gone);

  sandbox::WriteFile(kUnits + "pkg-live.pid", std::to_string(live) + "\n");
  sandbox::WriteFile(kUnits + "pkg-gone.pid", std::to_string(gone) + "\n");
  sandbox::WriteFile(kUnits + "pkg-init.pid", "1\n");
  sandbox::WriteFile(kUnits + "pkg-junk.pid", "running\n");
  struct Case {
    const char *unit;
    int expected;
  };
  // "../units/pkg-live" would lead back to the live PID file if it were simply joined to the
  // directory, so its 0 shows that the name itself is refused. PID 1 exists too, yet doesn't count
  // as a running unit.
  const Case cases[] = {
      {"pkg-live", 1},        {"pkg-gone", 0},          {"pkg-init", 0},
      {"pkg-junk", 0},        {"pkg-none", 0},          {"", 0},
      {"../units/pkg-live", 0}, {"-pkg-live", 0},       {".", 0},
      {"..", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.unit);
    EXPECT_EQ(VELKCSystemdActiveStatusGet(c.unit), c.expected);
  }
  EXPECT_EQ(VELKCSystemdActiveStatusGet(nullptr), 0);
  Reap(live);
  // The PID file is still there; only the process has gone, and that alone turns the answer from 1
  // to 0.
  EXPECT_EQ(VELKCSystemdActiveStatusGet("pkg-live"), 0);
}

TEST(UnitActiveStatus, WithSystemdSystemctlTells) {
  sandbox::MakeDirs("/run/systemd/system");
  sandbox::FakeProgram systemctl("/usr/bin/systemctl");
  // Success is tied to this exact argument list; a call with other arguments gets exit status 3
  // and would read as inactive.
  systemctl.OnExactly({"is-active", "--quiet", "pkg-up"}).Exits(0);
  systemctl.Otherwise().Exits(3);
  systemctl.Install();
  // A runner's PID file means nothing while systemd runs the units.
  sandbox::WriteFile(kUnits + "pkg-down.pid", std::to_string(getpid()) + "\n");

  EXPECT_EQ(VELKCSystemdActiveStatusGet("pkg-up"), 1);
  EXPECT_EQ(VELKCSystemdActiveStatusGet("pkg-down"), 0);
  EXPECT_EQ(VELKCSystemdActiveStatusGet("--all"), 0);  // never reaches systemctl
  auto runs = systemctl.Runs();
  // Three questions but two runs: the name starting with a dash was turned down before it could be
  // taken for an option.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].argv,
            (std::vector<std::string>{"/usr/bin/systemctl", "is-active", "--quiet", "pkg-up"}));
  EXPECT_EQ(runs[1].argv.back(), "pkg-down");
}

}  // namespace
