// Takes the periodic domain update out of the appliance's task scheduler.
#include <cstring>

#include "frame/c_edge.h"
#include "frame/log.h"
#include "smbconf/schedule.h"
#include "velksched.h"
#include "velkwins.h"

namespace velk::smbconf {
namespace {

constexpr char kSource[] = "domain_remove_schedule";
constexpr char kUpdateCommand[] = "/usr/velk/sbin/velkwin -updateDomain";

struct TaskList {
  VELKSchedTask *head = nullptr;
  ~TaskList() { VELKSchedTaskListFree(&head); }
};

int RemoveUpdatePeriod() {
  TaskList list;
  if (VELKSchedTaskListGet(&list.head, IsDomainUpdateTask) < 0) {
    VELK_LOG_ERR_PLATFORM("%s:%d get task list failed. ", kSource, __LINE__);
    return 0;
  }
  if (list.head == nullptr) return 0;
  // One task per call: the first the scheduler lists.
  int id = -1;
  if (VELKSchedCTaskGetID(&id, list.head) < 0) return 0;
  VELKSchedTaskListFree(&list.head);
  if (id < 0) return 0;
  if (VELKSchedTaskRemove(id) < 0) {
    VELK_LOG_ERR_PLATFORM("%s:%d Failed to delete task %d. ", kSource, __LINE__, id);
    return -1;
  }
  return 0;
}

}  // namespace

int IsDomainUpdateTask(const VELKSchedTask *pTask) {
  if (pTask == nullptr) {
    frame::ArgFail(kSource, __LINE__, "((void *)0) != pTask");
    return 0;
  }
  char command[1024] = {};
  if (VELKSchedCTaskGetCommand(command, sizeof command, pTask) < 0) {
    VELK_LOG_ERR_PLATFORM("%s:%d get task command failed. ", kSource, __LINE__);
    return 0;
  }
  // The whole text, its NUL included: a longer command is another task.
  return std::memcmp(command, kUpdateCommand, sizeof kUpdateCommand) == 0 ? 1 : 0;
}

}  // namespace velk::smbconf

extern "C" int VELKWinsDomainRemoveUpdatePeriod(void) {
  return velk::frame::Guard("domain_remove_schedule",
                            [] { return velk::smbconf::RemoveUpdatePeriod(); });
}

extern "C" int VELKWinsDomainRemoveOptions(void) { return 0; }
