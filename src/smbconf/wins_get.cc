// The WINS server the SMB server uses, as smb.conf names it.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "frame/c_edge.h"
#include "frame/lock.h"
#include "frame/log.h"
#include "frame/paths.h"
#include "frame/text.h"
#include "smbconf/wins.h"
#include "velkwins.h"

namespace velk::smbconf {
namespace {

// Reads "wins server" from smb.conf under the read lock and hands out its first entry. VELKWinsGet
// reaches ReadWinsServer through Get, which copies the result into the caller's buffer; SetWins
// calls ReadWinsServer directly for the uncut string.
constexpr char kSource[] = "wins_get";

int Get(char *szBuf, int cbBuf) {
  VELK_CHECK_ARG(szBuf != nullptr, "((void *)0) != szBuf");
  VELK_CHECK_ARG(cbBuf > 0, "0 < cbBuf");
  // Cleared before the read, so a failed read leaves an empty string and not the buffer's old
  // contents.
  std::memset(szBuf, 0, static_cast<size_t>(cbBuf));
  std::string first;
  if (ReadWinsServer(&first) != 0) return -1;
  frame::CopyCut(szBuf, static_cast<size_t>(cbBuf), first);
  return 0;
}

}  // namespace

int ReadWinsServer(std::string *first) {
  first->clear();
  frame::HeldLock lock;
  if (!lock.Take(kSmbConfRead)) {
    VELK_LOG_ERR("%s (%d) Failed to lock file.", kSource, __LINE__);
    return -1;
  }

  bool ok = false;
  std::unique_ptr<char[]> value;
  // The first call, with no buffer, asks for the size; the second fetches the text. One lock spans
  // both, so a writer that takes the lock can't lengthen the value in between.
  int need = VLIBCFileGetKeyValue(kSmbConf, kWinsServerKey, nullptr, 0, 0);
  if (need < 0) {
    VELK_LOG_ERR("%s:%d Get string length fail(%X).", kSource, __LINE__, VLIBCErrGet());
  } else if (need == 0) {
    ok = true;  // absent: no WINS server
  } else if (!(value = std::unique_ptr<char[]>(new (std::nothrow) char[need]))) {
    VELK_LOG_ERR("%s:%d Fatal error, malloc fail.", kSource, __LINE__);
  } else if (VLIBCFileGetKeyValue(kSmbConf, kWinsServerKey, value.get(), need, 0) < 0) {
    VELK_LOG_ERR("%s:%d Get string content fail(%X).", kSource, __LINE__, VLIBCErrGet());
  } else {
    // Samba takes a list here; only its first entry is ours to report.
    *first = value.get();
    first->erase(std::min(first->find(','), first->size()));
    ok = true;
  }
  if (!ok) VELK_LOG_ERR("%s (%d) Failed to get wins server.", kSource, __LINE__);
  lock.Release();
  return ok ? 0 : -1;
}

}  // namespace velk::smbconf

extern "C" int VELKWinsGet(char *szBuf, int cbBuf) {
  return velk::frame::Guard("wins_get", [&] { return velk::smbconf::Get(szBuf, cbBuf); });
}
