// The arguments of "net ads velkdb", and its one line of failure.
#ifndef VELK_TOOLS_SAMBA_VELKDB_ARGS_H
#define VELK_TOOLS_SAMBA_VELKDB_ARGS_H

#include <string>
#include <vector>

namespace velkadapter {

struct Args {
  std::string sub;
  std::string filter;  // search only
  std::string server;  // -S, empty for the joined domain
  bool machine = false;
};

bool ParseArgs(int argc, char **argv, Args *a, std::string *err);

// "-P [-S server] WORD..." of "net ads sid" and "net ads auth": false for
// any other option, or without -P.
bool ParseMachineArgs(int argc, char **argv, Args *args, std::vector<std::string> *words);

// The options that stock net is given for the same controller.
std::vector<std::string> NetOpts(const Args &a);

// "net ads velkdb: <why>" on stderr.
void Fail(const std::string &why);

}  // namespace velkadapter

#endif  // VELK_TOOLS_SAMBA_VELKDB_ARGS_H
