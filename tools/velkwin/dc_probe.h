// Finding a domain's controllers in DNS and trying their ports, for
// discover and for naming an unreachable controller after a failed join.
#ifndef VELKWIN_DC_PROBE_H
#define VELKWIN_DC_PROBE_H

#include <string>
#include <vector>

namespace velkwin {

inline constexpr int kAllPorts[] = {53, 88, 389, 445};
inline constexpr int kConnectSeconds = 2;

struct PortCheck {
  int port = 0;
  bool open = false;
  long long ms = 0;  // what the try took
};

struct Controller {
  std::string name;     // the SRV record's target, or the address given
  int priority = 0, weight = 0;
  std::string address;  // IPv4, empty when the name does not resolve
  std::vector<PortCheck> ports;
  bool Answers(int port) const;
  bool Reachable() const { return Answers(389); }
};

// The SRV records of name, best first. false when DNS gave none (why says
// what it said).
bool LookupSrv(const std::string &name, std::vector<Controller> *out, std::string *why);
// The domain's controllers as a member finds them (_ldap._tcp.dc._msdcs,
// then _ldap._tcp); *srv names the record asked.
bool FindControllers(const std::string &domain, std::vector<Controller> *out, std::string *srv,
                     std::string *why);
std::string FirstIpv4(const std::string &host);
// Tries every port of every controller with an address, all at once, so
// that it takes as long as the slowest try, not their sum; each try gives
// up after the seconds given.
void CheckPorts(std::vector<Controller> *dcs, const std::vector<int> &ports,
                int seconds = kConnectSeconds);
template <size_t N>
void CheckPorts(std::vector<Controller> *dcs, const int (&ports)[N]) {
  CheckPorts(dcs, std::vector<int>(ports, ports + N));
}

}  // namespace velkwin

#endif  // VELKWIN_DC_PROBE_H
