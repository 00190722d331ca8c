// The subcommands, by family; main.cc puts them in one table.
#ifndef VELKWIN_COMMANDS_H
#define VELKWIN_COMMANDS_H

#include <memory>
#include <vector>

#include "cache_form.h"
#include "cli.h"
#include "vlibc.h"

namespace velkwin {

// What "net ads info" said last (the library's capture, key=value lines).
inline constexpr const char *kAdsInfo = velk::cacheform::kAdsInfo;

// A platform string list the command owns.
struct ListFree {
  void operator()(VLIBCSzList *l) const { VLIBCSzListFree(l); }
};
using SzList = std::unique_ptr<VLIBCSzList, ListFree>;

std::vector<Command> MembershipCommands();  // join, leave, status, test-join, change-password
std::vector<Command> CacheCommands();       // users, groups, ous, refresh, -updateDomain, lockout
std::vector<Command> SettingsCommands();    // sid, name-of, id-of, trusts, wins, admins, ...
std::vector<Command> DiscoverCommands();    // discover
// Per domain: the accounts cached, the last refresh and whether in full,
// and when and how deletions were last looked for (velkwin status).
Field CacheStatus();

}  // namespace velkwin

#endif  // VELKWIN_COMMANDS_H
