// The appliance's "net": Debian's stock net for everything it does the way
// the library reads it, our own code for what it lacks or prints
// differently:
//
//   ads info [-w X | -S X | -I X] ...   key form, plus "workgroup"; refreshes domain_info
//   ads join ...                        stock join; then records domain_info
//   ads sid -P SID ATTRIBUTE...         "attribute: value" lines of the SID's object (LDAP)
//   ads auth [-S server] -P             exit 0 when the machine account can bind (LDAP)
//   ads velkdb ...                      the domain cache's fetch
//
// The library puts the subcommand's words first, so only argv[1] and argv[2]
// are looked at; any other form goes to stock net as it is.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "ads_info.h"
#include "passthrough.h"
#include "velkdb_main.h"
#include "velkdb_sid.h"

namespace velkadapter {
namespace {

int AdsJoin(int argc, char **argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.push_back(argv[i]);
  int rc = RunStockPassingOutput("net", args);
  if (rc != 0) return rc;
  std::string err;
  if (!RecordJoin(std::vector<std::string>(args.begin() + 2, args.end()), &err))
    std::fprintf(stderr, "net: domain_info not written: %s\n", err.c_str());
  return 0;
}

int NetMain(int argc, char **argv) {
  std::string_view w1 = argc > 1 ? argv[1] : "", w2 = argc > 2 ? argv[2] : "";
  if (w1 == "ads") {
    if (w2 == "info") {
      std::vector<std::string> opts;
      for (int i = 3; i < argc; i++) opts.push_back(argv[i]);
      return AdsInfoMain(opts);
    }
    if (w2 == "join") return AdsJoin(argc, argv);
    if (w2 == "sid") return SidMainWith(argc - 3, argv + 3, OpenDirectory);
    if (w2 == "auth") return AuthMainWith(argc - 3, argv + 3, OpenDirectory);
    if (w2 == "velkdb") {
      if (argc < 4) {
        std::fprintf(stderr, "Usage: net ads velkdb dirsync|search|ou ...\n");
        return 255;
      }
      return VelkdbMain(argc - 3, argv + 3);
    }
  }
  return ExecStock("net", argc, argv);
}

}  // namespace
}  // namespace velkadapter

int main(int argc, char **argv) { return velkadapter::NetMain(argc, argv); }
