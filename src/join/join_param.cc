#include "join/join_param.h"

#include <cstring>
#include <string_view>

#include "frame/log.h"

namespace velk::join {
namespace {

// A caller's fixed field as text: it may lack a NUL within its capacity.
template <size_t N>
std::string_view FieldText(const char (&field)[N]) {
  return std::string_view(field, strnlen(field, N - 1));
}

template <size_t N>
void CopyField(char (&dst)[N], std::string_view src) {
  size_t n = src.size() < N - 1 ? src.size() : N - 1;
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

template <size_t N>
void UpperField(char (&dst)[N], std::string_view src, int line) {
  if (src.empty()) return;
  std::string text(src);
  if (VLIBCUnicodeUTF8StrUpper(text.c_str(), dst, static_cast<int>(N)) == -1)
    VELK_LOG_ERR("%s(%d) VLIBCUnicodeUTF8StrUpper error:%x\n", "VELKWinsJoinDomain", line,
                 VLIBCErrGet());
}

// "DOMAIN\user" and "user@REALM" name the same account as "user".
std::string BareAccount(std::string_view user) {
  size_t slash = user.find('\\');
  if (slash != std::string_view::npos) user.remove_prefix(slash + 1);
  size_t at = user.find('@');
  if (at != std::string_view::npos) user = user.substr(0, at);
  return std::string(user);
}

}  // namespace

bool JoinWork::Fill(const VELKWinsJoinParam &in) {
  rec = VELKWinsJoinParam{};
  rec.joinType = in.joinType;
  rec.keepServices = in.keepServices;
  rec.szPassword = in.szPassword;

  domain_[0] = '\0';
  if (in.szDomain == nullptr ||
      VLIBCUnicodeUTF8StrUpper(in.szDomain, domain_, sizeof domain_) == -1) {
    VELK_LOG_ERR("%s(%d) VLIBCUnicodeUTF8StrUpper error:%x\n", "VELKWinsJoinDomain", __LINE__,
                 VLIBCErrGet());
    return false;
  }
  rec.szDomain = domain_;

  user_ = in.szUser ? BareAccount(in.szUser) : std::string();
  rec.szUser = in.szUser ? user_.c_str() : nullptr;

  CopyField(rec.szDCList, FieldText(in.szDCList));
  CopyField(rec.szOU, FieldText(in.szOU));
  rec.szKDCList[0] = '\0';
  UpperField(rec.szRealm, FieldText(in.szRealm), __LINE__);
  UpperField(rec.szWorkgroup, FieldText(in.szWorkgroup), __LINE__);
  UpperField(rec.szServer, FieldText(in.szServer), __LINE__);
  return true;
}

}  // namespace velk::join
