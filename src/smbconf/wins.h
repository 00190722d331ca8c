// The WINS server setting: the steps the tests reach, and the key it keeps
// in smb.conf.
#ifndef VELK_SMBCONF_WINS_H
#define VELK_SMBCONF_WINS_H

#include <string>
#include <string_view>

#include "vlibc.h"

namespace velk::smbconf {

inline constexpr char kWinsServerKey[] = "wins server";

// wins_get: the first ","-separated entry of "wins server", whole, read
// under the smb.conf read lock; "" when absent or empty. 0 or -1 (logged).
int ReadWinsServer(std::string *first);

// wins_set: VELKWinsSet's body, and the decision that brings "wins server"
// and velkinfo.conf's "wins" into line given the server configured now
// (szOld) and the one asked for (szNew, "" for none). 0 or -1.
int SetWins(const char *szNew);
int DecideWins(const char *szOld, const char *szNew);

// wins_net_get_dhcp_wins: VELKWinsGetDhcpWins's body.
int GetDhcpWins(char *szBuf, int cbBuf);

}  // namespace velk::smbconf

#endif  // VELK_SMBCONF_WINS_H
