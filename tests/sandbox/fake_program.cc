// The test's side of fake programs: writes the rules where the engine
// (fake_tool.cc, whose header comment describes the layout) finds them,
// puts a copy of the engine at the fake's path, and reads the run records.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sandbox/sandbox.h"

namespace sandbox {
namespace {

[[noreturn]] void Die(const std::string &what) {
  std::fprintf(stderr, "sandbox::FakeProgram: %s: %s\n", what.c_str(), std::strerror(errno));
  std::abort();
}

const std::string &EngineBinary() {
  static const std::string bin = [] {
    std::string b = ReadFile(VELK_FAKE_TOOL_PATH);
    if (b.empty()) Die(std::string("reading ") + VELK_FAKE_TOOL_PATH);
    return b;
  }();
  return bin;
}

// One field of a record: "<name> <length>\n<bytes>\n". False at the end or
// on a cut-off field (a run killed while it appended its stdin).
bool NextField(std::string_view *rest, std::string_view *name, std::string_view *value) {
  size_t sp = rest->find(' ');
  size_t nl = rest->find('\n');
  if (sp == std::string_view::npos || nl == std::string_view::npos || sp > nl) return false;
  size_t len = 0;
  for (size_t i = sp + 1; i < nl; i++) {
    char c = (*rest)[i];
    if (c < '0' || c > '9') return false;
    len = len * 10 + static_cast<size_t>(c - '0');
  }
  if (nl + 1 + len + 1 > rest->size() || (*rest)[nl + 1 + len] != '\n') return false;
  *name = rest->substr(0, sp);
  *value = rest->substr(nl + 1, len);
  rest->remove_prefix(nl + 1 + len + 1);
  return true;
}

std::vector<int> Ints(std::string_view s) {
  std::vector<int> v;
  std::string text(s);
  const char *p = text.c_str();
  while (*p) {
    char *end;
    long x = std::strtol(p, &end, 10);
    if (end == p) break;
    v.push_back(static_cast<int>(x));
    p = end;
  }
  return v;
}

FakeProgram::Run ParseRun(std::string_view rec) {
  FakeProgram::Run run;
  std::string_view name, value;
  while (NextField(&rec, &name, &value)) {
    if (name == "arg") {
      run.argv.emplace_back(value);
    } else if (name == "env") {
      size_t eq = value.find('=');
      std::string key(value.substr(0, eq));
      std::string val(eq == std::string_view::npos ? std::string_view() : value.substr(eq + 1));
      run.env.emplace(std::move(key), std::move(val));  // the first one wins, as in getenv
    } else if (name == "stdin") {
      run.stdin_data.append(value);
    } else if (name == "fds") {
      run.open_fds = Ints(value);
    } else if (name == "signals") {
      run.non_default_signals = Ints(value);
    } else if (name == "blocked") {
      run.blocked_signals = !Ints(value).empty();
    } else if (name == "pid" || name == "pgid" || name == "sid") {
      std::vector<int> v = Ints(value);
      pid_t id = v.empty() ? 0 : v[0];
      (name == "pid" ? run.pid : name == "pgid" ? run.pgid : run.sid) = id;
    }
  }
  return run;
}

// The path as the engine will see it in /proc/self/exe: directories that
// exist are resolved (/bin may be a link to /usr/bin), the rest kept.
std::string Canonical(const std::string &path) {
  std::string dir = path.substr(0, path.rfind('/'));
  std::string rest = path.substr(path.rfind('/'));
  while (!dir.empty()) {
    if (char *real = realpath(dir.c_str(), nullptr)) {
      std::string r(real);
      std::free(real);
      return (r == "/" ? "" : r) + rest;
    }
    size_t slash = dir.rfind('/');
    rest = dir.substr(slash) + rest;
    dir.resize(slash);
  }
  return rest;
}

std::string StateDirFor(const std::string &path) {
  std::string mangled = Canonical(path);
  std::replace(mangled.begin(), mangled.end(), '/', '_');
  return "/run/velkfake/" + mangled;
}

void MakeShared(const std::string &dir) {
  MakeDirs(dir);
  chmod(dir.c_str(), 01777);  // a fake run by a user who dropped root still records
}

}  // namespace

FakeProgram::Rule &FakeProgram::Rule::Prints(const std::string &out) {
  out_ = out;
  return *this;
}
FakeProgram::Rule &FakeProgram::Rule::PrintsToStderr(const std::string &err) {
  err_ = err;
  return *this;
}
FakeProgram::Rule &FakeProgram::Rule::Exits(int status) {
  status_ = status;
  return *this;
}
FakeProgram::Rule &FakeProgram::Rule::DiesBy(int signo) {
  signo_ = signo;
  return *this;
}
FakeProgram::Rule &FakeProgram::Rule::Sleeps(double seconds) {
  sleep_ = seconds;
  return *this;
}
FakeProgram::Rule &FakeProgram::Rule::ReadsStdin() {
  read_stdin_ = true;
  return *this;
}
FakeProgram::Rule &FakeProgram::Rule::Times(int n) {
  times_ = n;
  return *this;
}
FakeProgram::Rule &FakeProgram::Rule::Runs(const std::string &shell_script) {
  script_ = shell_script;
  return *this;
}

FakeProgram::FakeProgram(std::string path) : path_(std::move(path)) {
  if (path_.empty() || path_[0] != '/' || path_.back() == '/') {
    errno = EINVAL;
    Die("not an absolute file path: \"" + path_ + "\"");
  }
  state_dir_ = StateDirFor(path_);
}

FakeProgram::Rule &FakeProgram::On(std::vector<std::string> patterns) {
  Rule &r = rules_.emplace_back();
  r.patterns_ = std::move(patterns);
  return r;
}

FakeProgram::Rule &FakeProgram::OnExactly(std::vector<std::string> patterns) {
  Rule &r = On(std::move(patterns));
  r.exact_ = true;
  return r;
}

FakeProgram::Rule &FakeProgram::Otherwise() { return otherwise_; }

void FakeProgram::Install() {
  MakeDirs(path_.substr(0, path_.rfind('/')));
  state_dir_ = StateDirFor(path_);  // its directories exist now
  MakeDirs(state_dir_);
  MakeShared(state_dir_ + "/runs");

  // A new rule set goes into a fresh directory and is switched to by
  // renaming a symlink, so a run never sees half of it. Budgets start afresh.
  std::string set_name;
  for (int gen = 0;; gen++) {
    set_name = "rules-" + std::to_string(gen);
    if (mkdir((state_dir_ + "/" + set_name).c_str(), 0755) == 0) break;
    if (errno != EEXIST) Die("creating " + state_dir_ + "/" + set_name);
  }
  const std::string set = state_dir_ + "/" + set_name;
  auto write_rule = [](const std::string &dir, const Rule &r) {
    MakeShared(dir + "/uses");
    std::string pats;
    for (const std::string &p : r.patterns_) {
      pats += p;
      pats += '\0';
    }
    WriteFile(dir + "/patterns", pats);
    long long sleep_ns = r.sleep_ > 0 ? std::llround(r.sleep_ * 1e9) : 0;
    WriteFile(dir + "/meta", "exact " + std::to_string(r.exact_ ? 1 : 0) + "\n" +
                                 "status " + std::to_string(r.status_) + "\n" +
                                 "signal " + std::to_string(r.signo_) + "\n" +
                                 "sleep_ns " + std::to_string(sleep_ns) + "\n" +
                                 "times " + std::to_string(r.times_) + "\n" +
                                 "stdin " + std::to_string(r.read_stdin_ ? 1 : 0) + "\n");
    WriteFile(dir + "/out", r.out_);
    WriteFile(dir + "/err", r.err_);
    WriteFile(dir + "/script", r.script_);
  };
  for (size_t i = 0; i < rules_.size(); i++) {
    char name[32];
    std::snprintf(name, sizeof name, "/r%03zu", i);
    write_rule(set + name, rules_[i]);
  }
  write_rule(set + "/otherwise", otherwise_);
  const std::string link_tmp = state_dir_ + "/current.new";
  unlink(link_tmp.c_str());
  if (symlink(set_name.c_str(), link_tmp.c_str()) != 0) Die("symlink " + link_tmp);
  if (rename(link_tmp.c_str(), (state_dir_ + "/current").c_str()) != 0)
    Die("rename " + link_tmp);

  // Renamed into place: replaces a program (or a link) already there, even
  // one that is running, without writing into it.
  const std::string tmp = path_ + ".velkfake-new";
  WriteFile(tmp, EngineBinary(), 0755);
  if (rename(tmp.c_str(), path_.c_str()) != 0) Die("installing " + path_);
}

std::vector<FakeProgram::Run> FakeProgram::Runs() const {
  std::vector<std::pair<long, std::string>> names;
  const std::string dir = state_dir_ + "/runs";
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') names.emplace_back(std::strtol(e->d_name, nullptr, 10), e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::vector<Run> runs;
  for (const auto &n : names) runs.push_back(ParseRun(ReadFile(dir + "/" + n.second)));
  return runs;
}

}  // namespace sandbox
