// The string hash: text to text, keys in insertion order. The entries sit in
// one array in that order; an open-addressing table (linear probing, at most
// half full) maps a key's hash to its place in the array. A slot keeps the
// key's 32-bit hash beside the place, so a probe rarely touches an entry
// whose key differs, and growing the table never hashes a key again.
//
// Each entry's key and value live in one allocation ("key\0value\0"); a value
// that outgrows its room moves to an allocation of its own. So an inserted
// entry costs one allocation, and a key or value stays where it is until
// that entry is changed or removed, as the header promises.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "internal.h"

namespace {
constexpr char kSource[] = "szhash";

struct Entry {
  char *key;           // owns the block: key, NUL, then (at first) the value
  char *value;         // in the key's block, or a block of its own
  uint32_t key_len;
  uint32_t value_room;  // bytes the value may take where it lies, NUL included

  bool ValueInOwnBlock() const { return value != key + key_len + 1; }
};

// A slot: 0 when empty, else the key's hash (high half) and the entry's
// place in the array plus one (low half).
using Slot = uint64_t;
constexpr Slot MakeSlot(uint32_t hash, uint32_t place) {
  return (static_cast<uint64_t>(hash) << 32) | (place + 1);
}
constexpr uint32_t SlotHash(Slot s) { return static_cast<uint32_t>(s >> 32); }
constexpr uint32_t SlotPlace(Slot s) { return static_cast<uint32_t>(s) - 1; }

// A multiply-xorshift mix over 8-byte words: keys here are short (RIDs,
// names, smb.conf keys), and the table takes its place from the low bits.
uint32_t HashKey(const char *s, size_t n) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, s, 8);
    h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
    s += 8;
    n -= 8;
  }
  uint64_t w = 0;
  std::memcpy(&w, s, n);
  h = (h ^ w) * 0x94D049BB133111EBull;
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return static_cast<uint32_t>(h);
}

size_t TableSizeFor(size_t entries) {
  size_t size = 8;
  while (size < entries * 2) size *= 2;
  return size;
}
}  // namespace

struct VLIBCSzHash {
  std::vector<Entry> entries;  // in insertion order
  std::vector<Slot> table;     // a power of two long, or empty

  ~VLIBCSzHash() {
    for (Entry &e : entries) {
      if (e.ValueInOwnBlock()) std::free(e.value);
      std::free(e.key);
    }
  }

  // The slot holding the key, or the empty slot where it would go.
  size_t Probe(const char *key, size_t len, uint32_t hash) const {
    const size_t mask = table.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot s = table[i];
      if (s == 0) return i;
      if (SlotHash(s) == hash) {
        const Entry &e = entries[SlotPlace(s)];
        if (e.key_len == len && std::memcmp(e.key, key, len) == 0) return i;
      }
    }
  }

  // A bigger table, with room for one more entry at most half full; throws
  // std::bad_alloc with nothing changed.
  void MakeRoom() {
    std::vector<Slot> bigger(TableSizeFor(entries.size() + 1));
    const size_t mask = bigger.size() - 1;
    for (Slot s : table) {
      if (s == 0) continue;
      size_t i = SlotHash(s) & mask;
      while (bigger[i] != 0) i = (i + 1) & mask;
      bigger[i] = s;
    }
    table.swap(bigger);
  }

  // Empties slot i and moves the slots after it in its run back, so that
  // every key stays reachable from its home slot without tombstones.
  void EmptySlot(size_t i) {
    const size_t mask = table.size() - 1;
    for (size_t j = (i + 1) & mask; table[j] != 0; j = (j + 1) & mask) {
      const size_t home = SlotHash(table[j]) & mask;
      if (((j - home) & mask) >= ((j - i) & mask)) {
        table[i] = table[j];
        i = j;
      }
    }
    table[i] = 0;
  }
};

extern "C" VLIBCSzHash *VLIBCSzHashAlloc(int capacityHint) {
  try {
    auto *hash = new VLIBCSzHash();
    // The hint is only a hint: a huge one must not fail the allocation.
    if (capacityHint > 0) {
      size_t n = capacityHint < 65536 ? static_cast<size_t>(capacityHint) : 65536;
      try {
        hash->entries.reserve(n);
        hash->table.resize(TableSizeFor(n));
      } catch (...) {
        delete hash;
        throw;
      }
    }
    return hash;
  } catch (...) {
    VLIBC_SET_ERR(VLIBC_ERR_NOMEM);
    return nullptr;
  }
}

extern "C" void VLIBCSzHashFree(VLIBCSzHash *pHash) { delete pHash; }

namespace {

// A new value in place of the old one; false when memory is short, with
// the old value kept. The new text may lie inside the old value.
bool Replace(Entry *e, const char *value, size_t len) {
  if (len + 1 <= e->value_room) {
    std::memmove(e->value, value, len + 1);
    return true;
  }
  // Twice the room each time it grows, so a value that keeps growing does
  // not cost an allocation per change.
  size_t room = std::max(len + 1, static_cast<size_t>(e->value_room) * 2);
  if (room > std::numeric_limits<uint32_t>::max()) room = len + 1;
  if (room > std::numeric_limits<uint32_t>::max()) return false;
  char *block = static_cast<char *>(std::malloc(room));
  if (block == nullptr) return false;
  std::memcpy(block, value, len + 1);
  if (e->ValueInOwnBlock()) std::free(e->value);
  e->value = block;
  e->value_room = static_cast<uint32_t>(room);
  return true;
}

int Insert(VLIBCSzHash *hash, size_t slot, uint32_t h, const char *key, size_t key_len,
           const char *value, size_t value_len) {
  if (key_len >= std::numeric_limits<uint32_t>::max() / 2 ||
      value_len >= std::numeric_limits<uint32_t>::max() / 2 ||
      hash->entries.size() >= static_cast<size_t>(std::numeric_limits<int>::max()))
    return -1;
  char *block = static_cast<char *>(std::malloc(key_len + value_len + 2));
  if (block == nullptr) return -1;
  std::memcpy(block, key, key_len + 1);
  std::memcpy(block + key_len + 1, value, value_len + 1);
  Entry e{block, block + key_len + 1, static_cast<uint32_t>(key_len),
          static_cast<uint32_t>(value_len + 1)};
  try {
    hash->entries.push_back(e);
  } catch (...) {
    std::free(block);
    return -1;
  }
  hash->table[slot] = MakeSlot(h, static_cast<uint32_t>(hash->entries.size() - 1));
  return 0;
}

}  // namespace

extern "C" int VLIBCSzHashSetValue(VLIBCSzHash **ppHash, const char *szKey,
                                   const char *szValue) {
  if (ppHash == nullptr || szKey == nullptr || szValue == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BADARG);
    return -1;
  }
  if (*ppHash == nullptr && (*ppHash = VLIBCSzHashAlloc(0)) == nullptr) return -1;
  VLIBCSzHash *hash = *ppHash;
  const size_t key_len = std::strlen(szKey), value_len = std::strlen(szValue);
  const uint32_t h = HashKey(szKey, key_len);
  size_t i = 0;
  if (!hash->table.empty()) {
    i = hash->Probe(szKey, key_len, h);
    if (hash->table[i] != 0) {
      if (Replace(&hash->entries[SlotPlace(hash->table[i])], szValue, value_len)) return 0;
      VLIBC_SET_ERR(VLIBC_ERR_NOMEM);
      return -1;
    }
  }
  if (hash->table.empty() || (hash->entries.size() + 1) * 2 > hash->table.size()) {
    try {
      hash->MakeRoom();  // nothing is changed when it throws
    } catch (...) {
      VLIBC_SET_ERR(VLIBC_ERR_NOMEM);
      return -1;
    }
    i = hash->Probe(szKey, key_len, h);  // the slot of the key in the new table
  }
  if (Insert(hash, i, h, szKey, key_len, szValue, value_len) < 0) {
    VLIBC_SET_ERR(VLIBC_ERR_NOMEM);
    return -1;
  }
  return 0;
}

extern "C" const char *VLIBCSzHashGetValue(const VLIBCSzHash *pHash, const char *szKey) {
  if (pHash == nullptr || szKey == nullptr || pHash->table.empty()) return nullptr;
  const size_t len = std::strlen(szKey);
  const Slot s = pHash->table[pHash->Probe(szKey, len, HashKey(szKey, len))];
  return s == 0 ? nullptr : pHash->entries[SlotPlace(s)].value;
}

extern "C" int VLIBCSzHashRemoveKey(VLIBCSzHash *pHash, const char *szKey) {
  if (pHash == nullptr || szKey == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BADARG);
    return -1;
  }
  if (pHash->table.empty()) return -1;
  const size_t len = std::strlen(szKey);
  const size_t i = pHash->Probe(szKey, len, HashKey(szKey, len));
  if (pHash->table[i] == 0) return -1;
  const uint32_t at = SlotPlace(pHash->table[i]);
  pHash->EmptySlot(i);
  Entry &gone = pHash->entries[at];
  if (gone.ValueInOwnBlock()) std::free(gone.value);
  std::free(gone.key);
  // The entries behind the gap move up one place (plain records: nothing
  // allocates, so the hash is never left half changed), and their slots
  // with them.
  pHash->entries.erase(pHash->entries.begin() + at);
  for (Slot &s : pHash->table)
    if (s != 0 && SlotPlace(s) > at) s -= 1;
  return 0;
}

extern "C" int VLIBCSzHashCount(const VLIBCSzHash *pHash) {
  if (pHash == nullptr) return 0;
  return static_cast<int>(pHash->entries.size());
}

extern "C" const char *VLIBCSzHashKeyAt(const VLIBCSzHash *pHash, int index) {
  if (pHash == nullptr || index < 0 || static_cast<size_t>(index) >= pHash->entries.size())
    return nullptr;
  return pHash->entries[static_cast<size_t>(index)].key;
}

extern "C" const char *VLIBCSzHashValueAt(const VLIBCSzHash *pHash, int index) {
  if (pHash == nullptr || index < 0 || static_cast<size_t>(index) >= pHash->entries.size())
    return nullptr;
  return pHash->entries[static_cast<size_t>(index)].value;
}
