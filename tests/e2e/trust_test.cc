// A member of the first forest of a trusting pair (velkdc trust): the
// trusted forest's domain as the appliance sees it -- its names and SID,
// its users and groups in the cache, its accounts' names and IDs -- each
// compared with what the second forest's DC itself holds.
#include <gtest/gtest.h>

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "sandbox/sandbox.h"
#include "velkwin/run.h"
#include "velksvc.h"
#include "vlibc.h"

namespace e2e {
namespace {

using Names = std::vector<std::string>;
using Row = std::map<std::string, std::string>;

constexpr char kWinbindList[] = "/run/samba/winbind_domain_list";
constexpr char kPrivate[] = "/usr/velk/etc/private/";
constexpr char kDomainList[] = "/usr/velk/etc/private/domain_list";
constexpr char kTrustInfo[] = "/usr/velk/etc/private/trust_domain_info";
// The groups the fetch leaves out: built-in local groups.
constexpr char kDcGroupFilter[] = "(&(objectClass=group)(!(groupType=-2147483643)))";

std::string Lower(std::string s) {
  for (char &c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool CaseLess(const std::string &a, const std::string &b) {
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

int Collect(void *data, int n, char **values, char **names) {
  Row row;
  for (int i = 0; i < n; i++) row[names[i]] = values[i] ? values[i] : "";
  static_cast<std::vector<Row> *>(data)->push_back(row);
  return 0;
}

struct Listing {
  int total = -1;
  Names names;  // in the order listed
};

// One page of a domain's users or groups, sorted by name ascending,
// optionally searched for a substring of the name.
Listing List(const std::string &domain, uint32_t kind, int start = 0, int limit = -1,
             const char *search = nullptr) {
  Listing out;
  VELKWinsDomainEnumOpt *opt = nullptr;
  if (VELKWinsDomainEnumOptAlloc(&opt) != 0) return out;
  VELKWinsDomainEnumOptSetUGType(opt, kind);
  VELKWinsDomainEnumOptSetDomain(opt, domain.c_str());
  VELKWinsDomainEnumOptSetStart(opt, start);
  VELKWinsDomainEnumOptSetLimit(opt, limit);
  if (search != nullptr) VELKWinsDomainEnumOptSetSearchSubString(opt, search);
  VELKWinsDomainEnumOptSetSortASC(opt, 1);
  VELKWinsDomainEnumOptAddSortFields(opt, "Name");
  std::vector<Row> rows;
  out.total = VELKWinsDomainCoreFullDbEnum(opt, Collect, &rows);
  VELKWinsDomainEnumOptFree(opt);
  // The end-to-end case of the cache's synchronisation works beside this
  // one in an OU of its own: its accounts come and go as they please.
  for (const Row &r : rows) {
    auto dn = r.find("distinguishedName");
    if (dn != r.end() && Appliance::InScratch(dn->second)) {
      if (out.total > 0) out.total--;
      continue;
    }
    out.names.push_back(r.at("Name"));
  }
  return out;
}

Names Sorted(Names n) {
  std::sort(n.begin(), n.end(), CaseLess);
  return n;
}

Names AccountNames(const std::vector<Object> &found) {
  Names out;
  for (const Object &o : found)
    if (!Appliance::InScratch(o.dn)) out.push_back(o.Get("sAMAccountName"));
  return Sorted(out);
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class TrustingPair : public Appliance {
 public:
  TrustingPair() { trusts_ = true; }

  // Joined, and winbind lists the trusted domain: the SMB service's
  // domain list names both (winbind scans the trusts a little after its
  // start). Then, unless told not to, the trust files are updated.
  void JoinAndSeeTheTrust(bool update = true) {
    JoinOrFail();
    const std::string want = Domain() + "\n" + PeerDomain() + "\n";
    // On a busy machine winbind's first scan of the trusts may come back
    // empty and its next one later: the wait is long.
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
    while (got != want && std::chrono::steady_clock::now() < deadline) {
      got = sandbox::ReadFile(kWinbindList);
      if (got != want) usleep(500 * 1000);
    }
    ASSERT_EQ(got, want) << "the SMB service's winbind domain list";
    if (!update) return;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(VELKWinsUpdateAllDomains(), 0) << LibraryLog();
    std::printf("trusted-domain update: %.1f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }

  std::string PeerUsersRid(const std::string &name, std::string *sid) const {
    auto found = PeerSearch("(sAMAccountName=" + name + ")", {"objectSid"});
    if (found.size() != 1) return "";
    *sid = found[0].Get("objectSid");
    return sid->substr(sid->rfind('-') + 1);
  }

  void Refresh(const char *domain) {
    for (int kind : {0, 1}) {
      ASSERT_EQ(VELKWinsGetDomainUG(kind, domain), 0) << LibraryLog();
      ASSERT_EQ(VELKWinsBuildDomainDB(kind), 0) << LibraryLog();
    }
  }
};

TEST_F(TrustingPair, UpdatesTheTrustFilesRefreshesBothDomainsAndListsEachAlone) {
  ASSERT_NO_FATAL_FAILURE(JoinAndSeeTheTrust());
  ASSERT_EQ(VELKWinIsEnableTrustDomain(), 1);

  // Both domains with the names and SIDs their DCs hold.
  struct Want {
    std::string domain, realm, sid;
  } const want[] = {{Domain(), Realm(), DomainSid()}, {PeerDomain(), PeerRealm(), PeerSid()}};
  for (const Want &w : want) {
    auto section = sandbox::IniSection(kTrustInfo, w.domain);
    EXPECT_EQ(Lower(section["FQDN"]), Lower(w.realm)) << sandbox::ReadFile(kTrustInfo);
    EXPECT_EQ(section["SID"], w.sid) << sandbox::ReadFile(kTrustInfo);
  }
  char fqdn[256] = "", sid[256] = "";
  ASSERT_EQ(VELKWinsGetDomainFQDN(Lower(PeerDomain()).c_str(), fqdn, sizeof fqdn), 0);
  EXPECT_EQ(Lower(fqdn), Lower(PeerRealm()));
  ASSERT_EQ(VELKWinsGetDomainSidFromInfo(PeerDomain().c_str(), sid, sizeof sid), 0);
  EXPECT_EQ(sid, PeerSid());

  // A refresh of all domains fetches and builds both.
  ASSERT_NO_FATAL_FAILURE(Refresh(nullptr));
  EXPECT_EQ(sandbox::ReadFile(kDomainList), Domain() + "\n" + PeerDomain() + "\n");
  VLIBCSzList *all = nullptr;
  ASSERT_EQ(VELKWinsEnumAllDomains(&all), 2);
  Names domains{VLIBCSzListGet(all, 0), VLIBCSzListGet(all, 1)};
  VLIBCSzListFree(all);
  EXPECT_EQ(domains, (Names{Domain(), PeerDomain()}));

  // Each domain lists exactly its DC's users and groups: no account of the
  // other forest, no interdomain trust account.
  struct Side {
    std::string domain;
    std::vector<Object> users, groups;
  } const sides[] = {
      {Domain(), DcSearch(kDcUserFilter, {"sAMAccountName"}),
       DcSearch(kDcGroupFilter, {"sAMAccountName"})},
      {PeerDomain(), PeerSearch(kDcUserFilter, {"sAMAccountName"}),
       PeerSearch(kDcGroupFilter, {"sAMAccountName"})},
  };
  for (const Side &s : sides) {
    Listing users = List(s.domain, SZV_TYPE_USER), groups = List(s.domain, SZV_TYPE_GROUP);
    EXPECT_EQ(users.names, AccountNames(s.users)) << s.domain;
    EXPECT_EQ(groups.names, AccountNames(s.groups)) << s.domain;
    EXPECT_EQ(users.total, static_cast<int>(users.names.size()));
  }
  Names peer_users = List(PeerDomain(), SZV_TYPE_USER).names;
  for (const char *trust_account : {"VELKPEER$", "VELKTEST$"}) {
    EXPECT_EQ(std::count(peer_users.begin(), peer_users.end(), trust_account), 0);
  }
  EXPECT_NE(std::find(peer_users.begin(), peer_users.end(), "mia.moore"), peer_users.end());

  // Searched, sorted and paged within the trusted domain: two at a time.
  Names want_o;
  for (const std::string &n : AccountNames(sides[1].users))
    if (Lower(n).find('o') != std::string::npos) want_o.push_back(n);
  ASSERT_GE(want_o.size(), 4u) << "the second forest's sample users changed";
  Names got_o;
  for (int start : {0, 2}) {
    Listing page = List(PeerDomain(), SZV_TYPE_USER, start, 2, "O");
    EXPECT_EQ(page.total, static_cast<int>(want_o.size()));
    EXPECT_EQ(page.names.size(), 2u);
    got_o.insert(got_o.end(), page.names.begin(), page.names.end());
  }
  EXPECT_EQ(got_o, Names(want_o.begin(), want_o.begin() + 4));
}

TEST_F(TrustingPair, RefreshesTheTrustedDomainAloneAndGoesOnWithoutItsDc) {
  ASSERT_NO_FATAL_FAILURE(JoinAndSeeTheTrust());

  // After a refresh of all, the trusted domain alone: fetched again (its
  // synchronisation cookie stored anew; a fetch that finds nothing new
  // keeps the databases), the own domain's still listed as it was.
  ASSERT_NO_FATAL_FAILURE(Refresh(nullptr));
  const std::string peer_cookie = std::string(kPrivate) + ".dirsync." + PeerDomain();
  struct stat before {}, after {};
  ASSERT_EQ(stat(peer_cookie.c_str(), &before), 0);
  ASSERT_NO_FATAL_FAILURE(Refresh(PeerDomain().c_str()));
  ASSERT_EQ(stat(peer_cookie.c_str(), &after), 0);
  EXPECT_TRUE(after.st_ino != before.st_ino || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
              after.st_mtim.tv_nsec != before.st_mtim.tv_nsec)
      << peer_cookie << " was not written again";
  EXPECT_EQ(List(PeerDomain(), SZV_TYPE_USER).names,
            AccountNames(PeerSearch(kDcUserFilter, {"sAMAccountName"})));
  EXPECT_EQ(List(Domain(), SZV_TYPE_USER).names,
            AccountNames(DcSearch(kDcUserFilter, {"sAMAccountName"})));

  // Its DC gone: the own domain is still fetched and built, the trusted one
  // is reported and left out of the domain list.
  // (The users alone: the groups take the same path.)
  BlockAddress(PeerIp());
  sandbox::ClearSyslog();
  ASSERT_EQ(VELKWinsGetDomainUG(SZV_TYPE_USER, nullptr), 0) << LibraryLog();
  ASSERT_EQ(VELKWinsBuildDomainDB(SZV_TYPE_USER), 0) << LibraryLog();
  EXPECT_EQ(sandbox::ReadFile(kDomainList), Domain() + "\n");
  EXPECT_EQ(List(Domain(), SZV_TYPE_USER).names,
            AccountNames(DcSearch(kDcUserFilter, {"sAMAccountName"})));
  EXPECT_TRUE(sandbox::LoggedAny("get (" + PeerDomain() + ") domain data fail")) << LibraryLog();
  // Its DNS records are still served (by the own domain's DC): the LDAP
  // service is what failed.
  EXPECT_TRUE(sandbox::LoggedAny("domain [" + PeerDomain() + "] LDAP service fail"))
      << LibraryLog();
}

TEST_F(TrustingPair, NamesMapsAndGrantsAPrincipalOfTheTrustedDomain) {
  ASSERT_NO_FATAL_FAILURE(JoinAndSeeTheTrust());
  const std::string peer_sid = PeerSid();

  // By SID: a user and the trusted domain's Domain Admins.
  std::string mia_sid;
  std::string mia_rid = PeerUsersRid("mia.moore", &mia_sid);
  ASSERT_FALSE(mia_rid.empty());
  struct Named {
    std::string sid, name;
  } const named[] = {{mia_sid, PeerDomain() + "\\mia.moore"},
                     {peer_sid + "-512", PeerDomain() + "\\Domain Admins"}};
  for (const Named &n : named) {
    char name[515] = "";
    ASSERT_EQ(VELKWinsDomainNameGetBySid(n.sid.c_str(), name, sizeof name), 0) << n.sid;
    EXPECT_EQ(name, n.name);
  }

  // SID to ID: the IDs winbind gives the user and the group.
  int uid = VELKWinsDomainSID2ID(peer_sid.c_str(), mia_rid.c_str());
  Result want_uid = Exec({"/usr/bin/wbinfo", "--sid-to-uid", mia_sid});
  ASSERT_EQ(want_uid.status, 0) << want_uid.out;
  EXPECT_EQ(std::to_string(uid), Trim(want_uid.out));
  int gid = VELKWinsDomainSID2ID(peer_sid.c_str(), "512");
  Result want_gid = Exec({"/usr/bin/wbinfo", "--sid-to-gid", peer_sid + "-512"});
  ASSERT_EQ(want_gid.status, 0) << want_gid.out;
  EXPECT_EQ(std::to_string(gid), Trim(want_gid.out));

  // The trusted domain's group and user as admin users, in names winbind
  // resolves to the SIDs the second forest holds.
  const std::string group = PeerDomain() + "\\Peer Storage Admins",
                    user = PeerDomain() + "\\paul.price";
  VLIBCSzList *groups = VLIBCSzListAlloc(1), *users = VLIBCSzListAlloc(1);
  VLIBCSzListPush(&groups, group.c_str());
  VLIBCSzListPush(&users, user.c_str());
  int rc = VELKWinsDomainSetAdminList(groups, users);
  VLIBCSzListFree(groups);
  VLIBCSzListFree(users);
  ASSERT_EQ(rc, 0) << LibraryLog();
  EXPECT_EQ(Global()["admin users"], "@" + group + "," + user);
  for (const auto &[name, account] : std::map<std::string, std::string>{
           {group, "Peer Storage Admins"}, {user, "paul.price"}}) {
    auto found = PeerSearch("(sAMAccountName=" + account + ")", {"objectSid"});
    ASSERT_EQ(found.size(), 1u) << account;
    Result n = Exec({"/usr/bin/wbinfo", "-n", name});
    EXPECT_EQ(n.status, 0) << n.out;
    EXPECT_EQ(n.out.rfind(found[0].Get("objectSid") + " ", 0), 0u) << name << ": " << n.out;
  }
}

TEST_F(TrustingPair, VelkwinShowsTheTrustedDomain) {
  ASSERT_NO_FATAL_FAILURE(JoinAndSeeTheTrust(false));

  vw::Result update = vw::Velkwin({"trusts", "update"});
  ASSERT_EQ(update.status, 0) << update.out << update.err;
  EXPECT_NE(Lower(vw::Velkwin({"trusts", "fqdn", PeerDomain()}).out).find(Lower(PeerRealm())),
            std::string::npos);
  EXPECT_NE(vw::Velkwin({"trusts", "sid", PeerDomain()}).out.find(PeerSid()), std::string::npos);

  const Names peer_users = AccountNames(PeerSearch(kDcUserFilter, {"sAMAccountName"}));
  vw::Result refresh = vw::Velkwin({"refresh"});
  ASSERT_EQ(refresh.status, 0) << refresh.out << refresh.err;
  EXPECT_NE(refresh.out.find(PeerDomain() + " users: " + std::to_string(peer_users.size())),
            std::string::npos)
      << refresh.out << LibraryLog();

  vw::Json rows = vw::JsonOf(vw::Velkwin({"users", "--domain", PeerDomain(), "--sort", "Name",
                                          "--json"}));
  EXPECT_EQ(vw::Column(rows["rows"], "Name"), peer_users);
}

}  // namespace
}  // namespace e2e
