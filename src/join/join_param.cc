#include "join/join_param.h"

#include <memory>
#include <string>
#include <string_view>

#include "frame/log.h"
#include "frame/text.h"

namespace velk::join {
namespace {

// A caller's field may lack its NUL: the text is what fits with one.
template <size_t N>
std::string UpperField(const char (&src)[N], int line) {
  std::string text(frame::FieldText(src));
  if (text.empty()) return text;
  char upper[N] = {};
  if (VLIBCUnicodeUTF8StrUpper(text.c_str(), upper, static_cast<int>(N)) == -1)
    VELK_LOG_ERR("%s(%d) VLIBCUnicodeUTF8StrUpper error:%x\n", "VELKWinsJoinDomain", line,
                 VLIBCErrGet());
  return std::string(frame::FieldText(upper));
}

// A field as the record's copy of it would hold it: cut to fit with its NUL.
template <size_t N>
std::string CopiedField(const char (&src)[N]) {
  return std::string(frame::FieldText(src).substr(0, N - 1));
}

// "DOMAIN\user" and "user@REALM" name the same account as "user".
std::string BareAccount(std::string_view user) {
  size_t slash = user.find('\\');
  if (slash != std::string_view::npos) user.remove_prefix(slash + 1);
  size_t at = user.find('@');
  if (at != std::string_view::npos) user = user.substr(0, at);
  return std::string(user);
}

Goal GoalOf(uint32_t join_type) {
  if (join_type == 0) return Goal::kLeave;
  return join_type == 1 ? Goal::kJoinStoringAccount : Goal::kJoin;
}

uint32_t JoinTypeOf(Goal goal) {
  switch (goal) {
    case Goal::kLeave: return 0;
    case Goal::kJoinStoringAccount: return 1;
    case Goal::kJoin: break;
  }
  return 2;
}

}  // namespace

bool JoinRequest::ForJoin(const VELKWinsJoinParam &in, JoinRequest *out) {
  JoinRequest r;
  r.goal = GoalOf(in.joinType);
  r.services = in.keepServices ? Services::kKeep : Services::kStopAndStart;
  r.password = in.szPassword;

  char domain[1024] = "";
  if (in.szDomain == nullptr ||
      VLIBCUnicodeUTF8StrUpper(in.szDomain, domain, sizeof domain) == -1) {
    VELK_LOG_ERR("%s(%d) VLIBCUnicodeUTF8StrUpper error:%x\n", "VELKWinsJoinDomain", __LINE__,
                 VLIBCErrGet());
    return false;
  }
  r.domain = frame::FieldText(domain);
  if (in.szUser != nullptr) r.user = BareAccount(in.szUser);

  r.dc_list = CopiedField(in.szDCList);
  r.ou = CopiedField(in.szOU);
  r.realm = UpperField(in.szRealm, __LINE__);
  r.workgroup = UpperField(in.szWorkgroup, __LINE__);
  r.server = UpperField(in.szServer, __LINE__);
  *out = std::move(r);
  return true;
}

JoinRequest JoinRequest::AsGiven(const VELKWinsJoinParam &in) {
  JoinRequest r;
  r.goal = GoalOf(in.joinType);
  r.services = in.keepServices ? Services::kKeep : Services::kStopAndStart;
  if (in.szDomain != nullptr) r.domain = in.szDomain;
  if (in.szUser != nullptr) r.user = in.szUser;
  r.password = in.szPassword;
  r.dc_list = frame::FieldText(in.szDCList);
  r.kdcs = frame::FieldText(in.szKDCList);
  r.realm = frame::FieldText(in.szRealm);
  r.workgroup = frame::FieldText(in.szWorkgroup);
  r.server = frame::FieldText(in.szServer);
  r.ou = frame::FieldText(in.szOU);
  return r;
}

std::unique_ptr<VELKWinsJoinParam> JoinRequest::Record() const {
  auto rec = std::make_unique<VELKWinsJoinParam>();
  rec->joinType = JoinTypeOf(goal);
  rec->keepServices = keeps_services() ? 1 : 0;
  rec->szDomain = domain.c_str();
  rec->szUser = user ? user->c_str() : nullptr;
  rec->szPassword = password;
  frame::CopyField(rec->szDCList, dc_list);
  frame::CopyField(rec->szKDCList, kdcs);
  frame::CopyField(rec->szRealm, realm);
  frame::CopyField(rec->szWorkgroup, workgroup);
  frame::CopyField(rec->szServer, server);
  frame::CopyField(rec->szOU, ou);
  return rec;
}

namespace {

// Only a text the steps changed is written: the rest of the record stays as
// its owner left it, byte for byte.
template <size_t N>
void Update(char (&field)[N], const std::string &text) {
  if (frame::FieldText(field) != text) frame::CopyField(field, text);
}

}  // namespace

void JoinRequest::FoundInto(VELKWinsJoinParam *rec) const {
  Update(rec->szRealm, realm);
  Update(rec->szKDCList, kdcs);
  Update(rec->szWorkgroup, workgroup);
}

}  // namespace velk::join
