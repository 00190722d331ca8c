// The periodic domain update in the appliance's task scheduler.
#ifndef VELK_SMBCONF_SCHEDULE_H
#define VELK_SMBCONF_SCHEDULE_H

#include "velksched.h"

namespace velk::smbconf {

// The scheduler's filter: 1 for the periodic domain update, whose command is
// exactly "/usr/velk/sbin/velkwin -updateDomain"; 0 for any other task and
// for a task whose command can't be read.
int IsDomainUpdateTask(const VELKSchedTask *pTask);

}  // namespace velk::smbconf

#endif  // VELK_SMBCONF_SCHEDULE_H
