// The appliance against the throw-away domain controller of this test run
// (tests/e2e/velkdc, started once by ctest for all cases).
//
// Each case is one process in the harness's sandbox and, on top of it, in a
// network of its own plugged into the DC's bridge (an address leased from
// the DC's lease directory), a host name of its own, /etc/resolv.conf naming
// the DC, Samba's tools at /usr/local/bin (the adapter where it is built,
// else Debian's own), the SMB units running Debian's real daemons, and the
// appliance's base files. At the end the units are stopped and the link is
// gone. Without a DC (not root, no Samba) every case skips.
#ifndef VELK_TESTS_E2E_E2E_FIXTURE_H
#define VELK_TESTS_E2E_E2E_FIXTURE_H

#include <sys/types.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "velkwins.h"

namespace e2e {

using Lines = std::vector<std::string>;

// The DC's user accounts as the cache lists them: persons, without the
// interdomain trust accounts of a forest trust (userAccountControl 0x800).
inline constexpr char kDcUserFilter[] =
    "(&(objectCategory=person)(objectClass=user)"
    "(!(userAccountControl:1.2.840.113556.1.4.803:=2048)))";

// One LDAP object as ldbsearch prints it: attribute -> values.
struct Object {
  std::string dn;
  std::multimap<std::string, std::string> attrs;
  std::string Get(const std::string &attr) const {
    auto it = attrs.find(attr);
    return it == attrs.end() ? "" : it->second;
  }
};

struct Result {
  int status = -1;  // exit status, 128 + signal, -1 when it could not run
  std::string out;  // standard output and error together
};

struct Command {
  Lines argv;                                // argv[0]: the program's full path
  std::map<std::string, std::string> env;   // added to the environment
  std::string stdin_data;
  bool on_host = false;  // run in the host's file system (the DC's files)
};

Result Exec(const Command &cmd);
inline Result Exec(const Lines &argv) { return Exec(Command{argv, {}, "", false}); }

class Appliance : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

 public:  // the cases and their tables use them
  // A setting of the DC (dc.env): VELKDC_REALM, VELKDC_DOMAIN, VELKDC_IP, ...
  std::string Dc(const std::string &key) const;
  std::string Realm() const { return Dc("VELKDC_REALM"); }
  std::string Domain() const { return Dc("VELKDC_DOMAIN"); }
  std::string DcIp() const { return Dc("VELKDC_IP"); }
  std::string AdminPass() const { return Dc("VELKDC_ADMINPASS"); }
  std::string UserPass() const { return Dc("VELKDC_USERPASS"); }
  // The case's host name (lower case) and NetBIOS name (upper case).
  const std::string &Host() const { return host_; }
  std::string NetbiosName() const;
  const std::string &Address() const { return address_; }

  // The DC's own answer: a search of its sam.ldb from the host.
  std::vector<Object> DcSearch(const std::string &filter, const Lines &attrs,
                               const std::string &base = "") const;
  std::string DomainSid() const;  // the DC's domain SID
  // Whether `dn` lies in an OU that a case made to change the directory in
  // ("OU=zzscratch-<host>"): comparisons of the whole domain leave it out.
  static bool InScratch(const std::string &dn);
  std::string DomainDn() const;   // DC=velktest,DC=lan

  // The second forest of a trusting pair (trust.env; TrustingPair cases only).
  std::string PeerRealm() const { return Dc("VELKDC_PEER_REALM"); }
  std::string PeerDomain() const { return Dc("VELKDC_PEER_DOMAIN"); }
  std::string PeerIp() const { return Dc("VELKDC_PEER_IP"); }
  std::vector<Object> PeerSearch(const std::string &filter, const Lines &attrs) const;
  std::string PeerSid() const;

  // A join by the administrator; dc_list goes to szDCList.
  int Join(const std::string &domain, const std::string &dc_list = "",
           const std::string &password = "");
  // A join that must work, checked at the DC: its computer account exists.
  void JoinOrFail(const std::string &domain = "", const std::string &dc_list = "");
  // After a join: until winbind, restarted by it, has reached the DC.
  void WaitForWinbind();
  int Leave(const std::string &workgroup = "WORKGROUP");
  // "step: text" of the state file.
  static std::string JoinState();
  // What the library logged so far, a line each: the trail to a failure.
  static std::string LibraryLog();
  static std::map<std::string, std::string> Global();  // smb.conf [global]
  // The computer account of this case at the DC (empty dn: none).
  Object ComputerAccount() const;
  // Lets this case's machine account list and read the domain's Deleted
  // Objects (on: an entry of its own in the container's DACL, as the
  // domain's administrator would add it), or takes that entry away again.
  void ShowDeletedObjects(bool on) const;
  // A Kerberos login with a password (kinit, the password on its stdin).
  Result Kinit(const std::string &principal, const std::string &password) const;

  bool UnitActive(const char *unit) const;
  // Blocks TCP to the DC's port in this case's network only.
  void BlockDcPort(int port);
  // Refuses everything sent to the address, in this case's network only.
  void BlockAddress(const std::string &ip);

 protected:
  // Set by the cases of a trusting pair before SetUp: the second forest
  // must be up, and the appliance's winbind lists the trusted domains.
  bool trusts_ = false;
  // Runs in the case's view before the appliance's files are laid: what it
  // leaves stands for the host's own state, which the view must not keep.
  virtual void BeforeLayFiles() {}

 private:
  // ldbsearch on the DC's files in `dir`; `base` set: that object alone;
  // `controls`: ldbsearch's --controls options.
  std::vector<Object> SearchSam(const std::string &dir, const std::string &filter,
                                const Lines &attrs, const std::string &base,
                                const Lines &controls = {}) const;
  bool ReadDcEnv(std::string *why);
  bool WatchUnits(std::string *why);
  bool TakeSlot(std::string *why);
  bool Lease(std::string *why);
  bool Plug(std::string *why);
  void LayFiles();
  void FreshSambaState();
  void StopUnits();

  std::map<std::string, std::string> dc_;
  std::string name_, host_, address_, lease_, veth_peer_;
  bool plugged_ = false;
  pid_t watcher_ = -1;
  int watch_fd_ = -1;
  int slot_fd_ = -1;
};

}  // namespace e2e

#endif  // VELK_TESTS_E2E_E2E_FIXTURE_H
