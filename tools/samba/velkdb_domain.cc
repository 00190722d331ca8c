// Which domain answered.
#include "velkdb_domain.h"

#include <netdb.h>
#include <sys/socket.h>

#include <string_view>
#include <vector>

#include "passthrough.h"
#include "text.h"
#include "velkdb_dn.h"

namespace velkadapter {
namespace {

bool IsDomainSid(std::string_view sid) {
  // S-1-5-21 and three sub-authorities.
  if (sid.substr(0, 9) != "S-1-5-21-") return false;
  int dashes = 0;
  for (char c : sid.substr(9)) {
    if (c == '-') {
      dashes++;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dashes == 2;
}

bool ValidNetbiosName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  return true;
}

bool ValidHostName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          c == '-' || c == '.'))
      return false;
  return true;
}

// Whether `address` (as the lookup printed it) is one that `server` names.
bool ServerHasAddress(const std::string &server, const std::string &address) {
  addrinfo hints = {};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *list = nullptr;
  if (getaddrinfo(server.c_str(), nullptr, &hints, &list) != 0) return false;
  bool found = false;
  for (addrinfo *a = list; a != nullptr && !found; a = a->ai_next) {
    char text[NI_MAXHOST];
    if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) ==
        0)
      found = address == text;
  }
  freeaddrinfo(list);
  return found;
}

// The controller (stock net's CLDAP lookup: the domain's DNS and NetBIOS
// names and the controller's host name, which Kerberos needs). Stock net
// falls back to the joined domain's controllers when -S names one that
// doesn't answer, so an answer counts only from the server named: that
// controller, one at that address, or one of that domain.
bool LookupController(const Args &args, Domain *d, std::string *err) {
  std::vector<std::string> cmd = {"ads", "lookup"};
  const std::vector<std::string> opts = NetOpts(args);
  cmd.insert(cmd.end(), opts.begin(), opts.end());
  std::string out;
  int rc = RunStockNetReading(cmd, [&](std::string_view s) { out.append(s); }, err);
  if (rc < 0) return false;
  if (rc != 0) {
    *err = "net ads lookup failed (exit status " + std::to_string(rc) + ")";
    return false;
  }
  d->dns = LowerAscii(ColonValue(out, "Domain").value_or(""));
  d->dc = LowerAscii(ColonValue(out, "Domain Controller").value_or(""));
  std::string netbios = ColonValue(out, "Pre-Win2k Domain").value_or("");
  std::string address = ColonValue(out, "Information for Domain Controller").value_or("");
  if (!args.server.empty() && !EqualNoCase(args.server, d->dc) &&
      !EqualNoCase(args.server, d->dns) && !ServerHasAddress(args.server, address)) {
    *err = "the controller that answered the lookup (" + address + ") is not " + args.server;
    return false;
  }
  if (!ValidHostName(d->dns) || !ValidHostName(d->dc)) {
    *err = "the lookup gave no usable domain or controller name";
    return false;
  }
  if (!ValidNetbiosName(netbios)) {
    *err = "the lookup gave no usable NetBIOS domain name";
    return false;
  }
  for (char &c : netbios)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  d->netbios = netbios;
  d->address = address.find_first_not_of("0123456789abcdefABCDEF.:") == std::string::npos
                   ? address
                   : std::string();
  return true;
}

// The domain object: the naming context's root, with the domain's SID.
bool ReadDomainObject(Directory &dir, Domain *d, std::string *err) {
  if (!dir.DefaultNamingContext(&d->dn, err)) return false;
  int found = 0;
  if (!dir.Search(d->dn, Scope::kBase, "(objectClass=domain)", {"objectSid", "lockoutDuration"},
                  [&](LdapRecord &&r, std::string *) {
                    found++;
                    if (const std::string *sid = r.Get("objectSid"); sid && r.Count("objectSid") == 1)
                      d->sid = *sid;
                    int64_t seconds = 0;
                    if (const std::string *v = r.Get("lockoutDuration");
                        v && LockoutSeconds(*v, &seconds))
                      d->lockout = seconds;
                    return true;
                  },
                  err))
    return false;
  if (found != 1 || !IsDomainSid(d->sid)) {
    *err = "the directory gave no domain object at " + d->dn;
    return false;
  }
  // The controller that answered the lookup serves the domain it named.
  if (!EqualNoCase(DnsNameOfDn(d->dn), d->dns)) {
    *err = "the controller serves \"" + DnsNameOfDn(d->dn) + "\", not \"" + d->dns + "\"";
    return false;
  }
  return true;
}


}  // namespace

std::unique_ptr<Directory> OpenDomain(const Args &args, const DirectoryOpener &open, Domain *d,
                                      std::string *err) {
  if (!LookupController(args, d, err)) return nullptr;
  std::unique_ptr<Directory> dir = open(d->dc, d->address, err);
  if (dir == nullptr || !ReadDomainObject(*dir, d, err)) return nullptr;
  return dir;
}

std::string LocalWorkgroup() {
  std::string out, err;
  // Its complaints about other settings are no concern of ours.
  if (RunStockTool("testparm", {"-s", "--parameter-name=workgroup"},
                   [&](std::string_view s) { out.append(s); }, &err, Stderr::kDrop) < 0)
    return {};
  return std::string(Trim(std::string_view(out).substr(0, out.find('\n'))));
}

}  // namespace velkadapter
