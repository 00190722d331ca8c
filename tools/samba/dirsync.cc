// The directory-synchronisation cookie's file.
#include "dirsync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cache_form.h"
#include "frame/replacement.h"
#include "text.h"

namespace velkadapter {
namespace {

// The first form ends with the cookie; the second adds the cache's
// freshness. Both are read; the second is written.
constexpr char kMagic1[] = "velkdb-dirsync 1";
// FormatSyncState writes this one. ParseSyncState takes it only with 11 lines before the checksum,
// and the older one only with 7.
constexpr char kMagic[] = "velkdb-dirsync 2";

// FNV-1a: enough to tell a damaged file.
uint64_t Checksum(const std::string &s) {
  // The standard 64-bit FNV offset basis and prime; with other values every file already stored
  // would fail its checksum. The product wraps modulo 2^64, which unsigned arithmetic defines.
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

std::string Hex(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // Unsigned, so that both indexes stay within 0 to 15: the byte 0xa7 gives 10 and 7, written
  // "a7". A negative char would index before the table.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Takes only the lower-case digits that Hex writes. Empty input succeeds with empty output, so
// ParseSyncState tests for an empty cookie itself. On failure *out can be left partly filled.
bool Unhex(std::string_view hex, std::string *out) {
  if (hex.size() % 2 != 0) return false;
  out->clear();
  auto v = [](char c) {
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
  // sscanf needs a terminating NUL, which a view into a longer text does not give.
  std::string copy(s);
  // The %c catches anything after the fourth number: four numbers alone convert 4 items, while "1
  // 2 3 4x" converts 5 and is refused.
  if (std::sscanf(copy.c_str(), "%llu %llu %llu %llu%c", &v[0], &v[1], &v[2], &v[3], &tail) != 4)
    return false;
  *f = {v[0], v[1], v[2], v[3]};
  return true;
}

// Values that a line can hold.
bool OneLine(const std::string &s) { return s.find_first_of("\r\n") == std::string::npos; }

// A word of letters, digits, '-' and '.': nothing that splits a line.
bool Word(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
  return true;
}

bool Int64(std::string_view s, int64_t *v) {
  // At most 18 digits: 999999999999999999 is below the int64_t limit of about 9.2e18, so the sum
  // below can't overflow.
  if (s.empty() || s.size() > 18) return false;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  *v = n;
  return true;
}

// Space-separated words.
std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t at = 0;
  // The bound includes s.size() so that an empty last word is taken too. Two blanks between "a"
  // and "b" give three words, the middle one empty, so a stray blank changes the word count that
  // ParseSyncState checks.
  while (at <= s.size()) {
    size_t end = s.find(' ', at);
    if (end == std::string_view::npos) end = s.size();
    out.push_back(s.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

}  // namespace

bool FileIdOf(const std::string &path, FileId *id) {
  struct stat st;
  // The time is stored as nanoseconds since the epoch: 5 s and 7 ns give 5000000007. *id is left
  // alone on failure.
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
         static_cast<uint64_t>(st.st_size),
         static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ULL +
             static_cast<uint64_t>(st.st_mtim.tv_nsec)};
  return true;
}

std::string SyncStatePath(const std::string &netbios) {
  return velk::cacheform::Cookie(netbios);
}

// ParseSyncState finds the lines by position, so their order here is part of the form. An empty
// word is written as "-", since the reader refuses a word of no characters.
std::string FormatSyncState(const SyncState &s) {
  std::string body = std::string(kMagic) + "\ndc " + s.dc + "\nsid " + s.domain_sid +
                     "\nfilter " + s.filter + "\nuser " + IdText(s.user_db) + "\ngroup " +
                     IdText(s.group_db) + "\ncookie " + Hex(s.cookie) + "\ndns " +
                     (s.dns.empty() ? "-" : s.dns) + "\nfetched " + std::to_string(s.fetched) +
                     (s.fetched_full ? " full" : " changes") + "\ndeletions " +
                     std::to_string(s.deletions) + " " +
                     (s.deletions_by.empty() ? "-" : s.deletions_by) + " every " +
                     std::to_string(s.sweep_every) + "\nrefresh " +
                     (s.refresh.empty() ? "-" : s.refresh) + "\n";
  char sum[32];
  std::snprintf(sum, sizeof sum, "%016llx", static_cast<unsigned long long>(Checksum(body)));
  return body + "sum " + sum + "\n";
}

bool ParseSyncState(const std::string &text, SyncState *s) {
  size_t sum_at = text.rfind("sum ");
  if (sum_at == std::string::npos || (sum_at > 0 && text[sum_at - 1] != '\n')) return false;
  const std::string body = text.substr(0, sum_at);
  char sum[32];
  std::snprintf(sum, sizeof sum, "%016llx", static_cast<unsigned long long>(Checksum(body)));
  // Comparing all the rest of the text, final newline included, also refuses a file with anything
  // after its checksum.
  if (text.substr(sum_at) != "sum " + std::string(sum) + "\n") return false;
  std::vector<std::string_view> lines = Lines(body);
  const bool second = lines.size() == 11 && lines[0] == kMagic;
  if (!second && !(lines.size() == 7 && lines[0] == kMagic1)) return false;
  auto value = [&](size_t i, std::string_view key, std::string_view *v) {
    // substr clamps its length, so a line shorter than the key compares unequal instead of
    // throwing.
    if (lines[i].substr(0, key.size() + 1) != std::string(key) + " ") return false;
    *v = lines[i].substr(key.size() + 1);
    return true;
  };
  std::string_view dc, sid, filter, user, group, cookie;
  // Filled aside and moved to *s at the end, so a refused text leaves the caller's state as it
  // was. For the first form the fields after the cookie keep their defaults.
  SyncState out;
  if (!value(1, "dc", &dc) || !value(2, "sid", &sid) || !value(3, "filter", &filter) ||
      !value(4, "user", &user) || !value(5, "group", &group) || !value(6, "cookie", &cookie) ||
      !ParseId(user, &out.user_db) || !ParseId(group, &out.group_db) ||
      !Unhex(cookie, &out.cookie) || out.cookie.empty() || dc.empty() || sid.empty())
    return false;
  out.dc = dc;
  out.domain_sid = sid;
  out.filter = filter;
  if (second) {
    std::string_view dns, fetched, deletions, refresh;
    if (!value(7, "dns", &dns) || !value(8, "fetched", &fetched) ||
        !value(9, "deletions", &deletions) || !value(10, "refresh", &refresh) || !Word(dns) ||
        !Word(refresh))
      return false;
    // For example "deletions 1700000000 sweep every 86400" leaves four words in del, of which the
    // third is fixed.
    std::vector<std::string_view> f = Words(fetched), del = Words(deletions);
    if (f.size() != 2 || !Int64(f[0], &out.fetched) || (f[1] != "full" && f[1] != "changes") ||
        del.size() != 4 || !Int64(del[0], &out.deletions) || !Word(del[1]) || del[2] != "every" ||
        !Int64(del[3], &out.sweep_every))
      return false;
    out.fetched_full = f[1] == "full";
    if (dns != "-") out.dns = dns;
    if (del[1] != "-") out.deletions_by = del[1];
    if (refresh != "-") out.refresh = refresh;
  }
  *s = std::move(out);
  return true;
}

bool ReadSyncState(const std::string &path, SyncState *s) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  std::string text;
  char buf[4096];
  ssize_t n;
  // Once 1 MiB is held, a further read that returns data ends the loop with n above 0. The test
  // for n == 0 below then refuses the file, as it does after a read error.
  while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < (1u << 20))
    text.append(buf, static_cast<size_t>(n));
  close(fd);
  return n == 0 && ParseSyncState(text, s);
}

bool WriteSyncState(const std::string &path, const SyncState &s, std::string *err) {
  // Refuses, before a file is made, values that would not read back. The first three run to the
  // end of their line and may hold blanks, the others must be single words, and Int64 takes no
  // minus sign. The cookie needs no test, being written in hex.
  if (!OneLine(s.dc) || !OneLine(s.domain_sid) || !OneLine(s.filter) ||
      (!s.dns.empty() && !Word(s.dns)) || (!s.deletions_by.empty() && !Word(s.deletions_by)) ||
      (!s.refresh.empty() && !Word(s.refresh)) || s.fetched < 0 || s.deletions < 0 ||
      s.sweep_every < 0) {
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
