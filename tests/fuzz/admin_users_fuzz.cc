// The "admin users" builder: groups as "@name", then users, one "," between
// two, empty names skipped; refused, never cut, when it outgrows the room
// allowed per item.
//
// Input: groups (one a line) 0xFF users (one a line).
#include <string>

#include "fuzz.h"
#include "smbconf/admin_users.h"
#include "vlibc.h"

namespace {

constexpr size_t kRoomPerItem = 515;

VLIBCSzList *ListOf(std::string_view text) {
  VLIBCSzList *list = VLIBCSzListAlloc(4);
  FUZZ_CHECK(list != nullptr);
  for (std::string_view line : fuzz::GetLines(text)) {
    if (line.back() == '\n') line.remove_suffix(1);
    const std::string item(fuzz::UpToNul(line));
    FUZZ_CHECK(VLIBCSzListPush(&list, item.c_str()) >= 0);
  }
  return list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const auto parts = fuzz::Parts(fuzz::AsText(data, size), 2);
  VLIBCSzList *groups = ListOf(parts[0]), *users = ListOf(parts[1]);

  std::string want;
  for (int i = 0; i < groups->nItem; i++)
    if (*VLIBCSzListGet(groups, i)) want += (want.empty() ? "@" : ",@") + std::string(VLIBCSzListGet(groups, i));
  for (int i = 0; i < users->nItem; i++)
    if (*VLIBCSzListGet(users, i)) want += (want.empty() ? "" : ",") + std::string(VLIBCSzListGet(users, i));
  const size_t room = kRoomPerItem * static_cast<size_t>(groups->nItem + users->nItem) + 1;

  std::string value = "untouched";
  const bool ok = velk::smbconf::BuildAdminUsersValue(groups, users, &value);
  FUZZ_CHECK(ok == (want.size() < room));
  if (ok) FUZZ_CHECK(value == want);
  VLIBCSzListFree(groups);
  VLIBCSzListFree(users);
  return 0;
}
