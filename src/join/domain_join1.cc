// Joining an Active Directory domain, or leaving it for a workgroup, in one
// call: backups first, then the branch, then the common tail; a failure
// after the backups puts the saved files back and restarts what was
// stopped. Progress and the first failure go into the state file.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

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

// A join hands these to net and to the appliance's programs: what follows a
// "%" of the account would be net's password, from a command line every
// local user can read, and a name beginning with "-" would be an option.
bool FitsToolArguments(const VELKWinsJoinParam &copy) {
  return std::strchr(copy.szUser, '%') == nullptr && copy.szDomain[0] != '-' &&
         copy.szRealm[0] != '-' && copy.szWorkgroup[0] != '-';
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
void StartDiagnosis(const VELKWinsJoinParam &copy) {
  std::string workgroup(frame::FieldText(copy.szWorkgroup));
  std::string realm(frame::FieldText(copy.szRealm));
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

class Join {
 public:
  explicit Join(const VELKWinsJoinParam *p) : in_(p) {}
  int Run();

 private:
  int Leave();
  int AdsJoin();
  int Tail();
  int Restore();

  const VELKWinsJoinParam *in_;
  std::unique_ptr<JoinWork> work_;
  bool was_joined_ = false;
  bool sid_valid_ = false;
  bool stopped_ = false;  // the services were stopped by this call
  char prev_name_[256] = "";
  char prev_sid_[1024] = "";
};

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
  work_ = std::make_unique<JoinWork>();
  if (!work_->Fill(*in_)) {  // logged by Fill
    State("Error System.");
    return -1;
  }
  if (work_->rec.joinType != 0 && !FitsToolArguments(work_->rec)) {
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
  // From here on the backups exist: whatever stops a step, memory running
  // out included, must put them back.
  try {
    return work_->rec.joinType == 0 ? Leave() : AdsJoin();
  } catch (const std::bad_alloc &) {
    VELK_ERR_SET(err::kNoMemory);
    State("Error System.");
    return Restore();
  }
}

int Join::Leave() {
  VELKWinsJoinParam &copy = work_->rec;
  if (std::strpbrk(copy.szDomain, kBadWorkgroupChars) != nullptr) {
    VELK_LOG_ERR("%s(%d) bad parameters\n", kFunc, __LINE__);
    VELKWinsJoinStateSet(kFunc, "Invalid workgroup name.");
    return -1;
  }
  unlink(kDomainInfo);
  if (!copy.keepServices) {
    if (!WINIServiceCtrlByReason(false, false)) {
      VELK_LOG_ERR_PLATFORM("%s:%d win network error: ", kSource, __LINE__);
      State("Error System.");
      if (!WINIServiceCtrlByReason(true, false))
        VELK_LOG_ERR_PLATFORM("%s:%d failed to resume serivecs: ", kSource, __LINE__);
      return -1;
    }
    stopped_ = true;
  }
  if (kerberos::SetDomainNsswitch(0) != 0) {
    VELK_LOG_ERR("%s(%d) modify nsswitch failed", kFunc, __LINE__);
    State("Error System.");
    return Restore();
  }
  if (ErrWINISmbConfModify1(&copy, 0, 0) < 0) {
    VELK_LOG_ERR("%s(%d) modify smb failed:%x", kFunc, __LINE__, VLIBCErrGet());
    State("Error System.");
    return Restore();
  }
  {
    // Each removal reads and rewrites smbinfo.conf: under its lock.
    frame::HeldLock smbinfo;
    const bool locked = smbinfo.Take(kSmbConfWrite);
    for (const char *key : {"client ldap sasl wrapping", "ldap ssl", "ldap ssl ads"}) {
      if (!locked || VLIBCFileRemoveKey(kSmbInfo, key) < 0) {
        VELK_LOG_ERR_PLATFORM("remove smbinfo ldap ssl fail");
        break;
      }
    }
  }
  return Tail();
}

int Join::AdsJoin() {
  VELKWinsJoinParam &copy = work_->rec;
  if (WINIAdsJoin(&copy) != 0) {
    StartDiagnosis(copy);
    return Restore();
  }
  if (!copy.keepServices) {
    // From here on every failure restarts the services.
    stopped_ = true;
    if (!WINIServiceCtrlByReason(false, false)) {
      VELK_LOG_ERR_PLATFORM("%s:%d win network error: ", kSource, __LINE__);
      State("Error System.");
      return Restore();
    }
  }
  if (kerberos::SetDomainNsswitch(1) != 0) {
    VELK_LOG_ERR("%s(%d) modify nsswitch failed\n", kFunc, __LINE__);
    State("Error System.");
    return Restore();
  }
  return Tail();
}

int Join::Tail() {
  VELKWinsJoinParam &copy = work_->rec;
  VELKWinsStopDomainUpdating();
  if (copy.joinType == 1) kerberos::SetAuthUser(copy.szUser, copy.szPassword);
  if (VELKWinsSetDomainConfig(static_cast<int>(copy.joinType)) != 0)
    VELK_LOG_ERR_PLATFORM("%s:%d Failed to save domain config.", kSource, __LINE__);
  DropWinbindCache();
  if (!copy.keepServices && !WINIServiceCtrlByReason(true, copy.joinType == 0)) {
    VELK_LOG_ERR_PLATFORM("%s:%d failed to resume serivecs: ", kSource, __LINE__);
    State("Error System.");
    stopped_ = true;
    return Restore();
  }
  // Only once nothing can put the membership back.
  if (copy.joinType == 0) ForgetJoinAccount();
  VELKWinsJoinPlugin(prev_name_, prev_sid_, was_joined_ ? 1 : 0, sid_valid_ ? 1 : 0);
  State("success");
  return 0;
}

int Join::Restore() {
  VELK_LOG_ERR("%s(%d), Restore", kFunc, __LINE__);
  if (rename(kSmbConfBak, kSmbConf) != 0 && errno != ENOENT)
    VELK_LOG_ERR("%s:%d failed to restore %s from %s", kSource, __LINE__, kSmbConf, kSmbConfBak);
  RestoreOrRemove(kWorkgroupBak, kWorkgroupFile);
  RestoreOrRemove(kDomainUserBak, kDomainUser);
  RestoreOrRemove(kDomainGroupBak, kDomainGroup);
  if (!work_->rec.keepServices && stopped_ && !WINIServiceCtrlByReason(true, false))
    VELK_LOG_ERR_PLATFORM("%s:%d failed to resume serivecs: ", kSource, __LINE__);
  return -1;
}

}  // namespace
}  // namespace velk::join

extern "C" int VELKWinsJoinDomain(const VELKWinsJoinParam *pParam) {
  return velk::frame::Guard("domain_join1", [&] {
    velk::join::Join join(pParam);
    return join.Run();
  });
}
