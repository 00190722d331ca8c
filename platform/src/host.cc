// The host's own name and addresses, and the addresses a name resolves to.
// Both sides come out of inet_ntop, so one address always has one text and
// the library can compare entries character for character.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "internal.h"
#include "velksvc.h"

namespace vlibc {
namespace {

constexpr char kSource[] = "host";

static_assert(sizeof(VELKIPEntry) == 52, "address entry is 52 bytes");
static_assert(offsetof(VELKIPEntry, family) == 48, "family at byte 48");
static_assert(sizeof(VELKIPv6Entry) == 60, "IPv6 entry is 60 bytes");

// The address of an AF_INET or AF_INET6 socket address as text; "" otherwise.
std::string Text(const sockaddr *sa) {
  char text[INET6_ADDRSTRLEN] = "";
  if (sa == nullptr) return "";
  if (sa->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, text, sizeof text);
  else if (sa->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr, text,
              sizeof text);
  return text;
}

int PrefixLen(const sockaddr *mask) {
  if (mask == nullptr || mask->sa_family != AF_INET6) return 0;
  const auto &bytes = reinterpret_cast<const sockaddr_in6 *>(mask)->sin6_addr.s6_addr;
  int bits = 0;
  for (unsigned char b : bytes) bits += __builtin_popcount(b);
  return bits;
}

// The record's name, read no further than its field.
std::string NameOf(const VLIBNetIfInfo *rec) {
  return std::string(rec->szName, strnlen(rec->szName, sizeof rec->szName));
}

int GetHostname(char *buf, int cb) {
  if (buf == nullptr || cb <= 0) {
    VLIBC_SET_ERR(VLIBC_ERR_BADARG);
    return -1;
  }
  buf[0] = '\0';
  // POSIX leaves the result unterminated when it was cut; ask with room to spare.
  char name[HOST_NAME_MAX + 2] = "";
  if (gethostname(name, sizeof name - 1) != 0) {
    VLIBC_SET_ERR(ErrnoCode(Op::kRead, errno));
    return -1;
  }
  if (name[0] == '\0') {
    VLIBC_SET_ERR(VLIBC_ERR_NOTFOUND);
    return -1;
  }
  CopyOut(name, buf, cb);
  return static_cast<int>(std::strlen(buf));
}

int LookupIP(const char *host, VELKIPEntry *entries, int n, int family) {
  if (host == nullptr || *host == '\0' || entries == nullptr || n < 0 ||
      (family != 0 && family != AF_INET && family != AF_INET6)) {
    VLIBC_SET_ERR(VLIBC_ERR_BADARG);
    return -1;
  }
  addrinfo hints{};
  hints.ai_family = family == 0 ? AF_UNSPEC : family;
  // One socket type, or every address would come back once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *raw = nullptr;
  int rc = getaddrinfo(host, nullptr, &hints, &raw);
  if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_ADDRFAMILY) return 0;
  if (rc != 0) {
    VLIBC_SET_ERR(rc == EAI_MEMORY ? VLIBC_ERR_NOMEM : VLIBC_ERR_READ);
    return -1;
  }
  AddrInfo list(raw);
  int filled = 0;
  for (const addrinfo *ai = list.get(); ai != nullptr && filled < n; ai = ai->ai_next) {
    std::string text = Text(ai->ai_addr);
    if (text.empty()) continue;
    bool seen = false;
    for (int i = 0; i < filled && !seen; i++)
      seen = entries[i].family == ai->ai_family && text == entries[i].szAddr;
    if (seen) continue;
    VELKIPEntry &e = entries[filled++];
    std::memset(&e, 0, sizeof e);
    CopyOut(text, e.szAddr, sizeof e.szAddr);
    e.family = ai->ai_family;
  }
  return filled;
}

// Calls fn(ifaddrs entry) for each address of the named interface, in the
// kernel's order, until it returns false. false when the list can't be had.
template <typename Fn>
bool EachAddress(const std::string &name, Fn &&fn) {
  ifaddrs *raw = nullptr;
  if (getifaddrs(&raw) != 0) {
    VLIBC_SET_ERR(ErrnoCode(Op::kRead, errno));
    return false;
  }
  IfAddrs list(raw);
  for (const ifaddrs *a = list.get(); a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr || a->ifa_addr == nullptr || name != a->ifa_name) continue;
    if (!fn(a)) break;
  }
  return true;
}

int GetIPv4(const VLIBNetIfInfo *rec, char *buf, int cb) {
  if (rec == nullptr || buf == nullptr || cb <= 0) {
    VLIBC_SET_ERR(VLIBC_ERR_BADARG);
    return -1;
  }
  buf[0] = '\0';
  std::string found;
  if (!EachAddress(NameOf(rec), [&](const ifaddrs *a) {
        if (a->ifa_addr->sa_family != AF_INET) return true;
        found = Text(a->ifa_addr);
        return false;
      }))
    return -1;
  if (found.empty()) {
    VLIBC_SET_ERR(VLIBC_ERR_NOTFOUND);
    return -1;
  }
  CopyOut(found, buf, cb);
  return 1;
}

int GetIPv6(const VLIBNetIfInfo *rec, VELKIPv6Entry *entries, int n) {
  if (rec == nullptr || entries == nullptr || n < 0) {
    VLIBC_SET_ERR(VLIBC_ERR_BADARG);
    return -1;
  }
  int filled = 0;
  if (!EachAddress(NameOf(rec), [&](const ifaddrs *a) {
        if (filled == n) return false;
        if (a->ifa_addr->sa_family != AF_INET6) return true;
        VELKIPv6Entry &e = entries[filled++];
        std::memset(&e, 0, sizeof e);
        CopyOut(Text(a->ifa_addr), e.szAddr, sizeof e.szAddr);
        e.prefixLen = PrefixLen(a->ifa_netmask);
        return true;
      }))
    return -1;
  return filled;
}

}  // namespace
}  // namespace vlibc

extern "C" int VELKLnxGetHostname(char *szBuf, int cbBuf) {
  return vlibc::Guarded(vlibc::kSource, -1, [&] { return vlibc::GetHostname(szBuf, cbBuf); });
}

extern "C" int VELKNetLookupIP(const char *szHost, VELKIPEntry *pEntries, int nMax, int family) {
  return vlibc::Guarded(vlibc::kSource, -1,
                        [&] { return vlibc::LookupIP(szHost, pEntries, nMax, family); });
}

extern "C" int VELKILnxGetIP(const VLIBNetIfInfo *pIf, char *szBuf, int cbBuf) {
  return vlibc::Guarded(vlibc::kSource, -1, [&] { return vlibc::GetIPv4(pIf, szBuf, cbBuf); });
}

extern "C" int VELKLnxV6IPGet(const VLIBNetIfInfo *pIf, VELKIPv6Entry *pEntries, int nMax) {
  return vlibc::Guarded(vlibc::kSource, -1, [&] { return vlibc::GetIPv6(pIf, pEntries, nMax); });
}
