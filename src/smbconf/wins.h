// The WINS server setting and the [global] key setter: the steps the tests
// reach, the files they work on, and a holder for a taken platform lock.
#ifndef VELK_SMBCONF_WINS_H
#define VELK_SMBCONF_WINS_H

#include <string>
#include <string_view>

#include "vlibc.h"

namespace velk::smbconf {

inline constexpr char kSmbConf[] = "/etc/samba/smb.conf";
inline constexpr char kVelkInfo[] = "/etc/velkinfo.conf";
inline constexpr char kWinsServerKey[] = "wins server";

inline constexpr unsigned kSmbConfRead = 0x45;
inline constexpr unsigned kSmbConfWrite = 0x46;
inline constexpr unsigned kWinsWrite = 0x8C6;

// A platform lock taken by this scope. Release() hands back the platform's
// result so that the caller can report a failed release; a lock still held
// when the scope ends (an exception on the way out) is released quietly.
class HeldLock {
 public:
  HeldLock() = default;
  HeldLock(const HeldLock &) = delete;
  HeldLock &operator=(const HeldLock &) = delete;
  ~HeldLock() {
    if (held_) VLIBCFileUnlock(base_);
  }
  // Waits up to 10 seconds; true when held.
  bool Take(unsigned word) {
    if (VLIBCFileLock(word, 10) != 0) return false;
    base_ = word & ~0xFu;
    held_ = true;
    return true;
  }
  // 0 when there was nothing to release.
  int Release() {
    if (!held_) return 0;
    held_ = false;
    return VLIBCFileUnlock(base_);
  }

 private:
  unsigned base_ = 0;
  bool held_ = false;
};

// What smb.conf can hold as one setting: a value without a line break and
// not ending in a backslash (Samba would continue it onto the next line); a
// key that also holds no '=', '[' or ']'.
inline bool IsStorableValue(std::string_view v) {
  return v.find_first_of("\r\n") == std::string_view::npos && (v.empty() || v.back() != '\\');
}
inline bool IsStorableKey(std::string_view k) {
  return k.find_first_of("\r\n=[]") == std::string_view::npos;
}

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
