#include "dc_probe.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "vlibc.h"

namespace velkwin {

bool Controller::Answers(int port) const {
  for (const PortCheck &p : ports)
    if (p.port == port && p.open) return true;
  return false;
}

bool LookupSrv(const std::string &name, std::vector<Controller> *out, std::string *why) {
  struct __res_state rs;
  std::memset(&rs, 0, sizeof rs);
  if (res_ninit(&rs) != 0) {
    *why = "the resolver can't be set up";
    return false;
  }
  // A server that does not answer is reported after seconds, not minutes.
  rs.retrans = 2;
  // Set after res_ninit, which would overwrite both values with the configured ones.
  rs.retry = 1;
  unsigned char answer[8192];
  int n = res_nquery(&rs, name.c_str(), ns_c_in, ns_t_srv, answer, sizeof answer);
  int herr = rs.res_h_errno;
  res_nclose(&rs);
  if (n < 0) {
    switch (herr) {
      case HOST_NOT_FOUND: *why = "no such name"; break;
      case NO_DATA: *why = "no SRV records"; break;
      case TRY_AGAIN: *why = "no DNS server answered"; break;
      default: *why = "DNS failed"; break;
    }
    return false;
  }
  ns_msg msg;
  // res_nquery may return the full length of an answer that did not fit, so the length is cut to
  // the buffer: 9000 becomes 8192.
  if (ns_initparse(answer, std::min(n, static_cast<int>(sizeof answer)), &msg) != 0) {
    *why = "the DNS answer can't be read";
    return false;
  }
  for (int i = 0; i < ns_msg_count(msg, ns_s_an); i++) {
    ns_rr rr;
    // SRV data is priority, weight and port, two bytes each, then a name of at least one byte,
    // hence 7. Other records, such as a CNAME, are passed over.
    if (ns_parserr(&msg, ns_s_an, i, &rr) != 0 || ns_rr_type(rr) != ns_t_srv ||
        ns_rr_rdlen(rr) < 7)
      continue;
    const unsigned char *rd = ns_rr_rdata(rr);
    char target[NS_MAXDNAME];
    // The name may be compressed and point back into the message, so expanding it needs the bounds
    // of the whole message.
    if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), rd + 6, target, sizeof target) < 0)
      continue;
    Controller c;
    c.priority = ns_get16(rd);
    c.weight = ns_get16(rd + 2);
    c.name = target;
    out->push_back(c);
  }
  // Looks at the whole vector, so callers pass in an empty one.
  if (out->empty()) {
    *why = "no SRV records";
    return false;
  }
  // Lower priority first, then higher weight: (0,100), (0,50), (10,200). Equal entries keep the
  // order of the answer.
  std::stable_sort(out->begin(), out->end(), [](const Controller &a, const Controller &b) {
    return a.priority != b.priority ? a.priority < b.priority : a.weight > b.weight;
  });
  return true;
}

bool FindControllers(const std::string &domain, std::vector<Controller> *out, std::string *srv,
                     std::string *why) {
  *srv = "_ldap._tcp.dc._msdcs." + domain;
  if (LookupSrv(*srv, out, why)) return true;
  // When both lookups fail, the caller keeps the name and reason of the first; this second reason
  // is dropped.
  std::string other_why;
  if (LookupSrv("_ldap._tcp." + domain, out, &other_why)) {
    *srv = "_ldap._tcp." + domain;
    return true;
  }
  return false;
}

std::string FirstIpv4(const std::string &host) {
  struct addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return "";
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr, text, sizeof text);
  freeaddrinfo(res);
  return text;
}

void CheckPorts(std::vector<Controller> *dcs, const std::vector<int> &ports, int seconds) {
  std::vector<std::thread> workers;
  for (Controller &c : *dcs) {
    if (c.address.empty()) continue;
    c.ports.assign(ports.size(), PortCheck{});
    for (size_t i = 0; i < ports.size(); i++) {
      PortCheck *p = &c.ports[i];
      p->port = ports[i];
      const std::string address = c.address;
      workers.emplace_back([p, address, seconds] {
        auto t0 = std::chrono::steady_clock::now();
        p->open = BlVLIBIsConnected(address.c_str(), p->port, seconds) != 0;
        p->ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - t0)
                    .count();
      });
    }
  }
  for (std::thread &t : workers) t.join();
}

}  // namespace velkwin
