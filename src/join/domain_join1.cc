// Joining an Active Directory domain, or leaving it for a workgroup, in one
// call: the caller's record checked and made a request, the backups, then
// the branch's list of steps. Each step that changes something a failure
// must take back registers that undo as it goes; the first step that fails
// runs them. Progress and the first failure go into the state file.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>
#include <span>
#include <string>
#include <utility>

#include "cache_form.h"
#include "frame/c_edge.h"
#include "frame/lock.h"
#include "frame/log.h"
#include "frame/paths.h"
#include "frame/runner.h"
#include "frame/text.h"
#include "identity/identity.h"
#include "join/join_param.h"
#include "join/join_steps.h"
#include "kerberos/kerberos.h"
#include "velksvc.h"
#include "velkwins.h"

namespace velk::join {
namespace {

constexpr char kSource[] = "domain_join1";
constexpr char kFunc[] = "VELKWinsJoinDomain";

constexpr char kSmbConfBak[] = "/etc/samba/smb.conf.bak";
constexpr char kWorkgroupBak[] = VELK_CACHE_PRIVATE_DIR "workgroup.bak";
constexpr char kGroupMember[] = VELK_CACHE_PRIVATE_DIR "domain_group_member";
constexpr char kGroupMemberBak[] = VELK_CACHE_PRIVATE_DIR "domain_group_member.bak";
constexpr const char *kDomainUser = cacheform::kRawListPath[cacheform::kUser];
constexpr char kDomainUserBak[] = VELK_CACHE_PRIVATE_DIR "domain_user.bak";
constexpr const char *kDomainGroup = cacheform::kRawListPath[cacheform::kGroup];
constexpr char kDomainGroupBak[] = VELK_CACHE_PRIVATE_DIR "domain_group.bak";
constexpr char kWinbindCache[] = "/var/lib/samba/winbindd_cache.tdb";
constexpr char kCp[] = "/bin/cp";
constexpr char kDcTest[] = "/usr/velk/sbin/velkdctest";

// Characters a workgroup name may not hold; a line break would also split
// the smb.conf line it goes into.
constexpr char kBadWorkgroupChars[] = ";=\"><*+:\\|?,[]/\r\n";

void State(const char *text) { VELKWinsJoinStateSet(kFunc, text); }

bool HasLineBreak(const char *text) { return text != nullptr && !frame::IsOneLine(text); }

template <size_t N>
bool FieldHasLineBreak(const char (&field)[N]) {
  return !frame::IsOneLine(frame::FieldText(field));
}

// A text that would end up on a line of smb.conf, smb.ads or krb5.conf must
// not start a line of its own there.
bool RecordHasLineBreak(const VELKWinsJoinParam &p) {
  return HasLineBreak(p.szDomain) || HasLineBreak(p.szUser) || FieldHasLineBreak(p.szDCList) ||
         FieldHasLineBreak(p.szRealm) || FieldHasLineBreak(p.szWorkgroup) ||
         FieldHasLineBreak(p.szServer) || FieldHasLineBreak(p.szOU);
}

bool LooksLikeOption(const std::string &text) { return !text.empty() && text.front() == '-'; }

// A join hands these to net and to the appliance's programs: what follows a
// "%" of the account would be net's password, from a command line every
// local user can read, and a name beginning with "-" would be an option.
bool FitsToolArguments(const JoinRequest &r) {
  return r.user->find('%') == std::string::npos && !LooksLikeOption(r.domain) &&
         !LooksLikeOption(r.realm) && !LooksLikeOption(r.workgroup);
}

bool Exists(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

// "/bin/cp -f FROM TO"; false (logged) when the copy fails.
bool Backup(const char *from, const char *to) {
  int rc = VLIBCExec(kCp, "-f", from, to, nullptr);
  if (rc == 0) return true;
  VELK_LOG_ERR("%s:%d run [/bin/cp -f %s %s] failed! return value is [%d]\n", kSource, __LINE__,
               from, to, rc);
  return false;
}

// The appliance's diagnostic program, detached: the diagnosis outlives the
// call.
void StartDiagnosis(const JoinRequest &r) {
  std::string workgroup = r.workgroup, realm = r.realm;
  char *argv[] = {const_cast<char *>(kDcTest), workgroup.data(), realm.data(), nullptr};
  frame::StartDetached(argv);
}

// A workgroup member has no use for the account winbind looked the domain
// up with, and its password must not stay behind in secrets.tdb.
void ForgetJoinAccount() {
  int rc = VLIBCExec(kNet, "setauthuser", "delete", nullptr, nullptr);
  if (rc != 0)
    VELK_LOG_ERR("%s:%d failed to remove the stored join account (%d)", kSource, __LINE__, rc);
}

// Puts a backup back; without one the file goes.
void RestoreOrRemove(const char *backup, const char *path) {
  if (rename(backup, path) != 0 && errno == ENOENT) unlink(path);
}

// When the winbind cache is a link, the file it points to goes (the link
// stays): the cache belongs to the old membership.
void DropWinbindCache() {
  struct stat st;
  if (lstat(kWinbindCache, &st) != 0 || !S_ISLNK(st.st_mode)) return;
  char target[PATH_MAX];
  ssize_t n = readlink(kWinbindCache, target, sizeof target - 1);
  if (n <= 0) return;
  target[n] = '\0';
  std::string path = target;
  if (path[0] != '/') path = std::string("/var/lib/samba/") + path;
  unlink(path.c_str());
}

class Join;

// What a failure takes back, newest first. A step registers at most one
// undo, so the room is the longest list's length. The SMB services come
// back after every other undo, whenever they were stopped: they must start
// on the files that were put back, and a join changes those files before
// it stops the services.
class Journal {
 public:
  using Undo = void (Join::*)();
  static constexpr size_t kRoom = 16;

  // Never full: a step registers at most one undo, and no list has more
  // steps than there is room (Steps checks that when it is compiled).
  void Add(Undo undo) {
    if (n_ < kRoom) undo_[n_++] = undo;
  }
  void AddRestart(Undo restart) { restart_ = restart; }
  void Rollback(Join &join);

 private:
  std::array<Undo, kRoom> undo_{};
  size_t n_ = 0;
  Undo restart_ = nullptr;
};

class Join {
 public:
  explicit Join(const VELKWinsJoinParam *p) : in_(p) {}
  int Run();

 private:
  using Step = bool (Join::*)();
  static std::span<const Step> Steps(bool leaving);

  // The steps, in the lists of Steps(). Each returns false when the call
  // must end; it has recorded the failure in the state file by then.
  bool SavedFilesGoBackOnFailure();
  bool AdsMembership();
  bool CheckWorkgroupName();
  bool DropDomainInfo();
  bool StopServices();
  bool DomainNameServices();
  bool WorkgroupNameServices();
  bool WorkgroupSmbConf();
  bool DropLdapSigning();
  bool StopUpdating();
  bool StoreJoinAccount();
  bool SaveDomainSetting();
  bool DropOldWinbindCache();
  bool StartServices();
  bool ForgetLeftAccount();
  bool TellPlugins();

  // The undos.
  void PutBackSavedFiles();
  void RestartServices();

  const VELKWinsJoinParam *in_;
  JoinRequest request_;
  Journal journal_;
  bool was_joined_ = false;
  bool sid_valid_ = false;
  char prev_name_[256] = "";
  char prev_sid_[1024] = "";
};

void Journal::Rollback(Join &join) {
  while (n_ > 0) (join.*undo_[--n_])();
  if (restart_ != nullptr) (join.*std::exchange(restart_, nullptr))();
}

std::span<const Join::Step> Join::Steps(bool leaving) {
  static constexpr Step kJoin[] = {
      &Join::SavedFilesGoBackOnFailure,
      &Join::AdsMembership,
      &Join::StopServices,
      &Join::DomainNameServices,
      // From here on both lists are one.
      &Join::StopUpdating,
      &Join::StoreJoinAccount,
      &Join::SaveDomainSetting,
      &Join::DropOldWinbindCache,
      &Join::StartServices,
      &Join::TellPlugins,
  };
  static constexpr Step kLeave[] = {
      &Join::CheckWorkgroupName,
      &Join::DropDomainInfo,
      &Join::StopServices,
      // Until here nothing that a failure must take back was changed.
      &Join::SavedFilesGoBackOnFailure,
      &Join::WorkgroupNameServices,
      &Join::WorkgroupSmbConf,
      &Join::DropLdapSigning,
      &Join::StopUpdating,
      &Join::SaveDomainSetting,
      &Join::DropOldWinbindCache,
      &Join::StartServices,
      // Only once nothing can put the membership back.
      &Join::ForgetLeftAccount,
      &Join::TellPlugins,
  };
  static_assert(std::size(kJoin) <= Journal::kRoom && std::size(kLeave) <= Journal::kRoom);
  if (leaving) return kLeave;
  return kJoin;
}

int Join::Run() {
  was_joined_ = VELKWinsIsJoined() != 0;
  State("start");
  if (in_ == nullptr) {
    VELK_LOG_ERR("%s(%d) bad parameters", kFunc, __LINE__);
    State("Error System.");
    return -1;
  }
  if (was_joined_) {
    if (kerberos::ADSJoined() != 0) {
      if (VELKWinsRealmGet(prev_name_, sizeof prev_name_) < 0) {
        VELK_LOG_ERR_PLATFORM("%s:%d Fail to get realm, velkerr=", kSource, __LINE__);
        return -1;
      }
    } else if (VELKWorkgroupGet(prev_name_, sizeof prev_name_) != 0) {
      VELK_LOG_ERR_PLATFORM("%s:%d Fail to get workgroup, velkerr=", kSource, __LINE__);
      return -1;
    }
    sid_valid_ = identity::GetDomainSID(prev_sid_, sizeof prev_sid_) == 1;
  }
  if (in_->szDomain == nullptr || in_->szUser == nullptr || in_->szPassword == nullptr ||
      RecordHasLineBreak(*in_)) {
    // A line break would start a line of its own in a configuration file:
    // a bad argument, like every such refusal.
    if (in_->szDomain != nullptr && in_->szUser != nullptr && in_->szPassword != nullptr)
      VELK_ERR_SET(err::kBadArg);
    VELK_LOG_ERR("%s(%d) bad parameters", kFunc, __LINE__);
    State("Error System.");
    return -1;
  }
  if (!JoinRequest::ForJoin(*in_, &request_)) {  // logged by ForJoin
    State("Error System.");
    return -1;
  }
  if (!request_.leaving() && !FitsToolArguments(request_)) {
    VELK_ERR_SET(err::kBadArg);
    VELK_LOG_ERR("%s(%d) bad parameters", kFunc, __LINE__);
    State("Error System.");
    return -1;
  }

  for (const char *old : {kSmbConfBak, kWorkgroupBak, kDomainUserBak, kDomainGroupBak,
                          kLastJoinInfo})
    unlink(old);
  bool backed_up = Backup(kSmbConf, kSmbConfBak) &&
                   (!Exists(kWorkgroupFile) || Backup(kWorkgroupFile, kWorkgroupBak)) &&
                   (!Exists(kGroupMember) || Backup(kGroupMember, kGroupMemberBak));
  if (!backed_up) {
    VELK_LOG_ERR("%s(%d) backup files failed\n", kFunc, __LINE__);
    State("Error System.");
    return -1;
  }
  // Whatever stops a step, memory running out included, undoes what the
  // steps before it registered.
  try {
    for (Step step : Steps(request_.leaving())) {
      if (!(this->*step)()) {
        journal_.Rollback(*this);
        return -1;
      }
    }
  } catch (const std::bad_alloc &) {
    VELK_ERR_SET(err::kNoMemory);
    State("Error System.");
    journal_.Rollback(*this);
    return -1;
  }
  State("success");
  return 0;
}

// ---- the steps ----

bool Join::SavedFilesGoBackOnFailure() {
  journal_.Add(&Join::PutBackSavedFiles);
  return true;
}

// The services keep running throughout; what it wrote goes with the saved
// files.
bool Join::AdsMembership() {
  if (frame::Guard(kSource, [&] { return AdsJoin(request_); }) == 0) return true;
  StartDiagnosis(request_);
  return false;
}

bool Join::CheckWorkgroupName() {
  if (std::strpbrk(request_.domain.c_str(), kBadWorkgroupChars) == nullptr) return true;
  VELK_LOG_ERR("%s(%d) bad parameters\n", kFunc, __LINE__);
  VELKWinsJoinStateSet(kFunc, "Invalid workgroup name.");
  return false;
}

bool Join::DropDomainInfo() {
  unlink(kDomainInfo);
  return true;
}

bool Join::StopServices() {
  if (request_.keeps_services()) return true;
  // A stop that fails part-way has stopped some of them.
  journal_.AddRestart(&Join::RestartServices);
  if (WINIServiceCtrlByReason(false, false)) return true;
  VELK_LOG_ERR_PLATFORM("%s:%d win network error: ", kSource, __LINE__);
  State("Error System.");
  return false;
}

// Not among the saved files: a later failure leaves the switch as it is.
bool Join::DomainNameServices() {
  if (kerberos::SetDomainNsswitch(1) == 0) return true;
  VELK_LOG_ERR("%s(%d) modify nsswitch failed\n", kFunc, __LINE__);
  State("Error System.");
  return false;
}

bool Join::WorkgroupNameServices() {
  if (kerberos::SetDomainNsswitch(0) == 0) return true;
  VELK_LOG_ERR("%s(%d) modify nsswitch failed", kFunc, __LINE__);
  State("Error System.");
  return false;
}

bool Join::WorkgroupSmbConf() {
  if (SmbConfModify(request_, 0, 0) >= 0) return true;
  VELK_LOG_ERR("%s(%d) modify smb failed:%x", kFunc, __LINE__, VLIBCErrGet());
  State("Error System.");
  return false;
}

// A failure here is logged; the leave goes on.
bool Join::DropLdapSigning() {
  // Each removal reads and rewrites smbinfo.conf: under its lock.
  frame::HeldLock smbinfo;
  const bool locked = smbinfo.Take(kSmbConfWrite);
  for (const char *key : {"client ldap sasl wrapping", "ldap ssl", "ldap ssl ads"}) {
    if (!locked || VLIBCFileRemoveKey(kSmbInfo, key) < 0) {
      VELK_LOG_ERR_PLATFORM("remove smbinfo ldap ssl fail");
      break;
    }
  }
  return true;
}

// The caches of the old membership go; a failure takes them not back.
bool Join::StopUpdating() {
  VELKWinsStopDomainUpdating();
  return true;
}

bool Join::StoreJoinAccount() {
  if (request_.goal == Goal::kJoinStoringAccount)
    kerberos::SetAuthUser(request_.user->c_str(), request_.password);
  return true;
}

bool Join::SaveDomainSetting() {
  if (VELKWinsSetDomainConfig(request_.leaving() ? 0 : 1) != 0)
    VELK_LOG_ERR_PLATFORM("%s:%d Failed to save domain config.", kSource, __LINE__);
  return true;
}

bool Join::DropOldWinbindCache() {
  DropWinbindCache();
  return true;
}

// A failure restarts them through the undo, not leaving: the files it puts
// back are the membership's before the call.
bool Join::StartServices() {
  if (request_.keeps_services() || WINIServiceCtrlByReason(true, request_.leaving())) return true;
  VELK_LOG_ERR_PLATFORM("%s:%d failed to resume serivecs: ", kSource, __LINE__);
  State("Error System.");
  return false;
}

bool Join::ForgetLeftAccount() {
  ForgetJoinAccount();
  return true;
}

bool Join::TellPlugins() {
  VELKWinsJoinPlugin(prev_name_, prev_sid_, was_joined_ ? 1 : 0, sid_valid_ ? 1 : 0);
  return true;
}

// ---- the undos ----

void Join::PutBackSavedFiles() {
  VELK_LOG_ERR("%s(%d), Restore", kFunc, __LINE__);
  if (rename(kSmbConfBak, kSmbConf) != 0 && errno != ENOENT)
    VELK_LOG_ERR("%s:%d failed to restore %s from %s", kSource, __LINE__, kSmbConf, kSmbConfBak);
  RestoreOrRemove(kWorkgroupBak, kWorkgroupFile);
  // No call makes these two backups (it removes old ones first): in effect
  // the lists without a domain suffix, which nothing here writes, go.
  RestoreOrRemove(kDomainUserBak, kDomainUser);
  RestoreOrRemove(kDomainGroupBak, kDomainGroup);
}

void Join::RestartServices() {
  if (!WINIServiceCtrlByReason(true, false))
    VELK_LOG_ERR_PLATFORM("%s:%d failed to resume serivecs: ", kSource, __LINE__);
}

}  // namespace
}  // namespace velk::join

extern "C" int VELKWinsJoinDomain(const VELKWinsJoinParam *pParam) {
  return velk::frame::Guard("domain_join1", [&] {
    velk::join::Join join(pParam);
    return join.Run();
  });
}
