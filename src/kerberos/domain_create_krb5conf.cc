// /etc/krb5.conf for the domain being joined.
#include <cstring>
#include <string>
#include <string_view>

#include "frame/c_edge.h"
#include "frame/log.h"
#include "frame/owners.h"
#include "frame/replacement.h"
#include "frame/text.h"
#include "velkwins.h"

namespace velk::kerberos {
namespace {

// Assembles a whole krb5.conf in memory from a join request's realm and optional controller list,
// and replaces the file only after each inserted text has passed FitsKrb5Conf. The list decides
// both the kdc lines and whether Kerberos may look for KDCs in DNS. Success is 1 and failure -1,
// the value DoKrb5Login tests for.
constexpr char kSource[] = "domain_create_krb5conf";
constexpr char kKrb5Conf[] = "/etc/krb5.conf";
constexpr char kEnctypes[] =
    "\tpermitted_enctypes = aes256-cts-hmac-sha1-96 aes128-cts-hmac-sha1-96 "
    "aes128-cts-hmac-sha256-128 des3-cbc-sha1 arcfour-hmac-md5 aes256-cts-hmac-sha384-192 "
    "camellia128-cts-cmac camellia256-cts-cmac\n";
constexpr size_t kListCopyMax = 255;

// A line break would start a section or relation of its own, and a blank or
// brace would change what the realm's block says.
bool FitsKrb5Conf(std::string_view text) {
  return text.find_first_of("\r\n \t{}") == std::string_view::npos;
}

int CreateKrb5Conf(const VELKWinsJoinParam *pParam, int bUseDCList, int bDnsLookup) {
  if (pParam == nullptr) return -1;

  std::string_view realm = frame::FieldText(pParam->szRealm);
  std::string list;
  if (bUseDCList != 0)
    list = std::string(frame::FieldText(pParam->szDCList).substr(0, kListCopyMax));
  bool dns = bDnsLookup == 1 || bUseDCList == 0 || list.empty();

  frame::SzList items(VLIBCSzListAlloc(512));
  if (!items) {
    VELK_LOG_ERR("%s:%d VLIBCSzListAlloc() failed.", kSource, __LINE__);
    return -1;
  }
  int split = VLIBCStrTok(list.c_str(), ",", frame::InOut(items));
  if (split < 0) return -1;

  std::string text;
  text += "[libdefaults]\n";
  text += kEnctypes;
  text.append("\tdefault_realm = ").append(realm).append("\n");
  text += "\tdns_lookup_realm = false\n";
  text.append("\tdns_lookup_kdc = ").append(dns ? "true" : "false").append("\n\n");
  text += "[realms]\n";
  text.append("\t").append(realm).append(" = {\n");
  bool fits = FitsKrb5Conf(realm);
  for (int i = 0; i < items->nItem; i++) {
    std::string_view item = frame::TrimListItem(VLIBCSzListGet(items.get(), i));
    if (item.empty() || item == "*") continue;
    std::string_view address = item.substr(0, item.find(':'));
    fits = fits && FitsKrb5Conf(address);
    text.append("\t\tkdc = ").append(address).append("\n");
  }
  text += "\t}\n";

  if (!fits) {
    VELK_LOG_ERR("%s:%d realm or kdc address unfit for krb5.conf", kSource, __LINE__);
    VELK_ERR_SET(err::kBadArg);
    return -1;
  }
  // Built whole and swapped in: a failed write never leaves a cut-off file
  // for the Kerberos tools to read.
  frame::Replacement file(kKrb5Conf);
  if (!file.Create(0644) || !file.Write(text) || !file.Commit()) {
    VELK_ERR_SET(err::kOpen);
    return -1;
  }
  return 1;
}

}  // namespace
}  // namespace velk::kerberos

extern "C" int VELKWinsCreateKrb5Conf(const VELKWinsJoinParam *pParam, int bUseDCList,
                                      int bDnsLookup) {
  return velk::frame::Guard("domain_create_krb5conf", [&] {
    return velk::kerberos::CreateKrb5Conf(pParam, bUseDCList, bDnsLookup);
  });
}
