// The enumeration option record: allocation, setters, adders, freeing.
#include <syslog.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sandbox/sandbox.h"
#include "velkwins.h"
#include "vlibc.h"

namespace {

using Opt = VELKWinsDomainEnumOpt;

// Lets a unique_ptr release the record through the library's own free function. A unique_ptr
// doesn't call its deleter for a null pointer, so freeing null needs the direct call made in the
// free test.
struct Free {
  void operator()(Opt *o) const { VELKWinsDomainEnumOptFree(o); }
};
using OptPtr = std::unique_ptr<Opt, Free>;

// Hands the record to a smart pointer, so a test that stops at an ASSERT still frees it. The check
// is an EXPECT because gtest's ASSERT can't be used in a function that returns a value.
OptPtr Alloc() {
  Opt *o = nullptr;
  EXPECT_EQ(VELKWinsDomainEnumOptAlloc(&o), 0);
  return OptPtr(o);
}

// Copies a list into strings that gtest can compare by content. A null list, which is what a
// record has before the first add, gives an empty vector.
std::vector<std::string> Items(const VLIBCSzList *l) {
  std::vector<std::string> out;
  for (int i = 0; l != nullptr && i < l->nItem; i++) out.emplace_back(VLIBCSzListGet(l, i));
  return out;
}

// Callers in C lay the record out the same way (LP64).
static_assert(offsetof(Opt, start) == 0);
static_assert(offsetof(Opt, limit) == 4);
static_assert(offsetof(Opt, UGType) == 8);
// UGType takes bytes 8 to 11 and a pointer must start at a multiple of 8, so four bytes of padding
// bring szDomain to 16.
static_assert(offsetof(Opt, szDomain) == 16);
static_assert(offsetof(Opt, szOU) == 24);
static_assert(offsetof(Opt, searchType) == 32);
static_assert(offsetof(Opt, szSubString) == 40);
static_assert(offsetof(Opt, sortASC) == 48);
static_assert(offsetof(Opt, pSearchFields) == 56);
static_assert(offsetof(Opt, pSortFields) == 64);
static_assert(offsetof(Opt, matchListExclude) == 72);
static_assert(offsetof(Opt, pMatchList) == 80);
static_assert(offsetof(Opt, skipCountTotal) == 88);
static_assert(sizeof(Opt) == 96);

TEST(EnumOptAlloc, GivesARecordOfZerosAndNulls) {
  OptPtr o = Alloc();
  ASSERT_TRUE(o);
  Opt zero;
  // memcmp looks at padding as well as fields, so the reference is cleared with memset; the
  // allocation must clear all 96 bytes to match.
  std::memset(&zero, 0, sizeof zero);
  EXPECT_EQ(std::memcmp(o.get(), &zero, sizeof zero), 0);
  // Zero is also a valid setting: a fresh record stands for users and a substring search without a
  // setter call.
  EXPECT_EQ(o->UGType, static_cast<uint32_t>(SZV_TYPE_USER));
  EXPECT_EQ(o->searchType, ENUM_SUBSTR);
}

TEST(EnumOptAlloc, RefusesANullAddress) {
  // Clears the error state, so that the 0x0D00 read below can only come from the call under test.
  VLIBCErrSetEx(0, "test", 0);
  EXPECT_EQ(VELKWinsDomainEnumOptAlloc(nullptr), -1);
  EXPECT_EQ(VLIBCErrGet(), 0x0D00);
  EXPECT_STREQ(VLIBCErrorGetFile(), "domain_alloc_enum_option");
  // The line number is read from the recorded error instead of being fixed here, so the check ties
  // the log line to the error state and survives edits to the library source.
  EXPECT_TRUE(sandbox::Logged(LOG_ERR,
                              "domain_alloc_enum_option:" + std::to_string(VLIBCErrorGetLine()) +
                                  " Invaild Argument (((void *)0) != ppOpt)=[0]"));
}

TEST(EnumOptFree, TakesNullAndRecordsWithOrWithoutLists) {
  VELKWinsDomainEnumOptFree(nullptr);
  OptPtr bare = Alloc();
  bare.reset();  // no list was ever made
  // With all three lists (the leak checker of the sanitizer build watches).
  OptPtr full = Alloc();
  // The first add to each field creates its list, so three adds are enough to give the record all
  // three.
  ASSERT_EQ(VELKWinsDomainEnumOptAddSearchFields(full.get(), "Name"), 0);
  ASSERT_EQ(VELKWinsDomainEnumOptAddSortFields(full.get(), "Name"), 0);
  ASSERT_EQ(VELKWinsDomainEnumOptAddMatchList(full.get(), "ana"), 0);
  full.reset();
}

// ---- setters ---------------------------------------------------------------------------------

TEST(EnumOptSet, StoresValuesInRange) {
  OptPtr o = Alloc();
  const char domain[] = "TRUST", ou[] = "OU=Sales,DC=corp,DC=example", sub[] = "an";
  ASSERT_EQ(VELKWinsDomainEnumOptSetStart(o.get(), INT_MAX), 0);
  ASSERT_EQ(VELKWinsDomainEnumOptSetLimit(o.get(), 25), 0);
  ASSERT_EQ(VELKWinsDomainEnumOptSetUGType(o.get(), SZV_TYPE_GROUP), 0);
  ASSERT_EQ(VELKWinsDomainEnumOptSetDomain(o.get(), domain), 0);
  ASSERT_EQ(VELKWinsDomainEnumOptSetOU(o.get(), ou), 0);
  // ENUM_TYPEMAX is 4 and ends the range without being part of it, so 3 is the highest type taken.
  ASSERT_EQ(VELKWinsDomainEnumOptSetSearchType(o.get(), ENUM_TYPEMAX - 1), 0);
  ASSERT_EQ(VELKWinsDomainEnumOptSetSearchSubString(o.get(), sub), 0);
  // The value isn't reduced to 0 or 1: this 7 and the -3 below come back as given.
  ASSERT_EQ(VELKWinsDomainEnumOptSetSortASC(o.get(), 7), 0);
  ASSERT_EQ(VELKWinsDomainEnumOptSetMatchListExclude(o.get(), -3), 0);
  ASSERT_EQ(VELKWinsDomainEnumOptSetSkipCountTotal(o.get(), 1), 0);
  EXPECT_EQ(o->start, INT_MAX);
  EXPECT_EQ(o->limit, 25);
  EXPECT_EQ(o->UGType, 1u);
  EXPECT_EQ(o->searchType, 3);
  EXPECT_EQ(o->sortASC, 7);
  EXPECT_EQ(o->matchListExclude, -3);
  EXPECT_EQ(o->skipCountTotal, 1);
  // The texts are the caller's, held by pointer.
  EXPECT_EQ(o->szDomain, domain);
  // EXPECT_EQ on char pointers compares addresses, so a private copy with the same text would
  // fail. The caller must keep the texts alive for as long as the record is used.
  EXPECT_EQ(o->szOU, ou);
  EXPECT_EQ(o->szSubString, sub);
  EXPECT_EQ(o->pSearchFields, nullptr);

  // These fields now hold nonzero values, so reading 0 afterwards shows that the setters wrote it.
  ASSERT_EQ(VELKWinsDomainEnumOptSetStart(o.get(), 0), 0);
  ASSERT_EQ(VELKWinsDomainEnumOptSetUGType(o.get(), SZV_TYPE_USER), 0);
  ASSERT_EQ(VELKWinsDomainEnumOptSetSearchType(o.get(), ENUM_SUBSTR), 0);
  EXPECT_EQ(o->start, 0);
  EXPECT_EQ(o->UGType, 0u);
  EXPECT_EQ(o->searchType, 0);
}

TEST(EnumOptSet, AnyNegativeLimitIsStoredAsMinusOne) {
  OptPtr o = Alloc();
  const struct {
    int32_t given, stored;
  } cases[] = {{-5, -1}, {-1, -1}, {INT_MIN, -1}, {0, 0}, {1, 1}, {INT_MAX, INT_MAX}};
  // One record serves all cases in order: 0 comes after a stored -1, so it passes only if it is
  // written as itself and not taken for a negative.
  for (const auto &c : cases) {
    ASSERT_EQ(VELKWinsDomainEnumOptSetLimit(o.get(), c.given), 0);
    EXPECT_EQ(o->limit, c.stored) << c.given;
  }
}

TEST(EnumOptSet, OutOfRangeValuesFailTheirCheckAndLeaveTheRecordAlone) {
  // One refused call. The record is a parameter of call so that the loop can repeat it with null,
  // and condition is the text of the check as the log prints it.
  struct Case {
    const char *what;
    std::function<int(Opt *)> call;
    const char *condition;
  };
  const Case cases[] = {
      {"start -1", [](Opt *o) { return VELKWinsDomainEnumOptSetStart(o, -1); }, "0 <= start"},
      {"start INT_MIN", [](Opt *o) { return VELKWinsDomainEnumOptSetStart(o, INT_MIN); },
       "0 <= start"},
      {"UGType 2", [](Opt *o) { return VELKWinsDomainEnumOptSetUGType(o, 2); },
       "SZV_TYPE_USER == UGType || SZV_TYPE_GROUP == UGType"},
      {"UGType -1", [](Opt *o) { return VELKWinsDomainEnumOptSetUGType(o, 0xFFFFFFFFu); },
       "SZV_TYPE_USER == UGType || SZV_TYPE_GROUP == UGType"},
      {"searchType 4",
       [](Opt *o) { return VELKWinsDomainEnumOptSetSearchType(o, ENUM_TYPEMAX); },
       "ENUM_SUBSTR <= type && ENUM_TYPEMAX > type"},
      {"searchType -1", [](Opt *o) { return VELKWinsDomainEnumOptSetSearchType(o, -1); },
       "ENUM_SUBSTR <= type && ENUM_TYPEMAX > type"},
      {"searchType INT_MIN",
       [](Opt *o) { return VELKWinsDomainEnumOptSetSearchType(o, INT_MIN); },
       "ENUM_SUBSTR <= type && ENUM_TYPEMAX > type"},
      {"domain NULL", [](Opt *o) { return VELKWinsDomainEnumOptSetDomain(o, nullptr); },
       "NULL != szDomain"},
      {"OU NULL", [](Opt *o) { return VELKWinsDomainEnumOptSetOU(o, nullptr); },
       "NULL != szOU"},
      {"substring NULL",
       [](Opt *o) { return VELKWinsDomainEnumOptSetSearchSubString(o, nullptr); },
       "NULL != szSubString"},
      {"search field NULL",
       [](Opt *o) { return VELKWinsDomainEnumOptAddSearchFields(o, nullptr); },
       "NULL != szField"},
      {"sort field NULL", [](Opt *o) { return VELKWinsDomainEnumOptAddSortFields(o, nullptr); },
       "NULL != szField"},
      {"match NULL", [](Opt *o) { return VELKWinsDomainEnumOptAddMatchList(o, nullptr); },
       "NULL != szField"},
  };
  // Every field holds something not zero, to see that nothing moved.
  OptPtr o = Alloc();
  static const char text[] = "x";
  ASSERT_EQ(VELKWinsDomainEnumOptSetStart(o.get(), 9), 0);
  ASSERT_EQ(VELKWinsDomainEnumOptSetLimit(o.get(), 9), 0);
  ASSERT_EQ(VELKWinsDomainEnumOptSetUGType(o.get(), 1), 0);
  ASSERT_EQ(VELKWinsDomainEnumOptSetDomain(o.get(), text), 0);
  ASSERT_EQ(VELKWinsDomainEnumOptSetOU(o.get(), text), 0);
  ASSERT_EQ(VELKWinsDomainEnumOptSetSearchType(o.get(), 2), 0);
  ASSERT_EQ(VELKWinsDomainEnumOptSetSearchSubString(o.get(), text), 0);
  ASSERT_EQ(VELKWinsDomainEnumOptAddSearchFields(o.get(), "Email"), 0);
  ASSERT_EQ(VELKWinsDomainEnumOptAddSortFields(o.get(), "Name"), 0);
  ASSERT_EQ(VELKWinsDomainEnumOptAddMatchList(o.get(), "ana"), 0);
  // A shallow copy that shares the three lists with the record and doesn't own them. Comparing it
  // later shows a replaced pointer but not an item added to the same list, which is why the item
  // counts are checked too.
  Opt before = *o;

  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Log and error are cleared for each case; otherwise the previous refusal, which has the same
    // code, could satisfy the checks.
    sandbox::ClearSyslog();
    VLIBCErrSetEx(0, "test", 0);
    EXPECT_EQ(c.call(o.get()), -1);
    EXPECT_EQ(VLIBCErrGet(), 0x0D00);
    EXPECT_STREQ(VLIBCErrorGetFile(), "domain_set_enum_options");
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, "domain_set_enum_options:" +
                                             std::to_string(VLIBCErrorGetLine()) +
                                             " Invaild Argument (" + c.condition + ")=[0]"));
    EXPECT_EQ(std::memcmp(o.get(), &before, sizeof before), 0);
    EXPECT_EQ(o->pSearchFields->nItem, 1);
    EXPECT_EQ(o->pSortFields->nItem, 1);
    EXPECT_EQ(o->pMatchList->nItem, 1);

    // A null record fails the record's check first.
    sandbox::ClearSyslog();
    EXPECT_EQ(c.call(nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), 0x0D00);
    EXPECT_TRUE(sandbox::Logged(LOG_ERR, "Invaild Argument (((void *)0) != pOpt)=[0]"));
  }
}

TEST(EnumOptSet, SettersWithoutACheckOfTheirOwnStillRefuseANullRecord) {
  // The value 1 is one these setters accept, so the refusal can be due to nothing but the null
  // record.
  const std::function<int(Opt *)> calls[] = {
      [](Opt *o) { return VELKWinsDomainEnumOptSetLimit(o, 1); },
      [](Opt *o) { return VELKWinsDomainEnumOptSetSortASC(o, 1); },
      [](Opt *o) { return VELKWinsDomainEnumOptSetMatchListExclude(o, 1); },
      [](Opt *o) { return VELKWinsDomainEnumOptSetSkipCountTotal(o, 1); },
  };
  for (const auto &call : calls) {
    VLIBCErrSetEx(0, "test", 0);
    EXPECT_EQ(call(nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), 0x0D00);
  }
}

// ---- adders -------------------------------------------------------------------------------

TEST(EnumOptAdd, AppendsCopiesInCallOrderToEachListKeepingDuplicates) {
  OptPtr o = Alloc();
  char field[16] = "Name";
  ASSERT_EQ(VELKWinsDomainEnumOptAddSortFields(o.get(), field), 0);
  std::strcpy(field, "Email");  // the list holds its own copy
  ASSERT_EQ(VELKWinsDomainEnumOptAddSortFields(o.get(), field), 0);
  ASSERT_EQ(VELKWinsDomainEnumOptAddSortFields(o.get(), "Name"), 0);
  ASSERT_EQ(VELKWinsDomainEnumOptAddSearchFields(o.get(), "FullName"), 0);
  ASSERT_EQ(VELKWinsDomainEnumOptAddMatchList(o.get(), "o'brien"), 0);
  // An empty text is an item like any other; what the adders refuse is a null pointer.
  ASSERT_EQ(VELKWinsDomainEnumOptAddMatchList(o.get(), ""), 0);
  // The first item still reads Name although the buffer now says Email, and the third repeats it:
  // nothing is merged or sorted.
  EXPECT_EQ(Items(o->pSortFields), (std::vector<std::string>{"Name", "Email", "Name"}));
  EXPECT_EQ(Items(o->pSearchFields), (std::vector<std::string>{"FullName"}));
  EXPECT_EQ(Items(o->pMatchList), (std::vector<std::string>{"o'brien", ""}));
}

}  // namespace
