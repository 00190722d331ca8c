// The domain's users, groups and OUs as the member's cache holds them,
// compared with the DC's own directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "e2e/e2e_fixture.h"
#include "sandbox/sandbox.h"
#include "vlibc.h"

namespace e2e {
namespace {

using Row = std::map<std::string, std::string>;

// Row callback for the enumeration in List, which passes its rows vector as data. A null column is
// stored as an empty string, so r.at("Name") still finds the key.
int Collect(void *data, int n, char **values, char **names) {
  Row row;
  for (int i = 0; i < n; i++) row[names[i]] = values[i] ? values[i] : "";
  static_cast<std::vector<Row> *>(data)->push_back(row);
  return 0;
}

std::string Lower(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct Listing {
  // Stays -1 when List can't allocate its options, which tells that failure from an enumeration
  // that matched nothing (0).
  int total = -1;
  std::vector<Row> rows;
};

// One page of the kind, optionally searched for a substring of the name and
// sorted by name ascending.
Listing List(uint32_t kind, int start, int limit, const char *search) {
  VELKWinsDomainEnumOpt *opt = nullptr;
  Listing out;
  if (VELKWinsDomainEnumOptAlloc(&opt) != 0) return out;
  VELKWinsDomainEnumOptSetUGType(opt, kind);
  VELKWinsDomainEnumOptSetStart(opt, start);
  VELKWinsDomainEnumOptSetLimit(opt, limit);
  if (search != nullptr) VELKWinsDomainEnumOptSetSearchSubString(opt, search);
  VELKWinsDomainEnumOptSetSortASC(opt, 1);
  VELKWinsDomainEnumOptAddSortFields(opt, "Name");
  out.total = VELKWinsDomainCoreFullDbEnum(opt, Collect, &out.rows);
  VELKWinsDomainEnumOptFree(opt);
  return out;
}

class Directory : public Appliance {
 public:
  // The DC's accounts of a kind, name -> DN.
  std::map<std::string, std::string> DcAccounts(uint32_t kind) const {
    // Computer accounts also carry objectClass=user in Active Directory; objectCategory=person
    // keeps them out.
    const char *filter = kind == SZV_TYPE_USER ? "(&(objectCategory=person)(objectClass=user))"
                                               : "(objectClass=group)";
    std::map<std::string, std::string> out;
    for (const Object &o : DcSearch(filter, {"sAMAccountName"}))
      if (!InScratch(o.dn)) out[o.Get("sAMAccountName")] = o.dn;
    return out;
  }

  // Needs a joined machine. The domain's accounts are fetched first and the database built after
  // that; List reads the result, so call this before it.
  void Fetch(uint32_t kind) {
    ASSERT_EQ(VELKWinsGetDomainUG(static_cast<int>(kind), nullptr), 0);
    ASSERT_EQ(VELKWinsBuildDomainDB(static_cast<int>(kind)), 0);
  }
};

TEST_F(Directory, ListsTheDomainsUsersSearchedSortedAndInPages) {
  JoinOrFail();
  Fetch(SZV_TYPE_USER);
  auto dc = DcAccounts(SZV_TYPE_USER);
  // Checked first, since an empty answer from the DC would let the loop below pass without
  // comparing anything.
  ASSERT_TRUE(dc.count("alice.adams") && dc.count("pwchange2")) << dc.size() << " users at the DC";

  Listing all = List(SZV_TYPE_USER, 0, -1, nullptr);
  std::map<std::string, std::string> cached;
  for (const Row &r : all.rows) cached[r.at("Name")] = r.at("distinguishedName");
  // One way only: each DC user must be cached, while extra cached names are tolerated.
  for (const auto &[name, dn] : dc) {
    ASSERT_EQ(cached.count(name), 1u) << name << " is not in the cache";
    EXPECT_EQ(Lower(cached[name]), Lower(dn)) << name;
  }

  // Names with "an" (any case), by name, three at a time.
  std::vector<std::string> want;
  for (const auto &entry : dc)
    if (Lower(entry.first).find("an") != std::string::npos) want.push_back(entry.first);
  // The map orders by byte, so "Zan" comes before "alan"; the expected order ignores case and puts
  // "alan" first.
  std::sort(want.begin(), want.end(),
            [](const std::string &a, const std::string &b) { return Lower(a) < Lower(b); });
  // With four matches, the page at 0 takes three and the page at 3 still has one, so the second
  // page is never trivially empty.
  ASSERT_GE(want.size(), 4u) << "the sample users changed";
  std::vector<std::string> got;
  for (int start : {0, 3}) {
    Listing page = List(SZV_TYPE_USER, start, 3, "an");
    // The total counts every match of the search, not just the rows on this page.
    EXPECT_EQ(page.total, static_cast<int>(want.size()));
    EXPECT_LE(page.rows.size(), 3u);
    for (const Row &r : page.rows) got.push_back(r.at("Name"));
  }
  // Two pages of three hold at most six names: eight matches are cut to six, five stay five.
  want.resize(std::min<size_t>(want.size(), 6));
  EXPECT_EQ(got, want);
}

TEST_F(Directory, ListsTheDomainsGroups) {
  JoinOrFail();
  Fetch(SZV_TYPE_GROUP);
  auto dc = DcAccounts(SZV_TYPE_GROUP);
  Listing all = List(SZV_TYPE_GROUP, 0, -1, nullptr);
  EXPECT_EQ(all.total, static_cast<int>(all.rows.size()));
  std::map<std::string, std::string> cached;
  for (const Row &r : all.rows) cached[r.at("Name")] = r.at("distinguishedName");
  for (const char *name : {"Engineers", "Lab Staff", "Sales Team", "Storage Admins",
                           "Domain Admins"}) {
    // Both counts are asserted before the lookups because operator[] would quietly insert an empty
    // DN for a missing name.
    ASSERT_EQ(dc.count(name), 1u) << name << " is not at the DC";
    ASSERT_EQ(cached.count(name), 1u) << name << " is not in the cache";
    EXPECT_EQ(Lower(cached[name]), Lower(dc[name])) << name;
  }
}

TEST_F(Directory, ListsTheDomainsOus) {
  JoinOrFail();
  VLIBCSzList *ous = VLIBCSzListAlloc(8), *dns = VLIBCSzListAlloc(8);
  int rc = VELKWinsEnumOU(&ous, &dns);
  std::map<std::string, std::string> got;
  // Names and DNs are paired by index, so they are read only when both lists have the same length.
  if (rc == 0 && ous->nItem == dns->nItem)
    for (int i = 0; i < ous->nItem; i++)
      if (!InScratch(VLIBCSzListGet(dns, i)))
        got[VLIBCSzListGet(ous, i)] = Lower(VLIBCSzListGet(dns, i));
  // Counts are saved and the lists freed before the assertions, as a failing ASSERT returns at
  // once and would leak them.
  int listed = ous->nItem, dn_count = dns->nItem;
  VLIBCSzListFree(ous);
  VLIBCSzListFree(dns);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(listed, dn_count);
  std::map<std::string, std::string> dc;
  for (const Object &o : DcSearch("(objectClass=organizationalUnit)", {"ou"}))
    if (!InScratch(o.dn)) dc[o.Get("ou")] = Lower(o.dn);
  // Whole maps are compared, so an OU missing on either side fails, unlike in the user and group
  // cases.
  EXPECT_EQ(got, dc);
  EXPECT_EQ(dc.count("Labs"), 1u);
}

TEST_F(Directory, GivesTheDomainsLockoutDuration) {
  JoinOrFail();
  Fetch(SZV_TYPE_USER);
  auto domain = DcSearch("(objectClass=domainDNS)", {"lockoutDuration"});
  ASSERT_EQ(domain.size(), 1u);
  // The DC keeps it negative, in 100-nanosecond units.
  long long ticks = std::atoll(domain[0].Get("lockoutDuration").c_str());
  // Starts as "x", which no number prints as, so a call that reports success without writing
  // anything still fails the comparison.
  char duration[32] = "x";
  ASSERT_EQ(VELKWinsDomainGetLockoutDuration(Domain().c_str(), duration, sizeof duration), 0);
  // Ticks become positive whole seconds: -18000000000 gives "1800".
  EXPECT_EQ(duration, std::to_string(-ticks / 10000000));
}

}  // namespace
}  // namespace e2e
