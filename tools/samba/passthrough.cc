#include "passthrough.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <thread>

#include "child_process.h"
#include "text.h"

namespace velkadapter {

std::string StockPath(const std::string &tool) { return "/usr/bin/" + tool; }

// Returns only when execv failed, since on success the tool has replaced this process. The tool
// sees its full path as argv[0], not the name the caller was started by.
int ExecStock(const std::string &tool, int argc, char **argv) {
  std::string path = StockPath(tool);
  std::vector<char *> args;
  args.push_back(path.data());
  for (int i = 1; i < argc; i++) args.push_back(argv[i]);
  args.push_back(nullptr);
  execv(path.c_str(), args.data());
  std::fprintf(stderr, "%s: can't run %s: %s\n", tool.c_str(), path.c_str(), std::strerror(errno));
  return 127;
}

namespace {

// Reads all of fd from its start: what a child wrote to it.
std::string ReadFromStart(int fd) {
  std::string text;
  char buf[8192];
  off_t at = 0;
  for (;;) {
    // The child wrote through a duplicate of this descriptor, which shares its file offset. After
    // 20 bytes written a plain read would start at 20 and find nothing, so pread counts its own
    // offset from 0.
    ssize_t n = pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return text;
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Stock net's complaint when no controller answered in time ("ads_connect:
// No logon servers are currently available ...", or a time-out); a
// controller that answered with a refusal is not one of these.
bool ReachedNoController(std::string_view complaint) {
  for (std::string_view line : Lines(complaint))
    if (line.substr(0, 13) == "ads_connect: " &&
        (line.find("No logon servers") != std::string_view::npos ||
         line.find("timed out") != std::string_view::npos ||
         line.find("Timed out") != std::string_view::npos))
      return true;
  return false;
}

// The tool's exit status, or 127 with a line on stderr when it can't be run.
int RunStockReporting(const std::string &tool, const std::vector<std::string> &args,
                      const std::function<void(std::string_view)> &on_output) {
  std::string err;
  int rc = RunStockTool(tool, args, on_output, &err);
  if (rc < 0) {
    std::fprintf(stderr, "%s: %s\n", tool.c_str(), err.c_str());
    return 127;
  }
  return rc;
}

// Stock net remembers for 30 s each controller it failed to reach
// ("NEG_CONN_CACHE/<domain>,<server>" in its gencache) and asks no such
// controller again until then: a try within those seconds fails at once,
// without a packet sent. The entries go, so that the next try asks.
void ForgetUnreachedControllers(const std::vector<std::string> &args) {
  const std::vector<std::string> config = ConfigOptions(args);
  std::vector<std::string> list = {"cache", "list"};
  list.insert(list.end(), config.begin(), config.end());
  std::string listing, err;
  if (RunStockTool("net", list, [&](std::string_view s) { listing.append(s); }, &err,
                   Stderr::kDrop) != 0)
    return;
  constexpr std::string_view kKey = "Key: NEG_CONN_CACHE/";
  for (std::string_view line : Lines(listing)) {
    if (line.substr(0, kKey.size()) != kKey) continue;
    std::string_view key = line.substr(5);
    key = key.substr(0, key.find_first_of(" \t"));
    std::vector<std::string> del = {"cache", "del", std::string(key)};
    del.insert(del.end(), config.begin(), config.end());
    RunStockTool("net", del, [](std::string_view) {}, &err, Stderr::kDrop);
  }
}

}  // namespace

bool NetOptionTakesValue(std::string_view opt) {
  return opt == "-s" || opt == "-S" || opt == "-I" || opt == "-w" || opt == "-U" ||
         opt == "-d" || opt == "-W" || opt == "-p" || opt == "-n" || opt == "-A" ||
         opt == "-l" || opt == "-t";
}

std::vector<std::string> ConfigOptions(const std::vector<std::string> &opts) {
  std::vector<std::string> out;
  for (size_t i = 0; i < opts.size(); i++) {
    const std::string &o = opts[i];
    if (o == "-s" && i + 1 < opts.size()) {
      out.insert(out.end(), {o, opts[i + 1]});
      i++;
    } else if (o.rfind("--configfile=", 0) == 0) {
      out.push_back(o);
    } else if (NetOptionTakesValue(o)) {
      i++;
    }
  }
  return out;
}

int RunStockTool(const std::string &tool, const std::vector<std::string> &args,
                 const std::function<void(std::string_view)> &on_output, std::string *err,
                 Stderr stderr_to, std::string *stderr_text) {
  using velk::childproc::Stdio;
  const std::string path = StockPath(tool);
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(tool.c_str()));
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);

  // Standard error is collected in a file, not a pipe: read once the tool
  // has ended, it can't fill up while we read its standard output.
  struct Captured {
    int fd = -1;
    ~Captured() {
      if (fd >= 0) close(fd);
    }
  } captured;
  if (stderr_to == Stderr::kCapture) {
    captured.fd = memfd_create("stock-stderr", MFD_CLOEXEC);
    if (captured.fd < 0) {
      *err = "can't make a file for standard error: " + std::string(std::strerror(errno));
      return -1;
    }
  }
  velk::childproc::ChildOptions opt;
  if (on_output) opt.out = Stdio::Pipe();
  if (stderr_to == Stderr::kDrop) opt.err = Stdio::Null();
  if (captured.fd >= 0) opt.err = Stdio::Descriptor(captured.fd);
  // The tool takes the signal state it always has: ours, as exec leaves it.
  opt.default_signals = false;
  velk::childproc::Child child;
  int rc = child.Start(path.c_str(), argv.data(), opt);
  if (rc != 0) {
    *err = child.pipe_failed() ? "can't make a pipe: " + std::string(std::strerror(rc))
                               : "can't run " + path + ": " + std::strerror(rc);
    return -1;
  }

  if (on_output) {
    char buf[65536];
    for (;;) {
      ssize_t n = read(child.Fd(1), buf, sizeof buf);
      if (n > 0) {
        on_output(std::string_view(buf, static_cast<size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    child.CloseFd(1);
  }

  int status = child.WaitStatus();
  if (status < 0) {
    *err = "can't wait for " + path + ": " + std::strerror(errno);
    return -1;
  }
  if (captured.fd >= 0 && stderr_text) *stderr_text = ReadFromStart(captured.fd);
  return velk::childproc::ExitCodeOf(status);
}

int RunStockNetReading(const std::vector<std::string> &args,
                       const std::function<void(std::string_view)> &on_output, std::string *err) {
  // Seconds before each further try: a busy DC may miss its CLDAP answers
  // for a while (seen under load: four runs within 7 s all missed).
  static constexpr int kDelays[] = {1, 2, 4, 8};
  for (int attempt = 0;; attempt++) {
    bool printed = false;
    std::string complaint;
    int rc = RunStockTool(
        "net", args,
        [&](std::string_view s) {
          printed = printed || !s.empty();
          if (on_output) on_output(s);
        },
        err, Stderr::kCapture, &complaint);
    bool unreached = rc > 0 && !printed && ReachedNoController(complaint);
    if (!unreached || attempt == static_cast<int>(std::size(kDelays))) {
      WriteAll(STDERR_FILENO, complaint);
      return rc;
    }
    std::this_thread::sleep_for(std::chrono::seconds(kDelays[attempt]));
    ForgetUnreachedControllers(args);
  }
}

int RunStock(const std::string &tool, const std::vector<std::string> &args, std::string *out) {
  out->clear();
  return RunStockReporting(tool, args, [out](std::string_view s) { out->append(s); });
}

int RunStockPassingOutput(const std::string &tool, const std::vector<std::string> &args) {
  // No callback, so no pipe: the tool writes straight to our standard output.
  return RunStockReporting(tool, args, nullptr);
}

bool WriteOut(const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace velkadapter
