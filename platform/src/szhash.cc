// The string hash: text to text, keys in insertion order. Entries live in a
// deque (the order), which never moves an entry when it grows, so the
// index's views of the keys stay valid without an allocation per entry
// (short keys and values live inside the entry itself); they are found
// through the index by key (O(1) on average). A removal shifts the entries
// behind it, so their index entries are taken out before and put back after.
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal.h"

namespace {
constexpr char kSource[] = "szhash";

struct Entry {
  std::string key;
  std::string value;
};
}  // namespace

struct VLIBCSzHash {
  std::deque<Entry> order;
  std::unordered_map<std::string_view, size_t> index;  // key -> place in `order`
};

extern "C" VLIBCSzHash *VLIBCSzHashAlloc(int capacityHint) {
  return vlibc::Guarded(kSource, nullptr, [&] {
    auto hash = std::make_unique<VLIBCSzHash>();
    // The hint is only a hint: a huge one must not fail the allocation.
    if (capacityHint > 0) {
      size_t n = capacityHint < 65536 ? static_cast<size_t>(capacityHint) : 65536;
      hash->index.reserve(n);
    }
    return hash.release();
  });
}

extern "C" void VLIBCSzHashFree(VLIBCSzHash *pHash) { delete pHash; }

extern "C" int VLIBCSzHashSetValue(VLIBCSzHash **ppHash, const char *szKey,
                                   const char *szValue) {
  if (ppHash == nullptr || szKey == nullptr || szValue == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BADARG);
    return -1;
  }
  if (*ppHash == nullptr && (*ppHash = VLIBCSzHashAlloc(0)) == nullptr) return -1;
  VLIBCSzHash *hash = *ppHash;
  return vlibc::Guarded(kSource, -1, [&] {
    auto it = hash->index.find(szKey);
    if (it != hash->index.end()) {
      hash->order[it->second].value = szValue;
      return 0;
    }
    hash->order.push_back(Entry{szKey, szValue});  // may throw: nothing is half-added then
    try {
      hash->index.emplace(hash->order.back().key, hash->order.size() - 1);
    } catch (...) {
      hash->order.pop_back();
      throw;
    }
    return 0;
  });
}

extern "C" const char *VLIBCSzHashGetValue(const VLIBCSzHash *pHash, const char *szKey) {
  if (pHash == nullptr || szKey == nullptr) return nullptr;
  auto it = pHash->index.find(szKey);
  return it == pHash->index.end() ? nullptr : pHash->order[it->second].value.c_str();
}

extern "C" int VLIBCSzHashRemoveKey(VLIBCSzHash *pHash, const char *szKey) {
  if (pHash == nullptr || szKey == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BADARG);
    return -1;
  }
  auto it = pHash->index.find(szKey);
  if (it == pHash->index.end()) return -1;
  size_t at = it->second;
  // The entries behind the gap move, and their keys with them: their index
  // nodes are taken out first and put back pointing at the moved keys.
  // Reusing the nodes allocates nothing, so the hash is never left half
  // changed.
  using Node = decltype(pHash->index)::node_type;
  std::vector<Node> moved;
  try {
    moved.reserve(pHash->order.size() - at);
  } catch (...) {
    VLIBC_SET_ERR(VLIBC_ERR_NOMEM);
    return -1;
  }
  for (size_t i = at; i < pHash->order.size(); i++)
    moved.push_back(pHash->index.extract(pHash->order[i].key));
  // Shift by hand: deque::erase may move the entries in front instead.
  for (size_t i = at; i + 1 < pHash->order.size(); i++)
    pHash->order[i] = std::move(pHash->order[i + 1]);
  pHash->order.pop_back();
  for (size_t j = 1; j < moved.size(); j++) {
    size_t now = at + j - 1;
    moved[j].key() = pHash->order[now].key;
    moved[j].mapped() = now;
    pHash->index.insert(std::move(moved[j]));
  }
  return 0;
}

extern "C" int VLIBCSzHashCount(const VLIBCSzHash *pHash) {
  if (pHash == nullptr) return 0;
  return static_cast<int>(pHash->order.size());
}

extern "C" const char *VLIBCSzHashKeyAt(const VLIBCSzHash *pHash, int index) {
  if (pHash == nullptr || index < 0 || static_cast<size_t>(index) >= pHash->order.size())
    return nullptr;
  return pHash->order[static_cast<size_t>(index)].key.c_str();
}

extern "C" const char *VLIBCSzHashValueAt(const VLIBCSzHash *pHash, int index) {
  if (pHash == nullptr || index < 0 || static_cast<size_t>(index) >= pHash->order.size())
    return nullptr;
  return pHash->order[static_cast<size_t>(index)].value.c_str();
}
