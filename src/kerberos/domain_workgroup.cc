// The domain's NetBIOS name, asked of its controllers one by one: first
// through "net ads info", then through a NetBIOS node-status query. The name
// found is kept in the workgroup file for the smb.conf writer.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "frame/c_edge.h"
#include "frame/log.h"
#include "frame/owners.h"
#include "frame/paths.h"
#include "frame/replacement.h"
#include "frame/runner.h"
#include "frame/text.h"
#include "kerberos/tool_output.h"
#include "kerberos/workgroup.h"
#include "velkwins.h"

namespace velk::kerberos {
namespace {

constexpr char kSource[] = "domain_workgroup";
constexpr char kFunc[] = "VELKWinsWorkgroup";
constexpr char kSystemError[] = "Error System.";
// The upper-cased name lives in this much: at most 127 bytes.
constexpr int kNameCap = 128;

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The length of text without a UTF-8 sequence cut short at its end.
size_t WholeSequences(std::string_view text) {
  size_t lead = text.size();
  while (lead > 0 && IsContinuation(text[lead - 1])) lead--;
  if (lead == 0) return text.size();  // no lead byte: the upper-casing refuses it
  auto b = static_cast<unsigned char>(text[lead - 1]);
  size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  return text.size() - (lead - 1) < need ? lead - 1 : text.size();
}

// The bytes of text that fit a buffer of cb, none of a character cut.
size_t FitLength(std::string_view text, int cb) {
  if (cb <= 0) return 0;
  return WholeSequences(text.substr(0, std::min(text.size(), static_cast<size_t>(cb) - 1)));
}

// "workgroup" of what "net ads info -S addr" printed, upper-cased into the
// caller's buffer. The buffer is written only when the name is found, so a
// failed search leaves the caller's (empty) field as it was.
bool FromAdsInfo(const std::string &addr, char *szWGName, int cbWGName) {
  if (VELKWinsExcuteCmdToFile(kAdsInfo, "r", "w", kNet, "ads", "info", "-S", addr.c_str(),
                              static_cast<char *>(nullptr)) != 0)
    return false;
  // Read as if into the caller's buffer: the value is cut to its size.
  char value[1024];
  int cap = std::min(cbWGName, static_cast<int>(sizeof value));
  int length = VLIBCFileGetKeyValue(kAdsInfo, "workgroup", value, cap, 0);
  if (length <= 0) return false;
  // A NUL in what net printed would cut the name short: no name at all.
  if (std::strlen(value) < std::min(static_cast<size_t>(length), static_cast<size_t>(cap - 1)))
    return false;
  value[WholeSequences(value)] = '\0';
  if (value[0] == '\0') return false;
  char upper[kNameCap];
  if (VLIBCUnicodeUTF8StrUpper(value, upper, kNameCap) < 0) return false;
  if (FitLength(upper, cbWGName) == 0) return false;
  CopyNameCut(szWGName, cbWGName, upper);
  return true;
}

int Fail(const char *text) {
  VELKWinsJoinStateSet(kFunc, text);
  return -1;
}

}  // namespace

int Workgroup(char *szWGName, int cbWGName, const char *szDCList) {
  if (szWGName == nullptr || cbWGName <= 0 || szDCList == nullptr) {
    VELK_LOG_ERR("%s(%d) bad parameter", kFunc, __LINE__);
    return Fail(kSystemError);
  }
  VLIBCSzList *raw = nullptr;
  int n = VLIBCStrTok(szDCList, ",", &raw);
  frame::SzList items(raw);
  if (n < 0) {
    VELK_LOG_ERR("%s(%d) strdup error", kFunc, __LINE__);
    return Fail(kSystemError);
  }

  bool found = false;
  for (int i = 0; i < items->nItem && !found; i++) {
    const std::string item(frame::TrimListItem(VLIBCSzListGet(items.get(), i)));
    // An item of blanks alone is an empty one, as the split drops them.
    if (item.empty() || item.find('*') != std::string::npos) continue;
    std::string addr = item.substr(0, item.find(':'));
    if (addr.empty())
      frame::ArgFail(kSource, __LINE__, "'\\0' != *szToken");
    else
      found = FromAdsInfo(addr, szWGName, cbWGName);
    // An empty address fails again here, in the lookup's own check.
    if (!found) found = GetWorkgroupFromNmblookup(addr.c_str(), szWGName, cbWGName) == 0;
    if (!found) VELK_LOG_ERR("didn't find workgroup name!! check target=%s", item.c_str());
  }
  if (!found) return Fail("Can't get domain workgroup.");

  // Other processes read the file while we write it: replaced whole.
  if (!frame::IsOneLine(szWGName)) {
    VELK_ERR_SET(err::kBadArg);
    VELK_LOG_ERR("%s(%d) failed to write %s", kFunc, __LINE__, kWorkgroupFile);
    return Fail(kSystemError);
  }
  frame::Replacement file(kWorkgroupFile);
  if (!file.Create(0644)) {
    VELK_ERR_SET(err::kOpen);
    VELK_LOG_ERR("%s(%d) failed to open %s", kFunc, __LINE__, kWorkgroupFile);
    return Fail(kSystemError);
  }
  if (!file.Write(std::string("Workgroup=") + szWGName + "\n") || !file.Commit()) {
    VELK_ERR_SET(err::kWrite);
    VELK_LOG_ERR("%s(%d) failed to write %s", kFunc, __LINE__, kWorkgroupFile);
    return Fail(kSystemError);
  }
  VELK_LOG_ERR("get domain workgroup:%s", szWGName);
  return 0;
}

void CopyNameCut(char *buf, int cb, std::string_view text) {
  if (buf == nullptr || cb <= 0) return;
  size_t n = FitLength(text, cb);
  std::memcpy(buf, text.data(), n);
  buf[n] = '\0';
}

std::optional<std::string_view> NmbDcGroupName(std::string_view line) {
  if (line.find("#1c$ - #GROUP$") == std::string_view::npos &&
      line.find("<1c> - <GROUP>") == std::string_view::npos)
    return std::nullopt;
  std::string_view rest = line.substr(1);
  std::string_view name = rest.substr(0, rest.find_first_of(" \t"));
  // A nameless entry names nothing we could write into smb.conf.
  if (name.empty() || name == "INet~Services") return std::nullopt;
  return name;
}

int GetWorkgroupFromNmblookup(const char *szToken, char *szWGName, int cbWGName) {
  VELK_CHECK_ARG(szToken != nullptr, "((void *)0) != szToken");
  VELK_CHECK_ARG(*szToken != '\0', "'\\0' != *szToken");
  VELK_CHECK_ARG(szWGName != nullptr, "NULL != szWGName");
  // nmblookup takes the address as a plain argument: "-..." would be read
  // as one of its options (a configuration file, say).
  VELK_CHECK_ARG(*szToken != '-', "'-' != *szToken");
  if (cbWGName <= 0) return -1;

  frame::PipeStream nmb(
      VLIBCPopen(kNmblookup, "r", "-A", szToken, static_cast<char *>(nullptr)));
  if (!nmb) {
    VELK_LOG_ERR("%s:%d %s -A %s fail", kSource, __LINE__, kNmblookup, szToken);
    VELKWinsJoinStateSet("GetWorkgroupFromNmblookup", kSystemError);
    return -1;
  }
  return WorkgroupFromNmbOutput(nmb.get(), szWGName, cbWGName);
}

int WorkgroupFromNmbOutput(std::FILE *in, char *szWGName, int cbWGName) {
  char line[1024];
  while (ReadCappedLine(in, line, sizeof line)) {
    std::optional<std::string_view> name = NmbDcGroupName(line);
    if (!name) continue;
    std::string raw(*name);
    char upper[kNameCap];
    if (VLIBCUnicodeUTF8StrUpper(raw.c_str(), upper, kNameCap) < 0) return -1;
    if (FitLength(upper, cbWGName) == 0) return -1;
    CopyNameCut(szWGName, cbWGName, upper);
    return 0;
  }
  return -1;
}

}  // namespace velk::kerberos

extern "C" int VELKWinsWorkgroup(char *szWGName, int cbWGName, const char *szDCList) {
  return velk::frame::Guard("domain_workgroup", [&] {
    return velk::kerberos::Workgroup(szWGName, cbWGName, szDCList);
  });
}
