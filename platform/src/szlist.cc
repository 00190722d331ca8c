// The string list. Its record is C-visible (callers read nItem and
// ppszItem), so it is plain malloc'd memory. The item array always holds
// one more slot, kept NULL, so ppszItem is NULL-terminated too.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace {
// Keeps its own copies of strings in insertion order, in an array that grows by doubling. A push
// creates the list on first use, and a removal closes the gap, so later items move down by one
// index. Growing moves the array but not the strings: a pointer from VLIBCSzListGet lasts until
// its item is removed or the list freed, while a saved ppszItem may go stale with a push.
constexpr char kSource[] = "szlist";
constexpr int kDefaultCapacity = 16;
// Half of INT_MAX, so that doubling a capacity below it can't overflow an int.
constexpr int kMaxCapacity = INT_MAX / 2;

// Capacities leave out the NULL slot. A list made with a hint of 3 goes to 16, then 32; on failure
// the list is unchanged.
bool Grow(VLIBCSzList *list) {
  if (list->nCapacity >= kMaxCapacity) return false;
  int cap = list->nCapacity < kDefaultCapacity ? kDefaultCapacity : list->nCapacity * 2;
  if (cap > kMaxCapacity) cap = kMaxCapacity;
  // Kept apart from ppszItem, since a failed realloc leaves the old array valid and still owned by
  // the list.
  void *items = std::realloc(list->ppszItem, (static_cast<size_t>(cap) + 1) * sizeof(char *));
  if (items == nullptr) return false;
  list->ppszItem = static_cast<char **>(items);
  // realloc doesn't clear what it adds; the loop runs through cap itself to set the extra slot
  // too.
  for (int i = list->nItem; i <= cap; i++) list->ppszItem[i] = nullptr;
  list->nCapacity = cap;
  return true;
}

bool InRange(const VLIBCSzList *list, int index) {
  return list != nullptr && index >= 0 && index < list->nItem;
}

}  // namespace

extern "C" VLIBCSzList *VLIBCSzListAlloc(int capacityHint) {
  // The hint is only a hint: a huge one must not fail the allocation.
  int cap = capacityHint > 0 ? capacityHint : kDefaultCapacity;
  // A longer list still works, as pushes grow it past this.
  if (cap > 65536) cap = 65536;
  auto *list = static_cast<VLIBCSzList *>(std::calloc(1, sizeof(VLIBCSzList)));
  if (list != nullptr) {
    list->ppszItem = static_cast<char **>(std::calloc(static_cast<size_t>(cap) + 1,
                                                      sizeof(char *)));
    if (list->ppszItem != nullptr) {
      list->nCapacity = cap;
      return list;
    }
    std::free(list);
  }
  VLIBC_SET_ERR(VLIBC_ERR_NOMEM);
  return nullptr;
}

extern "C" void VLIBCSzListFree(VLIBCSzList *pList) {
  if (pList == nullptr) return;
  for (int i = 0; i < pList->nItem; i++) std::free(pList->ppszItem[i]);
  std::free(pList->ppszItem);
  std::free(pList);
}

extern "C" int VLIBCSzListPush(VLIBCSzList **ppList, const char *sz) {
  if (ppList == nullptr || sz == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BADARG);
    return -1;
  }
  if (*ppList == nullptr && (*ppList = VLIBCSzListAlloc(0)) == nullptr) return -1;
  VLIBCSzList *list = *ppList;
  char *copy = strdup(sz);
  // Either failure leaves the items as they were, but a list created just above stays in *ppList
  // for the caller to free.
  if (copy == nullptr || (list->nItem >= list->nCapacity && !Grow(list))) {
    std::free(copy);
    VLIBC_SET_ERR(VLIBC_ERR_NOMEM);
    return -1;
  }
  list->ppszItem[list->nItem] = copy;
  list->ppszItem[list->nItem + 1] = nullptr;
  // The new item's index, not the count: the first push returns 0, so success is a result >= 0.
  return list->nItem++;
}

extern "C" const char *VLIBCSzListGet(const VLIBCSzList *pList, int index) {
  return InRange(pList, index) ? pList->ppszItem[index] : nullptr;
}

extern "C" int VLIBCSzListFind(const VLIBCSzList *pList, const char *sz) {
  if (pList == nullptr || sz == nullptr) return -1;
  for (int i = 0; i < pList->nItem; i++)
    if (std::strcmp(pList->ppszItem[i], sz) == 0) return i;
  return -1;
}

extern "C" int VLIBCSzListRemove(VLIBCSzList *pList, int index) {
  if (!InRange(pList, index)) {
    VLIBC_SET_ERR(VLIBC_ERR_BADARG);
    return -1;
  }
  // With three items and index 1, the move below takes two pointers, item 2 and the NULL.
  std::free(pList->ppszItem[index]);
  // Moves the NULL after the last item along too.
  std::memmove(pList->ppszItem + index, pList->ppszItem + index + 1,
               static_cast<size_t>(pList->nItem - index) * sizeof(char *));
  pList->nItem--;
  return 0;
}

// Writes what fits and returns the full length, so a null buffer with cbBuf 0 just measures. "ab"
// and "cd" with "," and cbBuf 4 write "ab," and return 5.
extern "C" int VLIBCSzListDump2Str(const VLIBCSzList *pList, const char *szSep, char *szBuf,
                                   int cbBuf) {
  if (pList == nullptr || cbBuf < 0 || (szBuf == nullptr && cbBuf != 0)) {
    VLIBC_SET_ERR(VLIBC_ERR_BADARG);
    return -1;
  }
  const char *sep = szSep ? szSep : "";
  size_t sep_len = std::strlen(sep);
  size_t total = 0, room = cbBuf > 0 ? static_cast<size_t>(cbBuf) - 1 : 0, used = 0;
  auto put = [&](const char *s, size_t n) {
    total += n;
    // used never passes room, so the subtraction can't wrap. Once the buffer is full, total keeps
    // counting.
    size_t take = n < room - used ? n : room - used;
    if (take > 0) std::memcpy(szBuf + used, s, take);
    used += take;
  };
  for (int i = 0; i < pList->nItem; i++) {
    if (i > 0) put(sep, sep_len);
    put(pList->ppszItem[i], std::strlen(pList->ppszItem[i]));
  }
  if (cbBuf > 0) szBuf[used] = '\0';
  return total > INT_MAX ? INT_MAX : static_cast<int>(total);
}
