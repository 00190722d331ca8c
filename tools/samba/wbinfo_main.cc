// The appliance's wbinfo: stock wbinfo but for "-e" and "-e --verbose",
// which stock wbinfo lacks.
#include <string_view>

#include "passthrough.h"
#include "wbinfo_trusts.h"

int main(int argc, char **argv) {
  if (argc == 2 && std::string_view(argv[1]) == "-e") return velkadapter::WbinfoDomainList(false);
  if (argc == 3) {
    std::string_view a = argv[1], b = argv[2];
    if ((a == "-e" && b == "--verbose") || (a == "--verbose" && b == "-e"))
      return velkadapter::WbinfoDomainList(true);
  }
  return velkadapter::ExecStock("wbinfo", argc, argv);
}
