// The domain-qualified name behind a SID: the directory's sAMAccountName in
// Active Directory mode, else (or when the directory has none) winbind's.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "frame/c_edge.h"
#include "frame/log.h"
#include "frame/paths.h"
#include "frame/runner.h"
#include "frame/text.h"
#include "identity/parsers.h"
#include "kerberos/kerberos.h"
#include "velksvc.h"
#include "velkwins.h"

namespace velk::identity {
namespace {

constexpr char kSource[] = "domain_name_get_by_sid";
constexpr char kAccountPrefix[] = "sAMAccountName: ";

// The first line, at most cap - 1 bytes of it; its length, -1 when the
// output is empty.
int ReadFirstLine(std::FILE *in, char *buf, int cap) {
  int used = 0, c = EOF;
  while (used < cap - 1 && (c = std::getc(in)) != EOF) {
    buf[used++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  return used == 0 ? -1 : used;
}

// A name the tool printed with a CR or NUL in it would be cut or would break
// the configuration line it is put into.
int RefuseName() {
  VELK_ERR_SET(err::kBadArg);
  return -1;
}

// 1 with the name written, 0 when the directory gave none, -1 on failure.
int NameFromDirectory(const char *sid, char *name, int cb) {
  char workgroup[129] = "";
  if (VELKWorkgroupGet(workgroup, sizeof workgroup) != 0) return -1;
  frame::PipeStream net(VLIBCPopen(kNet, "r", "ads", "sid", "-P", sid, "sAMAccountName",
                                   static_cast<char *>(nullptr)));
  if (!net) {
    VELK_LOG_ERR("%s:%d net Get name fail. SID=%s", kSource, __LINE__, sid);
    return -1;
  }
  LineReader lines(net.get());
  std::string_view line, account;
  while (lines.Next(&line)) {
    if (!ParseNetSamAccountLine(line, &account)) continue;
    if (!frame::IsOneLine(account)) return RefuseName();
    std::string qualified = std::string(workgroup) + "\\" + std::string(account);
    frame::CopyCut(name, static_cast<size_t>(cb), qualified);
    return 1;
  }
  return 0;
}

}  // namespace

int NameGetBySid(const char *szSid, char *szName, int cbName) {
  const int ads = kerberos::ADSJoined();
  if (szSid == nullptr || szName == nullptr || cbName <= 0) return RefuseName();
  // Both tools would read a SID like "-k" as an option of their own.
  if (szSid[0] == '-') return RefuseName();

  if (ads == 1) {
    int rc = NameFromDirectory(szSid, szName, cbName);
    if (rc != 0) return rc > 0 ? 0 : -1;
  }

  frame::PipeStream wbinfo(VLIBCPopen(kWbinfo, "r", "-s", szSid, static_cast<char *>(nullptr)));
  if (!wbinfo) {
    VELK_LOG_ERR("%s:%d %s -s %s fail.", kSource, __LINE__, kWbinfo, szSid);
    return -1;
  }
  char line[1024] = {};
  int len = ReadFirstLine(wbinfo.get(), line, sizeof line);
  if (len < 0) {
    VELK_LOG_ERR("%s:%d wbinfo Get name fail. sid=%s", kSource, __LINE__, szSid);
    return -1;
  }
  std::string_view qualified;
  if (!ParseWbinfoNameLine(std::string_view(line, static_cast<size_t>(len)), &qualified))
    return -1;
  if (!frame::IsOneLine(qualified)) return RefuseName();
  frame::CopyCut(szName, static_cast<size_t>(cbName), qualified);
  return 0;
}

bool ParseNetSamAccountLine(std::string_view line, std::string_view *account) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  constexpr std::string_view prefix(kAccountPrefix);
  if (line.substr(0, prefix.size()) != prefix) return false;
  *account = line.substr(prefix.size());
  return true;
}

bool ParseWbinfoNameLine(std::string_view line, std::string_view *qualified) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  size_t blank = line.rfind(' ');
  if (blank == std::string_view::npos) return false;
  *qualified = line.substr(0, blank);
  return true;
}

}  // namespace velk::identity

extern "C" int VELKWinsDomainNameGetBySid(const char *szSid, char *szName, int cbName) {
  return velk::frame::Guard("domain_name_get_by_sid", [&] {
    return velk::identity::NameGetBySid(szSid, szName, cbName);
  });
}
