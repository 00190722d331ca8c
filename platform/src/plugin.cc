// Plug-in actions: other packages drop executables into a directory per
// category and action, and we run them at the phases the caller asks for.
//
// The set of plug-ins is fixed when the handle is prepared, so every phase
// run on one handle reaches the same plug-ins, and a directory that is in
// the way is reported where the caller can still decide not to go on.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal.h"

struct VLIBPlugin {
  std::vector<std::string> paths;  // in the order they run
  std::vector<std::pair<std::string, std::string>> args;  // in the order set
};

namespace vlibc {
namespace {

constexpr char kSource[] = "plugin";
constexpr std::string_view kPhaseName = "PHASE";
constexpr std::string_view kEnvPrefix = "VELK_PLUGIN_";

struct DirCloser {
  void operator()(DIR *d) const { closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// The names become one step of a path each.
bool IsPathStep(const char *name) {
  if (name == nullptr) return false;
  std::string_view s(name);
  return !s.empty() && s.find('/') == std::string_view::npos && s != "." && s != "..";
}

// The name is also part of an environment variable's name: "A=B" or a blank
// would make it some other variable. PHASE is ours.
bool IsArgName(const char *name) {
  if (name == nullptr || *name == '\0') return false;
  std::string_view s(name);
  if (s[0] >= '0' && s[0] <= '9') return false;
  if (s == kPhaseName) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// A regular file we may execute; a link counts as what it points to.
bool IsRunnable(int dir_fd, const char *name) {
  struct stat st;
  if (fstatat(dir_fd, name, &st, 0) != 0 || !S_ISREG(st.st_mode)) return false;
  return faccessat(dir_fd, name, X_OK, AT_EACCESS) == 0;
}

// The plug-ins of the directory in byte order of their names. ENOENT: the
// action has none. false: the directory is there but can't be listed.
bool ListPlugins(const std::string &dir, std::vector<std::string> *out) {
  out->clear();
  Dir d(opendir(dir.c_str()));
  if (!d) {
    if (errno == ENOENT) return true;
    VLIBC_SET_ERR(ErrnoCode(Op::kOpen, errno));
    return false;
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent *ent = readdir(d.get());
    if (ent == nullptr) {
      if (errno != 0) {
        VLIBC_SET_ERR(ErrnoCode(Op::kRead, errno));
        return false;
      }
      break;
    }
    // Hidden names: ".", "..", and what an installer writes before renaming.
    if (ent->d_name[0] == '.') continue;
    if (IsRunnable(dirfd(d.get()), ent->d_name)) names.emplace_back(ent->d_name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string &name : names) out->push_back(dir + "/" + name);
  return true;
}

int SDKInit(const char *category, const char *action, VLIBPlugin **handle) {
  if (handle == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BADARG);
    return -1;
  }
  *handle = nullptr;
  if (!IsPathStep(category) || !IsPathStep(action)) {
    VLIBC_SET_ERR(VLIBC_ERR_BADARG);
    return -1;
  }
  auto plugin = std::make_unique<VLIBPlugin>();
  std::string dir = std::string(VLIBPLUGIN_DIR) + "/" + category + "/" + action;
  if (!ListPlugins(dir, &plugin->paths)) return -1;
  *handle = plugin.release();
  return 0;
}

int SetArg(VLIBPlugin *plugin, const char *name, const char *value) {
  if (plugin == nullptr || !IsArgName(name) || value == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BADARG);
    return -1;
  }
  for (auto &arg : plugin->args) {
    if (arg.first == name) {
      arg.second = value;
      return 0;
    }
  }
  plugin->args.emplace_back(name, value);
  return 0;
}

int Action(int phase, VLIBPlugin *plugin) {
  if (plugin == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BADARG);
    return -1;
  }
  const std::string phase_text = std::to_string(phase);
  std::vector<std::string> args{std::string(kPhaseName) + "=" + phase_text};
  std::vector<std::string> env{std::string(kEnvPrefix) + std::string(kPhaseName) + "=" +
                               phase_text};
  for (const auto &[name, value] : plugin->args) {
    args.push_back(name + "=" + value);
    env.push_back(std::string(kEnvPrefix) + name + "=" + value);
  }
  std::vector<char *> envp;
  for (std::string &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int ran = 0;
  bool failed = false;
  for (const std::string &path : plugin->paths) {
    std::vector<char *> argv{const_cast<char *>(path.c_str())};
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // -1: not started or out of time, the process runner recorded which.
    int status = VLIBCTimedExecvEnv(VLIBPLUGIN_TIMEOUT, path.c_str(), argv.data(), envp.data());
    if (status == 0) {
      ran++;
      continue;
    }
    if (status > 0) VLIBC_SET_ERR(VLIBPLUGIN_ERR_FAILED);
    failed = true;
  }
  return failed ? -1 : ran;
}

}  // namespace
}  // namespace vlibc

extern "C" int VLIBPluginSDKInit(const char *szCategory, const char *szAction,
                                 VLIBPlugin **ppHandle) {
  return vlibc::Guarded(vlibc::kSource, -1,
                        [&] { return vlibc::SDKInit(szCategory, szAction, ppHandle); });
}

extern "C" int VLIBPluginHasInit(const VLIBPlugin *pHandle) { return pHandle != nullptr; }

extern "C" int VLIBPluginSetArg(VLIBPlugin *pHandle, const char *szName, const char *szValue) {
  return vlibc::Guarded(vlibc::kSource, -1,
                        [&] { return vlibc::SetArg(pHandle, szName, szValue); });
}

extern "C" int VLIBPluginSetArgByInt(VLIBPlugin *pHandle, const char *szName, int value) {
  return vlibc::Guarded(vlibc::kSource, -1, [&] {
    return vlibc::SetArg(pHandle, szName, std::to_string(value).c_str());
  });
}

extern "C" int VLIBPluginAction(int phase, VLIBPlugin *pHandle) {
  return vlibc::Guarded(vlibc::kSource, -1, [&] { return vlibc::Action(phase, pHandle); });
}

extern "C" void VLIBPluginExit(VLIBPlugin *pHandle) { delete pHandle; }
