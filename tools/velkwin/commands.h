// The subcommands, by family; main.cc puts them in one table.
#ifndef VELKWIN_COMMANDS_H
#define VELKWIN_COMMANDS_H

#include <vector>

#include "cli.h"

namespace velkwin {

std::vector<Command> MembershipCommands();  // join, leave, status, test-join, change-password
std::vector<Command> CacheCommands();       // users, groups, ous, refresh, -updateDomain, lockout
std::vector<Command> SettingsCommands();    // sid, name-of, id-of, trusts, wins, admins, ...

}  // namespace velkwin

#endif  // VELKWIN_COMMANDS_H
