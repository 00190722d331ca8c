/*
 * Keeps a small key=value file that several processes may edit. UpdateDomainInfo is the way
 * through it: under an exclusive lock it reads the file, parses it into a DomainInfo, hands that
 * to the caller's function, checks that the result can be written as lines, and replaces the file.
 * RecordController edits such a DomainInfo in memory and ControllerKind only computes two strings,
 * so neither touches the file or takes the lock.
 */
#include "domain_info.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "frame/replacement.h"
#include "text.h"

namespace velkadapter {
namespace {

constexpr char kLockDir[] = "/run/lock/velk";
constexpr char kLockFile[] = "/run/lock/velk/domain_info.lock";

// The version's leading "major.minor" ("5.0 (2195)" -> "5.0").
std::string_view MajorMinor(std::string_view version) {
  version = Trim(version);
  return version.substr(0, version.find(' '));
}

// Holds the exclusive lock for the object's lifetime. The constructor can fail, so ok() has to be
// asked first; errno then still tells why.
class LockFile {
 public:
  LockFile() {
    // A fresh /run may not have its lock directory yet.
    mkdir("/run/lock", 01777);
    mkdir(kLockDir, 0755);
    // The mkdir results go unchecked because an existing directory is the usual case; a real
    // failure shows here.
    fd_ = open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return;
    int rc;
    while ((rc = flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {  // not held: the caller must not go on unlocked
      // close may change errno, which UpdateDomainInfo puts into its message.
      int saved = errno;
      close(fd_);
      fd_ = -1;
      errno = saved;
    }
  }
  ~LockFile() {
    // Closing the descriptor releases the lock; the lock file itself stays.
    if (fd_ >= 0) close(fd_);
  }
  LockFile(const LockFile &) = delete;
  LockFile &operator=(const LockFile &) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace

DomainInfo DomainInfo::Parse(std::string_view text) {
  DomainInfo info;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    line = Trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[') continue;
    // Only the first '=' splits, so "a=b=c" is key "a" with value "b=c".
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = Trim(line.substr(0, eq));
    std::string_view value = Trim(line.substr(eq + 1));
    // The size test keeps a lone quote, which is both front and back, from being taken for a pair.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    if (key.empty() || info.Has(key)) continue;  // the first one counts
    info.Set(key, value);
  }
  return info;
}

std::string DomainInfo::Format() const {
  std::string text;
  for (const auto &[key, value] : entries_) text += key + "=" + value + "\n";
  return text;
}

// An absent key and an empty value look the same here; Has tells them apart.
std::string DomainInfo::Get(std::string_view key) const {
  for (const auto &[k, v] : entries_)
    if (k == key) return v;
  return "";
}

bool DomainInfo::Has(std::string_view key) const {
  for (const auto &e : entries_)
    if (e.first == key) return true;
  return false;
}

void DomainInfo::Set(std::string_view key, std::string_view value) {
  for (auto &[k, v] : entries_) {
    if (k == key) {
      v = value;
      return;
    }
  }
  entries_.emplace_back(std::string(key), std::string(value));
}

void DomainInfo::Erase(std::string_view key) {
  std::erase_if(entries_, [&](const auto &e) { return e.first == key; });
}

bool DomainInfo::Writable() const {
  for (const auto &[k, v] : entries_) {
    // The explicit lengths are needed because the set holds a NUL. '=' is refused in keys alone,
    // since Parse splits at the first one.
    if (k.find_first_of(std::string_view("\r\n\0=", 4)) != std::string::npos) return false;
    if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return false;
  }
  return true;
}

void RecordController(DomainInfo *info, std::string_view realm, std::string_view dc_name,
                      std::time_t now) {
  // This has to come before the new realm is set. A realm that differs only in case keeps its
  // entries; a file that names none loses them.
  if (!EqualNoCase(info->Get("ads:realm"), realm)) {
    // The SID and the controller's kind of a domain we no longer talk to
    // would be taken for this one's.
    for (const char *key : {"ads:domain_sid", "rpc:domain_sid", "rpc:server_type", "rpc:server_os"})
      info->Erase(key);
  }
  info->Set("ads:realm", realm);
  info->Set("ads:dc_name", dc_name);
  info->Set("ads:mtime", std::to_string(static_cast<long long>(now)));
}

std::pair<std::string, std::string> ControllerKind(std::string_view os, std::string_view version) {
  os = Trim(os);
  std::string_view number = MajorMinor(version);
  // "Windows 2000 Server" with "5.0 (2195)" gives "Windows 2000 LAN Manager" and "Windows 5.0";
  // "Samba" with "4.9.5" gives "Samba 4.9.5" and "Samba".
  if (os.substr(0, 7) == "Windows") {
    // What such a controller's SMB session setup says of itself.
    std::string lanman = os.find("2000") != std::string_view::npos
                             ? std::string("Windows 2000 LAN Manager")
                             : std::string(os) + " " + std::string(number);
    return {lanman, "Windows " + std::string(number)};
  }
  std::string lanman(os);
  if (!Trim(version).empty()) lanman += " " + std::string(Trim(version));
  return {lanman, std::string(os)};
}

bool UpdateDomainInfo(const std::string &path, const std::function<void(DomainInfo *)> &change,
                      std::string *err) {
  LockFile lock;
  if (!lock.ok()) {
    *err = std::string("can't lock ") + kLockFile + ": " + std::strerror(errno);
    return false;
  }
  // Only a missing file is an empty one: a file that can't be read would
  // otherwise be replaced by one without its other keys.
  std::string text;
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::ostringstream all;
      // An empty file sets the fail bit on `all`, not the bad bit on `in`, so it passes as empty
      // text.
      all << in.rdbuf();
      if (in.bad()) {
        *err = "can't read " + path;
        return false;
      }
      text = all.str();
    } else if (errno != ENOENT) {
      *err = "can't open " + path + ": " + std::strerror(errno);
      return false;
    }
  }
  DomainInfo info = DomainInfo::Parse(text);
  // Runs with the lock held, so it must not call UpdateDomainInfo itself: the second flock, on
  // another open of the file, would wait forever.
  change(&info);
  if (!info.Writable()) {
    *err = "a value holds a line break";
    return false;
  }
  velk::frame::Replacement file(path.c_str());
  if (!file.Create(0644) || !file.Write(info.Format()) || !file.Commit()) {
    *err = "can't write " + path;
    return false;
  }
  return true;
}

}  // namespace velkadapter
