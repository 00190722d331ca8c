// Temporaries that writers killed before their rename left beside a target.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "frame/owners.h"
#include "frame/temporaries.h"

namespace velk::frame {
namespace {

// The process id in a temporary's tail ("<pid>" or "<pid>-journal"); 0
// when the tail is not a temporary's.
pid_t OwnerOf(std::string_view tail) {
  constexpr std::string_view kJournal = "-journal";
  if (tail.size() > kJournal.size() && tail.substr(tail.size() - kJournal.size()) == kJournal)
    tail.remove_suffix(kJournal.size());
  // Ids have at most 7 digits (the kernel's limit is 4194304).
  if (tail.empty() || tail.size() > 7) return 0;
  for (char c : tail)
    if (c < '0' || c > '9') return 0;
  return static_cast<pid_t>(std::atol(std::string(tail).c_str()));
}

}  // namespace

void RemoveDeadTemporaries(const char *target) {
  const std::string path(target);
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return;
  const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  const std::string prefix = path.substr(slash + 1) + ".";
  SzList names(VLIBCSzListAlloc(8));
  if (!names) return;
  int n = VLIBCFileEnumDir(dir.c_str(), prefix.c_str(), InOut(names), VLIBC_ENUM_FILES);
  if (n <= 0) return;
  const pid_t self = getpid();
  for (int i = 0; i < names->nItem; i++) {
    const std::string name = VLIBCSzListGet(names.get(), i);
    pid_t owner = OwnerOf(std::string_view(name).substr(prefix.size()));
    if (owner <= 1 || owner == self) continue;
    if (kill(owner, 0) == 0 || errno != ESRCH) continue;
    unlink((dir + "/" + name).c_str());
  }
}

std::string TemporaryName(const char *target) {
  return std::string(target) + "." + std::to_string(static_cast<unsigned>(getpid()));
}

std::string FreeTemporaryName(const char *target) {
  std::string tmp = TemporaryName(target);
  RemoveDeadTemporaries(target);
  unlink(tmp.c_str());
  return tmp;
}

}  // namespace velk::frame
