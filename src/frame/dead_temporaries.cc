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

// Takes "<pid>" off the front of `tail`; 0 when it does not start so.
pid_t TakePid(std::string_view *tail) {
  const std::string_view pid = tail->substr(0, tail->find('.'));
  if (!IsPid(pid)) return 0;
  tail->remove_prefix(pid.size());
  return static_cast<pid_t>(std::atol(std::string(pid).c_str()));
}

// Takes the mark ".velktmp" off the front of `tail`.
bool TakeMark(std::string_view *tail) {
  if (tail->substr(0, kTemporaryMark.size()) != kTemporaryMark) return false;
  tail->remove_prefix(kTemporaryMark.size());
  return true;
}

// The platform's writers, given one of our temporaries to write, build it
// under a temporary of their own beside it: ".<pid>.<16 hex digits>.velktmp"
// after our name, once or more.
bool IsPlatformTemporaryTail(std::string_view tail) {
  while (!tail.empty()) {
    if (tail[0] != '.') return false;
    tail.remove_prefix(1);
    if (TakePid(&tail) == 0 || tail.size() < 17 || tail[0] != '.') return false;
    for (char c : tail.substr(1, 16))
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    tail.remove_prefix(17);
    if (!TakeMark(&tail)) return false;
  }
  return true;
}

// The process id in a temporary's tail after "<target>." ("<pid>.velktmp",
// its "-journal", or a platform writer's temporary of it); 0 for any other
// name, such as the files of a domain whose name holds a dot or a person's
// dated copy ("<target>.20240101").
pid_t OwnerOf(std::string_view tail) {
  constexpr std::string_view kJournal = "-journal";
  if (tail.size() > kJournal.size() && tail.substr(tail.size() - kJournal.size()) == kJournal)
    tail.remove_suffix(kJournal.size());
  const pid_t pid = TakePid(&tail);
  if (pid == 0 || !TakeMark(&tail) || !IsPlatformTemporaryTail(tail)) return 0;
  return pid;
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
  return std::string(target) + "." + std::to_string(static_cast<unsigned>(getpid())) +
         std::string(kTemporaryMark);
}

std::string FreeTemporaryName(const char *target) {
  std::string tmp = TemporaryName(target);
  RemoveDeadTemporaries(target);
  unlink(tmp.c_str());
  return tmp;
}

}  // namespace velk::frame
