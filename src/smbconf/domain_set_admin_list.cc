// Replaces "admin users" with the caller's groups ("@name") and users.
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "frame/c_edge.h"
#include "frame/lock.h"
#include "frame/log.h"
#include "frame/owners.h"
#include "frame/paths.h"
#include "frame/text.h"
#include "smbconf/admin_users.h"
#include "smbconf/global.h"
#include "velksvc.h"
#include "velkwins.h"

namespace velk::smbconf {
namespace {

// Builds one comma-separated string from two lists and stores it as a key of smb.conf's [global].
// The exported call goes through Guard to SetAdminList, which takes the write lock, reads the
// section into a hash, has BuildAdminUsersValue make the string, then changes the hash and writes
// it back. The lock comes before the read, or a key written by another process in between would be
// lost. A failure before VELKSMBConfGlobalSet returns without writing smb.conf.
constexpr char kSource[] = "domain_set_admin_list";
// Covers a name and its separator, which is at most the two bytes of ",@". The limit holds for the
// total: short names leave their spare room to a long one.
constexpr size_t kRoomPerItem = 515;

// A negative count must become 0 before the cast, or it would turn into a huge size_t in the
// buffer size and the loop bound.
size_t ItemCount(const VLIBCSzList *list) {
  return list != nullptr && list->nItem > 0 ? static_cast<size_t>(list->nItem) : 0;
}

// The value under construction, in a buffer sized from the item count: an
// entry that does not fit fails the whole list rather than being cut.
class ValueBuilder {
 public:
  // The size must be at least 1 for the NUL written here. A failed allocation leaves buf_ null,
  // which callers test through operator bool before they append.
  explicit ValueBuilder(size_t size) : size_(size), buf_(new (std::nothrow) char[size]) {
    if (buf_) buf_[0] = '\0';
  }
  explicit operator bool() const { return buf_ != nullptr; }
  // Points into the builder's own buffer, so it has to be copied before the builder goes away.
  std::string_view value() const { return std::string_view(buf_.get(), used_); }

  // The separator depends on used_, not on the index, so skipped empty names leave no stray comma
  // and the second list carries on from the first. Groups {"", "ops"} and users {"amy"} give
  // "@ops,amy"; users alone give "amy".
  bool Append(const VLIBCSzList *list, const char *first_sep, const char *sep) {
    for (size_t i = 0; i < ItemCount(list); i++) {
      const char *name = VLIBCSzListGet(list, static_cast<int>(i));
      if (name == nullptr || *name == '\0') continue;
      const char *s = used_ == 0 ? first_sep : sep;
      char *pos = buf_.get() + used_;
      size_t room = size_ - used_;
      int n = std::snprintf(pos, room, "%s%s", s, name);
      if (n < 0) {
        VELK_LOG_ERR("%s:%d Failed in snprintf(%p, %zu, %s, %s, %s) err=[%m]", kSource,
                     __LINE__, static_cast<void *>(pos), room, "%s%s", s, name);
        return false;
      }
      // snprintf returns the length it wanted without the NUL, so n equal to room is already a
      // cut: room 5 holds four characters.
      if (static_cast<size_t>(n) >= room) {
        VELK_LOG_ERR("%s:%d Insufficient buffer to concat groups, may due to illegal username",
                     kSource, __LINE__);
        return false;
      }
      // The NUL is not counted, so the next entry overwrites it and room stays at least 1.
      used_ += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  size_t size_;
  size_t used_ = 0;
  std::unique_ptr<char[]> buf_;
};

}  // namespace

// *value is assigned only on success. Two null or empty lists succeed with an empty value.
bool BuildAdminUsersValue(const VLIBCSzList *groups, const VLIBCSzList *users,
                          std::string *value) {
  ValueBuilder builder(kRoomPerItem * (ItemCount(groups) + ItemCount(users)) + 1);
  if (!builder) {
    VELK_LOG_ERR("%s:%d Failed to allocate memory for admin group list [%m]", kSource,
                 __LINE__);
    return false;
  }
  if (!builder.Append(groups, "@", ",@") || !builder.Append(users, "", ",")) return false;
  value->assign(builder.value());
  return true;
}

namespace {

int SetAdminList(const VLIBCSzList *groups, const VLIBCSzList *users) {
  frame::HeldLock lock;
  if (!TakeSmbConfLock(lock, kSource, __LINE__)) return -1;
  frame::SzHash global(VLIBCSzHashAlloc(1024));
  if (!ReadGlobal(global, kSource, __LINE__)) return -1;

  std::string built;
  if (!BuildAdminUsersValue(groups, users, &built)) return -1;
  std::string_view value = built;
  if (!frame::IsSettingValue(value)) {
    VELK_LOG_ERR("%s:%d Refused admin users value: a line break or a trailing backslash",
                 kSource, __LINE__);
    VELK_ERR_SET(err::kBadArg);
    return -1;
  }
  // An empty list removes the key instead of storing a blank value.
  if (value.empty()) {
    VLIBCSzHashRemoveKey(global.get(), kAdminUsers);
  } else if (VLIBCSzHashSetValue(frame::InOut(global), kAdminUsers, value.data()) < 0) {
    VELK_LOG_ERR_PLATFORM("%s:%d Fail to VLIBCSzHashSetValue(%s) for %s section in %s", kSource,
                          __LINE__, kAdminUsers, "global", kSmbConf);
    return -1;
  }
  // 0 is a failure too: smb.conf had no [global] and nothing was written.
  if (VELKSMBConfGlobalSet(global.get()) <= 0) {
    VELK_LOG_ERR_PLATFORM("%s:%d Fail to VELKSMBConfGlobalSet for adding 'admin users'", kSource,
                          __LINE__);
    return -1;
  }
  DropCurrentAdmins();
  return 0;
}

}  // namespace
}  // namespace velk::smbconf

extern "C" int VELKWinsDomainSetAdminList(const VLIBCSzList *pGroups, const VLIBCSzList *pUsers) {
  return velk::frame::Guard("domain_set_admin_list",
                            [&] { return velk::smbconf::SetAdminList(pGroups, pUsers); });
}
