// The task scheduler's store: a plain file of "id<TAB>command" lines, read
// whole for every list and replaced whole for every change.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <new>
#include <string>
#include <string_view>

#include <utility>

#include "internal.h"
#include "velksched.h"

// Lists the store's tasks as a heap-allocated chain in file order, which the caller walks, reads
// through the accessors and hands back to VELKSchedTaskListFree, and removes tasks by id. Listing
// takes no lock and copies each command, so a chain is a snapshot that later removals don't touch.
// Removal holds the lock from its read until the replacement is done.
struct VELKSchedTask {
  int id;
  std::string command;
  VELKSchedTask *next;
};

namespace vlibc {
namespace {

constexpr char kSource[] = "sched";
constexpr char kTasks[] = "/usr/velk/etc/scheduler/tasks";
constexpr char kReadOnly[] = "/usr/velk/etc/scheduler/readonly";
constexpr char kLockFile[] = "/run/lock/velk/sched.lock";

// One line of the store, without its "\n". false for a line that is no task.
bool ParseTaskLine(std::string_view line, int *id, std::string_view *command) {
  size_t tab = line.find('\t');
  // Ten digits are as many as INT_MAX has, and the cap keeps n from overflowing: 9999999999 still
  // fits a long long and is turned down by the range check. A sign fails the digit test, so no
  // parsed id is negative.
  if (tab == 0 || tab == std::string_view::npos || tab > 10) return false;
  long long n = 0;
  for (char c : line.substr(0, tab)) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n > INT_MAX) return false;
  *id = static_cast<int>(n);
  *command = line.substr(tab + 1);
  return true;
}

// Calls fn(raw line with its "\n", line without it) for every line.
template <typename Fn>
void ForEachLine(std::string_view buf, Fn &&fn) {
  while (!buf.empty()) {
    size_t lf = buf.find('\n');
    // A last line without "\n" still counts: "1\ta\n2\tb" gives raw lengths of 4 and 3.
    size_t len = lf == std::string_view::npos ? buf.size() : lf + 1;
    std::string_view raw = buf.substr(0, len);
    std::string_view line = raw.back() == '\n' ? raw.substr(0, raw.size() - 1) : raw;
    fn(raw, line);
    buf.remove_prefix(len);
  }
}

// The store's text; a missing file is an empty store.
bool ReadStore(std::string *data) {
  if (ReadWholeFile(kTasks, data)) return true;
  if (errno == ENOENT) {
    data->clear();
    return true;
  }
  VLIBC_SET_ERR(ErrnoCode(Op::kRead, errno));
  return false;
}

void FreeChain(VELKSchedTask *task) {
  while (task != nullptr) {
    VELKSchedTask *next = task->next;
    delete task;
    task = next;
  }
}

// Owns the chain while it is being built, so that an allocation that throws halfway doesn't leak
// the tasks already linked.
struct ChainOwner {
  VELKSchedTask *head = nullptr;
  ~ChainOwner() { FreeChain(head); }
};

int ListGet(VELKSchedTask **list, VELKSchedTaskFilter filter) {
  // *list must come in null, because overwriting an older chain would leak it.
  if (list == nullptr || *list != nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BADARG);
    return -1;
  }
  std::string data;
  if (!ReadStore(&data)) return -1;
  ChainOwner chain;
  // Points at the link to fill next, first the head and then the last task's next, so appending
  // keeps file order without a special case for the first task.
  VELKSchedTask **tail = &chain.head;
  int count = 0;
  ForEachLine(data, [&](std::string_view, std::string_view line) {
    int id;
    std::string_view command;
    if (!ParseTaskLine(line, &id, &command)) return;
    auto *task = new VELKSchedTask{id, std::string(command), nullptr};
    // The filter sees the task before it is linked, with next still null; 0 drops it.
    if (filter != nullptr && filter(task) == 0) {
      delete task;
      return;
    }
    *tail = task;
    tail = &task->next;
    count++;
  });
  *list = chain.head;
  // The caller owns the chain from here on; left set, the destructor would free what was just
  // handed out.
  chain.head = nullptr;
  return count;
}

// Held for a read-change-write of the store, so that two removals in
// different processes don't undo each other. The lock file is never
// replaced, unlike the store.
class StoreLock : public ScopedFileLock {
 public:
  StoreLock() : ScopedFileLock(kLockFile) {}
};

int Remove(int id) {
  if (id < 0) {
    VLIBC_SET_ERR(VLIBC_ERR_BADARG);
    return -1;
  }
  StoreLock lock;
  if (!lock.held()) {
    VLIBC_SET_ERR(VLIBC_ERR_LOCK);
    return -1;
  }
  std::string data;
  if (!ReadStore(&data)) return -1;
  std::string kept;
  kept.reserve(data.size());
  int removed = 0;
  ForEachLine(data, [&](std::string_view raw, std::string_view line) {
    int line_id;
    std::string_view command;
    // Compares numbers, not text, so "007" goes for id 7, and so does every duplicate. Lines that
    // don't parse are kept byte for byte.
    if (ParseTaskLine(line, &line_id, &command) && line_id == id)
      removed++;
    else
      kept.append(raw);
  });
  // A missing store ends here too, as it reads as empty, and no file is created for it.
  if (removed == 0) {
    VLIBC_SET_ERR(VLIBC_ERR_NOTFOUND);
    return -1;
  }
  struct stat st;
  // The marker counts by existing, whatever it holds; with lstat even a dangling symlink does. An
  // unknown id is reported as not found before this is looked at.
  if (lstat(kReadOnly, &st) == 0) {
    VLIBC_SET_ERR(VLIBC_ERR_WRITE);
    return -1;
  }
  return AtomicReplace(kTasks, kept, 0644, kSource) == 0 ? 0 : -1;
}

}  // namespace
}  // namespace vlibc

extern "C" int VELKSchedTaskListGet(VELKSchedTask **ppList, VELKSchedTaskFilter pfnFilter) {
  return vlibc::Guarded(vlibc::kSource, -1, [&] { return vlibc::ListGet(ppList, pfnFilter); });
}

extern "C" const VELKSchedTask *VELKSchedTaskNext(const VELKSchedTask *pTask) {
  return pTask != nullptr ? pTask->next : nullptr;
}

extern "C" void VELKSchedTaskListFree(VELKSchedTask **ppList) {
  if (ppList == nullptr) return;
  // An empty list is fine here, and the null stored afterwards lets the same variable go to
  // VELKSchedTaskListGet again.
  vlibc::FreeChain(*ppList);
  *ppList = nullptr;
}

extern "C" int VELKSchedCTaskGetCommand(char *szBuf, int cbBuf, const VELKSchedTask *pTask) {
  using vlibc::kSource;
  if (szBuf == nullptr || cbBuf <= 0 || pTask == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BADARG);
    return -1;
  }
  vlibc::CopyOut(pTask->command, szBuf, cbBuf);
  // The command's full length, whatever cbBuf is: a result of cbBuf or more means that it didn't
  // fit with its NUL.
  return pTask->command.size() > INT_MAX ? INT_MAX : static_cast<int>(pTask->command.size());
}

extern "C" int VELKSchedCTaskGetID(int *pId, const VELKSchedTask *pTask) {
  using vlibc::kSource;
  if (pId == nullptr || pTask == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BADARG);
    return -1;
  }
  *pId = pTask->id;
  return 0;
}

extern "C" int VELKSchedTaskRemove(int id) {
  return vlibc::Guarded(vlibc::kSource, -1, [&] { return vlibc::Remove(id); });
}
