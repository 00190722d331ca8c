// The readers of the tab-separated lists that "net ads velkdb" leaves under
// /usr/velk/etc/private/: the raw user/group lists and domain_ou. They take
// any stream, so the tests and a fuzzer reach them without the files.
#ifndef VELK_DOMAINDB_RAW_LISTS_H
#define VELK_DOMAINDB_RAW_LISTS_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "vlibc.h"

namespace velk::domaindb {

// The rows of one raw list, their texts kept in one buffer: a domain may
// have a million accounts, and a string per field would cost more than the
// data.
struct Row {
  int64_t rid;
  size_t off;  // name, upper-case name, DN, then (odd rows only) the RID text, NUL-separated
  uint32_t name_len, upper_len, dn_len, rid_len;
};

struct RawList {
  std::string text;
  std::vector<Row> rows;  // RIDs that are plain decimal integers
  std::vector<Row> odd;   // the others, in file order: SQLite decides what they are
};

// Reads a raw list ("name<TAB>rid<TAB>dn" a line; other lines skipped) into
// *list and the RID-to-line hash; -1 on a name that can't be upper-cased or
// a hash entry that can't be stored.
int ReadRawList(std::FILE *in, RawList *list, VLIBCSzHash **hash);

// Reads domain_ou ("name<TAB>unused<TAB>dn" a line; other lines skipped),
// pushing the names onto *ous and the DNs onto *dns; -1 when a list can't
// take an item.
int ReadOuList(std::FILE *in, VLIBCSzList **ous, VLIBCSzList **dns);

}  // namespace velk::domaindb

#endif  // VELK_DOMAINDB_RAW_LISTS_H
