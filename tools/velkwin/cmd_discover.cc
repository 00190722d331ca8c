// discover: what a join of a domain would meet, found without joining: the
// domain's controllers from DNS, their ports, the domain's NetBIOS name,
// the clock offset, and the library's own name checks. Each finding says
// what to do about it.
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "commands.h"
#include "dc_probe.h"
#include "json.h"
#include "velksvc.h"
#include "velkwins.h"
#include "vlibc.h"

namespace velkwin {
namespace {

// Kerberos refuses a clock further off than this (its default skew).
constexpr long long kMaxSkew = 300;

// Something that would stop or trouble a join, and what to do about it.
struct Finding {
  // Kept as two texts: the report joins them with a colon, while JSON gives them separate keys.
  std::string text, todo;
};

// Reads one value from the kAdsInfo file; a missing key and an empty value both give "". Discover
// calls it only after VELKWinsGetAdsInfo has succeeded, so that an earlier run's values are not
// taken for this controller's.
std::string AdsInfoValue(const char *key) {
  char buf[512] = "";
  return VLIBCFileGetKeyValue(kAdsInfo, key, buf, sizeof buf, 0) > 0 ? buf : "";
}

// Whatever is not named here counts as SMB, so a port of another service added to kAllPorts needs
// its own case.
std::string PortWord(int port) {
  switch (port) {
    case 53: return "DNS";
    case 88: return "Kerberos";
    case 389: return "LDAP";
    default: return "SMB";
  }
}

// Gathers everything first and prints last. Problems do not end the run: each adds a Finding and
// the later checks go on with what is known, so one run shows them all. The exit status is kFailed
// as soon as there is one finding, even though the report is complete.
int Discover(const Command &cmd, const Args &a) {
  const std::string domain = a.positional[0];
  // A leading "-" is most likely a mistyped option, and blanks, slashes or line breaks can't be
  // part of a DNS domain name. Such input is a usage fault, caught before any DNS query.
  if (domain.empty() || domain[0] == '-' || domain[0] == '.' ||
      domain.find_first_of(" /\\\t\r\n") != std::string::npos)
    return UsageFail(cmd, "\"" + Printable(domain) + "\" is no DNS domain name");
  std::vector<Finding> findings;

  // The controllers, as a member finds them.
  std::vector<Controller> dcs;
  std::string srv, why;
  FindControllers(domain, &dcs, &srv, &why);
  if (dcs.empty())
    findings.push_back({"DNS gives no domain controller of " + domain + " (" + srv + ": " +
                                  why + ")",
                        "check the domain's name, and that /etc/resolv.conf names the domain's "
                        "DNS servers"});
  // Addresses are filled in place, before CheckPorts gets the same list. A controller without one
  // stays in the list, so the report can still name it.
  for (Controller &c : dcs) {
    c.address = FirstIpv4(c.name);
    if (c.address.empty())
      findings.push_back({"the controller " + c.name + " has no IPv4 address in DNS",
                          "add its A record, or give the join --dc with its address"});
  }
  CheckPorts(&dcs, kAllPorts);
  const Controller *reached = nullptr;
  for (const Controller &c : dcs) {
    // A missing address already has its finding; listing its ports as closed would report the same
    // cause twice.
    if (c.address.empty()) continue;
    std::string closed;
    // Collects the closed ports into one finding per controller, such as "88, 389", instead of one
    // for each port.
    for (const PortCheck &p : c.ports)
      if (!p.open) closed += (closed.empty() ? "" : ", ") + std::to_string(p.port);
    if (!closed.empty())
      findings.push_back({
                          "the controller " + c.name + " (" + c.address + ") does not answer on " +
                              closed,
                          c.Reachable() ? "open the ports between this appliance and it"
                                        : "check that it runs, and the network and firewalls "
                                          "between it and this appliance"});
    // The first reachable controller in list order is kept, and it alone is asked for the domain's
    // data below. The pointer stays valid because dcs is not changed any more.
    if (!reached && c.Reachable()) reached = &c;
  }
  // An empty list has its own finding above, so this one is for controllers that exist but do not
  // answer.
  if (!dcs.empty() && !reached)
    findings.push_back({"no domain controller answered on LDAP (389)",
                        "a join can't work before one does; give it --dc with a controller "
                        "that answers"});

  // What the controller says: the domain's NetBIOS name and its clock.
  std::string netbios_domain, realm;
  long long offset = 0;
  bool have_offset = false;
  if (reached) {
    ClearError();
    // Asked by address, so the answer comes from the very controller whose ports were just
    // checked.
    if (VELKWinsGetAdsInfo(reached->address.c_str()) == 0) {
      netbios_domain = AsciiUpper(AdsInfoValue("workgroup"));
      realm = AdsInfoValue("Realm");
      std::string t = AdsInfoValue("Server_time_offset");
      char *end = nullptr;
      errno = 0;
      // An offset of 0 is a real result, so have_offset tells it from none at all. It needs a text
      // with digits at its front and no overflow: "-412" gives -412, an empty text leaves it
      // false.
      offset = std::strtoll(t.c_str(), &end, 10);
      have_offset = !t.empty() && errno == 0 && end != t.c_str();
    }
    // Reached both when the query failed and when it succeeded without a realm; either way the
    // controller gave nothing a join could use.
    if (realm.empty())
      findings.push_back({"the controller " + reached->address +
                                    " answers on 389 but gives no domain information",
                          "check that it is an Active Directory domain controller"});
    // Tested in both directions, since the clock may be ahead or behind. Exactly 300 s still
    // passes; -412 is reported as 412 s off.
    if (have_offset && (offset > kMaxSkew || offset < -kMaxSkew))
      findings.push_back({
                          "this appliance's clock is " + std::to_string(offset < 0 ? -offset : offset) +
                              " s off the controller's; Kerberos refuses more than 300 s",
                          "set the clock, or point the time source at the domain controller"});
  }

  // The library's own checks, as the join runs them.
  char own[256] = "";
  std::string netbios_name = VELKWinsGetSMBNetbiosName(own, sizeof own) == 0 ? own : "";
  // Both names must be known, or two empty ones would count as a clash. Case is ignored because
  // NetBIOS names do not distinguish it.
  bool clash = !netbios_name.empty() && !netbios_domain.empty() &&
               strcasecmp(netbios_name.c_str(), netbios_domain.c_str()) == 0;
  if (clash)
    findings.push_back({
                        "this appliance's NetBIOS name " + netbios_name + " is the domain's",
                        "give the appliance another name (smb.conf's \"netbios name\", or its "
                        "host name)"});
  // The controller's own realm is preferred to what was typed; the typed name serves when no
  // controller answered. The conflict check, the DNS name and the suggested join command all use
  // this one value.
  const std::string dns_domain = realm.empty() ? domain : realm;
  char taken[256] = "";
  // 1 means the name is taken and 0 that it is free or this appliance's own; any other result is
  // shown as "not checked". Only 1 adds a finding, so a check that could not be made does not
  // block the verdict.
  int conflict = VELKWinsCheckDNSHostConflict(dns_domain.c_str(), taken, sizeof taken);
  const std::string dns_name = netbios_name.empty() ? "" : netbios_name + "." + dns_domain;
  if (conflict == 1)
    findings.push_back({"the DNS name " + dns_name + " is taken by " + taken,
                        "remove that record at the domain's DNS, or give the appliance another "
                        "name"});

  const bool problems = !findings.empty();

  // JSON is printed in full with problems too, and unknown values appear as null rather than being
  // left out, so a script finds the same top-level keys each time. "ready" and the exit status
  // come from the same flag.
  if (a.Has("json")) {
    json::Writer w;
    w.BeginObject().Key("domain").String(domain).Key("srv").String(srv);
    w.Key("controllers").BeginArray();
    for (const Controller &c : dcs) {
      w.BeginObject().Key("name").String(c.name).Key("priority").Int(c.priority);
      w.Key("weight").Int(c.weight).Key("address");
      if (c.address.empty()) w.Null(); else w.String(c.address);
      w.Key("ports").BeginArray();
      for (const PortCheck &p : c.ports)
        w.BeginObject().Key("port").Int(p.port).Key("open").Bool(p.open).Key("ms").Int(p.ms)
            .EndObject();
      w.EndArray().EndObject();
    }
    w.EndArray();
    w.Key("realm");
    if (realm.empty()) w.Null(); else w.String(realm);
    w.Key("netbios_domain");
    if (netbios_domain.empty()) w.Null(); else w.String(netbios_domain);
    w.Key("clock_offset");
    if (have_offset) w.Int(offset); else w.Null();
    w.Key("netbios_name");
    if (netbios_name.empty()) w.Null(); else w.String(netbios_name);
    w.Key("netbios_name_is_the_domains").Bool(clash);
    w.Key("dns_name");
    if (dns_name.empty()) w.Null(); else w.String(dns_name);
    w.Key("dns_name_taken_by");
    if (conflict == 1) w.String(taken); else w.Null();
    w.Key("findings").BeginArray();
    for (const Finding &f : findings)
      w.BeginObject().Key("text").String(f.text).Key("todo").String(f.todo).EndObject();
    w.EndArray().Key("ready").Bool(!problems).EndObject();
    std::printf("%s\n", w.text().c_str());
    return problems ? kFailed : kOk;
  }

  std::printf("domain %s\n", Printable(domain).c_str());
  std::printf("controllers (%s):%s\n", Printable(srv).c_str(), dcs.empty() ? " none" : "");
  for (const Controller &c : dcs) {
    std::printf("  %s %s\n", Printable(c.name).c_str(),
                c.address.empty() ? "(no address)" : c.address.c_str());
    for (const PortCheck &p : c.ports) {
      if (p.open)
        std::printf("    %-3d %-8s answers (%lld ms)\n", p.port, PortWord(p.port).c_str(), p.ms);
      else if (p.ms >= kConnectSeconds * 1000L - 50)
        std::printf("    %-3d %-8s no answer within %d s\n", p.port, PortWord(p.port).c_str(),
                    kConnectSeconds);
      else
        std::printf("    %-3d %-8s refused or unreachable (%lld ms)\n", p.port,
                    PortWord(p.port).c_str(), p.ms);
    }
  }
  std::printf("realm: %s\n", realm.empty() ? "-" : Printable(realm).c_str());
  std::printf("NetBIOS name of the domain (the workgroup once joined): %s\n",
              netbios_domain.empty() ? "-" : Printable(netbios_domain).c_str());
  if (have_offset)
    std::printf("clock offset to the controller: %lld s\n", offset);
  else
    std::printf("clock offset to the controller: -\n");
  std::printf("this appliance's NetBIOS name: %s%s\n",
              netbios_name.empty() ? "-" : Printable(netbios_name).c_str(),
              clash ? " (the domain's own)" : "");
  std::printf("its DNS name: %s (%s)\n", dns_name.empty() ? "-" : Printable(dns_name).c_str(),
              conflict == 1 ? ("taken by " + std::string(taken)).c_str()
                            : conflict == 0 ? "free, or this appliance's" : "not checked");
  // The suggested command appears only when nothing was found; otherwise the same list that
  // decided this is printed as the steps to take.
  if (findings.empty()) {
    std::printf("ready to join: velkwin join %s USER\n", Printable(dns_domain).c_str());
    return kOk;
  }
  std::printf("to do before a join:\n");
  for (const Finding &f : findings)
    std::printf("  - %s: %s\n", Printable(f.text).c_str(), Printable(f.todo).c_str());
  return kFailed;
}

}  // namespace

// Exactly one positional argument is demanded, which lets Discover read positional[0] unchecked.
std::vector<Command> DiscoverCommands() {
  return {{"discover", "DOMAIN",
           "what a join of DOMAIN would meet: controllers, their ports, names, clock",
           {{"json", nullptr, "print JSON"}}, 1, 1, Discover}};
}

}  // namespace velkwin
