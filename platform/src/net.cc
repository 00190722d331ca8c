// The machine's network interfaces, and a TCP reachability probe.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "internal.h"

namespace vlibc {
namespace {

// Lists the machine's interfaces into the caller's fixed-size records and tests whether a TCP
// connection to a host can be opened within a time limit. A listing merges the kernel's entries by
// name, then either filters them or picks the names found in a configuration file, and copies the
// result out. A probe resolves the host and tries its addresses in turn, all against one deadline.
// The listing reports failure as -1 with an error code, while the probe answers 0 for bad
// arguments, failed lookups and unreachable hosts alike. Nothing is kept between calls.
constexpr char kSource[] = "net";
constexpr char kInfoConf[] = "/etc/velkinfo.conf";

// Callers pass an array of these records, so a changed size would shift every record after the
// first; the build stops instead.
static_assert(sizeof(VLIBNetIfInfo) == 132, "interface record is 132 bytes");

struct Interface {
  std::string name;
  std::string ipv4, netmask;  // of its first IPv4 address; empty when none
  bool loopback = false;
};

std::string Dotted(const sockaddr *sa) {
  // A missing netmask arrives here as null and becomes an empty string.
  if (sa == nullptr || sa->sa_family != AF_INET) return "";
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, text, sizeof text);
  return text;
}

// Every interface the kernel lists, in its order, once each.
bool ListInterfaces(std::vector<Interface> *out) {
  ifaddrs *raw = nullptr;
  if (getifaddrs(&raw) != 0) return false;
  IfAddrs list(raw);
  for (ifaddrs *a = list.get(); a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    Interface *it = nullptr;
    for (auto &known : *out)
      if (known.name == a->ifa_name) it = &known;
    if (it == nullptr) {
      out->push_back(Interface{a->ifa_name, "", "", (a->ifa_flags & IFF_LOOPBACK) != 0});
      it = &out->back();
    }
    if (it->ipv4.empty() && a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET) {
      it->ipv4 = Dotted(a->ifa_addr);
      it->netmask = Dotted(a->ifa_netmask);
    }
  }
  return true;
}

// The names of "ha_interfaces" in /etc/velkinfo.conf; none without the file.
bool HaNames(std::vector<std::string> *names) {
  int need = VLIBCFileGetKeyValue(kInfoConf, "ha_interfaces", nullptr, 0, 0);
  // A missing file counts as an empty list; any other failure to read the key is an error.
  if (need < 0) return access(kInfoConf, F_OK) != 0 && errno == ENOENT;
  if (need == 0) return true;
  std::string value(static_cast<size_t>(need), '\0');
  int len = VLIBCFileGetKeyValue(kInfoConf, "ha_interfaces", value.data(), need, 0);
  if (len < 0) return false;
  // Cut at the first NUL, so unused buffer bytes don't become part of the last name.
  value.resize(std::strlen(value.c_str()));
  std::string_view rest(value);
  // "eth0, ,bond0" gives "eth0" and "bond0": blanks are trimmed and an item of blanks alone is
  // dropped.
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    size_t b = item.find_first_not_of(" \t");
    size_t e = item.find_last_not_of(" \t");
    if (b != std::string_view::npos) names->emplace_back(item.substr(b, e - b + 1));
  }
  return true;
}

void Fill(const Interface &in, int kind, VLIBNetIfInfo *rec) {
  std::memset(rec, 0, sizeof *rec);
  CopyOut(in.name, rec->szName, sizeof rec->szName);
  CopyOut(in.ipv4, rec->szIPv4, sizeof rec->szIPv4);
  CopyOut(in.netmask, rec->szNetmask, sizeof rec->szNetmask);
  rec->kind = kind;
}

int GetInterfaceInfo(VLIBNetIfInfo *info, int n, int kind) {
  // n is the capacity of info; 0 is allowed and yields 0. Interfaces beyond n are dropped
  // silently, so a result equal to n may mean there are more.
  if (info == nullptr || n < 0 || (kind != VLIBNET_KIND_NORMAL && kind != VLIBNET_KIND_HA)) {
    VLIBC_SET_ERR(VLIBC_ERR_BADARG);
    return -1;
  }
  std::vector<Interface> all;
  if (!ListInterfaces(&all)) {
    VLIBC_SET_ERR(ErrnoCode(Op::kRead, errno));
    return -1;
  }
  int filled = 0;
  if (kind == VLIBNET_KIND_NORMAL) {
    for (const auto &in : all) {
      if (filled == n) break;
      if (in.loopback || in.ipv4.empty()) continue;
      Fill(in, kind, &info[filled++]);
    }
    return filled;
  }
  std::vector<std::string> names;
  if (!HaNames(&names)) {
    VLIBC_SET_ERR(VLIBC_ERR_READ);
    return -1;
  }
  // In the setting's order; a name the machine does not have is left out.
  for (const auto &name : names) {
    if (filled == n) break;
    // Unlike the normal kind, loopback and address-less interfaces are kept here, the latter with
    // empty address fields.
    for (const auto &in : all) {
      if (in.name != name) continue;
      Fill(in, kind, &info[filled++]);
      break;
    }
  }
  return filled;
}

int MillisLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket &) = delete;
  Socket &operator=(const Socket &) = delete;
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

bool ConnectOne(const addrinfo *ai, std::chrono::steady_clock::time_point deadline) {
  // Non-blocking, so connect returns at once and the poll below can enforce the deadline.
  Socket sock(socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                     ai->ai_protocol));
  const int fd = sock.get();
  if (fd < 0) return false;
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return true;
  if (errno != EINPROGRESS) return false;
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    int r = poll(&p, 1, MillisLeft(deadline));
    // The wait is recomputed from the fixed deadline, so repeated signals can't prolong it.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    int err = 0;
    socklen_t len = sizeof err;
    // A failed connection also makes the socket writable; only SO_ERROR tells the two apart.
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
}

int IsConnected(const char *host, int port, int seconds) {
  if (host == nullptr || *host == '\0' || port <= 0 || port > 65535) return 0;
  // Set before the name lookup, so time spent there counts too. With seconds at 0 or below, poll
  // only checks without waiting.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(seconds > 0 ? seconds : 0);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo could list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo *raw = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host, service.c_str(), &hints, &raw) != 0) return 0;
  AddrInfo list(raw);
  // One attempt per address while time is left; an address that refuses at
  // once leaves the rest of the time to the next.
  for (const addrinfo *ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    if (ConnectOne(ai, deadline)) return 1;
    if (MillisLeft(deadline) == 0) break;
  }
  return 0;
}

}  // namespace
}  // namespace vlibc

extern "C" int VLIBNetGetInterfaceInfo(VLIBNetIfInfo *pInfo, int n, int kind) {
  return vlibc::Guarded(vlibc::kSource, -1,
                        [&] { return vlibc::GetInterfaceInfo(pInfo, n, kind); });
}

extern "C" int BlVLIBIsConnected(const char *szHost, int port, int seconds) {
  return vlibc::Guarded(vlibc::kSource, 0,
                        [&] { return vlibc::IsConnected(szHost, port, seconds); });
}
