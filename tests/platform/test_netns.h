// A network of the test's own: the calling thread moves into a fresh network
// namespace with lo up, and adds links and addresses with ip(8), run from
// an argument vector. Each test case runs in its own process, so the move
// lasts for the rest of the case only.
#ifndef VELK_TESTS_PLATFORM_TEST_NETNS_H
#define VELK_TESTS_PLATFORM_TEST_NETNS_H

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

extern char **environ;

namespace testnet {

inline const char *IpProgram() {
  for (const char *p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (access(p, X_OK) == 0) return p;
  return nullptr;
}

// True when `ip args...` exits 0. quiet: its stderr goes to /dev/null.
inline bool Ip(const std::vector<std::string> &args, bool quiet = false) {
  const char *ip = IpProgram();
  if (ip == nullptr) return false;
  std::vector<char *> argv{const_cast<char *>("ip")};
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, ip, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Moves into a network namespace of its own with lo up; false with the
// reason when the machine can't.
inline bool EnterOwnNetwork(std::string *why) {
  if (IpProgram() == nullptr) {
    *why = "ip(8) is not installed (Debian package iproute2)";
    return false;
  }
  if (unshare(CLONE_NEWNET) != 0) {
    *why = std::string("can't make a network namespace: ") + std::strerror(errno);
    return false;
  }
  if (!Ip({"link", "set", "lo", "up"})) {
    *why = "can't bring lo up in the new network namespace";
    return false;
  }
  return true;
}

// An interface that is up and carries no address but those given to it: a
// dummy where the kernel has that type, else a bridge without ports.
inline bool AddLink(const std::string &name, std::string *why) {
  if (!Ip({"link", "add", name, "type", "dummy"}, true) &&
      !Ip({"link", "add", name, "type", "bridge"})) {
    *why = "can't add a dummy or bridge interface " + name;
    return false;
  }
  // No link-local address of the kernel's making: the test knows them all.
  if (!Ip({"link", "set", "dev", name, "addrgenmode", "none"}) ||
      !Ip({"link", "set", "dev", name, "up"})) {
    *why = "can't set up interface " + name;
    return false;
  }
  return true;
}

// "192.0.2.10/24" or "2001:db8::10/64" (usable at once: no duplicate check).
inline bool AddAddress(const std::string &name, const std::string &cidr) {
  if (cidr.find(':') != std::string::npos)
    return Ip({"-6", "addr", "add", cidr, "dev", name, "nodad"});
  return Ip({"addr", "add", cidr, "dev", name});
}

}  // namespace testnet

#endif  // VELK_TESTS_PLATFORM_TEST_NETNS_H
