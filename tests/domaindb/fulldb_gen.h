// Full domain databases for tests: `.db.domain_<kind>_full.<DOMAIN>` files
// with the schema of docs/domain-cache.md (tables accounts and dominfo, their
// indexes), and the `.db.domain_<kind>_full` link to the own domain's file.
//
//   std::vector<fulldb::Account> users = {
//       {.rid = 1104, .name = "Ana", .dn = "CN=Ana,OU=Sales,DC=corp,DC=example"},
//   };
//   fulldb::Write({.kind = 0, .domain = "CORP"}, users);         // file + link
//   auto many = fulldb::Generate(0, 100000, /*seed=*/7);
//   fulldb::Write({.kind = 0, .domain = "TRUST", .link = false}, many);
//
// Kinds: 0 users, 1 groups. Everything here aborts the test program on a
// failure (a fixture fault, not a test result), like sandbox::WriteFile.
#ifndef VELK_TESTS_DOMAINDB_FULLDB_GEN_H
#define VELK_TESTS_DOMAINDB_FULLDB_GEN_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fulldb {

// One row of `accounts`. An unset optional is SQL NULL.
struct Account {
  int64_t rid = 0;
  // Every member has an initializer, so that designated initializers
  // ({.rid = 1104, .name = "Ana"}) compile without warnings.
  std::string name = {};
  std::string dn = {};                      // empty: NULL
  std::optional<std::string> ou = {};       // unset: derived from dn (see OuOf)
  std::optional<std::string> full_name = {}, email = {}, description = {};
  std::optional<std::string> office = {}, telephone = {}, title = {}, department = {},
                             company = {};  // users
  std::optional<int64_t> account_expires = {}, account_enable = {}, lockout_time = {},
                         pwd_last_set = {};  // users
  std::optional<std::string> managed_by = {};  // groups
  std::optional<int64_t> group_type = {};      // groups
  // Unix time the last fetch saw the account; unset: the file's last_update
  // (so the account counts as seen by the last fetch).
  std::optional<int64_t> update_time = {};
};

struct Options {
  int kind = 0;                        // 0 users, 1 groups
  std::string domain = "CORP";         // upper-case NetBIOS name, as in the file name
  std::optional<int64_t> lockout_duration = 1800;  // dominfo.lockoutDuration; unset: NULL
  int64_t last_update = 1700000000;    // dominfo.lastUpdate
  bool link = true;                    // also point `.db.domain_<kind>_full` at the file
  std::string dir = "/usr/velk/etc/private";
};

// `<dir>/.db.domain_user_full.<DOMAIN>` (kind 0) or `..._group_full...` (kind 1).
std::string Path(int kind, std::string_view domain,
                 std::string_view dir = "/usr/velk/etc/private");
// `<dir>/.db.domain_user_full` or `<dir>/.db.domain_group_full`.
std::string LinkPath(int kind, std::string_view dir = "/usr/velk/etc/private");

// The DN of the container: the DN less its first RDN ("CN=A\,B,OU=X,DC=c"
// gives "OU=X,DC=c"; an escaped comma does not end the RDN). Empty when the
// DN has a single RDN or is empty.
std::string OuOf(std::string_view dn);

// Replaces the file (and its -journal, -wal, -shm) with a new database
// holding exactly these accounts and one dominfo row; an account without ou
// gets OuOf(dn), NULL when that is empty. With o.link, (re)creates the link
// as a symbolic link to the file's name (relative, in the same directory).
// Returns the file's path.
std::string Write(const Options &o, const std::vector<Account> &accounts);

// n accounts of a kind, the same for the same seed: unique RIDs 1000 ..
// 1000+n-1 in shuffled order; realistic, unique names (users "ana.silva",
// "zoë.åström2", full name "Zoë Åström"; groups "Finance Readers 3"), about
// one in eight with non-ASCII letters; DNs
// "CN=<full name>,OU=<dept>[,OU=<site>],DC=corp,DC=example" over a handful
// of OUs, a few with an escaped comma ("CN=Silva\, Ana,..."); every field of
// the kind filled (users: mail, title, AccountEnable 0 for about one in ten,
// ...; groups: groupType, ManagedBy); update_time unset.
std::vector<Account> Generate(int kind, size_t n, uint32_t seed = 1);

// The raw-list form of the accounts (what the fetch writes as
// domain_<kind>.<DOMAIN>): "name\tRID\tDN\n" per account, in the given order.
std::string RawList(const std::vector<Account> &accounts);

}  // namespace fulldb

#endif  // VELK_TESTS_DOMAINDB_FULLDB_GEN_H
