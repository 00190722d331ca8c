/*
 * velksched.h - the appliance's task scheduler (libvelkplatform.so.1).
 * Reporting as in vlibc.h.
 *
 * The tasks are kept in /usr/velk/etc/scheduler/tasks, one a line:
 * "<id>\t<command line>\n", the id a decimal number from 0 to INT_MAX. Lists
 * come in the file's order. Lines of another shape (blank, "#" comments) are
 * no tasks and survive a rewrite byte for byte; a missing file holds no
 * tasks. While the file /usr/velk/etc/scheduler/readonly exists the store
 * refuses every change (VLIBC_ERR_WRITE), so a test can make a removal fail.
 */
#ifndef VELKSCHED_H
#define VELKSCHED_H

#ifdef __cplusplus
extern "C" {
#endif

/* One task, opaque. A task list is a chain of tasks: the list pointer is its
 * first task, VELKSchedTaskNext walks it. */
typedef struct VELKSchedTask VELKSchedTask;

/* Nonzero when the task belongs in the list. It may read the task it is
 * given with the VELKSchedCTask* calls. */
typedef int (*VELKSchedTaskFilter)(const VELKSchedTask *pTask);

/*
 * Collects the tasks for which pfnFilter (NULL: every task) returns nonzero,
 * in the store's order, into a new list at *ppList, which must be NULL on
 * entry. The number collected; *ppList stays NULL when none matched and on
 * failure (negative: the store can't be read, VLIBC_ERR_READ; a bad
 * argument). Free the list with VELKSchedTaskListFree.
 */
int VELKSchedTaskListGet(VELKSchedTask **ppList, VELKSchedTaskFilter pfnFilter);
/* The task after pTask in its list; NULL at the end or for NULL. */
const VELKSchedTask *VELKSchedTaskNext(const VELKSchedTask *pTask);
/* Frees the whole list and sets *ppList to NULL. NULL and *ppList NULL are
 * fine. */
void VELKSchedTaskListFree(VELKSchedTask **ppList);

/* The task's command line, cut to fit cbBuf; its full length, negative on a
 * bad argument. */
int VELKSchedCTaskGetCommand(char *szBuf, int cbBuf, const VELKSchedTask *pTask);
/* The task's id into *pId; 0, negative on a bad argument. */
int VELKSchedCTaskGetID(int *pId, const VELKSchedTask *pTask);

/*
 * Deletes the task (every line of that id) and replaces the store
 * atomically; other lines stay byte for byte. 0; negative when no task has
 * that id (VLIBC_ERR_NOTFOUND), the id is negative (VLIBC_ERR_BADARG), or
 * the store can't be read or written (VLIBC_ERR_READ, VLIBC_ERR_WRITE; the
 * store unchanged). Changes are serialised between processes.
 */
int VELKSchedTaskRemove(int id);

#ifdef __cplusplus
}
#endif

#endif /* VELKSCHED_H */
