// Every writer of smb.conf's [global] (and of smbinfo.conf) at once: each
// reads the section, changes its own keys and writes it back, so one that
// wrote without the file's lock would put back a copy that lacks the others'
// keys.
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "join/join_steps.h"
#include "procs.h"
#include "sandbox/sandbox.h"
#include "velksvc.h"
#include "velkwins.h"
#include "vlibc.h"

namespace {

// Starts 48 processes that rewrite the same two files at once, then checks that no key was lost.
// Children wait at a gate until the parent has started them all, run their writes and report
// through their exit status. The parent reaps every child before it reads the files, so it sees
// the final state. Two kinds of evidence are used: keys unique to one process must all be there,
// while keys that several processes overwrite need only hold a value one of them wrote.
constexpr char kSmbConf[] = "/etc/samba/smb.conf";
constexpr char kSmbInfo[] = "/etc/samba/smbinfo.conf";
// Stands after [global], so a rewrite of that section has to carry it along; the test compares the
// end of the file with it.
constexpr char kShare[] = "\n[share]\n\tpath = /volume1/share\n";

// Copies the section into a map, so the hash can be freed before returning. A section that can't
// be read gives an empty map, which the checks then report as lost keys.
std::map<std::string, std::string> Section(const char *path) {
  std::map<std::string, std::string> out;
  VLIBCSzHash *h = VLIBCSzHashAlloc(256);
  if (VLIBCFileGetSection(path, "global", &h) >= 0)
    for (int i = 0; i < VLIBCSzHashCount(h); i++)
      out[VLIBCSzHashKeyAt(h, i)] = VLIBCSzHashValueAt(h, i);
  VLIBCSzHashFree(h);
  return out;
}

// With null groups the stored value is the bare user name, without "@".
int SetAdmins(const std::string &user) {
  VLIBCSzList *users = VLIBCSzListAlloc(1);
  VLIBCSzListPush(&users, user.c_str());
  int rc = VELKWinsDomainSetAdminList(nullptr, users);
  VLIBCSzListFree(users);
  return rc;
}

int LeaveSettings() {
  // Value-initialised, so the fields not set here are zero or null.
  VELKWinsJoinParam p{};
  p.szDomain = "CORP";
  return ErrWINISmbConfModify1(&p, 0, 0);
}

TEST(GlobalWriters, EveryWriterAtOnceKeepsEveryOtherWritersKeys) {
  // 16 setters with 4 keys each make 64 distinct keys; the four other writers, with 8 processes of
  // 4 rounds each, add 128 competing calls.
  constexpr int kSetters = 16, kKeysEach = 4, kOthers = 8, kRounds = 4;
  sandbox::WriteFile(kSmbConf,
                     std::string("[global]\n\tworkgroup = CORP\n\tsecurity = user\n") + kShare);
  sandbox::WriteFile(kSmbInfo, "[global]\n    prev domain=CORP\n    ldap ssl=off\n");
  // Not joined: the leave's settings touch the workgroup alone; "prev domain"
  // already names it, so the default groups keep their hands off admin users.
  sandbox::WriteFile("/etc/velkinfo.conf", "wins=\"manual\"\ndomainjoined=\"no\"\n");

  struct Writer {
    const char *what;
    std::function<int(int i, int round)> write;
  };
  const Writer writers[] = {
      {"the WINS setter",
       [](int i, int round) {
         return VELKWinsSet(("10.0." + std::to_string(i) + "." + std::to_string(round + 1))
                                .c_str());
       }},
      {"the admin list",
       [](int i, int round) {
         return SetAdmins("user" + std::to_string(i) + "." + std::to_string(round));
       }},
      {"the default admin groups", [](int, int) { return VELKWinsDomainAddAdminGroup(); }},
      {"the leave's settings", [](int, int) { return LeaveSettings(); }},
  };

  // Without the gate the early children could finish before the last ones start, and the writes
  // would hardly overlap.
  conc::Gate gate;
  std::vector<pid_t> pids;
  std::map<pid_t, std::string> what;
  for (int i = 0; i < kSetters; i++) {
    pids.push_back(conc::Spawn([&, i] {
      gate.Wait();
      for (int k = 0; k < kKeysEach; k++) {
        const std::string n = std::to_string(i) + "." + std::to_string(k);
        // Key and value both carry the process and key number, such as "velk key 3.1" = "v3.1", so
        // no other process can hide a loss by writing the same key.
        if (VELKWinsSetGlobalSectionKey(("velk key " + n).c_str(), ("v" + n).c_str()) != 0)
          return 1;
      }
      return 0;
    }));
    what[pids.back()] = "the key setter";
  }
  for (const Writer &w : writers) {
    for (int i = 0; i < kOthers; i++) {
      pids.push_back(conc::Spawn([&, i] {
        gate.Wait();
        for (int round = 0; round < kRounds; round++)
          if (w.write(i, round) != 0) return 1;
        return 0;
      }));
      what[pids.back()] = w.what;
    }
  }
  // Checked before the gate opens: a process that failed to start would make the later figures
  // meaningless.
  for (pid_t pid : pids) ASSERT_GT(pid, 0);
  gate.Open();
  for (pid_t pid : pids) EXPECT_EQ(conc::Reap(pid), 0) << what[pid];

  auto global = Section(kSmbConf);
  int missing = 0;
  for (int i = 0; i < kSetters; i++) {
    for (int k = 0; k < kKeysEach; k++) {
      const std::string n = std::to_string(i) + "." + std::to_string(k);
      // A missing key reads as "" from the map and so differs from its expected value, which
      // starts with "v".
      if (global["velk key " + n] != "v" + n) missing++;
    }
  }
  EXPECT_EQ(missing, 0) << "keys of the key setter lost, of " << kSetters * kKeysEach;
  EXPECT_EQ(global["workgroup"], "CORP");
  EXPECT_EQ(global["security"], "user");
  // Which process writes last is not fixed, so only the common prefix is checked; rfind from
  // position 0 matches at the start alone.
  EXPECT_EQ(global["wins server"].rfind("10.0.", 0), 0u) << global["wins server"];
  EXPECT_EQ(global["admin users"].rfind("user", 0), 0u) << global["admin users"];
  const std::string text = sandbox::ReadFile(kSmbConf);
  EXPECT_EQ(text.substr(text.size() - std::string(kShare).size()), kShare);
  auto info = Section(kSmbInfo);
  EXPECT_EQ(info["prev domain"], "CORP");
  EXPECT_EQ(info["ldap ssl"], "off");
  // The 4 is the number of entries in writers and has to change with that table.
  conc::Figures("%d key setters x %d keys beside %d x %d other writers: %d keys lost", kSetters,
                kKeysEach, 4 * kOthers, kRounds, missing);
}

}  // namespace
