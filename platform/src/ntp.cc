// The time-source setting, kept as key/value lines in /usr/velk/etc/ntp.conf:
// "mode" (decimal), "server", "server2".
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "internal.h"
#include "velksvc.h"

namespace vlibc {
namespace {

constexpr char kSource[] = "ntp";
constexpr char kNtpConf[] = "/usr/velk/etc/ntp.conf";

// The record is shared with callers that know it only by byte offsets.
static_assert(sizeof(VELKNtpSetting) == 148, "NTP record is 148 bytes");
static_assert(offsetof(VELKNtpSetting, mode) == 0, "mode at byte 0");
static_assert(offsetof(VELKNtpSetting, szServer) == 14, "server at byte 14");
static_assert(offsetof(VELKNtpSetting, szServer2) == 78, "second server at byte 78");

// A text field of the record need not hold a NUL.
std::string Field(const char *field, size_t size) {
  return std::string(field, strnlen(field, size));
}

int Get(VELKNtpSetting *s) {
  if (s == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BADARG);
    return -1;
  }
  // Only the fields we keep are written; the rest comes back as it was.
  struct stat st;
  if (stat(kNtpConf, &st) != 0 && errno == ENOENT) {
    s->mode = 0;
    std::memset(s->szServer, 0, sizeof s->szServer);
    std::memset(s->szServer2, 0, sizeof s->szServer2);
    return 0;
  }
  char mode[16] = "";
  char server[sizeof s->szServer] = "";
  char server2[sizeof s->szServer2] = "";
  if (VLIBCFileGetKeyValue(kNtpConf, "mode", mode, sizeof mode, 0) < 0 ||
      VLIBCFileGetKeyValue(kNtpConf, "server", server, sizeof server, 0) < 0 ||
      VLIBCFileGetKeyValue(kNtpConf, "server2", server2, sizeof server2, 0) < 0)
    return -1;
  s->mode = static_cast<int32_t>(std::strtol(mode, nullptr, 10));
  std::memcpy(s->szServer, server, sizeof server);
  std::memcpy(s->szServer2, server2, sizeof server2);
  return 0;
}

int Set(const VELKNtpSetting *s) {
  if (s == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BADARG);
    return -1;
  }
  const std::string server = Field(s->szServer, sizeof s->szServer);
  const std::string server2 = Field(s->szServer2, sizeof s->szServer2);
  // The writer refuses these too, but only key by key; refuse before the
  // first write so the file never holds half a setting.
  if (HasLineBreak(server) || HasLineBreak(server2)) {
    VLIBC_SET_ERR(VLIBC_ERR_BADARG);
    return -1;
  }
  const std::string mode = std::to_string(s->mode);
  if (VLIBCFileSetKeyValue(kNtpConf, "server", server.c_str(), nullptr) < 0 ||
      VLIBCFileSetKeyValue(kNtpConf, "server2", server2.c_str(), nullptr) < 0 ||
      VLIBCFileSetKeyValue(kNtpConf, "mode", mode.c_str(), nullptr) < 0)
    return -1;
  return 0;
}

}  // namespace
}  // namespace vlibc

extern "C" int VELKNtpGet(VELKNtpSetting *pSetting) {
  return vlibc::Guarded(vlibc::kSource, -1, [&] { return vlibc::Get(pSetting); });
}

extern "C" int VELKNtpSet(const VELKNtpSetting *pSetting) {
  return vlibc::Guarded(vlibc::kSource, -1, [&] { return vlibc::Set(pSetting); });
}
