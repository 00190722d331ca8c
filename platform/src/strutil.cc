// Splitting texts at separator characters.
#include <cstring>
#include <new>
#include <string>

#include "internal.h"

namespace {
constexpr char kSource[] = "strutil";

// Adds the pieces of sz between separators; empty ones only when
// keep_empty. On a failure the items added so far are taken out again, so
// the list is as it was.
int Split(const char *sz, const char *sep, VLIBCSzList **ppList, bool keep_empty) {
  if (sz == nullptr || sep == nullptr || ppList == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BADARG);
    return -1;
  }
  if (*ppList == nullptr && (*ppList = VLIBCSzListAlloc(0)) == nullptr) return -1;
  int before = (*ppList)->nItem;
  std::string piece;
  auto push = [&]() {
    if (piece.empty() && !keep_empty) return true;
    return VLIBCSzListPush(ppList, piece.c_str()) >= 0;
  };
  try {
    for (const char *p = sz;; p++) {
      if (*p == '\0' || std::strchr(sep, *p) != nullptr) {
        if (!push()) break;
        piece.clear();
        if (*p == '\0') return (*ppList)->nItem - before;
      } else {
        piece += *p;
      }
    }
  } catch (...) {
    VLIBC_SET_ERR(VLIBC_ERR_NOMEM);
  }
  while ((*ppList)->nItem > before) VLIBCSzListRemove(*ppList, (*ppList)->nItem - 1);
  return -1;
}

}  // namespace

extern "C" int VLIBCStrSep(const char *sz, const char *szSep, VLIBCSzList **ppList) {
  return Split(sz, szSep, ppList, true);
}

extern "C" int VLIBCStrTok(const char *sz, const char *szSep, VLIBCSzList **ppList) {
  return Split(sz, szSep, ppList, false);
}

extern "C" char *VLIBCStrTokIndex(char **ppsz, const char *szSep) {
  if (ppsz == nullptr || *ppsz == nullptr || szSep == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BADARG);
    return nullptr;
  }
  char *p = *ppsz + std::strspn(*ppsz, szSep);
  if (*p == '\0') {
    *ppsz = p;
    return nullptr;
  }
  char *token = p;
  p += std::strcspn(p, szSep);
  if (*p != '\0') *p++ = '\0';
  *ppsz = p;
  return token;
}
