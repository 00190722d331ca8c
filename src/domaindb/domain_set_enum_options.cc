// The setters and adders of the enumeration option record. They only store;
// the listing checks how the values go together.
#include <cstdint>

#include "frame/c_edge.h"
#include "velkwins.h"

namespace velk::domaindb {
namespace {

// Each exported function wraps its work in a lambda and passes it to Shim, which runs it under the
// shared guard. The helper inside checks the record pointer, then the value where it has a rule
// for one, and writes only after the checks pass, so a refused argument leaves the record as it
// was. Helpers that serve several fields take a pointer to member, chosen by the exported
// function. Setters replace the earlier value, while adders extend a list.
constexpr char kSource[] = "domain_set_enum_options";
constexpr int kListCapacityHint = 1024;

// A list that cannot be made fails quietly: no code, no log line.
int Append(VLIBCSzList **list, const char *text) {
  // The list is made on the first add, so the field must start as null or as a valid list; a
  // garbage pointer would be pushed to.
  if (*list == nullptr) {
    *list = VLIBCSzListAlloc(kListCapacityHint);
    // The field is still null here, so a later add tries the allocation again.
    if (*list == nullptr) return -1;
  }
  // A failed push right after the allocation leaves the new list in the record.
  return VLIBCSzListPush(list, text) < 0 ? -1 : 0;
}

int SetStart(VELKWinsDomainEnumOpt *pOpt, int32_t start) {
  VELK_CHECK_ARG(pOpt != nullptr, "((void *)0) != pOpt");
  VELK_CHECK_ARG(0 <= start, "0 <= start");
  pOpt->start = start;
  return 0;
}

int SetLimit(VELKWinsDomainEnumOpt *pOpt, int32_t limit) {
  VELK_CHECK_ARG(pOpt != nullptr, "((void *)0) != pOpt");
  // Every negative limit is stored as -1, so -5 becomes -1, while 0 stays 0 and remains distinct
  // from it.
  pOpt->limit = limit < 0 ? -1 : limit;
  return 0;
}

int SetUGType(VELKWinsDomainEnumOpt *pOpt, uint32_t UGType) {
  VELK_CHECK_ARG(pOpt != nullptr, "((void *)0) != pOpt");
  // Whole values are compared, not bits, so only these two constants pass.
  VELK_CHECK_ARG(SZV_TYPE_USER == UGType || SZV_TYPE_GROUP == UGType,
                 "SZV_TYPE_USER == UGType || SZV_TYPE_GROUP == UGType");
  pOpt->UGType = UGType;
  return 0;
}

int SetSearchType(VELKWinsDomainEnumOpt *pOpt, int32_t type) {
  VELK_CHECK_ARG(pOpt != nullptr, "((void *)0) != pOpt");
  // Compared unsigned, so a negative type is out of range too; the lower
  // bound is then the type's own.
  static_assert(ENUM_SUBSTR == 0);
  // For example, -1 becomes 4294967295 and fails the single upper-bound test.
  const uint32_t t = static_cast<uint32_t>(type);
  VELK_CHECK_ARG(t < ENUM_TYPEMAX, "ENUM_SUBSTR <= type && ENUM_TYPEMAX > type");
  pOpt->searchType = type;
  return 0;
}

// The three texts, held by pointer.
int SetText(VELKWinsDomainEnumOpt *pOpt, const char *VELKWinsDomainEnumOpt::*field,
            const char *text, const char *condition) {
  VELK_CHECK_ARG(pOpt != nullptr, "((void *)0) != pOpt");
  // Only null is refused; an empty string is stored. The caller supplies the condition so that the
  // message names its own parameter.
  VELK_CHECK_ARG(text != nullptr, condition);
  // The caller's string must outlive the record's use of it, and a replaced pointer is not freed
  // here.
  pOpt->*field = text;
  return 0;
}

int SetFlag(VELKWinsDomainEnumOpt *pOpt, int32_t VELKWinsDomainEnumOpt::*field, int32_t value) {
  VELK_CHECK_ARG(pOpt != nullptr, "((void *)0) != pOpt");
  // The value is kept as given, not reduced to 0 or 1.
  pOpt->*field = value;
  return 0;
}

int AddTo(VELKWinsDomainEnumOpt *pOpt, VLIBCSzList *VELKWinsDomainEnumOpt::*list,
          const char *szField) {
  VELK_CHECK_ARG(pOpt != nullptr, "((void *)0) != pOpt");
  VELK_CHECK_ARG(szField != nullptr, "NULL != szField");
  // The field's address is passed so that Append can fill in a null list.
  return Append(&(pOpt->*list), szField);
}

template <typename Fn>
int Shim(Fn &&fn) {
  return frame::Guard(kSource, fn);
}

}  // namespace
}  // namespace velk::domaindb

using Opt = VELKWinsDomainEnumOpt;
namespace d = velk::domaindb;
using velk::domaindb::Shim;

extern "C" int VELKWinsDomainEnumOptSetStart(Opt *pOpt, int32_t start) {
  // Capturing by reference works because the guard calls the lambda before this function returns.
  return Shim([&] { return d::SetStart(pOpt, start); });
}
extern "C" int VELKWinsDomainEnumOptSetLimit(Opt *pOpt, int32_t limit) {
  return Shim([&] { return d::SetLimit(pOpt, limit); });
}
extern "C" int VELKWinsDomainEnumOptSetUGType(Opt *pOpt, uint32_t UGType) {
  return Shim([&] { return d::SetUGType(pOpt, UGType); });
}
extern "C" int VELKWinsDomainEnumOptSetDomain(Opt *pOpt, const char *szDomain) {
  return Shim([&] { return d::SetText(pOpt, &Opt::szDomain, szDomain, "NULL != szDomain"); });
}
extern "C" int VELKWinsDomainEnumOptSetOU(Opt *pOpt, const char *szOU) {
  return Shim([&] { return d::SetText(pOpt, &Opt::szOU, szOU, "NULL != szOU"); });
}
extern "C" int VELKWinsDomainEnumOptSetSearchType(Opt *pOpt, int32_t type) {
  return Shim([&] { return d::SetSearchType(pOpt, type); });
}
extern "C" int VELKWinsDomainEnumOptSetSearchSubString(Opt *pOpt, const char *szSubString) {
  return Shim([&] {
    return d::SetText(pOpt, &Opt::szSubString, szSubString, "NULL != szSubString");
  });
}
extern "C" int VELKWinsDomainEnumOptSetSortASC(Opt *pOpt, int32_t sortASC) {
  return Shim([&] { return d::SetFlag(pOpt, &Opt::sortASC, sortASC); });
}
extern "C" int VELKWinsDomainEnumOptSetMatchListExclude(Opt *pOpt, int32_t exclude) {
  // This may be set before or after the match list is filled, as neither call looks at the other's
  // field.
  return Shim([&] { return d::SetFlag(pOpt, &Opt::matchListExclude, exclude); });
}
extern "C" int VELKWinsDomainEnumOptSetSkipCountTotal(Opt *pOpt, int32_t skip) {
  return Shim([&] { return d::SetFlag(pOpt, &Opt::skipCountTotal, skip); });
}
extern "C" int VELKWinsDomainEnumOptAddSearchFields(Opt *pOpt, const char *szField) {
  return Shim([&] { return d::AddTo(pOpt, &Opt::pSearchFields, szField); });
}
extern "C" int VELKWinsDomainEnumOptAddSortFields(Opt *pOpt, const char *szField) {
  return Shim([&] { return d::AddTo(pOpt, &Opt::pSortFields, szField); });
}
extern "C" int VELKWinsDomainEnumOptAddMatchList(Opt *pOpt, const char *szField) {
  return Shim([&] { return d::AddTo(pOpt, &Opt::pMatchList, szField); });
}
