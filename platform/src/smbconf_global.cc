// The [global] section of smb.conf, read and written whole.
#include <new>

#include "internal.h"
#include "kvparse.h"
#include "velksvc.h"

namespace vlibc {
namespace {

constexpr char kSource[] = "smbconf_global";
constexpr char kSmbConf[] = "/etc/samba/smb.conf";

int Set(const VLIBCSzHash *hash) {
  // A missing [global] means smb.conf is not ours to complete: unlike the
  // plain section writer, nothing is appended.
  bool found = false;
  int n = ReplaceSection(kSmbConf, "global", hash, "\t%s = %s\n",
                         /*create_if_missing=*/false, kSource, &found);
  if (n < 0) return -1;
  if (!found) {
    VLIBC_SET_ERR(VLIBC_ERR_NOTFOUND);
    return 0;
  }
  // An empty [global] is written too, and that is still a success.
  return n > 0 ? n : 1;
}

}  // namespace
}  // namespace vlibc

extern "C" int VELKSMBConfGlobalGet(VLIBCSzHash **ppHash) {
  return vlibc::Guarded(vlibc::kSource, -1, [&] {
    return vlibc::ReadSection(vlibc::kSmbConf, "global", ppHash, vlibc::kSource);
  });
}

extern "C" int VELKSMBConfGlobalSet(const VLIBCSzHash *pHash) {
  return vlibc::Guarded(vlibc::kSource, -1, [&] { return vlibc::Set(pHash); });
}
