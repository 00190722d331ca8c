// velkwin: drives the library from a shell, one subcommand per capability.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "tool_output.h"

namespace {

using velkwin::Command;

// The order of the families here is the order in which the overview lists the commands.
std::vector<Command> AllCommands() {
  std::vector<Command> all;
  for (auto family : {velkwin::DiscoverCommands, velkwin::MembershipCommands,
                      velkwin::CacheCommands, velkwin::SettingsCommands})
    for (Command &c : family()) all.push_back(std::move(c));
  return all;
}

void PrintOverview(FILE *to, const std::vector<Command> &all) {
  std::fprintf(to, "usage: velkwin [-v] COMMAND [arguments] [options]\n"
                  "       velkwin --help | --version\n\n"
                  "-v (--verbose) also shows what the programs run print (always in %s)\n"
                  "and, beside the cause of a failed join, what the library recorded.\n\n"
                  "commands:\n", velkwin::kToolLog);
  for (const Command &c : all) std::fprintf(to, "  %-18s %s\n", c.name, c.summary);
  std::fprintf(to, "\n\"velkwin COMMAND --help\" describes one command.\n");
}

}  // namespace

int main(int argc, char **argv) {
  const std::vector<Command> all = AllCommands();
  // -v before the command: show what the programs run print.
  bool verbose = false;
  if (argc >= 2 && (std::strcmp(argv[1], "-v") == 0 || std::strcmp(argv[1], "--verbose") == 0)) {
    verbose = true;
    velkwin::SetVerbose(true);
    argv++;
    argc--;
  }
  if (argc < 2) {
    std::fprintf(stderr, "velkwin: no command given (velkwin --help lists them)\n");
    return velkwin::kUsage;
  }
  std::string name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    PrintOverview(stdout, all);
    return velkwin::kOk;
  }
  if (name == "--version") {
    std::printf("velkwin %s (libvelkwins.so.7)\n", VELKWIN_VERSION);
    return velkwin::kOk;
  }
  for (const Command &c : all) {
    if (name != c.name) continue;
    std::vector<std::string> rest(argv + 2, argv + argc);
    velkwin::Args args;
    std::string why;
    if (!velkwin::Parse(c, rest, &args, &why)) return velkwin::UsageFail(c, why);
    if (args.Has("help")) {
      velkwin::PrintHelp(c);
      return velkwin::kOk;
    }
    int rc;
    {
      velkwin::ToolOutput tools(verbose, std::vector<std::string>(argv + 1, argv + argc));
      rc = c.run(c, args);
      std::fflush(stdout);
    }
    return rc;
  }
  std::fprintf(stderr, "velkwin: unknown command \"%s\" (velkwin --help lists them)\n",
               name.c_str());
  return velkwin::kUsage;
}
