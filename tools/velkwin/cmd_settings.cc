// Identity questions, trusted domains and the SMB server's settings.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "velkwins.h"
#include "vlibc.h"

namespace velkwin {
namespace {

bool Json(const Args &a) { return a.Has("json"); }

// Decimal digits only, at most max.
bool IsNumber(const std::string &s, unsigned long long max) {
  // Twenty digits are the most a 64-bit value can have, so a longer string is refused before any
  // arithmetic. An empty string is no number either, which also catches the empty part of a SID
  // with two dashes in a row.
  if (s.empty() || s.size() > 20) return false;
  unsigned long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // Tests before multiplying, so v can neither pass max nor wrap around. With max 4294967295 and
    // v at 429496729, a next digit 5 gives the limit 429496729 and passes, while 6 gives 429496728
    // and is refused.
    if (v > (max - static_cast<unsigned>(c - '0')) / 10) return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

// "S-1-AUTHORITY-SUB..." with at least one sub-authority, each a 32-bit
// number and the authority a 48-bit one.
bool IsSid(const std::string &s) {
  // The length test comes first, so that indexing and compare stay inside the string. A small "s"
  // is accepted too.
  if (s.size() < 4 || (s[0] != 'S' && s[0] != 's') || s.compare(1, 3, "-1-") != 0) return false;
  // Skips the four characters "S-1-", so for S-1-5-21-7 the parts are 5, 21 and 7: the authority,
  // then the sub-authorities. "S-1-5" leaves a single part and is refused.
  std::vector<std::string> parts = Split(std::string_view(s).substr(4), '-');
  if (parts.size() < 2 || !IsNumber(parts[0], 0xFFFFFFFFFFFFull)) return false;
  for (size_t i = 1; i < parts.size(); i++)
    if (!IsNumber(parts[i], 0xFFFFFFFFull)) return false;
  return true;
}

// Ends without a closing bracket or a last number because the callers add to it: NameOf appends
// "-512" to show an account or group, IdOf shows it as it stands, for a domain.
constexpr char kSidForm[] = "a SID looks like S-1-5-21-1004336348-1177238915-682003330";

int Sid(const Command &cmd, const Args &a) {
  char sid[256] = "";
  ClearError();
  // This call reports success as 1, unlike the others here that return 0 for it. A 0 gets its own
  // hint below, and any other value is reported with the library's error alone.
  int rc = VELKWinsGetDomainSID(sid, sizeof sid);
  if (rc == 0) return Fail(cmd, "VELKWinsGetDomainSID", CaptureError(), "not joined or winbind is not running");
  if (rc != 1) return Fail(cmd, "VELKWinsGetDomainSID", CaptureError());
  PrintRecord({Str("sid", "domain SID", sid)}, Json(a));
  return kOk;
}

int NameOf(const Command &cmd, const Args &a) {
  // Checks the form only. Whether the SID exists is left to the lookup, whose failure is a command
  // failure and not a usage error.
  if (!IsSid(a.positional[0]))
    return UsageFail(cmd, "\"" + a.positional[0] + "\" is no SID (" + kSidForm + "-512)");
  char name[1024] = "";
  // Clears what an earlier call may have left, so that CaptureError below can only report this
  // lookup. The other commands do the same before their library call.
  ClearError();
  if (VELKWinsDomainNameGetBySid(a.positional[0].c_str(), name, sizeof name) != 0)
    return Fail(cmd, "VELKWinsDomainNameGetBySid", CaptureError(),
                "no name for " + a.positional[0]);
  PrintRecord({Str("sid", "SID", a.positional[0]), Str("name", "name", name)}, Json(a));
  return kOk;
}

int IdOf(const Command &cmd, const Args &a) {
  if (!IsSid(a.positional[0]))
    return UsageFail(cmd, "\"" + a.positional[0] + "\" is no domain SID (" + kSidForm + ")");
  // The RID goes to the library as text, so its range is checked here: 4294967295 passes,
  // 4294967296 does not.
  if (!IsNumber(a.positional[1], 0xFFFFFFFFull))
    return UsageFail(cmd, "\"" + a.positional[1] + "\" is no RID (a number such as 1104)");
  ClearError();
  int id = VELKWinsDomainSID2ID(a.positional[0].c_str(), a.positional[1].c_str());
  // Only a negative result means failure; 0 is printed as an ID like any other.
  if (id < 0)
    return Fail(cmd, "VELKWinsDomainSID2ID", CaptureError(),
                "no ID for " + a.positional[0] + "-" + a.positional[1]);
  PrintRecord({Str("sid", "SID", a.positional[0] + "-" + a.positional[1]), Int("id", "ID", id)},
              Json(a));
  return kOk;
}

int Trusts(const Command &cmd, const Args &a) {
  const std::string &what = a.positional[0];
  if (what == "update") {
    // The command table lets one or two arguments through for every form of trusts, so each form
    // checks its own count. Without this, a domain given to update would be silently ignored.
    if (a.positional.size() != 1) return UsageFail(cmd, "update takes no domain");
    ClearError();
    if (VELKWinsUpdateAllDomains() != 0)
      return Fail(cmd, "VELKWinsUpdateAllDomains", CaptureError());
    std::printf("trusted-domain lists updated\n");
    return kOk;
  }
  if (what != "fqdn" && what != "sid") return UsageFail(cmd, "expects update, fqdn DOMAIN or sid DOMAIN");
  // Must stay ahead of the next line, which reads the second argument.
  if (a.positional.size() != 2) return UsageFail(cmd, what + " needs a DOMAIN");
  const std::string &domain = a.positional[1];
  char buf[1024] = "";
  ClearError();
  bool fqdn = what == "fqdn";
  int rc = fqdn ? VELKWinsGetDomainFQDN(domain.c_str(), buf, sizeof buf)
                : VELKWinsGetDomainSidFromInfo(domain.c_str(), buf, sizeof buf);
  if (rc != 0)
    return Fail(cmd, fqdn ? "VELKWinsGetDomainFQDN" : "VELKWinsGetDomainSidFromInfo",
                CaptureError());
  // A call that succeeds but leaves the buffer empty found no such domain. The fresh LibError
  // keeps the report to that one sentence, as the library had no error to tell.
  if (!buf[0]) {
    LibError none;
    return Fail(cmd, fqdn ? "VELKWinsGetDomainFQDN" : "VELKWinsGetDomainSidFromInfo", none,
                domain + " is not among the trusted domains");
  }
  PrintRecord({Str("domain", "domain", domain),
               fqdn ? Str("fqdn", "DNS name", buf) : Str("sid", "SID", buf)},
              Json(a));
  return kOk;
}

int Wins(const Command &cmd, const Args &a) {
  const std::string &what = a.positional[0];
  if (what == "get") {
    if (a.positional.size() != 1) return UsageFail(cmd, "get takes no server");
    char buf[1024] = "";
    ClearError();
    if (VELKWinsGet(buf, sizeof buf) != 0) return Fail(cmd, "VELKWinsGet", CaptureError());
    // No server is a valid answer and not a failure: it is shown as a null field, so JSON readers
    // still find the key.
    PrintRecord({buf[0] ? Str("server", "WINS server", buf) : Null("server", "WINS server")},
                Json(a));
    return kOk;
  }
  if (what == "set") {
    // Counts arguments instead of looking for an empty one, because an empty SERVER is a request
    // of its own.
    if (a.positional.size() != 2)
      return UsageFail(cmd, "set needs a SERVER (\"\" for no manual server)");
    ClearError();
    if (VELKWinsSet(a.positional[1].c_str()) != 0) return Fail(cmd, "VELKWinsSet", CaptureError());
    std::printf("WINS server set\n");
    return kOk;
  }
  if (what == "check") {
    if (a.positional.size() != 1) return UsageFail(cmd, "check takes no server");
    ClearError();
    if (VELKWinsCheckWINS() != 0) return Fail(cmd, "VELKWinsCheckWINS", CaptureError());
    std::printf("WINS server checked\n");
    return kOk;
  }
  return UsageFail(cmd, "expects get, set SERVER or check");
}

int Admins(const Command &cmd, const Args &a) {
  const std::string &what = a.positional[0];
  if (what == "default") {
    // The options are declared for the whole command, so the parser accepts them with default as
    // well; refusing them here keeps a given name from being dropped unnoticed.
    if (a.Has("group") || a.Has("user")) return UsageFail(cmd, "default takes no --group or --user");
    ClearError();
    if (VELKWinsDomainAddAdminGroup() != 0)
      return Fail(cmd, "VELKWinsDomainAddAdminGroup", CaptureError());
    std::printf("admin users set to the domain's admin groups\n");
    return kOk;
  }
  if (what != "set") return UsageFail(cmd, "expects default or set");
  // Index 0 holds the groups and index 1 the users, in the order the library call takes them. An
  // option that was not given leaves its entry null, and that null is passed on.
  SzList lists[2];
  const char *options[2] = {"group", "user"};
  for (int i = 0; i < 2; i++) {
    std::vector<std::string> items = a.All(options[i]);
    if (items.empty()) continue;
    // Stays a raw pointer while it is filled, because the push takes its address and may put
    // another list in its place. An owner set up now could be left holding the old one.
    VLIBCSzList *l = VLIBCSzListAlloc(static_cast<int>(items.size()));
    if (!l) return Fail(cmd, "VLIBCSzListAlloc", CaptureError());
    for (const std::string &s : items)
      if (VLIBCSzListPush(&l, s.c_str()) < 0) {
        // Nothing owns this list yet, so it is freed by hand. A group list finished in the first
        // round is freed by its SzList on return.
        VLIBCSzListFree(l);
        return Fail(cmd, "VLIBCSzListPush", CaptureError());
      }
    lists[i].reset(l);
  }
  ClearError();
  if (VELKWinsDomainSetAdminList(lists[0].get(), lists[1].get()) != 0)
    return Fail(cmd, "VELKWinsDomainSetAdminList", CaptureError());
  std::printf("admin users set\n");
  return kOk;
}

int SetGlobal(const Command &cmd, const Args &a) {
  ClearError();
  // Key and value go on exactly as typed. The messages name the key only and never repeat the
  // value.
  if (VELKWinsSetGlobalSectionKey(a.positional[0].c_str(), a.positional[1].c_str()) != 0)
    return Fail(cmd, "VELKWinsSetGlobalSectionKey", CaptureError(), "setting " + a.positional[0]);
  std::printf("%s set\n", a.positional[0].c_str());
  return kOk;
}

int Schedule(const Command &cmd, const Args &a) {
  if (a.positional[0] != "remove-update") return UsageFail(cmd, "expects remove-update");
  ClearError();
  if (VELKWinsDomainRemoveUpdatePeriod() != 0)
    return Fail(cmd, "VELKWinsDomainRemoveUpdatePeriod", CaptureError());
  std::printf("removed the scheduled domain update, if there was one\n");
  return kOk;
}

}  // namespace

// The two numbers before each handler are the least and the most arguments it takes. Handlers
// index their arguments relying on the lower one, so lowering it needs a new check in the handler.
// The extra true on group and user goes with Admins reading them through All, as lists.
std::vector<Command> SettingsCommands() {
  const Option json = {"json", nullptr, "print JSON"};
  return {
      {"sid", "", "the SID of the domain the appliance is a member of", {json}, 0, 0, Sid},
      {"name-of", "SID", "the account or group name (\"DOMAIN\\name\") of a SID", {json}, 1, 1,
       NameOf},
      {"id-of", "SID RID", "the numeric ID of the account RID of the domain SID", {json}, 2, 2,
       IdOf},
      {"trusts", "update | fqdn DOMAIN | sid DOMAIN",
       "update the trusted-domain lists, or a trusted domain's DNS name or SID", {json}, 1, 2,
       Trusts},
      {"wins", "get | set SERVER | check", "the WINS server: show, set, or bring in line",
       {json}, 1, 2, Wins},
      {"admins", "default | set",
       "admin users: the domain's admin groups, or the groups and users given",
       {{"group", "NAME", "a group for set", true}, {"user", "NAME", "a user for set", true}}, 1,
       1, Admins},
      {"set-global", "KEY VALUE", "set one key of smb.conf's [global]", {}, 2, 2, SetGlobal},
      {"schedule", "remove-update", "remove the scheduled domain update", {}, 1, 1, Schedule},
  };
}

}  // namespace velkwin
