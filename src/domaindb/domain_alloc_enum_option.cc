// The enumeration option record: made zero-filled, freed with its lists.
#include <cstdlib>

#include "frame/c_edge.h"
#include "velkwins.h"

namespace velk::domaindb {
namespace {

constexpr char kSource[] = "domain_alloc_enum_option";

int EnumOptAlloc(VELKWinsDomainEnumOpt **ppOpt) {
  VELK_CHECK_ARG(ppOpt != nullptr, "((void *)0) != ppOpt");
  // Plain C memory: the caller may hold the record in C code, and every
  // field's zero is its documented starting value.
  auto *opt = static_cast<VELKWinsDomainEnumOpt *>(std::calloc(1, sizeof(VELKWinsDomainEnumOpt)));
  if (opt == nullptr) {
    VELK_ERR_SET(err::kNoMemory);
    return -1;
  }
  *ppOpt = opt;
  return 0;
}

}  // namespace
}  // namespace velk::domaindb

extern "C" int VELKWinsDomainEnumOptAlloc(VELKWinsDomainEnumOpt **ppOpt) {
  return velk::frame::Guard("domain_alloc_enum_option",
                            [&] { return velk::domaindb::EnumOptAlloc(ppOpt); });
}

extern "C" void VELKWinsDomainEnumOptFree(VELKWinsDomainEnumOpt *pOpt) {
  if (pOpt == nullptr) return;
  VLIBCSzListFree(pOpt->pSearchFields);
  VLIBCSzListFree(pOpt->pSortFields);
  VLIBCSzListFree(pOpt->pMatchList);
  std::free(pOpt);
}
