// The directory-synchronisation cookie's file.
#include "dirsync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "frame/replacement.h"
#include "text.h"

namespace velkadapter {
namespace {

// Stands as the first line of the file and must match exactly. A file with another first line
// reads as none.
constexpr char kMagic[] = "velkdb-dirsync 1";

// FNV-1a: enough to tell a damaged file.
uint64_t Checksum(const std::string &s) {
  uint64_t h = 14695981039346656037ULL;
  // The bytes are taken as unsigned, so the sum does not depend on whether char is signed. The
  // multiplication wraps at 64 bits, as the hash intends.
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

std::string Hex(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // An unsigned byte keeps both digit indexes within 0 to 15; a negative char would index before
  // the table.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

bool Unhex(std::string_view hex, std::string *out) {
  if (hex.size() % 2 != 0) return false;
  out->clear();
  auto v = [](char c) {
    // Only the lower-case digits that Hex() writes are accepted. "4a" gives 4 * 16 + 10 = 74,
    // while "4A" is refused.
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = v(hex[i]), lo = v(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

std::string IdText(const FileId &f) {
  return std::to_string(f.dev) + " " + std::to_string(f.ino) + " " + std::to_string(f.size) +
         " " + std::to_string(f.mtime_ns);
}

bool ParseId(std::string_view s, FileId *f) {
  unsigned long long v[4];
  char tail = 0;
  std::string copy(s);
  // The trailing %c catches anything after the fourth number: "1 2 3 4" converts four items, "1 2
  // 3 4x" five and "1 2 3" three, so only the first is taken.
  if (std::sscanf(copy.c_str(), "%llu %llu %llu %llu%c", &v[0], &v[1], &v[2], &v[3], &tail) != 4)
    return false;
  *f = {v[0], v[1], v[2], v[3]};
  return true;
}

// Values that a line can hold.
bool OneLine(const std::string &s) { return s.find_first_of("\r\n") == std::string::npos; }

}  // namespace

bool FileIdOf(const std::string &path, FileId *id) {
  struct stat st;
  // lstat() describes a link itself, which then fails the test for a regular file.
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
         static_cast<uint64_t>(st.st_size),
         static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ULL +
             static_cast<uint64_t>(st.st_mtim.tv_nsec)};
  return true;
}

std::string SyncStatePath(const std::string &netbios) {
  return "/usr/velk/etc/private/.dirsync." + netbios;
}

std::string FormatSyncState(const SyncState &s) {
  // ParseSyncState() finds these lines by position, so their order and keys must change in both
  // places. The cookie is written in hex because its bytes may include line breaks. The other
  // strings go in as they are, and WriteSyncState() checks them first.
  std::string body = std::string(kMagic) + "\ndc " + s.dc + "\nsid " + s.domain_sid +
                     "\nfilter " + s.filter + "\nuser " + IdText(s.user_db) + "\ngroup " +
                     IdText(s.group_db) + "\ncookie " + Hex(s.cookie) + "\n";
  char sum[32];
  std::snprintf(sum, sizeof sum, "%016llx", static_cast<unsigned long long>(Checksum(body)));
  return body + "sum " + sum + "\n";
}

bool ParseSyncState(const std::string &text, SyncState *s) {
  // The last "sum " is the one that counts, and it must start a line. The same letters inside the
  // filter do no harm, since the real sum line comes after them.
  size_t sum_at = text.rfind("sum ");
  if (sum_at == std::string::npos || (sum_at > 0 && text[sum_at - 1] != '\n')) return false;
  const std::string body = text.substr(0, sum_at);
  char sum[32];
  std::snprintf(sum, sizeof sum, "%016llx", static_cast<unsigned long long>(Checksum(body)));
  // The whole rest of the text is compared, so a missing final line feed or bytes after the sum
  // make the file invalid too.
  if (text.substr(sum_at) != "sum " + std::string(sum) + "\n") return false;
  std::vector<std::string_view> lines = Lines(body);
  // The first line and the six keyed ones. The count also makes the fixed indexes used below
  // valid.
  if (lines.size() != 7 || lines[0] != kMagic) return false;
  auto value = [&](size_t i, std::string_view key, std::string_view *v) {
    if (lines[i].substr(0, key.size() + 1) != std::string(key) + " ") return false;
    *v = lines[i].substr(key.size() + 1);
    return true;
  };
  std::string_view dc, sid, filter, user, group, cookie;
  SyncState out;
  // Everything is parsed into a local state, so *s is left alone on failure. The filter may be
  // empty, but the controller, the SID and the cookie may not.
  if (!value(1, "dc", &dc) || !value(2, "sid", &sid) || !value(3, "filter", &filter) ||
      !value(4, "user", &user) || !value(5, "group", &group) || !value(6, "cookie", &cookie) ||
      !ParseId(user, &out.user_db) || !ParseId(group, &out.group_db) ||
      !Unhex(cookie, &out.cookie) || out.cookie.empty() || dc.empty() || sid.empty())
    return false;
  out.dc = dc;
  out.domain_sid = sid;
  out.filter = filter;
  *s = std::move(out);
  return true;
}

bool ReadSyncState(const std::string &path, SyncState *s) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  std::string text;
  char buf[4096];
  ssize_t n;
  // The size limit keeps an oversized file from being read into memory whole; reading stops once
  // about 1 MiB is held.
  while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < (1u << 20))
    text.append(buf, static_cast<size_t>(n));
  close(fd);
  // n is 0 only when the end of the file was reached. A read error leaves -1 and the size limit a
  // positive count, and both read as no state.
  return n == 0 && ParseSyncState(text, s);
}

bool WriteSyncState(const std::string &path, const SyncState &s, std::string *err) {
  // A line break in one of these would shift the lines that ParseSyncState() counts. The file
  // identities are numbers and the cookie is hex, so they need no check.
  if (!OneLine(s.dc) || !OneLine(s.domain_sid) || !OneLine(s.filter)) {
    *err = "a value of the synchronisation state holds a line break";
    return false;
  }
  const std::string text = FormatSyncState(s);
  velk::frame::Replacement file(path.c_str());
  // Private whatever mode an earlier file was given: the cookie lets its
  // holder follow the directory's changes.
  if (!file.Create(0600) || fchmod(file.fd(), 0600) != 0) {
    *err = "can't create " + file.path() + ": " + std::strerror(errno);
    return false;
  }
  if (!file.Write(text) || !file.Commit()) {
    *err = "can't write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace velkadapter
