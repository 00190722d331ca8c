// A real MIT KDC for the tests: a throw-away realm on loopback, and helpers
// that read credential caches back with libkrb5.
//
//   testkdc::TestKdc kdc("TEST.EXAMPLE", {{"alice", "alice-pw"}});
//   std::string why;
//   if (!kdc.Start(&why)) ...
//
// Start writes the realm's client configuration to <dir>/krb5.conf and to
// the sandbox's /etc/krb5.conf, and sets KRB5_CONFIG to
// "/etc/krb5.conf:<dir>/krb5.conf": code that rewrites /etc/krb5.conf
// without naming the KDC's port still finds the KDC through the second file.
// The destructor stops the KDC and restores KRB5_CONFIG.
#ifndef VELK_TESTS_KERBEROS_TEST_KDC_H
#define VELK_TESTS_KERBEROS_TEST_KDC_H

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace testkdc {

class TestKdc {
 public:
  using Principals = std::vector<std::pair<std::string, std::string>>;  // name, password

  // False, with the reason, when the machine lacks the KDC's programs.
  static bool Available(std::string *why);

  TestKdc(std::string realm, Principals principals);
  TestKdc(const TestKdc &) = delete;
  TestKdc &operator=(const TestKdc &) = delete;
  ~TestKdc();

  // Creates the realm's database and principals, starts krb5kdc, and waits
  // until it hands out a ticket. False, with the reason, when it could not.
  bool Start(std::string *why);

  const std::string &realm() const { return realm_; }
  const std::string &dir() const { return dir_; }
  int port() const { return port_; }

 private:
  enum class Outcome { kReady, kExited, kFailed };  // kExited: perhaps the port was taken
  Outcome StartOnce(std::string *why);
  Outcome WaitReady(std::string *why);
  void Stop();

  std::string realm_;
  Principals principals_;
  std::string dir_;
  int port_ = 0;
  pid_t kdc_pid_ = -1;
  bool had_config_ = false;
  std::string old_config_;
};

// ---- credential caches, read back with libkrb5 ---------------------------

// Gets a ticket for principal with password into the cache named ccname
// ("" for the default cache). 0 or the libkrb5 error code.
long GetTicket(const std::string &principal, const std::string &password,
               const std::string &ccname = "");

// Initializes the cache (a new one of the default collection when ccname is
// "") for principal without storing credentials; its full name, "" on error.
std::string InitCache(const std::string &principal, const std::string &ccname = "");

// Makes the cache the primary one of its collection.
bool SwitchTo(const std::string &ccname);

struct CacheInfo {
  std::string name;                 // full name, "DIR::/tmp/cc/tkt..."
  std::string principal;            // "" when the cache holds none
  std::vector<std::string> clients;  // client of each credential, in order
  std::vector<std::string> servers;  // server of each credential, in order
};

// The cache as it is now (name "" when it can't be resolved).
CacheInfo ReadCache(const std::string &ccname);
// The default cache, resolved now (for a collection: its primary cache).
CacheInfo ReadDefaultCache();
// Every cache of the default cache's collection, in the library's order.
std::vector<CacheInfo> ReadCollection();

}  // namespace testkdc

#endif  // VELK_TESTS_KERBEROS_TEST_KDC_H
