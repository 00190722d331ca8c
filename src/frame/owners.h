// Owners for what the C libraries and the platform hand out: streams, string
// lists and hashes, plug-in handles, loaded libraries, getline's buffer.
#ifndef VELK_FRAME_OWNERS_H
#define VELK_FRAME_OWNERS_H

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "vlibc.h"

namespace velk::frame {

struct FileCloser {
  void operator()(FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

struct SzListFree {
  void operator()(VLIBCSzList *l) const { VLIBCSzListFree(l); }
};
using SzList = std::unique_ptr<VLIBCSzList, SzListFree>;

struct SzHashFree {
  void operator()(VLIBCSzHash *h) const { VLIBCSzHashFree(h); }
};
using SzHash = std::unique_ptr<VLIBCSzHash, SzHashFree>;

struct PluginExit {
  void operator()(VLIBPlugin *p) const { VLIBPluginExit(p); }
};
using Plugin = std::unique_ptr<VLIBPlugin, PluginExit>;

// A dlopen handle. A failed close is only worth a debug line, under the
// source name of whoever loaded the library.
struct DlClose {
  const char *source;
  void operator()(void *handle) const;
};
using DlLibrary = std::unique_ptr<void, DlClose>;

// getline's buffer, which it may move as lines grow.
struct LineBuffer {
  char *p = nullptr;
  size_t cap = 0;
  LineBuffer() = default;
  LineBuffer(const LineBuffer &) = delete;
  LineBuffer &operator=(const LineBuffer &) = delete;
  ~LineBuffer() { std::free(p); }
};

// The platform's calls that may replace a list or hash as it grows take its
// address. InOut lends an owner's pointer to one such call and takes back
// whatever the call left there when the full expression ends:
//   if (VLIBCSzListPush(frame::InOut(list), text) < 0) ...
// One InOut of an owner per expression: a second would find it empty.
template <typename Owner>
class InOutPtr {
 public:
  using Pointer = typename Owner::pointer;
  explicit InOutPtr(Owner &owner) : owner_(owner), raw_(owner.release()) {}
  InOutPtr(const InOutPtr &) = delete;
  InOutPtr &operator=(const InOutPtr &) = delete;
  ~InOutPtr() { owner_.reset(raw_); }
  operator Pointer *() { return &raw_; }

 private:
  Owner &owner_;
  Pointer raw_;
};

template <typename Owner>
InOutPtr<Owner> InOut(Owner &owner) {
  return InOutPtr<Owner>(owner);
}

}  // namespace velk::frame

#endif  // VELK_FRAME_OWNERS_H
