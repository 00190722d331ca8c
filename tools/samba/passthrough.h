// Running Debian's stock Samba tools on behalf of the appliance's own: the
// caller's environment goes with them unchanged (a password travels only in
// PASSWD there), and what the stock tool writes to standard error reaches
// ours as it is.
#ifndef VELK_TOOLS_SAMBA_PASSTHROUGH_H
#define VELK_TOOLS_SAMBA_PASSTHROUGH_H

#include <string>
#include <vector>

namespace velkadapter {

// "/usr/bin/<tool>": where Debian keeps the stock programs.
std::string StockPath(const std::string &tool);

// Replaces this process with the stock tool, argv[1..] unchanged, argv[0]
// the stock program's path. Returns only when the exec failed: then a line
// on stderr and 127, as a shell would.
int ExecStock(const std::string &tool, int argc, char **argv);

// Runs the stock tool with these arguments (argv[1..]) and collects its
// standard output; standard input and error are ours. The exit status
// (128 + signal for a tool killed by one), or 127 when it can't be started.
int RunStock(const std::string &tool, const std::vector<std::string> &args, std::string *out);

// Runs the stock tool with these arguments, its standard output ours too;
// the exit status as RunStock's.
int RunStockPassingOutput(const std::string &tool, const std::vector<std::string> &args);

// Writes all of text to standard output; false on a write error.
bool WriteOut(const std::string &text);

}  // namespace velkadapter

#endif  // VELK_TOOLS_SAMBA_PASSTHROUGH_H
