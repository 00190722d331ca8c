// Lists a domain's users or groups from its full database: the option
// record turned into the account database's calls, always in one order.
#include <sqlite3.h>

#include <cstring>
#include <memory>
#include <string_view>

#include "cache_form.h"
#include "domaindb/cache_util.h"
#include "frame/c_edge.h"
#include "frame/log.h"
#include "frame/sqlite_owners.h"
#include "velkaccountdb.h"
#include "velksvc.h"
#include "velkwins.h"

namespace velk::domaindb {
namespace {

constexpr char kSource[] = "domain_core_enum";
constexpr int kDomainSize = 128;
constexpr const char *kUserFullLink = cacheform::kFullLink[cacheform::kUser];
constexpr const char *kGroupFullLink = cacheform::kFullLink[cacheform::kGroup];

// What the account database's numbers stand for here.
constexpr int kDomainAccounts = 2;
constexpr int kReadOnly = 32;
constexpr int kEnumerate = 6;
constexpr int kAndClause = 1;

constexpr const char *kCommonFields[] = {"Name", "distinguishedName", "FullName", "Email",
                                         "Description"};
constexpr const char *kUserFields[] = {"Office", "Telephone", "Title", "Department", "Company"};
constexpr const char *kGroupFields[] = {"ManagedBy", "groupType"};
// Users only, added after the substring filter.
constexpr const char *kUserStateFields[] = {"AccountExpires", "AccountEnable", "LockoutTime",
                                            "pwdLastSet"};

// unique_ptr doesn't call its deleter for a null handle, so a failed open is never closed; a good
// one is closed on each way out of the enumeration.
struct AccountDbClose {
  void operator()(VELKACCOUNTDB *h) const { VELKACCOUNTDBClose(h); }
};
using AccountDb = std::unique_ptr<VELKACCOUNTDB, AccountDbClose>;

// Null and "" count alike: either way the filter it would feed is left out.
bool Empty(const char *s) { return s == nullptr || *s == '\0'; }

// "Name IN ('a','b')" or "Name NOT IN (...)": every name a quoted literal.
// Null when out of memory.
frame::SqliteText MatchListClause(const VLIBCSzList *list, bool exclude) {
  // An empty list leaves this null; %z then prints nothing and the clause is "Name IN ()", which
  // SQLite accepts and which matches no row, while "Name NOT IN ()" matches every one.
  char *joined = nullptr;
  for (int i = 0; i < list->nItem; i++) {
    // %z frees the string it prints, so each turn takes over the last one's text without a leak;
    // %Q adds the quotes and doubles those inside. For a and O'Neil, joined goes from 'a' to
    // 'a','O''Neil'.
    joined = sqlite3_mprintf("%z%s%Q", joined, i == 0 ? "" : ",", VLIBCSzListGet(list, i));
    if (joined == nullptr) return nullptr;
  }
  return frame::SqliteText(sqlite3_mprintf("Name %s (%z)", exclude ? "NOT IN" : "IN", joined));
}

// Stops at the first name refused; the names before it stay added, so callers give the handle up
// after -1.
int AddFields(VELKACCOUNTDB *h, const char *const *fields, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (VELKACCOUNTDBAddFieldValue(h, fields[i], nullptr) < 0) return -1;
  return 0;
}
template <size_t N>
int AddFields(VELKACCOUNTDB *h, const char *const (&fields)[N]) {
  return AddFields(h, fields, N);
}

// Checks the request, settles the domain's name, then sets up one read-only enumeration step by
// step and runs it with pfnCallback and pData. Returns the account database's count, or -1 at the
// first step that fails; from the open on, each such return also closes the handle.
int CoreFullDbEnum(const VELKWinsDomainEnumOpt *pOpt, VELKWinsDomainEnumCallback pfnCallback,
                   void *pData) {
  VELK_CHECK_ARG(pOpt != nullptr, "((void *)0) != pOpt");
  VELK_CHECK_ARG(0x00 == pOpt->UGType || 0x01 == pOpt->UGType,
                 "(0x00 == pOpt->UGType || (0x01 == pOpt->UGType))");
  VELK_CHECK_ARG(0 <= pOpt->start, "0 <= pOpt->start");
  // -1 is the one negative limit let through; it goes to the paging call as it is.
  VELK_CHECK_ARG(-1 <= pOpt->limit, "-1 <= pOpt->limit");
  const bool users = pOpt->UGType == SZV_TYPE_USER;

  if (VLIBCSupportGet("supporttrustdomain") == 0) {
    VELK_ERR_SET(err::kNoTrustSupport);
    return -1;
  }

  char domain[kDomainSize] = {};
  if (pOpt->szDomain != nullptr) {
    // strncpy writes no terminator when the source fills the space; the zeroed array and the byte
    // held back supply it. A 200-byte name is cut to 127.
    std::strncpy(domain, pOpt->szDomain, sizeof domain - 1);
  } else if (VELKWorkgroupGet(domain, sizeof domain) != 0) {
    return -1;
  }
  char upper[kDomainSize] = {};
  if (VLIBCUnicodeUTF8StrUpper(domain, upper, sizeof upper) < 0) return -1;
  // Tested in upper case since that is the form the open below gets.
  if (!IsFileNamePart(upper)) {
    VELK_LOG_ERR("%s:%d Bad domain name [%s]", kSource, __LINE__, upper);
    VELK_ERR_SET(err::kBadArg);
    return -1;
  }

  if (VLIBCFileExist(users ? kUserFullLink : kGroupFullLink) != 1) {
    VELK_ERR_SET(VELKWinsIsDbBuilding() != 0 ? err::kDbBuilding : err::kNotAvailable);
    return -1;
  }

  // Declared first, freed last: the account database may hold the clause
  // until it is closed.
  frame::SqliteText clause;
  AccountDb db(VELKACCOUNTDBOpen(kDomainAccounts, pOpt->UGType, kReadOnly, upper, nullptr));
  if (!db) return -1;
  VELKACCOUNTDB *h = db.get();
  if (VELKACCOUNTDBActionInit(h, kEnumerate) < 0) return -1;
  if (VELKACCOUNTDBEnumSetPaging(h, pOpt->start, pOpt->limit, pOpt->sortASC) < 0) return -1;

  if (AddFields(h, kCommonFields) < 0) return -1;
  if ((users ? AddFields(h, kUserFields) : AddFields(h, kGroupFields)) < 0) return -1;

  if (!Empty(pOpt->szSubString)) {
    // Without a field list the substring is looked for in Name alone.
    int rc = pOpt->pSearchFields != nullptr
                 ? VELKACCOUNTDBEnumFilterFieldsSubString(h, pOpt->pSearchFields,
                                                          pOpt->szSubString, pOpt->searchType)
                 : VELKACCOUNTDBEnumFilterSubString(h, "Name", pOpt->szSubString,
                                                    pOpt->searchType);
    if (rc < 0) return -1;
  }
  if (users && AddFields(h, kUserStateFields) < 0) return -1;

  // A null list adds no clause, unlike an empty one.
  if (pOpt->pMatchList != nullptr) {
    clause = MatchListClause(pOpt->pMatchList, pOpt->matchListExclude != 0);
    if (!clause) {
      VELK_ERR_SET(err::kNoMemory);
      return -1;
    }
    if (VELKACCOUNTDBAddClause(h, kAndClause, clause.get()) < 0) return -1;
  }

  if (!Empty(pOpt->szOU) && VELKACCOUNTDBEnumFilterOU(h, pOpt->szOU) < 0) return -1;
  if (VELKACCOUNTDBAddUpdateTimeClause(h) < 0) return -1;
  if (const VLIBCSzList *sort = pOpt->pSortFields) {
    for (int i = 0; i < sort->nItem; i++)
      if (VELKACCOUNTDBEnumAddSortField(h, VLIBCSzListGet(sort, i)) < 0) return -1;
  }
  VELKACCOUNTDBEnumSetSkipCountTotal(h, pOpt->skipCountTotal);

  // Here any nonzero result is a failure; the set-up calls tested above fail only below zero.
  if (VELKACCOUNTDBCoreEnumExecForSqliteCallback(h, pfnCallback, pData) != 0) return -1;
  // The count is read while the handle is open: db and clause are destroyed after the return value
  // is made.
  return VELKACCOUNTDBGetEnumCount(h);
}

}  // namespace
}  // namespace velk::domaindb

extern "C" int VELKWinsDomainCoreFullDbEnum(const VELKWinsDomainEnumOpt *pOpt,
                                            VELKWinsDomainEnumCallback pfnCallback,
                                            void *pData) {
  return velk::frame::Guard("domain_core_enum", [&] {
    return velk::domaindb::CoreFullDbEnum(pOpt, pfnCallback, pData);
  });
}
