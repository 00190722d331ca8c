// Temporaries that writers killed before their rename left beside a target.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "frame/owners.h"
#include "frame/replacement.h"

namespace velk::frame {
namespace {

bool IsPid(std::string_view digits) {
  // Ids have at most 7 digits (the kernel's limit is 4194304).
  if (digits.empty() || digits.size() > 7) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  return true;
}

// The platform's writers, given one of our temporaries to write, build it
// under a temporary of their own beside it: ".<pid>.<16 hex digits>" after
// our name, once or more.
bool IsPlatformTemporaryTail(std::string_view tail) {
  while (!tail.empty()) {
    if (tail[0] != '.') return false;
    tail.remove_prefix(1);
    const size_t dot = tail.find('.');
    if (dot == std::string_view::npos || !IsPid(tail.substr(0, dot))) return false;
    tail.remove_prefix(dot + 1);
    if (tail.size() < 16) return false;
    for (char c : tail.substr(0, 16))
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    tail.remove_prefix(16);
  }
  return true;
}

// The process id in a temporary's tail ("<pid>", "<pid>-journal", or a
// platform writer's temporary of "<pid>"); 0 when the tail is not a
// temporary's.
pid_t OwnerOf(std::string_view tail) {
  constexpr std::string_view kJournal = "-journal";
  if (tail.size() > kJournal.size() && tail.substr(tail.size() - kJournal.size()) == kJournal)
    tail.remove_suffix(kJournal.size());
  const std::string_view pid = tail.substr(0, tail.find('.'));
  if (!IsPid(pid) || !IsPlatformTemporaryTail(tail.substr(pid.size()))) return 0;
  return static_cast<pid_t>(std::atol(std::string(pid).c_str()));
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
