// Small pieces every file of the domain cache needs.
#ifndef VELK_DOMAINDB_CACHE_UTIL_H
#define VELK_DOMAINDB_CACHE_UTIL_H

#include <string_view>

namespace velk::domaindb {

// A domain's name becomes part of a file name (raw lists, databases, the OU
// and trust files): it must not lead out of the directory.
inline bool IsFileNamePart(std::string_view name) {
  return name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace velk::domaindb

#endif  // VELK_DOMAINDB_CACHE_UTIL_H
