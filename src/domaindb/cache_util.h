// Small pieces every file of the domain cache needs.
#ifndef VELK_DOMAINDB_CACHE_UTIL_H
#define VELK_DOMAINDB_CACHE_UTIL_H

#include <sqlite3.h>

#include <cstdlib>
#include <memory>
#include <string_view>

namespace velk::domaindb {

// A domain's name becomes part of a file name (raw lists, databases, the OU
// and trust files): it must not lead out of the directory.
inline bool IsFileNamePart(std::string_view name) {
  return name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// Texts that SQLite allocated (sqlite3_mprintf, error messages).
struct SqliteFree {
  void operator()(char *p) const { sqlite3_free(p); }
};
using SqliteText = std::unique_ptr<char, SqliteFree>;

// getline's buffer, which it may move as lines grow.
struct LineBuffer {
  char *p = nullptr;
  size_t cap = 0;
  LineBuffer() = default;
  LineBuffer(const LineBuffer &) = delete;
  LineBuffer &operator=(const LineBuffer &) = delete;
  ~LineBuffer() { std::free(p); }
};

}  // namespace velk::domaindb

#endif  // VELK_DOMAINDB_CACHE_UTIL_H
