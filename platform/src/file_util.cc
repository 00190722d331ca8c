// Small file helpers, and the two appliance settings files read or written
// by key.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "internal.h"
#include "kvparse.h"

namespace {
// Implements path helpers and access to two settings files behind a C interface. The entry points
// that build strings or lists run their worker through Guarded, which turns an exception into a
// fixed result; the others call straight through. The workers check their arguments first and
// record an error code before returning -1. No state is kept between calls: results go to the
// caller's buffer or list, and the settings file is read afresh on each query.
constexpr char kSource[] = "file_util";
constexpr char kInfoPath[] = "/etc/velkinfo.conf";
constexpr char kSupportPath[] = "/usr/velk/etc/support.conf";

struct DirCloser {
  void operator()(DIR *d) const { closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

int ITmpName(const char *path, char *buf, int cb) {
  if (path == nullptr || *path == '\0' || buf == nullptr || cb <= 0) {
    VLIBC_SET_ERR(VLIBC_ERR_BADARG);
    return -1;
  }
  vlibc::CopyOut("", buf, cb);
  vlibc::RemoveDeadTemporaries(path);
  // The name is only likely to stay free; whoever creates it should still
  // use O_EXCL.
  std::string name;
  struct stat st;
  for (int attempt = 0; attempt < 8; attempt++) {
    name = vlibc::TempNameBeside(path);
    // lstat rather than stat, so a dangling link still counts as a taken name.
    if (lstat(name.c_str(), &st) != 0) break;
  }
  // A cut name would name some other file: refused instead.
  if (name.size() >= static_cast<size_t>(cb)) {
    VLIBC_SET_ERR(VLIBC_ERR_BADARG);
    return -1;
  }
  vlibc::CopyOut(name, buf, cb);
  return 0;
}

int Touch(const char *path) {
  if (path == nullptr || *path == '\0') {
    VLIBC_SET_ERR(VLIBC_ERR_BADARG);
    return -1;
  }
  // O_EXCL separates a file made here from one that already existed, so an existing file's mode is
  // never changed.
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd >= 0) {
    // Created by us: 0644 whatever the umask.
    int rc = fchmod(fd, 0644);
    // Saved first because close may overwrite errno.
    int err = errno;
    close(fd);
    if (rc != 0) {
      VLIBC_SET_ERR(vlibc::ErrnoCode(vlibc::Op::kWrite, err));
      return -1;
    }
    return 0;
  }
  if (errno != EEXIST) {
    VLIBC_SET_ERR(vlibc::ErrnoCode(vlibc::Op::kOpen, errno));
    return -1;
  }
  // Null times set both access and modification time to now; the content stays as it is.
  if (utimensat(AT_FDCWD, path, nullptr, 0) != 0) {
    VLIBC_SET_ERR(vlibc::ErrnoCode(vlibc::Op::kWrite, errno));
    return -1;
  }
  return 0;
}

bool IsDirEntryDir(DIR *dir, const struct dirent *ent) {
  if (ent->d_type == DT_DIR) return true;
  // DT_UNKNOWN means the file system didn't report a type, so only a stat can tell.
  if (ent->d_type != DT_LNK && ent->d_type != DT_UNKNOWN) return false;
  // A link counts as what it points to; a dangling one as a file.
  struct stat st;
  return fstatat(dirfd(dir), ent->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

int EnumDir(const char *path, const char *prefix, VLIBCSzList **ppList, int flags) {
  if (path == nullptr || ppList == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BADARG);
    return -1;
  }
  bool dirs = flags & VLIBC_ENUM_DIRS, files = flags & VLIBC_ENUM_FILES;
  // Neither kind asked for means both, so VLIBC_ENUM_SORT alone lists files and directories.
  if (!dirs && !files) dirs = files = true;
  std::string_view want = prefix ? prefix : "";

  Dir dir(opendir(path));
  if (!dir) {
    VLIBC_SET_ERR(vlibc::ErrnoCode(vlibc::Op::kOpen, errno));
    return -1;
  }
  // Names are gathered before the list is touched: a failed read leaves *ppList alone, and sorting
  // never moves entries it already held.
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error, and only errno tells them apart. The stat
    // in IsDirEntryDir may set it, hence the reset on every round.
    errno = 0;
    struct dirent *ent = readdir(dir.get());
    if (ent == nullptr) {
      if (errno != 0) {
        VLIBC_SET_ERR(vlibc::ErrnoCode(vlibc::Op::kRead, errno));
        return -1;
      }
      break;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == ".." || name.substr(0, want.size()) != want) continue;
    bool is_dir = IsDirEntryDir(dir.get(), ent);
    if (is_dir ? dirs : files) names.emplace_back(name);
  }
  if (flags & VLIBC_ENUM_SORT) std::sort(names.begin(), names.end());  // byte order

  if (*ppList == nullptr && (*ppList = VLIBCSzListAlloc(0)) == nullptr) return -1;
  // With 3 items before and a failure on the third push, the rollback removes items 4 and 3,
  // leaving 3 again.
  int before = (*ppList)->nItem;
  for (const std::string &name : names) {
    if (VLIBCSzListPush(ppList, name.c_str()) < 0) {
      // All or nothing: the list is left as it was.
      while ((*ppList)->nItem > before) VLIBCSzListRemove(*ppList, (*ppList)->nItem - 1);
      return -1;
    }
  }
  return static_cast<int>(names.size());
}

int SupportGet(const char *key) {
  if (key == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BADARG);
    return -1;
  }
  std::string data;
  if (!vlibc::ReadWholeFile(kSupportPath, &data)) return 1;  // no file: supported
  auto value = vlibc::kv::FindValue(data, key);
  // Only an exact "no" gives 0; "No", an empty value or an absent key gives 1.
  return value && *value == "no" ? 0 : 1;
}

}  // namespace

extern "C" int VLIBCFileITmpName(const char *szPath, char *szBuf, int cbBuf) {
  return vlibc::Guarded(kSource, -1, [&] { return ITmpName(szPath, szBuf, cbBuf); });
}

// A link counts as existing even when its target is gone. Any lstat failure gives 0, and no error
// code is recorded.
extern "C" int VLIBCFileExist(const char *szPath) {
  struct stat st;
  return szPath != nullptr && lstat(szPath, &st) == 0 ? 1 : 0;
}

extern "C" int VLIBCFileTouch(const char *szPath) { return Touch(szPath); }

extern "C" int VLIBCFileEnumDir(const char *szDir, const char *szPrefix,
                                VLIBCSzList **ppList, int flags) {
  return vlibc::Guarded(kSource, -1, [&] { return EnumDir(szDir, szPrefix, ppList, flags); });
}

extern "C" int VLIBCINFOSetKeyValue(const char *szKey, const char *szValue) {
  return VLIBCFileSetKeyValue(kInfoPath, szKey, szValue, nullptr);
}

extern "C" int VLIBCSupportGet(const char *szKey) {
  // The fallback is 1, so an exception gives the same answer as an unreadable file; -1 is left for
  // a null key.
  return vlibc::Guarded(kSource, 1, [&] { return SupportGet(szKey); });
}
