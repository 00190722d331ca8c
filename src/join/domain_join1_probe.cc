// Asks the domain controllers the caller named for the domain's information,
// one by one, until one answers; its answer stays in adsinfo for the realm.
#include <string>
#include <string_view>

#include "frame/c_edge.h"
#include "frame/log.h"
#include "frame/owners.h"
#include "frame/paths.h"
#include "frame/text.h"
#include "join/join_steps.h"
#include "velkwins.h"

namespace velk::join {
namespace {

constexpr char kSource[] = "domain_join1";

bool AdsInfo(const char *how, const std::string &target) {
  return VELKWinsExcuteCmdToFile(kAdsInfo, "r", "w", kNet, "ads", "info", how, target.c_str(),
                                 static_cast<char *>(nullptr)) == 0;
}

int ProbeDCList(const char *szList) {
  if (szList == nullptr || *szList == '\0') {
    VELK_LOG_ERR("%s:%d Invalid parameter, empty IP list", kSource, __LINE__);
    return -1;
  }
  VLIBCSzList *raw = nullptr;
  int n = VLIBCStrTok(szList, ",", &raw);  // empty items are dropped
  frame::SzList items(raw);
  if (n < 0 || !items) {
    VELK_LOG_ERR("%s:%d strdup error", kSource, __LINE__);
    return -1;
  }
  for (int i = 0; i < items->nItem; i++) {
    std::string_view item = frame::TrimListItem(VLIBCSzListGet(items.get(), i));
    // "*" stands for the controllers DNS finds: no address to ask.
    if (item.find('*') != std::string_view::npos) continue;
    std::string target(item.substr(0, item.find(':')));
    // A bare ":port" names no controller; net would pick one of its own.
    if (target.empty()) continue;
    // By name, as a server, then as an address.
    if (AdsInfo("-w", target) || AdsInfo("-S", target) || AdsInfo("-I", target)) return 0;
  }
  return -1;
}

}  // namespace
}  // namespace velk::join

int WINIProbeDCList(const char *szList) {
  return velk::frame::Guard("domain_join1", [&] { return velk::join::ProbeDCList(szList); });
}
