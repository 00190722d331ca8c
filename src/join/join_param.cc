/*
 * Builds the record that the join's steps read and complete, in a single pass of Fill. The
 * upper-cased domain and the bare account live in the object's own buffers, so rec's pointers to
 * them last only as long as the object.
 */
#include "join/join_param.h"

#include <string>
#include <string_view>

#include "frame/log.h"
#include "frame/text.h"

namespace velk::join {
namespace {

// A caller's field may lack its NUL: the copy holds what fits with one.
template <size_t N>
void UpperField(char (&dst)[N], std::string_view src, int line) {
  // An empty source leaves dst as it was: zeroed, since Fill resets rec first.
  if (src.empty()) return;
  std::string text(src.substr(0, N - 1));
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
  // Only the pointer is taken, so the caller's password must outlive the use of rec.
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
  // A null user stays null, while "CORP\" gives an empty string.
  rec.szUser = in.szUser ? user_.c_str() : nullptr;

  frame::CopyField(rec.szDCList, frame::FieldText(in.szDCList));
  frame::CopyField(rec.szOU, frame::FieldText(in.szOU));
  // The caller's KDC list is not taken over; WINIAdsJoin looks it up from the realm.
  rec.szKDCList[0] = '\0';
  UpperField(rec.szRealm, frame::FieldText(in.szRealm), __LINE__);
  UpperField(rec.szWorkgroup, frame::FieldText(in.szWorkgroup), __LINE__);
  UpperField(rec.szServer, frame::FieldText(in.szServer), __LINE__);
  return true;
}

}  // namespace velk::join
