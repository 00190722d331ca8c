// Taking the periodic domain update out of the task scheduler.
#include <syslog.h>

#include <gtest/gtest.h>

#include <string>

#include "sandbox/sandbox.h"
#include "smbconf/schedule.h"
#include "velksched.h"
#include "velkwins.h"
#include "vlibc.h"

namespace {

// The store as the tests write it: one task a line, its number, a tab and the command.
const std::string kTasks = "/usr/velk/etc/scheduler/tasks";
// While this file exists the scheduler refuses to delete a task; its content plays no part, as the
// test writes it empty.
const std::string kReadOnly = "/usr/velk/etc/scheduler/readonly";
const std::string kUpdate = "/usr/velk/sbin/velkwin -updateDomain";

TEST(RemoveUpdatePeriod, OnlyTheExactCommandIsTheDomainUpdate) {
  struct Case {
    const char *what;
    std::string command;
    bool removed;
  };
  // The match is on the whole string, with letter case and blanks counting. A near miss is some
  // other task and must be left in place.
  const Case cases[] = {
      {"the command itself", kUpdate, true},
      {"a trailing blank", kUpdate + " ", false},
      {"a further argument", kUpdate + " -v", false},
      {"another letter case", "/usr/velk/sbin/velkwin -updatedomain", false},
      {"upper-case program", "/USR/VELK/SBIN/VELKWIN -updateDomain", false},
      {"a leading blank", " " + kUpdate, false},
      {"a trailing letter", kUpdate + "s", false},
      {"the program alone", "/usr/velk/sbin/velkwin", false},
      {"no command", "", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Task 3 is there in each row to show that a removal takes out one line and not its neighbour.
    // The call returns 0 whether or not task 4 matched.
    const std::string store = "3\t/bin/true\n4\t" + c.command + "\n";
    sandbox::WriteFile(kTasks, store);
    EXPECT_EQ(VELKWinsDomainRemoveUpdatePeriod(), 0);
    EXPECT_EQ(sandbox::ReadFile(kTasks), c.removed ? "3\t/bin/true\n" : store);
  }
}

TEST(RemoveUpdatePeriod, EachCallRemovesTheFirstOfTheUpdateTasks) {
  // The first is the first in the store, not the one with the lowest number: task 9 goes before
  // task 5. The third call finds no update task and leaves the store alone.
  sandbox::WriteFile(kTasks, "9\t" + kUpdate + "\n1\t/bin/true\n5\t" + kUpdate + "\n");
  EXPECT_EQ(VELKWinsDomainRemoveUpdatePeriod(), 0);
  EXPECT_EQ(sandbox::ReadFile(kTasks), "1\t/bin/true\n5\t" + kUpdate + "\n");
  EXPECT_EQ(VELKWinsDomainRemoveUpdatePeriod(), 0);
  EXPECT_EQ(sandbox::ReadFile(kTasks), "1\t/bin/true\n");
  EXPECT_EQ(VELKWinsDomainRemoveUpdatePeriod(), 0);
  EXPECT_EQ(sandbox::ReadFile(kTasks), "1\t/bin/true\n");
  EXPECT_TRUE(sandbox::Syslog().empty());
}

TEST(RemoveUpdatePeriod, NoSchedulerOrNoTaskIsNothingToDo) {
  sandbox::Remove(kTasks);
  EXPECT_EQ(VELKWinsDomainRemoveUpdatePeriod(), 0);
  // Looking for the task must not create the store.
  EXPECT_FALSE(sandbox::Exists(kTasks));
  EXPECT_TRUE(sandbox::Syslog().empty());
}

TEST(RemoveUpdatePeriod, ARefusedDeletionFailsNamingTheTask) {
  const std::string store = "1\t/bin/true\n12\t" + kUpdate + "\n";
  sandbox::WriteFile(kTasks, store);
  sandbox::WriteFile(kReadOnly, "");
  EXPECT_EQ(VELKWinsDomainRemoveUpdatePeriod(), -1);
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "domain_remove_schedule:"));
  // The number comes from the matching line, 12 and not 1. The text stops at "sched:" because the
  // line number behind it is not part of the check.
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "Failed to delete task 12. [0x0B00 sched:"));
  EXPECT_EQ(sandbox::ReadFile(kTasks), store);
}

TEST(RemoveUpdatePeriod, AnUnreadableTaskListIsLoggedAndNotAFailure) {
  // A directory at the store's path makes reading it fail. Unlike a refused deletion, which gives
  // -1, this is logged and still returns 0.
  sandbox::MakeDirs(kTasks);
  EXPECT_EQ(VELKWinsDomainRemoveUpdatePeriod(), 0);
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "get task list failed. [0x0A00 sched:"));
}

TEST(RemoveUpdatePeriod, TheFilterRefusesANullTask) {
  // The result is 0 for a null task, so the refusal shows in the error state and the log and not
  // in the return value.
  EXPECT_EQ(velk::smbconf::IsDomainUpdateTask(nullptr), 0);
  EXPECT_EQ(VLIBCErrGet(), 0x0D00);
  EXPECT_STREQ(VLIBCErrorGetFile(), "domain_remove_schedule");
  // The text is compared as the library writes it, spelling included.
  EXPECT_TRUE(sandbox::Logged(LOG_ERR, "Invaild Argument (((void *)0) != pTask)=[0]"));
}

TEST(RemoveOptions, DoesNothingAndSucceeds) {
  // The store holds the very command that RemoveUpdatePeriod takes out, so its survival shows that
  // this call leaves the scheduler alone.
  const std::string store = "4\t" + kUpdate + "\n";
  sandbox::WriteFile(kTasks, store);
  EXPECT_EQ(VELKWinsDomainRemoveOptions(), 0);
  EXPECT_EQ(sandbox::ReadFile(kTasks), store);
  EXPECT_TRUE(sandbox::Syslog().empty());
}

}  // namespace
