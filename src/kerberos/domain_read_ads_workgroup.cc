// Reads back the NetBIOS name that the workgroup search stored, for the
// smb.conf writer.
#include <cstring>
#include <string_view>

#include "frame/c_edge.h"
#include "frame/log.h"
#include "frame/owners.h"
#include "frame/paths.h"
#include "kerberos/tool_output.h"
#include "kerberos/workgroup.h"
#include "velkwins.h"

namespace velk::kerberos {
namespace {

constexpr char kSource[] = "domain_read_ads_workgroup";
constexpr char kFunc[] = "VELKWinsReadADSWorkgroup";

}  // namespace

int ReadADSWorkgroup(char *szWGName, int cbWGName) {
  if (szWGName == nullptr || cbWGName <= 0) return -1;
  frame::File in(std::fopen(kWorkgroupFile, "re"));
  if (!in) {
    VELK_LOG_ERR("can't open workgroup file (2)\n");
    VELK_ERR_SET(err::kNoWorkgroup);
    return -1;
  }
  std::memset(szWGName, 0, static_cast<size_t>(cbWGName));
  char line[1024];
  if (!ReadCappedLine(in.get(), line, sizeof line)) {
    VELK_LOG_ERR("%s(%d) can't get workgroup information\n", kFunc, __LINE__);
    return -1;
  }
  std::optional<std::string_view> name = WorkgroupFileName(line);
  if (!name) {
    VELK_LOG_ERR("%s(%d) get workgroup fail\n", kFunc, __LINE__);
    return -1;
  }
  // Only a line feed goes: a file cut off mid-line keeps its last letter.
  if (!name->empty() && name->back() == '\n') name->remove_suffix(1);
  CopyNameCut(szWGName, cbWGName, *name);
  if (szWGName[0] == '\0') {
    VELK_LOG_ERR("can't get workgroup name from file (1)\n");
    VELK_ERR_SET(err::kNoWorkgroup);
    return -1;
  }
  return 0;
}

// The writer's form is "Workgroup=NAME"; a line without "=" is read as
// "<word> NAME".
std::optional<std::string_view> WorkgroupFileName(std::string_view line) {
  size_t at = line.find('=');
  if (at == std::string_view::npos) at = line.find_first_of(" \t");
  if (at == std::string_view::npos) return std::nullopt;
  return line.substr(at + 1);
}

}  // namespace velk::kerberos

extern "C" int VELKWinsReadADSWorkgroup(char *szWGName, int cbWGName) {
  return velk::frame::Guard("domain_read_ads_workgroup", [&] {
    return velk::kerberos::ReadADSWorkgroup(szWGName, cbWGName);
  });
}
