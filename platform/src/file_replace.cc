// The atomic whole-file writer, for callers outside the platform.
#include <string_view>

#include "internal.h"

namespace {
constexpr char kSource[] = "vlibc_file_replace";
}

extern "C" int VLIBCFileReplace(const char *szPath, const void *pData, int cbData,
                                unsigned int mode) {
  if (szPath == nullptr || cbData < 0 || (pData == nullptr && cbData > 0)) {
    VLIBC_SET_ERR(VLIBC_ERR_BADARG);
    return -1;
  }
  std::string_view data(static_cast<const char *>(pData), static_cast<size_t>(cbData));
  // Its callers tell a file they can't create from one they can't write.
  return vlibc::AtomicReplace(szPath, data, static_cast<mode_t>(mode), kSource,
                              vlibc::Op::kOpen);
}
