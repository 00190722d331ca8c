// Running Debian's stock Samba tools on behalf of the appliance's own: the
// caller's environment goes with them unchanged (a password travels only in
// PASSWD there), no descriptor of ours but 0-2 reaches them, and what the
// stock tool writes to standard error reaches ours as it is.
#ifndef VELK_TOOLS_SAMBA_PASSTHROUGH_H
#define VELK_TOOLS_SAMBA_PASSTHROUGH_H

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velkadapter {

// "/usr/bin/<tool>": where Debian keeps the stock programs.
std::string StockPath(const std::string &tool);

// Replaces this process with the stock tool, argv[1..] unchanged, argv[0]
// the stock program's path. Returns only when the exec failed: then a line
// on stderr and 127, as a shell would.
int ExecStock(const std::string &tool, int argc, char **argv);

// What becomes of a stock tool's standard error.
enum class Stderr {
  kPass,     // ours
  kDrop,     // /dev/null
  kCapture,  // collected into the caller's string
};

// Runs the stock tool with these arguments (argv[1..]) and hands its
// standard output to on_output as it comes (a null on_output: the output is
// ours too). Standard input is ours. The exit status (128 + signal when
// killed), or -1 with *err when it could not be started.
int RunStockTool(const std::string &tool, const std::vector<std::string> &args,
                 const std::function<void(std::string_view)> &on_output, std::string *err,
                 Stderr stderr_to = Stderr::kPass, std::string *stderr_text = nullptr);

// True for stock net's options that take a value in the next argument.
bool NetOptionTakesValue(std::string_view opt);

// The options that choose the configuration ("-s FILE", "--configfile=FILE";
// not -S, -I, -w and the like, nor their values): what a follow-up run on
// the same state takes too.
std::vector<std::string> ConfigOptions(const std::vector<std::string> &opts);

// Runs stock "net" for a subcommand that only reads the directory, as
// RunStockTool does, and tries a run again that failed before it printed
// anything because no controller answered in time ("ads_connect: No logon
// servers ..."): stock net finds a controller afresh in every run, and when
// the controllers are slow to answer all its pings can miss their deadline.
// Four more tries, 1, 2, 4 and 8 s apart, each after the controllers that
// run failed to reach are taken out of stock net's cache of unreachable
// ones; what the last run wrote to standard error reaches ours.
int RunStockNetReading(const std::vector<std::string> &args,
                       const std::function<void(std::string_view)> &on_output, std::string *err);

// Runs the stock tool with these arguments and collects its standard
// output; standard input and error are ours. The exit status as
// RunStockTool's, but 127 (and a line on stderr) when it can't be started.
int RunStock(const std::string &tool, const std::vector<std::string> &args, std::string *out);

// Runs the stock tool with these arguments, its standard output ours too;
// the exit status as RunStock's.
int RunStockPassingOutput(const std::string &tool, const std::vector<std::string> &args);

// Writes all of text to standard output; false on a write error.
bool WriteOut(const std::string &text);

}  // namespace velkadapter

#endif  // VELK_TOOLS_SAMBA_PASSTHROUGH_H
