// "net ads velkdb"'s arguments.
#include "velkdb_args.h"

#include <cstdio>
#include <string_view>

namespace velkadapter {
namespace {

// A server name that goes to stock net as one word of its own.
bool UsableServer(const std::string &server) {
  return server.find_first_of("\r\n\t ") == std::string::npos && server != "-";
}

}  // namespace

void Fail(const std::string &why) { std::fprintf(stderr, "net ads velkdb: %s\n", why.c_str()); }

// On false, *err holds the one line for the user and *a may be partly filled. The checks on
// filter, -P and server wait until after the loop, so the options may come in any order.
bool ParseArgs(int argc, char **argv, Args *a, std::string *err) {
  if (argc < 1 || argv[0] == nullptr) {
    *err = "usage: net ads velkdb dirsync|search FILTER|ou -P [-S server]";
    return false;
  }
  a->sub = argv[0];
  if (a->sub != "dirsync" && a->sub != "search" && a->sub != "ou") {
    *err = "unknown subcommand \"" + a->sub + "\"";
    return false;
  }
  bool have_filter = false;
  for (int i = 1; i < argc; i++) {
    std::string_view arg = argv[i];
    if (arg == "-P" || arg == "--machine-pass") {
      a->machine = true;
    } else if (arg == "-S" || arg == "--server") {
      if (i + 1 >= argc) {
        *err = "-S needs a server";
        return false;
      }
      // Takes the next word whatever it looks like: "-S -P" makes "-P" the server and leaves the
      // machine flag unset. When the option is repeated, the last server wins.
      a->server = argv[++i];
    } else if (arg.substr(0, 9) == "--server=") {
      a->server = std::string(arg.substr(9));
    } else if (arg.size() > 2 && arg.substr(0, 2) == "-S") {
      a->server = std::string(arg.substr(2));
    } else if (a->sub == "search" && !have_filter && !arg.empty() && arg[0] != '-') {
      a->filter = std::string(arg);
      have_filter = true;
    } else {
      *err = "unexpected argument \"" + std::string(arg) + "\"";
      return false;
    }
  }
  if (a->sub == "search" && a->filter.empty()) {
    *err = "search needs an LDAP filter";
    return false;
  }
  if (!a->machine) {
    *err = "only the machine account (-P) is supported";
    return false;
  }
  // An empty server passes this check, as it stands for the joined domain.
  if (!UsableServer(a->server)) {
    *err = "bad server name";
    return false;
  }
  return true;
}

// Starts at argv[0], since no subcommand precedes the options here. A last "-S" without a server
// fails the length test, falls through to the final branch and is refused for its dash.
bool ParseMachineArgs(int argc, char **argv, Args *args, std::vector<std::string> *words) {
  for (int i = 0; i < argc; i++) {
    std::string_view a = argv[i];
    if (a == "-P" || a == "--machine-pass") {
      args->machine = true;
    } else if ((a == "-S" || a == "--server") && i + 1 < argc) {
      args->server = argv[++i];
    } else if (a.substr(0, 9) == "--server=") {
      args->server = std::string(a.substr(9));
    } else if (!a.empty() && a[0] != '-') {
      words->emplace_back(a);
    } else {
      return false;
    }
  }
  return args->machine && UsableServer(args->server);
}

// Each option is a separate argument: server "dc1" gives {"-P", "-S", "dc1"}.
std::vector<std::string> NetOpts(const Args &a) {
  std::vector<std::string> opts = {"-P"};
  if (!a.server.empty()) {
    opts.push_back("-S");
    opts.push_back(a.server);
  }
  return opts;
}

}  // namespace velkadapter
