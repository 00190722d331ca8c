// The string hash: text to text, keys in insertion order. Entries live in a
// vector (the order) and are found through an index by key (O(1) on
// average). Each entry is allocated on its own so that the index's views of
// the keys stay valid when the vector grows.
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
  std::vector<std::unique_ptr<Entry>> order;
  std::unordered_map<std::string_view, size_t> index;  // key -> place in `order`
};

extern "C" VLIBCSzHash *VLIBCSzHashAlloc(int capacityHint) {
  try {
    auto hash = std::make_unique<VLIBCSzHash>();
    // The hint is only a hint: a huge one must not fail the allocation.
    if (capacityHint > 0) {
      size_t n = capacityHint < 65536 ? static_cast<size_t>(capacityHint) : 65536;
      hash->order.reserve(n);
      hash->index.reserve(n);
    }
    return hash.release();
  } catch (...) {
    VLIBC_SET_ERR(VLIBC_ERR_NOMEM);
    return nullptr;
  }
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
  try {
    auto it = hash->index.find(szKey);
    if (it != hash->index.end()) {
      hash->order[it->second]->value = szValue;
      return 0;
    }
    auto entry = std::make_unique<Entry>(Entry{szKey, szValue});
    hash->order.push_back(nullptr);  // may throw: nothing is half-added then
    try {
      hash->index.emplace(entry->key, hash->order.size() - 1);
    } catch (...) {
      hash->order.pop_back();
      throw;
    }
    hash->order.back() = std::move(entry);
    return 0;
  } catch (...) {
    VLIBC_SET_ERR(VLIBC_ERR_NOMEM);
    return -1;
  }
}

extern "C" const char *VLIBCSzHashGetValue(const VLIBCSzHash *pHash, const char *szKey) {
  if (pHash == nullptr || szKey == nullptr) return nullptr;
  auto it = pHash->index.find(szKey);
  return it == pHash->index.end() ? nullptr : pHash->order[it->second]->value.c_str();
}

extern "C" int VLIBCSzHashRemoveKey(VLIBCSzHash *pHash, const char *szKey) {
  if (pHash == nullptr || szKey == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BADARG);
    return -1;
  }
  auto it = pHash->index.find(szKey);
  if (it == pHash->index.end()) return -1;
  size_t at = it->second;
  pHash->index.erase(it);
  pHash->order.erase(pHash->order.begin() + static_cast<std::ptrdiff_t>(at));
  // The others keep their order; those behind the gap move up by one.
  for (size_t i = at; i < pHash->order.size(); i++)
    pHash->index.find(pHash->order[i]->key)->second = i;
  return 0;
}

extern "C" int VLIBCSzHashCount(const VLIBCSzHash *pHash) {
  if (pHash == nullptr) return 0;
  return static_cast<int>(pHash->order.size());
}

extern "C" const char *VLIBCSzHashKeyAt(const VLIBCSzHash *pHash, int index) {
  if (pHash == nullptr || index < 0 || static_cast<size_t>(index) >= pHash->order.size())
    return nullptr;
  return pHash->order[static_cast<size_t>(index)]->key.c_str();
}

extern "C" const char *VLIBCSzHashValueAt(const VLIBCSzHash *pHash, int index) {
  if (pHash == nullptr || index < 0 || static_cast<size_t>(index) >= pHash->order.size())
    return nullptr;
  return pHash->order[static_cast<size_t>(index)]->value.c_str();
}
