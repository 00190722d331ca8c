// "net ads velkdb": fetches a domain's users, groups and OUs over LDAP.
//
// Files: velkdb_args (the arguments, also of sid and auth), velkdb_dn (DN and SID helpers),
// velkdb_domain (which domain answered), velkdb_files (files replaced by
// rename, the stop handler), velkdb_kind_writer (one kind's raw list and
// full database), velkdb_fetch (the fetch, in full or the changes since the
// last one), velkdb_ou (the OU list), velkdb_sid (the object of a SID, the
// machine account's bind); here the entry point.
#include "velkdb_main.h"

#include <string>

#include "velkdb_args.h"
#include "velkdb_fetch.h"
#include "velkdb_ou.h"

namespace velkadapter {

int VelkdbMainWith(int argc, char **argv, const DirectoryOpener &open) {
  Args args;
  std::string err;
  if (!ParseArgs(argc, argv, &args, &err)) {
    Fail(err);
    return 1;
  }
  if (args.sub == "ou") return ListOus(args, open);
  return FetchDomain(args, open);
}

int VelkdbMain(int argc, char **argv) { return VelkdbMainWith(argc, argv, OpenDirectory); }

}  // namespace velkadapter
